// edk2-kit: writes the EDK2 package of our binary modules (build/edk2/), and compares the FFS
// files an EDK2 platform build made from it with ours.
#include <CLI/CLI.hpp>
#include <iostream>

#include "Compare.h"
#include "FileIo.h"
#include "Kit.h"

using namespace edk2kit;

// Exit codes: 0 when the package is written or the files agree, 1 when compare finds differences,
// 2 when an exception ends the work.
int main(int argc, char** argv) {
  CLI::App App{"edk2-kit: the EDK2 package of the modules, and the check of what EDK2 made of it"};
  App.require_subcommand(1);

  std::string Out;
  std::vector<std::string> ModuleFiles, NoteArgs, Files;
  auto* WriteCmd = App.add_subcommand("write", "write the package from the firmware builds' <Name>.module files");
  WriteCmd->add_option("-o", Out, "folder that receives the package")->required();
  // Without allow_extra_args(false) a vector option would go on taking values, and the module
  // files after it would be read as notes.
  WriteCmd->add_option("--note", NoteArgs, "NAME=FILE: a README for module NAME (repeatable)")
      ->allow_extra_args(false);
  WriteCmd->add_option("--file", Files, "a file copied into the package as it is (repeatable)")
      ->allow_extra_args(false);
  WriteCmd->add_option("modules", ModuleFiles)->required();

  std::string Ours, Theirs;
  auto* CompareCmd = App.add_subcommand("compare", "compare an FFS file EDK2 made with ours");
  CompareCmd->add_option("ours", Ours)->required();
  CompareCmd->add_option("theirs", Theirs)->required();

  // On --help or a bad command line this returns from main with CLI11's own exit code.
  CLI11_PARSE(App, argc, argv);
  try {
    // Exactly one subcommand is required, so if it is not write, it is compare.
    if (*WriteCmd) {
      std::vector<Module> Modules;
      // Every module file is read before WriteKit runs, so an unreadable one stops the tool with
      // the output folder untouched.
      for (const std::string& P : ModuleFiles) Modules.push_back(ReadModule(P));
      std::map<std::string, std::string> Notes;
      for (const std::string& N : NoteArgs) {
        // The split is at the first '=', so a path may hold more of them: A=b=c is module A with
        // file b=c. A repeated name keeps its last file.
        size_t Eq = N.find('=');
        if (Eq == std::string::npos) throw Error("--note " + fileio::Quote(N) + ": NAME=FILE expected");
        Notes[N.substr(0, Eq)] = N.substr(Eq + 1);
      }
      WriteKit(Out, Modules, Notes, Files);
      std::cout << "  " << fileio::Quote(Out + "/" + PackageName) << " (" << Modules.size() << " modules)\n";
      return 0;
    }
    // An FFS file of a module is far below this.
    constexpr uint64_t MaxFfs = 64ull << 20;
    // The bytes read live only until this statement ends; the result holds strings of its own.
    Comparison C = CompareFfs(fileio::ReadInput(Ours, MaxFfs, "FFS file"), fileio::ReadInput(Theirs, MaxFfs, "FFS file"));
    for (const std::string& D : C.Differences) std::cout << fileio::Quote(Theirs) << ": " << D << "\n";
    for (const std::string& A : C.Allowed) std::cout << "    allowed: " << A << "\n";
    // Allowed differences are printed but leave the exit code at 0.
    return C.Differences.empty() ? 0 : 1;
  } catch (const std::exception& E) {
    std::cerr << "edk2-kit: " << E.what() << "\n";
    return 2;
  }
}
