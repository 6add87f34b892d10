// One run of the provisioning sequence for a newly arrived controller, and the constant scripts
// whose commands it sends.
#include "Library/BaseLib.h"
#include "Library/DebugReport.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiGlobals.h"
#include "Vantrel.h"

const ScriptEntry VersionScript[2] = {
    {1, 1, {0x05, 0xFC, 0x00}},
    {2, 3, {0x0E, 0x0D, 0x01, 0x05, 0xFC, 0x00}},
};

const ScriptEntry ProvisioningScript[ProvisioningScriptEntries] = {
    {3, 1, {}},
    {1, 1, {0x0D, 0xFC, 0x00}},
    {2, 2, {}},
    {4, 1, {}},
    {2, 3, {0xFF, 0x05, 0x06}},
    {1, 1, {0x01, 0xFC, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x04, 0x00}},
    {2, 3, {0xFF, 0x07, 0x02, 0x00, 0x02, 0x01, 0x02, 0xFF, 0x02}},
    {1, 4, {0x03, 0x0C, 0x00}},
    {2, 3, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}},
    {9, 1, {}},
    {1, 1, {0x01, 0xFC, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {1, 1, {0x8C, 0xFC, 0x02, 0x8A, 0x01}},
    {1, 1, {0x8B, 0xFC, 0x04, 0x03, 0x7F, 0x02, 0x01}},
    {1, 1, {0x8B, 0xFC, 0x04, 0x03, 0x7F, 0x02, 0x02}},
};

namespace {

constexpr UINTN ProbeBufferSize = 260;
constexpr UINTN EventBufferSize = 255;
constexpr UINTN CommandCompleteStatus = 5;  // index of the status byte, counting from the event code

// Reset probe: an HCI Reset outside the scripts. A controller that completes it with status 0
// runs its firmware already and needs nothing.
BOOLEAN ControllerIsRunning(EFI_BLUETOOTH_HC_PROTOCOL* Hc, UINT8* Event) {
  static const UINT8 Reset[] = {HciCommandPacket, 0x03, 0x0C, 0x00};
  SendHciPacket(Hc, Reset, sizeof(Reset));
  for (;;) {
    UINTN Received = 0;
    if (EFI_ERROR(ReceiveEvent(Hc, Event, ProbeBufferSize, &Received, UndeliveredStatus))) return FALSE;
    if (Received == 0 || Event[0] != HciCommandComplete) continue;
    // A completion too short to carry a status, or whose status never arrived, cannot say the
    // controller is running.
    return Received > CommandCompleteStatus && Event[CommandCompleteStatus] == 0;
  }
}

// Receives one event and lets it go.
VOID DropOneEvent(EFI_BLUETOOTH_HC_PROTOCOL* Hc, UINT8* Event) {
  UINTN Received = 0;
  ReceiveEvent(Hc, Event, EventBufferSize, &Received, UndeliveredZero);
}

VOID SendAndDrop(EFI_BLUETOOTH_HC_PROTOCOL* Hc, UINT8* Event, UINTN Entry) {
  State.Ops->SendScriptCommand(Hc, &State.ActiveScript[Entry]);
  DropOneEvent(Hc, Event);
}

// The second byte of "SADS" picks the last command: 0 and 1 select one each, anything else none.
// A variable too short to hold that byte selects none either.
EFI_STATUS SendSadsCommand(EFI_BLUETOOTH_HC_PROTOCOL* Hc, UINT8* Event) {
  UINT8 Sads[2] = {0, 0};
  UINTN Size = sizeof(Sads);
  EFI_STATUS Status = gRT->GetVariable(u"SADS", &SadsVariableGuid, nullptr, &Size, Sads);
  if (EFI_ERROR(Status)) {
    DEBUG_REPORT("SADS not read (%a): no last command", DebugStatusName(Status));
    return Status;
  }
  if (Size < sizeof(Sads) || Sads[1] > 1) {
    DEBUG_REPORT("SADS selects no last command");
    return EFI_SUCCESS;
  }
  DEBUG_REPORT("SADS selects the last command 8B FC 04 03 7F 02 0%u", Sads[1] + 1);
  SendAndDrop(Hc, Event, Sads[1] == 1 ? 13 : 12);
  return EFI_SUCCESS;
}

EFI_STATUS RunWithEventCopy(EFI_BLUETOOTH_HC_PROTOCOL* Hc, UINT8* Event, UINT8* EventCopy) {
  EventPacket Packet;
  UINTN Received = 0;

  State.Ops->SendScriptCommand(Hc, &State.ActiveScript[0]);
  ReceiveEvent(Hc, Event, EventBufferSize, &Received, UndeliveredStatus);
  DescribeEvent(EventCopy, Event, Received, &Packet);
  State.Ops->CheckScriptEvent(&State.ActiveScript[1], &Packet);
  if (State.BinFileName[0] != 0)
    DEBUG_REPORT("version answered: firmware files %s, %s", State.BinFileName, State.SfiFileName);
  else
    DEBUG_REPORT("no version in the answer to 0xFC05: no file names");

  BOOLEAN Loaded = FALSE;
  if (State.BinFileName[0] != 0) Loaded = State.BinFromFileSystem = State.Ops->LoadImageFromFileSystem(State.BinFileName);
  if (!Loaded && State.SfiFileName[0] != 0)
    Loaded = State.SfiFromFileSystem = State.Ops->LoadImageFromFileSystem(State.SfiFileName);
  if (!Loaded) {
    EFI_STATUS Status = FindImageInFirmwareVolumes();
    if (EFI_ERROR(Status)) {
      DEBUG_REPORT("no firmware image on any file system or volume: %a", DebugStatusName(Status));
      return Status;
    }
  }
  if (State.BinFromFileSystem || State.SfiFromFileSystem)
    DEBUG_REPORT("image chosen: %s from a file system", State.BinFromFileSystem ? State.BinFileName : State.SfiFileName);
  else
    DEBUG_REPORT("image chosen: the firmware file of a firmware volume");
  DEBUG_REPORT("image: %u bytes to download (%a)",
               (UINT32)(State.ImageCompressed ? State.UnpackedImageSize : State.LoadedImageSize),
               State.ImageCompressed ? "unpacked" : "plain");

  State.Ops->SendScriptCommand(Hc, &State.ActiveScript[1]);  // 0xFC0D
  // Undelivered bytes read as 0, which no completion event has as its first parameter; a failed
  // receive hands on an empty event, so that nothing it wrote can end the download.
  ReceiveEvent(Hc, Event, EventBufferSize, &Received, UndeliveredZero);
  DescribeEvent(EventCopy, Event, Received, &Packet);
  EFI_STATUS Status = State.Ops->DownloadFirmware(Hc, &Packet);
  DEBUG_REPORT("download: %a%a", DebugStatusName(Status),
               Status != EFI_SUCCESS ? "" : State.DownloadComplete ? ", every record sent" : ", ended by the controller");
  if (Status != EFI_SUCCESS) return Status;
  DropOneEvent(Hc, Event);

  SendAndDrop(Hc, Event, 5);  // 0xFC01 00 00 00 01 00 08 04 00
  SendAndDrop(Hc, Event, 7);  // HCI Reset
  State.Ops->PostResetHook();

  State.Ops->SendScriptCommand(Hc, &State.ActiveScript[11]);  // 0xFC8C 8A 01
  ReceiveEvent(Hc, Event, EventBufferSize, &Received, UndeliveredZero);
  if (Received == 0 || Event[Received - 1] != 0x01) return EFI_SUCCESS;
  return SendSadsCommand(Hc, Event);
}

}  // namespace

EFI_STATUS RunProvisioningSequence(EFI_BLUETOOTH_HC_PROTOCOL* Hc) {
  UINT8 Event[ProbeBufferSize];
  if (ControllerIsRunning(Hc, Event)) {
    DEBUG_REPORT("reset probe: the controller runs its firmware already; nothing more sent");
    return EFI_SUCCESS;
  }
  DEBUG_REPORT("reset probe: the controller does not run its firmware; provisioning");

  UINT8* EventCopy = AllocateZeroBuffer(EventCopySize);
  if (EventCopy == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = RunWithEventCopy(Hc, Event, EventCopy);
  FreePool(EventCopy);
  return Status;
}
