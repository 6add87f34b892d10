// PPIs that components outside this system install and SetupOptionsPei uses: a message
// service, a byte store whose contents outlive the boot, and a trigger whose installation
// starts the pad step. Only the slots named here are called; the others keep their place.
#pragma once

#include "Pi/PiPeiServices.h"

constexpr EFI_GUID gMessageServicePpiGuid = {
    0x8122CEBD, 0xF4FD, 0x4EA8, {0x97, 0x6C, 0xF0, 0x03, 0xAD, 0xDC, 0x4C, 0xB4}};
constexpr EFI_GUID gByteStorePpiGuid = {0xCCBF2786, 0xCD6C, 0x4308, {0xBD, 0xFA, 0x62, 0x58, 0x70, 0xCE, 0xBF, 0x81}};
constexpr EFI_GUID gPadStepTriggerPpiGuid = {
    0x12025686, 0x3984, 0x466C, {0x98, 0x0B, 0x8B, 0x5E, 0x89, 0xDA, 0x03, 0x19}};

struct MessageServicePpi {
  VOID* Function1;
  VOID* Function2;
  VOID* Function3;
  // Sends Size bytes of Message to (Channel, Command, Subcommand); Result receives the reply code.
  EFI_STATUS(EFIAPI* SendMessage)(MessageServicePpi* This, UINT8 Channel, UINT8 Command, UINT8 Subcommand,
                                  UINT8* Message, UINT32 Size, UINT32 Flags, UINT8* Result);
};

struct ByteStorePpi {
  VOID* Function1;
  EFI_STATUS(EFIAPI* ReadByte)(ByteStorePpi* This, UINTN Index, UINT8* Value);
  EFI_STATUS(EFIAPI* WriteByte)(ByteStorePpi* This, UINTN Index, UINT8 Value);
};

struct PadStepTriggerPpi {
  VOID* Function1;
};

#if defined(__x86_64__)
static_assert(sizeof(MessageServicePpi) == 32 && __builtin_offsetof(MessageServicePpi, SendMessage) == 24);
static_assert(sizeof(ByteStorePpi) == 24 && __builtin_offsetof(ByteStorePpi, ReadByte) == 8 &&
              __builtin_offsetof(ByteStorePpi, WriteByte) == 16);
static_assert(sizeof(PadStepTriggerPpi) == 8);
#else
static_assert(sizeof(MessageServicePpi) == 16 && __builtin_offsetof(MessageServicePpi, SendMessage) == 12);
static_assert(sizeof(ByteStorePpi) == 12 && __builtin_offsetof(ByteStorePpi, ReadByte) == 4 &&
              __builtin_offsetof(ByteStorePpi, WriteByte) == 8);
static_assert(sizeof(PadStepTriggerPpi) == 4);
#endif
