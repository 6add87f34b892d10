#include "image/GuestChecks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/Format.h"
#include "core/Pool.h"

#if defined(__SANITIZE_ADDRESS__)
#define EMU_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EMU_HOST_ASAN 1
#endif
#endif
#ifdef EMU_HOST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace emu {

namespace {

// A hundred times more than any call of the shipped images' tables needs (VantrelTest, the
// heaviest, passes in image mode with a budget of 2 million), and still seconds of emulation.
constexpr uint64_t DefaultBudget = 200'000'000;
// How far past a pool block an access in the host's red zone is still named after the block.
constexpr uint64_t NearBlock = 4096;

std::string Access(unsigned Size, bool Write) {
  return "a " + std::to_string(Size) + "-byte " + (Write ? "write" : "read");
}

std::vector<std::pair<uint64_t, uint64_t>> ExecutableMappings() {
  std::vector<std::pair<uint64_t, uint64_t>> Out;
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    unsigned long long Start = 0, End = 0;
    char Perms[5] = {};
    if (std::sscanf(Line.c_str(), "%llx-%llx %4s", &Start, &End, Perms) == 3 && Perms[2] == 'x') Out.push_back({Start, End});
  }
  return Out;
}

}  // namespace

GuestChecks::GuestChecks() : Budget_(DefaultBudget) {
  if (const char* Checks = std::getenv("EMU_IMAGE_CHECKS")) Enabled_ = std::strcmp(Checks, "off") != 0;
  if (const char* Budget = std::getenv("EMU_IMAGE_BUDGET")) Budget_ = std::strtoull(Budget, nullptr, 0);
}

bool GuestChecks::InSanitizerShadow(uint64_t Address) {
#ifdef EMU_HOST_ASAN
  size_t Scale = 0, Offset = 0;
  __asan_get_shadow_mapping(&Scale, &Offset);
  return Address >= Offset && Address < Offset + ((uint64_t(1) << 47) >> Scale);
#else
  (void)Address;
  return false;
#endif
}

bool GuestChecks::JudgeAccess(uint64_t Address, unsigned Size, bool Write, uint64_t Sp, uint64_t StackBase,
                              std::string& Fault) {
  if (!Enabled_) return true;
  // A frame deeper than the stack is an overflow wherever it lands, even in memory the image
  // could otherwise touch.
  if (Sp < StackBase) {
    Fault = "a stack overflow: the stack pointer lies " + Hex(StackBase - Sp) + " bytes below the stack's limit (" +
            Access(Size, Write) + " at " + Hex(Address) + ")";
    return false;
  }
  if (InArena(Address)) return JudgeArena(Address, Size, Write, Fault);
  return JudgePools(Address, Size, Write, Fault);
}

bool GuestChecks::JudgePools(uint64_t Address, unsigned Size, bool Write, std::string& Fault) {
  uint64_t Generation = 0;
  for (const Pool* P : Pools_) Generation += P->Generation();
  if (Generation == OkGeneration_ && Address >= OkStart_ && Address + Size <= OkEnd_) return true;
  const void* A = reinterpret_cast<const void*>(Address);
  for (const Pool* P : Pools_) {
    Pool::Around Around = P->BlockAround(A);
    if (Around.Live != nullptr) {
      uint64_t Start = reinterpret_cast<uint64_t>(Around.Live->Address), End = Start + Around.Live->Size;
      if (Address + Size <= End) {
        OkStart_ = Start, OkEnd_ = End, OkGeneration_ = Generation;
        return true;
      }
      Fault = Access(Size, Write) + " at offset " + Hex(Address - Start) + " of a " + std::to_string(Around.Live->Size) +
              "-byte pool block (" + Hex(Start) + ", allocated by " + Around.Live->Owner + "): an overflow past its end by " +
              std::to_string(Address + Size - End) + " bytes";
      return false;
    }
    if (Around.Released != nullptr) {
      Fault = Access(Size, Write) + " at offset " + Hex(Address - reinterpret_cast<uint64_t>(Around.Released)) +
              " of a pool block (" + Hex(reinterpret_cast<uint64_t>(Around.Released)) + ") after it was freed: a use after free";
      return false;
    }
  }
#ifdef EMU_HOST_ASAN
  if (__asan_region_is_poisoned(const_cast<void*>(A), Size) != nullptr) {
    for (const Pool* P : Pools_)
      if (const PoolBlock* B = P->LiveBlockBelow(A)) {
        uint64_t End = reinterpret_cast<uint64_t>(B->Address) + B->Size;
        if (Address - End < NearBlock) {
          Fault = Access(Size, Write) + " " + std::to_string(Address - End) + " bytes past the end of a " +
                  std::to_string(B->Size) + "-byte pool block (" + Hex(reinterpret_cast<uint64_t>(B->Address)) +
                  ", allocated by " + B->Owner + "): an overflow past its end by " + std::to_string(Address + Size - End) +
                  " bytes";
          return false;
        }
      }
    Fault = Access(Size, Write) + " at " + Hex(Address) + ", memory nobody handed out (the host's sanitizer holds it poisoned)";
    return false;
  }
#endif
  return true;
}

bool GuestChecks::JudgeArena(uint64_t Address, unsigned Size, bool Write, std::string& Fault) {
  auto It = Objects_.upper_bound(Address);
  if (It != Objects_.begin()) {
    --It;
    uint64_t End = It->first + It->second;
    if (Address + Size <= End) return true;
    if (Address < End + 64) {
      Fault = Access(Size, Write) + " at offset " + Hex(Address - It->first) + " of a " + std::to_string(It->second) +
              "-byte object the emulator built for it (" + Hex(It->first) + "): an overflow past its end by " +
              std::to_string(Address + Size - End) + " bytes";
      return false;
    }
  }
  Fault = Access(Size, Write) + " at " + Hex(Address) + ", memory nobody handed out (between the emulator's objects)";
  return false;
}

void GuestChecks::SawRead(uint64_t Address, unsigned Size) {
  if (Size != 8 || !Enabled_) return;
  uint64_t Value;
  std::memcpy(&Value, reinterpret_cast<const void*>(Address), sizeof(Value));
  if (Executable(Value)) Published_.insert(Value);
}

bool GuestChecks::Executable(uint64_t Address) {
  if (Code_.empty()) Code_ = ExecutableMappings();
  auto It = std::upper_bound(Code_.begin(), Code_.end(), Address,
                             [](uint64_t A, const std::pair<uint64_t, uint64_t>& R) { return A < R.first; });
  return It != Code_.begin() && Address < std::prev(It)->second;
}

}  // namespace emu
