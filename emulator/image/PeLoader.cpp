// Loading a PE32+ (X64) image into host memory that only the emulated CPU executes.
#include "image/GuestMachine.h"

#include <sys/mman.h>
#include <algorithm>
#include <cstring>

#include "core/Defect.h"
#include "core/Format.h"
#include "image/CpuHooks.h"
#include "image/GuestAddressSpace.h"
#include "Relocations.h"
#include "TeImage.h"

namespace emu {

using namespace guest;

// Lays the file out in a fresh host mapping, relocates it to that address and maps the same memory
// into the guest at the same address, so a guest address inside the image is also a host pointer.
const GuestImage& GuestMachine::LoadPe(const std::string& Name, const std::vector<uint8_t>& Bytes) {
  if (Arch_ != GuestArch::X64) RaiseDefect(Name + ": a PE32+ image cannot run on the IA32 machine");
  te::PeHeaders P;
  std::string Error = te::ParsePeHeaders(Bytes, P);
  if (!Error.empty()) RaiseDefect(Name + ": " + Error);
  if (P.Machine != te::MachineX64) RaiseDefect(Name + ": a PE image for machine " + Hex(P.Machine) + " cannot run here");
  if (!P.Plus) RaiseDefect(Name + ": not a PE32+ image");
  const uint64_t SizeOfImage = P.SizeOfImage, ImageBase = P.ImageBase;
  const uint64_t RelocRva = P.BaseRelocation.VirtualAddress, RelocSize = P.BaseRelocation.Size;
  // These bounds must hold before the header copy and the section loop below, which index the file
  // without further checks of the headers or table. The table's end is summed in 64 bits so that
  // it cannot wrap.
  if (SizeOfImage == 0 || SizeOfImage > (64u << 20) || P.SizeOfHeaders > SizeOfImage || P.SizeOfHeaders > Bytes.size() ||
      P.SectionTable + uint64_t(P.NumberOfSections) * sizeof(te::SectionHeader) > Bytes.size())
    RaiseDefect(Name + ": the image's sizes make no sense");
  uint64_t Mapped = AlignUp(SizeOfImage, Page);
  void* Host = mmap(nullptr, Mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Host == MAP_FAILED) RaiseDefect("image mode: no host memory for " + Name);
  // Recorded before the section and relocation checks, which can still raise a defect, so that the
  // machine already knows of the mapping.
  HostMappings_.push_back({Host, Mapped});
  auto* Loaded = static_cast<uint8_t*>(Host);
  GuestImage I;
  I.Name = Name;
  I.Start = I.Base = reinterpret_cast<uint64_t>(Host);
  // End follows SizeOfImage, not the mapping: with 4 KiB pages, an image of 0x5200 bytes maps
  // 0x6000, and the last 0xE00 are not part of it.
  I.End = I.Start + SizeOfImage;
  I.Entry = I.Base + P.AddressOfEntryPoint;
  std::memcpy(Loaded, Bytes.data(), P.SizeOfHeaders);
  for (size_t N = 0; N < P.NumberOfSections; ++N) {
    te::SectionHeader S;
    std::memcpy(&S, Bytes.data() + P.SectionTable + N * sizeof(S), sizeof(S));
    // Raw data may be padded past VirtualSize, or be shorter than it. With sizes 0x3000 and 0x200,
    // 0x200 bytes are copied and the other 0x2E00 stay zero from the anonymous mapping.
    uint64_t Copied = std::min(S.VirtualSize, S.SizeOfRawData);
    if (uint64_t(S.VirtualAddress) + std::max<uint64_t>(S.VirtualSize, Copied) > SizeOfImage ||
        uint64_t(S.PointerToRawData) + Copied > Bytes.size())
      RaiseDefect(Name + ": section " + std::to_string(N) + " lies outside the image or the file");
    std::memcpy(Loaded + S.VirtualAddress, Bytes.data() + S.PointerToRawData, Copied);
    if (S.Characteristics & 0x20000000)  // IMAGE_SCN_MEM_EXECUTE
      I.Code.push_back({I.Base + S.VirtualAddress, I.Base + S.VirtualAddress + S.VirtualSize});
  }
  // Unsigned on purpose of the arithmetic: ImageBase 0x180000000 loaded at 0x7F0000000000 gives
  // 0x7EFE80000000, and a load below ImageBase wraps to a value that still adds correctly modulo
  // 2^64.
  uint64_t Delta = I.Base - ImageBase;
  if (RelocSize != 0) {
    if (RelocRva > SizeOfImage || RelocSize > SizeOfImage - RelocRva)
      RaiseDefect(Name + ": the relocation directory lies outside the image");
    std::vector<te::Relocation> Relocations;
    // The blocks are read from the loaded copy, so the sections must already be in place.
    Error = te::ReadRelocationBlocks(Loaded + RelocRva, RelocSize, Relocations);
    if (!Error.empty()) RaiseDefect(Name + ": " + Error);
    for (const te::Relocation& R : Relocations) {
      if (R.Type != te::RelocationDir64)
        RaiseDefect(Name + ": relocation type " + std::to_string(R.Type) + " at RVA " + Hex(R.Rva) + " cannot be applied");
      if (uint64_t(R.Rva) + 8 > SizeOfImage) RaiseDefect(Name + ": relocation at RVA " + Hex(R.Rva) + " lies outside the image");
      te::Relocate(Loaded + R.Rva, R.Type, Delta);
    }
  }
  // The length is the page-aligned one because Unicorn maps whole pages. The mapping itself
  // permits stores; those into code are caught by the hooks below.
  Check(uc_mem_map_ptr(Uc_, I.Start, Mapped, UC_PROT_ALL, Host), "map image");
  Mapped_[I.Start] = I.Start + Mapped;
  for (const auto& [Start, End] : I.Code) {
    uc_hook H;
    // Unicorn's hook range includes its last address, while a code range excludes End, hence the
    // minus one.
    Check(uc_hook_add(Uc_, &H, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&HookImageWrite), this, Start, End - 1),
          "hook image stores");
  }
  Coverage_.AddImage(Name, Bytes, I.Base, I.Start, I.End);
  Images_.push_back(I);
  CoverAccessHooks();
  return Images_.back();
}

}  // namespace emu
