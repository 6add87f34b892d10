// The "Setup" variable whose bytes SetupOptionsPei reads: its vendor GUID.
#pragma once

#include "Uefi/UefiTypes.h"

constexpr EFI_GUID gSetupVariableGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
