// The software-SMI dispatcher the base firmware lacks: EFI_SMM_SW_DISPATCH2_PROTOCOL in the SMM
// database, and a root SMI handler that reads the value written to the APM control port and
// runs the child handler registered for it. On this platform every SMI comes from a write to
// that port, so the port's value is taken as the SMI's value each time.
#include "Library/IoLib.h"
#include "Library/SmmGlobals.h"
#include "Protocol/SmmSwDispatch2.h"

namespace {

constexpr UINTN ApmControlPort = 0xB2;
constexpr UINTN ApmStatusPort = 0xB3;
constexpr UINTN MaxSwiValue = 0xFF;
constexpr UINTN MaxChildren = 16;

struct Child {
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler;  // null: free
  EFI_SMM_SW_REGISTER_CONTEXT Context;
};
Child gChildren[MaxChildren];

bool InUse(UINTN Value) {
  for (const Child& C : gChildren)
    if (C.Handler != nullptr && C.Context.SwSmiInputValue == Value) return true;
  return false;
}

EFI_STATUS EFIAPI Register(const EFI_SMM_SW_DISPATCH2_PROTOCOL*, EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                           EFI_SMM_SW_REGISTER_CONTEXT* Context, EFI_HANDLE* DispatchHandle) {
  if (Handler == nullptr || Context == nullptr || DispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Value = Context->SwSmiInputValue;
  // (UINTN)-1 asks for any free value.
  if (Value == static_cast<UINTN>(-1)) {
    Value = 1;
    while (Value <= MaxSwiValue && InUse(Value)) ++Value;
    if (Value > MaxSwiValue) return EFI_OUT_OF_RESOURCES;
  } else if (Value > MaxSwiValue || InUse(Value)) {
    return EFI_INVALID_PARAMETER;
  }
  for (Child& C : gChildren) {
    if (C.Handler != nullptr) continue;
    C.Handler = Handler;
    C.Context.SwSmiInputValue = Value;
    Context->SwSmiInputValue = Value;
    *DispatchHandle = &C;
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI UnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL*, EFI_HANDLE DispatchHandle) {
  for (Child& C : gChildren) {
    if (&C != DispatchHandle || C.Handler == nullptr) continue;
    C.Handler = nullptr;
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_SMM_SW_DISPATCH2_PROTOCOL gSwDispatch = {Register, UnRegister, MaxSwiValue};

EFI_STATUS EFIAPI ApmSmiHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  const UINT8 Value = IoRead8(ApmControlPort);
  for (Child& C : gChildren) {
    if (C.Handler == nullptr || C.Context.SwSmiInputValue != Value) continue;
    EFI_SMM_SW_CONTEXT SwContext = {gSmst->CurrentlyExecutingCpu, Value, IoRead8(ApmStatusPort)};
    UINTN Size = sizeof(SwContext);
    C.Handler(&C, &C.Context, &SwContext, &Size);
    return EFI_SUCCESS;
  }
  // Not ours: leave the SMI to the other root handlers.
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_HANDLE RootHandle = nullptr;
  EFI_STATUS Status = gSmst->SmiHandlerRegister(ApmSmiHandler, nullptr, &RootHandle);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Handle = nullptr;
  Status = gSmst->SmmInstallProtocolInterface(&Handle, &gEfiSmmSwDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                              &gSwDispatch);
  if (EFI_ERROR(Status)) gSmst->SmiHandlerUnRegister(RootHandle);
  return Status;
}
