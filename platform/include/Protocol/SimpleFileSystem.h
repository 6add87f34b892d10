// Simple file systems and their files.
#pragma once

#include "Uefi/UefiTables.h"

// Covers reading files from a volume: OpenVolume yields the root directory, Open on a directory
// yields further files, and Read and GetInfo work on the result. Each opened handle, the root
// included, must be given back with Close.
constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid = {0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID gEfiFileInfoGuid = {0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ULL;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x0000000000000010ULL;

struct EFI_FILE_PROTOCOL;
using EFI_FILE_UNMODELLED = VOID*;  // services no driver here calls

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, const CHAR16* FileName,
                           UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* This);
  EFI_FILE_UNMODELLED Delete;
  // BufferSize holds the capacity on entry and the bytes read on return; zero marks the end. On a
  // directory, each call returns one EFI_FILE_INFO.
  EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  EFI_FILE_UNMODELLED Write;
  EFI_FILE_UNMODELLED GetPosition;
  EFI_FILE_UNMODELLED SetPosition;
  EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType, UINTN* BufferSize,
                              VOID* Buffer);
  EFI_FILE_UNMODELLED SetInfo;
  EFI_FILE_UNMODELLED Flush;
  // This slot and the three after it exist only from revision 2 of the protocol on, so check
  // Revision before using them.
  EFI_FILE_UNMODELLED OpenEx;
  EFI_FILE_UNMODELLED ReadEx;
  EFI_FILE_UNMODELLED WriteEx;
  EFI_FILE_UNMODELLED FlushEx;
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 8 + 14 * sizeof(void*));
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, GetInfo) == 8 + 7 * sizeof(void*));

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);
};
static_assert(__builtin_offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // Start of a null-terminated name that runs past the struct. A two-character name needs 80 + 3 *
  // 2 = 86 bytes, so sizeof is no measure of the buffer; Size is.
  CHAR16 FileName[1];
};
static_assert(__builtin_offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(__builtin_offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(__builtin_offsetof(EFI_FILE_INFO, FileName) == 80);
