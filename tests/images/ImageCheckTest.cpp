/*
 * Checks the built firmware images on disk against a table of expected architecture, machine and
 * subsystem. X64 images are judged from the text llvm-readobj prints, while IA32 ones go through
 * te::ParseTe and have their relocation count compared with the linked PE's. The remaining tests
 * use a fixture image and one linked PE to check relocated addresses and te::ConvertPeToTe. The
 * tests share only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "TeImage.h"

namespace fs = std::filesystem;

namespace {

// Arch names the image's directory and also decides which tests take it: X64 goes to the
// llvm-readobj test, IA32 to the TE tests. Subsystem 11 is an EFI boot service driver, 12 a
// runtime driver.
struct Expected {
  const char* Arch;
  const char* Extension;
  uint16_t Machine;
  uint16_t Subsystem;
};

// Every image the build ships, and what it must be.
const std::map<std::string, Expected> Images = {
    {"RecordRelayDxe", {"X64", ".efi", 0x8664, 12}},
    {"Vantrel", {"X64", ".efi", 0x8664, 11}},
    {"SmmProviderMux", {"X64", ".efi", 0x8664, 11}},
    {"ApmSwSmiSmm", {"X64", ".efi", 0x8664, 11}},
    {"StatusClearPei", {"IA32", ".te", 0x014C, 11}},
    {"SetupOptionsPei", {"IA32", ".te", 0x014C, 11}},
    {"RootPortMulticastPei", {"IA32", ".te", 0x014C, 11}},
};

// A file that cannot be opened gives an empty vector, not an error, so callers have to notice a
// missing file themselves.
std::vector<uint8_t> ReadFile(const fs::path& Path) {
  std::ifstream File(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

// Captures standard output only; callers add 2>&1 to get error text too. A failed popen gives an
// empty string and the exit status is dropped, so callers judge by the text alone.
std::string RunCommand(const std::string& Command) {
  std::string Out;
  FILE* Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return Out;
  char Buffer[4096];
  size_t N;
  while ((N = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) Out.append(Buffer, N);
  pclose(Pipe);
  return Out;
}

// Takes the first match and reads it as hex or decimal by its prefix. A missing field gives the
// largest 64-bit value, which fails the equality and upper-bound checks made on it.
uint64_t Field(const std::string& Text, const std::string& Name) {
  std::smatch M;
  if (!std::regex_search(Text, M, std::regex(Name + R"(: (0x[0-9A-Fa-f]+|\d+))"))) return ~0ULL;
  return std::stoull(M[1].str(), nullptr, 0);
}

fs::path ImagePath(const std::string& Name, const Expected& E) {
  return fs::path(IMAGE_DIR) / E.Arch / (Name + E.Extension);
}

TEST(Images, EveryShippedImageExists) {
  for (const auto& [Name, E] : Images) EXPECT_TRUE(fs::exists(ImagePath(Name, E))) << ImagePath(Name, E);
}

// Independent parser: the machine, subsystem, entry point inside .text and every base relocation
// of a kind the X64 loader applies.
TEST(Images, Pe32PlusHeadersParseWithLlvmReadobj) {
  for (const auto& [Name, E] : Images) {
    if (std::string(E.Arch) != "X64") continue;
    SCOPED_TRACE(Name);
    std::string Out = RunCommand("llvm-readobj --file-headers --sections --coff-basereloc '" + ImagePath(Name, E).string() + "' 2>&1");
    ASSERT_NE(Out.find("Format: COFF-x86-64"), std::string::npos) << Out;
    EXPECT_NE(Out.find("Machine: IMAGE_FILE_MACHINE_AMD64 (0x8664)"), std::string::npos);
    EXPECT_EQ(Field(Out, "Magic"), 0x20Bu) << "not PE32+";
    std::smatch M;
    // The subsystem is printed as a name with the number in brackets, as in (0xB) for 11, a form
    // Field does not match.
    ASSERT_TRUE(std::regex_search(Out, M, std::regex(R"(Subsystem: \w+ \((0x[0-9A-F]+)\))")));
    EXPECT_EQ(std::stoul(M[1].str(), nullptr, 0), E.Subsystem);
    uint64_t Entry = Field(Out, "AddressOfEntryPoint");
    std::smatch Text;
    ASSERT_TRUE(std::regex_search(Out, Text, std::regex(R"(Name: \.text[^\n]*\n\s*VirtualSize: (0x[0-9A-F]+)\n\s*VirtualAddress: (0x[0-9A-F]+))")));
    uint64_t Size = std::stoull(Text[1].str(), nullptr, 0), Start = std::stoull(Text[2].str(), nullptr, 0);
    EXPECT_GE(Entry, Start);
    EXPECT_LT(Entry, Start + Size);
    const std::regex Type(R"(Type: (\w+))");
    // ABSOLUTE entries only pad a relocation block; DIR64 patches a 64-bit address.
    for (std::sregex_iterator It(Out.begin(), Out.end(), Type), End; It != End; ++It)
      EXPECT_TRUE((*It)[1] == "DIR64" || (*It)[1] == "ABSOLUTE") << "relocation type " << (*It)[1];
    EXPECT_EQ(Out.find("IMAGE_FILE_RELOCS_STRIPPED"), std::string::npos) << "a DXE image must stay relocatable";
  }
}

TEST(Images, TeHeadersParseAndKeepRelocations) {
  for (const auto& [Name, E] : Images) {
    if (std::string(E.Arch) != "IA32") continue;
    SCOPED_TRACE(Name);
    te::TeImage Te;
    ASSERT_EQ(te::ParseTe(ReadFile(ImagePath(Name, E)), Te), "");
    EXPECT_EQ(Te.Header.Machine, E.Machine);
    EXPECT_EQ(Te.Header.Subsystem, E.Subsystem);
    // The linked PE beside it says which relocations the TE image must still carry.
    fs::path Pe = fs::path(IMAGE_DIR).parent_path() / "fw-ia32";
    std::string Out = RunCommand("find '" + Pe.string() + "' -name '" + Name + ".dll' -exec llvm-readobj --coff-basereloc {} \\; 2>&1");
    size_t HighLow = 0;
    // Padding entries are not counted, so the sizes match only if Te.Relocations leaves them out
    // as well.
    for (size_t P = Out.find("HIGHLOW"); P != std::string::npos; P = Out.find("HIGHLOW", P + 1)) ++HighLow;
    EXPECT_EQ(Te.Relocations.size(), HighLow);
    for (const auto& R : Te.Relocations) EXPECT_EQ(R.Type, 3) << "IA32 relocations are HIGHLOW";
  }
}

// PEI images run in place from flash: nothing writable beyond the PCH type cache byte (one
// 4-byte-aligned slot), and StatusClearPei keeps no global at all.
TEST(Images, PeiImagesKeepNoWritableGlobalsButTheTypeCache) {
  constexpr uint32_t Writable = 0x80000000;
  for (const auto& [Name, E] : Images) {
    if (std::string(E.Arch) != "IA32") continue;
    SCOPED_TRACE(Name);
    te::TeImage Te;
    ASSERT_EQ(te::ParseTe(ReadFile(ImagePath(Name, E)), Te), "");
    // VirtualSize also counts zero-filled bytes that take no room in the file. Two 4-byte globals
    // would give 8 and fail the limit of 4.
    uint32_t Bytes = 0;
    for (const auto& S : Te.Sections)
      if (S.Characteristics & Writable) Bytes += S.VirtualSize;
    EXPECT_LE(Bytes, Name == "StatusClearPei" ? 0u : 4u);
  }
}

// A PEI image with absolute addresses (a table of step pointers) keeps every relocation, and each
// one still points at an address-sized slot of the image.
TEST(Images, TeKeepsTheRelocationsOfATableOfPointers) {
  fs::path Fixture = fs::path(IMAGE_DIR).parent_path() / "test-images" / "IA32" / "TeRelocFixture.te";
  te::TeImage Te;
  ASSERT_EQ(te::ParseTe(ReadFile(Fixture), Te), "") << Fixture;
  // The fixture's table holds three function addresses and a closing null, which needs no
  // relocation.
  ASSERT_GE(Te.Relocations.size(), 3u);
  for (const auto& R : Te.Relocations) {
    uint32_t Target;
    std::memcpy(&Target, &Te.Bytes[Te.FileOffset(R.Rva)], 4);
    // Unsigned subtraction checks both ends at once: an address one below ImageBase wraps to
    // 0xFFFFFFFF and fails like one 64 KiB or more above it.
    EXPECT_LT(Target - Te.Header.ImageBase, 0x10000u) << "relocated slot does not hold an image address";
  }
}

// The converter itself: addresses inside the TE file must land where the PE had them.
TEST(Images, TeConversionMapsEveryAddressToTheSameBytes) {
  fs::path Pe = fs::path(IMAGE_DIR).parent_path() / "fw-ia32" / "pei" / "status-clear" / "StatusClearPei.dll";
  ASSERT_TRUE(fs::exists(Pe));
  std::vector<uint8_t> PeBytes = ReadFile(Pe), TeBytes;
  ASSERT_EQ(te::ConvertPeToTe(PeBytes, TeBytes), "");
  te::TeImage Te;
  ASSERT_EQ(te::ParseTe(TeBytes, Te), "");
  // Indexing the PE by RVA relies on each section's file offset being equal to its RVA.
  for (const auto& S : Te.Sections)
    for (uint32_t Rva = S.VirtualAddress; Rva < S.VirtualAddress + S.SizeOfRawData; ++Rva)
      ASSERT_EQ(TeBytes[Te.FileOffset(Rva)], PeBytes[Rva]) << "byte at RVA " << Rva;
}

TEST(Images, TeConverterRefusesWhatCannotRunInPlace) {
  fs::path Pe = fs::path(IMAGE_DIR).parent_path() / "fw-ia32" / "pei" / "status-clear" / "StatusClearPei.dll";
  std::vector<uint8_t> Good = ReadFile(Pe), Out;
  ASSERT_FALSE(Good.empty());
  struct Case {
    const char* Why;
    std::function<void(std::vector<uint8_t>&)> Break;
  };
  uint32_t PeOffset;
  // The 32-bit field at 0x3C locates the PE signature. The optional header starts 24 bytes after
  // that, and FileAlignment lies 36 bytes into it; the second case sets it to 0x200.
  std::memcpy(&PeOffset, &Good[0x3C], 4);
  const std::vector<Case> Cases = {
      {"no MZ", [](auto& B) { B[0] = 'X'; }},
      {"file alignment differs", [&](auto& B) { B[PeOffset + 24 + 36] = 0x00; B[PeOffset + 24 + 37] = 0x02; }},
      {"truncated", [](auto& B) { B.resize(0x50); }},
      {"headers running past the file", [&](auto& B) {
         size_t Past = B.size() + 100 - PeOffset - 24;  // the section table would start beyond the end
         // With the section count at zero there is no section entry to fail on, so the refusal has
         // to come from where the table starts.
         B[PeOffset + 6] = B[PeOffset + 7] = 0;
         B[PeOffset + 20] = uint8_t(Past);
         B[PeOffset + 21] = uint8_t(Past >> 8);
       }},
  };
  for (const auto& C : Cases) {
    std::vector<uint8_t> Bad = Good;
    C.Break(Bad);
    EXPECT_NE(te::ConvertPeToTe(Bad, Out), "") << C.Why;
  }
}

}  // namespace
