// SMRAM pool: allocations come from an arena at an address range of its own, apart from the
// host heap that backs boot-services pool, so a driver that hands a buffer to the wrong pool's
// release is caught. The bookkeeping (owners, leaks, double and foreign frees) is the pool's.
#pragma once

#include <cstdint>

#include "core/Pool.h"

namespace emu {

class Trace;

// The mapped SMRAM range. Blocks are carved from [PoolBase, End) with gaps between them; the
// gaps, and blocks while released, stay poisoned under AddressSanitizer.
class SmramArena : public PoolBacking {
 public:
  SmramArena();
  ~SmramArena() override;
  SmramArena(const SmramArena&) = delete;
  SmramArena& operator=(const SmramArena&) = delete;

  void* Obtain(size_t Size) override;
  void Release(void* Address, size_t Size) override;
  std::string Describe(const void* Address) const override;

  uint64_t Base() const { return Base_; }
  uint64_t Size() const { return Size_; }
  bool Contains(const void* Address) const;

 private:
  uint64_t Base_ = 0;
  uint64_t Size_ = 0;
  uint64_t Next_ = 0;
};

class SmramPool : public Pool {
 public:
  explicit SmramPool(Trace& Trace);

  // The whole SMRAM arena; the pool hands out blocks from [PoolBase, End).
  uint64_t Base() const { return Arena().Base(); }
  uint64_t Size() const { return Arena().Size(); }
  uint64_t PoolBase() const { return Base() + ReservedSize; }
  bool Contains(const void* Address) const { return Arena().Contains(Address); }

  // The first part of SMRAM stands for the SMM core's own image; the pool never uses it.
  static constexpr uint64_t ReservedSize = 1ULL << 20;

 private:
  const SmramArena& Arena() const { return static_cast<const SmramArena&>(Backing()); }
};

}  // namespace emu
