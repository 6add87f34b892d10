#include "Insert.h"

#include <algorithm>
#include <cstring>

#include "Build.h"
#include "Lzma.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "Reader.h"
#include "Rebase.h"
#include "TeImage.h"

namespace fwvol {
namespace {

// Section types whose contents may depend on where they sit; a rewrite never moves them.
bool Placed(uint8_t Type) {
  return Type == EFI_SECTION_PE32 || Type == EFI_SECTION_TE || Type == EFI_SECTION_PIC ||
         Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE || Type == EFI_SECTION_COMPATIBILITY16;
}

struct Context {
  EFI_GUID Target;
  bool Force;  // a file that cannot run in the volume is a warning, not a refusal
  const std::vector<Bytes>& Files;
  std::optional<uint64_t> Base;
  InsertReport& Report;
  std::string Path;  // where we are, for messages
  DecodeBudget Budget;
  const std::vector<EFI_GUID>& Apriori;
};

std::optional<Bytes> RewriteVolume(View Volume, Context& C, int Depth, bool Named);

std::optional<Bytes> RewriteSections(View Data, Context& C, int Depth, bool FileNamesTarget) {
  if (Depth > 12) return std::nullopt;
  std::vector<SectionView> Sections = ReadSections(Data, Depth);
  for (size_t J = 0; J < Sections.size(); ++J) {
    const SectionView& S = Sections[J];
    View Body = Data.subspan(S.Offset + S.HeaderSize, S.Size - S.HeaderSize);
    std::optional<Bytes> New;
    if (S.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
      if (Body.size() < 64 || Le32(&Body[40]) != EFI_FVH_SIGNATURE) continue;
      std::optional<Bytes> Inner = RewriteVolume(Body, C, Depth + 1, FileNamesTarget);
      if (!Inner) continue;
      New = Bytes(Data.begin() + S.Offset, Data.begin() + S.Offset + S.HeaderSize);
      New->insert(New->end(), Inner->begin(), Inner->end());
    } else if (S.Type == EFI_SECTION_GUID_DEFINED) {
      bool Lzma = SameGuid(S.Guid, gLzmaCustomDecompressGuid);
      if (Lzma) {
        Bytes Plain = LzmaDecompress(Body, C.Budget);
        std::optional<Bytes> Inner = RewriteSections(Plain, C, Depth + 1, FileNamesTarget);
        if (!Inner) continue;
        uint32_t Common = Le24(&Data[S.Offset]) == 0xFFFFFF ? 8 : 4;
        if (S.HeaderSize != Common + 20)
          throw Error("the LZMA section holding the volume has a header we cannot rewrite faithfully");
        C.Report.Lines.push_back("recompressed the LZMA section" + C.Path + " (" + Hex(Plain.size()) + " bytes)");
        New = MakeGuidedSection(S.Guid, S.GuidAttributes, LzmaCompress(*Inner, LzmaPropsOf(Body))).Data;
      } else if (!(S.GuidAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED)) {
        if (RewriteSections(Body, C, Depth + 1, FileNamesTarget))
          throw Error("the volume sits in a GUID-defined section " + FormatGuid(S.Guid) + " that we cannot rewrite faithfully");
        continue;
      } else {
        continue;
      }
    } else {
      continue;
    }
    if (New->size() != S.Size)
      for (size_t K = J + 1; K < Sections.size(); ++K)
        if (Placed(Sections[K].Type))
          throw Error(std::string("a ") + SectionTypeName(Sections[K].Type) +
                      " section follows the rewritten one and would have to move");
    Bytes Out(Data.begin(), Data.begin() + S.Offset);
    Out.insert(Out.end(), New->begin(), New->end());
    uint64_t TailAt = AlignUp(S.Offset + S.Size, 4);
    if (TailAt < Data.size()) {
      Out.resize(AlignUp(Out.size(), 4), 0);
      Out.insert(Out.end(), Data.begin() + TailAt, Data.end());
    }
    return Out;
  }
  return std::nullopt;
}

// The file at index I of the volume now has the bytes NewFile: places it and keeps every
// following file where it was, pad files excepted, which are made anew to fill the gaps.
Bytes Relayout(View Volume, const VolumeView& V, const std::vector<FileView>& Files, size_t I, const Bytes& NewFile,
               uint64_t FreeStart, bool FreeClean) {
  uint8_t Erase = V.Polarity1 ? 0xFF : 0x00;
  Bytes Out(Volume.begin(), Volume.begin() + V.Length);
  uint64_t At = Files[I].Offset;
  if (At + NewFile.size() > V.Length)
    throw Error("the rewritten file " + FormatGuid(Files[I].Name) + " no longer fits its volume");
  uint64_t OldEnd = At + Files[I].Size;
  std::fill(Out.begin() + At, Out.begin() + OldEnd, Erase);
  std::copy(NewFile.begin(), NewFile.end(), Out.begin() + At);
  uint64_t Cursor = At + NewFile.size();
  for (size_t J = I + 1; J < Files.size(); ++J) {
    const FileView& F = Files[J];
    if (F.Type == EFI_FV_FILETYPE_FFS_PAD && IsLive(F)) {
      // The grown file may already reach into it: only what lies past the file is erased.
      uint64_t From = std::max(Cursor, F.Offset), End = F.Offset + F.Size;
      if (From < End) std::fill(Out.begin() + From, Out.begin() + End, Erase);
      continue;
    }
    uint64_t Next = AlignUp(Cursor, 8);
    if (Next > F.Offset)
      throw Error("file " + FormatGuid(F.Name) + " follows the rewritten file and would have to move; it may run in place");
    std::fill(Out.begin() + Cursor, Out.begin() + Next, Erase);
    if (Next < F.Offset) {
      if (F.Offset - Next < sizeof(EFI_FFS_FILE_HEADER))
        throw Error("a gap of " + std::to_string(F.Offset - Next) + " bytes before file " + FormatGuid(F.Name) +
                    " is too small for a pad file");
      Bytes Pad = MakePadFile(F.Offset - Next, V.Polarity1);
      std::copy(Pad.begin(), Pad.end(), Out.begin() + Next);
    }
    Cursor = F.Offset + F.Size;
  }
  if (Cursor > FreeStart && !FreeClean) throw Error("the free space of the volume holds data; it cannot grow into it");
  if (Cursor < FreeStart) std::fill(Out.begin() + Cursor, Out.begin() + FreeStart, Erase);
  else if (Cursor < V.Length) std::fill(Out.begin() + Cursor, Out.begin() + AlignUp(Cursor, 8), Erase);
  return Out;
}

// The dispatcher that runs a file of this type: PEI's, DXE's (with SMM and standalone MM), or
// none in particular (data, volumes, the combined PEIM and driver).
enum class Runs { Either, Pei, Dxe };
Runs PhaseOf(uint8_t Type) {
  switch (Type) {
    case EFI_FV_FILETYPE_PEI_CORE:
    case EFI_FV_FILETYPE_PEIM: return Runs::Pei;
    case EFI_FV_FILETYPE_DXE_CORE:
    case EFI_FV_FILETYPE_DRIVER:
    case EFI_FV_FILETYPE_APPLICATION:
    case EFI_FV_FILETYPE_MM:
    case EFI_FV_FILETYPE_COMBINED_MM_DXE:
    case EFI_FV_FILETYPE_MM_CORE:
    case EFI_FV_FILETYPE_MM_STANDALONE:
    case EFI_FV_FILETYPE_MM_CORE_STANDALONE: return Runs::Dxe;
    default: return Runs::Either;
  }
}
const char* PhaseName(Runs P) { return P == Runs::Pei ? "PEI" : "DXE"; }

std::string MachineName(uint16_t Machine) {
  if (Machine == te::MachineI386) return "IA32 (0x014C)";
  if (Machine == te::MachineX64) return "X64 (0x8664)";
  return Hex(Machine);
}

// The machine of the PE32 or TE image in a file's sections (looked for inside an LZMA section too).
std::optional<uint16_t> MachineOf(View Data, DecodeBudget& Budget, int Depth = 0) {
  if (Depth > 1) return std::nullopt;
  for (const SectionView& S : ReadSections(Data, Depth)) {
    View Body = Data.subspan(S.Offset + S.HeaderSize, S.Size - S.HeaderSize);
    if (S.Type == EFI_SECTION_TE && Body.size() >= 4) return Le16(&Body[2]);
    if (S.Type == EFI_SECTION_PE32) {
      te::PeHeaders H;
      if (te::ParsePeHeaders(Bytes(Body.begin(), Body.end()), H).empty()) return H.Machine;
      return std::nullopt;
    }
    if (S.Type == EFI_SECTION_GUID_DEFINED && SameGuid(S.Guid, gLzmaCustomDecompressGuid))
      return MachineOf(LzmaDecompress(Body, Budget), Budget, Depth + 1);
  }
  return std::nullopt;
}

// What runs the files already in a volume: the phase when they all belong to one, and the
// machine of its core, or else of its first image of that phase.
struct VolumeCharacter {
  Runs P = Runs::Either;
  std::optional<uint16_t> Machine;
  std::string MachineFrom;  // which file the machine was read from
};
VolumeCharacter CharacterOf(View Volume, const std::vector<FileView>& Files, Context& C) {
  bool Pei = false, Dxe = false;
  for (const FileView& F : Files) {
    if (!IsLive(F)) continue;
    Pei = Pei || PhaseOf(F.Type) == Runs::Pei;
    Dxe = Dxe || PhaseOf(F.Type) == Runs::Dxe;
  }
  VolumeCharacter V;
  if (Pei == Dxe) return V;
  V.P = Pei ? Runs::Pei : Runs::Dxe;
  const uint8_t Core = Pei ? EFI_FV_FILETYPE_PEI_CORE : EFI_FV_FILETYPE_DXE_CORE;
  for (bool CoreOnly : {true, false})
    for (const FileView& F : Files) {
      if (V.Machine || !IsLive(F) || PhaseOf(F.Type) != V.P || (CoreOnly && F.Type != Core)) continue;
      V.Machine = MachineOf(Volume.subspan(F.Offset + F.HeaderSize, F.Size - F.HeaderSize), C.Budget);
      if (V.Machine) V.MachineFrom = std::string("its ") + FileTypeName(F.Type) + " " + FormatGuid(F.Name);
    }
  return V;
}

// A file the volume's dispatcher would never run, or whose code the volume's phase cannot
// execute, is refused; with Force it goes in with a warning.
void CheckRunsThere(const Bytes& File, const FileView& N, const VolumeCharacter& V, Context& C) {
  auto Mismatch = [&](const std::string& Why) {
    std::string Text = "file " + FormatGuid(N.Name) + " cannot run" + C.Path + ": " + Why;
    if (!C.Force) throw Error(Text + "; --force inserts it anyway");
    C.Report.Lines.push_back("warning: " + Text);
  };
  const Runs P = PhaseOf(N.Type);
  if (V.P == Runs::Either || P == Runs::Either) return;
  if (P != V.P)
    return Mismatch(std::string("its type is ") + FileTypeName(N.Type) + ", of the " + PhaseName(P) + " phase, and the volume holds " +
                    PhaseName(V.P) + "-phase files only, where the " + PhaseName(P) + " dispatcher never looks");
  auto Machine = MachineOf(View(File).subspan(N.HeaderSize, N.Size - N.HeaderSize), C.Budget);
  if (Machine && V.Machine && *Machine != *V.Machine)
    Mismatch("it is built for " + MachineName(*Machine) + ", and the volume's " + PhaseName(V.P) + " phase runs " +
             MachineName(*V.Machine) + " (" + V.MachineFrom + ")");
}

Bytes InsertInto(View Volume, const VolumeView& V, const std::vector<FileView>& Existing, uint64_t FreeStart,
                 bool FreeClean, Context& C) {
  if (!V.ChecksumOk) throw Error("the target volume's header checksum is bad; refusing to write into it");
  if (!FreeClean) throw Error("the free space of the target volume holds data");
  bool Ffs3 = SameGuid(V.FileSystem, gEfiFirmwareFileSystem3Guid);
  const VolumeCharacter Character = CharacterOf(Volume, Existing, C);
  std::vector<FileView> New;
  for (const Bytes& F : C.Files) {
    FileView N = ReadFfs(F);
    if (!N.HeaderChecksumOk || !N.DataChecksumOk) throw Error("file " + FormatGuid(N.Name) + " has a bad checksum");
    if (N.HeaderSize == sizeof(EFI_FFS_FILE_HEADER2) && !Ffs3)
      throw Error("file " + FormatGuid(N.Name) + " needs a large header, which this FFSv2 volume cannot hold");
    if (N.Type != EFI_FV_FILETYPE_FFS_PAD) {
      for (const FileView& E : Existing)
        if (SameGuid(E.Name, N.Name) && E.Type != EFI_FV_FILETYPE_FFS_PAD && IsLive(E))
          throw Error("file " + FormatGuid(N.Name) + " is already present in the volume");
      for (const FileView& E : New)
        if (SameGuid(E.Name, N.Name)) throw Error("file " + FormatGuid(N.Name) + " is given twice");
    }
    CheckRunsThere(F, N, Character, C);
    New.push_back(N);
  }
  std::optional<uint64_t> Base = C.Base;
  bool Xip = std::any_of(New.begin(), New.end(), [](const FileView& F) { return IsXipFileType(F.Type); });
  if (!Base && Xip) {
    Base = DeriveVolumeBase(Volume.subspan(0, V.Length));
    if (Base) C.Report.Lines.push_back("volume base " + Hex(*Base) + ", derived from its XIP images");
    else C.Report.Lines.push_back("no base address given or derivable: XIP files are not rebased");
  }
  uint8_t Erase = V.Polarity1 ? 0xFF : 0x00;
  Bytes Out(Volume.begin(), Volume.begin() + V.Length);
  // A file is aligned from the volume's start, so the volume must be aligned at least as much:
  // the declared alignment is raised (loaders place a volume at it), and a base must keep it.
  uint32_t Alignment = V.Alignment;
  for (const FileView& N : New) Alignment = std::max(Alignment, FileAlignmentOf(N.Attributes));
  if (Alignment > V.Alignment) {
    if (V.Attributes & EFI_FVB2_WEAK_ALIGNMENT)
      throw Error("a file needs alignment " + Hex(Alignment) + ", more than the volume's weak alignment " +
                  Hex(V.Alignment) + " promises");
    uint32_t Log2 = 0;
    while ((1u << Log2) < Alignment) ++Log2;
    Put32(&Out[44], (V.Attributes & ~EFI_FVB2_ALIGNMENT) | Log2 << 16);
    SealVolumeHeader(Out.data(), V.HeaderLength);
    C.Report.Lines.push_back("raised the alignment of the volume" + C.Path + " from " + Hex(V.Alignment) + " to " +
                             Hex(Alignment));
  }
  if (Base && *Base % Alignment)
    throw Error("the volume's base " + Hex(*Base) + " is not at its alignment " + Hex(Alignment));
  uint64_t Cursor = FreeStart;
  for (size_t I = 0; I < New.size(); ++I) {
    const Bytes& F = C.Files[I];
    uint64_t At = PlaceFile(Cursor, New[I].HeaderSize, FileAlignmentOf(New[I].Attributes));
    uint64_t Start = AlignUp(Cursor, 8);
    if (At + F.size() > V.Length)
      throw Error("the files do not fit: file " + FormatGuid(New[I].Name) + " needs up to " + Hex(At + F.size()) +
                  " of the volume's " + Hex(V.Length) + " bytes (free space starts at " + Hex(FreeStart) + ")");
    std::fill(Out.begin() + Cursor, Out.begin() + Start, Erase);
    if (At > Start) {
      Bytes Pad = MakePadFile(At - Start, V.Polarity1);
      std::copy(Pad.begin(), Pad.end(), Out.begin() + Start);
    }
    std::copy(F.begin(), F.end(), Out.begin() + At);
    Out[At + 23] = StateFor(V.Polarity1);
    std::string Line = "placed " + FormatGuid(New[I].Name) + " at " + Hex(At) + C.Path;
    if (Base && IsXipFileType(New[I].Type)) {
      RebaseFile(Out.data() + At, F.size(), *Base + At);
      Line += ", rebased for " + Hex(*Base + At);
    }
    C.Report.Lines.push_back(Line);
    Cursor = At + F.size();
  }
  return Out;
}

// The volume with the file at index I (an a priori file, which cores find by name wherever it
// lies) replaced by NewFile at the start of the free space; its old place and the pad files right
// behind it become one pad file, so every other file keeps its bytes and its place.
Bytes MoveToFreeSpace(View Volume, const VolumeView& V, const std::vector<FileView>& Files, size_t I,
                      const Bytes& NewFile, uint64_t FreeStart, bool FreeClean, const std::string& Why, Context& C) {
  const FileView& A = Files[I];
  uint32_t HeaderSize = NewFile.size() > 0xFFFFFF ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  uint64_t At = PlaceFile(FreeStart, HeaderSize, FileAlignmentOf(A.Attributes));
  if (!FreeClean || At + NewFile.size() > V.Length)
    throw Error("the PEI a priori file cannot grow where it lies (" + Why + ") and the volume has no room for it: it needs " +
                Hex(NewFile.size()) + " bytes, the free space " + (FreeClean ? Hex(V.Length - FreeStart) : "holds data"));
  uint8_t Erase = V.Polarity1 ? 0xFF : 0x00;
  Bytes Out(Volume.begin(), Volume.begin() + V.Length);
  uint64_t End = AlignUp(A.Offset + A.Size, 8);
  for (size_t J = I + 1; J < Files.size() && Files[J].Type == EFI_FV_FILETYPE_FFS_PAD && IsLive(Files[J]); ++J)
    End = AlignUp(Files[J].Offset + Files[J].Size, 8);
  End = std::min(End, FreeStart);
  std::fill(Out.begin() + A.Offset, Out.begin() + End, Erase);
  Bytes Pad = MakePadFile(End - A.Offset, V.Polarity1);
  std::copy(Pad.begin(), Pad.end(), Out.begin() + A.Offset);
  uint64_t Start = AlignUp(FreeStart, 8);
  std::fill(Out.begin() + FreeStart, Out.begin() + Start, Erase);
  if (At > Start) {
    Bytes Gap = MakePadFile(At - Start, V.Polarity1);
    std::copy(Gap.begin(), Gap.end(), Out.begin() + Start);
  }
  std::copy(NewFile.begin(), NewFile.end(), Out.begin() + At);
  C.Report.Lines.push_back("moved the PEI a priori file from " + Hex(A.Offset) + " to " + Hex(At) + C.Path +
                           ": it could not grow where it lies (" + Why + ")");
  return Out;
}

// The volume with C.Apriori appended to its PEI a priori file. It grows where it lies when the
// files after it can stay in place (into pad files or the free space behind it); otherwise it
// moves to the free space.
Bytes GrowApriori(View Volume, const VolumeView& V, const std::vector<FileView>& Files, uint64_t FreeStart,
                  bool FreeClean, Context& C) {
  auto Known = [&](const EFI_GUID& G) {
    for (const FileView& F : Files)
      if (SameGuid(F.Name, G) && F.Type != EFI_FV_FILETYPE_FFS_PAD && IsLive(F)) return true;
    for (const Bytes& F : C.Files)
      if (SameGuid(ReadFfs(F).Name, G)) return true;
    return false;
  };
  size_t I = 0;
  while (I < Files.size() && !(SameGuid(Files[I].Name, gPeiAprioriFileGuid) && IsLive(Files[I]))) ++I;
  if (I == Files.size()) throw Error("the volume has no PEI a priori file to add to");
  const FileView& A = Files[I];
  View Data = Volume.subspan(A.Offset + A.HeaderSize, A.Size - A.HeaderSize);
  std::vector<SectionView> Sections = ReadSections(Data, 0);
  if (A.Type != EFI_FV_FILETYPE_FREEFORM || Sections.size() != 1 || Sections[0].Type != EFI_SECTION_RAW)
    throw Error("the PEI a priori file is not one raw section; refusing to rewrite it");
  View List = Data.subspan(Sections[0].Offset + Sections[0].HeaderSize, Sections[0].Size - Sections[0].HeaderSize);
  if (List.size() % sizeof(EFI_GUID)) throw Error("the PEI a priori file's list is not a whole number of GUIDs");
  Bytes NewList(List.begin(), List.end());
  for (const EFI_GUID& G : C.Apriori) {
    for (size_t At = 0; At < NewList.size(); At += sizeof(EFI_GUID))
      if (std::memcmp(&NewList[At], &G, sizeof G) == 0) throw Error("file " + FormatGuid(G) + " is already in the a priori list");
    if (!Known(G)) throw Error("a priori file " + FormatGuid(G) + " is neither in the volume nor inserted");
    NewList.resize(NewList.size() + sizeof(EFI_GUID));
    PutGuid(&NewList[NewList.size() - sizeof(EFI_GUID)], G);
    C.Report.Lines.push_back("added " + FormatGuid(G) + " to the PEI a priori file" + C.Path);
  }
  Bytes NewFile = MakeFfs(gPeiAprioriFileGuid, EFI_FV_FILETYPE_FREEFORM, MakeSection(EFI_SECTION_RAW, NewList).Data,
                          FileAlignmentOf(A.Attributes), A.Attributes & FFS_ATTRIB_CHECKSUM);
  NewFile[23] = StateFor(V.Polarity1);
  try {
    return Relayout(Volume, V, Files, I, NewFile, FreeStart, FreeClean);
  } catch (const Error& InPlace) {
    return MoveToFreeSpace(Volume, V, Files, I, NewFile, FreeStart, FreeClean, InPlace.what(), C);
  }
}

std::optional<Bytes> RewriteVolume(View Volume, Context& C, int Depth, bool Named) {
  VolumeView V = ReadVolumeHeader(Volume, 0);
  if (!V.KnownFileSystem) return std::nullopt;
  uint64_t FreeStart;
  bool FreeClean;
  std::vector<FileView> Files = ReadFiles(Volume, V, &FreeStart, &FreeClean);
  std::string Outer = C.Path;
  C.Path = " in volume " + (V.Name ? FormatGuid(*V.Name) : std::string("(unnamed)")) + Outer;
  if (Named || (V.Name && SameGuid(*V.Name, C.Target))) {
    Bytes Grown;
    if (!C.Apriori.empty()) {
      Grown = GrowApriori(Volume, V, Files, FreeStart, FreeClean, C);
      Volume = Grown;
      Files = ReadFiles(Volume, V, &FreeStart, &FreeClean);
    }
    Bytes Out = InsertInto(Volume, V, Files, FreeStart, FreeClean, C);
    C.Path = Outer;
    return Out;
  }
  for (size_t I = 0; I < Files.size(); ++I) {
    const FileView& F = Files[I];
    if (F.Type == EFI_FV_FILETYPE_FFS_PAD || F.Type == EFI_FV_FILETYPE_RAW || !IsLive(F)) continue;
    View Data = Volume.subspan(F.Offset + F.HeaderSize, F.Size - F.HeaderSize);
    bool Holder = F.Type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE && SameGuid(F.Name, C.Target);
    std::string Here = C.Path;
    C.Path = " in file " + FormatGuid(F.Name) + Here;
    std::optional<Bytes> NewData = RewriteSections(Data, C, Depth, Holder);
    C.Path = Here;
    if (!NewData) continue;
    if (!F.HeaderChecksumOk || !F.DataChecksumOk)
      throw Error("file " + FormatGuid(F.Name) + ", which holds the volume, has a bad checksum; refusing to reseal it");
    Bytes NewFile(Volume.begin() + F.Offset, Volume.begin() + F.Offset + F.HeaderSize);
    NewFile.insert(NewFile.end(), NewData->begin(), NewData->end());
    if (F.HeaderSize == sizeof(EFI_FFS_FILE_HEADER2)) {
      Put64(&NewFile[24], NewFile.size());
    } else {
      if (NewFile.size() > 0xFFFFFF) throw Error("the rewritten file " + FormatGuid(F.Name) + " would need a large header");
      Put24(&NewFile[20], uint32_t(NewFile.size()));
    }
    SealFfs(NewFile.data(), NewFile.size(), F.HeaderSize);
    C.Path = Outer;
    if (NewFile.size() == F.Size) {
      Bytes Out(Volume.begin(), Volume.begin() + V.Length);
      std::copy(NewFile.begin(), NewFile.end(), Out.begin() + F.Offset);
      return Out;
    }
    C.Report.Lines.push_back("file " + FormatGuid(F.Name) + " is now " + Hex(NewFile.size()) + " bytes (was " +
                             Hex(F.Size) + ")");
    return Relayout(Volume, V, Files, I, NewFile, FreeStart, FreeClean);
  }
  C.Path = Outer;
  return std::nullopt;
}

}  // namespace

Bytes Extract(View Image, const EFI_GUID& File, std::optional<uint8_t> Type, uint64_t Budget) {
  ImageTree T = ReadImage(Image, Budget);
  const FileNode* F = FindFile(T.Volumes, File);
  if (!F)
    for (const FileNode& L : T.LoneFiles)
      if (SameGuid(L.V.Name, File)) F = &L;
  if (!F) throw Error("no file " + FormatGuid(File) + " in the image");
  if (!Type) return Bytes(F->Bytes_.begin(), F->Bytes_.end());
  if (!F->Error.empty()) throw Error("file " + FormatGuid(File) + ": " + F->Error);
  const SectionNode* S = FindSection(F->Sections, *Type);
  if (!S) throw Error("file " + FormatGuid(File) + " has no " + SectionTypeName(*Type) + " section");
  return Bytes(S->Body.begin(), S->Body.end());
}

Bytes Insert(View Image, const EFI_GUID& Volume, const std::vector<Bytes>& Files, std::optional<uint64_t> Base,
             InsertReport* Report, uint64_t Budget, const std::vector<EFI_GUID>& Apriori, bool Force) {
  InsertReport Local;
  Context C{Volume, Force, Files, Base, Report ? *Report : Local, "", DecodeBudget(Budget), Apriori};
  if (Files.empty()) throw Error("no files to insert");
  // Resealing what is already broken would hide it: only a clean image is rewritten.
  if (!ReadImage(Image, Budget).Clean())
    throw Error("the image has errors or bad checksums (fwvol list shows them); refusing to rewrite it");
  Bytes Out(Image.begin(), Image.end());
  bool Done = false;
  for (uint64_t O = 0; O + sizeof(EFI_FIRMWARE_VOLUME_HEADER) <= Image.size() && !Done; O += 8) {
    if (Le32(&Image[O + 40]) != EFI_FVH_SIGNATURE) continue;
    VolumeView V;
    try {
      V = ReadVolumeHeader(Image, O);
    } catch (const Error&) {
      continue;
    }
    std::optional<Bytes> New = RewriteVolume(Image.subspan(O, V.Length), C, 0, false);
    if (New) {
      std::copy(New->begin(), New->end(), Out.begin() + O);
      Done = true;
    }
    O += AlignUp(V.Length, 8) - 8;
  }
  if (!Done) throw Error("no volume named " + FormatGuid(Volume) + " (nor a volume-image file of that GUID) in the image");
  // What we wrote must read back whole, with every new file where we said.
  ImageTree After = ReadImage(Out, Budget);
  if (!After.Clean()) throw Error("internal: the rewritten image does not read back clean; nothing written");
  for (const Bytes& F : Files) {
    EFI_GUID G = ReadFfs(F).Name;
    if (ReadFfs(F).Type != EFI_FV_FILETYPE_FFS_PAD && !FindFile(After.Volumes, G))
      throw Error("internal: file " + FormatGuid(G) + " is not found after insertion; nothing written");
  }
  return Out;
}

}  // namespace fwvol
