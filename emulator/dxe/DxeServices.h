// What the files of the DXE core share among themselves: the running core that the tables'
// entries hand over to, and the functions that fill each family's slots of the tables.
#pragma once

#include "dxe/DxeCore.h"

namespace emu {

DxeCore& ActiveDxeCore();

void FillEventServices(EFI_BOOT_SERVICES& Services);
void FillProtocolServices(EFI_BOOT_SERVICES& Services);
void FillDriverModelServices(EFI_BOOT_SERVICES& Services);
void FillImageServices(EFI_BOOT_SERVICES& Services);
void FillVariableServices(EFI_RUNTIME_SERVICES& Services);

}  // namespace emu
