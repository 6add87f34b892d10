// What a debug image reports through the firmware's status-code path: one ASCII line per report,
// "<Module>: <text>", as EFI_DEBUG_CODE with string data. Release images compile every report
// away, arguments included, so nothing may be computed outside a report for a report's sake.
//
//   DEBUG_REPORT_PEI(PeiServices, "flag sampled: %a", ...);   // PEI modules (no globals there)
//   DEBUG_REPORT("outcome: %a", ...);                         // DXE and SMM drivers
//   DEBUG_REPORT_BYTES(Bytes, Count, "-> command");           // the text, then the bytes in hex
//
// Conversions are those of UnicodeSPrint; %a takes ASCII strings. DebugStatusName() names a status.
#pragma once

#include "Pi/PiPeiServices.h"

#if defined(DEBUG_REPORT_MODULE)

// The longest line, terminator included; longer lines are cut.
constexpr UINTN DebugReportLineSize = 200;

const CHAR8* DebugStatusName(EFI_STATUS Status);
VOID DebugReportPei(const EFI_PEI_SERVICES** PeiServices, const UINT8* Bytes, UINTN Count, const CHAR8* Format, ...);
VOID DebugReportDriver(const UINT8* Bytes, UINTN Count, const CHAR8* Format, ...);

#define DEBUG_REPORT_PEI(PeiServices, ...) DebugReportPei(PeiServices, nullptr, 0, __VA_ARGS__)
#define DEBUG_REPORT_PEI_BYTES(PeiServices, Bytes, Count, ...) DebugReportPei(PeiServices, Bytes, Count, __VA_ARGS__)
#define DEBUG_REPORT(...) DebugReportDriver(nullptr, 0, __VA_ARGS__)
#define DEBUG_REPORT_BYTES(Bytes, Count, ...) DebugReportDriver(Bytes, Count, __VA_ARGS__)

#else

#define DEBUG_REPORT_PEI(...) ((void)0)
#define DEBUG_REPORT_PEI_BYTES(...) ((void)0)
#define DEBUG_REPORT(...) ((void)0)
#define DEBUG_REPORT_BYTES(...) ((void)0)

#endif
