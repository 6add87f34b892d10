#include "smm/SmramPool.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include "core/Defect.h"

namespace emu {

namespace {

// Low in the address space, away from the host heap, libraries and the sanitizers' shadow.
constexpr uint64_t PreferredBase = 0x7C000000;
constexpr uint64_t ArenaSize = 32ULL << 20;
constexpr uint64_t Granule = 16;
constexpr uint64_t RedZone = 16;

uint64_t RoundUp(uint64_t Value, uint64_t To) { return (Value + To - 1) / To * To; }

}  // namespace

SmramArena::SmramArena() {
  void* Arena = mmap(reinterpret_cast<void*>(PreferredBase), ArenaSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (Arena == MAP_FAILED)
    Arena = mmap(nullptr, ArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (Arena == MAP_FAILED) RaiseDefect("cannot map the SMRAM arena");
  Base_ = reinterpret_cast<uint64_t>(Arena);
  Size_ = ArenaSize;
  Next_ = Base_ + SmramPool::ReservedSize;
  // Nothing in SMRAM is addressable until the pool hands it out.
  ASAN_POISON_MEMORY_REGION(Arena, ArenaSize);
}

SmramArena::~SmramArena() {
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(Base_), Size_);
  munmap(reinterpret_cast<void*>(Base_), Size_);
}

bool SmramArena::Contains(const void* Address) const {
  auto A = reinterpret_cast<uint64_t>(Address);
  return A >= Base_ && A < Base_ + Size_;
}

// The pool decides what of a block is addressable; the arena leaves it poisoned.
void* SmramArena::Obtain(size_t Capacity) {
  uint64_t Start = RoundUp(Next_ + RedZone, Granule);
  uint64_t End = Start + Capacity;
  if (End > Base_ + Size_) return nullptr;
  Next_ = End;
  return reinterpret_cast<void*>(Start);
}

void SmramArena::Release(void* Address, size_t Capacity) { ASAN_POISON_MEMORY_REGION(Address, Capacity); }

std::string SmramArena::Describe(const void* Address) const {
  return Contains(Address) ? "" : " (it is not in SMRAM)";
}

SmramPool::SmramPool(Trace& T) : Pool("SmramPool", T, std::make_unique<SmramArena>()) {}

}  // namespace emu
