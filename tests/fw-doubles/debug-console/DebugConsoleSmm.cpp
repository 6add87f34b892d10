// DebugConsoleSmm: the base firmware has no MM status-code router, so SMM reports would reach
// nothing. Where a router exists the driver registers with it; otherwise it installs the MM
// status code protocol itself and prints debug-string reports.
#include "ConsoleLine.h"
#include "Library/SmmGlobals.h"

namespace {

EFI_STATUS EFIAPI OnReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE, UINT32, EFI_GUID*,
                           EFI_STATUS_CODE_DATA* Data) {
  console::WriteReport(Type, Data);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReportStatusCode(const EFI_MM_STATUS_CODE_PROTOCOL*, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE,
                                   UINT32, const EFI_GUID*, EFI_STATUS_CODE_DATA* Data) {
  console::WriteReport(Type, Data);
  return EFI_SUCCESS;
}

EFI_MM_STATUS_CODE_PROTOCOL StatusCode = {ReportStatusCode};

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  VOID* Found = nullptr;
  EFI_STATUS Status;
  if (!EFI_ERROR(gSmst->SmmLocateProtocol(&gEfiMmRscHandlerProtocolGuid, nullptr, &Found))) {
    Status = static_cast<EFI_MM_RSC_HANDLER_PROTOCOL*>(Found)->Register(OnReport);
  } else {
    EFI_HANDLE Handle = nullptr;
    Status = gSmst->SmmInstallProtocolInterface(&Handle, &gEfiMmStatusCodeProtocolGuid, EFI_NATIVE_INTERFACE, &StatusCode);
  }
  console::WriteStarted("DebugConsoleSmm", Status);
  return Status;
}
