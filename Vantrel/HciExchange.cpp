// HCI traffic with a controller: packets go out through EFI_BLUETOOTH_HC_PROTOCOL without their
// type byte; events come back into a buffer of the caller's.
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Vantrel.h"

EFI_STATUS SendHciPacket(EFI_BLUETOOTH_HC_PROTOCOL* Hc, const UINT8* Packet, UINT16 Length) {
  UINTN Size = (UINTN)Length - 1;
  VOID* Body = (VOID*)(Packet + 1);
  // Timeout 0: the call returns when the transfer has completed or failed.
  if (Packet[0] == HciCommandPacket) return Hc->SendCommand(Hc, &Size, Body, 0);
  if (Packet[0] == HciAclDataPacket) return Hc->SendACLData(Hc, &Size, Body, 0);
  return EFI_SUCCESS;
}

UINT8* AllocateZeroBuffer(UINT16 Size) {
  if (Size == 0) return nullptr;
  return (UINT8*)AllocateZeroPool(Size);
}

EFI_STATUS SendScriptCommand(EFI_BLUETOOTH_HC_PROTOCOL* Hc, const ScriptEntry* Entry) {
  UINT16 ParameterLength = Entry->Packet[2];
  UINT8* Packet = AllocateZeroBuffer((UINT16)(ParameterLength + 4));
  if (Packet == nullptr) return EFI_DEVICE_ERROR;
  Packet[0] = HciCommandPacket;
  CopyMem(Packet + 1, Entry->Packet, ParameterLength + 3);
  EFI_STATUS Status = SendHciPacket(Hc, Packet, (UINT16)(ParameterLength + 4));
  FreePool(Packet);
  return Status;
}

// The controller is outside input: the buffer is filled first, so bytes it reports but did not
// deliver read as Undelivered rather than as an earlier event, and the length never exceeds the
// buffer. A receive that failed delivered no event, whatever it wrote: it is handed on as empty.
EFI_STATUS ReceiveEvent(EFI_BLUETOOTH_HC_PROTOCOL* Hc, UINT8* Buffer, UINTN BufferSize, UINTN* Received,
                        UINT8 Undelivered) {
  SetMem(Buffer, BufferSize, Undelivered);
  UINTN Size = BufferSize;
  EFI_STATUS Status = Hc->ReceiveEvent(Hc, &Size, Buffer, 0);
  *Received = EFI_ERROR(Status) ? 0 : Size < BufferSize ? Size : BufferSize;
  return Status;
}

// EventCopy serves the whole run: it is cleared so that no byte of an earlier event shows behind a
// shorter one.
VOID DescribeEvent(UINT8* EventCopy, const UINT8* Event, UINTN Received, EventPacket* Packet) {
  UINTN Count = Received < EventCopySize - 1 ? Received : EventCopySize - 1;
  ZeroMem(EventCopy, EventCopySize);
  EventCopy[0] = HciEventPacket;
  CopyMem(EventCopy + 1, Event, Count);
  Packet->Length = (UINT16)Received;
  Packet->Offset = 0;
  Packet->Data = EventCopy;
}
