// What a controller sends is outside input. The first byte picks what is fed: an event to judge
// against the version template, or a plain image to download with replies taken from the rest of
// the input. Neither may read past what it was given.
#include <cstdint>
#include <cstring>

#include "Library/MemoryAllocationLib.h"
#include "Vantrel.h"

ProvisioningState State;

namespace {

const uint8_t* Replies;
size_t RepliesLeft;

EFI_STATUS EFIAPI Send(EFI_BLUETOOTH_HC_PROTOCOL*, UINTN* Size, VOID* Buffer, UINTN) {
  volatile uint8_t Sink = 0;
  for (UINTN I = 0; I < *Size; ++I) Sink = Sink ^ static_cast<const uint8_t*>(Buffer)[I];  // every byte sent is read
  return EFI_SUCCESS;
}

// Each reply takes a length byte and that many bytes of the input, and may claim more than it gives.
EFI_STATUS EFIAPI Receive(EFI_BLUETOOTH_HC_PROTOCOL*, UINTN* Size, VOID* Buffer, UINTN) {
  if (RepliesLeft < 2) return EFI_DEVICE_ERROR;
  size_t Claimed = Replies[0], Given = Replies[1] % (*Size + 1);
  Replies += 2;
  RepliesLeft -= 2;
  if (Given > RepliesLeft) Given = RepliesLeft;
  std::memcpy(Buffer, Replies, Given);
  Replies += Given;
  RepliesLeft -= Given;
  *Size = Claimed;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  EFI_BLUETOOTH_HC_PROTOCOL Hc{};
  Hc.SendCommand = Send;
  Hc.SendACLData = Send;
  Hc.ReceiveEvent = Receive;
  Hc.ReceiveACLData = Receive;
  State = ProvisioningState{};
  State.ActiveScript = VersionScript;
  if (Data[0] & 1) {
    // An event as the sequence receives it, then judged.
    UINT8 Event[255];
    UINT8 Copy[EventCopySize] = {};
    Replies = Data + 1;
    RepliesLeft = Size - 1;
    UINTN Received = 0;
    ReceiveEvent(&Hc, Event, sizeof(Event), &Received, Data[0] & 2 ? UndeliveredStatus : UndeliveredZero);
    EventPacket Packet;
    DescribeEvent(Copy, Event, Received, &Packet);
    CheckScriptEvent(&VersionScript[1], &Packet);
    return 0;
  }
  // A plain image: its length is the second byte times 16, the replies follow it.
  size_t ImageSize = Size > 1 ? Data[1] * 16u : 0;
  if (ImageSize > Size - 2) ImageSize = Size - 2;
  State.ImageCompressed = FALSE;
  State.LoadedImage = static_cast<UINT8*>(AllocatePool(ImageSize));
  if (ImageSize != 0) std::memcpy(State.LoadedImage, Data + 2, ImageSize);
  State.LoadedImageSize = ImageSize;
  Replies = Data + 2 + ImageSize;
  RepliesLeft = Size - 2 - ImageSize;
  UINT8 Answer[] = {HciEventPacket, 0x0E, 0x04, 0x01, 0x0D, 0xFC, 0x00};
  EventPacket Event{sizeof(Answer) - 1, 0, Answer};
  DownloadFirmware(&Hc, &Event);
  if (State.LoadedImage != nullptr) __builtin_trap();  // the download releases the image on every way out
  return 0;
}
