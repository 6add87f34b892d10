// te-convert IN.pe OUT.te: turns a PE32 image linked for PEI into a TE image, keeping its
// relocations so that the image can be rebased when it is placed in a firmware volume.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <iterator>

#include "TeImage.h"

int main(int Argc, char** Argv) {
  CLI::App App{"Convert a PE32 image into a Terse Executable (TE) image"};
  std::string In, Out;
  App.add_option("input", In, "PE32 image")->required()->check(CLI::ExistingFile);
  App.add_option("output", Out, "TE image to write")->required();
  CLI11_PARSE(App, Argc, Argv);

  std::ifstream File(In, std::ios::binary);
  std::vector<uint8_t> Pe((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> Te;
  std::string Problem = te::ConvertPeToTe(Pe, Te);
  if (!Problem.empty()) {
    std::cerr << "te-convert: " << In << ": " << Problem << "\n";
    return 1;
  }
  std::ofstream Output(Out, std::ios::binary | std::ios::trunc);
  Output.write(reinterpret_cast<const char*>(Te.data()), (std::streamsize)Te.size());
  if (!Output) {
    std::cerr << "te-convert: cannot write " << Out << "\n";
    return 1;
  }
  te::TeImage Image;
  te::ParseTe(Te, Image);
  std::cout << "te-convert: " << Out << ": " << Te.size() << " bytes, " << Image.Sections.size() << " sections, "
            << Image.Relocations.size() << " relocations, stripped " << Image.Header.StrippedSize << " header bytes\n";
  return 0;
}
