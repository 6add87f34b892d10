// The image files a scenario names: read from its folder as outside input, packed when asked,
// and placed in file systems and firmware volumes.
#include <sstream>

#include "FileIo.h"
#include "PackedImage.h"
#include "ScenarioRead.h"
#include "FirmwareFiles.h"

namespace fwsim {

namespace read {

namespace {

// Reads File whole as outside input of at most Max bytes: a regular file (a link to one), judged
// before it is read; a refusal names what it is instead.
std::vector<uint8_t> ReadOutside(const std::filesystem::path& File, size_t Max, const std::string& What) {
  try {
    return fileio::ReadInput(File.string(), Max, What);
  } catch (const fileio::Error& E) {
    throw ScenarioError(E.what());
  }
}

// Why an image path does not stay within the scenario's folder, symbolic links followed, or empty
// when it does: a scenario from elsewhere must not read any file on the machine. A path that
// cannot be followed (a link loop, say) is named as what it is.
std::string OutsideFolder(const std::filesystem::path& File, const std::filesystem::path& Folder) {
  std::error_code Error;
  auto Base = std::filesystem::weakly_canonical(std::filesystem::absolute(Folder.empty() ? "." : Folder), Error);
  if (Error) return "cannot be reached: the scenario's folder: " + Error.message();
  auto Real = std::filesystem::weakly_canonical(std::filesystem::absolute(File), Error);
  if (Error == std::errc::too_many_symbolic_link_levels) return "is a link loop (too many levels of symbolic links)";
  if (Error) return "cannot be reached: " + Error.message();
  auto Relative = Real.lexically_relative(Base);
  if (!Relative.empty() && *Relative.begin() != ".." && Relative.is_relative()) return "";
  return "lies outside the scenario's folder; fwsim --images-anywhere allows that";
}

// An image file: read from a path relative to the scenario's folder, packed when asked.
ImageFile ReadImage(const Node& N, Inputs& In, std::string Name) {
  ImageFile F;
  F.Name = std::move(Name);
  Node Path = Required(N, "image", "the path of an image file, relative to the scenario's folder");
  // A JSON string may hold a NUL or a newline: such a path is refused, never shortened or let
  // into a message as more than one line.
  try {
    fileio::CheckPath(String(Path));
  } catch (const fileio::Error& E) {
    Fail(Path, E.what());
  }
  auto File = In.Folder / String(Path);
  if (!In.Options.ImagesAnywhere)
    if (auto Why = OutsideFolder(File, In.Folder); !Why.empty()) Fail(Path, fileio::Quote(File.string(), true) + " " + Why);
  std::vector<uint8_t> Contents;
  try {
    Contents = ReadOutside(File, limits::ImageBytes, "an image file");
  } catch (const ScenarioError& E) {
    Fail(Path, E.what());
  }
  In.ImageBytes += Contents.size();
  if (In.ImageBytes > limits::AllImageBytes)
    Fail(Path, "the image files come to " + std::to_string(In.ImageBytes) + " bytes; at most " +
                   std::to_string(limits::AllImageBytes) + " (every image file of a scenario)");
  bool Pack = false;
  if (auto M = Member(N, "pack")) Pack = Bool(*M);
  if (Pack) {
    F.Plain = Contents;
    std::string Problem = packedimage::Pack(F.Plain, F.Bytes);
    if (!Problem.empty()) Fail(Path, "cannot be packed: " + Problem);
    F.Packed = true;
    return F;
  }
  F.Bytes = Contents;
  F.Packed = packedimage::LooksPacked(Contents);
  if (!F.Packed) {
    F.Plain = Contents;
  } else {
    // What the controller should receive from a packed file: its stream decoded, when it decodes.
    packedimage::Unpack(Contents, F.Plain, limits::ImageBytes);
  }
  return F;
}

// A path inside a file system: relative, with "/" between its parts, none of them "." or "..".
std::string VolumePath(const Node& N) {
  std::string Path = String(N);
  bool Bad = Path.empty() || Path.front() == '/' || Path.back() == '/' || Path.find('\\') != std::string::npos ||
             Path.find("//") != std::string::npos;
  std::istringstream Parts(Path);
  std::string Part;
  while (std::getline(Parts, Part, '/')) Bad = Bad || Part == "." || Part == "..";
  if (Bad) Fail(N, fileio::Quote(Path, true) + " is not a path inside a file system; expected names joined by /, as in EFI/371200000000000000.bin");
  return Path;
}

}  // namespace

void ReadFileSystem(const Node& N, Scenario& S, Inputs& In) {
  Fields(N, {"name", "files"});
  ScenarioFileSystem Fs;
  Fs.Name = "file system " + std::to_string(S.FileSystems.size());
  if (auto M = Member(N, "name")) Fs.Name = String(*M);
  if (Fs.Name.empty()) Fail(*Member(N, "name"), "empty; expected a name");
  if (auto M = Member(N, "files")) {
    std::set<std::string> Seen;
    for (size_t I = 0; I < Array(*M, limits::FilesEach, "files in one file system").size(); ++I) {
      Node File = Element(*M, I);
      Fields(File, {"path", "image", "pack"});
      Node Where = Required(File, "path", "where the file lies in the file system");
      std::string Path = VolumePath(Where);
      Once(Seen, Path, Where, "\"" + Path + "\"");
      Fs.Files.push_back(ReadImage(File, In, Path));
    }
  }
  S.FileSystems.push_back(Fs);
}

void ReadFirmwareVolume(const Node& N, Scenario& S, Inputs& In) {
  Fields(N, {"name", "files"});
  ScenarioVolume Fv;
  Fv.Name = std::to_string(S.FirmwareVolumes.size());
  if (auto M = Member(N, "name")) Fv.Name = String(*M);
  if (auto M = Member(N, "files"))
    for (size_t I = 0; I < Array(*M, limits::FilesEach, "files in one volume").size(); ++I) {
      Node File = Element(*M, I);
      Fields(File, {"guid", "name", "image", "pack"});
      ScenarioVolumeFile Given{VantrelFirmwareFileGuid, true, {}};
      if (auto G = Member(File, "guid")) Given.Guid = Guid(*G);
      std::string Name;
      Node UiName = Required(File, "name", "the user-interface name, or null for a file without one");
      if (UiName.J.is_null())
        Given.HasName = false;
      else
        Name = String(UiName);
      Given.Image = ReadImage(File, In, Name);
      Fv.Files.push_back(Given);
    }
  S.FirmwareVolumes.push_back(Fv);
}

}  // namespace read

using namespace read;

Scenario LoadScenario(const std::filesystem::path& File, const ScenarioOptions& Options) {
  std::vector<uint8_t> Read;
  try {
    Read = fileio::ReadInput(File.string(), limits::ScenarioBytes, "a scenario file");
  } catch (const fileio::Error& E) {
    // fwsim names the scenario file in front of every refusal already.
    std::string Why = E.what(), Named = fileio::Quote(File.string()) + ": ";
    throw ScenarioError(Why.rfind(Named, 0) == 0 ? Why.substr(Named.size()) : Why);
  }
  return ParseScenario(std::string(Read.begin(), Read.end()), File.parent_path(), Options);
}

}  // namespace fwsim
