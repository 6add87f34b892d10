// fwimage: packs, unpacks and inspects Vantrel's controller firmware images.
//   fwimage pack IN OUT      plain image to packed (32-bit size, one .xz stream, LZMA2, CRC32)
//   fwimage unpack IN OUT    packed image to plain, by the driver's own unpacking code
//   fwimage inspect IN       what an image is and holds
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "ModuleUnpack.h"
#include "PackedImage.h"

namespace {

using fwimage::Bytes;

bool ReadFile(const std::string& Path, Bytes& Out) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) return false;
  Out.assign(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
  return !File.bad();
}

// Writes beside Path and renames, so that a failed write leaves no partial file behind.
bool WriteFile(const std::string& Path, const Bytes& Data) {
  std::string Temporary = Path + ".partial";
  {
    std::ofstream File(Temporary, std::ios::binary | std::ios::trunc);
    File.write(reinterpret_cast<const char*>(Data.data()), (std::streamsize)Data.size());
    if (!File.flush()) {
      std::remove(Temporary.c_str());
      return false;
    }
  }
  return std::rename(Temporary.c_str(), Path.c_str()) == 0;
}

int Fail(const std::string& Line) {
  std::cerr << "fwimage: " << Line << "\n";
  return 1;
}

int Pack(const std::string& In, const std::string& Out) {
  Bytes Plain, Packed;
  if (!ReadFile(In, Plain)) return Fail(In + ": cannot read");
  if (fwimage::LooksPacked(Plain)) return Fail(In + ": already packed");
  std::string Problem = fwimage::Pack(Plain, Packed);
  if (!Problem.empty()) return Fail(In + ": " + Problem);
  if (!WriteFile(Out, Packed)) return Fail(Out + ": cannot write");
  std::cout << "fwimage: " << Out << ": " << Plain.size() << " bytes packed into " << Packed.size() << "\n";
  return 0;
}

int Unpack(const std::string& In, const std::string& Out) {
  Bytes Image, Plain;
  if (!ReadFile(In, Image)) return Fail(In + ": cannot read");
  if (!fwimage::UnpackWithModule(Image, Plain)) {
    // The driver says only that nothing came out; the walk over the image says why.
    fwimage::PackedReport Report = fwimage::DescribePacked(Image);
    std::string Why = Report.Problem;
    if (Why.empty()) Why = "the image unpacks to no bytes, which leaves the download nothing to send";
    return Fail(In + ": not unpacked: " + Why);
  }
  if (!WriteFile(Out, Plain)) return Fail(Out + ": cannot write");
  std::cout << "fwimage: " << Out << ": " << Plain.size() << " bytes unpacked from " << Image.size() << "\n";
  return 0;
}

void ShowPlain(const Bytes& Image, const char* Indent) {
  fwimage::PlainReport P = fwimage::DescribePlain(Image);
  std::cout << Indent << "header fragments: " << (P.HeaderComplete ? "644 bytes" : "incomplete") << "\n";
  std::cout << Indent << "command records: " << P.Records << " (" << P.RecordBytes << " bytes); " << P.RecordsEnd
            << "\n";
}

int Inspect(const std::string& In) {
  Bytes Image;
  if (!ReadFile(In, Image)) return Fail(In + ": cannot read");
  if (!fwimage::LooksPacked(Image)) {
    std::cout << In << ": plain image, " << Image.size() << " bytes\n";
    ShowPlain(Image, "  ");
    return 0;
  }
  fwimage::PackedReport R = fwimage::DescribePacked(Image);
  std::cout << In << ": packed image, " << Image.size() << " bytes\n";
  std::cout << "  announced size: " << R.Announced << " bytes\n";
  std::cout << "  check: " << R.Check << "\n";
  std::cout << "  blocks: " << R.Blocks.size() << "\n";
  for (size_t I = 0; I < R.Blocks.size(); ++I)
    std::cout << "    block " << I + 1 << ": " << R.Blocks[I].Filters << ", " << R.Blocks[I].Compressed << " -> "
              << R.Blocks[I].Unpacked << " bytes\n";
  if (R.StreamSize != 0) {
    std::cout << "  stream: " << R.StreamSize << " bytes";
    if (R.BytesAfter != 0) std::cout << ", then " << R.BytesAfter << " bytes that are ignored";
    std::cout << "\n";
  }
  std::cout << "  unpacked: " << R.UnpackedTotal << " bytes\n";
  if (!R.Problem.empty()) {
    std::cout << "  refused by the driver: " << R.Problem << "\n";
    return 1;
  }
  Bytes Plain;
  fwimage::UnpackWithModule(Image, Plain);
  ShowPlain(Plain, "  ");
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  CLI::App App{"Pack, unpack and inspect controller firmware images"};
  App.require_subcommand(1);
  std::string In, Out;
  CLI::App* PackCommand = App.add_subcommand("pack", "Pack a plain image: 32-bit size, one .xz stream (LZMA2, CRC32)");
  PackCommand->add_option("input", In, "plain image")->required()->check(CLI::ExistingFile);
  PackCommand->add_option("output", Out, "packed image to write")->required();
  CLI::App* UnpackCommand = App.add_subcommand("unpack", "Unpack a packed image with the driver's own code");
  UnpackCommand->add_option("input", In, "packed image")->required()->check(CLI::ExistingFile);
  UnpackCommand->add_option("output", Out, "plain image to write")->required();
  CLI::App* InspectCommand = App.add_subcommand("inspect", "Say what an image is and holds");
  InspectCommand->add_option("input", In, "image")->required()->check(CLI::ExistingFile);
  CLI11_PARSE(App, Argc, Argv);

  if (*PackCommand) return Pack(In, Out);
  if (*UnpackCommand) return Unpack(In, Out);
  return Inspect(In);
}
