// Base types of the UEFI and PI environments, for the firmware targets (X64, IA32) and the
// host build (x86_64, where the DXE/SMM calling convention is kept).
#pragma once

#if defined(__x86_64__)
// This convention passes the first arguments in RCX, RDX, R8 and R9, where the System V default of
// an x86_64 host uses other registers. A function or function pointer that crosses the firmware
// interface without EFIAPI would read its arguments from the wrong places.
#define EFIAPI __attribute__((ms_abi))
#elif defined(__i386__)
#define EFIAPI
#else
#error "unsupported architecture"
#endif

using UINT8 = unsigned char;
using UINT16 = unsigned short;
using UINT32 = unsigned int;
using UINT64 = unsigned long long;
using INT8 = signed char;
using INT16 = short;
using INT32 = int;
using INT64 = long long;
using CHAR8 = char;
using CHAR16 = char16_t;
using BOOLEAN = unsigned char;
using VOID = void;
#if defined(__x86_64__)
using UINTN = unsigned long long;
using INTN = long long;
#else
using UINTN = unsigned int;
using INTN = int;
#endif

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8);
static_assert(sizeof(CHAR16) == 2 && sizeof(BOOLEAN) == 1);
// Addresses are carried as UINTN, so it must hold a pointer without loss on both targets.
static_assert(sizeof(UINTN) == sizeof(void*) && sizeof(INTN) == sizeof(void*));

#ifndef TRUE
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST const

using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_LBA = UINT64;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
// Alignment 4 lets a GUID follow a UINT32 without padding; a 64-bit member would raise it to 8 and
// shift the structures that embed one.
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

// The top bit of the native word, so it moves with the target: 0x8000000000000000 on X64,
// 0x80000000 on IA32.
constexpr UINTN kEfiErrorBit = UINTN(1) << (sizeof(UINTN) * 8 - 1);
// EfiError(14) is 0x800000000000000E on X64 and 0x8000000E on IA32, so a status must not pass
// between the two widths as a plain number.
constexpr EFI_STATUS EfiError(UINTN Code) { return kEfiErrorBit | Code; }
// Warnings leave the top bit clear and so do not count as errors; code that must rule them out
// compares with EFI_SUCCESS instead.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & kEfiErrorBit) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiError(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiError(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiError(5);
constexpr EFI_STATUS EFI_NOT_READY = EfiError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiError(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiError(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EfiError(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EfiError(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiError(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EfiError(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiError(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EfiError(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EfiError(17);
constexpr EFI_STATUS EFI_TIMEOUT = EfiError(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EfiError(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiError(20);
constexpr EFI_STATUS EFI_ABORTED = EfiError(21);
// The codes jump from 21 to 26 here. They are fixed by the UEFI interface, so the gap must not be
// closed.
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiError(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EfiError(27);

// Warnings reuse the small numbers of the errors: plain 2 is this group's delete failure, while 2
// with the top bit set is EFI_INVALID_PARAMETER.
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

// Task priority levels.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// Values follow from position, starting at 0, and firmware calls take them as numbers:
// EfiBootServicesData is 4, EfiConventionalMemory 7. Inserting a name in the middle would renumber
// those after it.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  // An end marker, 15, not a type to allocate from.
  EfiMaxMemoryType
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);

// Two GUIDs are equal when all 16 bytes are; usable at compile time and in freestanding code.
constexpr bool GuidEquals(const EFI_GUID& A, const EFI_GUID& B) {
  // The fields fill all 16 bytes (4 + 2 + 2 + 8) with no padding, so comparing them one by one
  // misses nothing and stays legal in a constant expression, where viewing the GUID as raw bytes
  // would not.
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) return false;
  for (int I = 0; I < 8; ++I)
    if (A.Data4[I] != B.Data4[I]) return false;
  return true;
}
