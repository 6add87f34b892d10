// Firmware file system layout: file headers (and the large-file form), file types, attributes
// and states, section headers (and the large-section form), section types, and the opcodes of
// dependency expressions.
#pragma once

#include "Uefi/UefiTypes.h"

using EFI_FV_FILETYPE = UINT8;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEI_CORE = 0x04;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DXE_CORE = 0x05;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEIM = 0x06;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM = 0x0A;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_MM_DXE = 0x0C;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_CORE = 0x0D;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_STANDALONE = 0x0E;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_CORE_STANDALONE = 0x0F;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_PAD = 0xF0;

using EFI_FFS_FILE_ATTRIBUTES = UINT8;
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_FIXED = 0x04;
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_CHECKSUM = 0x40;

// State bits as they read with erase polarity 0; a volume of polarity 1 stores them inverted.
using EFI_FFS_FILE_STATE = UINT8;
constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_VALID = 0x02;
constexpr EFI_FFS_FILE_STATE EFI_FILE_DATA_VALID = 0x04;
constexpr EFI_FFS_FILE_STATE EFI_FILE_MARKED_FOR_UPDATE = 0x08;
constexpr EFI_FFS_FILE_STATE EFI_FILE_DELETED = 0x10;
constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_INVALID = 0x20;

// The file checksum when FFS_ATTRIB_CHECKSUM is clear.
constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

struct EFI_FFS_INTEGRITY_CHECK {
  UINT8 Header;
  UINT8 File;
};

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
};

// With FFS_ATTRIB_LARGE_FILE: Size is zero and ExtendedSize holds the file's size.
struct EFI_FFS_FILE_HEADER2 {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
  UINT64 ExtendedSize;
};

using EFI_SECTION_TYPE = UINT8;
constexpr EFI_SECTION_TYPE EFI_SECTION_COMPRESSION = 0x01;
constexpr EFI_SECTION_TYPE EFI_SECTION_GUID_DEFINED = 0x02;
constexpr EFI_SECTION_TYPE EFI_SECTION_DISPOSABLE = 0x03;
constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
constexpr EFI_SECTION_TYPE EFI_SECTION_PIC = 0x11;
constexpr EFI_SECTION_TYPE EFI_SECTION_TE = 0x12;
constexpr EFI_SECTION_TYPE EFI_SECTION_DXE_DEPEX = 0x13;
constexpr EFI_SECTION_TYPE EFI_SECTION_VERSION = 0x14;
constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
constexpr EFI_SECTION_TYPE EFI_SECTION_COMPATIBILITY16 = 0x16;
constexpr EFI_SECTION_TYPE EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;
constexpr EFI_SECTION_TYPE EFI_SECTION_PEI_DEPEX = 0x1B;
constexpr EFI_SECTION_TYPE EFI_SECTION_MM_DEPEX = 0x1C;

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
};

// Size 0xFFFFFF in the common header: ExtendedSize holds the section's size.
struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
};

// Follows the common header of a GUID-defined section; DataOffset counts from the section start.
struct EFI_GUID_DEFINED_SECTION_FIELDS {
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
};
constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;
constexpr UINT16 EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;

// The PEI a priori file: a freeform file whose raw section lists the GUIDs of files the PEI core
// dispatches first, in that order, before the rest of the volume.
constexpr EFI_GUID gPeiAprioriFileGuid = {0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};
// The DXE a priori file: the same list, for the DXE dispatcher.
constexpr EFI_GUID gDxeAprioriFileGuid = {0xFC510EE7, 0xFFDC, 0x11D4, {0xBD, 0x41, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// The common "LZMA custom decompress" GUID-defined section: 5 property bytes, the 64-bit
// uncompressed size, then the LZMA data.
constexpr EFI_GUID gLzmaCustomDecompressGuid = {0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};

// Version section: a build number, then a NUL-terminated CHAR16 string.
struct EFI_VERSION_SECTION_FIELDS {
  UINT16 BuildNumber;
};

// Dependency-expression opcodes. BEFORE, AFTER and SOR are not allowed in PEI expressions.
constexpr UINT8 EFI_DEP_BEFORE = 0x00;
constexpr UINT8 EFI_DEP_AFTER = 0x01;
constexpr UINT8 EFI_DEP_PUSH = 0x02;
constexpr UINT8 EFI_DEP_AND = 0x03;
constexpr UINT8 EFI_DEP_OR = 0x04;
constexpr UINT8 EFI_DEP_NOT = 0x05;
constexpr UINT8 EFI_DEP_TRUE = 0x06;
constexpr UINT8 EFI_DEP_FALSE = 0x07;
constexpr UINT8 EFI_DEP_END = 0x08;
constexpr UINT8 EFI_DEP_SOR = 0x09;

static_assert(sizeof(EFI_FFS_INTEGRITY_CHECK) == 2);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) == 16);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes) == 19);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, State) == 23);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24);
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(__builtin_offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize) == 4);
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);
static_assert(sizeof(EFI_GUID_DEFINED_SECTION_FIELDS) == 20);
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION_FIELDS, DataOffset) == 16);
static_assert(sizeof(EFI_VERSION_SECTION_FIELDS) == 2);
