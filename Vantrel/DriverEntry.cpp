// Driver entry, controller discovery and the per-run state.
#include "Library/BaseLib.h"
#include "Library/DebugReport.h"
#include "Library/UefiGlobals.h"
#include "Protocol/UsbIo.h"
#include "Vantrel.h"

// Waits for Bluetooth host controllers and provisions one whose USB vendor id matches. DriverEntry
// ties an event to the installation of the protocol; when signalled, OnBluetoothHcInstalled takes
// new handles until one matches or none is left. A match gets a fresh run state and
// RunProvisioningSequence. Failure, or arrival after ReadyToBoot, leads to an exclusive open;
// success leads to a ReadyToBoot handler where the system table is recent enough. State keeps the
// registration between invocations.
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context);

// Filled by position, so the order must follow the fields of ControllerOps; the sequence calls
// through State.Ops, and the two null slots must not be called.
const ControllerOps VantrelControllerOps = {
    nullptr,          SendScriptCommand, CheckScriptEvent, LoadImageFromFileSystem, DownloadFirmware,
    PostResetHook,    SpareHook,         nullptr,
};

VOID PostResetHook() {}
VOID SpareHook() {}

namespace {

// A handle without USB I/O, or whose descriptor cannot be read, counts as foreign.
BOOLEAN IsVendorController(EFI_HANDLE Handle) {
  EFI_USB_IO_PROTOCOL* UsbIo = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiUsbIoProtocolGuid, (VOID**)&UsbIo))) return FALSE;
  EFI_USB_DEVICE_DESCRIPTOR Descriptor;
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Descriptor))) return FALSE;
  return Descriptor.IdVendor == VantrelUsbVendorId;
}

// Must precede the sequence: ImageCompressed has to be TRUE for a loaded file to be unpacked,
// phase 0 restarts at the first header fragment, and an empty BinFileName means no version was
// answered.
VOID ResetRunState() {
  State.ImageCompressed = TRUE;
  State.SfiFromFileSystem = FALSE;
  State.BinFromFileSystem = FALSE;
  State.DownloadComplete = FALSE;
  State.ActiveScript = VersionScript;
  State.DownloadPhase = 0;
  State.Ops = &VantrelControllerOps;
  ZeroMem(State.BinFileName, sizeof(State.BinFileName));
  ZeroMem(State.SfiFileName, sizeof(State.SfiFileName));
}

}  // namespace

VOID EFIAPI OnBluetoothHcInstalled(EFI_EVENT, VOID* Context) {
  EFI_HANDLE ImageHandle = (EFI_HANDLE)Context;
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN BufferSize = sizeof(Handle);
    // The buffer holds one handle, so each pass fetches the next new one; an error ends the loop.
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, State.BtHcRegistration, &BufferSize, &Handle))) return;
    if (!IsVendorController(Handle)) {
      DEBUG_REPORT("controller arrived, not of vendor 8087: left alone");
      continue;
    }
    DEBUG_REPORT("controller 8087 arrived%a", State.ReadyToBootSeen ? " after ReadyToBoot: not provisioned" : "");

    // Stays in place for a late controller, sending it down the failure branch below.
    EFI_STATUS Status = EFI_NOT_READY;
    if (!State.ReadyToBootSeen) {
      // Without its interface the controller cannot be spoken to: the run fails like any other.
      EFI_BLUETOOTH_HC_PROTOCOL* Hc = nullptr;
      Status = gBS->HandleProtocol(Handle, &gEfiBluetoothHcProtocolGuid, (VOID**)&Hc);
      if (!EFI_ERROR(Status)) {
        ResetRunState();
        Status = RunProvisioningSequence(Hc);
      }
    }

    if (EFI_ERROR(Status)) {
      // Held exclusively, no other driver (a Bluetooth stack) can bind to the controller.
      VOID* Interface = nullptr;
      gBS->OpenProtocol(Handle, &gEfiBluetoothHcProtocolGuid, &Interface, ImageHandle, Handle,
                        EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
      DEBUG_REPORT("outcome: %a, controller held exclusively", State.ReadyToBootSeen ? "too late" : DebugStatusName(Status));
    } else if (gST->Hdr.Revision >= EFI_2_00_SYSTEM_TABLE_REVISION) {
      EFI_EVENT ReadyToBoot = nullptr;
      // CreateEventEx came with UEFI 2.0, hence the revision test; the controller handle travels
      // as the context.
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, Handle, &gEfiEventReadyToBootGuid,
                         &ReadyToBoot);
      DEBUG_REPORT("outcome: provisioned; ReadyToBoot handler registered");
    } else {
      DEBUG_REPORT("outcome: provisioned; no ReadyToBoot handler before UEFI 2.0");
    }
    return;  // one controller per invocation
  }
}

// A driver that cannot watch for controllers could never act; it fails its entry, leaving nothing
// registered, so that the core unloads it.
EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_EVENT Arrival = nullptr;
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnBluetoothHcInstalled, ImageHandle, &Arrival);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->RegisterProtocolNotify(&gEfiBluetoothHcProtocolGuid, Arrival, &State.BtHcRegistration);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Arrival);
    return Status;
  }
  // Signalled once by hand so that controllers installed before the registration are found too.
  gBS->SignalEvent(Arrival);
  DEBUG_REPORT("watching for Bluetooth controllers");
  return EFI_SUCCESS;
}

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return DriverEntry(ImageHandle, SystemTable);
}
