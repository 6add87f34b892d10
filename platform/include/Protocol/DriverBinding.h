// The driver-binding protocol through which the core starts and stops drivers on controllers.
#pragma once

#include "Uefi/UefiTables.h"

// Defines the entry points by which the UEFI core matches a driver to a controller: Supported
// probes without taking the device over, Start begins managing it, and Stop releases it or the
// listed children.
constexpr EFI_GUID gEfiDriverBindingProtocolGuid = {0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_STATUS(EFIAPI* Supported)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
  EFI_STATUS(EFIAPI* Start)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
  EFI_STATUS(EFIAPI* Stop)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                           EFI_HANDLE* ChildHandleBuffer);
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
#if defined(__x86_64__)
// Three pointers, then Version with 4 bytes of padding, then two handles: 24 + 8 + 16 = 48.
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);
#else
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 24);
#endif
