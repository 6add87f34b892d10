// Where PCH registers appear in memory: the sideband register window and the PCI Express
// configuration window of bus 0.
#pragma once

#include "Uefi/UefiTypes.h"

constexpr UINTN SidebandMmioBase = 0xFD000000;
constexpr UINTN PciExpressBase = 0xE0000000;

// Register Offset (low 16 bits) of sideband port Port, through the window.
constexpr UINTN SidebandRegisterAddress(UINT8 Port, UINT32 Offset) {
  return SidebandMmioBase | ((UINTN)Port << 16) | (Offset & 0xFFFF);
}

// Configuration register Offset of bus 0, Device, Function.
constexpr UINTN PciExpressAddress(UINT32 Device, UINT32 Function, UINT32 Offset) {
  return PciExpressBase + ((UINTN)Device << 15) + ((UINTN)Function << 12) + Offset;
}

static_assert(SidebandRegisterAddress(0x6B, 0x8B0) == 0xFD6B08B0);
static_assert(PciExpressAddress(31, 0, 2) == 0xE00F8002 && PciExpressAddress(31, 1, 0) == 0xE00F9000);
static_assert(PciExpressAddress(1, 0, 0) == 0xE0008000);
