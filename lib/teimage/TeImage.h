// Terse Executable images: the PE32 subset PEI modules are placed in flash as. The header
// replaces the DOS, PE and optional headers; section headers and everything after them stay,
// so an address in the image is found at (RVA - StrippedSize + sizeof(TeHeader)).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace te {

#pragma pack(push, 1)
struct DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};
struct TeHeader {
  uint16_t Signature;  // "VZ"
  uint16_t Machine;
  uint8_t NumberOfSections;
  uint8_t Subsystem;
  uint16_t StrippedSize;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  DataDirectory BaseRelocation;
  DataDirectory Debug;
};
struct SectionHeader {
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
#pragma pack(pop)
static_assert(sizeof(TeHeader) == 40);
static_assert(sizeof(SectionHeader) == 40);

constexpr uint16_t TeSignature = 0x5A56;
constexpr uint16_t MachineI386 = 0x014C;
constexpr uint16_t MachineX64 = 0x8664;

struct Relocation {
  uint32_t Rva;
  uint8_t Type;  // 0 absolute (padding), 3 HIGHLOW, 10 DIR64
};

struct TeImage {
  TeHeader Header;
  std::vector<SectionHeader> Sections;
  std::vector<Relocation> Relocations;
  std::vector<uint8_t> Bytes;
  // File offset of an RVA in the TE file.
  uint64_t FileOffset(uint32_t Rva) const { return uint64_t(Rva) - Header.StrippedSize + sizeof(TeHeader); }
};

// Parses and checks a TE image: signature, section table inside the file, entry point inside a
// section, every relocation block inside the image and of a known type, every relocation's
// target wholly inside the file. Returns an empty string
// and fills Out on success, else a one-line reason.
std::string ParseTe(const std::vector<uint8_t>& Bytes, TeImage& Out);

// The DOS, PE and optional headers of a PE32 or PE32+ image, as far as a converter or a loader
// needs them.
struct PeHeaders {
  uint16_t Machine = 0;
  uint16_t NumberOfSections = 0;
  uint16_t Characteristics = 0;  // the file header's
  uint16_t Subsystem = 0;
  bool Plus = false;  // PE32+
  uint32_t AddressOfEntryPoint = 0, BaseOfCode = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0, FileAlignment = 0;
  uint32_t SizeOfImage = 0, SizeOfHeaders = 0;
  DataDirectory BaseRelocation{}, Debug{};
  uint32_t NumberOfRvaAndSizes = 0;
  uint64_t OptionalHeader = 0;  // file offset of the optional header
  uint16_t SizeOfOptionalHeader = 0;
  uint64_t SectionTable = 0;  // file offset of the section table
  // File offset of the ImageBase field, for a rebaser that rewrites it.
  uint64_t ImageBaseField() const { return OptionalHeader + (Plus ? 24 : 28); }
  // File offset just past data directory Index, which lies in the optional header only when this
  // is at most OptionalHeader + SizeOfOptionalHeader.
  uint64_t DirectoryEnd(unsigned Index) const { return OptionalHeader + (Plus ? 112 : 96) + (Index + 1) * 8ull; }
};

constexpr uint16_t RelocationsStripped = 0x0001;  // IMAGE_FILE_RELOCS_STRIPPED

// Reads the headers: MZ and PE signatures and a known optional header. Returns an empty string
// and fills Out on success, else a one-line reason. The section table is not read.
std::string ParsePeHeaders(std::span<const uint8_t> Pe, PeHeaders& Out);

// Converts a PE32 image linked with equal file and section alignment into a TE image.
std::string ConvertPeToTe(const std::vector<uint8_t>& Pe, std::vector<uint8_t>& Te);

}  // namespace te
