// Reading volumes, files and sections from untrusted bytes. Every size and offset is checked
// against what holds it; a violation is an Error with the offset where it was found.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Lzma.h"

namespace fwvol {

// How deep volumes and sections may nest in one another.
constexpr int MaxNesting = 12;

struct VolumeView {
  uint64_t Offset = 0, Length = 0;
  EFI_GUID FileSystem{};
  uint32_t Attributes = 0;
  uint16_t HeaderLength = 0, ExtHeaderOffset = 0;
  std::optional<EFI_GUID> Name;
  bool Polarity1 = false, ChecksumOk = false, KnownFileSystem = false;
  uint32_t Alignment = 1;  // what the attributes declare
  uint32_t BlockSize = 0;
  uint64_t FilesStart = 0;  // from the volume's start
};

struct FileView {
  uint64_t Offset = 0, Size = 0;  // from the start of what holds the file
  uint32_t HeaderSize = 0;
  EFI_GUID Name{};
  uint8_t Type = 0, Attributes = 0, State = 0, Checksum = 0;
  bool HeaderChecksumOk = false, DataChecksumOk = false;
  uint8_t StateBits = 0;  // as read with polarity 0
};

struct SectionView {
  uint64_t Offset = 0, Size = 0;  // from the start of the section list
  uint32_t HeaderSize = 0;        // the full header; for GUID-defined sections up to the data
  uint8_t Type = 0;
  EFI_GUID Guid{};                // GUID-defined only
  uint16_t GuidAttributes = 0;
};

// The volume header at Offset of Image, with its block map and extended header checked.
VolumeView ReadVolumeHeader(View Image, uint64_t Offset);
// Files of a volume (offsets from the volume's start); FreeStart receives where free space
// begins and FreeClean whether all of it holds the erase value. A malformed file throws, unless
// Problem is given: then the walk ends there with the reason, keeping the files before it.
// With a Budget, each file's record is taken from it (ReadSections' too).
std::vector<FileView> ReadFiles(View Volume, const VolumeView& V, uint64_t* FreeStart = nullptr,
                                bool* FreeClean = nullptr, std::string* Problem = nullptr,
                                DecodeBudget* Budget = nullptr);
// One file read out of its bytes (e.g. an .ffs file); the header's size must match.
FileView ReadFfs(View File);
FileView ReadFileAt(View Holder, uint64_t Offset, bool Polarity1);
std::vector<SectionView> ReadSections(View Data, int Depth, DecodeBudget* Budget = nullptr);

// A NUL-terminated UCS-2 string, as a user-interface or version section holds it; characters
// outside printable ASCII read as '?'.
std::string Utf16Text(View B);
// The text of the first user-interface section among a file's sections (not looked for inside
// encapsulations); empty when it has none or its sections do not read.
std::string UiNameOf(View File, const FileView& F);

// A file as a message names it: by the path it was given as (for a file read on its own), by its
// user-interface name where it has one, and by its GUID: 'app.ffs ("App", GUID)',
// '"PeiCore" (GUID)', 'GUID'. Holder is what F's offset counts from.
std::string FileLabel(View Holder, const FileView& F, const std::string& Path = "");

const char* FileTypeName(uint8_t Type);
const char* SectionTypeName(uint8_t Type);
std::optional<uint8_t> ParseSectionType(const std::string& Text);
std::string FileStateName(uint8_t StateBits);
bool IsLive(const FileView& F);  // valid data, not deleted
// "IA32 (0x014C)", "X64 (0x8664)", else the number.
std::string MachineName(uint16_t Machine);

// The file system a volume declares, by name where we know it.
std::string FileSystemName(const EFI_GUID& FileSystem);

}  // namespace fwvol
