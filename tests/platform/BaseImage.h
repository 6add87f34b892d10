// Facts of the base firmware image that the boot applications judge by.
#pragma once

#include "Uefi/UefiTypes.h"

// Where the base's SEC decompresses the PEI volume (0xE0000 bytes), and where its PEIMs run
// before memory exists.
constexpr UINT64 PeiVolumeBase = 0x820000, PeiVolumeEnd = 0x900000;
