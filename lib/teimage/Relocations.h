// Base relocations, as PE32, PE32+ and TE images carry them: the blocks read, and a relocation
// applied when an image moves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TeImage.h"

namespace te {

constexpr uint8_t RelocationAbsolute = 0, RelocationHighLow = 3, RelocationDir64 = 10;

// The bytes a relocation of Type fixes: 4 (HIGHLOW) or 8 (DIR64).
constexpr unsigned RelocationWidth(uint8_t Type) { return Type == RelocationHighLow ? 4 : 8; }

// Reads the relocation blocks in Blocks[0, Size) (the base relocation directory's bytes): every
// entry but the padding, as its RVA and type, in order. Returns an empty string, else a one-line
// reason: a block that runs past the directory or has a bad size, or a type other than HIGHLOW
// and DIR64. Where the entries point is the caller's to check.
std::string ReadRelocationBlocks(const uint8_t* Blocks, uint64_t Size, std::vector<Relocation>& Out);

// Adds Delta to the word a relocation of Type fixes at Word, at the relocation's width.
void Relocate(uint8_t* Word, uint8_t Type, uint64_t Delta);

}  // namespace te
