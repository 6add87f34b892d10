// Adding files to a volume's PEI a priori file.
#include "InsertSteps.h"

#include <cstring>

#include "Build.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

namespace fwvol {

// Rebuilds the a priori file with the GUIDs of C.Apriori added, then hands the longer file to
// Relayout or MoveToFreeSpace, which return the new volume bytes. Throws when there is no live a
// priori file to extend.
Bytes GrowApriori(View Volume, const VolumeView& V, const std::vector<FileView>& Files, uint64_t FreeStart,
                  bool FreeClean, Insertion& C) {
  // A file of the volume or one inserted, as messages name it; empty when it is neither.
  auto Known = [&](const EFI_GUID& G) -> std::string {
    for (const FileView& F : Files)
      if (SameGuid(F.Name, G) && F.Type != EFI_FV_FILETYPE_FFS_PAD && IsLive(F)) return FileLabel(Volume, F);
    for (size_t I = 0; I < C.Files.size(); ++I) {
      FileView N = ReadFfs(C.Files[I]);
      if (SameGuid(N.Name, G)) return C.Label(I, N);
    }
    return "";
  };
  size_t I = 0;
  while (I < Files.size() && !(SameGuid(Files[I].Name, gPeiAprioriFileGuid) && IsLive(Files[I]))) ++I;
  if (I == Files.size()) throw Error(C.TargetLabel + " has no PEI a priori file to add to");
  const FileView& A = Files[I];
  View Data = Volume.subspan(A.Offset + A.HeaderSize, A.Size - A.HeaderSize);
  std::vector<SectionView> Sections = ReadSections(Data, 0);
  if (A.Type != EFI_FV_FILETYPE_FREEFORM || Sections.size() != 1 || Sections[0].Type != EFI_SECTION_RAW)
    throw Error("the PEI a priori file is not one raw section; refusing to rewrite it");
  View List = Data.subspan(Sections[0].Offset + Sections[0].HeaderSize, Sections[0].Size - Sections[0].HeaderSize);
  if (List.size() % sizeof(EFI_GUID)) throw Error("the PEI a priori file's list is not a whole number of GUIDs");
  Bytes NewList(List.begin(), List.end());
  for (const EFI_GUID& G : C.Apriori) {
    const std::string Label = Known(G);
    // NewList grows with each pass of the outer loop, so this scan also catches a GUID given twice
    // in C.Apriori. It comes before the check for an unknown file, so a GUID that is listed but
    // names no file is reported as already there.
    for (size_t At = 0; At < NewList.size(); At += sizeof(EFI_GUID))
      if (std::memcmp(&NewList[At], &G, sizeof G) == 0)
        throw Error("file " + (Label.empty() ? FormatGuid(G) : Label) + " is already in the a priori list of " + C.TargetLabel);
    if (Label.empty()) throw Error("a priori file " + FormatGuid(G) + " is neither in the volume nor inserted");
    // New entries go at the end, so those already listed keep their order.
    NewList.resize(NewList.size() + sizeof(EFI_GUID));
    PutGuid(&NewList[NewList.size() - sizeof(EFI_GUID)], G);
    C.Report.Lines.push_back("added " + Label + " to the PEI a priori file" + C.Where);
  }
  // Only the alignment and the data checksum choice carry over from the old attributes.
  Bytes NewFile = MakeFfs(gPeiAprioriFileGuid, EFI_FV_FILETYPE_FREEFORM, MakeSection(EFI_SECTION_RAW, NewList).Data,
                          FileAlignmentOf(A.Attributes), A.Attributes & FFS_ATTRIB_CHECKSUM);
  // MakeFfs writes the state for erase polarity 1. Changing it here keeps the header checksum
  // valid, because SealFfs sums with this byte as zero.
  NewFile[23] = StateFor(V.Polarity1);
  try {
    return Relayout(Volume, V, Files, I, NewFile, FreeStart, FreeClean);
  } catch (const Error& InPlace) {
    // Reached only when Relayout throws; its message is passed along.
    return MoveToFreeSpace(Volume, V, Files, I, NewFile, FreeStart, FreeClean, InPlace.what(), C);
  }
}

}  // namespace fwvol
