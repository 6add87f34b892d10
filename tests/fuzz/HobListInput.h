// The HOB list as fuzz input: a well-formed list (types, GUIDs, lengths in multiples of 8 and the
// end marker, as the PEI core lays it out) whose contents are the input's. Shared by the targets
// that feed RecordRelayDxe a HOB list, the host build's and the shipped image's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Pi/PiHob.h"
#include "RecordRelayProtocol.h"

// Each HOB takes a kind byte, a length byte and as many content bytes as it holds (zeros once the
// input runs out): kind bit 7 makes a GUID HOB, bit 6 names RecordListHob (else a GUID one bit
// away from it), and the length counts 8-byte units beyond the header and GUID.
inline std::vector<uint8_t> BuildHobList(const uint8_t* Data, size_t Size) {
  std::vector<uint8_t> List;
  size_t At = 0;
  for (int Hobs = 0; Hobs < 8 && At + 2 <= Size; ++Hobs) {
    const uint8_t Kind = Data[At], Units = Data[At + 1];
    At += 2;
    const bool Guid = Kind & 0x80;
    const size_t Fixed = Guid ? sizeof(EFI_HOB_GUID_TYPE) : sizeof(EFI_HOB_GENERIC_HEADER);
    const size_t Length = Fixed + 8 * (Guid ? Units : Units % 16);
    const size_t Start = List.size();
    List.resize(Start + Length);
    EFI_HOB_GENERIC_HEADER Header = {Guid ? EFI_HOB_TYPE_GUID_EXTENSION : UINT16(1 + Kind % 3), UINT16(Length), 0};
    std::memcpy(&List[Start], &Header, sizeof(Header));
    if (Guid) {
      EFI_GUID Name = gRecordListHobGuid;
      if (!(Kind & 0x40)) reinterpret_cast<uint8_t*>(&Name)[Kind & 15] ^= 1;
      std::memcpy(&List[Start + sizeof(Header)], &Name, sizeof(Name));
    }
    const size_t Content = std::min(Length - Fixed, Size - At);
    if (Content != 0) std::memcpy(&List[Start + Fixed], Data + At, Content);
    At += Content;
  }
  const EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  const size_t Start = List.size();
  List.resize(Start + sizeof(End));
  std::memcpy(&List[Start], &End, sizeof(End));
  return List;
}

