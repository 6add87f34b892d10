#include "Insert.h"

#include <algorithm>
#include <cstring>

#include "Build.h"
#include "Lzma.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "InsertSteps.h"
#include "Rebase.h"
#include "Tree.h"

namespace fwvol {
namespace {

// Section types whose contents may depend on where they sit; a rewrite never moves them.
bool Placed(uint8_t Type) {
  return Type == EFI_SECTION_PE32 || Type == EFI_SECTION_TE || Type == EFI_SECTION_PIC ||
         Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE || Type == EFI_SECTION_COMPATIBILITY16;
}

std::optional<Bytes> RewriteVolume(View Volume, Insertion& C, int Depth, bool Named);

std::optional<Bytes> RewriteSections(View Data, Insertion& C, int Depth, bool FileNamesTarget) {
  if (Depth > MaxNesting) return std::nullopt;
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
        C.Report.Lines.push_back("recompressed the LZMA section" + C.Where + " (" + Hex(Plain.size()) + " bytes)");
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

Bytes InsertInto(View Volume, const VolumeView& V, const std::vector<FileView>& Existing, uint64_t FreeStart,
                 bool FreeClean, Insertion& C) {
  if (!V.ChecksumOk) throw Error("the target volume's header checksum is bad; refusing to write into it");
  if (!FreeClean) throw Error("the free space of the target volume holds data");
  bool Ffs3 = SameGuid(V.FileSystem, gEfiFirmwareFileSystem3Guid);
  const VolumeCharacter Character = CharacterOf(Volume, Existing, C);
  std::vector<FileView> New;
  std::vector<std::string> Labels;
  for (size_t I = 0; I < C.Files.size(); ++I) {
    const Bytes& F = C.Files[I];
    FileView N = ReadFfs(F);
    const std::string Label = C.Label(I, N);
    if (!N.HeaderChecksumOk || !N.DataChecksumOk) throw Error("file " + Label + " has a bad checksum");
    if (N.HeaderSize == sizeof(EFI_FFS_FILE_HEADER2) && !Ffs3)
      throw Error("file " + Label + " needs a large header, which this FFSv2 volume cannot hold");
    if (N.Type != EFI_FV_FILETYPE_FFS_PAD) {
      for (const FileView& E : Existing)
        if (SameGuid(E.Name, N.Name) && E.Type != EFI_FV_FILETYPE_FFS_PAD && IsLive(E))
          throw Error("file " + Label + " is already present" + C.Where + ", as " + FileLabel(Volume, E));
      for (size_t J = 0; J < New.size(); ++J)
        if (SameGuid(New[J].Name, N.Name)) throw Error("file " + Label + " is given twice (also as " + Labels[J] + ")");
    }
    CheckRunsThere(F, N, Label, Character, C);
    New.push_back(N);
    Labels.push_back(Label);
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
    C.Report.Lines.push_back("raised the alignment of " + C.TargetLabel + " from " + Hex(V.Alignment) + " to " +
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
      throw Error("the files do not fit: file " + Labels[I] + " needs up to " + Hex(At + F.size()) +
                  " of the volume's " + Hex(V.Length) + " bytes (free space starts at " + Hex(FreeStart) + ")");
    std::fill(Out.begin() + Cursor, Out.begin() + Start, Erase);
    if (At > Start) {
      Bytes Pad = MakePadFile(At - Start, V.Polarity1);
      std::copy(Pad.begin(), Pad.end(), Out.begin() + Start);
    }
    std::copy(F.begin(), F.end(), Out.begin() + At);
    Out[At + 23] = StateFor(V.Polarity1);
    std::string Line = "placed " + Labels[I] + " at " + Hex(At) + C.Where;
    if (Base && IsXipFileType(New[I].Type)) {
      // The file's address and its images' bases differ (a TE image's base lies in front of its
      // stripped headers); "image base" means the base, as fwvol list shows it.
      Line += ", file address " + Hex(*Base + At);
      for (const RebasedImage& R : RebaseFile(Out.data() + At, F.size(), *Base + At))
        Line += std::string(", ") + SectionTypeName(R.Type) + " image base " + Hex(R.ImageBase);
    }
    C.Report.Lines.push_back(Line);
    Cursor = At + F.size();
  }
  return Out;
}

std::optional<Bytes> RewriteVolume(View Volume, Insertion& C, int Depth, bool Named) {
  VolumeView V = ReadVolumeHeader(Volume, 0);
  if (!V.KnownFileSystem) return std::nullopt;
  uint64_t FreeStart;
  bool FreeClean;
  std::vector<FileView> Files = ReadFiles(Volume, V, &FreeStart, &FreeClean);
  std::string Outer = C.Where;
  const std::string Label = VolumeLabel(V, PhaseOfVolume(Files), C.Names.Image), InVolume = " in " + Label;
  C.Where = InVolume;
  if (Named || (V.Name && SameGuid(*V.Name, C.Target))) {
    C.TargetLabel = Label;
    Bytes Grown;
    if (!C.Apriori.empty()) {
      Grown = GrowApriori(Volume, V, Files, FreeStart, FreeClean, C);
      Volume = Grown;
      Files = ReadFiles(Volume, V, &FreeStart, &FreeClean);
    }
    Bytes Out = InsertInto(Volume, V, Files, FreeStart, FreeClean, C);
    C.Where = Outer;
    return Out;
  }
  for (size_t I = 0; I < Files.size(); ++I) {
    const FileView& F = Files[I];
    if (F.Type == EFI_FV_FILETYPE_FFS_PAD || F.Type == EFI_FV_FILETYPE_RAW || !IsLive(F)) continue;
    View Data = Volume.subspan(F.Offset + F.HeaderSize, F.Size - F.HeaderSize);
    bool Holder = F.Type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE && SameGuid(F.Name, C.Target);
    const std::string FileName = FileLabel(Volume, F);
    C.Where = " of file " + FileName + InVolume;
    std::optional<Bytes> NewData = RewriteSections(Data, C, Depth, Holder);
    C.Where = InVolume;
    if (!NewData) continue;
    if (!F.HeaderChecksumOk || !F.DataChecksumOk)
      throw Error("file " + FileName + InVolume + ", which holds the volume, has a bad checksum; refusing to reseal it");
    Bytes NewFile(Volume.begin() + F.Offset, Volume.begin() + F.Offset + F.HeaderSize);
    NewFile.insert(NewFile.end(), NewData->begin(), NewData->end());
    if (F.HeaderSize == sizeof(EFI_FFS_FILE_HEADER2)) {
      Put64(&NewFile[24], NewFile.size());
    } else {
      if (NewFile.size() > 0xFFFFFF) throw Error("the rewritten file " + FileName + " would need a large header");
      Put24(&NewFile[20], uint32_t(NewFile.size()));
    }
    SealFfs(NewFile.data(), NewFile.size(), F.HeaderSize);
    C.Where = Outer;
    if (NewFile.size() == F.Size) {
      Bytes Out(Volume.begin(), Volume.begin() + V.Length);
      std::copy(NewFile.begin(), NewFile.end(), Out.begin() + F.Offset);
      return Out;
    }
    C.Report.Lines.push_back("file " + FileName + InVolume + " is now " + Hex(NewFile.size()) + " bytes (was " +
                             Hex(F.Size) + ")");
    return Relayout(Volume, V, Files, I, NewFile, FreeStart, FreeClean);
  }
  C.Where = Outer;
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
             InsertReport* Report, uint64_t Budget, const std::vector<EFI_GUID>& Apriori, bool Force,
             const InsertNames& Names) {
  InsertReport Local;
  Insertion C{Volume, Force, Files, Base, Report ? *Report : Local, "", "", DecodeBudget(Budget), Apriori, Names};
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
