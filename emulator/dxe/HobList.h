// Builds the HOB list that the pre-memory phase hands to DXE: a hand-off table, the GUID HOBs a
// scenario asks for, and the end-of-list HOB.
#pragma once

#include <cstdint>
#include <vector>

#include "Uefi/UefiTypes.h"

namespace emu {

class HobListBuilder {
 public:
  // Data is placed right after the 24-byte GUID HOB header; the HOB is padded to 8 bytes.
  HobListBuilder& AddGuidHob(const EFI_GUID& Name, const std::vector<uint8_t>& Data);
  // A HOB of another type, for lists that a walk must step over.
  HobListBuilder& AddHob(uint16_t Type, uint16_t Length);
  std::vector<uint8_t> Build() const;

 private:
  std::vector<uint8_t> Body_;
};

}  // namespace emu
