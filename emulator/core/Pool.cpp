/*
 * Hands out tagged blocks from a backing and recycles them by size class. Allocate takes a block
 * from Reusable_ or obtains a new one; Free moves it from Live_ to Released_ and Reusable_, and
 * the backing gets the memory back only in the destructor. Live_ and Released_ are ordered by
 * start address, which lets BlockAround find the block around an address. The ASan poisoning
 * follows these moves, so that of a live block only the requested bytes are open.
 */
#include "core/Pool.h"

#include <sanitizer/asan_interface.h>

#include <cstdlib>
#include <cstring>

#include "core/Defect.h"
#include "core/Format.h"
#include "core/Trace.h"

namespace emu {

namespace {

class HeapBacking : public PoolBacking {
 public:
  void* Obtain(size_t Capacity) override {
    void* Address = std::malloc(Capacity);
    // A null from Obtain would make Allocate return null; running out of host memory ends the
    // scenario instead.
    if (Address == nullptr) RaiseDefect("host out of memory");
    return Address;
  }
  void Release(void* Address, size_t Capacity) override {
    // The pool leaves bytes poisoned by hand, so the mark is lifted over the whole capacity before
    // the heap gets the memory back.
    ASAN_UNPOISON_MEMORY_REGION(Address, Capacity);
    std::free(Address);
  }
};

constexpr size_t Page = 4096;

}  // namespace

Pool::Pool(std::string Name, Trace& Trace, std::unique_ptr<PoolBacking> Backing, size_t Offset)
    : Name_(std::move(Name)),
      Trace_(Trace),
      Backing_(Backing ? std::move(Backing) : std::make_unique<HeapBacking>()),
      Offset_(Offset) {}

Pool::~Pool() {
  // Obtain was asked for the class plus Offset_, so the same start and capacity are worked out
  // again from the block's address and size.
  for (auto& [Address, Block] : Live_)
    Backing_->Release(static_cast<uint8_t*>(Address) - Offset_, SizeClass(Block.Size) + Offset_);
  for (auto& [Class, Blocks] : Reusable_)
    for (void* Address : Blocks) Backing_->Release(static_cast<uint8_t*>(Address) - Offset_, Class + Offset_);
}

size_t Pool::SizeClass(size_t Size) {
  // 4097 bytes round up to 8192; at or below a page, 100 climbs through 16, 32 and 64 to 128.
  if (Size > Page) return (Size + Page - 1) / Page * Page;
  size_t Class = 16;  // size 0 too gets a distinct block, as firmware pools give
  while (Class < Size) Class *= 2;
  return Class;
}

void* Pool::Allocate(size_t Size, EFI_MEMORY_TYPE Type, const std::string& Owner) {
  const size_t Class = SizeClass(Size);
  void* Address = nullptr;
  auto& Reusable = Reusable_[Class];
  if (!Reusable.empty()) {
    Address = Reusable.back();
    Reusable.pop_back();
  } else {
    void* Obtained = Backing_->Obtain(Class + Offset_);
    if (Obtained == nullptr) return nullptr;
    Address = static_cast<uint8_t*>(Obtained) + Offset_;
  }
  // Only the bytes asked for are addressable; the rest of the class stays poisoned.
  ASAN_POISON_MEMORY_REGION(static_cast<uint8_t*>(Address) - Offset_, Class + Offset_);
  ASAN_UNPOISON_MEMORY_REGION(Address, Size);
  std::memset(Address, FillByte, Size);
  // Keeps an address in Live_ or in Released_, not in both.
  Released_.erase(Address);
  ++Generation_;
  Live_[Address] = PoolBlock{Address, Size, Type, Owner, Serial_++};
  InUse_ += Size;
  if (InUse_ > HighWater_) HighWater_ = InUse_;
  Trace_.Add({TraceKind::Pool, Owner, Name_ + ".Allocate", (uint64_t)(uintptr_t)Address, 0, Size});
  return Address;
}

void Pool::Free(void* Address, const std::string& Caller) {
  auto It = Live_.find(Address);
  if (It == Live_.end()) {
    // Released_ tells a second free from a pointer that is no block start. A pointer into the
    // middle of a block counts as never allocated.
    if (Released_.count(Address))
      RaiseDefect(Caller + " freed " + Hex((uintptr_t)Address) + " twice (" + Name_ + ")");
    RaiseDefect(Caller + " freed " + Hex((uintptr_t)Address) + ", which " + Name_ + " never allocated" +
                Backing_->Describe(Address));
  }
  Trace_.Add({TraceKind::Pool, Caller, Name_ + ".Free", (uint64_t)(uintptr_t)Address, 0, It->second.Size});
  InUse_ -= It->second.Size;
  const size_t Class = SizeClass(It->second.Size);
  Live_.erase(It);
  // Poisoned until handed out again: a use after the release is still caught until then.
  ASAN_POISON_MEMORY_REGION(Address, Class);
  Reusable_[Class].push_back(Address);
  Released_[Address] = Class;
  ++Generation_;
}

Pool::Around Pool::BlockAround(const void* Address) const {
  Around Out;
  void* A = const_cast<void*>(Address);
  // The last start at or below Address is the only candidate, since blocks do not overlap. A
  // 100-byte block at 0x1000 spans 128 bytes, so 0x1070 still reports that block although it lies
  // past the requested bytes.
  auto Live = Live_.upper_bound(A);
  if (Live != Live_.begin()) {
    --Live;
    size_t Class = SizeClass(Live->second.Size);
    if (A < static_cast<uint8_t*>(Live->first) + Class) return {&Live->second, nullptr, Class};
  }
  auto Released = Released_.upper_bound(A);
  if (Released != Released_.begin()) {
    --Released;
    if (A < static_cast<uint8_t*>(Released->first) + Released->second) return {nullptr, Released->first, Released->second};
  }
  return Out;
}

const PoolBlock* Pool::LiveBlockBelow(const void* Address) const {
  auto It = Live_.upper_bound(const_cast<void*>(Address));
  return It == Live_.begin() ? nullptr : &std::prev(It)->second;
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
