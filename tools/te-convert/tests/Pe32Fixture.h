// A small PE32 image as a linker for PEI writes it: headers, .text with two HIGHLOW slots and
// one DIR64 slot that the relocation table names, and .reloc. Knobs make the variants that must
// be refused.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace pe32fixture {

struct Options {
  uint32_t SectionAlignment = 0x100, FileAlignment = 0x100;
  uint32_t ImageBase = 0x10000;
  bool TextAwayFromItsAddress = false;  // .text's file data not at its RVA
  bool Debug = false;                   // a debug directory
  uint32_t DirectoryCount = 16;
  bool Plus = false;            // PE32+ (64-bit optional header)
  bool RelocsStripped = false;  // the file header says relocations were stripped
};

// Where things are, for checks.
constexpr uint32_t TextRva = 0x200, RelocRva = 0x300, Size = 0x400;
constexpr uint32_t Slots[] = {TextRva + 0x10, TextRva + 0x20};  // HIGHLOW: ImageBase + TextRva + 4, + 8
constexpr uint32_t Slot64 = TextRva + 0x30;                    // DIR64: ImageBase + TextRva + 12
constexpr uint32_t EntryRva = TextRva;

inline void Put16(std::vector<uint8_t>& B, size_t At, uint16_t V) { std::memcpy(&B[At], &V, 2); }
inline void Put32(std::vector<uint8_t>& B, size_t At, uint32_t V) { std::memcpy(&B[At], &V, 4); }
inline void Put64(std::vector<uint8_t>& B, size_t At, uint64_t V) { std::memcpy(&B[At], &V, 8); }

inline std::vector<uint8_t> Make(const Options& O = {}) {
  std::vector<uint8_t> B(Size, 0);
  B[0] = 'M';
  B[1] = 'Z';
  const uint32_t Pe = 0x40, Opt = Pe + 24, OptSize = O.Plus ? 0xF0 : 0xE0, SecTable = Opt + OptSize;
  const uint32_t Dirs = Opt + (O.Plus ? 112 : 96);
  Put32(B, 0x3C, Pe);
  Put32(B, Pe, 0x00004550);
  Put16(B, Pe + 4, O.Plus ? 0x8664 : 0x014C);
  Put16(B, Pe + 6, 2);
  Put16(B, Pe + 20, OptSize);
  Put16(B, Pe + 22, uint16_t((O.Plus ? 0x0022 : 0x0102) | (O.RelocsStripped ? 1 : 0)));
  Put16(B, Opt, O.Plus ? 0x20B : 0x10B);
  Put32(B, Opt + 16, EntryRva);
  Put32(B, Opt + 20, TextRva);
  if (O.Plus) Put64(B, Opt + 24, O.ImageBase);
  else Put32(B, Opt + 28, O.ImageBase);
  Put32(B, Opt + 32, O.SectionAlignment);
  Put32(B, Opt + 36, O.FileAlignment);
  Put32(B, Opt + 56, Size);
  Put32(B, Opt + 60, TextRva);
  Put16(B, Opt + 68, 11);
  Put32(B, Dirs - 4, O.DirectoryCount);
  Put32(B, Dirs + 5 * 8, RelocRva);
  Put32(B, Dirs + 5 * 8 + 4, 16);
  if (O.Debug) {
    Put32(B, Dirs + 6 * 8, TextRva + 0x80);
    Put32(B, Dirs + 6 * 8 + 4, 28);
  }
  auto Section = [&](int I, const char* Name, uint32_t Rva, uint32_t FileAt) {
    uint32_t At = SecTable + I * 40;
    std::memcpy(&B[At], Name, std::strlen(Name));
    Put32(B, At + 8, 0x100);
    Put32(B, At + 12, Rva);
    Put32(B, At + 16, 0x100);
    Put32(B, At + 20, FileAt);
  };
  Section(0, ".text", TextRva, O.TextAwayFromItsAddress ? RelocRva : TextRva);
  Section(1, ".reloc", RelocRva, RelocRva);
  Put32(B, Slots[0], O.ImageBase + TextRva + 4);
  Put32(B, Slots[1], O.ImageBase + TextRva + 8);
  Put64(B, Slot64, uint64_t(O.ImageBase) + TextRva + 12);
  Put32(B, RelocRva, 0);  // page 0
  Put32(B, RelocRva + 4, 16);
  Put16(B, RelocRva + 8, uint16_t(3 << 12 | Slots[0]));
  Put16(B, RelocRva + 10, uint16_t(3 << 12 | Slots[1]));
  Put16(B, RelocRva + 12, uint16_t(10 << 12 | Slot64));
  Put16(B, RelocRva + 14, 0);  // padding entry
  return B;
}

}  // namespace pe32fixture
