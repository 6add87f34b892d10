// What a PEI module provides. PEI modules run in place from flash, so the glue keeps no globals.
#pragma once

#include "Pi/PiPeiServices.h"

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);
