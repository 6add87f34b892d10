// Components around SetupOptionsPei that lie outside this system: the message service, the byte
// store (whose contents outlive a boot) and the trigger of the pad step.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Ppi/PlatformServicePpis.h"

namespace emu {

class Platform;

// Installs MessageServicePpi and records every message sent through its fourth function.
class MessageServiceDouble {
 public:
  struct Message {
    uint8_t Channel, Command, Subcommand;
    std::vector<uint8_t> Bytes;
    uint32_t Flags;
    uint8_t ResultOnEntry;  // what the caller preset its result byte to
  };
  explicit MessageServiceDouble(Platform& Platform);
  EFI_STATUS Install();
  EFI_STATUS Answer = EFI_SUCCESS;
  std::vector<Message> Messages;

 private:
  struct Instance {
    MessageServicePpi Ppi;
    MessageServiceDouble* Owner;
  };
  static EFI_STATUS EFIAPI SendMessage(MessageServicePpi* This, UINT8 Channel, UINT8 Command, UINT8 Subcommand,
                                       UINT8* Message, UINT32 Size, UINT32 Flags, UINT8* Result);
  Platform& Platform_;
  Instance Instance_;
  EFI_PEI_PPI_DESCRIPTOR Descriptor_;
};

// What the byte store holds; it lives outside any one platform, as flash outlives a boot.
struct ByteStoreContents {
  std::map<UINTN, uint8_t> Bytes;  // unwritten locations read 0
  unsigned Reads = 0;
  unsigned Writes = 0;
};

// Installs ByteStorePpi over contents that persist across emulated boots.
class ByteStoreDouble {
 public:
  ByteStoreDouble(Platform& Platform, ByteStoreContents& Contents);
  EFI_STATUS Install();

 private:
  struct Instance {
    ByteStorePpi Ppi;
    ByteStoreDouble* Owner;
  };
  static EFI_STATUS EFIAPI ReadByte(ByteStorePpi* This, UINTN Index, UINT8* Value);
  static EFI_STATUS EFIAPI WriteByte(ByteStorePpi* This, UINTN Index, UINT8 Value);
  Platform& Platform_;
  ByteStoreContents& Contents_;
  Instance Instance_;
  EFI_PEI_PPI_DESCRIPTOR Descriptor_;
};

// Installs PadStepTriggerPpi, whose functions nobody calls.
class PadStepTriggerDouble {
 public:
  explicit PadStepTriggerDouble(Platform& Platform);
  EFI_STATUS Install();

 private:
  Platform& Platform_;
  PadStepTriggerPpi Ppi_;
  EFI_PEI_PPI_DESCRIPTOR Descriptor_;
};

}  // namespace emu
