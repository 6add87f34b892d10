// The variable architectural protocol: no interface, its installation says that the runtime
// services' variable calls work.
#pragma once

#include "Uefi/UefiTypes.h"

constexpr EFI_GUID gEfiVariableArchProtocolGuid = {0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
