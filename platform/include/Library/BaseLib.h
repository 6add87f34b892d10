// Memory, string and formatting helpers every module links in.
#pragma once

#include "Uefi/UefiTypes.h"

VOID* CopyMem(VOID* Destination, const VOID* Source, UINTN Length);
VOID* SetMem(VOID* Buffer, UINTN Length, UINT8 Value);
VOID* ZeroMem(VOID* Buffer, UINTN Length);
INTN CompareMem(const VOID* A, const VOID* B, UINTN Length);
BOOLEAN CompareGuid(const EFI_GUID* A, const EFI_GUID* B);

UINTN StrLen(const CHAR16* String);
UINTN StrSize(const CHAR16* String);  // bytes, terminator included
INTN StrCmp(const CHAR16* A, const CHAR16* B);
UINTN AsciiStrLen(const CHAR8* String);

// Formats into Buffer (BufferSize in bytes) and always terminates. Conversions: %s (CHAR16
// string), %a (CHAR8 string), %c, %d, %u, %x and %X (hexadecimal, digits in upper case for
// both), %p, %%; flags '0' and a width; 'l' marks a 64-bit argument. Returns the number of
// characters written without the terminator.
UINTN UnicodeSPrint(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, ...);
UINTN UnicodeVSPrint(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, __builtin_va_list Args);

// 64-bit division that 32-bit images can use without a compiler runtime.
UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32* Remainder);
