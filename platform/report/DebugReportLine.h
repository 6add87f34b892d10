// The line and status-code data that every phase's report sends; the phase files only deliver it.
#pragma once

#include "Library/DebugReport.h"
#include "Pi/PiStatusCode.h"

// Names the reports of our modules as their caller; the line itself names the module.
constexpr EFI_GUID gDebugReportCallerGuid = {0x6F76AE5C, 0x2919, 0x4A6F, {0xB8, 0x95, 0x14, 0x6D, 0x6D, 0xBF, 0xCA, 0xC0}};

// String data followed by the string it points to, so that a handler that copies the data block
// (the size covers the string) still finds the text right after the structure.
struct DebugReportRecord {
  EFI_STATUS_CODE_STRING_DATA Data;
  CHAR8 Text[DebugReportLineSize];
};

// Fills Record with "<Module>: <formatted text>" and, when Count is not 0, " XX" per byte.
VOID DebugReportFormat(DebugReportRecord* Record, const UINT8* Bytes, UINTN Count, const CHAR8* Format,
                       __builtin_va_list Args);

constexpr EFI_STATUS_CODE_TYPE DebugReportType = EFI_DEBUG_CODE;
constexpr EFI_STATUS_CODE_VALUE DebugReportValue = EFI_SOFTWARE_UNSPECIFIED;
