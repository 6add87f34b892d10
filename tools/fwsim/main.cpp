// fwsim: boots an emulated platform (the built-in reference platform, or one described by a
// scenario file) with the modules of this tree and says what each did.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "FileIo.h"
#include "Scenario.h"
#include "ScenarioBoot.h"
#include "core/Btsnoop.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "core/RunOptions.h"

int main(int Argc, char** Argv) {
  CLI::App App{"Boot an emulated platform (the reference platform, or a scenario file's) and summarise what each module did"};
  std::string ScenarioFile;
  std::string TraceFile;
  std::string BtsnoopFile;
  App.add_option("--scenario", ScenarioFile, "Boot the platform this JSON file describes instead of the reference platform");
  App.add_option("--trace", TraceFile, "Write every trace record as JSON Lines to this file");
  App.add_option("--btsnoop", BtsnoopFile, "Write the HCI traffic in btsnoop format (Wireshark, tshark, btmon)");
  std::string ImageDir;
  App.add_option("--images", ImageDir,
                 "Run the modules as the shipped images under this directory (default: the images of the build "
                 "this fwsim belongs to, " FWSIM_IMAGE_DIR ": IA32/*.te for PEI, X64/*.efi for DXE and SMM) on the "
                 "emulated CPU; build/images-debug runs the debug images")
      ->expected(0, 1);
  fwsim::ScenarioOptions Options;
  App.add_flag("--images-anywhere", Options.ImagesAnywhere,
               "Let the scenario's image paths lead outside its folder (by default they must stay inside)");
  CLI11_PARSE(App, Argc, Argv);
  if (App.count("--images") != 0 && ImageDir.empty()) ImageDir = FWSIM_IMAGE_DIR;

  // The settings of the environment, read once here; the command line chooses image mode. fwsim
  // runs the modules' debug variants, so that their reports show what each decided, unless
  // FWSIM_MODULE_DIR names other libraries; with --images every module runs from the images given.
  emu::RunOptions Run = emu::RunOptionsFromEnvironment();
  Run.ImageDir = ImageDir;
  if (ImageDir.empty() && Run.ModuleDir.empty()) Run.ModuleDir = FWSIM_DEBUG_MODULE_DIR;

  // The whole scenario is read and checked before anything boots.
  fwsim::Scenario Scenario;
  try {
    Scenario = ScenarioFile.empty() ? fwsim::ReferenceScenario() : fwsim::LoadScenario(ScenarioFile, Options);
  } catch (const fwsim::ScenarioError& E) {
    std::cerr << "fwsim: " << fileio::Quote(ScenarioFile) << ": " << E.what() << "\n";
    return 2;
  } catch (const emu::Defect& D) {
    std::cerr << "fwsim: " << D.what() << "\n";
    return 2;
  } catch (const std::exception& E) {
    // Whatever else a scenario provokes (memory, a file system error) is a refusal too, never an abort.
    std::cerr << "fwsim: " << fileio::Quote(ScenarioFile) << ": cannot be read: " << fileio::OneLine(E.what()) << "\n";
    return 2;
  }

  // Every image is looked for before anything boots: a missing one is the set-up's fault, not a
  // module's.
  if (!ImageDir.empty()) {
    std::vector<std::string> Missing = fwsim::BootImages(ImageDir);
    std::erase_if(Missing, [](const std::string& Path) { return std::filesystem::is_regular_file(Path); });
    if (!Missing.empty()) {
      std::cerr << "fwsim: set-up error: no image " << Missing.front();
      if (Missing.size() > 1) std::cerr << " (and " << Missing.size() - 1 << " more)";
      std::cerr << "; build the images (./build.sh) or name their folder with --images DIR\n";
      return 2;
    }
  }

  emu::Platform P(Run);
  std::cout << "fwsim: " << Scenario.Name << "\n";
  if (P.ImageMode())
    std::cout << "fwsim: the modules run as the shipped images in " << ImageDir << " on the emulated CPU\n";
  fwsim::BootResult Result = fwsim::RunScenarioBoot(P, Scenario, std::cout);

  size_t Leaked = 0;
  for (const auto& Block : P.Dxe().BootPool().LiveBlocks())
    if (P.IsModule(Block.Owner)) {
      ++Leaked;
      std::cout << "leak: " << Block.Owner << " left " << Block.Size << " bytes allocated\n";
    }
  std::cout << "boot " << (Result.Completed ? "completed" : "STOPPED") << ": " << P.GetTrace().Records().size()
            << " trace records, pool high-water mark " << P.Dxe().BootPool().HighWaterMark() << " bytes, " << Leaked
            << " leaks\n";
  if (!Result.Completed) std::cout << Result.Defect << "\n";

  if (!TraceFile.empty()) {
    std::ostringstream Out;
    P.GetTrace().WriteJsonLines(Out);
    try {
      fileio::WriteOutput(TraceFile, Out.str());
    } catch (const fileio::Error& E) {
      std::cerr << "fwsim: " << E.what() << "\n";
      return 2;
    }
    std::cout << "trace written to " << fileio::Quote(TraceFile) << "\n";
  }
  if (!BtsnoopFile.empty()) {
    size_t Packets = 0;
    if (!emu::WriteBtsnoop(P.GetTrace(), BtsnoopFile, &Packets)) {
      std::cerr << "fwsim: cannot write " << BtsnoopFile << "\n";
      return 2;
    }
    std::cout << Packets << " HCI packets written to " << BtsnoopFile << "\n";
  }
  return Result.Completed && Leaked == 0 ? 0 : 1;
}
