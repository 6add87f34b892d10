// The SMRAM ranges as the SMM access protocol reports them, kept in SMRAM pool for the life of
// the driver so that pool release can tell SMRAM buffers from boot-services ones.
#include "Library/SmmGlobals.h"
#include "Protocol/SmmAccess2.h"
#include "SmmLibrary.h"

namespace {

EFI_SMRAM_DESCRIPTOR* SmramRanges = nullptr;
UINTN SmramRangeCount = 0;

}  // namespace

EFI_STATUS SmramRangesConstructor() {
  EFI_SMM_ACCESS2_PROTOCOL* Access = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, reinterpret_cast<VOID**>(&Access));
  if (EFI_ERROR(Status)) return Status;
  UINTN Size = 0;
  Access->GetCapabilities(Access, &Size, nullptr);
  VOID* Table = nullptr;
  if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Table))) return EFI_OUT_OF_RESOURCES;
  // A table that was not filled in would steer releases by stale bytes.
  Status = Access->GetCapabilities(Access, &Size, static_cast<EFI_SMRAM_DESCRIPTOR*>(Table));
  if (EFI_ERROR(Status)) {
    gSmst->SmmFreePool(Table);
    return Status;
  }
  SmramRanges = static_cast<EFI_SMRAM_DESCRIPTOR*>(Table);
  SmramRangeCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

VOID SmramRangesDestructor() {
  if (SmramRanges != nullptr) gSmst->SmmFreePool(SmramRanges);
  SmramRanges = nullptr;
  SmramRangeCount = 0;
}

BOOLEAN BufferOverlapsSmram(const VOID* Buffer, UINTN Size) {
  if (Size == 0) return FALSE;
  const EFI_PHYSICAL_ADDRESS Start = reinterpret_cast<UINTN>(Buffer);
  // A buffer that wraps around the address space covers SMRAM too.
  if (Start + Size - 1 < Start) return TRUE;
  for (UINTN I = 0; I < SmramRangeCount; ++I) {
    const EFI_PHYSICAL_ADDRESS RangeStart = SmramRanges[I].CpuStart;
    const EFI_PHYSICAL_ADDRESS RangeEnd = RangeStart + SmramRanges[I].PhysicalSize;
    if (Start < RangeEnd && RangeStart < Start + Size) return TRUE;
  }
  return FALSE;
}

BOOLEAN IsInSmramRange(const VOID* Buffer) { return BufferOverlapsSmram(Buffer, 1); }
