// ApmSwSmiSmm: answers a one-byte request in the APM status port when software SMI 0xE0 is raised.
#include "Library/DebugReport.h"
#include "Library/IoLib.h"
#include "Library/SmmGlobals.h"
#include "Protocol/SmmSwDispatch2.h"

#if !defined(APM_REQUEST_CODE) || !defined(APM_ANSWER_CODE)
#error "the build sets APM_REQUEST_CODE and APM_ANSWER_CODE"
#endif

namespace {

constexpr UINT8 ApmRequestCode = APM_REQUEST_CODE;
constexpr UINT8 ApmAnswerCode = APM_ANSWER_CODE;
static_assert(ApmRequestCode != ApmAnswerCode, "an answer equal to the request could not be told from it");

constexpr UINTN ApmSwSmiValue = 0xE0;
// The request is read from this port and the answer is written back to it, so an answer replaces
// the request byte.
constexpr UINTN ApmStatusPort = 0xB3;

// Reads the port once before any check, so the byte is consulted and logged even when the SMI goes
// unanswered. Both outcomes return EFI_SUCCESS; only the port byte tells the caller whether it was
// answered.
EFI_STATUS EFIAPI ApmSwSmiHandler(EFI_HANDLE, const VOID* Context, VOID*, UINTN*) {
  const UINT8 Request = IoRead8(ApmStatusPort);
  // The context value is compared at full UINTN width: 0x1E0 does not pass for 0xE0, although
  // their low bytes match.
  if (static_cast<const EFI_SMM_SW_REGISTER_CONTEXT*>(Context)->SwSmiInputValue == ApmSwSmiValue &&
      Request == ApmRequestCode) {
    IoWrite8(ApmStatusPort, ApmAnswerCode);
    DEBUG_REPORT("SMI 0xE0: port 0xB3 held the request 0x%02x, answered 0x%02x", Request, ApmAnswerCode);
    return EFI_SUCCESS;
  }
  DEBUG_REPORT("SMI 0x%02x: port 0xB3 held 0x%02x, left alone", static_cast<const EFI_SMM_SW_REGISTER_CONTEXT*>(Context)->SwSmiInputValue, Request);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_SMM_SW_DISPATCH2_PROTOCOL* SwDispatch = nullptr;
  EFI_STATUS Status =
      gSmst->SmmLocateProtocol(&gEfiSmmSwDispatch2ProtocolGuid, nullptr, reinterpret_cast<VOID**>(&SwDispatch));
  // SwDispatch is usable only after a successful lookup, so a failure must return before Register
  // is called through it.
  if (EFI_ERROR(Status)) {
    DEBUG_REPORT("no software SMI dispatcher: %a", DebugStatusName(Status));
    return Status;
  }
  EFI_SMM_SW_REGISTER_CONTEXT Context = {ApmSwSmiValue};
  EFI_HANDLE DispatchHandle = nullptr;
  // The handle is not kept, so nothing here can unregister the handler later. A refusal, such as
  // EFI_INVALID_PARAMETER when 0xE0 is already taken, becomes the entry's own status.
  Status = SwDispatch->Register(SwDispatch, ApmSwSmiHandler, &Context, &DispatchHandle);
  DEBUG_REPORT("software SMI 0xE0 handler registered -> %a", DebugStatusName(Status));
  return Status;
}
