// Why one of our modules never ran: at the end of its phase, the dispatcher has run every module
// whose dependency expression holds, so a module whose expression still does not hold never
// started. The debug platform image's consoles evaluate each of our modules' expressions then,
// with the phase's own database answering for each GUID, and print the GUIDs found missing.
#pragma once

#include "Uefi/UefiTypes.h"

namespace dispatch {

// Dependency-expression opcodes, as PEI and DXE share them.
constexpr UINT8 OpBefore = 0x00, OpAfter = 0x01, OpPush = 0x02, OpAnd = 0x03, OpOr = 0x04, OpNot = 0x05, OpTrue = 0x06,
                OpFalse = 0x07, OpEnd = 0x08, OpSor = 0x09;

constexpr UINTN MaxMissing = 8;
constexpr UINTN MaxDepth = 32;

struct Verdict {
  BOOLEAN Readable = FALSE;  // well formed, ending in END with one value left
  BOOLEAN Holds = FALSE;
  UINTN Missing = 0;         // GUIDs pushed that were not installed (at most MaxMissing kept)
  EFI_GUID MissingGuids[MaxMissing] = {};
};

// Evaluates Expression (Size bytes) with Installed(const EFI_GUID&) answering for each GUID pushed.
// BEFORE and AFTER order a driver against another and hold once dispatching is over; SOR only
// holds a driver until the platform releases it, which a finished dispatch has done.
template <typename InstalledFn>
Verdict Evaluate(const UINT8* Expression, UINTN Size, InstalledFn Installed) {
  Verdict V;
  BOOLEAN Stack[MaxDepth];
  UINTN Depth = 0;
  for (UINTN At = 0; At < Size;) {
    const UINT8 Op = Expression[At++];
    if (Op == OpBefore || Op == OpAfter || Op == OpPush) {
      if (Size - At < sizeof(EFI_GUID) || (Op == OpPush && Depth == MaxDepth)) return V;
      EFI_GUID G;
      UINT8* To = reinterpret_cast<UINT8*>(&G);
      for (UINTN I = 0; I < sizeof(EFI_GUID); ++I) To[I] = Expression[At + I];
      At += sizeof(EFI_GUID);
      if (Op != OpPush) {
        if (Depth == MaxDepth) return V;
        Stack[Depth++] = TRUE;
        continue;
      }
      const BOOLEAN Present = Installed(G) ? TRUE : FALSE;
      if (!Present && V.Missing < MaxMissing) V.MissingGuids[V.Missing] = G;
      if (!Present) ++V.Missing;
      Stack[Depth++] = Present;
    } else if (Op == OpAnd || Op == OpOr) {
      if (Depth < 2) return V;
      const BOOLEAN B = Stack[--Depth], A = Stack[Depth - 1];
      Stack[Depth - 1] = Op == OpAnd ? (A && B) : (A || B);
    } else if (Op == OpNot) {
      if (Depth < 1) return V;
      Stack[Depth - 1] = !Stack[Depth - 1];
    } else if (Op == OpTrue || Op == OpFalse) {
      if (Depth == MaxDepth) return V;
      Stack[Depth++] = Op == OpTrue;
    } else if (Op == OpSor) {
      if (At != 1) return V;  // only first
    } else if (Op == OpEnd) {
      if (Depth != 1 || At != Size) return V;
      V.Readable = TRUE;
      V.Holds = Stack[0];
      return V;
    } else {
      return V;
    }
  }
  return V;  // no END
}

// Writes G in registry form through Put(CHAR8).
template <typename PutFn>
VOID WriteGuid(const EFI_GUID& G, PutFn Put) {
  auto Hex = [&](UINT64 Value, int Digits) {
    for (int Shift = (Digits - 1) * 4; Shift >= 0; Shift -= 4) Put("0123456789ABCDEF"[(Value >> Shift) & 0xF]);
  };
  Hex(G.Data1, 8);
  Put('-');
  Hex(G.Data2, 4);
  Put('-');
  Hex(G.Data3, 4);
  Put('-');
  for (int I = 0; I < 8; ++I) {
    if (I == 2) Put('-');
    Hex(G.Data4[I], 2);
  }
}

template <typename PutFn>
VOID WriteText(const CHAR8* Text, PutFn Put) {
  for (; *Text != 0; ++Text) Put(*Text);
}

template <typename PutFn>
VOID WriteDecimal(UINTN Value, PutFn Put) {
  CHAR8 Digits[20];
  int Count = 0;
  do {
    Digits[Count++] = CHAR8('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) Put(Digits[--Count]);
}

// "<Console>: <Module> did not run: its dependency lacks <GUID> <GUID>..." (or why it cannot say).
template <typename PutFn>
VOID WriteNotRun(const CHAR8* Console, const CHAR8* Module, const Verdict& V, PutFn Put) {
  WriteText(Console, Put);
  WriteText(": ", Put);
  WriteText(Module, Put);
  if (!V.Readable) {
    WriteText(" did not run: its dependency expression cannot be read", Put);
  } else if (V.Missing == 0) {
    WriteText(" did not run: its dependency expression does not hold though every GUID in it is installed", Put);
  } else {
    WriteText(" did not run: its dependency lacks", Put);
    for (UINTN I = 0; I < V.Missing && I < MaxMissing; ++I) {
      Put(' ');
      WriteGuid(V.MissingGuids[I], Put);
    }
  }
  Put('\r');
  Put('\n');
}

}  // namespace dispatch
