// Guest memory as the emulator reads, writes and hands it out.
#include "image/GuestMachine.h"

#include <cstring>
#include <vector>

#include "core/Defect.h"
#include "core/Format.h"
#include "image/CpuHooks.h"
#include "image/GuestAddressSpace.h"

namespace emu {

using namespace guest;

// Moves ArenaNext_ forward past each object. If the last one ended at offset 0x25, adding 16 gives
// 0x35, and an Align of 16 places the next at 0x40.
uint64_t GuestMachine::Allocate(size_t Size, size_t Align) {
  // Sixteen bytes of red zone before each object: an image reading past one is seen.
  uint64_t At = AlignUp(ArenaNext_ + 16, Align);
  if (At + Size > ArenaBase + ArenaSize) RaiseDefect("image mode: the guest arena is full");
  ArenaNext_ = At + Size;
  Checks_.AddObject(At, Size);
  // A new object reads as zero until its owner fills it in.
  std::vector<uint8_t> Zero(Size, 0);
  Write(At, Zero.data(), Size);
  return At;
}

uint64_t GuestMachine::AllocateCopy(const void* Bytes, size_t Size) {
  uint64_t At = Allocate(Size);
  Write(At, Bytes, Size);
  return At;
}

void GuestMachine::Read(uint64_t Address, void* Out, size_t Size) {
  // A Size of zero never reaches the CPU, so an empty read succeeds whatever the address.
  if (Size != 0 && uc_mem_read(Uc_, Address, Out, Size) != UC_ERR_OK)
    Fail("the emulator was handed " + Hex(Address) + " (" + std::to_string(Size) + " bytes), which is not guest memory");
}

void GuestMachine::Write(uint64_t Address, const void* Bytes, size_t Size) {
  // Must come before the bytes land: the check compares them with what the image holds now, and a
  // store that differs raises the defect with the image unchanged.
  if (Arch_ == GuestArch::IA32) CheckImageStore(Address, Bytes, Size);
  // The X64 stack is host memory that holds no code: written in place, it costs the CPU no
  // invalidation of translated code, as a write through the emulator would.
  if (Arch_ == GuestArch::X64 && Address >= StackBase_ && Address + Size <= StackBase_ + StackSize_) {
    std::memcpy(reinterpret_cast<void*>(Address), Bytes, Size);
    return;
  }
  if (Size != 0 && uc_mem_write(Uc_, Address, Bytes, Size) != UC_ERR_OK)
    Fail("the emulator was handed " + Hex(Address) + " (" + std::to_string(Size) + " bytes) to write, which is not writable guest memory");
}

// Size is at most 8. The bytes fill V from its low end and the rest stays zero: 34 12 read with
// Size 2 gives 0x1234.
uint64_t GuestMachine::ReadUint(uint64_t Address, unsigned Size) {
  uint64_t V = 0;
  Read(Address, &V, Size);
  return V;
}

void GuestMachine::WriteUint(uint64_t Address, unsigned Size, uint64_t Value) { Write(Address, &Value, Size); }

// Reads one character at a time, so nothing past the terminator is touched. The terminator counts
// towards Longest: with 4, three characters pass and four fail.
std::u16string GuestMachine::ReadString16(uint64_t Address, size_t Longest) {
  std::u16string S;
  for (size_t I = 0; I < Longest; ++I) {
    char16_t C = char16_t(ReadUint(Address + 2 * I, 2));
    if (C == 0) return S;
    S.push_back(C);
  }
  Fail("a string at " + Hex(Address) + " has no terminator within " + std::to_string(Longest) + " characters");
}

void GuestMachine::ShareHostMemory(void* Host, size_t Size) {
  const uint64_t At = reinterpret_cast<uint64_t>(Host);
  if (Arch_ != GuestArch::IA32) RaiseDefect("image mode: X64 images see host memory at its own address");
  if ((At & (Page - 1)) != 0 || (Size & (Page - 1)) != 0) RaiseDefect("image mode: shared host memory must be whole pages");
  // Both ranges exclude their end, so a block ending at 0x4000 does not overlap one starting
  // there.
  auto Overlaps = [&](uint64_t Base, uint64_t Length) { return At < Base + Length && Base < At + Size; };
  if (At + Size > RegisterWindowBase || Overlaps(0, ImagesBase + ImagesSize) || Overlaps(UnmappedBase, UnmappedSize))
    RaiseDefect("image mode: host memory at " + Hex(At) + " cannot be shared: the IA32 guest uses that address");
  // Maps the host's pages themselves, not a copy, so each side sees the other's writes; without
  // execute permission, a fetch from them faults.
  Check(uc_mem_map_ptr(Uc_, At, Size, UC_PROT_READ | UC_PROT_WRITE, Host), "map shared memory");
}

// Successive results lie 16 bytes apart, so each call's address is distinct.
uint64_t GuestMachine::UnmappedAddress() {
  if (UnmappedNext_ >= UnmappedBase + UnmappedSize) RaiseDefect("image mode: out of unmapped addresses");
  uint64_t At = UnmappedNext_;
  UnmappedNext_ += 16;
  return At;
}

}  // namespace emu
