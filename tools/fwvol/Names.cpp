// What the types and states of files, sections and volumes are called.
#include "Reader.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "TeImage.h"

namespace fwvol {
namespace {

// The file system of a variable store volume: no FFS files inside.
constexpr EFI_GUID gEfiSystemNvDataFvGuid = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};

}  // namespace

// Returned names are string literals, so a caller may keep the pointer. A type without a case
// reads as "OTHER" with no number, so two such types cannot be told apart by this text alone.
const char* FileTypeName(uint8_t Type) {
  switch (Type) {
    case EFI_FV_FILETYPE_RAW: return "RAW";
    case EFI_FV_FILETYPE_FREEFORM: return "FREEFORM";
    case EFI_FV_FILETYPE_SECURITY_CORE: return "SECURITY_CORE";
    case EFI_FV_FILETYPE_PEI_CORE: return "PEI_CORE";
    case EFI_FV_FILETYPE_DXE_CORE: return "DXE_CORE";
    case EFI_FV_FILETYPE_PEIM: return "PEIM";
    case EFI_FV_FILETYPE_DRIVER: return "DRIVER";
    case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER: return "COMBINED_PEIM_DRIVER";
    case EFI_FV_FILETYPE_APPLICATION: return "APPLICATION";
    case EFI_FV_FILETYPE_MM: return "MM";
    case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE: return "FIRMWARE_VOLUME_IMAGE";
    case EFI_FV_FILETYPE_COMBINED_MM_DXE: return "COMBINED_MM_DXE";
    case EFI_FV_FILETYPE_MM_CORE: return "MM_CORE";
    case EFI_FV_FILETYPE_MM_STANDALONE: return "MM_STANDALONE";
    case EFI_FV_FILETYPE_MM_CORE_STANDALONE: return "MM_CORE_STANDALONE";
    case EFI_FV_FILETYPE_FFS_PAD: return "PAD";
    default: return "OTHER";
  }
}

namespace {
// One section type with its two spellings. SectionTypeName gives out Name, while ParseSectionType
// accepts both, so neither spelling may be reused for another type: the first match in the table
// wins.
struct SectionName {
  uint8_t Type;
  const char* Name;
  const char* Short;
};
const SectionName SectionNames[] = {
    {EFI_SECTION_COMPRESSION, "COMPRESSION", "compression"},
    {EFI_SECTION_GUID_DEFINED, "GUID_DEFINED", "guid"},
    {EFI_SECTION_DISPOSABLE, "DISPOSABLE", "disposable"},
    {EFI_SECTION_PE32, "PE32", "pe32"},
    {EFI_SECTION_PIC, "PIC", "pic"},
    {EFI_SECTION_TE, "TE", "te"},
    {EFI_SECTION_DXE_DEPEX, "DXE_DEPEX", "dxe-depex"},
    {EFI_SECTION_VERSION, "VERSION", "version"},
    {EFI_SECTION_USER_INTERFACE, "USER_INTERFACE", "ui"},
    {EFI_SECTION_COMPATIBILITY16, "COMPATIBILITY16", "compat16"},
    {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, "FIRMWARE_VOLUME_IMAGE", "fv"},
    {EFI_SECTION_FREEFORM_SUBTYPE_GUID, "FREEFORM_SUBTYPE_GUID", "freeform-guid"},
    {EFI_SECTION_RAW, "RAW", "raw"},
    {EFI_SECTION_PEI_DEPEX, "PEI_DEPEX", "pei-depex"},
    {EFI_SECTION_MM_DEPEX, "MM_DEPEX", "mm-depex"},
};
}  // namespace

const char* SectionTypeName(uint8_t Type) {
  for (const SectionName& N : SectionNames)
    if (N.Type == Type) return N.Name;
  return "UNKNOWN";
}

// Both spellings compare exactly, case included: "pe32" and "PE32" match the table, while "Pe32"
// falls through to the number parser. Names are tried first, so a number is read only from text
// that is no name.
std::optional<uint8_t> ParseSectionType(const std::string& Text) {
  for (const SectionName& N : SectionNames)
    if (Text == N.Short || Text == N.Name) return N.Type;
  // A number need not be in the table, which lets a caller ask for a type that has no name here.
  // 255 is returned as it is; 256 does not fit the one-byte type field and gives nullopt, as does
  // text that ParseNumber refuses with an Error.
  try {
    uint64_t V = ParseNumber(Text);
    if (V <= 0xFF) return uint8_t(V);
  } catch (const Error&) {
  }
  return std::nullopt;
}

// State bits accumulate as a file is written and later retired, so the tests run from the last
// state to the first. Bits 0x07 (construction, header valid, data valid) give "valid"; adding the
// deleted bit, 0x17, gives "deleted". Bits must be FileView's StateBits, since the raw State byte
// is inverted in a volume of erase polarity 1.
std::string FileStateName(uint8_t Bits) {
  if (Bits & EFI_FILE_HEADER_INVALID) return "header-invalid";
  if (Bits & EFI_FILE_DELETED) return "deleted";
  if (Bits & EFI_FILE_MARKED_FOR_UPDATE) return "marked-for-update";
  if (Bits & EFI_FILE_DATA_VALID) return "valid";
  if (Bits & EFI_FILE_HEADER_VALID) return "header-only";
  if (Bits & EFI_FILE_HEADER_CONSTRUCTION) return "under-construction";
  return "none";
}

std::string MachineName(uint16_t Machine) {
  if (Machine == te::MachineI386) return "IA32 (0x014C)";
  if (Machine == te::MachineX64) return "X64 (0x8664)";
  return Hex(Machine);
}

// The two known FFS GUIDs are replaced by their short names; other GUIDs stay in the text so that
// the volume can still be identified.
std::string FileSystemName(const EFI_GUID& FileSystem) {
  if (SameGuid(FileSystem, gEfiFirmwareFileSystem2Guid)) return "FFSv2";
  if (SameGuid(FileSystem, gEfiFirmwareFileSystem3Guid)) return "FFSv3";
  if (SameGuid(FileSystem, gEfiSystemNvDataFvGuid)) return "variable store " + FormatGuid(FileSystem);
  return FormatGuid(FileSystem);
}

}  // namespace fwvol
