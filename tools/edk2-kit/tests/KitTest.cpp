// edk2-kit write: the package is replaced whole or not at all, and a module's name cannot lead
// its files out of the package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "Kit.h"
#include "Pe32Fixture.h"
#include "ScratchFolder.h"

namespace fs = std::filesystem;
using namespace edk2kit;

namespace {

// A folder with the fixture's PE32 image in it, for modules to name.
struct Scratch : ScratchFolder {
  Scratch() : ScratchFolder("edk2-kit-test") {
    std::vector<uint8_t> Pe = pe32fixture::Make();
    std::ofstream(Dir / "image.efi", std::ios::binary).write(reinterpret_cast<const char*>(Pe.data()), Pe.size());
  }
  // A <Name>.module file as the firmware build writes it.
  std::string ModuleFile(const std::string& Name, const std::string& Kind = "PEIM", const std::string& Depex = "TRUE") {
    std::string Path = (Dir / ("m" + std::to_string(Count++) + ".module")).string();
    std::ofstream(Path) << "name=" << Name << "\nkind=" << Kind << "\narch=IA32\nguid=A0000000-0000-4000-8000-00000000000A\n"
                        << "depex=" << Depex << "\nversion=1.0\npe32=" << (Dir / "image.efi").string() << "\n";
    return Path;
  }
  // Every path below Out, relative, with the contents of the files.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> T;
    for (const auto& E : fs::recursive_directory_iterator(Dir / "out")) {
      std::ifstream In(E.path(), std::ios::binary);
      T[fs::relative(E.path(), Dir / "out").string()] =
          E.is_regular_file() ? std::string(std::istreambuf_iterator<char>(In), {}) : "<dir>";
    }
    return T;
  }
  int Count = 0;
};

}  // namespace

TEST(Kit, APackageIsReplacedOnlyWhenEveryModuleIsSound) {
  Scratch S;
  const std::string Out = (S.Dir / "out").string();
  WriteKit(Out, {ReadModule(S.ModuleFile("GoodPei")), ReadModule(S.ModuleFile("OtherPei"))}, {}, {});
  const auto Before = S.Tree();
  ASSERT_TRUE(Before.count("PchModulesPkg/GoodPei/GoodPei.inf"));
  ASSERT_TRUE(Before.count("PchModulesPkg/OtherPei/OtherPei.efi"));
  // Each of these is refused after the first module could have been written: the package stays
  // as it was, file for file, and nothing is left beside it.
  const struct {
    const char* Name;
    std::function<void()> Write;
    const char* Why;
  } Refused[] = {
      {"a module of a kind the kit has no place for", [&] {
         WriteKit(Out, {ReadModule(S.ModuleFile("NewPei")), ReadModule(S.ModuleFile("App", "UEFI_APPLICATION"))}, {}, {});
       }, "has no place in the kit"},
      {"a dependency expression that does not compile", [&] {
         WriteKit(Out, {ReadModule(S.ModuleFile("NewPei")), ReadModule(S.ModuleFile("BadPei", "PEIM", "NoSuchPpi"))}, {}, {});
       }, "NoSuchPpi"},
      {"a module whose image is gone", [&] {
         Module M = ReadModule(S.ModuleFile("LostPei"));
         M.Pe32 = (S.Dir / "missing.efi").string();
         WriteKit(Out, {ReadModule(S.ModuleFile("NewPei")), M}, {}, {});
       }, "missing.efi: does not exist"},
      {"a note for no module", [&] {
         WriteKit(Out, {ReadModule(S.ModuleFile("NewPei"))}, {{"Nobody", (S.Dir / "image.efi").string()}}, {});
       }, "a note for Nobody"},
  };
  for (const auto& C : Refused) {
    SCOPED_TRACE(C.Name);
    try {
      C.Write();
      ADD_FAILURE() << "written";
    } catch (const std::exception& E) {
      EXPECT_NE(std::string(E.what()).find(C.Why), std::string::npos) << E.what();
    }
    EXPECT_EQ(S.Tree(), Before);
  }
  // A sound set replaces the old one whole: the module that left is gone.
  WriteKit(Out, {ReadModule(S.ModuleFile("NewPei"))}, {}, {});
  auto After = S.Tree();
  EXPECT_TRUE(After.count("PchModulesPkg/NewPei/NewPei.depex"));
  EXPECT_FALSE(After.count("PchModulesPkg/GoodPei"));
  std::set<std::string> Top;
  for (const auto& E : fs::directory_iterator(S.Dir / "out")) Top.insert(E.path().filename().string());
  EXPECT_EQ(Top, std::set<std::string>{"PchModulesPkg"});
}

TEST(Kit, AModuleNameIsAPlainName) {
  Scratch S;
  for (const char* Name : {"../Escape", "Sub/Module", "..", ".Hidden", "-Option", "Back\\slash", "Two words", "Bad\tTab"}) {
    SCOPED_TRACE(Name);
    try {
      ReadModule(S.ModuleFile(Name));
      ADD_FAILURE() << "accepted";
    } catch (const Error& E) {
      EXPECT_NE(std::string(E.what()).find("is not a plain name"), std::string::npos) << E.what();
      EXPECT_EQ(std::string(E.what()).find('\t'), std::string::npos) << E.what();
    }
  }
  for (const char* Name : {"SetupOptionsPei", "Record_Relay-Dxe.2"}) EXPECT_EQ(ReadModule(S.ModuleFile(Name)).Name, Name);
}
