// The PE32 to TE conversion of a freshly made image: what it keeps, what it refuses, and the
// relocation checks of the TE reader.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "Pe32Fixture.h"
#include "Relocations.h"
#include "ScratchFolder.h"
#include "TeImage.h"

namespace {

constexpr uint32_t Stripped = 0x138;  // DOS header, PE headers and optional header of the fixture

uint32_t Le32(const std::vector<uint8_t>& B, uint64_t At) {
  uint32_t V;
  std::memcpy(&V, &B[At], 4);
  return V;
}

std::vector<uint8_t> Converted() {
  std::vector<uint8_t> Te;
  EXPECT_EQ(te::ConvertPeToTe(pe32fixture::Make(), Te), "");
  return Te;
}

}  // namespace

TEST(TeConvert, FreshConversionKeepsHeadersAndRelocations) {
  using pe32fixture::Options;
  const struct {
    const char* Name;
    Options O;
    uint32_t Stripped;
    uint16_t Machine;
  } Cases[] = {
      {"PE32", Options{}, Stripped, te::MachineI386},
      {"PE32, no directories past the relocations'", Options{.DirectoryCount = 6}, Stripped, te::MachineI386},
      {"PE32+", Options{.Plus = true}, 0x148, te::MachineX64},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Pe = pe32fixture::Make(C.O), Te;
    ASSERT_EQ(te::ConvertPeToTe(Pe, Te), "");
    te::TeImage T;
    ASSERT_EQ(te::ParseTe(Te, T), "");
    const te::TeHeader& H = T.Header;
    EXPECT_EQ(H.Signature, te::TeSignature);
    EXPECT_EQ(H.Machine, C.Machine);
    EXPECT_EQ(H.NumberOfSections, 2);
    EXPECT_EQ(H.Subsystem, 11);
    EXPECT_EQ(H.StrippedSize, C.Stripped);
    EXPECT_EQ(H.AddressOfEntryPoint, pe32fixture::EntryRva);
    EXPECT_EQ(H.BaseOfCode, pe32fixture::TextRva);
    EXPECT_EQ(H.ImageBase, 0x10000u);
    EXPECT_EQ(H.BaseRelocation.VirtualAddress, pe32fixture::RelocRva);
    EXPECT_EQ(H.BaseRelocation.Size, 16u);
    EXPECT_EQ(H.Debug.Size, 0u);
    // Everything from the section table on is the PE file's, byte for byte.
    ASSERT_EQ(Te.size(), sizeof(te::TeHeader) + Pe.size() - C.Stripped);
    EXPECT_TRUE(std::equal(Te.begin() + sizeof(te::TeHeader), Te.end(), Pe.begin() + C.Stripped));
    // Every relocation kept, each finding in the TE file the word it fixes in the PE file.
    ASSERT_EQ(T.Relocations.size(), 3u);
    const std::pair<uint32_t, uint8_t> Want[] = {
        {pe32fixture::Slots[0], 3}, {pe32fixture::Slots[1], 3}, {pe32fixture::Slot64, 10}};
    for (size_t I = 0; I < 3; ++I) {
      EXPECT_EQ(T.Relocations[I].Rva, Want[I].first);
      EXPECT_EQ(T.Relocations[I].Type, Want[I].second);
      EXPECT_EQ(Le32(Te, T.FileOffset(Want[I].first)), Le32(Pe, Want[I].first));
    }
  }
}

TEST(TeConvert, RefusesWhatATeImageCannotCarry) {
  using pe32fixture::Options;
  const struct {
    const char* Why;
    std::vector<uint8_t> Pe;
  } Cases[] = {
      {"differs from file alignment", pe32fixture::Make(Options{.SectionAlignment = 0x1000})},
      {"file offset other than its address", pe32fixture::Make(Options{.TextAwayFromItsAddress = true})},
      {"debug data", pe32fixture::Make(Options{.Debug = true})},
      {"no MZ header", std::vector<uint8_t>(0x400, 0)},
      {"no PE signature", [] { auto B = pe32fixture::Make(); B[0x40] = 'X'; return B; }()},
      {"headers run past", [] { auto B = pe32fixture::Make(); B.resize(0x120); return B; }()},
  };
  for (const auto& C : Cases) {
    std::vector<uint8_t> Te;
    std::string Why = te::ConvertPeToTe(C.Pe, Te);
    EXPECT_NE(Why.find(C.Why), std::string::npos) << C.Why << ": got '" << Why << "'";
  }
}

TEST(TeConvert, RelocationTargetsMustLieWhollyInTheFile) {
  // Section headers follow the TE header; .text is the first, .reloc the second.
  auto Section = [](std::vector<uint8_t>& Te, int I, uint32_t Field) { return &Te[sizeof(te::TeHeader) + I * 40 + Field]; };
  auto Entry = [](std::vector<uint8_t>& Te, int I) { return &Te[pe32fixture::RelocRva - Stripped + sizeof(te::TeHeader) + 8 + 2 * I]; };
  auto Set16 = [](uint8_t* P, uint16_t V) { std::memcpy(P, &V, 2); };
  auto Set32 = [](uint8_t* P, uint32_t V) { std::memcpy(P, &V, 4); };
  const uint32_t End = sizeof(te::TeHeader) + pe32fixture::Size - Stripped;  // the TE file's size
  const uint32_t LastRva = End + Stripped - sizeof(te::TeHeader);             // RVA of the file's end
  const struct {
    const char* Name;
    std::function<void(std::vector<uint8_t>&)> Change;
    const char* Refused;  // part of the reason, or null
  } Cases[] = {
      {"as converted", [](std::vector<uint8_t>&) {}, nullptr},
      // .text claims RVA 0 on: a target at RVA 0x10 lies in the stripped headers, in front of the file.
      {"target in the stripped headers", [&](std::vector<uint8_t>& Te) {
         Set32(Section(Te, 0, 12), 0);
         Set32(Section(Te, 0, 8), 0x300);
         Set16(Entry(Te, 0), uint16_t(3 << 12 | 0x10));
       }, "outside the image"},
      {"target at the last RVA the headers cover", [&](std::vector<uint8_t>& Te) {
         Set32(Section(Te, 0, 12), 0);
         Set32(Section(Te, 0, 8), 0x300);
         Set16(Entry(Te, 0), uint16_t(3 << 12 | (Stripped - sizeof(te::TeHeader) - 1)));
       }, "outside the image"},
      {"target at the first byte of the file", [&](std::vector<uint8_t>& Te) {
         Set32(Section(Te, 0, 12), 0);
         Set32(Section(Te, 0, 8), 0x300);
         Set16(Entry(Te, 0), uint16_t(3 << 12 | (Stripped - sizeof(te::TeHeader))));
       }, nullptr},
      // .reloc's virtual size reaches past the file: a HIGHLOW whose last byte is the file's last fits,
      // one byte later it does not, and a DIR64 needs all eight.
      {"HIGHLOW ending at the file's end", [&](std::vector<uint8_t>& Te) {
         Set32(Section(Te, 1, 8), 0x1000);
         Set16(Entry(Te, 3), uint16_t(3 << 12 | (LastRva - 4)));
       }, nullptr},
      {"HIGHLOW one byte past the file", [&](std::vector<uint8_t>& Te) {
         Set32(Section(Te, 1, 8), 0x1000);
         Set16(Entry(Te, 3), uint16_t(3 << 12 | (LastRva - 3)));
       }, "outside the image"},
      {"DIR64 half past the file", [&](std::vector<uint8_t>& Te) {
         Set32(Section(Te, 1, 8), 0x1000);
         Set16(Entry(Te, 3), uint16_t(10 << 12 | (LastRva - 4)));
       }, "outside the image"},
      // The reader's other checks of the same tables.
      // The block and the directory end together, so only the odd size is wrong.
      {"relocation block of odd size", [&](std::vector<uint8_t>& Te) {
         Set32(Entry(Te, 0) - 4, 15);
         Set32(&Te[offsetof(te::TeHeader, BaseRelocation) + 4], 15);
       }, "bad size"},
      {"section data in the stripped headers", [&](std::vector<uint8_t>& Te) {
         Set32(Section(Te, 0, 20), Stripped - 4);
       }, "lies outside the file"},
      {"entry point in no section", [&](std::vector<uint8_t>& Te) { Set32(&Te[8], 0x1000); }, "entry point"},
  };
  for (const auto& C : Cases) {
    std::vector<uint8_t> Te = Converted();
    ASSERT_EQ(Te.size(), End);
    C.Change(Te);
    te::TeImage T;
    std::string Why = te::ParseTe(Te, T);
    if (C.Refused) EXPECT_NE(Why.find(C.Refused), std::string::npos) << C.Name << ": got '" << Why << "'";
    else EXPECT_EQ(Why, "") << C.Name;
  }
}

// Blocks are read to the end of the directory, one after the other, whatever each holds.
TEST(TeConvert, RelocationBlocksAreReadBlockByBlock) {
  auto Block = [](std::vector<uint8_t>& B, uint32_t Page, uint32_t Size, std::vector<uint16_t> Entries) {
    for (uint32_t V : {Page, Size})
      for (int I = 0; I < 4; ++I) B.push_back(uint8_t(V >> (8 * I)));
    for (uint16_t E : Entries) B.insert(B.end(), {uint8_t(E), uint8_t(E >> 8)});
  };
  const struct {
    const char* Name;
    std::function<void(std::vector<uint8_t>&)> Make;
    std::vector<te::Relocation> Want;
    const char* Refused;
  } Cases[] = {
      {"a block that holds only its header, then one with entries", [&](std::vector<uint8_t>& B) {
         Block(B, 0x1000, 8, {});
         Block(B, 0x2000, 12, {uint16_t(3 << 12 | 0x004), 0});
       }, {{0x2004, te::RelocationHighLow}}, nullptr},
      {"a header-only block alone", [&](std::vector<uint8_t>& B) { Block(B, 0x1000, 8, {}); }, {}, nullptr},
      {"entries, then a header-only block", [&](std::vector<uint8_t>& B) {
         Block(B, 0x3000, 12, {uint16_t(10 << 12 | 0x010), 0});
         Block(B, 0x4000, 8, {});
       }, {{0x3010, te::RelocationDir64}}, nullptr},
      {"a block smaller than its header", [&](std::vector<uint8_t>& B) { Block(B, 0x1000, 6, {}); }, {}, "bad size"},
      {"a block past the directory", [&](std::vector<uint8_t>& B) { Block(B, 0x1000, 12, {0}); }, {}, "bad size"},
      {"a header cut short", [&](std::vector<uint8_t>& B) { Block(B, 0x1000, 8, {}); B.resize(12); }, {}, "truncated"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Blocks;
    C.Make(Blocks);
    std::vector<te::Relocation> Got;
    std::string Why = te::ReadRelocationBlocks(Blocks.data(), Blocks.size(), Got);
    if (C.Refused) {
      EXPECT_NE(Why.find(C.Refused), std::string::npos) << Why;
      continue;
    }
    EXPECT_EQ(Why, "");
    ASSERT_EQ(Got.size(), C.Want.size());
    for (size_t I = 0; I < Got.size(); ++I) {
      EXPECT_EQ(Got[I].Rva, C.Want[I].Rva);
      EXPECT_EQ(Got[I].Type, C.Want[I].Type);
    }
  }
}

namespace {

struct ToolRun {
  int Status;
  std::string Output;  // stdout and stderr
};
ToolRun RunShell(const std::string& Command) {
  ToolRun R{-1, ""};
  FILE* P = popen((Command + " 2>&1").c_str(), "r");
  char Buf[512];
  for (size_t N; (N = fread(Buf, 1, sizeof Buf, P)) > 0;) R.Output.append(Buf, N);
  int Status = pclose(P);
  R.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return R;
}
std::string FileText(const std::filesystem::path& P) {
  std::ifstream In(P, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

}  // namespace

// The tool reads a regular file only and replaces its output only with a whole TE image.
TEST(TeConvertTool, RefusesWhatIsNoFileAndNeverHarmsTheOldOutput) {
  namespace fs = std::filesystem;
  const ScratchFolder Scratch("te-convert-test");
  const fs::path& Dir = Scratch.Dir;
  const std::string Tool = TE_CONVERT, D = Dir.string();
  std::vector<uint8_t> Pe = pe32fixture::Make();
  std::ofstream(Dir / "in.dll", std::ios::binary).write(reinterpret_cast<const char*>(Pe.data()), Pe.size());
  std::ofstream(Dir / "victim") << "precious";
  std::ofstream(Dir / "old.te") << "an older TE image";
  fs::create_symlink(Dir / "victim", Dir / "linked.te");
  const struct {
    std::string Args;
    int Status;
    const char* Says;
  } Cases[] = {
      {"/dev/zero " + D + "/out.te", 1, "/dev/zero: is a character device, not a regular file"},
      {D + " " + D + "/out.te", 1, "is a directory, not a regular file"},
      {D + "/in.dll " + D, 1, "is a directory; a file cannot replace it"},
      // A link planted at the output is replaced; the file it points to is not written.
      {D + "/in.dll " + D + "/linked.te", 0, "linked.te: 752 bytes"},
      // A write cut short (a full disk, here the file-size limit) keeps the older image whole.
      {"-c \"trap '' XFSZ; ulimit -f 1; exec " + Tool + " " + D + "/in.dll " + D + "/old.te\"", 1,
       "old.te: cannot write: File too large; nothing written"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Args);
    // Bounded: a tool that reads an endless input never returns by itself.
    ToolRun R = RunShell("timeout 60 " + (C.Args.rfind("-c ", 0) == 0 ? "sh " + C.Args : Tool + " " + C.Args));
    EXPECT_EQ(R.Status, C.Status) << R.Output;
    EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
  }
  EXPECT_EQ(FileText(Dir / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(Dir / "linked.te"));
  EXPECT_EQ(fs::file_size(Dir / "linked.te"), 752u);
  EXPECT_EQ(FileText(Dir / "old.te"), "an older TE image");
  std::set<std::string> Names;
  for (const auto& E : fs::directory_iterator(Dir)) Names.insert(E.path().filename().string());
  EXPECT_EQ(Names, (std::set<std::string>{"in.dll", "victim", "old.te", "linked.te"}));
}
