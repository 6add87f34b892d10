// Small text helpers shared by the emulator's reports.
#pragma once

#include <cstdint>
#include <string>

#include "Uefi/UefiTypes.h"

namespace emu {

std::string Hex(uint64_t Value, int Digits = 0);
std::string StatusName(EFI_STATUS Status);
std::string GuidText(const EFI_GUID& Guid);
std::string Narrow(const CHAR16* Text);
std::u16string Wide(const std::string& Text);

// Names that make a trace readable; unknown GUIDs print in registry form.
void NameGuid(const EFI_GUID& Guid, std::string Name);
std::string GuidName(const EFI_GUID& Guid);

}  // namespace emu
