// The download on an image handed in, for host tools; the driver itself never calls it, so it is
// built into the tools that use it and not into the driver.
#include "ImageDownload.h"

#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Vantrel.h"

EFI_STATUS DownloadPlainImage(EFI_BLUETOOTH_HC_PROTOCOL* Hc, const UINT8* Image, UINTN Size) {
  // The state as a run has it when the download begins: a plain image loaded, nothing sent.
  State = ProvisioningState{};
  State.ImageCompressed = FALSE;
  State.LoadedImage = static_cast<UINT8*>(AllocatePool(Size));
  if (State.LoadedImage == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Size != 0) CopyMem(State.LoadedImage, Image, Size);
  State.LoadedImageSize = Size;
  // An answer to 0xFC0D that does not end the download.
  UINT8 Answer[] = {HciEventPacket, HciCommandComplete, 0x04, 0x01, 0x0D, 0xFC, 0x00};
  EventPacket Event{sizeof(Answer) - 1, 0, Answer};
  EFI_STATUS Status = DownloadFirmware(Hc, &Event);
  State = ProvisioningState{};
  return Status;
}
