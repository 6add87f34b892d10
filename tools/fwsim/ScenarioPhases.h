// The phases of a scenario boot, one module each, and the report text they share. Each phase gives
// its module the surroundings the scenario describes, runs it, and writes what it saw.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Platform.h"
#include "Scenario.h"
#include "doubles/BluetoothController.h"
#include "doubles/FileSystemDoubles.h"
#include "doubles/ManagingDriver.h"
#include "hub/Hub.h"

namespace fwsim::boot {

// What the DXE modules find around them; it outlives the boot, since the modules keep pointers
// to it until the boot is over.
struct DxeSurroundings {
  std::vector<std::filesystem::path> Folders;
  std::vector<std::unique_ptr<emu::HostDirectoryFileSystem>> Volumes;
  std::vector<std::unique_ptr<emu::FirmwareVolumeDouble>> FirmwareVolumes;
  std::deque<emu::BluetoothControllerDouble> Controllers;
  std::vector<std::unique_ptr<emu::ManagingDriverDouble>> Stacks;
  ~DxeSurroundings() {
    std::error_code Ignored;
    for (const auto& Folder : Folders) std::filesystem::remove_all(Folder, Ignored);
  }
};

// Report text.
std::vector<uint8_t> Pattern(uint8_t First, size_t Count);
std::string HexBytes(const std::vector<uint8_t>& Bytes);
void Heading(std::ostream& Out, const char* Phase, const std::string& Module, EFI_STATUS Status);
// Where firmware images lie, as one line's worth of text.
std::string StorageText(const Scenario& S);
// The faults a controller was given, so that a report says why its traffic looks as it does.
std::string FaultText(const ScenarioController& Given, const emu::BluetoothControllerDouble& Controller);
// What the controller put together from the download, against the plain images the scenario holds.
std::string ReceivedText(const Scenario& S, const emu::BluetoothControllerDouble& Controller);

// What every phase works with.
struct BootContext {
  emu::Platform& P;
  emu::Hub& H;
  const Scenario& S;
  std::ostream& Out;
  DxeSurroundings& Keep;
};

// One module's place in the boot: the phase that heads its block in the report, its name, and
// what gives it its surroundings, runs it and reports on it.
struct BootStep {
  const char* Phase;
  const char* Module;
  void (*Run)(BootContext& C, const BootStep& Step);
};

void BootStatusClearPei(BootContext& C, const BootStep& Step);
void BootSetupOptionsPei(BootContext& C, const BootStep& Step);
void BootRootPortMulticastPei(BootContext& C, const BootStep& Step);
void BootRecordRelayDxe(BootContext& C, const BootStep& Step);
void BootVantrel(BootContext& C, const BootStep& Step);
void BootSmmProviderMux(BootContext& C, const BootStep& Step);
void BootApmSwSmiSmm(BootContext& C, const BootStep& Step);

// Every module of this tree, in the order the boot runs them: the one place that order is kept.
inline constexpr BootStep BootOrder[] = {
    {"PEI", "StatusClearPei", BootStatusClearPei},
    {"PEI", "SetupOptionsPei", BootSetupOptionsPei},
    {"PEI", "RootPortMulticastPei", BootRootPortMulticastPei},
    {"DXE", "RecordRelayDxe", BootRecordRelayDxe},
    {"DXE", "Vantrel", BootVantrel},
    {"SMM", "SmmProviderMux", BootSmmProviderMux},
    {"SMM", "ApmSwSmiSmm", BootApmSwSmiSmm},
};

}  // namespace fwsim::boot
