/*
 * Turns numbers, status codes, GUIDs and UTF-16 text into strings for reports. StatusName and
 * GuidName look for a name first and fall back to the number or the registry form. GuidText also
 * supplies the keys of the name table, so NameGuid and GuidName meet on the same text.
 */
#include "core/Format.h"

#include <cstdio>
#include <map>

#include "Pi/PiHob.h"
#include "Protocol/DriverBinding.h"
#include "Protocol/LoadedImage.h"
#include "Uefi/UefiTables.h"

namespace emu {

// Digits is a minimum, counted without the 0x: Hex(0x1F, 4) gives 0x001F, and 0 digits adds no
// padding.
std::string Hex(uint64_t Value, int Digits) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%0*llX", Digits, (unsigned long long)Value);
  return Text;
}

std::string StatusName(EFI_STATUS Status) {
  static const std::map<EFI_STATUS, const char*> Names = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_TIMEOUT, "EFI_TIMEOUT"},
      {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
      {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
      {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
      {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
  };
  auto It = Names.find(Status);
  return It != Names.end() ? It->second : Hex(Status);
}

std::string GuidText(const EFI_GUID& G) {
  char Text[48];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::string Narrow(const CHAR16* Text) {
  std::string Out;
  if (Text == nullptr) return "<null>";
  // One '?' stands for one UTF-16 unit outside ASCII, so a surrogate pair prints as two.
  for (; *Text != 0; ++Text) Out += (*Text < 0x80) ? char(*Text) : '?';
  return Out;
}

// Widens char by char without decoding, so only ASCII text is sure to come out as the same
// characters.
std::u16string Wide(const std::string& Text) { return std::u16string(Text.begin(), Text.end()); }

namespace {

// The table is built on the first call and then shared by NameGuid and GuidName.
std::map<std::string, std::string>& Names() {
  static std::map<std::string, std::string> Table = {
      {GuidText(gEfiHobListGuid), "HobList"},
      {GuidText(gEfiLoadedImageProtocolGuid), "EFI_LOADED_IMAGE_PROTOCOL"},
      {GuidText(gEfiDriverBindingProtocolGuid), "EFI_DRIVER_BINDING_PROTOCOL"},
      {GuidText(gEfiEventReadyToBootGuid), "ReadyToBoot"},
      {GuidText(gEfiEventExitBootServicesGuid), "ExitBootServices"},
      {GuidText(gEfiEventVirtualAddressChangeGuid), "VirtualAddressChange"},
      {GuidText(gEfiGlobalVariableGuid), "EFI_GLOBAL_VARIABLE"},
  };
  return Table;
}

}  // namespace

// A later name for a GUID replaces the earlier one, the built-in names included.
void NameGuid(const EFI_GUID& Guid, std::string Name) { Names()[GuidText(Guid)] = std::move(Name); }

std::string GuidName(const EFI_GUID& Guid) {
  auto It = Names().find(GuidText(Guid));
  return It != Names().end() ? It->second : GuidText(Guid);
}

}  // namespace emu
