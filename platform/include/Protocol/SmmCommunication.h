// EFI_SMM_COMMUNICATION_PROTOCOL: in the boot-services database, hands a buffer to the SMI
// handler registered for the GUID in the buffer's header and raises the SMI that runs it.
#pragma once

#include "Uefi/UefiTables.h"

constexpr EFI_GUID gEfiSmmCommunicationProtocolGuid = {0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

// Starts the buffer. The SMI handler registered for HeaderGuid gets Data as its communication
// buffer and MessageLength as its size.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[1];
};

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  // CommSize: the whole buffer, header included; null takes the header plus its MessageLength.
  EFI_STATUS(EFIAPI* Communicate)(const EFI_SMM_COMMUNICATION_PROTOCOL* This, VOID* CommBuffer, UINTN* CommSize);
};
static_assert(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == sizeof(void*));
static_assert(EFI_OFFSET(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16);
#if defined(__x86_64__)
static_assert(EFI_OFFSET(EFI_SMM_COMMUNICATE_HEADER, Data) == 24);
#else
static_assert(EFI_OFFSET(EFI_SMM_COMMUNICATE_HEADER, Data) == 20);
#endif
