// What the real-firmware controller double publishes for VantrelCheck: a test-only protocol on
// the double's image handle that gives read access to the controller model and to what the
// double saw as the controller's managing driver.
#pragma once

#include "Uefi/UefiTables.h"
#include "doubles/ControllerModel.h"

constexpr EFI_GUID gBtDoubleReportProtocolGuid = {0x6E1B7A52, 0x3C90, 0x4F28, {0x9D, 0x41, 0x0A, 0x5E, 0x7B, 0x22, 0xC8, 0x13}};
// Built with BT_DOUBLE_ARRIVES_ON_SIGNAL, the double's controller arrives when this event group
// is signalled instead of during the double's entry.
constexpr EFI_GUID gBtDoubleArrivalGroupGuid = {0x8DCEA2FB, 0x570A, 0x4EDC, {0xA2, 0xF2, 0x8D, 0x2B, 0x2B, 0x8D, 0xAE, 0x71}};

// The version bytes the double reports; the build names the image files after them.
constexpr UINT8 BtDoubleVersion[9] = {BT_DOUBLE_VERSION};

struct BtDoubleReportProtocol {
  const btmodel::ControllerModel* Model;
  EFI_HANDLE Controller;
  EFI_STATUS InstallStatus;  // the controller's protocols (EFI_NOT_READY until it arrived)
  EFI_STATUS OpenStatus;     // the managing driver's BY_DRIVER open (EFI_NOT_READY until then)
  UINTN StopCalls;           // driver-binding Stop calls for the controller
  UINTN CommandsAtStop;      // commands the controller had received when Stop last ran
  const char* Fault;         // the first packet the model refused or call it does not model
};
