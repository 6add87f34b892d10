// The USB I/O protocol, as far as drivers here read device descriptors through it.
#pragma once

#include "Uefi/UefiTables.h"

constexpr EFI_GUID gEfiUsbIoProtocolGuid = {0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}};

#pragma pack(push, 1)
// The 16-bit fields already fall on even offsets (2, 8, 10 and 12), so packing moves nothing. It
// lowers the alignment to 1, so a descriptor may lie at any address in a raw buffer.
struct EFI_USB_DEVICE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Binary-coded decimal: 0x0210 stands for USB 2.1. BcdDevice uses the same form.
  UINT16 BcdUSB;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  // The three string fields hold string descriptor indices, not text; 0 means the device has no
  // such string.
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
};
#pragma pack(pop)
static_assert(sizeof(EFI_USB_DEVICE_DESCRIPTOR) == 18);
static_assert(__builtin_offsetof(EFI_USB_DEVICE_DESCRIPTOR, IdVendor) == 8);

struct EFI_USB_IO_PROTOCOL;
using EFI_USB_IO_UNMODELLED = VOID*;  // transfer services no driver here calls

// Callers reach a service by its position, so the uncalled entries must keep their places: six
// pointers put UsbGetDeviceDescriptor at byte 48 on X64 and 24 on IA32.
struct EFI_USB_IO_PROTOCOL {
  EFI_USB_IO_UNMODELLED UsbControlTransfer;
  EFI_USB_IO_UNMODELLED UsbBulkTransfer;
  EFI_USB_IO_UNMODELLED UsbAsyncInterruptTransfer;
  EFI_USB_IO_UNMODELLED UsbSyncInterruptTransfer;
  EFI_USB_IO_UNMODELLED UsbIsochronousTransfer;
  EFI_USB_IO_UNMODELLED UsbAsyncIsochronousTransfer;
  EFI_STATUS(EFIAPI* UsbGetDeviceDescriptor)(EFI_USB_IO_PROTOCOL* This, EFI_USB_DEVICE_DESCRIPTOR* DeviceDescriptor);
  EFI_USB_IO_UNMODELLED UsbGetConfigDescriptor;
  EFI_USB_IO_UNMODELLED UsbGetInterfaceDescriptor;
  EFI_USB_IO_UNMODELLED UsbGetEndpointDescriptor;
  EFI_USB_IO_UNMODELLED UsbGetStringDescriptor;
  EFI_USB_IO_UNMODELLED UsbGetSupportedLanguages;
  EFI_USB_IO_UNMODELLED UsbPortReset;
};
static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 13 * sizeof(void*));
static_assert(__builtin_offsetof(EFI_USB_IO_PROTOCOL, UsbGetDeviceDescriptor) == 6 * sizeof(void*));
