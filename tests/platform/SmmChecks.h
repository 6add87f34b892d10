// The SMM checks of the platform test image, run by its boot application after BDS started it:
// the APM answer through software SMI 0xE0, the record mux driven in SMRAM through SMM
// communication, and the mux's marker in the boot-services database.
#pragma once

#include "Uefi/UefiTables.h"

// Prints one line per step through CheckReport (so call SetCheckName first) and reports every
// fault with Expect, so the caller's SayVerdict covers them. Returns true when no step failed.
bool RunSmmChecks(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
