// The PCD entry SetupOptionsPei samples the boot flag into and PcdShimPei serves: its token number,
// and the token space an EDK2 platform declares it in (build/edk2's .dec).
#pragma once

#include "Uefi/UefiTypes.h"

constexpr UINTN BootFlagWasSetToken = 0xE0;
constexpr EFI_GUID gPchPlatformTokenSpaceGuid = {0xBD833693, 0x586F, 0x4130, {0xB9, 0x06, 0x27, 0xBD, 0x03, 0xCE, 0xDD, 0x95}};
