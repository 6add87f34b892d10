#include "core/Pool.h"

#include <cstdlib>

#include "core/Defect.h"
#include "core/Format.h"
#include "core/Trace.h"

namespace emu {

namespace {

class HeapBacking : public PoolBacking {
 public:
  void* Obtain(size_t Size) override {
    // Size 0 still yields a distinct pointer, as firmware pools do.
    void* Address = std::malloc(Size == 0 ? 1 : Size);
    if (Address == nullptr) RaiseDefect("host out of memory");
    return Address;
  }
  void Release(void* Address, size_t) override { std::free(Address); }
};

}  // namespace

Pool::Pool(std::string Name, Trace& Trace, std::unique_ptr<PoolBacking> Backing)
    : Name_(std::move(Name)), Trace_(Trace), Backing_(Backing ? std::move(Backing) : std::make_unique<HeapBacking>()) {}

Pool::~Pool() {
  for (auto& [Address, Block] : Live_) Backing_->Release(Address, Block.Size);
}

void* Pool::Allocate(size_t Size, EFI_MEMORY_TYPE Type, const std::string& Owner) {
  void* Address = Backing_->Obtain(Size);
  if (Address == nullptr) return nullptr;
  Released_.erase(Address);
  Live_[Address] = PoolBlock{Address, Size, Type, Owner, Serial_++};
  InUse_ += Size;
  if (InUse_ > HighWater_) HighWater_ = InUse_;
  Trace_.Add({TraceKind::Pool, Owner, Name_ + ".Allocate", (uint64_t)(uintptr_t)Address, 0, Size});
  return Address;
}

void Pool::Free(void* Address, const std::string& Caller) {
  auto It = Live_.find(Address);
  if (It == Live_.end()) {
    if (Released_.count(Address))
      RaiseDefect(Caller + " freed " + Hex((uintptr_t)Address) + " twice (" + Name_ + ")");
    RaiseDefect(Caller + " freed " + Hex((uintptr_t)Address) + ", which " + Name_ + " never allocated" +
                Backing_->Describe(Address));
  }
  Trace_.Add({TraceKind::Pool, Caller, Name_ + ".Free", (uint64_t)(uintptr_t)Address, 0, It->second.Size});
  InUse_ -= It->second.Size;
  size_t Size = It->second.Size;
  Live_.erase(It);
  Backing_->Release(Address, Size);
  Released_.insert(Address);
}

std::vector<PoolBlock> Pool::LiveBlocks() const {
  std::vector<PoolBlock> Out;
  for (const auto& [Address, Block] : Live_) Out.push_back(Block);
  return Out;
}

std::vector<PoolBlock> Pool::LiveBlocksOf(const std::string& Owner) const {
  std::vector<PoolBlock> Out;
  for (const auto& [Address, Block] : Live_)
    if (Block.Owner == Owner) Out.push_back(Block);
  return Out;
}

}  // namespace emu
