// Service-table pointers that the DXE entry glue keeps for the module.
#pragma once

#include "Uefi/UefiTables.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;

// Set by the runtime-driver glue: the HOB list from the configuration table (null when the
// table has none) and whether boot services have been exited.
extern VOID* gHobList;
extern BOOLEAN gEfiAtRuntime;
extern BOOLEAN gEfiGoneVirtual;

// What a module provides: its entry steps, run once the glue has set up the globals.
EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
