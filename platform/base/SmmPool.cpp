// SMRAM pool for SMM drivers. Release goes by address: SMRAM buffers back to SMRAM pool, any
// other buffer (one that boot services handed out) back to boot-services pool.
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmGlobals.h"
#include "SmmLibrary.h"

VOID* AllocatePool(UINTN Size) {
  VOID* Buffer = nullptr;
  if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

VOID* AllocateZeroPool(UINTN Size) {
  VOID* Buffer = AllocatePool(Size);
  if (Buffer != nullptr) ZeroMem(Buffer, Size);
  return Buffer;
}

VOID FreePool(VOID* Buffer) {
  if (IsInSmramRange(Buffer))
    gSmst->SmmFreePool(Buffer);
  else
    gBS->FreePool(Buffer);
}
