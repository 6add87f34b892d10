/*
 * Sends one message to a sideband port through the registers of PCI 0:31:1. It waits for the
 * engine to be idle, loads address, opcode, routing and data, then sets the busy bit and waits for
 * it to clear. Setting that bit must come last, as it starts the message.
 */
#include "Sideband.h"

#include "Library/IoLib.h"
#include "PchAddress.h"

namespace {

constexpr UINTN VendorId = PciExpressAddress(31, 1, 0x00);
constexpr UINTN SbAddress = PciExpressAddress(31, 1, 0xD0);
constexpr UINTN SbData = PciExpressAddress(31, 1, 0xD4);
constexpr UINTN SbStatus = PciExpressAddress(31, 1, 0xD8);
constexpr UINTN SbRouting = PciExpressAddress(31, 1, 0xDA);
constexpr UINTN SbExtAddress = PciExpressAddress(31, 1, 0xDC);
constexpr UINT16 Busy = 0x0001;

bool IsAcceptedOpcode(UINT8 Opcode) {
  switch (Opcode) {
    case 0x00: case 0x01: case 0x04: case 0x05: case 0x06: case 0x07: case 0x13: return true;
    default: return false;
  }
}

// Reads SbStatus until the busy bit clears; gives up after the budget of busy reads.
bool WaitWhileBusy(UINT16* LastStatus) {
  for (UINT32 BusyReads = 0;;) {
    UINT16 Status = MmioRead16(SbStatus);
    if ((Status & Busy) == 0) {
      *LastStatus = Status;
      return true;
    }
    // The limit counts reads, not time.
    if (++BusyReads == SidebandBusyBudget) return false;
  }
}

}  // namespace

EFI_STATUS SendSidebandMessage(UINT8 Opcode, UINT8 Port, UINT32 Offset, const UINT32* Data, UINT8* Response) {
  if (!IsAcceptedOpcode(Opcode)) return EFI_INVALID_PARAMETER;
  // All ones is what a PCI function that does not answer reads as.
  if (MmioRead16(VendorId) == 0xFFFF) return EFI_DEVICE_ERROR;
  UINT16 Status;
  if (!WaitWhileBusy(&Status)) return EFI_TIMEOUT;

  MmioWrite32(SbAddress, ((UINT32)Port << 24) | (Offset & 0xFFFF));
  *Response = SidebandNoResponse;
  MmioWrite32(SbExtAddress, Offset >> 16);
  // Keeps bits 6:0 and puts the opcode in the high byte: 0x00F8 with opcode 0x13 becomes 0x1378.
  MmioWrite16(SbStatus, (UINT16)((MmioRead16(SbStatus) & 0x007F) | ((UINT16)Opcode << 8)));
  MmioWrite16(SbRouting, 0xF000);
  MmioWrite32(SbData, *Data);
  MmioWrite16(SbStatus, MmioRead16(SbStatus) | Busy);

  if (!WaitWhileBusy(&Status)) return EFI_TIMEOUT;
  *Response = (UINT8)((Status >> 1) & 3);
  return *Response == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
