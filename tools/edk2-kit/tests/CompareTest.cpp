// edk2-kit compare: which differences between our FFS file and another tool's are reported and
// which are allowed. Each case changes one thing in "their" file built beside ours.
#include <gtest/gtest.h>

#include <functional>

#include "Build.h"
#include "Compare.h"
#include "Depex.h"
#include "Pe32Fixture.h"
#include "Pi/PiFirmwareFile.h"
#include "TeImage.h"

using namespace fwvol;

namespace {

const EFI_GUID Name = RequireGuid("A0000000-0000-4000-8000-00000000000A");

// Two empty relocation blocks in the fixture's .text, for a relocation directory to name either.
constexpr uint32_t BlockRva = pe32fixture::TextRva + 0x40;

// The PE32 fixture as a TE image, its relocation directory set to {RelocAddress, RelocSize} and
// its first code byte to Code.
Bytes Te(uint32_t RelocAddress = 0, uint32_t RelocSize = 0, uint8_t Code = 0x90) {
  Bytes Out;
  EXPECT_EQ(te::ConvertPeToTe(pe32fixture::Make(), Out), "");
  te::TeHeader H;
  std::memcpy(&H, Out.data(), sizeof H);
  auto At = [&](uint32_t Rva) { return Rva - H.StrippedSize + sizeof H; };
  for (uint32_t Block : {BlockRva, BlockRva + 8}) {
    Put32(&Out[At(Block)], 0);
    Put32(&Out[At(Block) + 4], 8);
  }
  Out[At(pe32fixture::EntryRva)] = Code;
  H.BaseRelocation = {RelocAddress, RelocSize};
  std::memcpy(Out.data(), &H, sizeof H);
  return Out;
}

struct FileParts {
  EFI_GUID Guid = Name;
  uint8_t Type = EFI_FV_FILETYPE_PEIM;
  std::string Depex = "TRUE", Ui = "Module", Version = "1.0";
  Bytes Image = Te();
  uint32_t ImageAlign = 32, FileAlign = 0;
  bool DataChecksum = true, WithVersion = true;
};

Bytes Ffs(const FileParts& S) {
  std::vector<Section> Sections = {MakeSection(EFI_SECTION_PEI_DEPEX, CompileDepex(S.Depex, Phase::Pei)),
                                   MakeImageSection(EFI_SECTION_TE, S.Image, S.ImageAlign), MakeUiSection(S.Ui)};
  if (S.WithVersion) Sections.push_back(MakeVersionSection(S.Version));
  uint32_t Align;
  Bytes Data = JoinSections(Sections, Align);
  return MakeFfs(S.Guid, S.Type, Data, std::max(Align, S.FileAlign), S.DataChecksum);
}

struct Case {
  const char* What;
  std::function<void(FileParts& Ours, FileParts& Theirs)> Change;
  const char* Reported;  // start of the one difference reported; null: none, the change is allowed
  const char* Allowed;   // start of an allowed difference that must be listed, or null
};

TEST(Compare, ReportsWhatTheFileSaysAndAllowsLayout) {
  const Case Cases[] = {
      {"nothing", [](FileParts&, FileParts&) {}, nullptr, nullptr},
      {"GUID", [](FileParts&, FileParts& S) { S.Guid = RequireGuid("A0000000-0000-4000-8000-00000000000B"); }, "file GUID", nullptr},
      {"type", [](FileParts&, FileParts& S) { S.Type = EFI_FV_FILETYPE_DRIVER; }, "file type", nullptr},
      {"depex", [](FileParts&, FileParts& S) { S.Depex = "PCD_PPI"; }, "section 1 (PEI_DEPEX)", nullptr},
      {"image byte", [](FileParts&, FileParts& S) { S.Image = Te(0, 0, 0xCC); }, "section 2 (TE)", nullptr},
      {"UI name", [](FileParts&, FileParts& S) { S.Ui = "Other"; }, "section 3 (USER_INTERFACE)", nullptr},
      {"version", [](FileParts&, FileParts& S) { S.Version = "2.0"; }, "section 4 (VERSION)", nullptr},
      {"no version", [](FileParts&, FileParts& S) { S.WithVersion = false; }, "sections", nullptr},
      {"no data checksum", [](FileParts&, FileParts& S) { S.DataChecksum = false; }, "file attributes", nullptr},
      {"relocation address, size 0", [](FileParts&, FileParts& S) { S.Image = Te(0x278, 0); }, nullptr, "TE header"},
      {"relocation address, size 8",
       [](FileParts& O, FileParts& T) {
         O.Image = Te(BlockRva, 8);
         T.Image = Te(BlockRva + 8, 8);
       },
       "section 2 (TE)", nullptr},
      {"file alignment", [](FileParts&, FileParts& S) { S.FileAlign = 4096; }, nullptr, "data alignment"},
      {"image alignment", [](FileParts&, FileParts& S) { S.ImageAlign = 1; }, nullptr, "pad sections"},
  };
  for (const Case& C : Cases) {
    FileParts Ours, Theirs;
    C.Change(Ours, Theirs);
    edk2kit::Comparison R = edk2kit::CompareFfs(Ffs(Ours), Ffs(Theirs));
    if (C.Reported) {
      ASSERT_FALSE(R.Differences.empty()) << C.What;
      EXPECT_EQ(R.Differences.front().rfind(C.Reported, 0), 0u) << C.What << ": " << R.Differences.front();
    } else {
      EXPECT_TRUE(R.Differences.empty()) << C.What << ": " << (R.Differences.empty() ? "" : R.Differences.front());
    }
    if (C.Allowed) {
      bool Listed = false;
      for (const std::string& A : R.Allowed) Listed |= A.rfind(C.Allowed, 0) == 0;
      EXPECT_TRUE(Listed) << C.What;
    }
  }
}

TEST(Compare, RefusesWhatIsNotOneFfsFile) {
  Bytes Good = Ffs({});
  Bytes Cut(Good.begin(), Good.begin() + Good.size() / 2);
  EXPECT_THROW(edk2kit::CompareFfs(Good, Cut), Error);
}

}  // namespace
