// Where the driver finds a controller's firmware, for code outside the driver that must name it
// alike: the firmware volume file that carries an image, the variable that selects the closing
// command, and the file names that a controller's version yields.
#pragma once

#include "Uefi/UefiTypes.h"

// The firmware file whose user-interface and raw sections carry an image in a firmware volume.
constexpr EFI_GUID VantrelFirmwareFileGuid = {0x4F1DA437, 0xD286, 0x4C22,
                                             {0x88, 0xCB, 0x44, 0x15, 0xE7, 0x99, 0x9F, 0x81}};
// The vendor GUID of the "SADS" variable that selects the closing command.
constexpr EFI_GUID SadsVariableGuid = {0x42780DD5, 0x9A7D, 0x404C, {0x80, 0xE4, 0x7F, 0x70, 0x94, 0x36, 0x03, 0x94}};

// The version the controller states in its answer to 0xFC05.
constexpr UINTN FirmwareVersionBytes = 9;

// The name of a firmware file: each version byte as two upper-case hexadecimal digits, then
// Extension (u".bin" for the image, u".sfi" for the other form). Name holds NameChars characters
// with the terminating zero; a name that does not fit is cut short there.
inline VOID FirmwareFileName(const UINT8* Version, const CHAR16* Extension, CHAR16* Name, UINTN NameChars) {
  if (NameChars == 0) return;
  UINTN At = 0;
  auto Put = [&](CHAR16 C) {
    if (At + 1 < NameChars) Name[At++] = C;
  };
  for (UINTN I = 0; I < FirmwareVersionBytes; ++I) {
    Put(u"0123456789ABCDEF"[Version[I] >> 4]);
    Put(u"0123456789ABCDEF"[Version[I] & 0x0F]);
  }
  for (; *Extension != 0; ++Extension) Put(*Extension);
  Name[At] = 0;
}
