/*
 * Plays a driver that binds to a controller: Manage publishes a driver binding on its own handle,
 * then opens the controller's Bluetooth host-controller protocol with that handle as agent. When
 * the core later calls Stop through the binding, the double either closes that open or returns a
 * chosen error and stays bound.
 */
#include "doubles/ManagingDriver.h"

#include "Platform.h"
#include "Protocol/BluetoothHc.h"

namespace emu {

ManagingDriverDouble::ManagingDriverDouble(Platform& P, std::string Name) : Platform_(P), Name_(std::move(Name)) {
  Binding_.Protocol = {nullptr, nullptr, Stop, 1, nullptr, nullptr};
  Binding_.Owner = this;
}

EFI_STATUS ManagingDriverDouble::Manage(EFI_HANDLE Controller) {
  Platform::Scope S(Platform_, Name_);
  EFI_BOOT_SERVICES* Bs = Platform_.Dxe().BootServices();
  // The binding is installed on the first call only. Its handle is stored after success, so a
  // failed install is retried by the next Manage.
  if (Binding_.Protocol.DriverBindingHandle == nullptr) {
    EFI_HANDLE H = nullptr;
    EFI_STATUS Status = Bs->InstallProtocolInterface(&H, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     &Binding_.Protocol);
    if (EFI_ERROR(Status)) return Status;
    Binding_.Protocol.ImageHandle = H;
    Binding_.Protocol.DriverBindingHandle = H;
  }
  void* Interface = nullptr;
  return Bs->OpenProtocol(Controller, &gEfiBluetoothHcProtocolGuid, &Interface, Binding_.Protocol.DriverBindingHandle,
                          Controller, OpenAttributes);
}

EFI_STATUS EFIAPI ManagingDriverDouble::Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN,
                                             EFI_HANDLE*) {
  CheckBootServicesProtocolCall("EFI_DRIVER_BINDING_PROTOCOL.Stop");
  auto* Self = reinterpret_cast<Binding*>(This)->Owner;
  ++Self->Stops;
  // A refusal returns before CloseProtocol, so the open record survives; the call is counted
  // either way.
  if (EFI_ERROR(Self->StopAnswer)) return Self->StopAnswer;
  // Agent and controller must equal those Manage opened with, or no record matches.
  return Self->Platform_.Dxe().BootServices()->CloseProtocol(Controller, &gEfiBluetoothHcProtocolGuid,
                                                             This->DriverBindingHandle, Controller);
}

}  // namespace emu
