/*
 * Measures and compares zero-terminated strings without a length limit, so each argument must be
 * non-null and terminated.
 */
#include "Library/BaseLib.h"

UINTN StrLen(const CHAR16* String) {
  UINTN N = 0;
  while (String[N] != 0) ++N;
  return N;
}

UINTN StrSize(const CHAR16* String) { return (StrLen(String) + 1) * sizeof(CHAR16); }

INTN StrCmp(const CHAR16* A, const CHAR16* B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  // A proper prefix sorts first: "AB" against "ABC" gives 0 - 67 = -67.
  return (INTN)*A - (INTN)*B;
}

UINTN AsciiStrLen(const CHAR8* String) {
  UINTN N = 0;
  while (String[N] != 0) ++N;
  return N;
}
