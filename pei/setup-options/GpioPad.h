// Access to the PCH's GPIO pads: the per-type pad group tables, identifier checks, owner and
// lock reads, lock updates (as sideband messages) and the output level of a pad.
#pragma once

#include "PchType.h"

using PadId = UINT32;       // family << 24 | group index << 16 | pad number
using PadGroupId = UINT32;  // family << 8 | group index

struct PadGroupEntry {
  UINT8 SidebandPortId;
  UINT16 PadOwnershipOffset;
  UINT16 HostOwnershipOffset;
  UINT16 InterruptStatusOffset;
  UINT16 InterruptEnableOffset;
  UINT16 GpeStatusOffset;
  UINT16 GpeEnableOffset;
  UINT16 SmiStatusOffset;
  UINT16 SmiEnableOffset;
  UINT16 NmiStatusOffset;
  UINT16 NmiEnableOffset;
  UINT16 ConfigLockOffset;
  UINT16 OutputLockOffset;
  UINT16 PadConfigOffset;
  UINT16 PadCount;
};

constexpr UINT16 NoRegister = 0xFFFF;

enum class PadLockKind : UINT32 { ConfigLock = 0, OutputLock = 1 };

const PadGroupEntry* GetPadGroupTable(UINT32* EntryCount);
UINT32 PadFamily();
BOOLEAN IsPadIdValid(PadId Pad);
BOOLEAN IsPadGroupDwordValid(PadGroupId Group, UINT32 DwordIndex);
EFI_STATUS ReadPadOwner(PadId Pad, UINT32* Owner);
EFI_STATUS ReadPadLockBit(PadLockKind Kind, PadId Pad, UINT32* Bit);
EFI_STATUS UpdatePadLockRegister(PadLockKind Kind, PadGroupId Group, UINT32 DwordIndex, UINT32 AndMask, UINT32 OrMask);
// Level is 0 or 1 and Pad valid; the caller checks both.
VOID SetPadOutputLevel(PadId Pad, UINT32 Level);
