// The driver's own unpacking (Vantrel/ImageUnpack.cpp), compiled into the tool with the C heap
// standing in for the boot-services pool.
#include "ModuleUnpack.h"

#include <cstdlib>

#include "ImageUnpack.h"
#include "Library/MemoryAllocationLib.h"

VOID* AllocatePool(UINTN Size) { return std::malloc(Size == 0 ? 1 : Size); }
VOID* AllocateZeroPool(UINTN Size) { return std::calloc(1, Size == 0 ? 1 : Size); }
VOID FreePool(VOID* Buffer) { std::free(Buffer); }

namespace fwimage {

bool UnpackWithModule(const Bytes& Image, Bytes& Plain) {
  UINT8* Unpacked = nullptr;
  UINT64 Size = 0;
  UnpackPackedImage(Image.data(), Image.size(), &Unpacked, &Size);
  Plain.assign(Unpacked, Unpacked + Size);
  if (Unpacked != nullptr) FreePool(Unpacked);
  return Size != 0;
}

}  // namespace fwimage
