/*
 * Builds the text line and the status code data block that the phase files then send.
 * DebugReportFormat widens the format, lets the base library print it, and narrows the result into
 * the record after the module name, followed by the optional bytes in hex. LineWriter holds the
 * length limit for all of these parts, so a long line is cut instead of overrunning. The header is
 * filled last, because its size depends on the final length.
 */
#include "DebugReportLine.h"

#include "Library/BaseLib.h"

namespace {

constexpr CHAR8 ModuleName[] = DEBUG_REPORT_MODULE;

struct LineWriter {
  CHAR8* Text;
  UINTN Length = 0;
  VOID Put(CHAR8 C) {
    // One place stays reserved for the terminator; characters beyond that are dropped silently.
    if (Length + 1 < DebugReportLineSize) Text[Length++] = C;
    // Terminating after every character keeps Text a valid string at each step, also when the line
    // is full.
    Text[Length] = 0;
  }
  VOID Put(const CHAR8* S) {
    while (*S != 0) Put(*S++);
  }
};

}  // namespace

const CHAR8* DebugStatusName(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_NOT_READY: return "EFI_NOT_READY";
    case EFI_DEVICE_ERROR: return "EFI_DEVICE_ERROR";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case EFI_NOT_FOUND: return "EFI_NOT_FOUND";
    case EFI_ACCESS_DENIED: return "EFI_ACCESS_DENIED";
    case EFI_TIMEOUT: return "EFI_TIMEOUT";
    case EFI_ALREADY_STARTED: return "EFI_ALREADY_STARTED";
    case EFI_VOLUME_CORRUPTED: return "EFI_VOLUME_CORRUPTED";
    case EFI_ABORTED: return "EFI_ABORTED";
    // Only codes not listed get here, and success is listed, so a clear error bit does mean a
    // warning.
    default: return EFI_ERROR(Status) ? "an error" : "a warning";
  }
}

VOID DebugReportFormat(DebugReportRecord* Record, const UINT8* Bytes, UINTN Count, const CHAR8* Format,
                       __builtin_va_list Args) {
  // The base library formats wide strings; the format is widened, the result narrowed.
  CHAR16 WideFormat[DebugReportLineSize];
  UINTN I = 0;
  // Going through UINT8 stops sign extension: where CHAR8 is signed, 0xE9 would otherwise widen to
  // 0xFFE9 instead of 0x00E9.
  for (; Format[I] != 0 && I + 1 < DebugReportLineSize; ++I) WideFormat[I] = (CHAR16)(UINT8)Format[I];
  WideFormat[I] = 0;
  CHAR16 Wide[DebugReportLineSize];
  // The size is in bytes, so sizeof is right here and the element count would halve the room.
  UnicodeVSPrint(Wide, sizeof(Wide), WideFormat, Args);

  LineWriter Out{Record->Text};
  Out.Put(ModuleName);
  Out.Put(": ");
  // The block is declared as ASCII below, so anything from 0x80 up becomes a question mark.
  for (const CHAR16* C = Wide; *C != 0; ++C) Out.Put(*C < 0x80 ? (CHAR8)*C : '?');
  // The bytes come last and are the first to go when the line is full. 0x3F prints as a space and
  // 3F. With Count 0, Bytes is not touched.
  for (UINTN B = 0; B < Count; ++B) {
    constexpr CHAR8 Digits[] = "0123456789ABCDEF";
    Out.Put(' ');
    Out.Put(Digits[Bytes[B] >> 4]);
    Out.Put(Digits[Bytes[B] & 0xF]);
  }

  Record->Data.DataHeader.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  // Counts what follows the header: the rest of the string structure, the text and its terminator.
  Record->Data.DataHeader.Size =
      (UINT16)(sizeof(EFI_STATUS_CODE_STRING_DATA) - sizeof(EFI_STATUS_CODE_DATA) + Out.Length + 1);
  Record->Data.DataHeader.Type = gEfiStatusCodeDataTypeStringGuid;
  Record->Data.StringType = EfiStringAscii;
  // Points into this same record, so a plain copy of the record would still refer to the
  // original's text.
  Record->Data.String.Ascii = Record->Text;
}
