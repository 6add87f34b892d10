// fwvol: FFS files, firmware volumes and dependency expressions; lists, extracts from and
// inserts into flash images.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "Build.h"
#include "Depex.h"
#include "FileIo.h"
#include "Insert.h"
#include "Listing.h"
#include "Package.h"
#include "Tree.h"
#include "TeImage.h"

using namespace fwvol;

namespace {

// The command's memory budget: no input may be larger, and one walk of an image holds no more.
uint64_t Budget = DefaultDecodeBudget;

// Reads the global Budget at the time of the call, so main has to set it from the command line
// before the first input is read. The ffs, fv and depex commands have no budget option and keep
// the default.
Bytes ReadInputFile(const std::string& Path) { return fileio::ReadInput(Path, Budget, "input", "--budget raises it"); }
void WriteOutputFile(const std::string& Path, View Data) { fileio::WriteOutput(Path, Data); }

// Turns the collected options into one request. An option that was not given has no key in S, and
// its field in the request is left as it was, so BuildFfs can tell absent from present.
int Ffs(const std::map<std::string, std::string>& S, const std::vector<std::string>& Raw, bool Lzma,
        const std::string& Out) {
  FfsRequest R;
  // The at() calls here rely on main marking --type and --guid as required; without that a missing
  // one would throw std::out_of_range, which main does not catch.
  R.Type = S.at("type");
  R.Guid = RequireGuid(S.at("guid"));
  if (S.count("name")) R.Name = S.at("name");
  if (S.count("version")) R.Version = S.at("version");
  if (S.count("depex")) R.Depex = S.at("depex");
  // The comma joins both assignments under the one if. The path is kept so that a refusal can name
  // the image; --pe32 and --te exclude each other, so it is set at most once.
  if (S.count("pe32")) R.Pe32 = ReadInputFile(S.at("pe32")), R.ImagePath = S.at("pe32");
  if (S.count("te")) R.Te = ReadInputFile(S.at("te")), R.ImagePath = S.at("te");
  if (S.count("fv")) R.Fv = ReadInputFile(S.at("fv"));
  if (S.count("align")) R.Align = uint32_t(ParseNumber(S.at("align")));
  for (const std::string& P : Raw) R.Raw.push_back(ReadInputFile(P));
  R.GuidedLzma = Lzma;
  // BuildFfs finishes before the output is touched, so a refused request writes nothing.
  WriteOutputFile(Out, BuildFfs(R));
  return 0;
}

}  // namespace

// Declares the options, parses them, then runs the one chosen command. The exit status is 0 for
// success, 1 when list finds errors or bad checksums, and 2 when a command fails; a command line
// that does not parse ends with CLI11's own status.
int main(int argc, char** argv) {
  CLI::App App{"fwvol: FFS files, firmware volumes, dependency expressions"};
  // Exactly one subcommand must be given. The branches below and the variables that several
  // commands share, such as Out and Image, depend on it.
  App.require_subcommand(1);

  std::map<std::string, std::string> FfsArgs;
  std::vector<std::string> FfsRaw;
  bool FfsLzma = false;
  std::string Out;
  auto* FfsCmd = App.add_subcommand("ffs", "make an FFS file");
  // The names serve both as option names and as the keys that Ffs looks up, so a change here needs
  // the same change there.
  const std::pair<const char*, const char*> FfsOptions[] = {
      {"type", "file type: raw, freeform, peim, driver, smm, app, fvimage, pad (pei-core, dxe-core, mm-core for test "
               "volumes)"},
      {"guid", "the file's name GUID"},
      {"name", "user-interface name (a UI section)"},
      {"version", "version string (a version section)"},
      {"depex", "dependency expression, e.g. \"PCD_PPI AND EFI_PEI_STALL_PPI\" (fwvol depex --names lists "
                "the names)"},
      {"pe32", "PE32 or PE32+ image to wrap"},
      {"te", "TE image to wrap"},
      {"fv", "firmware volume to wrap (--type fvimage)"},
      {"align", "alignment of the image's base or of the file's data (a power of two)"},
  };
  // The handler runs when its option is given, which is what keeps absent options out of FfsArgs.
  for (const auto& [Name, Help] : FfsOptions)
    FfsCmd->add_option_function<std::string>(std::string("--") + Name, [&FfsArgs, Name](const std::string& V) { FfsArgs[Name] = V; },
                                             Help);
  // These lookups need the options to exist already, so they come after the loop.
  FfsCmd->get_option("--type")->required();
  FfsCmd->get_option("--guid")->required();
  FfsCmd->get_option("--pe32")->excludes(FfsCmd->get_option("--te"));
  FfsCmd->add_option("--raw", FfsRaw, "raw data section (repeatable)");
  FfsCmd->add_flag("--guided-lzma", FfsLzma, "wrap the sections but UI in an LZMA GUID-defined section");
  FfsCmd->add_option("-o", Out, "output file")->required();

  // Numbers are taken as text and go through ParseNumber later, so the defaults are read just like
  // typed values and an empty string means the option was not given.
  std::string FvName, FvBase, FvSize, FvBlock = "0x1000", FvPolarity = "1";
  std::vector<std::string> FvFiles;
  auto* FvCmd = App.add_subcommand("fv", "make a firmware volume from FFS files");
  FvCmd->add_option("--name-guid", FvName, "the volume's name")->required();
  FvCmd->add_option("--base", FvBase, "address the volume runs at: PEI modules are rebased");
  FvCmd->add_option("--size", FvSize, "volume size (default: just big enough)");
  FvCmd->add_option("--block-size", FvBlock, "block size");
  FvCmd->add_option("--erase-polarity", FvPolarity, "0 or 1");
  FvCmd->add_option("-o", Out, "output file")->required();
  FvCmd->add_option("files", FvFiles, "FFS files, in volume order");

  std::string Image, BudgetText;
  bool Json = false;
  // The shift by 20 turns bytes into MiB, for example 64 << 20 into 64.
  const std::string BudgetHelp = "memory one walk of the image may hold: its decompressed sections and its records; "
                                 "no input may be larger (default " + std::to_string(DefaultDecodeBudget >> 20) + " MiB)";
  // Two spellings of a single option, shared by list, extract and insert.
  const char* BudgetOption = "--budget,--max-decompressed";
  auto* ListCmd = App.add_subcommand("list", "print the tree of a volume, a flash image or an FFS file");
  ListCmd->add_option("image", Image, "flash image, firmware volume or FFS file")->required();
  ListCmd->add_flag("--json", Json, "print the tree as JSON");
  ListCmd->add_option(BudgetOption, BudgetText, BudgetHelp);

  std::string FileGuid, SectionType;
  auto* ExtractCmd = App.add_subcommand("extract", "write a file or the data of one of its sections");
  ExtractCmd->add_option("image", Image, "flash image, firmware volume or FFS file")->required();
  ExtractCmd->add_option("--file", FileGuid, "file GUID")->required();
  ExtractCmd->add_option("--section", SectionType, "section type: pe32, te, raw, ui, version, pei-depex, dxe-depex, "
                                                   "mm-depex, fv, guid, ... or a number");
  ExtractCmd->add_option(BudgetOption, BudgetText, BudgetHelp);
  ExtractCmd->add_option("-o", Out, "output file")->required();

  std::string Volume, InsertBase;
  std::vector<std::string> InsertFiles;
  auto* InsertCmd = App.add_subcommand("insert", "put FFS files into a volume of a flash image");
  InsertCmd->add_option("image", Image, "flash image to insert into")->required();
  InsertCmd->add_option("--volume", Volume, "name GUID of the volume, or GUID of the file that holds it")->required();
  InsertCmd->add_option("--base", InsertBase, "address the volume runs at (default: derived from its XIP images)");
  InsertCmd->add_option(BudgetOption, BudgetText, BudgetHelp);
  std::vector<std::string> Apriori;
  InsertCmd->add_option("--apriori", Apriori,
                        "file GUID to append to the volume's PEI a priori file (repeatable, in order)");
  bool Force = false;
  InsertCmd->add_flag("--force", Force, "insert a file even where it cannot run (another phase's volume, another machine), with a warning");
  InsertCmd->add_option("-o", Out, "output image (the input is left as it is)")->required();
  InsertCmd->add_option("files", InsertFiles, "FFS files to insert, in order")->required();

  // None of these is marked as required, because --names, --read and compiling need different
  // ones; the depex branch checks them itself.
  std::string Phase_, ReadPath, Expr;
  bool Names = false;
  auto* DepexCmd = App.add_subcommand("depex", "compile or read a dependency expression");
  DepexCmd->add_option("--phase", Phase_, "pei, dxe or mm");
  DepexCmd->add_option("--read", ReadPath, "print back a compiled expression");
  DepexCmd->add_flag("--names", Names, "print the known names");
  DepexCmd->add_option("expression", Expr, "expression to compile, e.g. \"PCD_PPI AND NOT FALSE\"");
  DepexCmd->add_option("-o", Out, "output file for the compiled expression");

  // The macro returns from main on a parse error or a request for help, so nothing below runs with
  // half-filled variables.
  CLI11_PARSE(App, argc, argv);
  try {
    // Has to precede the commands, since ReadInputFile checks sizes against Budget. A malformed
    // number throws inside the try and is reported like other errors.
    if (!BudgetText.empty()) Budget = ParseNumber(BudgetText);
    const uint64_t MaxDecoded = Budget;
    // A subcommand converts to true when it was given on the command line.
    if (*FfsCmd) return Ffs(FfsArgs, FfsRaw, FfsLzma, Out);
    if (*FvCmd) {
      VolumeOptions O;
      O.Name = RequireGuid(FvName);
      if (!FvBase.empty()) O.Base = ParseNumber(FvBase);
      if (!FvSize.empty()) O.Size = ParseNumber(FvSize);
      uint64_t Block = ParseNumber(FvBlock);
      // Checked before the narrowing cast, which would turn 0x100000000 into 0.
      if (Block > UINT32_MAX) throw Error("block size too large");
      O.BlockSize = uint32_t(Block);
      if (FvPolarity != "0" && FvPolarity != "1") throw Error("--erase-polarity is 0 or 1");
      O.Polarity1 = FvPolarity == "1";
      std::vector<Bytes> Files;
      // The order on the command line is the order in the volume.
      for (const std::string& P : FvFiles) Files.push_back(ReadInputFile(P));
      WriteOutputFile(Out, MakeVolume(Files, O));
      return 0;
    }
    if (*ListCmd) {
      Bytes Data = ReadInputFile(Image);
      ImageTree T = ReadImage(Data, MaxDecoded);
      // The tree goes to standard output and the complaint to standard error, so JSON output stays
      // parseable even for a damaged image.
      if (Json) std::cout << ListJson(T).dump(2) << "\n";
      else std::cout << ListText(T);
      // Tested after printing: a damaged image is still listed as far as it could be read, and the
      // status of 1 tells scripts about it.
      if (!T.Clean()) {
        std::cerr << "fwvol: " << fileio::Quote(Image) << " has errors or bad checksums (marked ERROR / BAD above)\n";
        return 1;
      }
      return 0;
    }
    if (*ExtractCmd) {
      Bytes Data = ReadInputFile(Image);
      // Left empty without --section, in which case the whole file is extracted.
      std::optional<uint8_t> Type;
      if (!SectionType.empty()) {
        Type = ParseSectionType(SectionType);
        if (!Type) throw Error("unknown section type '" + SectionType + "'");
      }
      WriteOutputFile(Out, Extract(Data, RequireGuid(FileGuid), Type, MaxDecoded));
      return 0;
    }
    if (*InsertCmd) {
      Bytes Data = ReadInputFile(Image);
      std::vector<Bytes> Files;
      for (const std::string& P : InsertFiles) {
        Files.push_back(ReadInputFile(P));
        // An image given where an FFS file belongs is named as such, not judged as a file header.
        te::PeHeaders Pe;
        te::TeImage Te;
        // Both parsers return an empty string on success. TE is tried only when PE parsing fails,
        // so at most one of the two flags is set.
        const bool IsPe = te::ParsePeHeaders(Files.back(), Pe).empty(), IsTe = !IsPe && te::ParseTe(Files.back(), Te).empty();
        if (IsPe || IsTe)
          throw Error(fileio::Quote(P) + " is a " + (IsPe ? "PE32" : "TE") +
                      " image, not an FFS file; wrap it in one first: fwvol ffs --type driver|peim|... --guid GUID " +
                      (IsPe ? "--pe32 " : "--te ") + fileio::Quote(P) + " -o FILE.ffs");
      }
      // Stays empty without --base, which makes Insert derive the base from the XIP images already
      // in the volume. A given base wins over the derived one.
      std::optional<uint64_t> Base;
      if (!InsertBase.empty()) Base = ParseNumber(InsertBase);
      InsertReport Report;
      std::vector<EFI_GUID> First;
      for (const std::string& G : Apriori) First.push_back(RequireGuid(G));
      // The paths passed last serve to name the image and the files in refusals and in the report;
      // InsertFiles has the same order as Files, so the entries match up.
      Bytes Result = Insert(Data, RequireGuid(Volume), Files, Base, &Report, MaxDecoded, First, Force, {Image, InsertFiles});
      // Insert hands back a complete new image, so a refusal leaves the output path untouched. The
      // report is printed once the output has been written.
      WriteOutputFile(Out, Result);
      for (const std::string& Line : Report.Lines) std::cout << Line << "\n";
      return 0;
    }
    if (*DepexCmd) {
      // Comes first because listing the names needs no phase.
      if (Names) {
        for (const KnownName& N : KnownNames()) std::cout << FormatGuid(N.Guid) << "  " << N.Name << "\n";
        return 0;
      }
      // The phase is needed for reading as well as compiling, since it decides which opcodes are
      // allowed and how deep the stack may grow.
      if (Phase_.empty()) throw Error("depex needs --phase pei|dxe|mm");
      Phase P = ParsePhase(Phase_);
      // Reading takes precedence: with --read, an expression or -o given beside it is ignored.
      if (!ReadPath.empty()) {
        std::cout << ReadDepex(ReadInputFile(ReadPath), P) << "\n";
        return 0;
      }
      if (Out.empty() || Expr.empty()) throw Error("depex needs an expression and -o OUT, or --read FILE");
      WriteOutputFile(Out, CompileDepex(Expr, P));
      return 0;
    }
  } catch (const Error& E) {
    std::cerr << "fwvol: " << E.what() << "\n";
    return 2;
  } catch (const fileio::Error& E) {
    std::cerr << "fwvol: " << E.what() << "\n";
    return 2;
  } catch (const std::bad_alloc&) {
    // Running out of memory ends with a message and status 2 like the other failures, not with an
    // uncaught exception.
    std::cerr << "fwvol: out of memory\n";
    return 2;
  }
  // Not reached in practice: one subcommand is required, and each branch above returns or throws.
  return 0;
}
