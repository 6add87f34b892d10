// DXE: reports go to the status code runtime protocol. It is looked up until found, and not at
// all once boot services are gone.
#include "DebugReportLine.h"
#include "Library/UefiGlobals.h"

namespace {

EFI_STATUS_CODE_PROTOCOL* StatusCode = nullptr;

}  // namespace

VOID DebugReportDriver(const UINT8* Bytes, UINTN Count, const CHAR8* Format, ...) {
  if (StatusCode == nullptr) {
    if (gBS == nullptr || gEfiAtRuntime) return;
    VOID* Found = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, &Found))) return;
    StatusCode = static_cast<EFI_STATUS_CODE_PROTOCOL*>(Found);
  }
  DebugReportRecord Record;
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  DebugReportFormat(&Record, Bytes, Count, Format, Args);
  __builtin_va_end(Args);
  StatusCode->ReportStatusCode(DebugReportType, DebugReportValue, 0, &gDebugReportCallerGuid, &Record.Data.DataHeader);
}
