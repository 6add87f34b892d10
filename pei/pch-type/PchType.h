// The PCH type, from the device id of PCI 0:31:0. Compiled into each module that needs it, each
// with its own cache byte.
#pragma once

#include "Uefi/UefiTypes.h"

using PchType = UINT8;
constexpr PchType PchTypeA300 = 1;
constexpr PchType PchType9D80 = 2;
constexpr PchType PchTypeUnknown = 0xFF;

PchType DetectPchType();
BOOLEAN IsPchType9D80();
