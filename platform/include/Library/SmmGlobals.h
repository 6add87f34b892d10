// What the SMM entry glue keeps for an SMM driver, besides the boot-services globals it shares
// with DXE drivers.
#pragma once

#include "Library/UefiGlobals.h"
#include "Pi/PiSmmCis.h"

// Set once the glue has found the driver running in SMM; null otherwise.
extern EFI_SMM_SYSTEM_TABLE2* gSmst;
