// EFI_SMM_SW_DISPATCH2_PROTOCOL: in the SMM database, runs a child handler when the software
// SMI value it was registered for is raised.
#pragma once

#include "Pi/PiSmmCis.h"

constexpr EFI_GUID gEfiSmmSwDispatch2ProtocolGuid = {0x18A3C6DC, 0x5EEA, 0x48C8, {0xA1, 0xC1, 0xB5, 0x33, 0x89, 0xF9, 0x89, 0x99}};

// What a handler registers for; the dispatcher hands it back as the handler's Context.
struct EFI_SMM_SW_REGISTER_CONTEXT {
  UINTN SwSmiInputValue;
};
// What the dispatcher passes as the handler's communication buffer.
struct EFI_SMM_SW_CONTEXT {
  UINTN SwSmiCpuIndex;
  UINT8 CommandPort;
  UINT8 DataPort;
};

struct EFI_SMM_SW_DISPATCH2_PROTOCOL {
  EFI_STATUS(EFIAPI* Register)(const EFI_SMM_SW_DISPATCH2_PROTOCOL* This, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                               EFI_SMM_SW_REGISTER_CONTEXT* RegisterContext, EFI_HANDLE* DispatchHandle);
  EFI_STATUS(EFIAPI* UnRegister)(const EFI_SMM_SW_DISPATCH2_PROTOCOL* This, EFI_HANDLE DispatchHandle);
  UINTN MaximumSwiValue;
};
static_assert(sizeof(EFI_SMM_SW_REGISTER_CONTEXT) == sizeof(UINTN));
#if defined(__x86_64__)
static_assert(sizeof(EFI_SMM_SW_DISPATCH2_PROTOCOL) == 24);
static_assert(EFI_OFFSET(EFI_SMM_SW_DISPATCH2_PROTOCOL, MaximumSwiValue) == 16);
static_assert(sizeof(EFI_SMM_SW_CONTEXT) == 16 && EFI_OFFSET(EFI_SMM_SW_CONTEXT, DataPort) == 9);
#else
static_assert(sizeof(EFI_SMM_SW_DISPATCH2_PROTOCOL) == 12);
static_assert(EFI_OFFSET(EFI_SMM_SW_DISPATCH2_PROTOCOL, MaximumSwiValue) == 8);
static_assert(sizeof(EFI_SMM_SW_CONTEXT) == 8 && EFI_OFFSET(EFI_SMM_SW_CONTEXT, DataPort) == 5);
#endif
