// The DXE services table: found in the system configuration table under its GUID. Only the
// dispatcher services are typed; the memory and I/O space services keep their slots.
#pragma once

#include "Uefi/UefiTables.h"

constexpr EFI_GUID gEfiDxeServicesTableGuid = {0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
constexpr UINT64 EFI_DXE_SERVICES_SIGNATURE = 0x565245535F455844ULL;  // "DXE_SERV"

// A global coherency domain service that nothing here calls; its slot is one pointer.
using EFI_GCD_SERVICE = VOID(EFIAPI*)();

struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_GCD_SERVICE AddMemorySpace;
  EFI_GCD_SERVICE AllocateMemorySpace;
  EFI_GCD_SERVICE FreeMemorySpace;
  EFI_GCD_SERVICE RemoveMemorySpace;
  EFI_GCD_SERVICE GetMemorySpaceDescriptor;
  EFI_GCD_SERVICE SetMemorySpaceAttributes;
  EFI_GCD_SERVICE GetMemorySpaceMap;
  EFI_GCD_SERVICE AddIoSpace;
  EFI_GCD_SERVICE AllocateIoSpace;
  EFI_GCD_SERVICE FreeIoSpace;
  EFI_GCD_SERVICE RemoveIoSpace;
  EFI_GCD_SERVICE GetIoSpaceDescriptor;
  EFI_GCD_SERVICE GetIoSpaceMap;
  EFI_STATUS(EFIAPI* Dispatch)();
  EFI_STATUS(EFIAPI* Schedule)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
  EFI_STATUS(EFIAPI* Trust)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
  EFI_STATUS(EFIAPI* ProcessFirmwareVolume)(const VOID* FirmwareVolumeHeader, UINTN Size,
                                            EFI_HANDLE* FirmwareVolumeHandle);
  EFI_GCD_SERVICE SetMemorySpaceCapabilities;
};

#if defined(__x86_64__)
static_assert(sizeof(EFI_DXE_SERVICES) == 0xA8);
static_assert(EFI_OFFSET(EFI_DXE_SERVICES, AddMemorySpace) == 0x18);
static_assert(EFI_OFFSET(EFI_DXE_SERVICES, Dispatch) == 0x80);
static_assert(EFI_OFFSET(EFI_DXE_SERVICES, Schedule) == 0x88);
static_assert(EFI_OFFSET(EFI_DXE_SERVICES, Trust) == 0x90);
static_assert(EFI_OFFSET(EFI_DXE_SERVICES, ProcessFirmwareVolume) == 0x98);
#else
static_assert(sizeof(EFI_DXE_SERVICES) == 0x60);
static_assert(EFI_OFFSET(EFI_DXE_SERVICES, AddMemorySpace) == 0x18);
static_assert(EFI_OFFSET(EFI_DXE_SERVICES, Dispatch) == 0x4C);
static_assert(EFI_OFFSET(EFI_DXE_SERVICES, Schedule) == 0x50);
static_assert(EFI_OFFSET(EFI_DXE_SERVICES, Trust) == 0x54);
static_assert(EFI_OFFSET(EFI_DXE_SERVICES, ProcessFirmwareVolume) == 0x58);
#endif
