/*
 * Renders an image tree that has already been read, either as indented text or as JSON. Both forms
 * follow the same nesting: volumes hold files, files hold sections, and sections hold further
 * sections and volumes, so the writers call one another recursively. They share the helpers at the
 * top, which read a priori lists, look up file names and explain zero padding. Each file is
 * written together with the volume around it, so that the GUIDs of an a priori list can be given
 * names. Errors recorded in the tree are written beside the node they belong to and do not stop
 * the walk.
 */
#include "Listing.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "Depex.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

namespace fwvol {
namespace {

const char* Verdict(bool Ok) { return Ok ? "ok" : "BAD"; }

// The list of an a priori file: the files its phase's dispatcher runs first, in this order.
struct AprioriList {
  // Points into the tree, so the list must not outlive it; Section compares this address to find
  // where to print the list.
  const SectionNode* Raw;  // the section that holds it
  const char* Phase;
  std::vector<EFI_GUID> Files;
  size_t LeftOver = 0;  // bytes past the last whole GUID
};
// Gives nullopt unless the file has one of the two a priori names, is live and has a raw section.
// An empty raw section still gives a list, with no files in it.
std::optional<AprioriList> ReadApriori(const FileNode& F) {
  const char* Phase = SameGuid(F.V.Name, gPeiAprioriFileGuid)   ? "PEI"
                      : SameGuid(F.V.Name, gDxeAprioriFileGuid) ? "DXE"
                                                                : nullptr;
  const SectionNode* Raw = Phase && IsLive(F.V) ? FindSection(F.Sections, EFI_SECTION_RAW) : nullptr;
  if (!Raw) return std::nullopt;
  // A body of 40 bytes gives two GUIDs of 16 bytes and a LeftOver of 8.
  AprioriList L{Raw, Phase, {}, Raw->Body.size() % sizeof(EFI_GUID)};
  for (size_t At = 0; At + sizeof(EFI_GUID) <= Raw->Body.size(); At += sizeof(EFI_GUID)) L.Files.push_back(GuidAt(&Raw->Body[At]));
  return L;
}

// The user-interface name of the live file G of a volume; nullopt when the volume lacks it.
std::optional<std::string> NameIn(const VolumeNode* V, const EFI_GUID& G) {
  // Callers tell three results apart: nullopt when there is no such file or no volume, an empty
  // string when the file is there without a name, and the name itself. Files in nested volumes are
  // not searched, and the first match wins.
  if (V)
    for (const FileNode& F : V->Files)
      if (SameGuid(F.V.Name, G) && F.V.Type != EFI_FV_FILETYPE_FFS_PAD && IsLive(F.V)) return F.Ui;
  return std::nullopt;
}

// What a zero-filled raw section right in front of an image or a volume is for: the builder puts
// it there so that the image's base, or the volume, lands on its alignment.
std::string PaddingPurpose(const std::vector<SectionNode>& Sections, size_t I) {
  const SectionNode& S = Sections[I];
  // The test for a last section must come before the switch, which reads Sections[I + 1]. An empty
  // raw section passes the zero test too.
  if (S.V.Type != EFI_SECTION_RAW || I + 1 == Sections.size() ||
      !std::all_of(S.Body.begin(), S.Body.end(), [](uint8_t B) { return B == 0; }))
    return "";
  switch (Sections[I + 1].V.Type) {
    case EFI_SECTION_TE: return "padding that places the TE image after it on its alignment";
    case EFI_SECTION_PE32: return "padding that places the PE32 image after it on its alignment";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: return "padding that places the volume after it on its alignment";
    default: return "";
  }
}

// One stream collects everything, and the indent grows by two at each level: a volume at 0 has its
// files at 2, their sections at 4, and a volume inside such a section at 6.
struct Text {
  std::ostringstream Out;

  void Volume(const VolumeNode& V, int Indent) {
    std::string Pad(Indent, ' ');
    Out << Pad << "volume";
    if (V.V.Name) Out << " " << FormatGuid(*V.V.Name);
    Out << " at " << Hex(V.V.Offset) << (V.InDecoded ? " (decompressed)" : "") << ", " << Hex(V.V.Length) << " bytes";
    // A node with a length of 0 gets no header details, only its place, its length and any error.
    if (V.V.Length) {
      Out << ", " << FileSystemName(V.V.FileSystem) << ", erase polarity " << (V.V.Polarity1 ? 1 : 0) << ", block "
          << Hex(V.V.BlockSize) << ", header checksum " << Verdict(V.V.ChecksumOk);
      // The free space is given only when the files were read without error, but the warning that
      // it is not erased appears even beside an error.
      if (V.OtherFileSystem) Out << "; not FFS, contents not read";
      else if (V.Error.empty()) Out << ", free " << Hex(V.V.Length - V.FreeStart) << " at " << Hex(V.FreeStart);
      if (!V.OtherFileSystem && !V.FreeClean) Out << " (NOT ERASED)";
    }
    Out << "\n";
    if (!V.Error.empty()) Out << Pad << "  ERROR: " << V.Error << "\n";
    for (const FileNode& F : V.Files) File(F, Indent + 2, &V);
  }

  void File(const FileNode& F, int Indent, const VolumeNode* In) {
    std::string Pad(Indent, ' ');
    Out << Pad << "file " << FormatGuid(F.V.Name) << " " << FileTypeName(F.V.Type) << " (" << Hex(F.V.Type) << ")";
    if (!F.Ui.empty()) Out << " \"" << F.Ui << "\"";
    Out << " at " << Hex(F.V.Offset) << ", " << Hex(F.V.Size) << " bytes";
    if (F.V.Attributes & FFS_ATTRIB_LARGE_FILE) Out << " (large header)";
    Out << ", state " << FileStateName(F.V.StateBits) << ", header checksum " << Verdict(F.V.HeaderChecksumOk)
        << ", data checksum " << Verdict(F.V.DataChecksumOk) << "\n";
    if (!F.Error.empty()) Out << Pad << "  ERROR: " << F.Error << "\n";
    // A stays in this frame until Sections returns, so the pointer handed down remains valid for
    // the whole recursion.
    std::optional<AprioriList> A = ReadApriori(F);
    Sections(F.Sections, Indent + 2, A ? &*A : nullptr, In);
  }

  // The files an a priori list names, by name, below its section.
  void Apriori(const AprioriList& A, int Indent, const VolumeNode* In) {
    std::string Pad(Indent, ' ');
    for (size_t I = 0; I < A.Files.size(); ++I) {
      std::optional<std::string> Name = NameIn(In, A.Files[I]);
      Out << Pad << I + 1 << " ";
      // A file with a name shows name and GUID, one without a name shows the GUID alone, and one
      // the volume lacks is marked as such.
      if (Name && !Name->empty()) Out << "\"" << *Name << "\" (" << FormatGuid(A.Files[I]) << ")";
      else Out << FormatGuid(A.Files[I]) << (Name ? "" : " (not in this volume)");
      Out << "\n";
    }
  }

  void Sections(const std::vector<SectionNode>& List, int Indent, const AprioriList* A = nullptr,
                const VolumeNode* In = nullptr) {
    // The purpose is worked out here because it depends on the next section, which Section does
    // not see.
    for (size_t I = 0; I < List.size(); ++I) Section(List[I], Indent, PaddingPurpose(List, I), A, In);
  }

  void Section(const SectionNode& S, int Indent, const std::string& Purpose, const AprioriList* A, const VolumeNode* In) {
    std::string Pad(Indent, ' ');
    Out << Pad << "section " << SectionTypeName(S.V.Type) << " (" << Hex(S.V.Type) << ")";
    if (S.V.Type == EFI_SECTION_GUID_DEFINED) Out << " " << FormatGuid(S.V.Guid);
    Out << ", " << Hex(S.V.Size) << " bytes";
    // Sections of 0xFFFFFF bytes or more do not fit the 24-bit size field and carry an extended
    // size.
    if (S.V.Size >= 0xFFFFFF) Out << " (large header)";
    if (!S.Detail.empty()) Out << ": " << S.Detail;
    else if (!Purpose.empty()) Out << ": " << Purpose;
    // Compared by address, not by type, so other raw sections of the same file do not print the
    // list.
    const bool List = A && A->Raw == &S;
    if (List) {
      Out << ": the " << A->Phase << " a priori list; the " << A->Phase << " core dispatches these files first, in this order";
      if (A->LeftOver) Out << " (and " << A->LeftOver << " bytes past the last whole GUID, which it does not read)";
    }
    Out << "\n";
    if (!S.Error.empty()) Out << Pad << "  ERROR: " << S.Error << "\n";
    if (List) Apriori(*A, Indent + 2, In);
    Sections(S.Children, Indent + 2, A, In);
    // A nested volume passes itself to its files, so their a priori lists are looked up there and
    // not in the outer volume.
    for (const VolumeNode& V : S.Volumes) Volume(V, Indent + 2);
  }
};

// Declared ahead because SectionJson and SectionsJson call each other, as VolumeJson and FileJson
// do through the sections between them.
nlohmann::json SectionJson(const SectionNode& S, const std::string& Purpose);
nlohmann::json SectionsJson(const std::vector<SectionNode>& List) {
  nlohmann::json J = nlohmann::json::array();
  for (size_t I = 0; I < List.size(); ++I) J.push_back(SectionJson(List[I], PaddingPurpose(List, I)));
  return J;
}
nlohmann::json FileJson(const FileNode& F, const VolumeNode* In);

nlohmann::json VolumeJson(const VolumeNode& V) {
  nlohmann::json J = {{"offset", V.V.Offset}, {"length", V.V.Length}, {"decompressed", V.InDecoded}};
  if (V.V.Name) J["name"] = FormatGuid(*V.V.Name);
  if (V.V.Length) {
    J["fileSystem"] = FormatGuid(V.V.FileSystem);
    J["erasePolarity"] = V.V.Polarity1 ? 1 : 0;
    J["blockSize"] = V.V.BlockSize;
    J["attributes"] = V.V.Attributes;
    J["fileSystemName"] = FileSystemName(V.V.FileSystem);
    J["headerChecksumOk"] = V.V.ChecksumOk;
    // The key contentsRead appears only as false; a volume whose file system is read has the two
    // free space keys instead.
    if (V.OtherFileSystem) {
      J["contentsRead"] = false;
    } else {
      J["freeOffset"] = V.FreeStart;
      J["freeErased"] = V.FreeClean;
    }
  }
  if (!V.Error.empty()) J["error"] = V.Error;
  // Set before the loop so that a volume without files still has an empty array under this key.
  J["files"] = nlohmann::json::array();
  for (const FileNode& F : V.Files) J["files"].push_back(FileJson(F, &V));
  return J;
}

nlohmann::json FileJson(const FileNode& F, const VolumeNode* In) {
  nlohmann::json J = {{"guid", FormatGuid(F.V.Name)},
                      {"type", F.V.Type},
                      {"typeName", FileTypeName(F.V.Type)},
                      {"offset", F.V.Offset},
                      {"size", F.V.Size},
                      {"attributes", F.V.Attributes},
                      {"state", FileStateName(F.V.StateBits)},
                      {"headerChecksumOk", F.V.HeaderChecksumOk},
                      {"dataChecksumOk", F.V.DataChecksumOk}};
  if (!F.Ui.empty()) J["name"] = F.Ui;
  if (!F.Error.empty()) J["error"] = F.Error;
  J["sections"] = SectionsJson(F.Sections);
  // Where the text prints the list under its raw section, here it belongs to the file, next to the
  // sections.
  if (auto A = ReadApriori(F)) {
    nlohmann::json List = nlohmann::json::array();
    for (const EFI_GUID& G : A->Files) {
      // Starts as absent and is corrected when the lookup finds the file; a file without a name is
      // in the volume but gets no name key.
      nlohmann::json E = {{"guid", FormatGuid(G)}, {"inVolume", false}};
      if (std::optional<std::string> Name = NameIn(In, G)) {
        E["inVolume"] = true;
        if (!Name->empty()) E["name"] = *Name;
      }
      List.push_back(E);
    }
    J["apriori"] = {{"phase", A->Phase}, {"files", List}, {"bytesPastLastGuid", A->LeftOver}};
  }
  return J;
}

nlohmann::json SectionJson(const SectionNode& S, const std::string& Purpose) {
  nlohmann::json J = {{"type", S.V.Type}, {"typeName", SectionTypeName(S.V.Type)}, {"size", S.V.Size}};
  if (S.V.Type == EFI_SECTION_GUID_DEFINED) J["guid"] = FormatGuid(S.V.Guid);
  // The section type decides the key that Detail goes under. A name or depex is written even when
  // empty, while the padding purpose is used only for other types that have no Detail.
  if (S.V.Type == EFI_SECTION_USER_INTERFACE) J["name"] = S.Detail;
  else if (S.V.Type == EFI_SECTION_PEI_DEPEX || S.V.Type == EFI_SECTION_DXE_DEPEX || S.V.Type == EFI_SECTION_MM_DEPEX)
    J["depex"] = S.Detail;
  else if (!S.Detail.empty()) J["detail"] = S.Detail;
  else if (!Purpose.empty()) J["detail"] = Purpose;
  if (!S.Error.empty()) J["error"] = S.Error;
  // Sections and volumes are left out here when there are none, whereas a file always has its
  // sections key.
  if (!S.Children.empty()) J["sections"] = SectionsJson(S.Children);
  if (!S.Volumes.empty()) {
    J["volumes"] = nlohmann::json::array();
    for (const VolumeNode& V : S.Volumes) J["volumes"].push_back(VolumeJson(V));
  }
  return J;
}

}  // namespace

std::string ListText(const ImageTree& Tree) {
  Text T;
  for (const VolumeNode& V : Tree.Volumes) T.Volume(V, 0);
  // Lone files have no volume around them, so every entry of an a priori list among them is shown
  // as not in this volume.
  for (const FileNode& F : Tree.LoneFiles) T.File(F, 0, nullptr);
  for (const std::string& E : Tree.Errors) T.Out << "ERROR: " << E << "\n";
  return T.Out.str();
}

nlohmann::json ListJson(const ImageTree& Tree) {
  // The volumes key is present even when empty; files and errors appear only when the tree has
  // some.
  nlohmann::json J = {{"volumes", nlohmann::json::array()}, {"clean", Tree.Clean()}};
  for (const VolumeNode& V : Tree.Volumes) J["volumes"].push_back(VolumeJson(V));
  if (!Tree.LoneFiles.empty()) {
    J["files"] = nlohmann::json::array();
    for (const FileNode& F : Tree.LoneFiles) J["files"].push_back(FileJson(F, nullptr));
  }
  if (!Tree.Errors.empty()) J["errors"] = Tree.Errors;
  return J;
}

}  // namespace fwvol
