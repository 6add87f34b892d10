// A firmware file is outside input: any bytes as a loaded image must unpack or be refused
// without a bad read, a leak or output beyond the announced size.
//
// The size an input announces is bounded here: an output buffer of gigabytes (or the pool's
// limit) costs its allocation on every input and teaches the decoder nothing that a quarter of
// a megabyte does not, since no input of max_len bytes gets near it without failing earlier.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Library/MemoryAllocationLib.h"
#include "Vantrel.h"

ProvisioningState State;

namespace {
constexpr uint32_t MaxAnnounced = 256 << 10;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  State = ProvisioningState{};
  State.ImageCompressed = TRUE;
  State.LoadedImage = static_cast<UINT8*>(AllocatePool(Size));
  if (Size != 0) std::memcpy(State.LoadedImage, Data, Size);
  State.LoadedImageSize = Size;
  uint32_t Announced = 0;
  if (Size >= 4) {
    std::memcpy(&Announced, Data, 4);
    Announced = std::min(Announced, MaxAnnounced);
    std::memcpy(State.LoadedImage, &Announced, 4);
  }
  UnpackImage();
  if (State.UnpackedImageSize > Announced) __builtin_trap();
  UINT8 Piece[252];
  UINT64 Total = 0;
  for (;;) {
    UINTN Count = sizeof(Piece);
    ReadImageBytes(&Count, Piece);
    if (Count == 0) break;
    Total += Count;
  }
  if (Total != State.UnpackedImageSize) __builtin_trap();
  if (State.UnpackedImage != nullptr) FreePool(State.UnpackedImage);
  State = ProvisioningState{};
  return 0;
}
