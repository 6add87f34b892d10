// BtControllerDouble: a vendor-0x8087 USB Bluetooth controller in bootloader mode for runs in real
// firmware, answering through the same controller model as the emulator's double. It also plays
// the controller's managing driver (a Bluetooth stack would): it holds the host-controller
// protocol BY_DRIVER and gives it up through its driver-binding Stop. BtDoubleReport.h says what
// it publishes.
#include "BtDoubleReport.h"
#include "Library/BaseLib.h"
#include "Library/UefiGlobals.h"
#include "Protocol/BluetoothHc.h"
#include "Protocol/DriverBinding.h"
#include "Protocol/UsbIo.h"

namespace {

btmodel::ControllerModel Model;
UINT8 Records[512 * 1024];
BtDoubleReportProtocol Report;

// Events and ACL replies waiting to be read, oldest first.
struct Queue {
  btmodel::Event Items[8];
  UINTN First, Count;
  void Push(const btmodel::Event& E) {
    if (E.Size == 0) return;
    if (Count == sizeof(Items) / sizeof(Items[0])) {
      if (Report.Fault == nullptr) Report.Fault = "more than 8 unread events";
      return;
    }
    Items[(First + Count++) % 8] = E;
  }
  // Nothing to say would keep a real caller waiting forever; a transport error ends the wait.
  EFI_STATUS Pop(UINTN* Size, VOID* Buffer) {
    if (Count == 0) return EFI_DEVICE_ERROR;
    const btmodel::Event& E = Items[First];
    First = (First + 1) % 8;
    --Count;
    UINTN Delivered = E.Size < *Size ? E.Size : *Size;
    CopyMem(Buffer, E.Bytes, Delivered);
    *Size = Delivered;
    return EFI_SUCCESS;
  }
};
Queue Events;
Queue AclReplies;

VOID NoteFault(const char* Fault) {
  if (Fault != nullptr && Report.Fault == nullptr) Report.Fault = Fault;
}

EFI_STATUS EFIAPI SendCommand(EFI_BLUETOOTH_HC_PROTOCOL*, UINTN* Size, VOID* Buffer, UINTN Timeout) {
  if (Timeout != 0) NoteFault("a command with a time-out of its own");
  btmodel::Event Answer;
  NoteFault(Model.Command((const UINT8*)Buffer, *Size, &Answer));
  Events.Push(Answer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReceiveEvent(EFI_BLUETOOTH_HC_PROTOCOL*, UINTN* Size, VOID* Buffer, UINTN Timeout) {
  if (Timeout != 0) NoteFault("an event read with a time-out of its own");
  return Events.Pop(Size, Buffer);
}

EFI_STATUS EFIAPI SendAclData(EFI_BLUETOOTH_HC_PROTOCOL*, UINTN* Size, VOID* Buffer, UINTN Timeout) {
  if (Timeout != 0) NoteFault("ACL data with a time-out of its own");
  btmodel::Event Reply;
  const char* Fault = Model.AclData((const UINT8*)Buffer, *Size, &Reply);
  NoteFault(Fault);
  if (Model.Overflowed()) NoteFault("the downloaded image outgrew the double's buffer");
  if (Fault != nullptr) return EFI_DEVICE_ERROR;
  AclReplies.Push(Reply);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReceiveAclData(EFI_BLUETOOTH_HC_PROTOCOL*, UINTN* Size, VOID* Buffer, UINTN Timeout) {
  if (Timeout != 0) NoteFault("an ACL read with a time-out of its own");
  return AclReplies.Pop(Size, Buffer);
}

EFI_STATUS EFIAPI UnmodelledTransfer(EFI_BLUETOOTH_HC_PROTOCOL*, UINTN*, VOID*, UINTN) {
  NoteFault("a SCO transfer");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnmodelledAsync(EFI_BLUETOOTH_HC_PROTOCOL*, BOOLEAN, UINTN, UINTN, EFI_BLUETOOTH_HC_ASYNC_FUNC_CALLBACK,
                                  VOID*) {
  NoteFault("an asynchronous transfer");
  return EFI_UNSUPPORTED;
}

EFI_BLUETOOTH_HC_PROTOCOL Hc = {SendCommand,     ReceiveEvent,       UnmodelledAsync,
                                SendAclData,     ReceiveAclData,     UnmodelledAsync,
                                UnmodelledTransfer, UnmodelledTransfer, UnmodelledAsync};

EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL*, EFI_USB_DEVICE_DESCRIPTOR* Descriptor) {
  ZeroMem(Descriptor, sizeof(*Descriptor));
  Descriptor->Length = sizeof(*Descriptor);
  Descriptor->DescriptorType = 1;
  Descriptor->BcdUSB = 0x0200;
  Descriptor->DeviceClass = 0xE0;  // wireless controller
  Descriptor->DeviceSubClass = 0x01;
  Descriptor->DeviceProtocol = 0x01;
  Descriptor->MaxPacketSize0 = 64;
  Descriptor->IdVendor = 0x8087;
  Descriptor->IdProduct = 0x0025;
  Descriptor->NumConfigurations = 1;
  return EFI_SUCCESS;
}

// The firmware's own USB class drivers look at every USB I/O instance when controllers are
// connected; they must be told no rather than call through a null pointer. The caller cleans
// the stack, so one function serves every signature.
EFI_STATUS EFIAPI RefuseUsbRequest() { return EFI_UNSUPPORTED; }

EFI_USB_IO_PROTOCOL UsbIo;

// The binding exists only to be stopped: the double attaches itself to its own controller, so
// the core's connect must never hand it another.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  EFI_STATUS Status = gBS->CloseProtocol(Controller, &gEfiBluetoothHcProtocolGuid, This->DriverBindingHandle, Controller);
  if (EFI_ERROR(Status)) return Status;
  ++Report.StopCalls;
  Report.CommandsAtStop = Model.CommandCount();
  return EFI_SUCCESS;
}

EFI_DRIVER_BINDING_PROTOCOL Binding = {Supported, Start, Stop, 0x10, nullptr, nullptr};

// A USB bus driver would do this on enumeration; a provisioning driver already loaded hears of
// it from inside the install (or, when this runs as a notification, right after it).
VOID ControllerArrives(EFI_HANDLE ImageHandle) {
  Report.InstallStatus = gBS->InstallMultipleProtocolInterfaces(&Report.Controller, &gEfiUsbIoProtocolGuid, &UsbIo,
                                                                &gEfiBluetoothHcProtocolGuid, &Hc, nullptr);
  if (EFI_ERROR(Report.InstallStatus)) return;  // the report stays for the check
  VOID* Interface = nullptr;
  Report.OpenStatus = gBS->OpenProtocol(Report.Controller, &gEfiBluetoothHcProtocolGuid, &Interface, ImageHandle,
                                        Report.Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

#ifdef BT_DOUBLE_ARRIVES_ON_SIGNAL
VOID EFIAPI OnArrivalSignal(EFI_EVENT Event, VOID* Context) {
  gBS->CloseEvent(Event);
  ControllerArrives((EFI_HANDLE)Context);
}
#endif

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  Model.Init(btmodel::ControllerModel::Mode::Bootloader, BtDoubleVersion, 0x01, Records, sizeof(Records));
  VOID* Refuse = reinterpret_cast<VOID*>(&RefuseUsbRequest);
  UsbIo = {Refuse, Refuse, Refuse, Refuse, Refuse, Refuse, GetDeviceDescriptor,
           Refuse, Refuse, Refuse, Refuse, Refuse, Refuse};
  Report.Model = &Model;
  Binding.ImageHandle = ImageHandle;
  Binding.DriverBindingHandle = ImageHandle;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&ImageHandle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Binding);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->InstallProtocolInterface(&ImageHandle, &gBtDoubleReportProtocolGuid, EFI_NATIVE_INTERFACE, &Report);
  if (EFI_ERROR(Status)) return Status;

  // Until the controller arrives, nothing was installed or opened.
  Report.InstallStatus = Report.OpenStatus = EFI_NOT_READY;
#ifdef BT_DOUBLE_ARRIVES_ON_SIGNAL
  // Dispatched from a firmware volume, the double cannot know whether the provisioning driver runs
  // yet; the controller arrives when the arrival group is signalled, as a bus driver's would on a
  // later connect.
  EFI_EVENT Arrival = nullptr;
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnArrivalSignal, ImageHandle, &gBtDoubleArrivalGroupGuid,
                            &Arrival);
#else
  ControllerArrives(ImageHandle);
  return EFI_SUCCESS;
#endif
}
