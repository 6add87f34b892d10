// Where things lie in an IA32 guest's address space, and what of it an X64 guest shares. Everything
// the emulator builds for images lives in the arena; the page below the stack stays unmapped so
// that an overflow faults there.
#pragma once

#include <cstdint>

namespace emu::guest {

constexpr uint64_t StubBase = 0x00001000, StubSize = 0x1000;  // int3 bytes: one per stub
constexpr uint64_t ArenaBase = 0x00100000, ArenaSize = 0x00400000;
constexpr uint64_t StackGuard = 0x007FF000, StackBase = 0x00800000, StackSize = 0x00010000;
constexpr uint64_t X64StackSize = 0x00020000;  // what DXE cores give their drivers, 128 KiB
constexpr uint64_t ImagesBase = 0x01000000, ImagesSize = 0x01000000;
constexpr uint64_t UnmappedBase = 0x0A000000, UnmappedSize = 0x01000000;  // never mapped
constexpr uint64_t RegisterWindowBase = 0xE0000000, RegisterWindowSize = 0x20000000;
constexpr uint64_t Page = 0x1000;
constexpr uint64_t NeverReached = StubBase + StubSize;

constexpr uint64_t AlignUp(uint64_t V, uint64_t A) { return (V + A - 1) & ~(A - 1); }

}  // namespace emu::guest
