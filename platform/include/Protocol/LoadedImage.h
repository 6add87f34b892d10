// The loaded-image protocol that the core installs on every image handle.
#pragma once

#include "Uefi/UefiTables.h"

// Describes a loaded image: where it lies in memory, which image and device it came from, and the
// options passed to it.
constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE ImageHandle);
};
#if defined(__x86_64__)
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
#else
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);
// ImageBase ends at 36, but the 64-bit ImageSize needs 8-byte alignment and moves to 40. The same
// alignment pads the end from 60 to 64.
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
#endif
