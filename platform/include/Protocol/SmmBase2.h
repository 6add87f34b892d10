// EFI_SMM_BASE2_PROTOCOL: in the boot-services database, tells a driver whether it runs in SMM
// and where the SMM system table is.
#pragma once

#include "Pi/PiSmmCis.h"

constexpr EFI_GUID gEfiSmmBase2ProtocolGuid = {0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_STATUS(EFIAPI* InSmm)(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
  EFI_STATUS(EFIAPI* GetSmstLocation)(const EFI_SMM_BASE2_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE2** Smst);
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 2 * sizeof(void*));
static_assert(EFI_OFFSET(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == sizeof(void*));
