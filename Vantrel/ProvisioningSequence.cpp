// One run of the provisioning sequence for a newly arrived controller, and the constant scripts
// whose commands it sends.
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Vantrel.h"

const ScriptEntry VersionScript[2] = {
    {1, 1, {0x05, 0xFC, 0x00}},
    {2, 3, {0x0E, 0x0D, 0x01, 0x05, 0xFC, 0x00}},
};

extern const ScriptEntry ProvisioningScript[14] = {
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
    if (EFI_ERROR(ReceiveEvent(Hc, Event, ProbeBufferSize, &Received))) return FALSE;
    if (Received == 0 || Event[0] != HciCommandComplete) continue;
    // A completion too short to carry a status cannot say the controller is running.
    return Received > CommandCompleteStatus && Event[CommandCompleteStatus] == 0;
  }
}

}  // namespace

EFI_STATUS RunProvisioningSequence(EFI_BLUETOOTH_HC_PROTOCOL* Hc) {
  UINT8 Event[ProbeBufferSize];
  if (ControllerIsRunning(Hc, Event)) return EFI_SUCCESS;

  UINT8* EventCopy = AllocateZeroBuffer(EventCopySize);
  if (EventCopy == nullptr) return EFI_OUT_OF_RESOURCES;

  State.Ops->SendScriptCommand(Hc, &State.ActiveScript[0]);
  UINTN Received = 0;
  ReceiveEvent(Hc, Event, EventBufferSize, &Received);
  EventPacket Packet;
  DescribeEvent(EventCopy, Event, Received, &Packet);
  State.Ops->CheckScriptEvent(&State.ActiveScript[1], &Packet);

  // Image lookup, download and the closing commands join here; until then a run ends as it
  // does when no image is found.
  FreePool(EventCopy);
  return EFI_NOT_FOUND;
}
