#include "Reader.h"

#include <algorithm>
#include <functional>

#include "Depex.h"
#include "Lzma.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "Rebase.h"

namespace fwvol {
namespace {

constexpr int MaxDepth = 12;

// The file system of a variable store volume: no FFS files inside.
constexpr EFI_GUID gEfiSystemNvDataFvGuid = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};

std::string At(uint64_t Offset) { return " at " + Hex(Offset); }

std::string Utf16Text(View B) {
  std::string S;
  for (size_t I = 0; I + 1 < B.size(); I += 2) {
    uint16_t C = Le16(&B[I]);
    if (C == 0) return S;
    S += C >= 0x20 && C < 0x7F ? char(C) : '?';
  }
  throw Error("string without its terminating NUL");
}

bool AllEqual(View B, uint8_t V) { return std::all_of(B.begin(), B.end(), [V](uint8_t X) { return X == V; }); }

}  // namespace

VolumeView ReadVolumeHeader(View Image, uint64_t Offset) {
  if (Offset > Image.size() || Image.size() - Offset < sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 8)
    throw Error("volume header truncated" + At(Offset));
  const uint8_t* P = &Image[Offset];
  if (Le32(P + 40) != EFI_FVH_SIGNATURE) throw Error("no volume signature" + At(Offset));
  // Other revisions lay the header out differently; cores refuse them too.
  if (P[55] != EFI_FVH_REVISION)
    throw Error("volume" + At(Offset) + " has header revision " + std::to_string(P[55]) + ", not " +
                std::to_string(EFI_FVH_REVISION));
  VolumeView V;
  V.Offset = Offset;
  V.FileSystem = GuidAt(P + 16);
  V.Length = Le64(P + 32);
  V.Attributes = Le32(P + 44);
  V.HeaderLength = Le16(P + 48);
  V.ExtHeaderOffset = Le16(P + 52);
  V.Polarity1 = V.Attributes & EFI_FVB2_ERASE_POLARITY;
  V.Alignment = 1u << ((V.Attributes & EFI_FVB2_ALIGNMENT) >> 16);
  V.KnownFileSystem = SameGuid(V.FileSystem, gEfiFirmwareFileSystem2Guid) || SameGuid(V.FileSystem, gEfiFirmwareFileSystem3Guid);
  uint64_t Room = Image.size() - Offset;
  if (V.Length > Room) throw Error("volume" + At(Offset) + " claims " + Hex(V.Length) + " bytes, only " + Hex(Room) + " follow");
  if (V.HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 8 || V.HeaderLength > V.Length || V.HeaderLength % 2)
    throw Error("volume" + At(Offset) + " has an impossible header length " + Hex(V.HeaderLength));
  V.ChecksumOk = Sum16({P, V.HeaderLength}) == 0;
  // Block map: entries up to the {0, 0} terminator, all inside the header, covering the volume.
  uint64_t Covered = 0;
  uint64_t E = 56;
  for (;; E += 8) {
    if (E + 8 > V.HeaderLength) throw Error("volume" + At(Offset) + ": block map without its terminator");
    uint32_t N = Le32(P + E), L = Le32(P + E + 4);
    if (N == 0 && L == 0) break;
    if (N == 0 || L == 0) throw Error("volume" + At(Offset) + ": block map entry with a zero count or length");
    if (!V.BlockSize) V.BlockSize = L;
    Covered += uint64_t(N) * L;
  }
  if (Covered != V.Length)
    throw Error("volume" + At(Offset) + ": block map covers " + Hex(Covered) + " bytes, the volume is " + Hex(V.Length));
  V.FilesStart = V.HeaderLength;
  if (V.ExtHeaderOffset) {
    uint64_t X = V.ExtHeaderOffset;
    if (X < V.HeaderLength || X + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > V.Length)
      throw Error("volume" + At(Offset) + ": extended header outside the volume");
    uint32_t Size = Le32(P + X + 16);
    if (Size < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || X + Size > V.Length)
      throw Error("volume" + At(Offset) + ": extended header of impossible size " + Hex(Size));
    V.Name = GuidAt(P + X);
    V.FilesStart = AlignUp(X + Size, 8);
  }
  V.FilesStart = AlignUp(V.FilesStart, 8);
  return V;
}

FileView ReadFileAt(View Holder, uint64_t Offset, bool Polarity1) {
  if (Offset > Holder.size() || Holder.size() - Offset < sizeof(EFI_FFS_FILE_HEADER))
    throw Error("file header truncated" + At(Offset));
  const uint8_t* P = &Holder[Offset];
  FileView F;
  F.Offset = Offset;
  F.Name = GuidAt(P);
  F.Type = P[18];
  F.Attributes = P[19];
  F.State = P[23];
  F.Checksum = P[17];
  F.StateBits = Polarity1 ? uint8_t(~F.State) : F.State;
  F.HeaderSize = sizeof(EFI_FFS_FILE_HEADER);
  F.Size = Le24(P + 20);
  if (F.Attributes & FFS_ATTRIB_LARGE_FILE) {
    F.HeaderSize = sizeof(EFI_FFS_FILE_HEADER2);
    if (Holder.size() - Offset < F.HeaderSize) throw Error("large file header truncated" + At(Offset));
    F.Size = Le64(P + 24);
  }
  if (F.Size < F.HeaderSize) throw Error("file " + FormatGuid(F.Name) + At(Offset) + " has an impossible size " + Hex(F.Size));
  if (F.Size > Holder.size() - Offset)
    throw Error("file " + FormatGuid(F.Name) + At(Offset) + " claims " + Hex(F.Size) + " bytes, only " +
                Hex(Holder.size() - Offset) + " follow");
  F.HeaderChecksumOk = uint8_t(Sum8({P, F.HeaderSize}) - P[17] - P[23]) == 0;
  if (F.Attributes & FFS_ATTRIB_CHECKSUM)
    F.DataChecksumOk = uint8_t(Sum8({P + F.HeaderSize, F.Size - F.HeaderSize}) + P[17]) == 0;
  else
    F.DataChecksumOk = P[17] == FFS_FIXED_CHECKSUM;
  return F;
}

FileView ReadFfs(View File) {
  // A lone file carries the state of either polarity; its bits decide which.
  FileView F = ReadFileAt(File, 0, File.size() >= 24 && (File[23] & 0x80));
  if (F.Size != File.size())
    throw Error("file " + FormatGuid(F.Name) + " says it has " + Hex(F.Size) + " bytes, the input has " + Hex(File.size()));
  return F;
}

std::vector<FileView> ReadFiles(View Volume, const VolumeView& V, uint64_t* FreeStart, bool* FreeClean,
                                std::string* Problem) {
  std::vector<FileView> Files;
  View Body = Volume.subspan(0, V.Length);
  uint8_t Erase = V.Polarity1 ? 0xFF : 0x00;
  uint64_t Cursor = V.FilesStart;
  while (Cursor + sizeof(EFI_FFS_FILE_HEADER) <= V.Length && !AllEqual(Body.subspan(Cursor, sizeof(EFI_FFS_FILE_HEADER)), Erase)) {
    FileView F;
    try {
      F = ReadFileAt(Body, Cursor, V.Polarity1);
    } catch (const Error& E) {
      if (!Problem) throw;
      // Nothing after a file of unknown size can be found; what came before still stands.
      *Problem = E.what();
      if (FreeStart) *FreeStart = Cursor;
      if (FreeClean) *FreeClean = false;
      return Files;
    }
    Files.push_back(F);
    Cursor = AlignUp(Cursor + F.Size, 8);
  }
  Cursor = std::min<uint64_t>(Cursor, V.Length);
  if (FreeStart) *FreeStart = Cursor;
  if (FreeClean) *FreeClean = AllEqual(Body.subspan(Cursor), Erase);
  return Files;
}

std::vector<SectionView> ReadSections(View Data, int Depth) {
  if (Depth > MaxDepth) throw Error("sections nest deeper than " + std::to_string(MaxDepth));
  std::vector<SectionView> Out;
  uint64_t Cursor = 0;
  while (Cursor < Data.size()) {
    if (Data.size() - Cursor < 4) throw Error("section header truncated" + At(Cursor));
    const uint8_t* P = &Data[Cursor];
    SectionView S;
    S.Offset = Cursor;
    S.Type = P[3];
    S.Size = Le24(P);
    S.HeaderSize = 4;
    if (S.Size == 0xFFFFFF) {
      if (Data.size() - Cursor < 8) throw Error("large section header truncated" + At(Cursor));
      S.Size = Le32(P + 4);
      S.HeaderSize = 8;
    }
    if (S.Size < S.HeaderSize || S.Size > Data.size() - Cursor)
      throw Error("section" + At(Cursor) + " has an impossible size " + Hex(S.Size));
    if (S.Type == EFI_SECTION_GUID_DEFINED) {
      if (S.Size < S.HeaderSize + 20) throw Error("GUID-defined section" + At(Cursor) + " too small for its header");
      S.Guid = GuidAt(P + S.HeaderSize);
      uint16_t DataOffset = Le16(P + S.HeaderSize + 16);
      S.GuidAttributes = Le16(P + S.HeaderSize + 18);
      if (DataOffset < S.HeaderSize + 20 || DataOffset > S.Size)
        throw Error("GUID-defined section" + At(Cursor) + " has an impossible data offset " + Hex(DataOffset));
      S.HeaderSize = DataOffset;
    }
    Out.push_back(S);
    Cursor = AlignUp(Cursor + S.Size, 4);
  }
  return Out;
}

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

std::optional<uint8_t> ParseSectionType(const std::string& Text) {
  for (const SectionName& N : SectionNames)
    if (Text == N.Short || Text == N.Name) return N.Type;
  try {
    uint64_t V = ParseNumber(Text);
    if (V <= 0xFF) return uint8_t(V);
  } catch (const Error&) {
  }
  return std::nullopt;
}

std::string FileStateName(uint8_t Bits) {
  if (Bits & EFI_FILE_HEADER_INVALID) return "header-invalid";
  if (Bits & EFI_FILE_DELETED) return "deleted";
  if (Bits & EFI_FILE_MARKED_FOR_UPDATE) return "marked-for-update";
  if (Bits & EFI_FILE_DATA_VALID) return "valid";
  if (Bits & EFI_FILE_HEADER_VALID) return "header-only";
  if (Bits & EFI_FILE_HEADER_CONSTRUCTION) return "under-construction";
  return "none";
}

bool IsLive(const FileView& F) {
  return (F.StateBits & EFI_FILE_DATA_VALID) && !(F.StateBits & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID));
}

namespace {

VolumeNode ReadVolumeNode(View Image, uint64_t Offset, int Depth, bool InDecoded, DecodeBudget& Budget);

Phase DepexPhase(uint8_t Type) {
  return Type == EFI_SECTION_PEI_DEPEX ? Phase::Pei : Type == EFI_SECTION_DXE_DEPEX ? Phase::Dxe : Phase::Mm;
}

std::vector<SectionNode> ReadSectionNodes(View Data, int Depth, bool InDecoded, DecodeBudget& Budget) {
  std::vector<SectionNode> Out;
  for (const SectionView& S : ReadSections(Data, Depth)) {
    SectionNode N;
    N.V = S;
    N.Body = Data.subspan(S.Offset + S.HeaderSize, S.Size - S.HeaderSize);
    try {
      switch (S.Type) {
        case EFI_SECTION_USER_INTERFACE: N.Detail = Utf16Text(N.Body); break;
        case EFI_SECTION_VERSION:
          if (N.Body.size() < 2) throw Error("version section too small");
          N.Detail = "build " + std::to_string(Le16(N.Body.data())) + " \"" + Utf16Text(N.Body.subspan(2)) + "\"";
          break;
        case EFI_SECTION_PEI_DEPEX:
        case EFI_SECTION_DXE_DEPEX:
        case EFI_SECTION_MM_DEPEX: N.Detail = ReadDepex(N.Body, DepexPhase(S.Type)); break;
        case EFI_SECTION_TE:
        case EFI_SECTION_PE32: {
          ImageInfo I = InspectImage(S.Type, N.Body);
          N.Detail = "image base " + Hex(I.ImageBase);
          break;
        }
        case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
          N.Volumes.push_back(ReadVolumeNode(N.Body, 0, Depth + 1, InDecoded, Budget));
          break;
        case EFI_SECTION_GUID_DEFINED:
          if (SameGuid(S.Guid, gLzmaCustomDecompressGuid)) {
            N.Decoded = std::make_shared<const Bytes>(LzmaDecompress(N.Body, Budget));
            N.Detail = "LZMA, " + Hex(N.Decoded->size()) + " bytes decompressed";
            N.Children = ReadSectionNodes(*N.Decoded, Depth + 1, true, Budget);
          } else if (!(S.GuidAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED)) {
            N.Children = ReadSectionNodes(N.Body, Depth + 1, InDecoded, Budget);
          } else {
            N.Detail = "not decoded";
          }
          break;
        case EFI_SECTION_DISPOSABLE:
          N.Children = ReadSectionNodes(N.Body, Depth + 1, InDecoded, Budget);
          break;
        default: break;
      }
    } catch (const Error& E) {
      N.Error = E.what();
    }
    Out.push_back(std::move(N));
  }
  return Out;
}

VolumeNode ReadVolumeNode(View Image, uint64_t Offset, int Depth, bool InDecoded, DecodeBudget& Budget) {
  VolumeNode Node;
  Node.InDecoded = InDecoded;
  try {
    if (Depth > MaxDepth) throw Error("volumes nest deeper than " + std::to_string(MaxDepth));
    Node.V = ReadVolumeHeader(Image, Offset);
    if (!Node.V.KnownFileSystem) {
      Node.OtherFileSystem = true;
      return Node;
    }
    bool Ffs3 = SameGuid(Node.V.FileSystem, gEfiFirmwareFileSystem3Guid);
    View Volume = Image.subspan(Offset, Node.V.Length);
    std::string Problem;
    for (const FileView& F : ReadFiles(Volume, Node.V, &Node.FreeStart, &Node.FreeClean, &Problem)) {
      FileNode FN;
      FN.V = F;
      FN.Bytes_ = Volume.subspan(F.Offset, F.Size);
      if (F.HeaderSize == sizeof(EFI_FFS_FILE_HEADER2) && !Ffs3)
        FN.Error = "a file with the large header in an FFSv2 volume, which PEI cores skip";
      if (F.Type != EFI_FV_FILETYPE_FFS_PAD && F.Type != EFI_FV_FILETYPE_RAW && IsLive(F)) {
        try {
          FN.Sections = ReadSectionNodes(FN.Bytes_.subspan(F.HeaderSize), Depth, InDecoded, Budget);
        } catch (const Error& E) {
          if (FN.Error.empty()) FN.Error = E.what();
        }
      }
      Node.Files.push_back(std::move(FN));
    }
    Node.Error = Problem;
  } catch (const Error& E) {
    Node.Error = E.what();
  }
  return Node;
}

void FindUi(FileNode& F, const std::vector<SectionNode>& Sections) {
  for (const SectionNode& S : Sections) {
    if (S.V.Type == EFI_SECTION_USER_INTERFACE && F.Ui.empty()) F.Ui = S.Detail;
    FindUi(F, S.Children);
  }
}

void FillUi(std::vector<VolumeNode>& Volumes);
void FillUiSections(std::vector<SectionNode>& Sections) {
  for (SectionNode& S : Sections) {
    FillUi(S.Volumes);
    FillUiSections(S.Children);
  }
}
void FillUi(std::vector<VolumeNode>& Volumes) {
  for (VolumeNode& V : Volumes)
    for (FileNode& F : V.Files) {
      FindUi(F, F.Sections);
      FillUiSections(F.Sections);
    }
}

bool CleanSections(const std::vector<SectionNode>& Sections);
bool CleanVolumes(const std::vector<VolumeNode>& Volumes) {
  for (const VolumeNode& V : Volumes) {
    if (!V.Error.empty() || !V.V.ChecksumOk) return false;
    for (const FileNode& F : V.Files)
      if (!F.Error.empty() || !F.V.HeaderChecksumOk || !F.V.DataChecksumOk || !CleanSections(F.Sections)) return false;
  }
  return true;
}
bool CleanSections(const std::vector<SectionNode>& Sections) {
  for (const SectionNode& S : Sections)
    if (!S.Error.empty() || !CleanVolumes(S.Volumes) || !CleanSections(S.Children)) return false;
  return true;
}

}  // namespace

bool ImageTree::Clean() const {
  if (!Errors.empty() || !CleanVolumes(Volumes)) return false;
  for (const FileNode& F : LoneFiles)
    if (!F.Error.empty() || !F.V.HeaderChecksumOk || !F.V.DataChecksumOk || !CleanSections(F.Sections)) return false;
  return true;
}

std::string FileSystemName(const EFI_GUID& FileSystem) {
  if (SameGuid(FileSystem, gEfiFirmwareFileSystem2Guid)) return "FFSv2";
  if (SameGuid(FileSystem, gEfiFirmwareFileSystem3Guid)) return "FFSv3";
  if (SameGuid(FileSystem, gEfiSystemNvDataFvGuid)) return "variable store " + FormatGuid(FileSystem);
  return FormatGuid(FileSystem);
}

ImageTree ReadImage(View Image, uint64_t BudgetBytes) {
  ImageTree T;
  DecodeBudget Budget(BudgetBytes);
  for (uint64_t O = 0; O + sizeof(EFI_FIRMWARE_VOLUME_HEADER) <= Image.size(); O += 8) {
    if (Le32(&Image[O + 40]) != EFI_FVH_SIGNATURE) continue;
    VolumeNode N = ReadVolumeNode(Image, O, 0, false, Budget);
    bool Whole = N.V.Length != 0;
    T.Volumes.push_back(std::move(N));
    if (Whole) O += AlignUp(T.Volumes.back().V.Length, 8) - 8;
  }
  if (T.Volumes.empty()) {
    // Not a volume: perhaps one FFS file on its own.
    try {
      FileNode FN;
      FN.V = ReadFfs(Image);
      FN.Bytes_ = Image;
      if (FN.V.Type != EFI_FV_FILETYPE_FFS_PAD && FN.V.Type != EFI_FV_FILETYPE_RAW) {
        try {
          FN.Sections = ReadSectionNodes(Image.subspan(FN.V.HeaderSize), 0, false, Budget);
        } catch (const Error& E) {
          FN.Error = E.what();
        }
      }
      FindUi(FN, FN.Sections);
      FillUiSections(FN.Sections);
      T.LoneFiles.push_back(std::move(FN));
    } catch (const Error& E) {
      T.Errors.push_back(std::string("no firmware volume found, and not one FFS file: ") + E.what());
    }
  }
  FillUi(T.Volumes);
  return T;
}

namespace {
// Calls Visit on every volume below Volumes until it returns true; returns that volume.
const VolumeNode* Walk(const std::vector<VolumeNode>& Volumes, const std::function<bool(const VolumeNode&)>& Visit);
const VolumeNode* WalkSections(const std::vector<SectionNode>& Sections,
                               const std::function<bool(const VolumeNode&)>& Visit) {
  for (const SectionNode& S : Sections) {
    if (const VolumeNode* V = Walk(S.Volumes, Visit)) return V;
    if (const VolumeNode* V = WalkSections(S.Children, Visit)) return V;
  }
  return nullptr;
}
const VolumeNode* Walk(const std::vector<VolumeNode>& Volumes, const std::function<bool(const VolumeNode&)>& Visit) {
  for (const VolumeNode& V : Volumes) {
    if (Visit(V)) return &V;
    for (const FileNode& F : V.Files)
      if (const VolumeNode* In = WalkSections(F.Sections, Visit)) return In;
  }
  return nullptr;
}
}  // namespace

const FileNode* FindFile(const std::vector<VolumeNode>& Volumes, const EFI_GUID& G) {
  const FileNode* Found = nullptr;
  Walk(Volumes, [&](const VolumeNode& V) {
    for (const FileNode& F : V.Files)
      if (SameGuid(F.V.Name, G) && F.V.Type != EFI_FV_FILETYPE_FFS_PAD && IsLive(F.V)) {
        Found = &F;
        return true;
      }
    return false;
  });
  return Found;
}

const VolumeNode* FindVolume(const std::vector<VolumeNode>& Volumes, const EFI_GUID& Name) {
  return Walk(Volumes, [&](const VolumeNode& V) { return V.V.Name && SameGuid(*V.V.Name, Name); });
}

const SectionNode* FindSection(const std::vector<SectionNode>& Sections, uint8_t Type) {
  for (const SectionNode& S : Sections) {
    if (S.V.Type == Type) return &S;
    if (const SectionNode* In = FindSection(S.Children, Type)) return In;
  }
  return nullptr;
}

}  // namespace fwvol
