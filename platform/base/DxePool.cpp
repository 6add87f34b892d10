// Boot-services pool for DXE drivers and applications.
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiGlobals.h"

// Returns null on any error status, so callers see failure only through the pointer.
VOID* AllocatePool(UINTN Size) {
  VOID* Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

VOID* AllocateZeroPool(UINTN Size) {
  VOID* Buffer = AllocatePool(Size);
  // A failed allocation must skip the fill, which would write through null.
  if (Buffer != nullptr) ZeroMem(Buffer, Size);
  return Buffer;
}

VOID FreePool(VOID* Buffer) { gBS->FreePool(Buffer); }
