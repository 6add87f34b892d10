// Sending the image to the controller: five header fragments, then the command records packed
// several to a packet, one reply read after every packet, until the records end or the
// controller says it is done.
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Vantrel.h"

namespace {

constexpr UINTN PacketBufferSize = 260;
constexpr UINTN ReplySize = 255;
constexpr UINT8 DataPhase = 5;
constexpr UINT8 DataFragment = 0x01;
constexpr UINTN MaxRecordParameters = 249;
constexpr UINTN MaxFragmentData = 254;  // L is one byte and counts the fragment-type byte

struct HeaderFragment {
  UINTN Bytes;       // image bytes carried
  UINT8 Length;      // L, byte 3 of the packet
  UINT8 Type;        // byte 4
  UINT16 SendLength;  // handed to SendHciPacket
};
constexpr HeaderFragment HeaderFragments[DataPhase] = {
    {128, 0x81, 0x00, 133}, {252, 0xFD, 0x03, 257}, {4, 0x05, 0x03, 9}, {252, 0xFD, 0x02, 257}, {4, 0x05, 0x02, 9},
};

// Event code 0xFF, parameter length 6, a first parameter other than 0.
constexpr UINTN CompletionBytes = 3;
BOOLEAN IsCompletionEvent(const UINT8* Event) { return Event[0] == 0xFF && Event[1] == 6 && Event[2] != 0; }

VOID StartPacket(UINT8* Packet, UINT8 Length, UINT8 Type) {
  Packet[0] = HciAclDataPacket;
  Packet[1] = 0x09;
  Packet[2] = 0xFC;
  Packet[3] = Length;
  Packet[4] = Type;
}

VOID ReleaseImage() {
  if (State.ImageCompressed) {
    if (State.UnpackedImage != nullptr) FreePool(State.UnpackedImage);
    State.UnpackedImage = nullptr;
    State.UnpackedImageSize = 0;
  } else {
    if (State.LoadedImage != nullptr) FreePool(State.LoadedImage);
    State.LoadedImage = nullptr;
    State.LoadedImageSize = 0;
  }
  State.UnpackedReadOffset = 0;
  State.LoadedReadOffset = 0;
}

EFI_STATUS SendHeaderFragment(EFI_BLUETOOTH_HC_PROTOCOL* Hc, UINT8* Packet) {
  const HeaderFragment& F = HeaderFragments[State.DownloadPhase];
  if (State.DownloadPhase == 3) {
    UINT8 Dropped[4];
    UINTN Count = sizeof(Dropped);
    ReadImageBytes(&Count, Dropped);
  }
  StartPacket(Packet, F.Length, F.Type);
  UINTN Count = F.Bytes;
  ReadImageBytes(&Count, Packet + 5);
  if (Count < F.Bytes) return EFI_DEVICE_ERROR;
  if (State.DownloadPhase == 4) State.CommandCredits = 1;
  ++State.DownloadPhase;
  return SendHciPacket(Hc, Packet, F.SendLength);
}

// Gathers whole records into one data packet. Returns EFI_SUCCESS with *Gathered 0 when the
// records have ended. A record that would carry the packet past 254 bytes of fragment data does
// not fit the format at all: the image is refused with EFI_UNSUPPORTED and nothing more is sent.
EFI_STATUS GatherRecords(UINT8* Packet, UINTN* Gathered) {
  StartPacket(Packet, 1, DataFragment);
  *Gathered = 0;
  UINT8 Staging[3 + MaxRecordParameters];
  for (;;) {
    UINTN Head = 2, Length = 1;
    ReadImageBytes(&Head, Staging);
    ReadImageBytes(&Length, Staging + 2);
    if (Head + Length < 3) return EFI_SUCCESS;
    UINTN Parameters = Staging[2];
    if (Parameters > MaxRecordParameters) return EFI_SUCCESS;
    if (Parameters != 0) {
      UINTN Count = Parameters;
      ReadImageBytes(&Count, Staging + 3);
      if (Count < Parameters) return EFI_SUCCESS;
    }
    UINTN Record = 3 + Parameters;
    if (*Gathered + Record > MaxFragmentData) return EFI_UNSUPPORTED;
    CopyMem(Packet + 5 + *Gathered, Staging, Record);
    Packet[3] = (UINT8)(Packet[3] + Record);
    *Gathered += Record;
    if ((Packet[3] + 3) % 4 == 0) return EFI_SUCCESS;
  }
}

EFI_STATUS SendRecords(EFI_BLUETOOTH_HC_PROTOCOL* Hc, UINT8* Packet) {
  --State.CommandCredits;  // the reply just read answered one packet
  for (;;) {
    UINTN Gathered = 0;
    EFI_STATUS Status = GatherRecords(Packet, &Gathered);
    if (Status != EFI_SUCCESS) return Status;
    if (Gathered == 0) {
      if (State.CommandCredits == 0) State.DownloadComplete = TRUE;
      return EFI_SUCCESS;
    }
    ++State.CommandCredits;
    Status = SendHciPacket(Hc, Packet, (UINT16)(Packet[3] + 4));
    if (Status != EFI_SUCCESS) return Status;
    if (State.CommandCredits > 0) return EFI_SUCCESS;
  }
}

}  // namespace

EFI_STATUS DownloadFirmware(EFI_BLUETOOTH_HC_PROTOCOL* Hc, const EventPacket* Event) {
  EFI_STATUS Status = EFI_SUCCESS;
  UINT8 Packet[PacketBufferSize];
  if (Event->Length < CompletionBytes || !IsCompletionEvent(Event->Data + Event->Offset + 1)) {
    for (;;) {
      ZeroMem(Packet, sizeof(Packet));
      Status = State.DownloadPhase < DataPhase ? SendHeaderFragment(Hc, Packet) : SendRecords(Hc, Packet);
      if (Status != EFI_SUCCESS || State.DownloadComplete) break;
      // The reply lands where the packet just sent still is: that place is cleared first and only
      // a reply that delivered the three bytes judged can be the completion event.
      UINT8* Reply = Packet + 1;
      ZeroMem(Reply, ReplySize);
      UINTN Size = ReplySize;
      EFI_STATUS Received = Hc->ReceiveACLData(Hc, &Size, Reply, 0);
      Packet[0] = HciEventPacket;
      if (!EFI_ERROR(Received) && Size >= CompletionBytes && IsCompletionEvent(Reply)) break;
    }
  }
  ReleaseImage();
  return Status;
}
