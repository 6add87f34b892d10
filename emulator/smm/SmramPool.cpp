#include "smm/SmramPool.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include "core/Defect.h"
#include "core/Format.h"
#include "core/Trace.h"

namespace emu {

namespace {

// Low in the address space, away from the host heap, libraries and the sanitizers' shadow.
constexpr uint64_t PreferredBase = 0x7C000000;
constexpr uint64_t ArenaSize = 32ULL << 20;
constexpr uint64_t Granule = 16;
constexpr uint64_t RedZone = 16;

uint64_t RoundUp(uint64_t Value, uint64_t To) { return (Value + To - 1) / To * To; }

}  // namespace

SmramPool::SmramPool(Trace& T) : Trace_(T) {
  void* Arena = mmap(reinterpret_cast<void*>(PreferredBase), ArenaSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (Arena == MAP_FAILED)
    Arena = mmap(nullptr, ArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (Arena == MAP_FAILED) RaiseDefect("cannot map the SMRAM arena");
  Base_ = reinterpret_cast<uint64_t>(Arena);
  Size_ = ArenaSize;
  Next_ = PoolBase();
  // Nothing in SMRAM is addressable until the pool hands it out.
  ASAN_POISON_MEMORY_REGION(Arena, ArenaSize);
}

SmramPool::~SmramPool() {
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(Base_), Size_);
  munmap(reinterpret_cast<void*>(Base_), Size_);
}

bool SmramPool::Contains(const void* Address) const {
  auto A = reinterpret_cast<uint64_t>(Address);
  return A >= Base_ && A < Base_ + Size_;
}

void* SmramPool::Allocate(size_t Size, EFI_MEMORY_TYPE Type, const std::string& Owner) {
  uint64_t Start = RoundUp(Next_ + RedZone, Granule);
  uint64_t End = Start + (Size == 0 ? 1 : Size);
  if (End > Base_ + Size_) return nullptr;
  Next_ = End;
  auto* Address = reinterpret_cast<void*>(Start);
  ASAN_UNPOISON_MEMORY_REGION(Address, Size == 0 ? 1 : Size);
  Released_.erase(Address);
  Live_[Address] = PoolBlock{Address, Size, Type, Owner, Serial_++};
  InUse_ += Size;
  if (InUse_ > HighWater_) HighWater_ = InUse_;
  Trace_.Add({TraceKind::Pool, Owner, "SmramPool.Allocate", Start, 0, Size});
  return Address;
}

void SmramPool::Free(void* Address, const std::string& Caller) {
  auto It = Live_.find(Address);
  if (It == Live_.end()) {
    if (Released_.count(Address)) RaiseDefect(Caller + " freed " + Hex((uintptr_t)Address) + " twice (SmramPool)");
    RaiseDefect(Caller + " freed " + Hex((uintptr_t)Address) + ", which SmramPool never allocated" +
                (Contains(Address) ? "" : " (it is not in SMRAM)"));
  }
  Trace_.Add({TraceKind::Pool, Caller, "SmramPool.Free", (uint64_t)(uintptr_t)Address, 0, It->second.Size});
  InUse_ -= It->second.Size;
  ASAN_POISON_MEMORY_REGION(Address, It->second.Size == 0 ? 1 : It->second.Size);
  Live_.erase(It);
  Released_.insert(Address);
}

std::vector<PoolBlock> SmramPool::LiveBlocks() const {
  std::vector<PoolBlock> Out;
  for (const auto& [Address, Block] : Live_) Out.push_back(Block);
  return Out;
}

std::vector<PoolBlock> SmramPool::LiveBlocksOf(const std::string& Owner) const {
  std::vector<PoolBlock> Out;
  for (const auto& [Address, Block] : Live_)
    if (Block.Owner == Owner) Out.push_back(Block);
  return Out;
}

}  // namespace emu
