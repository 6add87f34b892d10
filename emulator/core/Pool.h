// A pool that knows every live allocation: its size, type and owner module. It reports double
// frees, frees of pointers it never handed out, and what a module leaves behind. Like a real
// pool it hands out memory that is not zero (every fresh block is filled with FillByte) and
// reuses released blocks of the same size class, most recently released first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Uefi/UefiTypes.h"

namespace emu {

class Trace;

struct PoolBlock {
  void* Address;
  size_t Size;
  EFI_MEMORY_TYPE Type;
  std::string Owner;
  uint64_t Serial;  // allocation number within this pool, from 0
};

// Where a pool's blocks live: the host heap, or an arena of the pool's own. The pool asks for
// whole size classes and gives them back only when it goes away.
class PoolBacking {
 public:
  virtual ~PoolBacking() = default;
  virtual void* Obtain(size_t Capacity) = 0;  // null when the backing is used up
  virtual void Release(void* Address, size_t Capacity) = 0;
  // Words added to the report of a release of a pointer the pool never handed out.
  virtual std::string Describe(const void*) const { return ""; }
};

class Pool {
 public:
  // Without a backing the pool lives on the host heap. Every block handed out starts Offset bytes
  // into what the backing gave (backings give 16-byte aligned memory).
  Pool(std::string Name, Trace& Trace, std::unique_ptr<PoolBacking> Backing = nullptr, size_t Offset = 0);
  virtual ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Null when the backing is used up.
  void* Allocate(size_t Size, EFI_MEMORY_TYPE Type, const std::string& Owner);
  // Releases a block; a pointer this pool did not hand out, or one already released, is a defect.
  void Free(void* Address, const std::string& Caller);
  bool Owns(const void* Address) const { return Live_.count(const_cast<void*>(Address)) != 0; }

  // The block whose size class holds Address: live (Live set) or released and not handed out
  // again (Live null, Released its start); Class is the span the block occupies. Image mode's
  // access checks ask this.
  struct Around {
    const PoolBlock* Live = nullptr;
    const void* Released = nullptr;
    size_t Class = 0;
  };
  Around BlockAround(const void* Address) const;
  // The nearest live block that starts at or below Address.
  const PoolBlock* LiveBlockBelow(const void* Address) const;
  // Counts every allocation and release, so that a cached answer of BlockAround can be kept.
  uint64_t Generation() const { return Generation_; }

  std::vector<PoolBlock> LiveBlocks() const;
  std::vector<PoolBlock> LiveBlocksOf(const std::string& Owner) const;
  size_t BytesInUse() const { return InUse_; }
  size_t HighWaterMark() const { return HighWater_; }
  uint64_t AllocationCount() const { return Serial_; }
  void ResetHighWaterMark() { HighWater_ = InUse_; }

  // What every byte of a newly handed-out block holds.
  static constexpr uint8_t FillByte = 0xAF;
  // The size class a request of Size bytes is served from: a power of two up to 4 KiB, whole
  // 4 KiB pages above. A released block serves later requests of its class.
  static size_t SizeClass(size_t Size);

 protected:
  PoolBacking& Backing() { return *Backing_; }
  const PoolBacking& Backing() const { return *Backing_; }

 private:
  std::string Name_;
  Trace& Trace_;
  std::unique_ptr<PoolBacking> Backing_;
  size_t Offset_;
  std::map<void*, PoolBlock> Live_;
  std::map<void*, size_t> Released_;  // released blocks not handed out again, with their class
  std::map<size_t, std::vector<void*>> Reusable_;  // released blocks by size class
  size_t InUse_ = 0;
  size_t HighWater_ = 0;
  uint64_t Serial_ = 0;
  uint64_t Generation_ = 0;
};

}  // namespace emu
