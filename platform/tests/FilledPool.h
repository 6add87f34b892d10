// A pool that hands out blocks filled with a non-zero byte, as a real pool may, and keeps account
// of what it handed out, so that the pool wrappers are judged by what they do with its blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "Uefi/UefiTypes.h"

struct FilledPool {
  static constexpr UINT8 Fill = 0xAF;
  std::map<void*, UINTN> Live;
  EFI_MEMORY_TYPE LastType = EfiMaxMemoryType;
  bool Exhausted = false;
  int Frees = 0;

  EFI_STATUS Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
    LastType = Type;
    if (Exhausted) return EFI_OUT_OF_RESOURCES;
    void* B = std::malloc(Size == 0 ? 1 : Size);
    std::memset(B, Fill, Size);
    Live[B] = Size;
    *Buffer = B;
    return EFI_SUCCESS;
  }
  EFI_STATUS Free(VOID* Buffer) {
    auto It = Live.find(Buffer);
    if (It == Live.end()) {
      ADD_FAILURE() << "a buffer this pool never handed out was freed to it";
      return EFI_INVALID_PARAMETER;
    }
    std::free(Buffer);
    Live.erase(It);
    ++Frees;
    return EFI_SUCCESS;
  }
  ~FilledPool() {
    for (auto& [B, Size] : Live) std::free(B);
  }
};

inline bool AllZero(const void* Buffer, UINTN Size) {
  const auto* B = static_cast<const UINT8*>(Buffer);
  for (UINTN I = 0; I < Size; ++I)
    if (B[I] != 0) return false;
  return true;
}
