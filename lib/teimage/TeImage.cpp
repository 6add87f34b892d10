/*
 * Reads TE and PE headers out of raw bytes through a bounds-checked copy, and turns a PE image
 * into a TE one. The conversion parses the PE headers, refuses what the smaller header cannot
 * express, puts a TE header in place of everything ahead of the section table, and runs the result
 * through the TE parser before reporting success. The parsers reset their output first and fill it
 * as they go, so a failed parse can leave it partly filled.
 */
#include "TeImage.h"

#include "Relocations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace te {

namespace {

template <typename T>
bool ReadAt(std::span<const uint8_t> Bytes, uint64_t Offset, T& Out) {
  // Subtracts only once Offset is known to be within the data, so a huge Offset cannot wrap a sum.
  // Out is left alone on failure.
  if (Offset > Bytes.size() || Bytes.size() - Offset < sizeof(T)) return false;
  std::memcpy(&Out, Bytes.data() + Offset, sizeof(T));
  return true;
}

std::string Hex(uint64_t V) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", (unsigned long long)V);
  return Text;
}

}  // namespace

std::string ParseTe(const std::vector<uint8_t>& Bytes, TeImage& Out) {
  Out = TeImage{};
  if (!ReadAt(Bytes, 0, Out.Header)) return "file shorter than a TE header";
  const TeHeader& H = Out.Header;
  if (H.Signature != TeSignature) return "no TE signature";
  if (H.StrippedSize < sizeof(TeHeader)) return "stripped size smaller than the TE header";
  for (unsigned I = 0; I < H.NumberOfSections; ++I) {
    SectionHeader S;
    if (!ReadAt(Bytes, sizeof(TeHeader) + I * sizeof(SectionHeader), S)) return "section table runs past the file";
    if (S.SizeOfRawData != 0) {
      // With StrippedSize 0x200, a pointer of 0x1000 is file offset 0xE28. A pointer below
      // StrippedSize wraps here, which the first half of the next test catches.
      uint64_t Start = uint64_t(S.PointerToRawData) - H.StrippedSize + sizeof(TeHeader);
      if (S.PointerToRawData < H.StrippedSize || Start + S.SizeOfRawData > Bytes.size())
        return "section " + std::string(S.Name, strnlen(S.Name, 8)) + " lies outside the file";
    }
    Out.Sections.push_back(S);
  }
  // Uses the larger size because a section can have a zero-filled tail beyond its file bytes, or
  // file padding beyond its VirtualSize.
  auto InSection = [&](uint32_t Rva) {
    for (const auto& S : Out.Sections)
      if (Rva >= S.VirtualAddress && Rva < S.VirtualAddress + std::max(S.VirtualSize, S.SizeOfRawData)) return true;
    return false;
  };
  if (!InSection(H.AddressOfEntryPoint)) return "entry point " + Hex(H.AddressOfEntryPoint) + " is in no section";

  const DataDirectory& R = H.BaseRelocation;
  if (R.Size != 0) {
    uint64_t Offset = Out.FileOffset(R.VirtualAddress);
    uint64_t End = Offset + R.Size;
    // An address below StrippedSize makes Offset wrap, so it is refused before any block is read
    // through Offset.
    if (R.VirtualAddress < H.StrippedSize || End > Bytes.size()) return "relocation directory lies outside the file";
    std::vector<Relocation> Found;
    std::string Problem = ReadRelocationBlocks(Bytes.data() + Offset, R.Size, Found);
    if (!Problem.empty()) return Problem;
    for (const Relocation& Each : Found) {
      // Being in a section is not enough, since a zero-filled tail may have no file bytes to fix.
      // With StrippedSize 0x200, the lowest RVA the second test lets through is 0x1D8, which is
      // file offset 0.
      if (!InSection(Each.Rva)) return "relocation at " + Hex(Each.Rva) + " is in no section";
      // Its target, as a loader or rebaser finds it, must lie wholly inside the file: an RVA
      // in the stripped headers would reach in front of the image.
      if (uint64_t(Each.Rva) + sizeof(TeHeader) < H.StrippedSize ||
          Out.FileOffset(Each.Rva) + RelocationWidth(Each.Type) > Bytes.size())
        return "relocation at " + Hex(Each.Rva) + " lies outside the image";
      Out.Relocations.push_back(Each);
    }
  }
  Out.Bytes = Bytes;
  return "";
}

std::string ParsePeHeaders(std::span<const uint8_t> Pe, PeHeaders& Out) {
  Out = PeHeaders{};
  uint16_t Mz = 0;
  uint32_t PeOffset = 0, Signature = 0;
  if (!ReadAt(Pe, 0, Mz) || Mz != 0x5A4D) return "not a PE image (no MZ header)";
  if (!ReadAt(Pe, 0x3C, PeOffset) || !ReadAt(Pe, PeOffset, Signature) || Signature != 0x00004550)
    return "not a PE image (no PE signature)";
  uint16_t OptionalSize = 0, Magic = 0;
  // These results go unchecked: a field past the end of the data keeps the zero from the reset
  // above.
  ReadAt(Pe, PeOffset + 4, Out.Machine);
  ReadAt(Pe, PeOffset + 6, Out.NumberOfSections);
  ReadAt(Pe, PeOffset + 20, OptionalSize);
  ReadAt(Pe, PeOffset + 22, Out.Characteristics);
  const uint64_t Optional = PeOffset + 24;
  Out.OptionalHeader = Optional;
  Out.SizeOfOptionalHeader = OptionalSize;
  if (!ReadAt(Pe, Optional, Magic)) return "truncated optional header";
  if (Magic != 0x10B && Magic != 0x20B) return "unknown optional header magic " + Hex(Magic);
  Out.Plus = Magic == 0x20B;
  ReadAt(Pe, Optional + 16, Out.AddressOfEntryPoint);
  ReadAt(Pe, Optional + 20, Out.BaseOfCode);
  // PE32 has a 4-byte field at 24 and a 4-byte base at 28, PE32+ an 8-byte base at 24. Both end at
  // 32, so the reads from 32 to 68 serve either format.
  if (Out.Plus) {
    ReadAt(Pe, Optional + 24, Out.ImageBase);
  } else {
    uint32_t Base32 = 0;
    ReadAt(Pe, Optional + 28, Base32);
    Out.ImageBase = Base32;
  }
  ReadAt(Pe, Optional + 32, Out.SectionAlignment);
  ReadAt(Pe, Optional + 36, Out.FileAlignment);
  ReadAt(Pe, Optional + 56, Out.SizeOfImage);
  ReadAt(Pe, Optional + 60, Out.SizeOfHeaders);
  ReadAt(Pe, Optional + 68, Out.Subsystem);
  uint32_t& DirectoryCount = Out.NumberOfRvaAndSizes;
  // Four stack and heap sizes grow from 4 to 8 bytes in PE32+, which moves the directories by 16.
  const uint64_t Directories = Optional + (Out.Plus ? 112 : 96);
  ReadAt(Pe, Optional + (Out.Plus ? 108 : 92), DirectoryCount);
  // A directory is present only when the count exceeds its index. In PE32+, base relocations (5)
  // sit at Optional + 152 and debug (6) at Optional + 160.
  if (DirectoryCount > 5) ReadAt(Pe, Directories + 5 * 8, Out.BaseRelocation);
  if (DirectoryCount > 6) ReadAt(Pe, Directories + 6 * 8, Out.Debug);
  Out.SectionTable = Optional + OptionalSize;
  return "";
}

std::string ConvertPeToTe(const std::vector<uint8_t>& Pe, std::vector<uint8_t>& Te) {
  PeHeaders P;
  std::string Problem = ParsePeHeaders(Pe, P);
  if (!Problem.empty()) return Problem;
  const uint64_t SectionTable = P.SectionTable;
  if (SectionTable > Pe.size()) return "headers run past the end of the file";
  // This offset becomes the 16-bit StrippedSize, and the section count and subsystem shrink to 8
  // bits, so larger values are refused rather than cut short by the casts below.
  if (SectionTable > 0xFFFF) return "headers too large for a TE image";
  if (P.NumberOfSections > 0xFF) return "too many sections for a TE image";
  if (P.Subsystem > 0xFF) return "subsystem does not fit a TE header";
  if (P.SectionAlignment != P.FileAlignment)
    return "section alignment " + Hex(P.SectionAlignment) + " differs from file alignment " + Hex(P.FileAlignment) +
           "; a TE image needs file offsets equal to addresses";
  for (unsigned I = 0; I < P.NumberOfSections; ++I) {
    SectionHeader S;
    if (!ReadAt(Pe, SectionTable + I * sizeof(SectionHeader), S)) return "truncated section table";
    // A TE address is turned into a file offset from its RVA alone, so the two must agree. A
    // section without file bytes may carry any pointer.
    if (S.SizeOfRawData != 0 && S.PointerToRawData != S.VirtualAddress)
      return "section " + std::string(S.Name, strnlen(S.Name, 8)) + " has a file offset other than its address";
  }
  if (P.Debug.Size != 0) return "image carries debug data; link it with -debug:none";

  TeHeader H{};
  H.Signature = TeSignature;
  H.Machine = P.Machine;
  H.NumberOfSections = (uint8_t)P.NumberOfSections;
  H.Subsystem = (uint8_t)P.Subsystem;
  H.StrippedSize = (uint16_t)SectionTable;
  H.AddressOfEntryPoint = P.AddressOfEntryPoint;
  H.BaseOfCode = P.BaseOfCode;
  H.ImageBase = P.ImageBase;
  H.BaseRelocation = P.BaseRelocation;
  H.Debug = P.Debug;
  Te.assign(reinterpret_cast<const uint8_t*>(&H), reinterpret_cast<const uint8_t*>(&H) + sizeof(H));
  // Te must be a different vector from Pe, which is still read here. A 0x3000-byte file with its
  // section table at 0x178 gives 0x2EB0 bytes.
  Te.insert(Te.end(), Pe.begin() + SectionTable, Pe.end());

  // Te already holds the converted bytes if this check fails, so a caller must go by the returned
  // text.
  TeImage Check;
  Problem = ParseTe(Te, Check);
  if (!Problem.empty()) return "converted image does not check out: " + Problem;
  return "";
}

}  // namespace te
