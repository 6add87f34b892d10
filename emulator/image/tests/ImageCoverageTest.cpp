// Image mode's coverage records: each shipped image that ran is named by module and by its file's
// bytes, and its blocks by offset from the image's RVA 0, for the TE and the PE32+ loader alike.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "Platform.h"
#include "TeImage.h"
#include "image/ImageCoverage.h"

namespace {

using namespace emu;
namespace fs = std::filesystem;

// A file that cannot be opened fails the test without stopping it, and the result is then empty.
std::vector<uint8_t> ReadFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  EXPECT_TRUE(In) << Path;
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

struct Recorded {
  std::string Header;  // hash and file size
  std::map<uint64_t, uint32_t> Blocks;
};

// Merges the record files of a directory by module. A line "image", module, rest opens a record;
// the lines after it hold a block's offset in hex and its size in decimal. Lines before the first
// "image" are ignored.
std::map<std::string, Recorded> ReadRecords(const fs::path& Dir) {
  std::map<std::string, Recorded> Out;
  for (const auto& File : fs::directory_iterator(Dir)) {
    std::ifstream In(File.path());
    std::string Line;
    Recorded* Current = nullptr;
    while (std::getline(In, Line)) {
      std::istringstream Words(Line);
      std::string First, Second, Third;
      Words >> First >> Second;
      if (First == "image") {
        std::getline(Words >> std::ws, Third);
        // Map entries do not move, so the pointer stays good while other modules are added.
        Current = &Out[Second];
        Current->Header = Third;
      } else if (Current != nullptr) {
        Current->Blocks[std::stoull(First, nullptr, 16)] = uint32_t(std::stoul(Second));
      }
    }
  }
  return Out;
}

// Builds the text expected after the module name: 16 hex digits, a space and the decimal file
// size, which fits the 64 bytes.
std::string HeaderOf(const std::vector<uint8_t>& File) {
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%016llx %zu", (unsigned long long)ImageCoverage::Hash(File), File.size());
  return Text;
}

TEST(ImageCoverage, RecordsTheBlocksThatRanOfEachImageByModuleAndOffset) {
  // The process id keeps parallel runs apart, and a directory left over under the same id is
  // removed, since old files would add records.
  fs::path Dir = fs::temp_directory_path() / ("image-coverage-" + std::to_string(::getpid()));
  fs::remove_all(Dir);
  RunOptions Options = DefaultRunOptions();
  Options.ImageDir = IMAGE_DIR;
  Options.CoverageDir = Dir;
  {
    // Each platform ends with its own block, so both are gone before the records are read.
    Platform P(Options);
    P.Bus().AddRegister(BusSpace::Mmio, 0xFE001810, 32, "Status", 1, RegisterKind::WriteOneToClear, 1);
    EXPECT_EQ(P.RunPeim("StatusClearPei"), EFI_SUCCESS);
  }
  {
    Platform P(Options);
    EXPECT_EQ(P.StartSmmImage(P.LoadSmmImage("ApmSwSmiSmm")), EFI_SUCCESS);
  }
  auto Records = ReadRecords(Dir);
  // Removed before the first assertion that can leave the test, so a failure leaves no files
  // behind.
  fs::remove_all(Dir);
  ASSERT_EQ(Records.size(), 2u);

  auto Te = ReadFile(fs::path(IMAGE_DIR) / "IA32" / "StatusClearPei.te");
  te::TeImage Parsed;
  ASSERT_EQ(te::ParseTe(Te, Parsed), "");
  auto Pe = ReadFile(fs::path(IMAGE_DIR) / "X64" / "ApmSwSmiSmm.efi");
  uint32_t PeHeader, PeEntry, PeSize;
  // The 4 bytes at 0x3C locate the PE signature; 24 bytes on, past signature and file header,
  // starts the optional header, with the entry point at 16 and the image size at 56. For a header
  // at 0x80 they are read from 0xA8 and 0xD0.
  std::memcpy(&PeHeader, &Pe[0x3C], 4);
  std::memcpy(&PeEntry, &Pe[PeHeader + 24 + 16], 4);
  std::memcpy(&PeSize, &Pe[PeHeader + 24 + 56], 4);

  struct Case {
    const char* Module;
    const std::vector<uint8_t>& File;
    // The bound for block offsets, counted from RVA 0. A 1000-byte TE file with a 40-byte header
    // and 440 bytes stripped gives 440 + 1000 - 40 = 1400.
    uint64_t Entry, SizeOfImage;
  } Cases[] = {
      {"StatusClearPei", Te, Parsed.Header.AddressOfEntryPoint,
       Parsed.Header.StrippedSize + Te.size() - sizeof(Parsed.Header)},  // a TE image's RVAs count the stripped header
      {"ApmSwSmiSmm", Pe, PeEntry, PeSize},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Module);
    ASSERT_EQ(Records.count(C.Module), 1u);
    const Recorded& R = Records[C.Module];
    EXPECT_EQ(R.Header, HeaderOf(C.File));
    EXPECT_EQ(R.Blocks.count(C.Entry), 1u) << "the entry point's block";
    // An empty record cannot slip through this loop unnoticed, because the entry point's block was
    // expected above.
    for (auto [Offset, Size] : R.Blocks) {
      EXPECT_GT(Size, 0u);
      EXPECT_LE(Offset + Size, C.SizeOfImage) << std::hex << Offset;
    }
  }
}

}  // namespace
