// Entry glue for DXE boot-service drivers and applications.
#include "EntryExport.h"
#include "Library/UefiGlobals.h"

EFI_ENTRY_EXPORT EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  return ModuleEntry(ImageHandle, SystemTable);
}
