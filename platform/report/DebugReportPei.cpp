// PEI: reports go to the PEI services' ReportStatusCode, which the core hands to its router.
#include "DebugReportLine.h"

VOID DebugReportPei(const EFI_PEI_SERVICES** PeiServices, const UINT8* Bytes, UINTN Count, const CHAR8* Format, ...) {
  if (PeiServices == nullptr || (*PeiServices)->ReportStatusCode == nullptr) return;
  DebugReportRecord Record;
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  DebugReportFormat(&Record, Bytes, Count, Format, Args);
  __builtin_va_end(Args);
  auto Report = reinterpret_cast<EFI_PEI_REPORT_STATUS_CODE>((*PeiServices)->ReportStatusCode);
  Report(PeiServices, DebugReportType, DebugReportValue, 0, &gDebugReportCallerGuid, &Record.Data.DataHeader);
}
