// The whole tree of an image: volumes, files and sections, nested and decompressed ones included.
#include "Tree.h"

#include <functional>

#include "Depex.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "Rebase.h"

namespace fwvol {
namespace {

// Scans an image for volume signatures and turns what it finds into nodes. Volumes and sections
// are read by two functions that call one another, going down through volume-image and
// encapsulating sections. One DecodeBudget is shared by the whole descent: an ordinary Error is
// stored on the node it concerns and the walk goes on, while a LimitError climbs to ReadImage and
// ends it. UI names are filled in by a second pass, and the searches run over the finished nodes.
// Nodes hold views, so the image's bytes must outlive the tree.
VolumeNode ReadVolumeNode(View Image, uint64_t Offset, int Depth, bool InDecoded, DecodeBudget& Budget);

Phase DepexPhase(uint8_t Type) {
  return Type == EFI_SECTION_PEI_DEPEX ? Phase::Pei : Type == EFI_SECTION_DXE_DEPEX ? Phase::Dxe : Phase::Mm;
}

// An Error from ReadSections itself is raised outside the try below, so it goes to the caller,
// whose file or section node records it. An Error from one section's contents stays on that
// section, and its neighbours are still read.
std::vector<SectionNode> ReadSectionNodes(View Data, int Depth, bool InDecoded, DecodeBudget& Budget) {
  std::vector<SectionNode> Out;
  for (const SectionView& S : ReadSections(Data, Depth, &Budget)) {
    SectionNode N;
    N.V = S;
    // A 7-byte section at offset 0 with a 4-byte header gives a body of 3 bytes from offset 4.
    N.Body = Data.subspan(S.Offset + S.HeaderSize, S.Size - S.HeaderSize);
    try {
      switch (S.Type) {
        case EFI_SECTION_USER_INTERFACE: N.Detail = Utf16Text(N.Body); break;
        case EFI_SECTION_VERSION:
          // The build number takes the first two bytes; without this check Le16 would read past a
          // shorter body.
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
          // An ordinary failure inside the nested volume stays on the volume's own node and leaves
          // this section's Error empty; CleanSections finds it by descending.
          N.Volumes.push_back(ReadVolumeNode(N.Body, 0, Depth + 1, InDecoded, Budget));
          break;
        case EFI_SECTION_GUID_DEFINED:
          if (SameGuid(S.Guid, gLzmaCustomDecompressGuid)) {
            // The children's bodies point into these bytes, and the shared_ptr keeps them in place
            // when the node is moved or copied.
            N.Decoded = std::make_shared<const Bytes>(LzmaDecompress(N.Body, Budget));
            N.Detail = "LZMA, " + Hex(N.Decoded->size()) + " bytes decompressed";
            N.Children = ReadSectionNodes(*N.Decoded, Depth + 1, true, Budget);
          } else if (!(S.GuidAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED)) {
            N.Children = ReadSectionNodes(N.Body, Depth + 1, InDecoded, Budget);
          } else {
            // A note, not an Error, so an encoding this reader does not know leaves the tree
            // clean.
            N.Detail = "not decoded";
          }
          break;
        case EFI_SECTION_DISPOSABLE:
          N.Children = ReadSectionNodes(N.Body, Depth + 1, InDecoded, Budget);
          break;
        default: break;
      }
    } catch (const LimitError&) {
      // Must stand ahead of the Error handler, which would store the limit on this node and let
      // the walk go on.
      throw;
    } catch (const Error& E) {
      N.Error = E.what();
    }
    // Charged per section, so a great many tiny sections run into the budget too. Children were
    // charged in their own call.
    Budget.TakeRecords(sizeof N + N.Detail.size() + N.Error.size());
    Out.push_back(std::move(N));
  }
  return Out;
}

VolumeNode ReadVolumeNode(View Image, uint64_t Offset, int Depth, bool InDecoded, DecodeBudget& Budget) {
  VolumeNode Node;
  Node.InDecoded = InDecoded;
  try {
    // Depth rises by one for an encapsulating section and for a volume held in a section: with the
    // top volume at 0, the contents of its LZMA section are read at 1 and a volume among them at
    // 2.
    if (Depth > MaxNesting) throw Error("volumes nest deeper than " + std::to_string(MaxNesting));
    Node.V = ReadVolumeHeader(Image, Offset);
    if (!Node.V.KnownFileSystem) {
      Node.OtherFileSystem = true;
      return Node;
    }
    bool Ffs3 = SameGuid(Node.V.FileSystem, gEfiFirmwareFileSystem3Guid);
    View Volume = Image.subspan(Offset, Node.V.Length);
    // ReadFiles reports a broken file here instead of throwing, so the files before it are still
    // listed.
    std::string Problem;
    for (const FileView& F : ReadFiles(Volume, Node.V, &Node.FreeStart, &Node.FreeClean, &Problem, &Budget)) {
      FileNode FN;
      FN.V = F;
      FN.Bytes_ = Volume.subspan(F.Offset, F.Size);
      if (F.HeaderSize == sizeof(EFI_FFS_FILE_HEADER2) && !Ffs3)
        FN.Error = "a file with the large header in an FFSv2 volume, which PEI cores skip";
      // Pad and raw files have no sections to parse, and a deleted file's contents are not
      // interpreted; such files still get a node.
      if (F.Type != EFI_FV_FILETYPE_FFS_PAD && F.Type != EFI_FV_FILETYPE_RAW && IsLive(F)) {
        try {
          FN.Sections = ReadSectionNodes(FN.Bytes_.subspan(F.HeaderSize), Depth, InDecoded, Budget);
        } catch (const LimitError&) {
          throw;
        } catch (const Error& E) {
          // The large-header error set above is kept in preference to a later one.
          if (FN.Error.empty()) FN.Error = E.what();
        }
      }
      Budget.TakeRecords(sizeof FN + FN.Error.size());
      Node.Files.push_back(std::move(FN));
    }
    Node.Error = Problem;
  } catch (const LimitError&) {
    throw;
  } catch (const Error& E) {
    Node.Error = E.what();
  }
  return Node;
}

// Takes the first non-empty UI text, depth first. It enters Children but not Volumes, since a name
// in there belongs to a file of the nested volume.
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
// An unread file system needs no more than a valid header to pass. FreeClean is not consulted.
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

ImageTree ReadImage(View Image, uint64_t BudgetBytes) {
  ImageTree T;
  DecodeBudget Budget(BudgetBytes);
  // A volume takes at least its header and block map: no more volumes than that fit are looked
  // for, however many signatures the image holds.
  const uint64_t MostVolumes = Image.size() / (sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 8) + 1;
  uint64_t O = 0;
  try {
    // The signature sits at bytes 40 to 43 of the header, so the loop's bound also keeps this read
    // inside the image.
    for (; O + sizeof(EFI_FIRMWARE_VOLUME_HEADER) <= Image.size(); O += 8) {
      if (Le32(&Image[O + 40]) != EFI_FVH_SIGNATURE) continue;
      // For an image of 0x10000 bytes the cap is 65536 / 72 + 1 = 911.
      if (T.Volumes.size() == MostVolumes) {
        T.Errors.push_back("more volume signatures than the image can hold volumes (" + std::to_string(MostVolumes) +
                           ", one per " + std::to_string(sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 8) +
                           " bytes): the walk stops at " + Hex(O));
        break;
      }
      VolumeNode N = ReadVolumeNode(Image, O, 0, false, Budget);
      Budget.TakeRecords(sizeof N + N.Error.size());
      // Taken before the move empties N. A Length of 0 stands for an unreadable header: the scan
      // then goes on 8 bytes further.
      bool Whole = N.V.Length != 0;
      T.Volumes.push_back(std::move(N));
      // Jumps over the volume so that signatures nested in it are not listed again at top level.
      // At 0 with Length 0x10000, O becomes 0xFFF8 and the loop's own step brings it to 0x10000.
      if (Whole) O += AlignUp(T.Volumes.back().V.Length, 8) - 8;
    }
  } catch (const LimitError& E) {
    // The volume being read is dropped, those finished before it stay, and O still marks its
    // start.
    T.Errors.push_back("the walk stops in the volume at " + Hex(O) + ": " + E.what());
  }
  if (T.Volumes.empty()) {
    // Not a volume: perhaps one FFS file on its own.
    try {
      FileNode FN;
      FN.V = ReadFfs(Image);
      FN.Bytes_ = Image;
      if (FN.V.Type != EFI_FV_FILETYPE_FFS_PAD && FN.V.Type != EFI_FV_FILETYPE_RAW) {
        // The inner try keeps the file listed when its sections fail; a header that cannot be read
        // goes to the outer one.
        try {
          FN.Sections = ReadSectionNodes(Image.subspan(FN.V.HeaderSize), 0, false, Budget);
        } catch (const Error& E) {
          // A limit stops the walk of the file's sections alike.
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
  T.BudgetPeak = Budget.Peak;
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
// Visits a volume before those nested in it, and stops at the first match.
const VolumeNode* Walk(const std::vector<VolumeNode>& Volumes, const std::function<bool(const VolumeNode&)>& Visit) {
  for (const VolumeNode& V : Volumes) {
    if (Visit(V)) return &V;
    for (const FileNode& F : V.Files)
      if (const VolumeNode* In = WalkSections(F.Sections, Visit)) return In;
  }
  return nullptr;
}
}  // namespace

// Walk returns the volume, so the file is passed out through Found. The files directly in a volume
// are tried before those nested in it, even if the nested one lies earlier. The pointer is into
// Volumes and lasts as long as that vector is left unchanged.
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

// Does not enter nested volumes, whose sections belong to other files.
const SectionNode* FindSection(const std::vector<SectionNode>& Sections, uint8_t Type) {
  for (const SectionNode& S : Sections) {
    if (S.V.Type == Type) return &S;
    if (const SectionNode* In = FindSection(S.Children, Type)) return In;
  }
  return nullptr;
}

}  // namespace fwvol
