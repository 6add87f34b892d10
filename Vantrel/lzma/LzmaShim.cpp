// The C library allocation calls that liblzma's sources name, for the firmware image. liblzma
// uses them only when it is given no allocator, which the unpacking never does; even then they
// stay in the boot-services pool rather than being left undefined.
#include <stddef.h>

#include "Library/MemoryAllocationLib.h"

extern "C" {

void* malloc(size_t Size) { return AllocatePool(Size); }

void* calloc(size_t Count, size_t Size) {
  if (Size != 0 && Count > ~(size_t)0 / Size) return nullptr;
  return AllocateZeroPool(Count * Size);
}

void free(void* Buffer) {
  if (Buffer != nullptr) FreePool(Buffer);
}

}  // extern "C"
