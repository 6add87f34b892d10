// EFI_PEI_READ_ONLY_VARIABLE2_PPI: variable reads before permanent memory exists.
#pragma once

#include "Pi/PiPeiServices.h"

// Lets PEI code read UEFI variables by name and vendor GUID, or walk through their names; there is
// no service for writing. Both calls take the PPI itself as This.
constexpr EFI_GUID gEfiPeiReadOnlyVariable2PpiGuid = {
    0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_STATUS(EFIAPI* GetVariable)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, const CHAR16* VariableName,
                                  const EFI_GUID* VariableGuid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
  // Name and GUID are input as well as output: they name the previous variable and are overwritten
  // with the next, so keep them unchanged between calls.
  EFI_STATUS(EFIAPI* NextVariableName)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, UINTN* VariableNameSize,
                                       CHAR16* VariableName, EFI_GUID* VariableGuid);
};

#if defined(__x86_64__)
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI) == 16);
static_assert(__builtin_offsetof(EFI_PEI_READ_ONLY_VARIABLE2_PPI, NextVariableName) == 8);
#else
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI) == 8);
static_assert(__builtin_offsetof(EFI_PEI_READ_ONLY_VARIABLE2_PPI, NextVariableName) == 4);
#endif
