// SMRAM pool: allocations come from an arena at an address range of its own, apart from the
// host heap that backs boot-services pool, so a driver that hands a buffer to the wrong pool's
// release is caught. Like the boot-services pool it knows every live block and its owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Pool.h"

namespace emu {

class Trace;

class SmramPool {
 public:
  explicit SmramPool(Trace& Trace);
  ~SmramPool();
  SmramPool(const SmramPool&) = delete;
  SmramPool& operator=(const SmramPool&) = delete;

  // The whole SMRAM arena; the pool hands out blocks from [PoolBase, End).
  uint64_t Base() const { return Base_; }
  uint64_t Size() const { return Size_; }
  uint64_t PoolBase() const { return Base_ + ReservedSize; }
  bool Contains(const void* Address) const;

  // Null when the arena is used up. Freed blocks are never handed out again and stay
  // poisoned under AddressSanitizer, as do the gaps between blocks.
  void* Allocate(size_t Size, EFI_MEMORY_TYPE Type, const std::string& Owner);
  // A pointer this pool did not hand out, or one already released, is a defect.
  void Free(void* Address, const std::string& Caller);

  std::vector<PoolBlock> LiveBlocks() const;
  std::vector<PoolBlock> LiveBlocksOf(const std::string& Owner) const;
  size_t BytesInUse() const { return InUse_; }
  size_t HighWaterMark() const { return HighWater_; }

  // The first part of SMRAM stands for the SMM core's own image; the pool never uses it.
  static constexpr uint64_t ReservedSize = 1ULL << 20;

 private:
  Trace& Trace_;
  uint64_t Base_ = 0;
  uint64_t Size_ = 0;
  uint64_t Next_ = 0;
  std::map<void*, PoolBlock> Live_;
  std::set<void*> Released_;
  size_t InUse_ = 0;
  size_t HighWater_ = 0;
  uint64_t Serial_ = 0;
};

}  // namespace emu
