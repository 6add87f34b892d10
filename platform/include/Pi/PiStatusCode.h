// Status codes: the report types and data layout, the DXE and MM report protocols, and the
// handler-registration interfaces of the PEI, DXE and MM routers.
#pragma once

#include "Pi/PiPeiServices.h"

using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// The low byte of a type tells what kind of report it is; higher bits carry other information such
// as severity, so mask before comparing: 0x90000002 & 0xFF gives 2, an error code.
constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_TYPE_MASK = 0x000000FF;
constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
// The kinds are numbers, not flags. 3 has the bits of both 1 and 2, so a test with & would take a
// debug code for a progress or error code; compare the masked value for equality.
constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;
constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_UNSPECIFIED = 0x03000000;

// Prefix of the optional data of a report. The payload starts HeaderSize bytes from the start of
// the struct, and Type tells the reader how to interpret it, so check Type before casting to a
// larger struct.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;  // bytes after the header
  EFI_GUID Type;
};
// 2 + 2 + 16 bytes with no padding.
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);

// Data of type gEfiStatusCodeDataTypeStringGuid: the string is referenced, not embedded.
constexpr EFI_GUID gEfiStatusCodeDataTypeStringGuid = {0x92D11080, 0x496F, 0x4D95, {0xBE, 0x7E, 0x03, 0x74, 0x88, 0x38, 0x2B, 0x0A}};
using EFI_STRING_TYPE = UINT32;
constexpr EFI_STRING_TYPE EfiStringAscii = 0;
constexpr EFI_STRING_TYPE EfiStringUnicode = 1;
constexpr EFI_STRING_TYPE EfiStringToken = 2;
struct EFI_STATUS_CODE_STRING_DATA {
  EFI_STATUS_CODE_DATA DataHeader;
  // Selects the valid member of String: EfiStringAscii for Ascii, EfiStringUnicode for Unicode,
  // EfiStringToken for Hii. Reading another member would take a token's handle for a text pointer.
  EFI_STRING_TYPE StringType;
  union {
    const CHAR8* Ascii;
    const CHAR16* Unicode;
    struct {
      VOID* Handle;
      UINT16 Token;
    } Hii;
  } String;
};
#if defined(__x86_64__)
// Hii is the largest member: 8 + 2 bytes, padded to 16, so 24 + 16 = 40. With a 20-byte header,
// the payload is then 20 bytes.
static_assert(sizeof(EFI_STATUS_CODE_STRING_DATA) == 40);
static_assert(__builtin_offsetof(EFI_STATUS_CODE_STRING_DATA, String) == 24);
#else
// Here Hii takes 4 + 2 bytes, padded to 8, so 24 + 8 = 32. String starts at 24 in both layouts,
// since 20 + 4 is already aligned for either pointer size.
static_assert(sizeof(EFI_STATUS_CODE_STRING_DATA) == 32);
static_assert(__builtin_offsetof(EFI_STATUS_CODE_STRING_DATA, String) == 24);
#endif

// PEI: the ReportStatusCode slot of the PEI services table.
using EFI_PEI_REPORT_STATUS_CODE = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE Type,
                                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                       const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data);

// DXE: the status code runtime protocol.
constexpr EFI_GUID gEfiStatusCodeRuntimeProtocolGuid = {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
// ReportStatusCode takes no This pointer, unlike the MM protocol below, so the two function
// pointers are not interchangeable.
struct EFI_STATUS_CODE_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                       const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data);
};

// MM: the status code protocol of the SMM protocol database.
constexpr EFI_GUID gEfiMmStatusCodeProtocolGuid = {0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};
struct EFI_MM_STATUS_CODE_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)(const EFI_MM_STATUS_CODE_PROTOCOL* This, EFI_STATUS_CODE_TYPE Type,
                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
                                       EFI_STATUS_CODE_DATA* Data);
};

// The routers' handler registration, for whoever writes reports somewhere.
constexpr EFI_GUID gEfiPeiRscHandlerPpiGuid = {0x0065D394, 0x9951, 0x4144, {0x82, 0xA3, 0x0A, 0xFC, 0x85, 0x79, 0xC2, 0x51}};
using EFI_PEI_RSC_HANDLER_CALLBACK = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE Type,
                                                         EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                         const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data);
struct EFI_PEI_RSC_HANDLER_PPI {
  EFI_STATUS(EFIAPI* Register)(EFI_PEI_RSC_HANDLER_CALLBACK Callback);
  // The callback pointer is the only thing that identifies a registration, so pass the same
  // function that was given to Register.
  EFI_STATUS(EFIAPI* Unregister)(EFI_PEI_RSC_HANDLER_CALLBACK Callback);
};

constexpr EFI_GUID gEfiRscHandlerProtocolGuid = {0x86212936, 0x0E76, 0x41C8, {0xA0, 0x3A, 0x2A, 0xF2, 0xFC, 0x1C, 0x39, 0xE2}};
using EFI_RSC_HANDLER_CALLBACK = EFI_STATUS(EFIAPI*)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                     UINT32 Instance, EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data);
struct EFI_RSC_HANDLER_PROTOCOL {
  // Tpl states the task priority level at which the callback is to run, which limits the services
  // it may call.
  EFI_STATUS(EFIAPI* Register)(EFI_RSC_HANDLER_CALLBACK Callback, EFI_TPL Tpl);
  EFI_STATUS(EFIAPI* Unregister)(EFI_RSC_HANDLER_CALLBACK Callback);
};

constexpr EFI_GUID gEfiMmRscHandlerProtocolGuid = {0x2FF29FA7, 0x5E80, 0x4ED9, {0xB3, 0x80, 0x01, 0x7D, 0x3C, 0x55, 0x4F, 0xF4}};
using EFI_MM_RSC_HANDLER_CALLBACK = EFI_STATUS(EFIAPI*)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                        UINT32 Instance, EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data);
// Register has no Tpl argument here, although the callback type has the same signature as the DXE
// one. The compiler therefore accepts a callback written for either router, but not one router's
// Register in place of the other's.
struct EFI_MM_RSC_HANDLER_PROTOCOL {
  EFI_STATUS(EFIAPI* Register)(EFI_MM_RSC_HANDLER_CALLBACK Callback);
  EFI_STATUS(EFIAPI* Unregister)(EFI_MM_RSC_HANDLER_CALLBACK Callback);
};
