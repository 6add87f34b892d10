// Entry glue for SMM drivers: the service tables, the SMM system table from the SMM base
// protocol, the SMRAM range table where the driver links one, then the module's own steps.
#include "EntryExport.h"
#include "Library/SmmGlobals.h"
#include "Protocol/SmmBase2.h"
#include "SmmLibrary.h"

EFI_SMM_SYSTEM_TABLE2* gSmst = nullptr;

EFI_ENTRY_EXPORT EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;

  EFI_SMM_BASE2_PROTOCOL* SmmBase = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, reinterpret_cast<VOID**>(&SmmBase));
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN InSmram = FALSE;
  SmmBase->InSmm(SmmBase, &InSmram);
  // Started outside SMRAM there is no SMM system table: the driver stays idle.
  if (!InSmram) return EFI_SUCCESS;
  Status = SmmBase->GetSmstLocation(SmmBase, &gSmst);
  if (EFI_ERROR(Status)) return Status;

  Status = SmramRangesConstructor();
  if (EFI_ERROR(Status)) return Status;
  Status = ModuleEntry(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) SmramRangesDestructor();
  return Status;
}
