/*
 * Formats UTF-16 text into a caller's buffer, cutting off what does not fit. UnicodeSPrint wraps
 * its arguments for UnicodeVSPrint, which walks the format and sends each character through a
 * Sink; numbers go through PutNumber first.
 */
#include "Library/BaseLib.h"

namespace {

struct Sink {
  CHAR16* Buffer;
  UINTN Capacity;  // characters, terminator included
  UINTN Count;
  void Put(CHAR16 C) {
    // Keeps the last slot free for the terminator. Count still advances past the end, which is how
    // the caller detects truncation.
    if (Count + 1 < Capacity) Buffer[Count] = C;
    ++Count;
  }
};

void PutNumber(Sink& Out, UINT64 Value, UINT32 Base, bool Negative, UINTN Width, CHAR16 Pad) {
  // The longest value, a 64-bit number in base 10, needs 20 digits. They are produced lowest first
  // and emitted in reverse.
  CHAR16 Digits[24];
  UINTN N = 0;
  do {
    UINT32 Digit;
    Value = DivU64x32Remainder(Value, Base, &Digit);
    // Hexadecimal digits are upper case, whatever the conversion letter.
    Digits[N++] = (CHAR16)(Digit < 10 ? u'0' + Digit : u'A' + Digit - 10);
  } while (Value != 0);
  UINTN Length = N + (Negative ? 1 : 0);
  // The sign goes before zero padding but after space padding: -5 at width 4 gives "-005" or "
  // -5".
  if (Negative && Pad == u'0') Out.Put(u'-');
  for (; Length < Width; ++Length) Out.Put(Pad);
  if (Negative && Pad != u'0') Out.Put(u'-');
  while (N > 0) Out.Put(Digits[--N]);
}

}  // namespace

UINTN UnicodeVSPrint(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, __builtin_va_list Args) {
  Sink Out{Buffer, BufferSize / sizeof(CHAR16), 0};
  if (Out.Capacity == 0) return 0;
  for (const CHAR16* F = Format; *F != 0; ++F) {
    if (*F != u'%') {
      Out.Put(*F);
      continue;
    }
    ++F;
    CHAR16 Pad = u' ';
    // Width is parsed for every conversion, but only the d, u and x forms use it.
    UINTN Width = 0;
    bool Long = false;
    if (*F == u'0') {
      Pad = u'0';
      ++F;
    }
    while (*F >= u'0' && *F <= u'9') Width = Width * 10 + (UINTN)(*F++ - u'0');
    if (*F == u'l' || *F == u'L') {
      Long = true;
      ++F;
    }
    switch (*F) {
      case u's': {
        const CHAR16* S = __builtin_va_arg(Args, const CHAR16*);
        if (S == nullptr) S = u"<null>";
        while (*S != 0) Out.Put(*S++);
        break;
      }
      case u'a': {
        const CHAR8* S = __builtin_va_arg(Args, const CHAR8*);
        if (S == nullptr) S = "<null>";
        while (*S != 0) Out.Put((CHAR16)(UINT8)*S++);
        break;
      }
      case u'c':
        Out.Put((CHAR16)__builtin_va_arg(Args, int));
        break;
      case u'd': {
        INT64 V = Long ? __builtin_va_arg(Args, INT64) : __builtin_va_arg(Args, int);
        // Negating as unsigned gives the right magnitude even for the smallest INT64, whose signed
        // negation would overflow.
        PutNumber(Out, V < 0 ? 0 - (UINT64)V : (UINT64)V, 10, V < 0, Width, Pad);
        break;
      }
      case u'u': {
        UINT64 V = Long ? __builtin_va_arg(Args, UINT64) : __builtin_va_arg(Args, unsigned);
        PutNumber(Out, V, 10, false, Width, Pad);
        break;
      }
      case u'x':
      case u'X': {
        UINT64 V = Long ? __builtin_va_arg(Args, UINT64) : __builtin_va_arg(Args, unsigned);
        PutNumber(Out, V, 16, false, Width, Pad);
        break;
      }
      case u'p':
        PutNumber(Out, (UINTN)__builtin_va_arg(Args, void*), 16, false, sizeof(void*) * 2, u'0');
        break;
      case u'%':
        Out.Put(u'%');
        break;
      case 0:
        // Steps back so that the loop's increment lands on the terminator again and does not run
        // past it.
        --F;  // a lone '%' at the end
        break;
      default:
        // An unknown conversion is printed as written and consumes no argument.
        Out.Put(u'%');
        Out.Put(*F);
        break;
    }
  }
  // With room for 8 characters, 10 produced characters give 7 written plus the terminator. The
  // result excludes the terminator.
  UINTN Written = Out.Count < Out.Capacity ? Out.Count : Out.Capacity - 1;
  Buffer[Written] = 0;
  return Written;
}

UINTN UnicodeSPrint(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, ...) {
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  UINTN N = UnicodeVSPrint(Buffer, BufferSize, Format, Args);
  __builtin_va_end(Args);
  return N;
}
