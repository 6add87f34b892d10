// A driver that manages a controller the way a Bluetooth stack would: it holds the controller's
// host-controller protocol by driver and lets go when the core asks it to stop, or refuses to.
#pragma once

#include <string>

#include "Protocol/DriverBinding.h"

namespace emu {

class Platform;

class ManagingDriverDouble {
 public:
  ManagingDriverDouble(Platform& Platform, std::string Name = "BluetoothStack");
  ManagingDriverDouble(const ManagingDriverDouble&) = delete;
  ManagingDriverDouble& operator=(const ManagingDriverDouble&) = delete;

  // Opens the controller's host-controller protocol by driver; the status of that open.
  EFI_STATUS Manage(EFI_HANDLE Controller);
  EFI_HANDLE Handle() const { return Binding_.Protocol.DriverBindingHandle; }

  EFI_STATUS StopAnswer = EFI_SUCCESS;  // what Stop returns; an error keeps the controller
  UINT32 OpenAttributes = EFI_OPEN_PROTOCOL_BY_DRIVER;  // how Manage opens it (EXCLUSIVE may join)
  int Stops = 0;

 private:
  struct Binding {
    EFI_DRIVER_BINDING_PROTOCOL Protocol;
    ManagingDriverDouble* Owner;
  };
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN Children,
                                EFI_HANDLE* ChildHandles);

  Platform& Platform_;
  std::string Name_;
  Binding Binding_;
};

}  // namespace emu
