// EFI_PEI_STALL_PPI: a busy delay in microseconds.
#pragma once

#include "Pi/PiPeiServices.h"

constexpr EFI_GUID gEfiPeiStallPpiGuid = {0x1F4C6F90, 0xB06B, 0x48D8, {0xA2, 0x01, 0xBA, 0xE5, 0xF1, 0xCD, 0x7D, 0x56}};

struct EFI_PEI_STALL_PPI {
  UINTN Resolution;  // microseconds per tick of the delay
  EFI_STATUS(EFIAPI* Stall)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* This, UINTN Microseconds);
};

#if defined(__x86_64__)
static_assert(sizeof(EFI_PEI_STALL_PPI) == 16 && __builtin_offsetof(EFI_PEI_STALL_PPI, Stall) == 8);
#else
static_assert(sizeof(EFI_PEI_STALL_PPI) == 8 && __builtin_offsetof(EFI_PEI_STALL_PPI, Stall) == 4);
#endif
