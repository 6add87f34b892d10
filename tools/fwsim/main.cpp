// fwsim: boots the emulated reference platform with the modules of this tree and says what each did.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>

#include "ReferenceBoot.h"
#include "core/Btsnoop.h"
#include "core/Format.h"

int main(int Argc, char** Argv) {
  CLI::App App{"Boot the emulated reference platform and summarise what each module did"};
  std::string TraceFile;
  std::string BtsnoopFile;
  App.add_option("--trace", TraceFile, "Write every trace record as JSON Lines to this file");
  App.add_option("--btsnoop", BtsnoopFile, "Write the HCI traffic in btsnoop format (Wireshark, tshark, btmon)");
  std::string ImageDir;
  App.add_option("--images", ImageDir,
                 "Run the PEI modules as the shipped IA32 images under this directory (default build/images) "
                 "on the emulated CPU")
      ->expected(0, 1);
  CLI11_PARSE(App, Argc, Argv);
  if (App.count("--images") != 0 && ImageDir.empty()) ImageDir = "build/images";

  emu::Platform P;
  P.SetImageDir(ImageDir);
  std::cout << "fwsim: reference platform\n";
  if (P.ImageMode())
    std::cout << "fwsim: PEI modules run as the shipped images in " << ImageDir
              << "; DXE and SMM modules run as the host build (image mode runs IA32 images only)\n";
  fwsim::BootResult Result = fwsim::RunReferenceBoot(P, std::cout);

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
    std::ofstream Out(TraceFile);
    P.GetTrace().WriteJsonLines(Out);
    if (!Out) {
      std::cerr << "fwsim: cannot write " << TraceFile << "\n";
      return 2;
    }
    std::cout << "trace written to " << TraceFile << "\n";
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
