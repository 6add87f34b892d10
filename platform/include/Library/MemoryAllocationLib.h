// Pool allocation for the phase the module runs in.
#pragma once

#include "Uefi/UefiTypes.h"

VOID* AllocatePool(UINTN Size);
VOID* AllocateZeroPool(UINTN Size);
VOID FreePool(VOID* Buffer);
