#include "Listing.h"

#include <sstream>

#include "Depex.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

namespace fwvol {
namespace {

const char* Verdict(bool Ok) { return Ok ? "ok" : "BAD"; }

struct Text {
  std::ostringstream Out;

  void Volume(const VolumeNode& V, int Indent) {
    std::string Pad(Indent, ' ');
    Out << Pad << "volume";
    if (V.V.Name) Out << " " << FormatGuid(*V.V.Name);
    Out << " at " << Hex(V.V.Offset) << (V.InDecoded ? " (decompressed)" : "") << ", " << Hex(V.V.Length) << " bytes";
    if (V.V.Length) {
      Out << ", " << FileSystemName(V.V.FileSystem) << ", erase polarity " << (V.V.Polarity1 ? 1 : 0) << ", block "
          << Hex(V.V.BlockSize) << ", header checksum " << Verdict(V.V.ChecksumOk);
      if (V.OtherFileSystem) Out << "; not FFS, contents not read";
      else if (V.Error.empty()) Out << ", free " << Hex(V.V.Length - V.FreeStart) << " at " << Hex(V.FreeStart);
      if (!V.OtherFileSystem && !V.FreeClean) Out << " (NOT ERASED)";
    }
    Out << "\n";
    if (!V.Error.empty()) Out << Pad << "  ERROR: " << V.Error << "\n";
    for (const FileNode& F : V.Files) File(F, Indent + 2);
  }

  void File(const FileNode& F, int Indent) {
    std::string Pad(Indent, ' ');
    Out << Pad << "file " << FormatGuid(F.V.Name) << " " << FileTypeName(F.V.Type) << " (" << Hex(F.V.Type) << ")";
    if (!F.Ui.empty()) Out << " \"" << F.Ui << "\"";
    Out << " at " << Hex(F.V.Offset) << ", " << Hex(F.V.Size) << " bytes";
    if (F.V.Attributes & FFS_ATTRIB_LARGE_FILE) Out << " (large header)";
    Out << ", state " << FileStateName(F.V.StateBits) << ", header checksum " << Verdict(F.V.HeaderChecksumOk)
        << ", data checksum " << Verdict(F.V.DataChecksumOk) << "\n";
    if (!F.Error.empty()) Out << Pad << "  ERROR: " << F.Error << "\n";
    for (const SectionNode& S : F.Sections) Section(S, Indent + 2);
  }

  void Section(const SectionNode& S, int Indent) {
    std::string Pad(Indent, ' ');
    Out << Pad << "section " << SectionTypeName(S.V.Type) << " (" << Hex(S.V.Type) << ")";
    if (S.V.Type == EFI_SECTION_GUID_DEFINED) Out << " " << FormatGuid(S.V.Guid);
    Out << ", " << Hex(S.V.Size) << " bytes";
    if (S.V.Size >= 0xFFFFFF) Out << " (large header)";
    if (!S.Detail.empty()) Out << ": " << S.Detail;
    Out << "\n";
    if (!S.Error.empty()) Out << Pad << "  ERROR: " << S.Error << "\n";
    for (const SectionNode& C : S.Children) Section(C, Indent + 2);
    for (const VolumeNode& V : S.Volumes) Volume(V, Indent + 2);
  }
};

nlohmann::json SectionJson(const SectionNode& S);
nlohmann::json FileJson(const FileNode& F);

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
    if (V.OtherFileSystem) {
      J["contentsRead"] = false;
    } else {
      J["freeOffset"] = V.FreeStart;
      J["freeErased"] = V.FreeClean;
    }
  }
  if (!V.Error.empty()) J["error"] = V.Error;
  J["files"] = nlohmann::json::array();
  for (const FileNode& F : V.Files) J["files"].push_back(FileJson(F));
  return J;
}

nlohmann::json FileJson(const FileNode& F) {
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
  J["sections"] = nlohmann::json::array();
  for (const SectionNode& S : F.Sections) J["sections"].push_back(SectionJson(S));
  return J;
}

nlohmann::json SectionJson(const SectionNode& S) {
  nlohmann::json J = {{"type", S.V.Type}, {"typeName", SectionTypeName(S.V.Type)}, {"size", S.V.Size}};
  if (S.V.Type == EFI_SECTION_GUID_DEFINED) J["guid"] = FormatGuid(S.V.Guid);
  if (S.V.Type == EFI_SECTION_USER_INTERFACE) J["name"] = S.Detail;
  else if (S.V.Type == EFI_SECTION_PEI_DEPEX || S.V.Type == EFI_SECTION_DXE_DEPEX || S.V.Type == EFI_SECTION_MM_DEPEX)
    J["depex"] = S.Detail;
  else if (!S.Detail.empty()) J["detail"] = S.Detail;
  if (!S.Error.empty()) J["error"] = S.Error;
  if (!S.Children.empty()) {
    J["sections"] = nlohmann::json::array();
    for (const SectionNode& C : S.Children) J["sections"].push_back(SectionJson(C));
  }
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
  for (const FileNode& F : Tree.LoneFiles) T.File(F, 0);
  for (const std::string& E : Tree.Errors) T.Out << "ERROR: " << E << "\n";
  return T.Out.str();
}

nlohmann::json ListJson(const ImageTree& Tree) {
  nlohmann::json J = {{"volumes", nlohmann::json::array()}, {"clean", Tree.Clean()}};
  for (const VolumeNode& V : Tree.Volumes) J["volumes"].push_back(VolumeJson(V));
  if (!Tree.LoneFiles.empty()) {
    J["files"] = nlohmann::json::array();
    for (const FileNode& F : Tree.LoneFiles) J["files"].push_back(FileJson(F));
  }
  if (!Tree.Errors.empty()) J["errors"] = Tree.Errors;
  return J;
}

}  // namespace fwvol
