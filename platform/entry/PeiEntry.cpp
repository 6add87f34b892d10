// Entry glue for PEI modules. They run in place from flash, so nothing is kept in globals.
#include "EntryExport.h"
#include "Library/PeiEntry.h"

EFI_ENTRY_EXPORT EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                     const EFI_PEI_SERVICES** PeiServices) {
  return PeiModuleEntry(FileHandle, PeiServices);
}
