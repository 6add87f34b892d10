/*
 * Turns a pad or pad-group identifier into a row of the table for the PCH type at hand, and the
 * row into register addresses. The row gives the sideband port and the offsets, while the pad
 * number picks the dword and the bits within it. Functions that take an identifier check it before
 * they index the table or touch a pad register. Reads and the pad configuration write go through
 * the memory-mapped window, but lock changes leave as sideband messages. Setting an output level
 * combines these: it reads the lock, lifts it if set, writes the level and locks again.
 */
#include "GpioPad.h"

#include "Library/IoLib.h"
#include "PchAddress.h"
#include "Sideband.h"

namespace {

// Marks a register that a group does not have. It must be compared for before any dword offset is
// added, because the sum would no longer equal the marker.
constexpr UINT16 N = NoRegister;

// Columns: port, ownership, host ownership, interrupt status/enable, GPE status/enable, SMI
// status/enable, NMI status/enable, configuration lock, output lock, pad configuration, pads.
constexpr PadGroupEntry Groups9D80[] = {
    {0x6E, 0x20, 0xB0, 0x100, 0x120, 0x140, 0x160, N, N, N, N, 0x80, 0x84, 0x600, 25},              // GPP_A
    {0x6E, 0x30, 0xB4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x88, 0x8C, 0x790, 26},  // GPP_B
    {0x6A, 0x20, 0xB0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x80, 0x84, 0x600, 24},  // GPP_C
    {0x6D, 0x20, 0xB0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x80, 0x84, 0x600, 24},  // GPP_D
    {0x6A, 0x2C, 0xB4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x88, 0x8C, 0x780, 24},  // GPP_E
    {0x6D, 0x30, 0xB4, 0x104, 0x124, 0x144, 0x164, N, N, N, N, 0x88, 0x8C, 0x790, 24},              // GPP_F
    {0x6E, 0x40, 0xB8, 0x108, 0x128, 0x148, 0x168, N, N, N, N, 0x90, 0x94, 0x930, 8},               // GPP_G
    {0x6D, 0x3C, 0xB8, 0x108, 0x128, 0x148, 0x168, N, N, N, N, 0x90, 0x94, 0x910, 24},              // GPP_H
    {0x6C, 0x20, 0xB0, 0x100, 0x120, 0x140, 0x160, N, N, N, N, 0x80, 0x84, 0x600, 16},              // GPD
    {0x6D, 0x48, 0xBC, 0x10C, 0x12C, 0x14C, 0x16C, N, N, N, N, 0x98, 0x9C, 0xA90, 40},              // VGPIO
    {0x6E, 0x44, 0xBC, 0x10C, 0x12C, 0x14C, 0x16C, N, N, N, N, 0x98, 0x9C, 0x9B0, 9},               // SPI
    {0x6B, 0x20, 0xB0, 0x100, 0x120, 0x140, 0x160, N, N, N, N, 0x80, 0x84, 0x600, 8},               // AZA
    {0x6B, 0x24, 0xB4, N, N, N, N, N, N, N, N, 0x88, 0x8C, 0x680, 11},                              // CPU
    {0x6A, 0x38, 0xB8, N, N, N, N, N, N, N, N, 0x90, 0x94, 0x900, 9},                               // JTAG
    {0x6A, 0x40, 0xBC, 0x10C, 0x12C, 0x14C, 0x16C, N, N, N, N, 0x98, 0x9C, 0x990, 6},               // HVMOS
};

// A row's position is the group index inside pad and group identifiers, so rows cannot be
// reordered or inserted without moving pads to other registers. 0x03070013 picks row 7, which is
// GPP_H on port 0x6B.
constexpr PadGroupEntry GroupsA300[] = {
    {0x6E, 0x20, 0xC0, 0x100, 0x120, 0x140, 0x160, N, N, N, N, 0x80, 0x84, 0x600, 25},              // GPP_A
    {0x6E, 0x30, 0xC4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x88, 0x8C, 0x790, 26},  // GPP_B
    {0x6D, 0x20, 0xC0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x80, 0x84, 0x600, 24},  // GPP_C
    {0x6D, 0x2C, 0xC4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x88, 0x8C, 0x780, 24},  // GPP_D
    {0x6B, 0x38, 0xC8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x90, 0x94, 0x900, 13},  // GPP_E
    {0x6B, 0x40, 0xCC, 0x10C, 0x12C, 0x14C, 0x16C, N, N, N, N, 0x98, 0x9C, 0x9D0, 24},              // GPP_F
    {0x6D, 0x38, 0xC8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, N, N, 0x90, 0x94, 0x900, 8},       // GPP_G
    {0x6B, 0x2C, 0xC4, 0x104, 0x124, 0x144, 0x164, N, N, N, N, 0x88, 0x8C, 0x780, 24},              // GPP_H
    {0x6A, 0x30, 0xC8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x90, 0x94, 0x740, 18},  // GPP_I
    {0x6A, 0x3C, 0xCC, 0x10C, 0x12C, 0x14C, 0x16C, N, N, N, N, 0x98, 0x9C, 0x860, 12},              // GPP_J
    {0x6B, 0x20, 0xC0, 0x100, 0x120, 0x140, 0x160, N, N, N, N, 0x80, 0x84, 0x600, 24},              // GPP_K
    {0x6C, 0x20, 0xB0, 0x100, 0x120, 0x140, 0x160, N, N, N, N, 0x80, 0x84, 0x600, 16},              // GPD
    {0x6D, 0x40, 0xD0, 0x110, 0x130, 0x150, 0x170, N, N, N, N, 0xA0, 0xA4, 0xA00, 40},              // VGPIO
    {0x6B, 0x4C, 0xD0, N, N, N, N, N, N, N, N, 0xA0, 0xA4, 0xB50, 9},                               // SPI
    {0x6D, 0x3C, 0xCC, N, N, N, N, N, N, N, N, 0x98, 0x9C, 0x980, 8},                               // AZA
    {0x6A, 0x20, 0xC0, N, N, N, N, N, N, N, N, 0x80, 0x84, 0x600, 11},                              // CPU
    {0x6A, 0x28, 0xC4, N, N, N, N, N, N, N, N, 0x88, 0x8C, 0x6B0, 9},                               // JTAG
};

// Port 0x6B with offset 0x34 gives 0xFD6B0034.
UINTN GroupRegister(const PadGroupEntry& Group, UINT32 Offset) {
  return SidebandRegisterAddress(Group.SidebandPortId, Offset);
}

UINT16 LockOffset(const PadGroupEntry& Group, PadLockKind Kind) {
  switch (Kind) {
    case PadLockKind::ConfigLock: return Group.ConfigLockOffset;
    case PadLockKind::OutputLock: return Group.OutputLockOffset;
  }
  // A value cast into the enum from outside its two members ends here: ReadPadLockBit then reports
  // 0 and UpdatePadLockRegister returns EFI_UNSUPPORTED.
  return NoRegister;
}

// The group of a valid pad; null for a pad that is not valid on this PCH, so that no lookup
// reaches past the table.
const PadGroupEntry* GroupOfValidPad(PadId Pad) {
  UINT32 Count;
  const PadGroupEntry* Table = GetPadGroupTable(&Count);
  // The family keeps identifiers of one table from being looked up in the other. On an A300 hub
  // 0x04070013 is refused, although row 7 and pad 0x13 both exist there.
  if ((Pad >> 24) != PadFamily()) return nullptr;
  UINT32 Index = (Pad >> 16) & 0xFF;
  // The index test must stand first, since it guards the table access on its right. Pad numbers
  // start at 0, so with 24 pads 0x17 is the last valid number and 0x18 is refused.
  if (Index >= Count || (Pad & 0xFFFF) >= Table[Index].PadCount) return nullptr;
  return &Table[Index];
}

}  // namespace

// Any type other than 9D80, an unknown one included, gets the A300 table. The count comes from the
// array size, so an added row widens the range that the identifier checks accept.
const PadGroupEntry* GetPadGroupTable(UINT32* EntryCount) {
  if (IsPchType9D80()) {
    *EntryCount = sizeof(Groups9D80) / sizeof(Groups9D80[0]);
    return Groups9D80;
  }
  *EntryCount = sizeof(GroupsA300) / sizeof(GroupsA300[0]);
  return GroupsA300;
}

// Must make the same choice as GetPadGroupTable, or valid identifiers would be matched against the
// wrong rows.
UINT32 PadFamily() { return IsPchType9D80() ? 4 : 3; }

BOOLEAN IsPadIdValid(PadId Pad) { return GroupOfValidPad(Pad) != nullptr; }

BOOLEAN IsPadGroupDwordValid(PadGroupId Group, UINT32 DwordIndex) {
  UINT32 Count;
  const PadGroupEntry* Table = GetPadGroupTable(&Count);
  UINT32 Family = PadFamily() << 8;
  // With the 17 rows of the A300 table the accepted range is 0x0300 to 0x0310.
  if (Group < Family || Group > (Family | (Count - 1))) return FALSE;
  UINT32 Index = Group & 0xFF;
  if (Index >= Count) return FALSE;
  // One is subtracted before the shift so that a full dword does not claim a following one. 40
  // pads give 39 >> 5 = 1, so dwords 0 and 1 are valid; 24 pads give only dword 0.
  return DwordIndex <= (UINT32)(Table[Index].PadCount - 1) >> 5;
}

// Owner is written only on success.
EFI_STATUS ReadPadOwner(PadId Pad, UINT32* Owner) {
  const PadGroupEntry* Found = GroupOfValidPad(Pad);
  if (Found == nullptr) return EFI_INVALID_PARAMETER;
  const PadGroupEntry& Group = *Found;
  UINT32 Number = Pad & 0xFFFF;
  // Eight pads share a dword, four bits each, of which the low two are the owner. For pad 20 of
  // GPP_H on an A300 hub the offset is 0x2C + 2 * 4 = 0x34 and the shift is 4 * 4 = 16.
  UINT32 Value = MmioRead32(GroupRegister(Group, Group.PadOwnershipOffset + (Number >> 3) * 4));
  *Owner = (Value >> ((Number % 8) * 4)) & 3;
  return EFI_SUCCESS;
}

EFI_STATUS ReadPadLockBit(PadLockKind Kind, PadId Pad, UINT32* Bit) {
  const PadGroupEntry* Found = GroupOfValidPad(Pad);
  if (Found == nullptr) return EFI_INVALID_PARAMETER;
  const PadGroupEntry& Group = *Found;
  UINT32 Number = Pad & 0xFFFF;
  // Each lock kind has one bit per pad, and its dwords lie 8 bytes apart because the two kinds
  // alternate. Pad 33 of VGPIO on an A300 hub has its configuration lock at 0xA0 + 8 = 0xA8, bit
  // 1.
  UINT16 Offset = LockOffset(Group, Kind);
  // A group without the register has nothing locked.
  UINT32 Value = Offset == NoRegister ? 0 : MmioRead32(GroupRegister(Group, Offset + (Number >> 5) * 8));
  *Bit = (Value >> (Number % 32)) & 1;
  return EFI_SUCCESS;
}

EFI_STATUS UpdatePadLockRegister(PadLockKind Kind, PadGroupId Group, UINT32 DwordIndex, UINT32 AndMask, UINT32 OrMask) {
  // This check also makes the table index taken from the low byte of Group valid.
  if (!IsPadGroupDwordValid(Group, DwordIndex)) return EFI_INVALID_PARAMETER;
  UINT32 Count;
  const PadGroupEntry& Entry = GetPadGroupTable(&Count)[Group & 0xFF];
  UINT16 Offset = LockOffset(Entry, Kind);
  if (Offset == NoRegister) return EFI_UNSUPPORTED;
  UINT32 Register = Offset + DwordIndex * 8;
  // Lock registers take writes only as sideband messages; the window serves the read.
  UINT32 Value = (MmioRead32(GroupRegister(Entry, Register)) & AndMask) | OrMask;
  // The response value stays here; callers see it only as the returned status.
  UINT8 Response;
  return SendSidebandMessage(SidebandOpcodeWrite, Entry.SidebandPortId, Register, &Value, &Response);
}

VOID SetPadOutputLevel(PadId Pad, UINT32 Level) {
  const PadGroupEntry* Entry = GroupOfValidPad(Pad);
  if (Entry == nullptr) return;  // the caller checks; an invalid pad has no registers to touch
  UINT32 Number = Pad & 0xFFFF;
  // Dropping the pad number leaves exactly the group identifier layout: 0x03070014 becomes 0x0307.
  PadGroupId Group = Pad >> 16;
  UINT32 Dword = Number >> 5;
  UINT32 Mask = 1u << (Number % 32);
  UINT32 Locked = 0;
  ReadPadLockBit(PadLockKind::OutputLock, Pad, &Locked);
  // Clears this pad's bit alone; the other pads of the dword keep their locks.
  if (Locked == 1) UpdatePadLockRegister(PadLockKind::OutputLock, Group, Dword, ~Mask, 0);
  // Each pad has 16 bytes of configuration, so pad 19 of GPP_H on an A300 hub is at 0x780 + 0x130
  // = 0x8B0.
  UINTN Config = GroupRegister(*Entry, (Entry->PadConfigOffset + Number * 16) & 0xFFFF);
  // Only bit 0 changes: 0x100 with level 1 becomes 0x101.
  MmioWrite32(Config, (MmioRead32(Config) & ~1u) | (Level & 1));
  // Puts the lock back only where one was found, so a pad that was unlocked stays unlocked.
  if (Locked == 1) UpdatePadLockRegister(PadLockKind::OutputLock, Group, Dword, 0xFFFFFFFF, Mask);
}
