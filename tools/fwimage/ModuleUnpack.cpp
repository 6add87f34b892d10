// The driver's own UnpackImage and ReadImageBytes, compiled into the tool with a state record of
// the tool's and the C heap standing in for the boot-services pool.
#include "ModuleUnpack.h"

#include <cstdlib>

#include "Library/MemoryAllocationLib.h"
#include "Vantrel.h"

ProvisioningState State;

VOID* AllocatePool(UINTN Size) { return std::malloc(Size == 0 ? 1 : Size); }
VOID* AllocateZeroPool(UINTN Size) { return std::calloc(1, Size == 0 ? 1 : Size); }
VOID FreePool(VOID* Buffer) { std::free(Buffer); }

namespace fwimage {

bool UnpackWithModule(const Bytes& Image, Bytes& Plain) {
  State = ProvisioningState{};
  State.ImageCompressed = TRUE;
  State.LoadedImage = static_cast<UINT8*>(AllocatePool(Image.size()));
  if (!Image.empty()) std::copy(Image.begin(), Image.end(), State.LoadedImage);
  State.LoadedImageSize = Image.size();
  UnpackImage();
  // Read as the download does, in the download's largest piece.
  Plain.clear();
  UINT8 Piece[252];
  for (;;) {
    UINTN Count = sizeof(Piece);
    ReadImageBytes(&Count, Piece);
    if (Count == 0) break;
    Plain.insert(Plain.end(), Piece, Piece + Count);
  }
  bool Unpacked = State.UnpackedImageSize != 0;
  if (State.UnpackedImage != nullptr) FreePool(State.UnpackedImage);
  State = ProvisioningState{};
  return Unpacked;
}

}  // namespace fwimage
