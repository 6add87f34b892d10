/*
 * Byte-wise memory primitives, GUID comparison and a 64-by-32-bit division built from shifts and
 * subtractions.
 */
#include "Library/BaseLib.h"

VOID* CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  UINT8* D = (UINT8*)Destination;
  const UINT8* S = (const UINT8*)Source;
  if (D == S || Length == 0) return Destination;
  // Forward copying suits a destination below the source or past its end. With D = S + 1, it would
  // overwrite S[1] before reading it, so that case runs backwards.
  if (D < S || D >= S + Length) {
    for (UINTN I = 0; I < Length; ++I) D[I] = S[I];
  } else {
    for (UINTN I = Length; I > 0; --I) D[I - 1] = S[I - 1];  // overlapping, copy backwards
  }
  return Destination;
}

VOID* SetMem(VOID* Buffer, UINTN Length, UINT8 Value) {
  // Volatile makes the compiler keep each byte store, even if the buffer is not read afterwards.
  volatile UINT8* B = (volatile UINT8*)Buffer;
  for (UINTN I = 0; I < Length; ++I) B[I] = Value;
  return Buffer;
}

VOID* ZeroMem(VOID* Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID* A, const VOID* B, UINTN Length) {
  const UINT8* X = (const UINT8*)A;
  const UINT8* Y = (const UINT8*)B;
  for (UINTN I = 0; I < Length; ++I)
    if (X[I] != Y[I]) return (INTN)X[I] - (INTN)Y[I];
  return 0;
}

BOOLEAN CompareGuid(const EFI_GUID* A, const EFI_GUID* B) { return GuidEquals(*A, *B) ? TRUE : FALSE; }

UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32* Remainder) {
  // Shift-subtract, so that 32-bit images need no compiler helper for 64-bit division.
  UINT64 Quotient = 0;
  UINT64 Rest = 0;
  for (int Bit = 63; Bit >= 0; --Bit) {
    // For a nonzero divisor, Rest is below it before each step, so the shifted value needs at most
    // 33 bits and fits in 64.
    Rest = (Rest << 1) | ((Dividend >> Bit) & 1);
    if (Rest >= Divisor) {
      Rest -= Divisor;
      Quotient |= 1ULL << Bit;
    }
  }
  if (Remainder != nullptr) *Remainder = (UINT32)Rest;
  return Quotient;
}
