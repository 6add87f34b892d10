// SMM: reports go to the MM status code protocol of the SMM database. Nothing is allocated, so
// reports may come from SMI handlers.
#include "DebugReportLine.h"
#include "Library/SmmGlobals.h"

namespace {

EFI_MM_STATUS_CODE_PROTOCOL* StatusCode = nullptr;

}  // namespace

VOID DebugReportDriver(const UINT8* Bytes, UINTN Count, const CHAR8* Format, ...) {
  if (StatusCode == nullptr) {
    if (gSmst == nullptr) return;
    VOID* Found = nullptr;
    if (EFI_ERROR(gSmst->SmmLocateProtocol(&gEfiMmStatusCodeProtocolGuid, nullptr, &Found))) return;
    StatusCode = static_cast<EFI_MM_STATUS_CODE_PROTOCOL*>(Found);
  }
  DebugReportRecord Record;
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  DebugReportFormat(&Record, Bytes, Count, Format, Args);
  __builtin_va_end(Args);
  StatusCode->ReportStatusCode(StatusCode, DebugReportType, DebugReportValue, 0, &gDebugReportCallerGuid,
                               &Record.Data.DataHeader);
}
