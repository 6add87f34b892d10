/*
 * Gives the service globals their storage, null or FALSE until entry glue sets them.
 */
#include "Library/UefiGlobals.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE* gST = nullptr;
EFI_BOOT_SERVICES* gBS = nullptr;
EFI_RUNTIME_SERVICES* gRT = nullptr;
VOID* gHobList = nullptr;
BOOLEAN gEfiAtRuntime = FALSE;
BOOLEAN gEfiGoneVirtual = FALSE;
