/*
 * Lays HOBs end to end as bytes: the Add methods append to Body_, and Build copies it between a
 * hand-off table and an end marker, leaving the builder reusable.
 */
#include "dxe/HobList.h"

#include <cstring>

#include "Pi/PiHob.h"
#include "core/Defect.h"

namespace emu {

namespace {

void Append(std::vector<uint8_t>& Out, const void* Data, size_t Size) {
  const auto* Bytes = static_cast<const uint8_t*>(Data);
  Out.insert(Out.end(), Bytes, Bytes + Size);
}

}  // namespace

HobListBuilder& HobListBuilder::AddGuidHob(const EFI_GUID& Name, const std::vector<uint8_t>& Data) {
  // Rounds up to a multiple of 8: 24 header bytes and 5 of data give 29, plus 7 is 36, masked to
  // 32.
  size_t Length = (sizeof(EFI_HOB_GUID_TYPE) + Data.size() + 7) & ~size_t(7);
  // The largest multiple of 8 that fits in 16 bits.
  if (Length > 0xFFF8) RaiseDefect("GUID HOB data too large for a 16-bit HOB length");
  EFI_HOB_GUID_TYPE Header{{EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)Length, 0}, Name};
  Append(Body_, &Header, sizeof(Header));
  Append(Body_, Data.data(), Data.size());
  Body_.resize(Body_.size() + Length - sizeof(Header) - Data.size(), 0);
  return *this;
}

HobListBuilder& HobListBuilder::AddHob(uint16_t Type, uint16_t Length) {
  // A walk advances by this length, so zero would never move on.
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || Length % 8 != 0) RaiseDefect("malformed HOB length");
  EFI_HOB_GENERIC_HEADER Header{Type, Length, 0};
  Append(Body_, &Header, sizeof(Header));
  Body_.resize(Body_.size() + Length - sizeof(Header), 0);
  return *this;
}

std::vector<uint8_t> HobListBuilder::Build() const {
  std::vector<uint8_t> Out;
  EFI_HOB_HANDOFF_INFO_TABLE Handoff{};
  Handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(Handoff), 0};
  Handoff.Version = 9;
  Append(Out, &Handoff, sizeof(Handoff));
  Append(Out, Body_.data(), Body_.size());
  EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  Append(Out, &End, sizeof(End));
  return Out;
}

}  // namespace emu
