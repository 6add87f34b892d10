/*
 * Flattens page-based relocation blocks into a list of single addresses, and shifts one word by
 * the distance an image moved. Neither function checks where an address lies.
 */
#include "Relocations.h"

#include <cstdio>
#include <cstring>

namespace te {

std::string ReadRelocationBlocks(const uint8_t* Blocks, uint64_t Size, std::vector<Relocation>& Out) {
  for (uint64_t Offset = 0; Offset < Size;) {
    if (Size - Offset < 8) return "truncated relocation block";
    uint32_t Page = 0, BlockSize = 0;
    std::memcpy(&Page, Blocks + Offset, 4);
    std::memcpy(&BlockSize, Blocks + Offset + 4, 4);
    // BlockSize counts its own 8-byte header; a zero would leave Offset standing still and loop
    // forever.
    if (BlockSize < 8 || BlockSize % 2 != 0 || BlockSize > Size - Offset) {
      char At[24];
      std::snprintf(At, sizeof(At), "0x%llX", (unsigned long long)Offset);
      return std::string("relocation block at directory offset ") + At + " has a bad size";
    }
    for (uint64_t E = Offset + 8; E < Offset + BlockSize; E += 2) {
      uint16_t Entry = 0;
      std::memcpy(&Entry, Blocks + E, 2);
      uint8_t Type = Entry >> 12;
      if (Type == RelocationAbsolute) continue;
      if (Type != RelocationHighLow && Type != RelocationDir64) return "relocation of unknown type " + std::to_string(Type);
      // Entry 0x3004 in page 0x1000 becomes type 3 at RVA 0x1004.
      Out.push_back({Page + (Entry & 0xFFFu), Type});
    }
    Offset += BlockSize;
  }
  return "";
}

void Relocate(uint8_t* Word, uint8_t Type, uint64_t Delta) {
  const unsigned Width = RelocationWidth(Type);
  uint64_t V = 0;
  std::memcpy(&V, Word, Width);
  // A 4-byte word keeps only the low 32 bits of the sum, so a downward move works as a two's
  // complement Delta.
  V += Delta;
  std::memcpy(Word, &V, Width);
}

}  // namespace te
