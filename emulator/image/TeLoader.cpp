// Loading a TE (IA32) image into the guest's own address space.
#include "image/GuestMachine.h"

#include <algorithm>

#include "core/Defect.h"
#include "core/Format.h"
#include "image/CpuHooks.h"
#include "image/GuestAddressSpace.h"
#include "Relocations.h"
#include "TeImage.h"

namespace emu {

using namespace guest;

// Parses a TE file, picks its place in the guest's image area, relocates a private copy and writes
// that into mapped memory, then registers the image for coverage and the access hooks. Bytes
// itself stays as it was in the file, which is what the coverage record is given.
const GuestImage& GuestMachine::LoadTe(const std::string& Name, const std::vector<uint8_t>& Bytes) {
  te::TeImage Te;
  std::string Error = te::ParseTe(Bytes, Te);
  if (!Error.empty()) RaiseDefect(Name + ": not a TE image: " + Error);
  if (Te.Header.Machine != te::MachineI386 || Arch_ != GuestArch::IA32)
    RaiseDefect(Name + ": a TE image for machine " + Hex(Te.Header.Machine) + " cannot run here");
  GuestImage I;
  I.Name = Name;
  I.Start = ImageNext_;
  // RVAs still count the stripped headers, so Base lies where RVA 0 would be. With a 40-byte TE
  // header and 440 bytes stripped, Base is Start - 400, and RVA 440 falls right after the header.
  I.Base = I.Start + sizeof(te::TeHeader) - Te.Header.StrippedSize;
  uint64_t Extent = Bytes.size();
  for (const auto& S : Te.Sections) {
    // A section's memory size can exceed its file data, so the extent may reach past the file; the
    // resize below fills that part with zeros.
    uint64_t End = Te.FileOffset(S.VirtualAddress) + std::max(S.VirtualSize, S.SizeOfRawData);
    Extent = std::max(Extent, End);
    if (S.Characteristics & 0x20000000)  // IMAGE_SCN_MEM_EXECUTE
      I.Code.push_back({I.Base + S.VirtualAddress, I.Base + S.VirtualAddress + S.VirtualSize});
  }
  I.End = I.Start + Extent;
  uint64_t Mapped = AlignUp(Extent, Page);
  if (I.Start + Mapped > ImagesBase + ImagesSize) RaiseDefect("image mode: no room for " + Name);
  // At least one page is left free after the mapping before rounding up to 64 KiB.
  ImageNext_ = AlignUp(I.Start + Mapped + Page, 0x10000);
  Check(uc_mem_map(Uc_, I.Start, Mapped, UC_PROT_ALL), "map image");
  // Every store into an image is looked at; a read of it first puts back what flash kept.
  uc_hook H;
  // Unicorn's hook range includes its last address, hence End - 1.
  Check(uc_hook_add(Uc_, &H, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&HookImageWrite), this, I.Start, I.End - 1),
        "hook image stores");
  Check(uc_hook_add(Uc_, &H, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&HookImageRead), this, I.Start, I.End - 1),
        "hook image reads");
  std::vector<uint8_t> Loaded(Bytes);
  Loaded.resize(Extent, 0);
  // Unsigned arithmetic: a Base below the linked address gives a wrapped delta.
  uint64_t Delta = I.Base - Te.Header.ImageBase;
  for (const auto& R : Te.Relocations) {
    uint64_t At = Te.FileOffset(R.Rva);
    if (At + te::RelocationWidth(R.Type) > Loaded.size())
      RaiseDefect(Name + ": relocation at RVA " + Hex(R.Rva) + " lies outside the image");
    te::Relocate(&Loaded[At], R.Type, Delta);
  }
  Check(uc_mem_write(Uc_, I.Start, Loaded.data(), Loaded.size()), "load image");
  I.Entry = I.Base + Te.Header.AddressOfEntryPoint;
  WatchExchanges(I);
  Coverage_.AddImage(Name, Bytes, I.Base, I.Start, I.End);
  Images_.push_back(I);
  CoverAccessHooks();
  return Images_.back();
}

}  // namespace emu
