// fwimage: packs, unpacks and inspects Vantrel's controller firmware images.
//   fwimage pack IN OUT [--block-size N] [--allow-unsent-tail]   plain image to packed (32-bit
//                            size, one .xz stream, LZMA2, CRC32; the whole image in one block unless
//                            told otherwise); an image whose end the download never sends only when asked
//   fwimage unpack IN OUT    packed image to plain, by the driver's own unpacking code
//   fwimage inspect IN       what an image is and holds
//   fwimage ffs IN -o OUT    packed image as the firmware file Vantrel looks up in firmware volumes
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iomanip>
#include <iostream>

#include "Bytes.h"
#include "FileIo.h"
#include "ModuleDownload.h"
#include "ModuleUnpack.h"
#include "Package.h"
#include "PackedImage.h"
#include "FirmwareFiles.h"

namespace {

using packedimage::Bytes;

// Controller firmware is a few hundred KiB; the packed form's size prefix could announce 4 GiB.
constexpr uint64_t MaxInput = 64ull << 20;

Bytes ReadInput(const std::string& Path) { return fileio::ReadInput(Path, MaxInput, "image"); }

int Fail(const std::string& Line) {
  std::cerr << "fwimage: " << Line << "\n";
  return 1;
}

// The bytes an accepted download never sends, as one clause: a tail of the image, and why, when
// the walk over the records ends where the download does; otherwise a record header of more than
// 249 parameter bytes was met behind other records of a data packet, which ends that packet and is
// dropped while the download reads on behind it.
std::string UnsentText(const Bytes& Plain, const fwimage::DownloadPlan& Plan) {
  const uint64_t Sent = Plain.size() - Plan.UnsentBytes;
  packedimage::PlainReport P = packedimage::DescribePlain(Plain);
  if (packedimage::PlainHeaderBytes + P.RecordBytes == Sent)
    return "its last " + std::to_string(Plan.UnsentBytes) + " bytes, from offset " + std::to_string(Sent) +
           ", are never sent (" + P.RecordsEnd + ")";
  return std::to_string(Plan.UnsentBytes) + " of its bytes are never sent (a record header of more than 249 parameter "
         "bytes met behind other records of a data packet ends the packet and is dropped, and the download reads on "
         "behind it)";
}

int Pack(const std::string& In, const std::string& Out, size_t BlockSize, bool AllowUnsentTail) {
  Bytes Packed, Plain = ReadInput(In);
  const std::string Q = fileio::Quote(In);
  if (packedimage::LooksPacked(Plain)) return Fail(Q + ": already packed");
  // An image the driver's download would refuse is not worth packing, nor one whose end the
  // controller would never get, unless that is asked for.
  fwimage::DownloadPlan Plan = fwimage::PlanDownload(Plain);
  if (!Plan.Accepted) return Fail(Q + ": cannot be downloaded: " + Plan.Refusal);
  if (Plan.UnsentBytes != 0 && !AllowUnsentTail)
    return Fail(Q + ": " + UnsentText(Plain, Plan) + "; --allow-unsent-tail packs it as it is");
  std::string Problem = packedimage::Pack(Plain, Packed, BlockSize);
  if (!Problem.empty()) return Fail(Q + ": " + Problem);
  fileio::WriteOutput(Out, Packed);
  std::cout << "fwimage: " << fileio::Quote(Out) << ": " << Plain.size() << " bytes packed into " << Packed.size();
  if (Plan.UnsentBytes != 0) std::cout << "; the download leaves " << Plan.UnsentBytes << " of them unsent";
  std::cout << "\n";
  return 0;
}

int Unpack(const std::string& In, const std::string& Out) {
  Bytes Plain, Image = ReadInput(In);
  if (!fwimage::UnpackWithModule(Image, Plain)) {
    // The driver says only that nothing came out; the walk over the image says why.
    packedimage::PackedReport Report = packedimage::DescribePacked(Image);
    std::string Why = Report.Problem;
    if (Why.empty()) Why = "the image unpacks to no bytes, which leaves the download nothing to send";
    return Fail(fileio::Quote(In) + ": not unpacked: " + Why);
  }
  fileio::WriteOutput(Out, Plain);
  std::cout << "fwimage: " << fileio::Quote(Out) << ": " << Plain.size() << " bytes unpacked from " << Image.size() << "\n";
  return 0;
}

// The header fragments, the records and the packets the driver's own download sends for them.
bool ShowPlain(const Bytes& Image, const char* Indent) {
  packedimage::PlainReport P = packedimage::DescribePlain(Image);
  std::cout << Indent << "header fragments: " << (P.HeaderComplete ? "644 bytes" : "incomplete") << "\n";
  std::cout << Indent << "command records: " << P.Records << " (" << P.RecordBytes << " bytes); " << P.RecordsEnd
            << "\n";
  fwimage::DownloadPlan Plan = fwimage::PlanDownload(Image);
  static const char* Fragments[5] = {"first block", "second block", "second block, last part", "third block",
                                     "third block, last part"};
  // Download packets count from 0 here as everywhere else (a scenario's completeAfterPacket, the
  // emulated controller's and fwsim's reports).
  for (size_t I = 0; I < Plan.Packets.size() && I < 5; ++I)
    std::cout << Indent << "  packet " << I << ": fragment type 0x" << std::hex << std::setw(2) << std::setfill('0') << int(Plan.Packets[I][3]) << std::setfill(' ')
              << std::dec << ", " << Plan.Packets[I].size() - 4 << " bytes (" << Fragments[I] << ")\n";
  size_t Data = Plan.Packets.size() > 5 ? Plan.Packets.size() - 5 : 0;
  size_t Smallest = ~size_t(0), Largest = 0;
  for (size_t I = 5; I < Plan.Packets.size(); ++I) {
    Smallest = std::min(Smallest, Plan.Packets[I].size());
    Largest = std::max(Largest, Plan.Packets[I].size());
  }
  std::cout << Indent << "data packets: " << Data;
  if (Data != 0) std::cout << " (" << Smallest << " to " << Largest << " bytes each), " << Plan.RecordBytesSent
                           << " record bytes";
  std::cout << "\n";
  if (Plan.Accepted) {
    std::cout << Indent << "download: accepted, " << Plan.Packets.size() << " packets";
    if (Plan.UnsentBytes != 0) std::cout << "; INCOMPLETE: " << UnsentText(Image, Plan);
    std::cout << "\n";
    return Plan.UnsentBytes == 0;
  }
  std::cout << Indent << "download: refused: " << Plan.Refusal;
  uint64_t Unsent = packedimage::PlainHeaderBytes + Plan.RecordBytesSent;
  if (P.HeaderComplete && Unsent + 3 <= Image.size())
    std::cout << "; first record not sent at offset " << Unsent << " (opcode 0x" << std::hex << std::uppercase
              << (Image[Unsent] | Image[Unsent + 1] << 8) << std::dec << ", " << int(Image[Unsent + 2])
              << " parameter bytes)";
  std::cout << "\n";
  return false;
}

int Inspect(const std::string& In) {
  Bytes Image = ReadInput(In);
  const std::string Q = fileio::Quote(In);
  if (!packedimage::LooksPacked(Image)) {
    std::cout << Q << ": plain image, " << Image.size() << " bytes\n";
    return ShowPlain(Image, "  ") ? 0 : 1;
  }
  packedimage::PackedReport R = packedimage::DescribePacked(Image);
  std::cout << Q << ": packed image, " << Image.size() << " bytes\n";
  std::cout << "  announced size: " << R.Announced << " bytes\n";
  std::cout << "  check: " << R.Check << "\n";
  std::cout << "  blocks: " << R.Blocks.size() << "\n";
  for (size_t I = 0; I < R.Blocks.size(); ++I)
    std::cout << "    block " << I + 1 << ": " << R.Blocks[I].Filters << ", " << R.Blocks[I].Compressed << " -> "
              << R.Blocks[I].Unpacked << " bytes" << (R.Blocks[I].SizeInHeader ? ", sizes in its header" : "") << "\n";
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
  return ShowPlain(Plain, "  ") ? 0 : 1;
}

// The file name Vantrel builds from a controller's version: 18 hexadecimal digits and ".bin". In a
// firmware volume it matches only names that begin "3711" or "3712".
std::string FirmwareFileNameProblem(const std::string& Name) {
  bool Hex = Name.size() == 22 && Name.compare(18, 4, ".bin") == 0 &&
             std::all_of(Name.begin(), Name.begin() + 18, [](unsigned char C) { return std::isxdigit(C) != 0; });
  if (!Hex) return "is not 18 hexadecimal digits and \".bin\", the name Vantrel builds from a controller's version";
  if (Name.compare(0, 4, "3711") != 0 && Name.compare(0, 4, "3712") != 0)
    return "does not begin \"3711\" or \"3712\": Vantrel never takes such a name from a firmware volume";
  return "";
}

// Vantrel's firmware file: a freeform file (a raw file holds no sections for ReadSection to find)
// whose user-interface section carries the name and whose raw section holds the packed image,
// which the driver always unpacks when it comes from a volume.
int Ffs(const std::string& In, const std::string& Out, std::string Name) {
  Bytes Image = ReadInput(In);
  const std::string Q = fileio::Quote(In);
  if (!packedimage::LooksPacked(Image)) return Fail(Q + ": not a packed image; Vantrel unpacks what it finds in a volume");
  packedimage::PackedReport Report = packedimage::DescribePacked(Image);
  if (!Report.Problem.empty()) return Fail(Q + ": refused by the driver: " + Report.Problem);
  if (Name.empty()) Name = std::filesystem::path(In).filename().string();
  std::string Problem = FirmwareFileNameProblem(Name);
  if (!Problem.empty()) return Fail("name " + fileio::Quote(Name) + " " + Problem);
  fwvol::FfsRequest Request;
  Request.Type = "freeform";
  Request.Guid = VantrelFirmwareFileGuid;
  Request.Name = Name;
  Request.Raw.push_back(Image);
  try {
    Bytes File = fwvol::BuildFfs(Request);
    fileio::WriteOutput(Out, File);
    std::cout << "fwimage: " << fileio::Quote(Out) << ": firmware file {" << fwvol::FormatGuid(VantrelFirmwareFileGuid) << "} \""
              << Name << "\", " << File.size() << " bytes\n";
  } catch (const fwvol::Error& E) {
    return Fail(fileio::Quote(Out) + ": " + E.what());
  }
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  CLI::App App{"Pack, unpack and inspect controller firmware images"};
  App.require_subcommand(1);
  std::string In, Out;
  CLI::App* PackCommand = App.add_subcommand("pack", "Pack a plain image: 32-bit size, one .xz stream (LZMA2, CRC32)");
  PackCommand->add_option("input", In, "plain image")->required();
  PackCommand->add_option("output", Out, "packed image to write")->required();
  size_t BlockSize = packedimage::WholeImage;
  PackCommand->add_option("--block-size", BlockSize, "bytes per block (suffixes KiB, MiB); default, or 0: the whole "
                          "image in one block, which packs smallest")
      ->transform(CLI::AsSizeValue(false));
  bool AllowUnsentTail = false;
  PackCommand->add_flag("--allow-unsent-tail", AllowUnsentTail,
                        "pack an image even though the download would never send its last bytes (stray bytes, a "
                        "record cut short or too long, and all after it)");
  CLI::App* UnpackCommand = App.add_subcommand("unpack", "Unpack a packed image with the driver's own code");
  UnpackCommand->add_option("input", In, "packed image")->required();
  UnpackCommand->add_option("output", Out, "plain image to write")->required();
  CLI::App* InspectCommand = App.add_subcommand("inspect", "Say what an image is and holds");
  InspectCommand->add_option("input", In, "image")->required();
  CLI::App* FfsCommand =
      App.add_subcommand("ffs", "Wrap a packed image as the firmware file Vantrel looks up in firmware volumes");
  std::string Name;
  FfsCommand->add_option("input", In, "packed image")->required();
  FfsCommand->add_option("-o,--output", Out, "FFS file to write")->required();
  FfsCommand->add_option("--name", Name,
                         "user-interface name: the image file name Vantrel builds from the controller's version, "
                         "e.g. 371200010203040506.bin (default: the input's file name)");
  CLI11_PARSE(App, Argc, Argv);

  try {
    if (*PackCommand) return Pack(In, Out, BlockSize, AllowUnsentTail);
    if (*UnpackCommand) return Unpack(In, Out);
    if (*FfsCommand) return Ffs(In, Out, Name);
    return Inspect(In);
  } catch (const fileio::Error& E) {
    return Fail(E.what());
  }
}
