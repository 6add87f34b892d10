// te-convert IN.pe OUT.te: turns a PE32 image linked for PEI into a TE image, keeping its
// relocations so that the image can be rebased when it is placed in a firmware volume.
#include <CLI/CLI.hpp>

#include <iostream>

#include "FileIo.h"
#include "TeImage.h"

namespace {

// Far above any PEI module: they run from flash, before memory.
constexpr uint64_t MaxInput = 64ull << 20;

}  // namespace

int main(int Argc, char** Argv) {
  CLI::App App{"Convert a PE32 image into a Terse Executable (TE) image"};
  std::string In, Out;
  App.add_option("input", In, "PE32 image (at most 64 MiB)")->required();
  App.add_option("output", Out, "TE image to write")->required();
  CLI11_PARSE(App, Argc, Argv);

  try {
    std::vector<uint8_t> Pe = fileio::ReadInput(In, MaxInput, "PE32 image");
    std::vector<uint8_t> Te;
    std::string Problem = te::ConvertPeToTe(Pe, Te);
    if (!Problem.empty()) {
      std::cerr << "te-convert: " << fileio::Quote(In) << ": " << Problem << "\n";
      return 1;
    }
    fileio::WriteOutput(Out, Te);
    te::TeImage Image;
    te::ParseTe(Te, Image);
    std::cout << "te-convert: " << fileio::Quote(Out) << ": " << Te.size() << " bytes, " << Image.Sections.size()
              << " sections, " << Image.Relocations.size() << " relocations, stripped " << Image.Header.StrippedSize
              << " header bytes\n";
  } catch (const fileio::Error& E) {
    std::cerr << "te-convert: " << E.what() << "\n";
    return 1;
  }
  return 0;
}
