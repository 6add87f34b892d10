// Register writes delivered to a PCH sideband port as messages, through the message registers of
// PCI 0:31:1. Used for the registers that the sideband window does not write (GPIO locks).
#pragma once

#include "Uefi/UefiTypes.h"

constexpr UINT8 SidebandOpcodeWrite = 0x13;
constexpr UINT8 SidebandNoResponse = 4;  // what Response holds when no response was read
constexpr UINT32 SidebandBusyBudget = 0x0FFFFFFF;

EFI_STATUS SendSidebandMessage(UINT8 Opcode, UINT8 Port, UINT32 Offset, const UINT32* Data, UINT8* Response);
