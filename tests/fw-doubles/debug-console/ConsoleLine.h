// Writes the ASCII line of a status-code report with debug-string data to the first serial port
// and to QEMU's debug console port, one line each. What the base firmware's own handlers leave
// unprinted, the debug platform image prints through these.
#pragma once

#include "Library/IoLib.h"
#include "Pi/PiStatusCode.h"

namespace console {

constexpr UINTN SerialData = 0x3F8;
constexpr UINTN SerialLineStatus = 0x3FD;
constexpr UINT8 TransmitterEmpty = 0x20;
constexpr UINTN DebugConsolePort = 0x402;
constexpr UINTN LongestLine = 512;

inline VOID Put(CHAR8 C) {
  // A UART that never drains must not hold the firmware: the wait is bounded.
  for (UINT32 Wait = 0; Wait < 100000 && (IoRead8(SerialLineStatus) & TransmitterEmpty) == 0; ++Wait) {
  }
  IoWrite8(SerialData, (UINT8)C);
  IoWrite8(DebugConsolePort, (UINT8)C);
}

// The report's text when it is a debug code with ASCII string data whose text lies within the
// data; null otherwise.
inline const CHAR8* ReportText(EFI_STATUS_CODE_TYPE Type, const EFI_STATUS_CODE_DATA* Data) {
  if ((Type & EFI_STATUS_CODE_TYPE_MASK) != EFI_DEBUG_CODE || Data == nullptr) return nullptr;
  if (Data->HeaderSize != sizeof(EFI_STATUS_CODE_DATA) ||
      Data->Size < sizeof(EFI_STATUS_CODE_STRING_DATA) - sizeof(EFI_STATUS_CODE_DATA))
    return nullptr;
  const EFI_GUID& T = Data->Type;
  const EFI_GUID& S = gEfiStatusCodeDataTypeStringGuid;
  if (T.Data1 != S.Data1 || T.Data2 != S.Data2 || T.Data3 != S.Data3) return nullptr;
  for (UINTN I = 0; I < 8; ++I)
    if (T.Data4[I] != S.Data4[I]) return nullptr;
  const auto* String = reinterpret_cast<const EFI_STATUS_CODE_STRING_DATA*>(Data);
  if (String->StringType != EfiStringAscii) return nullptr;
  return String->String.Ascii;
}

inline VOID WriteReport(EFI_STATUS_CODE_TYPE Type, const EFI_STATUS_CODE_DATA* Data) {
  const CHAR8* Text = ReportText(Type, Data);
  if (Text == nullptr) return;
  for (UINTN I = 0; I < LongestLine && Text[I] != 0; ++I) Put(Text[I]);
  Put('\r');
  Put('\n');
}

// Says, outside the router, that a handler is in place (or why not), so that a console without
// reports can be told from one without a handler.
inline VOID WriteStarted(const CHAR8* Handler, EFI_STATUS Status) {
  for (const CHAR8* C = Handler; *C != 0; ++C) Put(*C);
  const CHAR8* Text = EFI_ERROR(Status) ? ": no handler for status-code reports\r\n" : ": printing status-code reports\r\n";
  for (const CHAR8* C = Text; *C != 0; ++C) Put(*C);
}

}  // namespace console
