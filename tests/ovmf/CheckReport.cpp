/*
 * Formats console lines and keeps a fault count and the first fault's text as shared state. A
 * failing Expect updates both, StepDone compares the count with an earlier one, and SayVerdict
 * reads both at the end.
 */
#include "CheckReport.h"

#include "Library/BaseLib.h"
#include "Library/UefiGlobals.h"
#include "Protocol/SimpleTextOut.h"

namespace {

const CHAR16* CheckName = u"check";
CHAR16 FirstFault[200];
UINTN Faults;

VOID SayArgs(const CHAR16* Format, __builtin_va_list Args) {
  CHAR16 Line[300];
  // The size is in bytes, not characters; longer text is cut.
  UnicodeVSPrint(Line, sizeof(Line), Format, Args);
  gST->ConOut->OutputString(gST->ConOut, Line);
  gST->ConOut->OutputString(gST->ConOut, u"\r\n");
}

}  // namespace

VOID SetCheckName(const CHAR16* Name) { CheckName = Name; }

VOID Say(const CHAR16* Format, ...) {
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  SayArgs(Format, Args);
  __builtin_va_end(Args);
}

bool Expect(bool Ok, const CHAR16* Step, const CHAR16* Format, ...) {
  if (Ok) return true;
  CHAR16 What[160];
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  UnicodeVSPrint(What, sizeof(What), Format, Args);
  __builtin_va_end(Args);
  Say(u"%s: FAIL %s: %s", CheckName, Step, What);
  if (Faults++ == 0) UnicodeSPrint(FirstFault, sizeof(FirstFault), u"%s: %s", Step, What);
  return false;
}

// FaultsBefore is FaultCount() taken at the step's start; going from 1 to 2 prints no ok line.
VOID StepDone(const CHAR16* Step, UINTN FaultsBefore) {
  if (Faults == FaultsBefore) Say(u"%s: ok   %s", CheckName, Step);
}

UINTN FaultCount() { return Faults; }

VOID SayVerdict(const CHAR16* Tag) {
  if (Faults == 0)
    Say(u"%s: PASS", Tag);
  else
    Say(u"%s: FAIL %s", Tag, FirstFault);
}
