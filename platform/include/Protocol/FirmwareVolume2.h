// Firmware volumes, as far as drivers here read sections of their files.
#pragma once

#include "Pi/PiFirmwareFile.h"
#include "Uefi/UefiTables.h"

constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid = {0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
using EFI_FV_UNMODELLED = VOID*;  // services no driver here calls

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_UNMODELLED GetVolumeAttributes;
  EFI_FV_UNMODELLED SetVolumeAttributes;
  EFI_FV_UNMODELLED ReadFile;
  // With *Buffer null the volume allocates the section buffer from pool; the caller frees it.
  EFI_STATUS(EFIAPI* ReadSection)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                  EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                  UINTN* BufferSize, UINT32* AuthenticationStatus);
  EFI_FV_UNMODELLED WriteFile;
  EFI_FV_UNMODELLED GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_UNMODELLED GetInfo;
  EFI_FV_UNMODELLED SetInfo;
};
// For the GetNextFile slot: the next file of *FileType (0: any) after the one Key (KeySize bytes,
// zeroed to start) names; EFI_NOT_FOUND after the last.
using EFI_FV_GET_NEXT_FILE = EFI_STATUS(EFIAPI*)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key,
                                                 EFI_FV_FILETYPE* FileType, EFI_GUID* NameGuid, UINT32* Attributes,
                                                 UINTN* Size);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 3 * sizeof(void*));
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile) == 5 * sizeof(void*));
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 6 * sizeof(void*));
#if defined(__x86_64__)
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);
#else
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 40);
#endif
