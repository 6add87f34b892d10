// Register access. Firmware images touch the hardware; the host build hands every access to
// the emulator's register bus.
#pragma once

#include "Uefi/UefiTypes.h"

UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
UINT8 MmioWrite8(UINTN Address, UINT8 Value);
UINT16 MmioWrite16(UINTN Address, UINT16 Value);
UINT32 MmioWrite32(UINTN Address, UINT32 Value);

UINT8 IoRead8(UINTN Port);
UINT16 IoRead16(UINTN Port);
UINT32 IoRead32(UINTN Port);
UINT8 IoWrite8(UINTN Port, UINT8 Value);
UINT16 IoWrite16(UINTN Port, UINT16 Value);
UINT32 IoWrite32(UINTN Port, UINT32 Value);

// Stores to a module global. A PEI module runs in place from flash, where such a store may have
// no effect; code that caches in a global must read it back and cope with the old value.
VOID ModuleGlobalWrite8(UINT8* Global, UINT8 Value);
UINT8 ModuleGlobalRead8(const UINT8* Global);
// The same for a pointer-sized global.
VOID ModuleGlobalWritePointer(VOID** Global, VOID* Value);
VOID* ModuleGlobalReadPointer(VOID* const* Global);
