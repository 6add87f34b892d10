// The image files a scenario names: read from its folder as outside input, packed when asked,
// and placed in file systems and firmware volumes.
#include <fstream>
#include <sstream>

#include "PackedImage.h"
#include "ScenarioRead.h"
#include "FirmwareFiles.h"

namespace fwsim {

namespace read {

namespace {

// Why File cannot be read as outside input of at most Max bytes, or empty when it can: only a
// regular file (not a directory, a device or a pipe), its size known before a byte is read.
std::string Unreadable(const std::filesystem::path& File, size_t Max, const std::string& What) {
  std::error_code Error;
  auto Status = std::filesystem::status(File, Error);
  if (Status.type() == std::filesystem::file_type::not_found) return "does not exist";
  if (Error) return "cannot be read: " + Error.message();
  if (Status.type() == std::filesystem::file_type::directory) return "is a directory, not a regular file";
  if (Status.type() != std::filesystem::file_type::regular) return "is a device or special file, not a regular file";
  auto Size = std::filesystem::file_size(File, Error);
  if (Error) return "cannot be read: " + Error.message();
  if (Size > Max) return std::to_string(Size) + " bytes; at most " + std::to_string(Max) + " (" + What + ")";
  return "";
}

// Reads a file that Unreadable passed, never more than Max bytes even if it grew since.
std::optional<std::vector<uint8_t>> ReadBounded(const std::filesystem::path& File, size_t Max) {
  std::ifstream In(File, std::ios::binary);
  if (!In) return std::nullopt;
  std::vector<uint8_t> Contents(Max + 1);
  In.read(reinterpret_cast<char*>(Contents.data()), std::streamsize(Contents.size()));
  if (In.bad() || size_t(In.gcount()) > Max) return std::nullopt;
  Contents.resize(size_t(In.gcount()));
  return Contents;
}

// An image path stays within the scenario's folder, symbolic links followed, unless the options
// allow more: a scenario from elsewhere must not read any file on the machine.
bool InsideFolder(const std::filesystem::path& File, const std::filesystem::path& Folder) {
  std::error_code Error;
  auto Base = std::filesystem::weakly_canonical(std::filesystem::absolute(Folder.empty() ? "." : Folder), Error);
  if (Error) return false;
  auto Real = std::filesystem::weakly_canonical(std::filesystem::absolute(File), Error);
  if (Error) return false;
  auto Relative = Real.lexically_relative(Base);
  return !Relative.empty() && *Relative.begin() != ".." && Relative.is_relative();
}

// An image file: read from a path relative to the scenario's folder, packed when asked.
ImageFile ReadImage(const Node& N, Inputs& In, std::string Name) {
  ImageFile F;
  F.Name = std::move(Name);
  Node Path = Required(N, "image", "the path of an image file, relative to the scenario's folder");
  auto File = In.Folder / String(Path);
  const std::string Quoted = "\"" + File.string() + "\" ";
  if (!In.Options.ImagesAnywhere && !InsideFolder(File, In.Folder))
    Fail(Path, Quoted + "lies outside the scenario's folder; fwsim --images-anywhere allows that");
  if (auto Why = Unreadable(File, limits::ImageBytes, "an image file"); !Why.empty()) Fail(Path, Quoted + Why);
  auto Read = ReadBounded(File, limits::ImageBytes);
  if (!Read) Fail(Path, Quoted + "cannot be read");
  std::vector<uint8_t> Contents = std::move(*Read);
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
  if (Bad) Fail(N, "\"" + Path + "\" is not a path inside a file system; expected names joined by /, as in EFI/371200000000000000.bin");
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
  if (auto Why = Unreadable(File, limits::ScenarioBytes, "a scenario file"); !Why.empty()) throw ScenarioError(Why);
  auto Read = ReadBounded(File, limits::ScenarioBytes);
  if (!Read) throw ScenarioError("cannot be read");
  return ParseScenario(std::string(Read->begin(), Read->end()), File.parent_path(), Options);
}

}  // namespace fwsim
