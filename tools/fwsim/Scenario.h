// What an emulated platform holds for the modules to act on: the hub's answers, the firmware
// around the modules (variables, PPIs, protocols, HOBs), the controllers, file systems and
// firmware volumes. fwsim boots one of these; the reference platform is one, built in, and others
// come from JSON files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "doubles/BluetoothController.h"
#include "doubles/RecordDoubles.h"
#include "hub/Hub.h"

namespace fwsim {

// A firmware image as a file system or volume carries it. Plain is the image the controller
// should receive, so that the report can say whether it did; it is empty when unknown.
struct ImageFile {
  std::string Name;             // path within a file system, or a volume file's user-interface name
  std::vector<uint8_t> Bytes;   // what the file holds
  std::vector<uint8_t> Plain;
  bool Packed = false;
};

struct ScenarioFileSystem {
  std::string Name;
  std::vector<ImageFile> Files;
};

struct ScenarioVolumeFile {
  EFI_GUID Guid;
  bool HasName = true;  // without one the file has no user-interface section
  ImageFile Image;
};

struct ScenarioVolume {
  std::string Name;
  std::vector<ScenarioVolumeFile> Files;
};

struct ScenarioPad {
  std::string Group;
  unsigned Number = 0;
  emu::PadState State;
};

struct ScenarioController {
  emu::BluetoothControllerDouble::Config Config;
  size_t OverReport = 0;                       // event lengths reported beyond what was delivered
  std::set<size_t> FailingReceives;            // receive calls (from 0) that fail
  bool FailDescriptor = false;
  std::map<uint16_t, std::vector<uint8_t>> Answers;  // event answering a command, by opcode
  std::optional<size_t> CompleteAfterPacket;   // download packet whose reply reports completion
  std::optional<size_t> FailSendAtPacket;      // download packet whose send fails
  EFI_STATUS FailSendStatus = EFI_DEVICE_ERROR;
  std::optional<size_t> StallFromPacket;       // from this download packet on, no reply comes
};

struct ScenarioProvider {
  std::string Name;
  EFI_STATUS Answer = EFI_NOT_FOUND;
  bool BeforeMux = true;
};

struct ScenarioBootOption {
  uint16_t Number = 0;
  std::vector<uint8_t> Bytes;  // the whole EFI_LOAD_OPTION
  std::string Description;
};

struct Scenario {
  std::string Name;  // printed in the report's first line

  // Hub.
  emu::HubConfig Hub;
  uint32_t StatusRegister = 0;  // 0xFE001810 as the previous boot left it
  std::vector<ScenarioPad> Pads;

  // PEI.
  std::optional<std::vector<uint8_t>> Setup;  // absent: no "Setup" variable
  bool VariablePpi = false;
  bool PcdPpi = false;
  std::optional<EFI_STATUS> MessageService;          // present: installed, answering this
  std::optional<std::map<UINTN, uint8_t>> ByteStore; // present: installed, holding these bytes
  bool StallPpi = false;
  bool PadStepTrigger = false;

  // DXE.
  std::optional<uint32_t> SystemTableRevision;
  std::optional<std::vector<emu::HobRecordItem>> RecordListHob;
  std::optional<std::vector<emu::RecordSourceDouble::Entry>> RecordSource;
  std::optional<EFI_STATUS> RecordMux;  // present: published after the relay started, answering this
  std::vector<ScenarioController> Controllers;
  std::vector<ScenarioFileSystem> FileSystems;
  std::vector<ScenarioVolume> FirmwareVolumes;
  std::optional<uint16_t> BootCurrent;
  std::vector<ScenarioBootOption> BootOptions;
  std::optional<std::vector<uint8_t>> Sads;

  // SMM.
  std::vector<ScenarioProvider> Providers;
  uint8_t ApmPort = 0;   // port 0xB3 before the SMI
  uint8_t SwSmi = 0xE0;  // the value written to port 0xB2
};

// A scenario file that cannot be booted: the message names the field by its path and says what
// is allowed.
// Outside text it quotes stays on one line: control bytes are escaped.
class ScenarioError : public std::runtime_error {
 public:
  explicit ScenarioError(const std::string& What);
};

// What a scenario may ask for: no more than a platform can have, so that a scenario file is
// outside input like any other. Each refusal names the limit it met.
namespace limits {
constexpr size_t ScenarioBytes = 4u << 20;    // a scenario file
constexpr size_t Nesting = 16;                // objects and arrays within each other
constexpr size_t ImageBytes = 16u << 20;      // one image file: a whole flash part at most
constexpr size_t AllImageBytes = 64u << 20;   // every image file of a scenario together
constexpr size_t Controllers = 16;
constexpr size_t FileSystems = 16;
constexpr size_t FirmwareVolumes = 16;
constexpr size_t FilesEach = 256;             // in one file system or volume
constexpr size_t BootOptions = 256;
constexpr size_t Providers = 16;
constexpr size_t Records = 1024;              // in the record-list HOB or the record source
constexpr size_t Answers = 256;               // commands a controller answers its own way
constexpr size_t FailingReceives = 1024;
}  // namespace limits

struct ScenarioOptions {
  // Image paths may name files outside the scenario's folder (and its symbolic links may lead out).
  bool ImagesAnywhere = false;
};

// The built-in reference platform.
Scenario ReferenceScenario();

// Reads and checks a scenario file; paths in it are relative to its folder. Throws ScenarioError.
Scenario LoadScenario(const std::filesystem::path& File, const ScenarioOptions& Options = {});
// The same for JSON text whose paths are relative to Folder.
Scenario ParseScenario(const std::string& Text, const std::filesystem::path& Folder,
                       const ScenarioOptions& Options = {});

// An EFI_LOAD_OPTION: attributes, description and a device path (end node included).
std::vector<uint8_t> LoadOptionBytes(uint32_t Attributes, const std::string& Description,
                                     const std::vector<uint8_t>& DevicePath);

}  // namespace fwsim
