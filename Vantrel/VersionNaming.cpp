// Judging an event against the script's expectation, and the firmware file names that the
// version response yields.
#include "Library/BaseLib.h"
#include "Vantrel.h"

namespace {

constexpr UINT8 VersionOpcodeLow = 0x05;
constexpr UINT8 VersionOpcodeHigh = 0xFC;

VOID BuildFileNames(const UINT8* E) {
  State.ActiveScript = ProvisioningScript;
  ZeroMem(State.BinFileName, sizeof(State.BinFileName));
  ZeroMem(State.SfiFileName, sizeof(State.SfiFileName));
  FirmwareFileName(E + 6, u".bin", State.BinFileName, sizeof(State.BinFileName) / sizeof(CHAR16));
  FirmwareFileName(E + 6, u".sfi", State.SfiFileName, sizeof(State.SfiFileName) / sizeof(CHAR16));
}

}  // namespace

BOOLEAN CheckScriptEvent(const ScriptEntry* Expected, const EventPacket* Event) {
  const UINT8* T = Expected->Packet;
  // E points into EventCopy, which holds 255 event bytes: every index below stays inside it.
  const UINT8* E = Event->Data + Event->Offset + 1;
  if (Expected->Mode == ScriptModeAnyEvent) return TRUE;
  switch (E[0]) {
    case HciCommandStatus:
      return E[2] == T[2] && E[4] == T[4] && E[5] == T[5];
    case HciVendorEvent:
      return E[2] != 0x06 || E[3] == 0x00;
    case HciCommandComplete:
      // A status that did not arrive is no success.
      if (Event->Length <= 5) return FALSE;
      if (E[5] != T[5] || E[3] != T[3] || E[4] != T[4]) return FALSE;
      if (E[3] == VersionOpcodeLow && E[4] == VersionOpcodeHigh) BuildFileNames(E);
      return TRUE;
    default:
      return FALSE;
  }
}
