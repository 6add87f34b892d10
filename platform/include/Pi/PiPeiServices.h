// The PEI services table and PPI descriptors.
#pragma once

#include "Uefi/UefiTables.h"

using EFI_PEI_FILE_HANDLE = VOID*;
using EFI_PEI_FV_HANDLE = VOID*;
using EFI_BOOT_MODE = UINT32;

// Declared ahead of its definition because the notify callback type needs the name, and the table
// in turn takes notify descriptors.
struct EFI_PEI_SERVICES;

constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PIC = 0x00000001;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
// Mask of both notify kinds, 0x20 | 0x40 = 0x60: a nonzero Flags & 0x60 marks a notify descriptor,
// not a PPI one.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060;
// Lists carry no count, so the last descriptor must have this bit ORed in, as in 0x80000010 for a
// final PPI entry; without it the walk runs past the array.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// The PEI core records pointers to installed descriptors instead of copying them, so a descriptor,
// its GUID and its interface must outlive the install call.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  VOID* Ppi;
};

struct EFI_PEI_NOTIFY_DESCRIPTOR;
using EFI_PEIM_NOTIFY_ENTRY_POINT = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                                       EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi);

// Same three-slot shape as the PPI descriptor, with Flags first, so the kind can be read before
// the third slot is interpreted.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

using EFI_PEI_SERVICE = VOID*;  // a slot whose signature no module of ours calls

// The slot order is a binary contract with the PEI core that fills the table: adding, dropping or
// moving a member shifts the later ones, and calls would land in the wrong service.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI* InstallPpi)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* PpiList);
  EFI_STATUS(EFIAPI* ReInstallPpi)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                   const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
  // Instance counts from zero among the PPIs installed under the same GUID, so 0 asks for the
  // first.
  EFI_STATUS(EFIAPI* LocatePpi)(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, UINTN Instance,
                                EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi);
  EFI_STATUS(EFIAPI* NotifyPpi)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
  EFI_STATUS(EFIAPI* GetBootMode)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode);
  EFI_STATUS(EFIAPI* SetBootMode)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE BootMode);
  EFI_STATUS(EFIAPI* GetHobList)(const EFI_PEI_SERVICES** PeiServices, VOID** HobList);
  // Length covers the whole HOB, its generic header included, and has to fit in 16 bits.
  EFI_STATUS(EFIAPI* CreateHob)(const EFI_PEI_SERVICES** PeiServices, UINT16 Type, UINT16 Length, VOID** Hob);
  // An untyped slot must be cast to its function type before a call; the FFS types after this
  // table serve that purpose.
  EFI_PEI_SERVICE FfsFindNextVolume;
  EFI_PEI_SERVICE FfsFindNextFile;
  EFI_PEI_SERVICE FfsFindSectionData;
  EFI_PEI_SERVICE InstallPeiMemory;
  EFI_PEI_SERVICE AllocatePages;
  // The table has no matching pool release, so a buffer taken here is not given back one by one.
  EFI_STATUS(EFIAPI* AllocatePool)(const EFI_PEI_SERVICES** PeiServices, UINTN Size, VOID** Buffer);
  VOID(EFIAPI* CopyMem)(VOID* Destination, const VOID* Source, UINTN Length);
  VOID(EFIAPI* SetMem)(VOID* Buffer, UINTN Size, UINT8 Value);
  EFI_PEI_SERVICE ReportStatusCode;
  EFI_PEI_SERVICE ResetSystem;
  VOID* CpuIo;
  VOID* PciCfg;
  EFI_PEI_SERVICE FfsFindFileByName;
  EFI_PEI_SERVICE FfsGetFileInfo;
  EFI_PEI_SERVICE FfsGetVolumeInfo;
  EFI_PEI_SERVICE RegisterForShadow;
  EFI_PEI_SERVICE FindSectionData3;
  EFI_PEI_SERVICE FfsGetFileInfo2;
  EFI_PEI_SERVICE ResetSystem2;
  EFI_PEI_SERVICE FreePages;
};

// The file-system services, for the slots above that carry them.
struct EFI_FV_FILE_INFO {
  EFI_GUID FileName;
  UINT8 FileType;
  UINT32 FileAttributes;
  // Points at the file's contents, past its FFS header; BufferSize counts from here.
  VOID* Buffer;
  UINT32 BufferSize;
};
using EFI_PEI_FFS_FIND_NEXT_VOLUME2 = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices, UINTN Instance,
                                                         EFI_PEI_FV_HANDLE* VolumeHandle);
using EFI_PEI_FFS_FIND_NEXT_FILE2 = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices, UINT8 SearchType,
                                                       const EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE* FileHandle);
using EFI_PEI_FFS_FIND_SECTION_DATA2 = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices, UINT8 SectionType,
                                                          EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData);
using EFI_PEI_FFS_GET_FILE_INFO2 = EFI_STATUS(EFIAPI*)(const EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO* FileInfo);

// Installed by the DXE IPL as PEI hands over to DXE.
constexpr EFI_GUID gEfiEndOfPeiSignalPpiGuid = {0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};

#if defined(__x86_64__)
// Members end at 36 bytes (16 + 1, 3 of padding, 4, 8, 4); the pointer's alignment rounds that up
// to 40.
static_assert(sizeof(EFI_FV_FILE_INFO) == 40);
// Eight pointers follow the 24-byte table header: 24 + 8 * 8 = 88 = 0x58.
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, FfsFindNextVolume) == 0x58);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, FfsGetFileInfo) == 0xC0);
// The header plus 28 slots: 24 + 28 * 8 = 248.
static_assert(sizeof(EFI_PEI_SERVICES) == 248);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x28);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x30);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x80);
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24);
#else
// With 4-byte pointers there is no tail padding: 16 + 1 + 3 + 4 + 4 + 4 = 32.
static_assert(sizeof(EFI_FV_FILE_INFO) == 32);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, FfsFindNextVolume) == 0x38);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, FfsGetFileInfo) == 0x6C);
// The same 28 slots at 4 bytes each: 24 + 28 * 4 = 136.
static_assert(sizeof(EFI_PEI_SERVICES) == 136);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x24);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x4C);
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
#endif
