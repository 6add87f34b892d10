// The driver's download run on an image of the caller's own, outside a provisioning run: for a
// host tool that must send exactly what the driver sends (fwimage plan). The caller supplies the
// pool (AllocatePool, FreePool) and the host-controller protocol that takes the packets.
#pragma once

#include "Protocol/BluetoothHc.h"
#include "Uefi/UefiTypes.h"

// Sends Image (Size bytes, plain) to Hc as the driver does once the controller has answered
// 0xFC0D without ending the download: the five header fragments, then the command records, one
// reply read after each packet. Returns the download's status: EFI_DEVICE_ERROR when the image ends
// inside its 644 header bytes, EFI_UNSUPPORTED when a record does not fit the packet it would join.
EFI_STATUS DownloadPlainImage(EFI_BLUETOOTH_HC_PROTOCOL* Hc, const UINT8* Image, UINTN Size);
