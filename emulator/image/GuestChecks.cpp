/*
 * Decides whether an image's access hits memory it was handed, and words the defect when it does
 * not. Allows answers first, from the object map for arena addresses and from a few remembered
 * pool blocks for the rest; Describe then looks the address up again to build the message. Both
 * read Objects_ and Pools_, so an arena object must be registered before an image touches it, or
 * the access is refused while checks are on. Separately, SawRead collects the values read that
 * point into the host's executable mappings.
 */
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
// The test is nested, not joined to the line above with &&, because a preprocessor without
// __has_feature cannot parse the call.
#define EMU_HOST_ASAN 1
#endif
#endif
#ifdef EMU_HOST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace emu {

namespace {

// Five hundred times more than any call of the shipped images' tables needs (VantrelTest, the
// heaviest, passes in image mode with a budget of 2 million), and still seconds of emulation.
constexpr uint64_t DefaultBudget = 1'000'000'000;
// How far past a pool block an access in the host's red zone is still named after the block.
constexpr uint64_t NearBlock = 4096;

std::string Access(unsigned Size, bool Write) {
  return "a " + std::to_string(Size) + "-byte " + (Write ? "write" : "read");
}

// The kernel lists mappings in ascending address order, and the binary search in Executable relies
// on that. If the file cannot be opened the list is empty, and Executable then answers false.
std::vector<std::pair<uint64_t, uint64_t>> ExecutableMappings() {
  std::vector<std::pair<uint64_t, uint64_t>> Out;
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    unsigned long long Start = 0, End = 0;
    char Perms[5] = {};
    // For "r-xp" index 2 is the execute flag. The width of 4 leaves room in Perms for the
    // terminator, and a line that does not yield all three fields is skipped.
    if (std::sscanf(Line.c_str(), "%llx-%llx %4s", &Start, &End, Perms) == 3 && Perms[2] == 'x') Out.push_back({Start, End});
  }
  return Out;
}

}  // namespace

// Only an absent budget takes the default; a given zero stays zero, so with checks on the first
// instruction already exceeds it.
GuestChecks::GuestChecks(bool Enabled, std::optional<uint64_t> Budget)
    : Enabled_(Enabled), Budget_(Budget.value_or(DefaultBudget)) {}

bool GuestChecks::InSanitizerShadow(uint64_t Address) {
#ifdef EMU_HOST_ASAN
  size_t Scale = 0, Offset = 0;
  __asan_get_shadow_mapping(&Scale, &Offset);
  // ASan keeps one shadow byte per 2^Scale bytes, starting at Offset. For a 47-bit user address
  // space and a Scale of 3 the range is 2^44 bytes long.
  return Address >= Offset && Address < Offset + ((uint64_t(1) << 47) >> Scale);
#else
  (void)Address;
  return false;
#endif
}

// The common case, asked of every access an image makes into a gap: no strings, so that the
// host's sanitizer has no frame to poison on each call.
bool GuestChecks::Allows(uint64_t Address, unsigned Size) {
  if (!Enabled_) return true;
  if (InArena(Address)) {
    // upper_bound finds the first object that starts above Address, so the one before it is the
    // only candidate. A 4-byte access at offset 30 of a 32-byte object would end at 34 and is
    // refused.
    auto It = Objects_.upper_bound(Address);
    return It != Objects_.begin() && Address + Size <= std::prev(It)->first + std::prev(It)->second;
  }
  uint64_t Generation = 0;
  for (const Pool* P : Pools_) Generation += P->Generation();
  // A different sum means some pool has changed, so the remembered blocks are dropped: one of them
  // may have been released since.
  if (Generation != OkGeneration_) {
    for (LiveBlock& B : Ok_) B = {};
    OkGeneration_ = Generation;
  }
  // An emptied entry has Start and End at zero and cannot match, as an access of at least one byte
  // ends above zero.
  for (const LiveBlock& B : Ok_)
    if (Address >= B.Start && Address + Size <= B.End) return true;
  return AllowsOutsideTheLastBlocks(Address, Size);
}

// Apart, as its locals would cost the common case a frame the host's sanitizer poisons.
__attribute__((noinline)) bool GuestChecks::AllowsOutsideTheLastBlocks(uint64_t Address, unsigned Size) {
  const void* A = reinterpret_cast<const void*>(Address);
  for (const Pool* P : Pools_) {
    Pool::Around Around = P->BlockAround(A);
    if (Around.Live != nullptr) {
      uint64_t Start = reinterpret_cast<uint64_t>(Around.Live->Address), End = Start + Around.Live->Size;
      if (Address + Size > End) return false;
      // The entries are filled in turn, so a fifth block overwrites the first.
      Ok_[OkNext_++ % Ok_.size()] = {Start, End};
      return true;
    }
    // A released block is refused here, before the sanitizer is asked.
    if (Around.Released != nullptr) return false;
  }
#ifdef EMU_HOST_ASAN
  // The sanitizer returns the first poisoned byte, or null when the whole range is addressable.
  // Asking it works because guest and host addresses are the same for these accesses.
  return __asan_region_is_poisoned(const_cast<void*>(A), Size) == nullptr;
#else
  // Without the sanitizer nothing more is known about memory outside the pools' blocks, so it is
  // allowed.
  return true;
#endif
}

std::string GuestChecks::Describe(uint64_t Address, unsigned Size, bool Write, uint64_t Sp, uint64_t StackBase) const {
  // A frame deeper than the stack is an overflow wherever it lands, even in memory the image
  // could otherwise touch.
  if (Sp < StackBase)
    return "a stack overflow: the stack pointer lies " + Hex(StackBase - Sp) + " bytes below the stack's limit (" +
           Access(Size, Write) + " at " + Hex(Address) + ")";
  return InArena(Address) ? DescribeArena(Address, Size, Write) : DescribePools(Address, Size, Write);
}

// Tries the block around the address first, then a live block shortly below it, and last admits
// that no owner is known. An 8-byte access at offset 60 of a 64-byte block is reported as 4 bytes
// past the end (60 + 8 - 64).
std::string GuestChecks::DescribePools(uint64_t Address, unsigned Size, bool Write) const {
  const void* A = reinterpret_cast<const void*>(Address);
  for (const Pool* P : Pools_) {
    Pool::Around Around = P->BlockAround(A);
    if (Around.Live != nullptr) {
      uint64_t Start = reinterpret_cast<uint64_t>(Around.Live->Address), End = Start + Around.Live->Size;
      return Access(Size, Write) + " at offset " + Hex(Address - Start) + " of a " + std::to_string(Around.Live->Size) +
             "-byte pool block (" + Hex(Start) + ", allocated by " + Around.Live->Owner + "): an overflow past its end by " +
             std::to_string(Address + Size - End) + " bytes";
    }
    if (Around.Released != nullptr)
      return Access(Size, Write) + " at offset " + Hex(Address - reinterpret_cast<uint64_t>(Around.Released)) +
             " of a pool block (" + Hex(reinterpret_cast<uint64_t>(Around.Released)) + ") after it was freed: a use after free";
  }
  for (const Pool* P : Pools_)
    if (const PoolBlock* B = P->LiveBlockBelow(A)) {
      uint64_t End = reinterpret_cast<uint64_t>(B->Address) + B->Size;
      // The subtraction is unsigned: an address below End would wrap to a huge distance and fail
      // the test.
      if (Address - End < NearBlock)
        return Access(Size, Write) + " " + std::to_string(Address - End) + " bytes past the end of a " +
               std::to_string(B->Size) + "-byte pool block (" + Hex(reinterpret_cast<uint64_t>(B->Address)) +
               ", allocated by " + B->Owner + "): an overflow past its end by " + std::to_string(Address + Size - End) +
               " bytes";
    }
  return Access(Size, Write) + " at " + Hex(Address) + ", memory nobody handed out (the host's sanitizer holds it poisoned)";
}

std::string GuestChecks::DescribeArena(uint64_t Address, unsigned Size, bool Write) const {
  auto It = Objects_.upper_bound(Address);
  if (It != Objects_.begin()) {
    --It;
    uint64_t End = It->first + It->second;
    // Up to 64 bytes past an object the access is still named after it. A 4-byte read at offset 40
    // of a 32-byte object is an overflow by 12 bytes.
    if (Address < End + 64)
      return Access(Size, Write) + " at offset " + Hex(Address - It->first) + " of a " + std::to_string(It->second) +
             "-byte object the emulator built for it (" + Hex(It->first) + "): an overflow past its end by " +
             std::to_string(Address + Size - End) + " bytes";
  }
  return Access(Size, Write) + " at " + Hex(Address) + ", memory nobody handed out (between the emulator's objects)";
}

void GuestChecks::SawRead(uint64_t Address, unsigned Size) {
  // Only a read of 8 bytes can carry a whole X64 function address.
  if (Size != 8 || !Enabled_) return;
  uint64_t Value;
  // The address is read as a host address, so it must be readable by the host. Copying also copes
  // with an unaligned one.
  std::memcpy(&Value, reinterpret_cast<const void*>(Address), sizeof(Value));
  if (Executable(Value)) Published_.insert(Value);
}

bool GuestChecks::Executable(uint64_t Address) {
  // The mappings are read once and kept, so host code mapped later is not found.
  if (Code_.empty()) Code_ = ExecutableMappings();
  if (Code_.empty() || Address < Code_.front().first || Address >= Code_.back().second) return false;
  // With mappings 0x1000-0x2000 and 0x5000-0x6000, address 0x3000 passes the outer bounds, but the
  // mapping before it ends at 0x2000, so the answer is false.
  auto It = std::upper_bound(Code_.begin(), Code_.end(), Address,
                             [](uint64_t A, const std::pair<uint64_t, uint64_t>& R) { return A < R.first; });
  return It != Code_.begin() && Address < std::prev(It)->second;
}

}  // namespace emu
