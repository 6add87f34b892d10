// The packaging library: dependency expressions, sections and files, volumes, reading untrusted
// images, rebasing and insertion. Fixtures are built here, small; OVMF's image is used where a
// real compressed flash image is the point.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <tuple>

#include "Build.h"
#include "Depex.h"
#include "FileIo.h"
#include "Insert.h"
#include "Listing.h"
#include "Lzma.h"
#include "Package.h"
#include "Pe32Fixture.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "Tree.h"
#include "Rebase.h"
#include "TeImage.h"

using namespace fwvol;

namespace {

// Debian's OVMF images, read as the command reads its inputs.
Bytes ReadFile(const std::string& Path) { return fileio::ReadInput(Path, 64ull << 20, "image"); }

EFI_GUID G(const char* Text) { return RequireGuid(Text); }
const EFI_GUID PeiVolume = G("A0000000-0000-4000-8000-000000000001");
const EFI_GUID OuterVolume = G("A0000000-0000-4000-8000-000000000002");
const EFI_GUID HolderFile = G("A0000000-0000-4000-8000-000000000003");
const EFI_GUID LastVolume = G("A0000000-0000-4000-8000-000000000004");

// A TE image with one section and one HIGHLOW relocation: the word at RVA Stripped+0x50 holds
// the address of RVA Stripped+0x44 for image base 0.
constexpr uint16_t Stripped = 0x178;
constexpr uint32_t CodeRva = Stripped + 40, SlotRva = CodeRva + 0x10, TargetRva = CodeRva + 4, RelocRva = CodeRva + 0x40;
Bytes MakeTe() {
  Bytes B(80 + 0x40 + 12, 0x90);
  te::TeHeader H{};
  H.Signature = te::TeSignature;
  H.Machine = te::MachineI386;
  H.NumberOfSections = 1;
  H.Subsystem = 11;
  H.StrippedSize = Stripped;
  H.AddressOfEntryPoint = CodeRva;
  H.BaseOfCode = CodeRva;
  H.BaseRelocation = {RelocRva, 12};
  std::memcpy(B.data(), &H, sizeof H);
  te::SectionHeader S{};
  std::memcpy(S.Name, ".text", 5);
  S.VirtualSize = S.SizeOfRawData = 0x4C;
  S.VirtualAddress = S.PointerToRawData = CodeRva;
  std::memcpy(B.data() + 40, &S, sizeof S);
  auto At = [](uint32_t Rva) { return Rva - Stripped + 40; };
  Put32(&B[At(SlotRva)], TargetRva);
  Put32(&B[At(RelocRva)], 0);
  Put32(&B[At(RelocRva) + 4], 12);
  Put16(&B[At(RelocRva) + 8], uint16_t(3 << 12 | SlotRva));
  Put16(&B[At(RelocRva) + 10], 0);
  return B;
}

Bytes Peim(const EFI_GUID& Name, const std::string& Depex = "TRUE") {
  FfsRequest R;
  R.Type = "peim";
  R.Guid = Name;
  R.Name = "Peim";
  R.Version = "1.0";
  R.Depex = Depex;
  R.Te = MakeTe();
  return BuildFfs(R);
}

Bytes RawFile(const EFI_GUID& Name, size_t Size, uint8_t Fill = 0x5A) {
  FfsRequest R;
  R.Type = "freeform";
  R.Guid = Name;
  R.Name = "Blob";
  R.Raw.push_back(Bytes(Size, Fill));
  return BuildFfs(R);
}

const FileNode* Find(const std::vector<VolumeNode>& Volumes, const EFI_GUID& G) { return FindFile(Volumes, G); }
const SectionNode* SectionOf(const FileNode& F, uint8_t Type) {
  for (const SectionNode& S : F.Sections)
    if (S.V.Type == Type) return &S;
  return nullptr;
}

Bytes LzmaFile(const EFI_GUID& Name, size_t Size) {
  FfsRequest R{.Type = "freeform", .Guid = Name, .GuidedLzma = true};
  R.Raw.push_back(Bytes(Size, 0));
  return BuildFfs(R);
}

// The file's bytes rewritten with the large header, as another packager might.
Bytes WithLargeHeader(const Bytes& F) {
  Bytes L(F.begin(), F.begin() + 24);
  L.resize(32);
  L.insert(L.end(), F.begin() + 24, F.end());
  L[19] |= FFS_ATTRIB_LARGE_FILE;
  Put24(&L[20], 0);
  Put64(&L[24], L.size());
  SealFfs(L.data(), L.size(), 32);
  return L;
}

// Offset of the file of this name in a volume.
uint64_t OffsetOf(View Volume, const EFI_GUID& Name) {
  for (const FileView& F : ReadFiles(Volume, ReadVolumeHeader(Volume, 0)))
    if (SameGuid(F.Name, Name)) return F.Offset;
  ADD_FAILURE() << "no file " << FormatGuid(Name);
  return 0;
}

uint64_t DecodedBytes(const std::vector<VolumeNode>& Volumes);
uint64_t DecodedBytes(const std::vector<SectionNode>& Sections) {
  uint64_t N = 0;
  for (const SectionNode& S : Sections)
    N += (S.Decoded ? S.Decoded->size() : 0) + DecodedBytes(S.Children) + DecodedBytes(S.Volumes);
  return N;
}
uint64_t DecodedBytes(const std::vector<VolumeNode>& Volumes) {
  uint64_t N = 0;
  for (const VolumeNode& V : Volumes)
    for (const FileNode& F : V.Files) N += DecodedBytes(F.Sections);
  return N;
}

// The word a relocation fixed, and the base, of the TE image in a file.
struct TeState {
  uint64_t ImageBase;
  uint32_t Slot;
};
TeState ReadTe(View Image) {
  te::TeImage T;
  EXPECT_EQ(te::ParseTe(Bytes(Image.begin(), Image.end()), T), "");
  return {T.Header.ImageBase, Le32(&Image[T.FileOffset(SlotRva)])};
}

}  // namespace

TEST(Depex, CompilesAndReadsBack) {
  struct Case {
    Phase P;
    const char* Text;
    std::vector<uint8_t> Ops;  // opcodes, GUID bytes left out
    const char* ReadBack;
  } Cases[] = {
      {Phase::Pei, "TRUE", {EFI_DEP_TRUE, EFI_DEP_END}, "TRUE"},
      {Phase::Pei, "PCD_PPI", {EFI_DEP_PUSH, EFI_DEP_END}, "PCD_PPI"},
      {Phase::Pei, "EFI_PEI_READ_ONLY_VARIABLE2_PPI AND PCD_PPI OR NOT FALSE",
       {EFI_DEP_PUSH, EFI_DEP_PUSH, EFI_DEP_AND, EFI_DEP_FALSE, EFI_DEP_NOT, EFI_DEP_OR, EFI_DEP_END},
       "(EFI_PEI_READ_ONLY_VARIABLE2_PPI AND PCD_PPI) OR NOT FALSE"},
      {Phase::Dxe, "RecordSourceProtocol AND (TRUE OR {12345678-9ABC-DEF0-1234-56789ABCDEF0})",
       {EFI_DEP_PUSH, EFI_DEP_TRUE, EFI_DEP_PUSH, EFI_DEP_OR, EFI_DEP_AND, EFI_DEP_END},
       "RecordSourceProtocol AND (TRUE OR 12345678-9ABC-DEF0-1234-56789ABCDEF0)"},
      {Phase::Mm, "NOT NOT EFI_SMM_SW_DISPATCH2_PROTOCOL", {EFI_DEP_PUSH, EFI_DEP_NOT, EFI_DEP_NOT, EFI_DEP_END},
       "NOT NOT EFI_SMM_SW_DISPATCH2_PROTOCOL"},
      {Phase::Dxe, "BEFORE RecordMuxProtocol", {EFI_DEP_BEFORE, EFI_DEP_END}, "BEFORE RecordMuxProtocol"},
      {Phase::Mm, "AFTER RecordMuxProtocol", {EFI_DEP_AFTER, EFI_DEP_END}, "AFTER RecordMuxProtocol"},
      {Phase::Dxe, "SOR TRUE", {EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}, "SOR TRUE"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    Bytes Code = CompileDepex(C.Text, C.P);
    std::vector<uint8_t> Ops;
    for (size_t I = 0; I < Code.size(); ++I) {
      Ops.push_back(Code[I]);
      if (Code[I] == EFI_DEP_PUSH || Code[I] == EFI_DEP_BEFORE || Code[I] == EFI_DEP_AFTER) I += 16;
    }
    EXPECT_EQ(Ops, C.Ops);
    EXPECT_EQ(ReadDepex(Code, C.P), C.ReadBack);
    EXPECT_EQ(CompileDepex(ReadDepex(Code, C.P), C.P), Code);
  }
  // GUID bytes in the stream are the GUID as it sits in memory, from the project's header.
  Bytes Code = CompileDepex("PCD_PPI", Phase::Pei);
  EXPECT_EQ(FormatGuid(GuidAt(&Code[1])), "06E81C58-4AD7-44BC-8390-F10265F72480");
}

// TRUE AND (TRUE AND (...)): every operand is pushed before the first AND, Entries deep.
std::string Deep(int Entries) {
  std::string Text = "TRUE";
  for (int I = 1; I < Entries; ++I) Text = "TRUE AND (" + Text + ")";
  return Text;
}

TEST(Depex, RefusesWhatADispatcherWouldNot) {
  const std::string Deep65 = Deep(65);
  const std::pair<Phase, const char*> BadText[] = {
      {Phase::Pei, ""}, {Phase::Pei, "BEFORE PCD_PPI"}, {Phase::Pei, "SOR TRUE"}, {Phase::Mm, "SOR TRUE"},
      {Phase::Dxe, "(TRUE"}, {Phase::Dxe, "TRUE)"}, {Phase::Dxe, "TRUE AND"}, {Phase::Dxe, "NoSuchProtocol"},
      {Phase::Dxe, "TRUE TRUE"}, {Phase::Dxe, "AFTER"}, {Phase::Dxe, "TRUE AND BEFORE RecordMuxProtocol"},
      {Phase::Pei, Deep65.c_str()},  // past the 64 entries of a PEI core's evaluation stack
  };
  for (auto [P, Text] : BadText) EXPECT_THROW(CompileDepex(Text, P), Error) << Text;
  // The PEI limit is the PEI core's: 64 entries pass, and DXE and MM cores take more.
  EXPECT_NO_THROW(CompileDepex(Deep(64), Phase::Pei));
  EXPECT_NO_THROW(CompileDepex(Deep(65), Phase::Dxe));
  EXPECT_NO_THROW(CompileDepex(Deep(65), Phase::Mm));

  Bytes Push = CompileDepex("PCD_PPI", Phase::Pei);
  const std::pair<Phase, Bytes> BadCode[] = {
      {Phase::Pei, {}},
      {Phase::Pei, {EFI_DEP_TRUE}},                                     // no END
      {Phase::Pei, {EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END}},           // one operand
      {Phase::Pei, {EFI_DEP_TRUE, EFI_DEP_TRUE, EFI_DEP_END}},          // two values left
      {Phase::Pei, {EFI_DEP_END}},                                      // no value
      {Phase::Pei, {EFI_DEP_TRUE, EFI_DEP_END, EFI_DEP_TRUE}},          // after END
      {Phase::Pei, {EFI_DEP_NOT, EFI_DEP_END}},
      {Phase::Pei, {0x0A, EFI_DEP_END}},                                // unknown opcode
      {Phase::Pei, Bytes(Push.begin(), Push.begin() + 10)},             // PUSH cut short
      {Phase::Pei, {EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}},
      {Phase::Mm, {EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}},            // SOR is the DXE core's alone
      {Phase::Dxe, {EFI_DEP_TRUE, EFI_DEP_SOR, EFI_DEP_END}},           // SOR not first
      {Phase::Pei, [&] { Bytes B = Push; B[0] = EFI_DEP_BEFORE; return B; }()},
      {Phase::Pei, CompileDepex(Deep(65), Phase::Dxe)},                 // 65 entries deep
  };
  for (const auto& [P, Code] : BadCode) EXPECT_THROW(ReadDepex(Code, P), Error) << Code.size();
}

// A volume's reader reads each dependency section for the phase its type names: SOR only from a
// DXE one.
TEST(Depex, SectionsAreReadForThePhaseOfTheirType) {
  const Bytes Sor = {EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END};
  const EFI_GUID Name = G("D0000000-0000-4000-8000-000000000001");
  const std::tuple<uint8_t, uint8_t, bool> Cases[] = {{EFI_SECTION_DXE_DEPEX, EFI_FV_FILETYPE_DRIVER, true},
                                                      {EFI_SECTION_MM_DEPEX, EFI_FV_FILETYPE_MM, false},
                                                      {EFI_SECTION_PEI_DEPEX, EFI_FV_FILETYPE_PEIM, false}};
  for (auto [Section, FileType, Accepted] : Cases) {
    SCOPED_TRACE(int(Section));
    // Built with a raw section, which the packer takes, then given the depex type in place (the
    // file has no data checksum to keep).
    Bytes Volume = MakeVolume({MakeFfs(Name, FileType, MakeSection(EFI_SECTION_RAW, Sor).Data, 1, false)}, {.Name = PeiVolume});
    const Bytes Raw = {7, 0, 0, EFI_SECTION_RAW, EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END};
    auto At = std::search(Volume.begin(), Volume.end(), Raw.begin(), Raw.end());
    ASSERT_NE(At, Volume.end());
    At[3] = Section;
    ImageTree T = ReadImage(Volume);
    const FileNode* F = Find(T.Volumes, Name);
    ASSERT_TRUE(F);
    ASSERT_EQ(F->Sections.size(), 1u);
    EXPECT_EQ(F->Sections[0].Error.empty(), Accepted) << F->Sections[0].Error;
    if (Accepted) {
      EXPECT_EQ(F->Sections[0].Detail, "SOR TRUE");
    }
  }
}

TEST(Sections, LargeSectionsTakeTheExtendedHeader) {
  // A total of 0xFFFFFE still fits the 24-bit size; 0xFFFFFF is the escape value.
  for (uint32_t Total : {0xFFFFFEu, 0xFFFFFFu, 0x1000010u}) {
    bool Large = Total >= 0xFFFFFF;
    Section S = MakeSection(EFI_SECTION_RAW, Bytes(Total - 4, 0xC3));
    ASSERT_EQ(S.Data.size(), Total + (Large ? 4 : 0));
    EXPECT_EQ(Le24(&S.Data[0]), Large ? 0xFFFFFFu : Total);
    if (Large) {
      EXPECT_EQ(Le32(&S.Data[4]), S.Data.size());
    }
    std::vector<SectionView> Read = ReadSections(S.Data, 0);
    ASSERT_EQ(Read.size(), 1u);
    EXPECT_EQ(Read[0].HeaderSize, Large ? 8u : 4u);
    EXPECT_EQ(Read[0].Size, S.Data.size());
  }
  // Above 16 MiB a file needs the large header too, and an FFSv3 volume.
  FfsRequest R{.Type = "freeform", .Guid = HolderFile};
  R.Raw.push_back(Bytes(0x1000000, 1));
  Bytes F = BuildFfs(R);
  FileView V = ReadFfs(F);
  EXPECT_EQ(V.HeaderSize, sizeof(EFI_FFS_FILE_HEADER2));
  EXPECT_TRUE(V.Attributes & FFS_ATTRIB_LARGE_FILE);
  EXPECT_EQ(Le24(&F[20]), 0u);
  EXPECT_TRUE(V.HeaderChecksumOk && V.DataChecksumOk);
  Bytes Volume = MakeVolume({F}, {.Name = PeiVolume});
  EXPECT_TRUE(SameGuid(ReadVolumeHeader(Volume, 0).FileSystem, gEfiFirmwareFileSystem3Guid));
}

TEST(Files, ChecksumsAndStateForEitherPolarity) {
  Bytes F = RawFile(HolderFile, 100);
  FileView V = ReadFfs(F);
  EXPECT_EQ(V.Size, F.size());
  EXPECT_TRUE(V.HeaderChecksumOk);
  EXPECT_TRUE(V.DataChecksumOk);
  EXPECT_EQ(uint8_t(Sum8({F.data(), 24}) - F[17] - F[23]), 0);
  EXPECT_EQ(uint8_t(Sum8({F.data() + 24, F.size() - 24}) + F[17]), 0);
  // Without the checksum attribute the data checksum is the fixed value.
  Bytes Plain = MakeFfs(PeiVolume, EFI_FV_FILETYPE_RAW, Bytes(9, 7), 1, false);
  EXPECT_EQ(Plain[17], FFS_FIXED_CHECKSUM);
  EXPECT_TRUE(ReadFfs(Plain).DataChecksumOk);
  for (bool P1 : {false, true}) {
    Bytes Volume = MakeVolume({F, Plain}, {.Name = PeiVolume, .Polarity1 = P1});
    ImageTree T = ReadImage(Volume);
    ASSERT_EQ(T.Volumes.size(), 1u);
    EXPECT_TRUE(T.Clean()) << P1;
    EXPECT_EQ(T.Volumes[0].V.Polarity1, P1);
    const FileNode* N = Find(T.Volumes, HolderFile);
    ASSERT_TRUE(N);
    EXPECT_EQ(N->V.State, P1 ? 0xF8 : 0x07);
    EXPECT_EQ(FileStateName(N->V.StateBits), "valid");
    EXPECT_EQ(T.Volumes[0].FreeClean, true);
    EXPECT_EQ(Volume.back(), P1 ? 0xFF : 0x00);
  }
}

TEST(Volumes, HeaderBlockMapAndFilesReadBack) {
  Bytes A = Peim(G("B0000000-0000-4000-8000-000000000001"));
  Bytes B = RawFile(HolderFile, 0x3000);
  Bytes Volume = MakeVolume({A, B}, {.Name = PeiVolume, .BlockSize = 0x1000});
  ASSERT_EQ(Volume.size() % 0x1000, 0u);
  VolumeView V = ReadVolumeHeader(Volume, 0);
  EXPECT_TRUE(V.ChecksumOk);
  EXPECT_EQ(Sum16({Volume.data(), V.HeaderLength}), 0);
  EXPECT_EQ(V.Length, Volume.size());
  EXPECT_EQ(Le32(&Volume[56]) * Le32(&Volume[60]), Volume.size());
  EXPECT_EQ(Le32(&Volume[64]) | Le32(&Volume[68]), 0u);  // block map terminator
  ASSERT_TRUE(V.Name);
  EXPECT_TRUE(SameGuid(*V.Name, PeiVolume));
  std::vector<FileView> Files = ReadFiles(Volume, V);
  std::vector<std::string> Names;
  for (const FileView& F : Files) {
    EXPECT_EQ(F.Offset % 8, 0u);
    EXPECT_EQ((F.Offset + F.HeaderSize) % FileAlignmentOf(F.Attributes), 0u);
    if (F.Type != EFI_FV_FILETYPE_FFS_PAD) Names.push_back(FormatGuid(F.Name));
  }
  EXPECT_EQ(Names, (std::vector<std::string>{"B0000000-0000-4000-8000-000000000001", FormatGuid(HolderFile)}));
  // Extract gives back the file as it went in (the state byte set for the volume).
  EXPECT_EQ(Extract(Volume, HolderFile, std::nullopt), B);
  Bytes Raw = Extract(Volume, HolderFile, EFI_SECTION_RAW);
  EXPECT_EQ(Raw, Bytes(0x3000, 0x5A));
  EXPECT_THROW(Extract(Volume, PeiVolume, std::nullopt), Error);
  // Behind files of every length, an aligned file lands aligned, any gap in front of it big
  // enough for a pad file.
  FfsRequest Aligned{.Type = "freeform", .Guid = G("B0000000-0000-4000-8000-000000000002"), .Align = 16};
  Aligned.Raw.push_back(Bytes(4, 1));
  for (size_t Length = 1; Length <= 16; ++Length) {
    Bytes V = MakeVolume({RawFile(HolderFile, Length), BuildFfs(Aligned)}, {.Name = PeiVolume});
    ImageTree T = ReadImage(V);
    const FileNode* F = Find(T.Volumes, Aligned.Guid);
    ASSERT_TRUE(F) << Length;
    EXPECT_EQ((F->V.Offset + F->V.HeaderSize) % 16, 0u) << Length;
  }
  EXPECT_THROW(MakeVolume({A, B}, {.Name = PeiVolume, .Size = 0x1000}), Error);
  EXPECT_THROW(MakeVolume({B, B}, {.Name = PeiVolume}), Error);
}

TEST(Volumes, XipImageBaseIsAlignedAndRebased) {
  // Depex sections of different lengths move the image; the pad section puts the base back.
  const char* Depexes[] = {"TRUE", "PCD_PPI", "PCD_PPI AND EFI_PEI_STALL_PPI", "NOT (PCD_PPI OR TRUE)"};
  std::vector<Bytes> Files;
  for (int I = 0; I < 4; ++I)
    Files.push_back(Peim(G(("C0000000-0000-4000-8000-00000000000" + std::to_string(I)).c_str()), Depexes[I]));
  const uint64_t Base = 0xFFF80000;
  Bytes Volume = MakeVolume(Files, {.Name = PeiVolume, .Base = Base});
  ImageTree T = ReadImage(Volume);
  ASSERT_TRUE(T.Clean());
  int Seen = 0;
  for (const FileNode& F : T.Volumes[0].Files) {
    if (F.V.Type != EFI_FV_FILETYPE_PEIM) continue;
    ++Seen;
    const SectionNode* S = SectionOf(F, EFI_SECTION_TE);
    ASSERT_TRUE(S);
    uint64_t Address = Base + uint64_t(S->Body.data() - Volume.data());
    TeState Te = ReadTe(S->Body);
    EXPECT_EQ(Te.ImageBase, Address + 40 - Stripped);
    EXPECT_EQ(Te.ImageBase % 32, 0u);
    EXPECT_EQ(Te.Slot, Te.ImageBase + TargetRva);  // the relocation was applied
  }
  EXPECT_EQ(Seen, 4);
  EXPECT_EQ(DeriveVolumeBase(Volume), Base);
}

// A flash image of two top-level volumes: the first holds a volume-image file whose LZMA
// section holds the PEI volume (with one XIP module) and a second volume; the last volume
// must come through any insertion unchanged.
struct Flash {
  Bytes Image;
  Bytes PeiPlain;  // the PEI volume as first written
  uint64_t Base = 0x820000;
};
Flash MakeFlash(const LzmaProps& Props = {}) {
  Flash F;
  F.PeiPlain = MakeVolume({Peim(G("D0000000-0000-4000-8000-000000000001"))},
                          {.Name = PeiVolume, .Base = F.Base, .Size = 0x4000});
  Bytes Other = MakeVolume({RawFile(G("D0000000-0000-4000-8000-000000000002"), 64)}, {.Name = OuterVolume});
  std::vector<Section> Inner = {MakeVolumeSection(F.PeiPlain), MakeSection(EFI_SECTION_RAW, Bytes(5, 1)),
                                MakeVolumeSection(Other)};
  uint32_t Align;
  Section Lzma = MakeGuidedSection(gLzmaCustomDecompressGuid, EFI_GUIDED_SECTION_PROCESSING_REQUIRED,
                                   LzmaCompress(JoinSections(Inner, Align), Props));
  Bytes Holder = MakeFfs(HolderFile, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, JoinSections({Lzma}, Align), 8);
  F.Image = MakeVolume({Holder}, {.Name = G("A0000000-0000-4000-8000-0000000000FF"), .Size = 0x10000});
  Bytes Last = MakeVolume({RawFile(G("D0000000-0000-4000-8000-000000000003"), 300, 0x11)}, {.Name = LastVolume});
  F.Image.insert(F.Image.end(), Last.begin(), Last.end());
  return F;
}

const VolumeNode* VolumeNamed(const std::vector<VolumeNode>& Vs, const EFI_GUID& G) { return FindVolume(Vs, G); }

TEST(Insert, IntoAnLzmaVolumeKeepsEveryOtherByte) {
  // The recompressed section keeps the properties it had: the default ones and others.
  for (LzmaProps Props : {LzmaProps{}, LzmaProps{.Properties = 2 * 9 + 1, .DictSize = 1u << 16}}) {
  SCOPED_TRACE(int(Props.Properties));
  Flash F = MakeFlash(Props);
  const EFI_GUID NewPeim = G("E0000000-0000-4000-8000-000000000001");
  const EFI_GUID NewBlob = G("E0000000-0000-4000-8000-000000000002");
  InsertReport Report;
  Bytes Out = Insert(F.Image, PeiVolume, {Peim(NewPeim, "PCD_PPI"), RawFile(NewBlob, 200)}, std::nullopt, &Report);
  ASSERT_EQ(Out.size(), F.Image.size());
  ImageTree Before = ReadImage(F.Image), After = ReadImage(Out);
  ASSERT_TRUE(After.Clean()) << ListText(After);

  // The last top-level volume and the outer volume's header are untouched.
  uint64_t LastAt = After.Volumes[1].V.Offset;
  EXPECT_TRUE(std::equal(Out.begin() + LastAt, Out.end(), F.Image.begin() + LastAt));
  const FileNode& Holder = After.Volumes[0].Files.back();
  EXPECT_TRUE(std::equal(Out.begin(), Out.begin() + Holder.V.Offset, F.Image.begin()));
  // After the rewritten file, only erased free space.
  uint64_t HolderEnd = Holder.V.Offset + Holder.V.Size;
  EXPECT_TRUE(std::all_of(Out.begin() + HolderEnd, Out.begin() + LastAt, [](uint8_t B) { return B == 0xFF; }));

  // Inside the LZMA data: the PEI volume differs only where the files went, the other volume not at all.
  const VolumeNode* Old = VolumeNamed(Before.Volumes, PeiVolume);
  const VolumeNode* New = VolumeNamed(After.Volumes, PeiVolume);
  ASSERT_TRUE(Old && New);
  const SectionNode& Lzma = Holder.Sections[0];
  ASSERT_TRUE(Lzma.Decoded);
  const SectionNode& OldLzma = Before.Volumes[0].Files.back().Sections[0];
  const Bytes& Plain = *Lzma.Decoded;
  const Bytes& OldPlain = *OldLzma.Decoded;
  ASSERT_EQ(Plain.size(), OldPlain.size());
  uint64_t PeiAt = 0;
  for (const SectionNode& S : Lzma.Children)
    if (!S.Volumes.empty() && &S.Volumes.front() == New) PeiAt = uint64_t(S.Body.data() - Plain.data());
  ASSERT_NE(PeiAt, 0u);
  uint64_t From = PeiAt + Old->FreeStart;
  uint64_t To = PeiAt + New->FreeStart;
  EXPECT_LT(From, To);
  for (uint64_t I = 0; I < Plain.size(); ++I)
    if (I < From || I >= To) {
      ASSERT_EQ(Plain[I], OldPlain[I]) << "decompressed byte " << I;
    }
  // Compressed again without an end marker; the header's size is the real size.
  EXPECT_EQ(Le64(&Lzma.Body[5]), Plain.size());
  EXPECT_EQ(LzmaDecompressAlone(Lzma.Body), Plain);
  EXPECT_EQ(LzmaPropsOf(Lzma.Body).Properties, Props.Properties);
  EXPECT_EQ(LzmaPropsOf(Lzma.Body).DictSize, Props.DictSize);

  // The new PEIM was rebased for the base its neighbour shows.
  const FileNode* P = Find(After.Volumes, NewPeim);
  ASSERT_TRUE(P);
  const SectionNode* Te = SectionOf(*P, EFI_SECTION_TE);
  uint64_t Address = F.Base + uint64_t(Te->Body.data() - (Plain.data() + PeiAt));
  TeState State = ReadTe(Te->Body);
  EXPECT_EQ(State.ImageBase, Address + 40 - Stripped);
  EXPECT_EQ(State.Slot, State.ImageBase + TargetRva);
  EXPECT_EQ(State.ImageBase % 32, 0u);
  ASSERT_TRUE(Find(After.Volumes, NewBlob));

  // A given base wins over the derived one.
  Bytes Based = Insert(F.Image, PeiVolume, {Peim(NewPeim)}, 0x900000);
  ImageTree BT = ReadImage(Based);
  const SectionNode* Te2 = SectionOf(*Find(BT.Volumes, NewPeim), EFI_SECTION_TE);
  const Bytes& Plain2 = *BT.Volumes[0].Files.back().Sections[0].Decoded;
  EXPECT_EQ(ReadTe(Te2->Body).ImageBase, 0x900000 + uint64_t(Te2->Body.data() - (Plain2.data() + PeiAt)) + 40 - Stripped);
  }
}

// A PEI a priori file listing Listed, then either a PEI module (its image's alignment leaves a
// pad file between them for the list to grow into) or, Tight, a raw file right behind it.
Bytes AprioriVolume(const EFI_GUID& Listed, const EFI_GUID& Behind, bool Tight) {
  Bytes List(16);
  PutGuid(List.data(), Listed);
  Bytes Apriori = MakeFfs(gPeiAprioriFileGuid, EFI_FV_FILETYPE_FREEFORM, MakeSection(EFI_SECTION_RAW, List).Data, 8);
  return MakeVolume({Apriori, Tight ? RawFile(Behind, 8) : Peim(Behind)},
                    {.Name = PeiVolume, .Base = 0x820000, .Size = 0x4000});
}

// AprioriVolume's tight form with its free space filled up to 16 bytes: the list can neither
// grow where it lies nor move.
Bytes FullAprioriVolume(const EFI_GUID& Listed, const EFI_GUID& Behind) {
  Bytes Tight = AprioriVolume(Listed, Behind, true);
  uint64_t FreeStart = 0;
  ReadFiles(Tight, ReadVolumeHeader(Tight, 0), &FreeStart);
  const EFI_GUID Filler = G("F3000000-0000-4000-8000-0000000000F0");
  uint64_t Start = (FreeStart + 7) & ~7ull;
  Bytes Fill = MakeFfs(Filler, EFI_FV_FILETYPE_RAW, Bytes(0x4000 - 16 - Start - 24, 0x5A), 8);
  Bytes Full(Tight.begin(), Tight.end());
  std::copy(Fill.begin(), Fill.end(), Full.begin() + Start);
  Full[Start + 23] = StateFor(true);
  return Full;
}

TEST(Insert, AprioriListGrowsWhereItLies) {
  const EFI_GUID Old = G("F3000000-0000-4000-8000-000000000001"), Resident = G("F3000000-0000-4000-8000-000000000002"),
                 New = G("F3000000-0000-4000-8000-000000000003");
  Bytes V = AprioriVolume(Old, Resident, false);
  uint64_t ResidentAt = OffsetOf(V, Resident);
  InsertReport Report;
  Bytes Out = Insert(V, PeiVolume, {Peim(New)}, std::nullopt, &Report, DefaultDecodeBudget, {Resident, New});
  ImageTree T = ReadImage(Out);
  ASSERT_TRUE(T.Clean()) << ListText(T);
  // The list keeps its first entry and takes the new ones in the order given.
  const SectionNode* List = SectionOf(*Find(T.Volumes, gPeiAprioriFileGuid), EFI_SECTION_RAW);
  ASSERT_TRUE(List);
  Bytes Want(48);
  PutGuid(&Want[0], Old);
  PutGuid(&Want[16], Resident);
  PutGuid(&Want[32], New);
  EXPECT_EQ(Bytes(List->Body.begin(), List->Body.end()), Want);
  // The module behind it did not move and is byte for byte what it was; the new one is rebased.
  uint64_t Size = ReadFileAt(V, ResidentAt, true).Size;
  EXPECT_EQ(OffsetOf(Out, Resident), ResidentAt);
  EXPECT_TRUE(std::equal(V.begin() + ResidentAt, V.begin() + ResidentAt + Size, Out.begin() + ResidentAt));
  const SectionNode* Te = SectionOf(*Find(T.Volumes, New), EFI_SECTION_TE);
  ASSERT_TRUE(Te);
  EXPECT_EQ(ReadTe(Te->Body).ImageBase, 0x820000 + uint64_t(Te->Body.data() - Out.data()) + 40 - Stripped);

  const struct {
    const char* Why;
    std::vector<EFI_GUID> Apriori;
    Bytes Volume;
  } Cases[] = {
      {"neither in the volume nor inserted", {G("F3000000-0000-4000-8000-0000000000FF")}, V},
      {"already in the a priori list", {Old}, V},
      {"no PEI a priori file", {New}, MakeVolume({Peim(Resident)}, {.Name = PeiVolume, .Size = 0x4000})},
      {"no room for it", {New}, FullAprioriVolume(Old, Resident)},
  };
  for (const auto& C : Cases) {
    try {
      Insert(C.Volume, PeiVolume, {Peim(New)}, 0x820000, nullptr, DefaultDecodeBudget, C.Apriori);
      ADD_FAILURE() << C.Why << ": no refusal";
    } catch (const Error& E) {
      EXPECT_NE(std::string(E.what()).find(C.Why), std::string::npos) << E.what();
    }
  }
}

// The base firmware's layout: 0x70 bytes from the a priori file (one GUID) to the next file,
// which stays where it is. One, two or four more GUIDs grow the file where it lies (into the pad
// file, or up to the next file); three would leave 16 bytes before the next file, too few for a
// pad file, so the grown file moves to the free space and a pad file takes its old place.
TEST(Insert, AprioriFileGrowsWhereItLiesOrMovesToTheFreeSpace) {
  const EFI_GUID Old = G("F4000000-0000-4000-8000-000000000001"), Next = G("F4000000-0000-4000-8000-000000000002");
  Bytes List(16);
  PutGuid(List.data(), Old);
  Bytes Apriori = MakeFfs(gPeiAprioriFileGuid, EFI_FV_FILETYPE_FREEFORM, MakeSection(EFI_SECTION_RAW, List).Data, 8);
  Bytes V = MakeVolume({Apriori, MakePadFile(0x40, true), RawFile(Next, 0x20)},
                       {.Name = PeiVolume, .Base = 0x820000, .Size = 0x4000});
  const uint64_t AprioriAt = OffsetOf(V, gPeiAprioriFileGuid), NextAt = OffsetOf(V, Next);
  ASSERT_EQ(NextAt - AprioriAt, 0x70u) << "the fixture no longer has the base's layout";
  const uint64_t NextSize = ReadFileAt(V, NextAt, true).Size;

  const struct {
    size_t Added;
    bool InPlace;
  } Cases[] = {{1, true}, {2, true}, {3, false}, {4, true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Added);
    std::vector<EFI_GUID> Added;
    std::vector<Bytes> Files;
    Bytes Want = List;
    for (size_t I = 0; I < C.Added; ++I) {
      Added.push_back(G(("F4000000-0000-4000-8000-00000000001" + std::to_string(I)).c_str()));
      Files.push_back(Peim(Added.back()));
      Want.resize(Want.size() + 16);
      PutGuid(&Want[Want.size() - 16], Added.back());
    }
    InsertReport Report;
    Bytes Out = Insert(V, PeiVolume, Files, std::nullopt, &Report, DefaultDecodeBudget, Added);
    ImageTree T = ReadImage(Out);
    ASSERT_TRUE(T.Clean()) << ListText(T);
    // One live a priori file, holding exactly the old entry and the new ones.
    size_t Live = 0;
    for (const FileView& F : ReadFiles(Out, ReadVolumeHeader(Out, 0)))
      Live += SameGuid(F.Name, gPeiAprioriFileGuid) && IsLive(F);
    EXPECT_EQ(Live, 1u);
    const FileNode* A = Find(T.Volumes, gPeiAprioriFileGuid);
    ASSERT_TRUE(A);
    ASSERT_EQ(A->Sections.size(), 1u);
    const SectionNode* Raw = SectionOf(*A, EFI_SECTION_RAW);
    ASSERT_TRUE(Raw);
    EXPECT_EQ(Bytes(Raw->Body.begin(), Raw->Body.end()), Want);
    EXPECT_EQ(A->Bytes_.size(), 0x1C + Want.size()) << "nothing but the list in the file";
    uint64_t Now = OffsetOf(Out, gPeiAprioriFileGuid);
    if (C.InPlace) {
      EXPECT_EQ(Now, AprioriAt);
    } else {
      EXPECT_GT(Now, NextAt);
      EXPECT_EQ((Now + 24) % FileAlignmentOf(ReadFileAt(Out, Now, true).Attributes), 0u) << "its data keeps its alignment";
      // Its old place is one pad file up to the next file.
      FileView Pad = ReadFileAt(Out, AprioriAt, true);
      EXPECT_EQ(Pad.Type, EFI_FV_FILETYPE_FFS_PAD);
      EXPECT_EQ(Pad.Size, NextAt - AprioriAt);
    }
    // The next file did not move and is byte for byte what it was; the new modules are all there.
    EXPECT_EQ(OffsetOf(Out, Next), NextAt);
    EXPECT_TRUE(std::equal(V.begin() + NextAt, V.begin() + NextAt + NextSize, Out.begin() + NextAt));
    for (const EFI_GUID& G : Added) EXPECT_TRUE(Find(T.Volumes, G)) << FormatGuid(G);
  }
}

TEST(Insert, IntoAPlainNestedVolumeChangesOnlyTheFilesAndChecksums) {
  // The inner volume erases to 0: the inserted file's state must follow it.
  Bytes Inner = MakeVolume({RawFile(G("F0000000-0000-4000-8000-000000000001"), 40)},
                           {.Name = PeiVolume, .Size = 0x2000, .Polarity1 = false});
  Bytes Holder = MakeFfs(HolderFile, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, MakeVolumeSection(Inner).Data, 8);
  Bytes Image = MakeVolume({Holder}, {.Name = OuterVolume});
  // By the GUID of the file that holds the volume, too.
  for (const EFI_GUID& Target : {PeiVolume, HolderFile}) {
    Bytes Out = Insert(Image, Target, {RawFile(G("F0000000-0000-4000-8000-000000000002"), 100)}, std::nullopt);
    ImageTree T = ReadImage(Out);
    ASSERT_TRUE(T.Clean());
    const FileNode* Added = Find(T.Volumes, G("F0000000-0000-4000-8000-000000000002"));
    ASSERT_TRUE(Added);
    EXPECT_EQ(Added->V.State, StateValid);
    const FileNode& H = T.Volumes[0].Files.back();
    const VolumeNode& V = *VolumeNamed(T.Volumes, PeiVolume);
    uint64_t VolAt = uint64_t(H.Sections[0].Body.data() - Out.data());
    uint64_t Old = VolumeNamed(ReadImage(Image).Volumes, PeiVolume)->FreeStart;
    for (uint64_t I = 0; I < Out.size(); ++I) {
      bool Inserted = I >= VolAt + Old && I < VolAt + V.FreeStart;
      bool FileChecksum = I == H.V.Offset + 17;
      if (!Inserted && !FileChecksum) {
        ASSERT_EQ(Out[I], Image[I]) << "byte " << I;
      }
    }
  }
}

// A file goes only where its phase's dispatcher looks and its machine runs: a PEI module among
// DXE drivers, a DXE or SMM driver among PEI modules, an X64 driver in an IA32 DXE phase are
// refused, naming why; forced, each goes in with a warning. What can run there still goes in.
TEST(Insert, RefusesAFileThatCannotRunThere) {
  const EFI_GUID DxeVolume = G("A0000000-0000-4000-8000-000000000005");
  auto Image = [](const char* Type, const char* Name, bool X64, bool InLzma = false) {
    FfsRequest R{.Type = Type, .Guid = G(Name), .GuidedLzma = InLzma};
    R.Pe32 = pe32fixture::Make({.Plus = X64});
    return BuildFfs(R);
  };
  // A combined MM and DXE driver: an SMM driver's file under the type both dispatchers load.
  auto Combined = [&](const char* Name, bool X64) {
    Bytes F = Image("smm", Name, X64);
    F[18] = EFI_FV_FILETYPE_COMBINED_MM_DXE;
    SealFfs(F.data(), F.size(), sizeof(EFI_FFS_FILE_HEADER));
    return F;
  };
  const Bytes Ia32Dxe = MakeVolume({Image("dxe-core", "E1000000-0000-4000-8000-000000000001", false),
                                    Image("driver", "E1000000-0000-4000-8000-000000000002", false)},
                                   {.Name = DxeVolume, .Size = 0x4000});
  const Bytes X64Dxe = MakeVolume({Image("dxe-core", "E1000000-0000-4000-8000-000000000003", true)}, {.Name = DxeVolume, .Size = 0x4000});
  const Bytes PeiOnly =
      MakeVolume({Peim(G("E1000000-0000-4000-8000-000000000004"))}, {.Name = PeiVolume, .Base = 0x820000, .Size = 0x4000});
  const Bytes X64Driver = Image("driver", "E1000000-0000-4000-8000-000000000010", true);
  const Bytes X64Smm = Image("smm", "E1000000-0000-4000-8000-000000000011", true);
  const Bytes NewPeim = Peim(G("E1000000-0000-4000-8000-000000000012"));
  const Bytes X64Combined = Combined("E1000000-0000-4000-8000-000000000014", true);
  const Bytes X64DriverInLzma = Image("driver", "E1000000-0000-4000-8000-000000000015", true, true);
  // The machine is the core's, wherever it lies: here behind a driver of the other machine, and
  // inside an LZMA section.
  const Bytes CoreLast = MakeVolume({Image("driver", "E1000000-0000-4000-8000-000000000020", true),
                                     Image("dxe-core", "E1000000-0000-4000-8000-000000000021", false, true)},
                                    {.Name = DxeVolume, .Size = 0x6000});
  // Files of both phases: no phase to judge by.
  const Bytes Mixed = MakeVolume({Peim(G("E1000000-0000-4000-8000-000000000030")),
                                  Image("driver", "E1000000-0000-4000-8000-000000000031", false)},
                                 {.Name = PeiVolume, .Base = 0x820000, .Size = 0x4000});
  const struct {
    const Bytes& Volume;
    EFI_GUID Name;
    const Bytes& File;
    const char* Why;
  } Refused[] = {
      {Ia32Dxe, DxeVolume, X64Driver,
       "it is built for X64 (0x8664), and the volume's DXE phase runs IA32 (0x014C) (its DXE_CORE E1000000-0000-4000-8000-000000000001)"},
      {X64Dxe, DxeVolume, NewPeim, "its type is PEIM, of the PEI phase, and the volume holds DXE-phase files only"},
      {PeiOnly, PeiVolume, X64Driver, "its type is DRIVER, of the DXE phase, and the volume holds PEI-phase files only"},
      {PeiOnly, PeiVolume, X64Smm, "its type is MM, of the DXE phase, and the volume holds PEI-phase files only"},
      {PeiOnly, PeiVolume, X64Combined, "its type is COMBINED_MM_DXE, of the DXE phase, and the volume holds PEI-phase files only"},
      {Ia32Dxe, DxeVolume, X64Combined, "it is built for X64 (0x8664), and the volume's DXE phase runs IA32 (0x014C)"},
      {Ia32Dxe, DxeVolume, X64DriverInLzma, "it is built for X64 (0x8664), and the volume's DXE phase runs IA32 (0x014C)"},
      {CoreLast, DxeVolume, X64Driver,
       "the volume's DXE phase runs IA32 (0x014C) (its DXE_CORE E1000000-0000-4000-8000-000000000021)"},
  };
  for (const auto& C : Refused) {
    SCOPED_TRACE(C.Why);
    try {
      Insert(C.Volume, C.Name, {C.File}, std::nullopt);
      ADD_FAILURE() << "no refusal";
    } catch (const Error& E) {
      EXPECT_NE(std::string(E.what()).find(C.Why), std::string::npos) << E.what();
      EXPECT_NE(std::string(E.what()).find("--force inserts it anyway"), std::string::npos) << E.what();
    }
    InsertReport Report;
    Bytes Out = Insert(C.Volume, C.Name, {C.File}, std::nullopt, &Report, DefaultDecodeBudget, {}, true);
    EXPECT_TRUE(Find(ReadImage(Out).Volumes, ReadFfs(C.File).Name));
    ASSERT_FALSE(Report.Lines.empty());
    EXPECT_EQ(Report.Lines.front().rfind("warning: file ", 0), 0u) << Report.Lines.front();
  }
  for (const auto& [Volume, Name, File] : {std::tuple{X64Dxe, DxeVolume, X64Driver}, std::tuple{X64Dxe, DxeVolume, X64Smm},
                                           std::tuple{X64Dxe, DxeVolume, X64Combined}, std::tuple{X64Dxe, DxeVolume, X64DriverInLzma},
                                           std::tuple{Mixed, PeiVolume, X64Driver}, std::tuple{Mixed, PeiVolume, NewPeim},
                                           std::tuple{Ia32Dxe, DxeVolume, RawFile(G("E1000000-0000-4000-8000-000000000013"), 8)},
                                           std::tuple{PeiOnly, PeiVolume, NewPeim}}) {
    InsertReport Report;
    EXPECT_NO_THROW(Insert(Volume, Name, {File}, std::nullopt, &Report));
    for (const std::string& Line : Report.Lines) EXPECT_EQ(Line.find("warning"), std::string::npos) << Line;
  }
}

TEST(Insert, RefusesWithoutWriting) {
  Flash F = MakeFlash();
  Bytes Present = Peim(G("D0000000-0000-4000-8000-000000000001"));
  Bytes BadSum = RawFile(G("E0000000-0000-4000-8000-000000000009"), 10);
  BadSum[30] ^= 1;
  Bytes Dirty = F.PeiPlain;
  Dirty[Dirty.size() - 100] = 0;
  FfsRequest Aligned{.Type = "freeform", .Guid = HolderFile, .Align = 0x1000};
  Aligned.Raw.push_back(Bytes(8, 1));
  Bytes Weak = MakeVolume({RawFile(G("E0000000-0000-4000-8000-00000000000D"), 8)}, {.Name = PeiVolume, .Size = 0x4000});
  Put32(&Weak[44], Le32(&Weak[44]) | EFI_FVB2_WEAK_ALIGNMENT);
  SealVolumeHeader(Weak.data(), Le16(&Weak[48]));
  // The holder of a volume followed closely by a file, or by an image section inside it: growing
  // it would move what may run in place.
  auto Holder = [](bool ImageBehind) {
    FfsRequest H{.Type = "fvimage", .Guid = HolderFile, .GuidedLzma = true};
    H.Fv = MakeVolume({RawFile(G("E0000000-0000-4000-8000-00000000000E"), 40)}, {.Name = PeiVolume, .Size = 0x2000});
    if (!ImageBehind) return BuildFfs(H);
    uint32_t Align;
    Bytes Data = JoinSections({MakeLzmaSection(MakeVolumeSection(*H.Fv).Data), MakeImageSection(EFI_SECTION_TE, MakeTe(), 32)}, Align);
    return MakeFfs(HolderFile, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, Data, Align);
  };
  Bytes Followed = MakeVolume({Holder(false), RawFile(G("E0000000-0000-4000-8000-00000000000F"), 8)}, {.Name = OuterVolume});
  Bytes ImageBehind = MakeVolume({Holder(true)}, {.Name = OuterVolume});
  FfsRequest Noise{.Type = "freeform", .Guid = G("E0000000-0000-4000-8000-000000000010")};
  Noise.Raw.push_back(Bytes(400));
  uint32_t X = 7;
  for (uint8_t& B : Noise.Raw[0]) B = uint8_t((X = X * 1103515245 + 12345) >> 16);
  // Two PEI modules placed for different bases.
  Bytes Disagree = MakeVolume({Peim(G("E0000000-0000-4000-8000-000000000011")), Peim(G("E0000000-0000-4000-8000-000000000012"))},
                              {.Name = PeiVolume, .Base = 0x820000, .Size = 0x4000});
  {
    uint64_t At = OffsetOf(Disagree, G("E0000000-0000-4000-8000-000000000012"));
    RebaseFile(&Disagree[At], ReadFileAt(Disagree, At, true).Size, 0x900000 + At);
  }
  const struct {
    const char* Why;
    std::function<Bytes()> Run;
  } Cases[] = {
      {"already present", [&] { return Insert(F.Image, PeiVolume, {Present}, std::nullopt); }},
      {"do not fit", [&] { return Insert(F.Image, PeiVolume, {RawFile(HolderFile, 0x4000)}, std::nullopt); }},
      {"no volume named", [&] { return Insert(F.Image, G("99999999-0000-4000-8000-000000000000"), {BadSum}, std::nullopt); }},
      {"bad checksum", [&] { return Insert(F.Image, PeiVolume, {BadSum}, std::nullopt); }},
      {"given twice", [&] { return Insert(F.Image, PeiVolume, {RawFile(HolderFile, 8), RawFile(HolderFile, 8)}, std::nullopt); }},
      {"holds data", [&] { return Insert(Dirty, PeiVolume, {RawFile(HolderFile, 8)}, std::nullopt); }},
      // The PEI volume's alignment is its PEI module's, 128.
      {"not at its alignment", [&] { return Insert(F.Image, PeiVolume, {Peim(HolderFile)}, 0x900040); }},
      // A file of 4 KiB alignment raises the volume's, which the base must then keep too.
      {"not at its alignment 0x1000", [&] { return Insert(F.Image, PeiVolume, {BuildFfs(Aligned)}, 0x900080); }},
      {"weak alignment", [&] { return Insert(Weak, PeiVolume, {BuildFfs(Aligned)}, std::nullopt); }},
      {"would have to move", [&] { return Insert(Followed, PeiVolume, {BuildFfs(Noise)}, std::nullopt); }},
      {"TE section follows the rewritten one", [&] { return Insert(ImageBehind, PeiVolume, {BuildFfs(Noise)}, std::nullopt); }},
      {"disagree on its base", [&] { return Insert(Disagree, PeiVolume, {Peim(HolderFile)}, std::nullopt); }},
  };
  for (const auto& C : Cases) {
    try {
      C.Run();
      ADD_FAILURE() << C.Why << ": no refusal";
    } catch (const Error& E) {
      EXPECT_NE(std::string(E.what()).find(C.Why), std::string::npos) << E.what();
    }
  }
}

TEST(Reader, CorruptionsGiveErrorsNotCrashes) {
  Flash F = MakeFlash();
  ASSERT_TRUE(ReadImage(F.Image).Clean());
  const uint64_t File = 0x78;  // the holder file in the outer volume
  const struct {
    const char* Name;
    std::function<void(Bytes&)> Corrupt;
  } Cases[] = {
      {"truncated", [](Bytes& B) { B.resize(0x8000); }},
      {"volume longer than the image", [](Bytes& B) { Put64(&B[32], 0x40000); }},
      {"header length too small", [](Bytes& B) { Put16(&B[48], 0x20); }},
      {"block map short", [](Bytes& B) { Put32(&B[56], 1); }},
      {"block map long", [](Bytes& B) { Put32(&B[56], 0x100); }},
      {"no block map terminator", [](Bytes& B) { Put32(&B[64], 1); Put32(&B[68], 1); }},
      {"extended header outside", [](Bytes& B) { Put16(&B[52], 0xFFF0); }},
      {"header checksum", [](Bytes& B) { B[50] ^= 1; }},
      {"header revision", [](Bytes& B) { B[55] = 1; SealVolumeHeader(B.data(), Le16(&B[48])); }},
      {"file size past the volume", [&](Bytes& B) { Put24(&B[File + 20], 0xFFFF00); }},
      {"file size below its header", [&](Bytes& B) { Put24(&B[File + 20], 8); }},
      {"file header checksum", [&](Bytes& B) { B[File + 16] ^= 1; }},
      {"file data checksum", [&](Bytes& B) { B[File + 40] ^= 1; }},
      {"section size past the file", [&](Bytes& B) { Put24(&B[File + 24], 0xFFFFF0); }},
      {"GUID-defined data offset", [&](Bytes& B) { Put16(&B[File + 24 + 20], 0xFFFF); }},
      {"LZMA data", [&](Bytes& B) { for (int I = 0; I < 64; ++I) B[File + 24 + 24 + 13 + 40 + I] ^= 0x5A; }},
      {"LZMA size", [&](Bytes& B) { Put64(&B[File + 24 + 24 + 5], 1ull << 40); }},
  };
  for (const auto& C : Cases) {
    Bytes B = F.Image;
    C.Corrupt(B);
    ImageTree T = ReadImage(B);
    EXPECT_FALSE(T.Clean()) << C.Name;
    EXPECT_FALSE(ListText(T).empty()) << C.Name;
    EXPECT_THROW(Insert(B, PeiVolume, {RawFile(G("E0000000-0000-4000-8000-00000000000A"), 8)}, std::nullopt), Error)
        << C.Name;
  }
}

TEST(Insert, OvmfPeiVolumeInsideItsLzmaSection) {
  const char* Path = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd";
  if (!std::filesystem::exists(Path)) GTEST_SKIP() << Path << " missing (Debian package ovmf)";
  Bytes Image = ReadFile(Path);
  const EFI_GUID PeiFv = G("6938079B-B503-4E3D-9D24-B28337A25806");
  const EFI_GUID New = G("E0000000-0000-4000-8000-00000000000B");
  Bytes Out = Insert(Image, PeiFv, {Peim(New)}, std::nullopt);
  ImageTree Before = ReadImage(Image), After = ReadImage(Out);
  ASSERT_TRUE(After.Clean());
  // The SEC volume, which runs in place at the top of the flash, is untouched.
  uint64_t Sec = After.Volumes.back().V.Offset;
  EXPECT_TRUE(std::equal(Out.begin() + Sec, Out.end(), Image.begin() + Sec));
  // OVMF's PEI modules run in place at 0x820000: the new one too.
  const SectionNode& Lzma = After.Volumes[0].Files[0].Sections[0];
  const VolumeNode* Pei = VolumeNamed(After.Volumes, PeiFv);
  ASSERT_TRUE(Pei);
  const SectionNode* Te = SectionOf(*Find(After.Volumes, New), EFI_SECTION_TE);
  const uint8_t* PeiStart = nullptr;
  for (const SectionNode& S : Lzma.Children)
    if (!S.Volumes.empty() && S.Volumes[0].V.Name && SameGuid(*S.Volumes[0].V.Name, PeiFv)) PeiStart = S.Body.data();
  ASSERT_TRUE(PeiStart);
  EXPECT_EQ(ReadTe(Te->Body).ImageBase, 0x820000 + uint64_t(Te->Body.data() - PeiStart) + 40 - Stripped);
  // Every file OVMF had is still there, byte for byte in the decompressed data.
  size_t Count = 0;
  std::function<void(const std::vector<VolumeNode>&)> Walk = [&](const std::vector<VolumeNode>& Vs) {
    for (const VolumeNode& V : Vs)
      for (const FileNode& Fi : V.Files) {
        if (Fi.V.Type != EFI_FV_FILETYPE_FFS_PAD && !SameGuid(Fi.V.Name, G("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792"))) {
          const FileNode* Now = Find(After.Volumes, Fi.V.Name);
          ASSERT_TRUE(Now);
          EXPECT_TRUE(std::equal(Fi.Bytes_.begin(), Fi.Bytes_.end(), Now->Bytes_.begin(), Now->Bytes_.end()));
          ++Count;
        }
        for (const SectionNode& S : Fi.Sections) {
          Walk(S.Volumes);
          for (const SectionNode& C : S.Children) Walk(C.Volumes);
        }
      }
  };
  Walk(Before.Volumes);
  EXPECT_GT(Count, 100u);
}

TEST(Rebase, Pe32ImageMovesAndComesBack) {
  // One of OVMF's PEI modules: a PE32 image placed to run in place at its flash address.
  const char* Path = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd";
  if (!std::filesystem::exists(Path)) GTEST_SKIP() << Path << " missing (Debian package ovmf)";
  Bytes Pe = Extract(ReadFile(Path), G("9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50"), EFI_SECTION_PE32);
  ImageInfo Before = InspectImage(EFI_SECTION_PE32, Pe);
  ASSERT_TRUE(Before.HasRelocations);
  Bytes Moved = Pe;
  const uint64_t Delta = 0x123000;
  RebaseImage(EFI_SECTION_PE32, Moved.data(), Moved.size(), Before.ImageBase + Delta);
  EXPECT_EQ(InspectImage(EFI_SECTION_PE32, Moved).ImageBase, Before.ImageBase + Delta);
  // Each fixed word moved by the delta; nothing else changed.
  size_t Words = 0;
  for (size_t I = 0; I < Pe.size(); ++I) {
    if (Pe[I] == Moved[I]) continue;
    bool Fixed = false;
    for (size_t K = I >= 3 ? I - 3 : 0; K <= I && K + 4 <= Pe.size(); ++K)
      Fixed |= Le32(&Moved[K]) == uint32_t(Le32(&Pe[K]) + Delta);
    EXPECT_TRUE(Fixed) << "byte " << I;
    Words += Fixed;
  }
  EXPECT_GT(Words, 10u);
  RebaseImage(EFI_SECTION_PE32, Moved.data(), Moved.size(), Before.ImageBase);
  EXPECT_EQ(Moved, Pe);
}

TEST(Reader, ForeignVolumesAndBrokenFiles) {
  const EFI_GUID A = G("F1000000-0000-4000-8000-000000000001"), B = G("F1000000-0000-4000-8000-000000000002");
  const struct {
    const char* Name;
    std::function<Bytes()> Make;
    bool Clean;
    const char* Shows;  // in the listing
  } Cases[] = {
      {"large file in an FFSv3 volume", [&] { return MakeVolume({RawFile(A, 40), WithLargeHeader(RawFile(B, 40))}, {.Name = PeiVolume}); },
       true, "(large header)"},
      // PEI cores skip a large file in an FFSv2 volume: an error of that file, the others listed.
      {"large file in an FFSv2 volume", [&] {
         Bytes V = MakeVolume({RawFile(A, 40), WithLargeHeader(RawFile(B, 40))}, {.Name = PeiVolume});
         PutGuid(&V[16], gEfiFirmwareFileSystem2Guid);
         SealVolumeHeader(V.data(), Le16(&V[48]));
         return V;
       }, false, "large header in an FFSv2 volume"},
      // A file of impossible size ends the walk, but the files before it stay listed.
      {"bad file after a good one", [&] {
         Bytes V = MakeVolume({RawFile(A, 40), RawFile(B, 40)}, {.Name = PeiVolume});
         Put24(&V[OffsetOf(V, B) + 20], 0xFFFFF0);
         return V;
       }, false, "claims 0xFFFFF0 bytes"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    ImageTree T = ReadImage(C.Make());
    EXPECT_EQ(T.Clean(), C.Clean);
    std::string Text = ListText(T);
    EXPECT_NE(Text.find(C.Shows), std::string::npos) << Text;
    const FileNode* First = Find(T.Volumes, A);
    ASSERT_TRUE(First);
    EXPECT_EQ(First->Ui, "Blob");
    EXPECT_TRUE(First->Error.empty());
  }

  // Two live files of one name: the first is found, as a core's search would.
  Bytes V = MakeVolume({RawFile(A, 10, 0x11), RawFile(B, 10, 0x22)}, {.Name = PeiVolume});
  uint64_t Second = OffsetOf(V, B);
  PutGuid(&V[Second], A);
  SealFfs(&V[Second], ReadFileAt(V, Second, true).Size, 24);
  EXPECT_EQ(Extract(V, A, EFI_SECTION_RAW), Bytes(10, 0x11));
  // A deleted file is passed over (its state byte outside both checksums), and a pad file is no
  // file of its GUID.
  V[OffsetOf(V, A) + 23] &= uint8_t(~EFI_FILE_DELETED);
  EXPECT_TRUE(ReadImage(V).Clean());
  EXPECT_EQ(Extract(V, A, EFI_SECTION_RAW), Bytes(10, 0x22));
  Bytes Padded = MakeVolume({MakePadFile(0x40, true), RawFile(B, 10)}, {.Name = PeiVolume});
  EXPECT_THROW(Extract(Padded, G("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"), std::nullopt), Error);
}

TEST(Reader, OtherFileSystemsAreListedNotRefused) {
  // A variable store and a combined image of variables and code, as Debian's OVMF ships them.
  const char* Vars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
  const char* Code = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd";
  if (!std::filesystem::exists(Vars) || !std::filesystem::exists(Code)) GTEST_SKIP() << "Debian package ovmf missing";
  Bytes Store = ReadFile(Vars);
  ImageTree T = ReadImage(Store);
  EXPECT_TRUE(T.Clean()) << ListText(T);
  ASSERT_EQ(T.Volumes.size(), 1u);
  EXPECT_TRUE(T.Volumes[0].OtherFileSystem);
  EXPECT_TRUE(T.Volumes[0].Files.empty());
  EXPECT_NE(ListText(T).find("variable store FFF12B8D-7696-4C8B-A985-2747075B4F50"), std::string::npos) << ListText(T);
  EXPECT_EQ(ListJson(T)["volumes"][0]["contentsRead"], false);

  Bytes Combined = Store;
  Bytes CodePart = ReadFile(Code);
  Combined.insert(Combined.end(), CodePart.begin(), CodePart.end());
  const EFI_GUID New = G("E0000000-0000-4000-8000-00000000000C");
  Bytes Out = Insert(Combined, G("6938079B-B503-4E3D-9D24-B28337A25806"), {Peim(New)}, std::nullopt);
  EXPECT_TRUE(std::equal(Store.begin(), Store.end(), Out.begin()));
  ImageTree After = ReadImage(Out);
  EXPECT_TRUE(After.Clean());
  EXPECT_TRUE(Find(After.Volumes, New));
}

TEST(Reader, DecompressionBudgetBoundsTheWholeWalk) {
  const EFI_GUID Names[] = {G("F2000000-0000-4000-8000-000000000001"), G("F2000000-0000-4000-8000-000000000002"),
                            G("F2000000-0000-4000-8000-000000000003")};
  const struct {
    const char* Name;
    Bytes Image;
  } Cases[] = {
      {"three LZMA sections side by side",
       MakeVolume({LzmaFile(Names[0], 0x10000), LzmaFile(Names[1], 0x10000), LzmaFile(Names[2], 0x10000)},
                  {.Name = PeiVolume})},
      {"LZMA sections inside an LZMA section", [&] {
         FfsRequest R{.Type = "fvimage", .Guid = HolderFile, .GuidedLzma = true};
         R.Fv = MakeVolume({LzmaFile(Names[0], 0x10000), LzmaFile(Names[1], 0x10000)}, {.Name = PeiVolume});
         return MakeVolume({BuildFfs(R)}, {.Name = OuterVolume});
       }()},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    ImageTree Full = ReadImage(C.Image);
    uint64_t Total = DecodedBytes(Full.Volumes);
    ASSERT_GT(Total, 0x20000u);
    // The records and each decoder's dictionary count too: the most the walk held at once is
    // enough; one byte less refuses, saying which limit.
    const uint64_t Peak = Full.BudgetPeak;
    ASSERT_GT(Peak, Total);
    ImageTree Enough = ReadImage(C.Image, Peak);
    EXPECT_TRUE(Enough.Clean()) << ListText(Enough);
    ImageTree Short = ReadImage(C.Image, Peak - 1);
    EXPECT_FALSE(Short.Clean());
    EXPECT_LT(DecodedBytes(Short.Volumes), Total);
    EXPECT_NE(ListText(Short).find("--budget raises it"), std::string::npos) << ListText(Short);
    EXPECT_THROW(Insert(C.Image, PeiVolume, {RawFile(HolderFile, 8)}, std::nullopt, nullptr, Peak - 1), Error);
    EXPECT_NO_THROW(Insert(C.Image, PeiVolume, {RawFile(G("F2000000-0000-4000-8000-000000000009"), 8)}, std::nullopt,
                           nullptr, Peak + 0x1000));
  }
}

namespace {
// File with its (first) LZMA section's header asking for a dictionary of DictSize bytes.
Bytes WithDictionary(Bytes File, uint32_t DictSize) {
  FileView F = ReadFfs(File);
  for (const SectionView& S : ReadSections(View(File).subspan(F.HeaderSize), 0))
    if (S.Type == EFI_SECTION_GUID_DEFINED) Put32(&File[F.HeaderSize + S.Offset + S.HeaderSize + 1], DictSize);
  SealFfs(File.data(), File.size(), F.HeaderSize);
  return File;
}
}  // namespace

// What the budget refuses names the limit and how to raise it, and is never called corrupt data.
TEST(Reader, BudgetRefusalsSayWhichLimitWasHit) {
  const EFI_GUID Name = G("F2100000-0000-4000-8000-000000000001");
  Bytes Tiny;  // 2000 empty raw sections: 8000 bytes of image, 2000 records
  for (int I = 0; I < 2000; ++I) Tiny.insert(Tiny.end(), {4, 0, 0, EFI_SECTION_RAW});
  const struct {
    const char* Name;
    Bytes Image;
    uint64_t Budget;
    const char* Says;
  } Cases[] = {
      {"a section past the budget", MakeVolume({LzmaFile(Name, 0x10000)}, {.Name = PeiVolume}), 0xFFFF,
       "the LZMA section would expand to 65540 bytes, past the budget of 65535 bytes ("},
      {"its decoder's dictionary past what is left", MakeVolume({LzmaFile(Name, 0x10000)}, {.Name = PeiVolume}), 0x12000,
       "the LZMA section would expand to 65540 bytes and its decoder would hold "},
      {"more records than the budget holds", MakeVolume({MakeFfs(Name, EFI_FV_FILETYPE_FREEFORM, Tiny, 1)}, {.Name = PeiVolume}),
       50000, "records would take more than the budget of 50000 bytes; --budget raises it"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Text = ListText(ReadImage(C.Image, C.Budget));
    EXPECT_NE(Text.find(C.Says), std::string::npos) << Text;
    EXPECT_NE(Text.find("--budget raises it"), std::string::npos) << Text;
    EXPECT_EQ(Text.find("corrupt"), std::string::npos) << Text;
    EXPECT_TRUE(ReadImage(C.Image, 4 << 20).Clean());
  }
  // A header asking for a dictionary of 4 GiB: the decoder and the encoder need none larger than
  // the section's data. Read within a small budget, and inserted into, keeping the header as it was.
  FfsRequest R{.Type = "fvimage", .Guid = HolderFile, .GuidedLzma = true};
  R.Fv = MakeVolume({RawFile(Name, 0x8000)}, {.Name = PeiVolume});
  Bytes Image = MakeVolume({WithDictionary(BuildFfs(R), 0xFFFFFFFF)}, {.Name = OuterVolume});
  ImageTree T = ReadImage(Image, 1 << 20);
  ASSERT_TRUE(T.Clean()) << ListText(T);
  ASSERT_TRUE(Find(T.Volumes, Name));
  const EFI_GUID Added = G("F2100000-0000-4000-8000-000000000002");
  Bytes Out = Insert(Image, PeiVolume, {RawFile(Added, 16)}, std::nullopt, nullptr, 1 << 20);
  ImageTree After = ReadImage(Out, 1 << 20);
  ASSERT_TRUE(After.Clean()) << ListText(After);
  ASSERT_TRUE(Find(After.Volumes, Added));
  const SectionNode* Lzma = SectionOf(*Find(After.Volumes, HolderFile), EFI_SECTION_GUID_DEFINED);
  ASSERT_TRUE(Lzma);
  EXPECT_EQ(Le32(&Lzma->Body[1]), 0xFFFFFFFFu);
}

// However many volume signatures an image holds, no more volumes are looked for than fit in it.
TEST(Reader, NoMoreVolumesThanTheImageCanHold) {
  Bytes Image;
  while (Image.size() < 0x10000) Image.insert(Image.end(), {'_', 'F', 'V', 'H', 0, 0, 0, 0});
  ImageTree T = ReadImage(Image);
  EXPECT_EQ(T.Volumes.size(), 0x10000u / 72 + 1);
  ASSERT_EQ(T.Errors.size(), 1u);
  EXPECT_NE(T.Errors[0].find("more volume signatures than the image can hold volumes (911, one per 72 bytes)"),
            std::string::npos) << T.Errors[0];
}

namespace {
// MakeTe's image with .text claiming RVA 0 on, and its relocation pointed at RVA 0x10: a target
// in the stripped headers, in front of the image.
Bytes TeRelocatedInFront() {
  Bytes Te = MakeTe();
  Put32(&Te[40 + 12], 0);
  Put32(&Te[40 + 8], 0x300);
  Put16(&Te[RelocRva - Stripped + 40 + 8], uint16_t(3 << 12 | 0x10));
  return Te;
}
}  // namespace

TEST(Rebase, EveryXipFileTypeIsRebasedInFvAndInsert) {
  const uint64_t Base = 0xFFF80000;
  const EFI_GUID Name = G("F3000000-0000-4000-8000-000000000001");
  for (uint8_t Type : {EFI_FV_FILETYPE_SECURITY_CORE, EFI_FV_FILETYPE_PEI_CORE, EFI_FV_FILETYPE_PEIM,
                       EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, EFI_FV_FILETYPE_DRIVER}) {
    SCOPED_TRACE(FileTypeName(Type));
    bool Xip = Type != EFI_FV_FILETYPE_DRIVER;
    uint32_t Align;
    Bytes Data = JoinSections({MakeImageSection(EFI_SECTION_TE, MakeTe(), 32)}, Align);
    Bytes File = MakeFfs(Name, Type, Data, Align);
    Bytes Made = MakeVolume({File}, {.Name = PeiVolume, .Base = Base});
    Bytes Inserted = Insert(MakeVolume({RawFile(HolderFile, 40)}, {.Name = PeiVolume, .Size = 0x2000}), PeiVolume,
                            {File}, Base);
    for (const Bytes* V : {&Made, &Inserted}) {
      ImageTree T = ReadImage(*V);
      ASSERT_TRUE(T.Clean());
      const SectionNode* S = SectionOf(*Find(T.Volumes, Name), EFI_SECTION_TE);
      TeState Te = ReadTe(S->Body);
      uint64_t Address = Base + uint64_t(S->Body.data() - V->data());
      EXPECT_EQ(Te.ImageBase, Xip ? Address + 40 - Stripped : 0);
      EXPECT_EQ(Te.Slot, Te.ImageBase + TargetRva);
    }
    EXPECT_EQ(DeriveVolumeBase(Made), Xip ? std::optional<uint64_t>(Base) : std::nullopt);
  }
}

TEST(Rebase, RefusesWhatCannotRunInPlace) {
  using pe32fixture::Options;
  // A PE32 image in place: only at its section alignment, only when its file is its memory image.
  const struct {
    const char* Name;
    Bytes Pe;
    uint64_t Address;
    bool Refused;
  } Cases[] = {
      {"at its section alignment", pe32fixture::Make(), 0x800000, false},
      {"one alignment step on", pe32fixture::Make(), 0x800100, false},
      {"off its section alignment", pe32fixture::Make(), 0x800080, true},
      {"section alignment not the file's", pe32fixture::Make(Options{.SectionAlignment = 0x1000}), 0x800000, true},
      {"a section away from its address", pe32fixture::Make(Options{.TextAwayFromItsAddress = true}), 0x800000, true},
      {"relocations stripped, moved", pe32fixture::Make(Options{.RelocsStripped = true}), 0x800000, true},
      {"relocations stripped, where it was linked", pe32fixture::Make(Options{.RelocsStripped = true}), 0x10000, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Pe = C.Pe;
    if (C.Refused) {
      EXPECT_THROW(RebaseImage(EFI_SECTION_PE32, Pe.data(), Pe.size(), C.Address), Error);
      EXPECT_EQ(Pe, C.Pe);
      continue;
    }
    RebaseImage(EFI_SECTION_PE32, Pe.data(), Pe.size(), C.Address);
    EXPECT_EQ(InspectImage(EFI_SECTION_PE32, Pe).ImageBase, C.Address);
    EXPECT_EQ(Le32(&Pe[pe32fixture::Slots[0]]), C.Address + pe32fixture::TextRva + 4);
    EXPECT_EQ(Le32(&Pe[pe32fixture::Slots[1]]), C.Address + pe32fixture::TextRva + 8);
    EXPECT_EQ(Le64(&Pe[pe32fixture::Slot64]), C.Address + pe32fixture::TextRva + 12);
  }

  // A PEI module's PE32 image lands at its section alignment (0x100 here), not at 32.
  FfsRequest R{.Type = "peim", .Guid = G("F3000000-0000-4000-8000-000000000002"), .Depex = "TRUE"};
  R.Pe32 = pe32fixture::Make();
  Bytes Peim32 = BuildFfs(R);
  EXPECT_GE(FileAlignmentOf(ReadFfs(Peim32).Attributes), 0x100u);
  for (const char* Depex : {"TRUE", "PCD_PPI", "PCD_PPI AND EFI_PEI_STALL_PPI"}) {
    Bytes V = MakeVolume({Peim(G("F3000000-0000-4000-8000-000000000003"), Depex), Peim32},
                         {.Name = PeiVolume, .Base = 0xFFF80000});
    ImageTree T = ReadImage(V);
    const SectionNode* S = SectionOf(*Find(T.Volumes, R.Guid), EFI_SECTION_PE32);
    uint64_t Address = 0xFFF80000 + uint64_t(S->Body.data() - V.data());
    EXPECT_EQ(Address % 0x100, 0u) << Depex;
    EXPECT_EQ(InspectImage(EFI_SECTION_PE32, S->Body).ImageBase, Address) << Depex;
  }
  R.Pe32 = pe32fixture::Make(Options{.SectionAlignment = 0x1000});
  EXPECT_THROW(BuildFfs(R), Error);

  // A TE relocation whose target lies in front of the image: refused, nothing written over the
  // section header in front of it.
  Bytes Bad = MakeFfs(G("F3000000-0000-4000-8000-000000000004"), EFI_FV_FILETYPE_PEIM,
                      MakeSection(EFI_SECTION_TE, TeRelocatedInFront()).Data, 1);
  EXPECT_THROW(MakeVolume({Bad}, {.Name = PeiVolume, .Base = 0xFFF80000}), Error);
  EXPECT_THROW(Insert(MakeVolume({RawFile(HolderFile, 40)}, {.Name = PeiVolume}), PeiVolume, {Bad}, 0xFFF80000), Error);
  // A volume base off the volume's alignment.
  EXPECT_THROW(MakeVolume({Peim(HolderFile)}, {.Name = PeiVolume, .Base = 0xFFF80040}), Error);
}

TEST(Insert, GrowingAFileIntoALivePadFileKeepsWhatFollows) {
  const EFI_GUID After = G("F4000000-0000-4000-8000-000000000001"), Noise = G("F4000000-0000-4000-8000-000000000002");
  FfsRequest H{.Type = "fvimage", .Guid = HolderFile, .GuidedLzma = true};
  H.Fv = MakeVolume({RawFile(G("F4000000-0000-4000-8000-000000000003"), 40)}, {.Name = PeiVolume, .Size = 0x2000});
  Bytes Image = MakeVolume({BuildFfs(H), MakePadFile(0x800, true), RawFile(After, 100, 0x33)},
                           {.Name = OuterVolume, .Size = 0x4000});
  // Data LZMA cannot shrink: the holder grows into the pad file behind it.
  FfsRequest N{.Type = "freeform", .Guid = Noise};
  Bytes Random(400);
  uint32_t X = 1;
  for (uint8_t& B : Random) B = uint8_t((X = X * 1103515245 + 12345) >> 16);
  N.Raw.push_back(Random);
  Bytes Out = Insert(Image, PeiVolume, {BuildFfs(N)}, std::nullopt);
  ImageTree Before = ReadImage(Image), T = ReadImage(Out);
  ASSERT_TRUE(T.Clean()) << ListText(T);
  const FileNode& OldPad = Before.Volumes[0].Files[1];
  ASSERT_EQ(OldPad.V.Type, EFI_FV_FILETYPE_FFS_PAD);
  const FileNode& Holder = T.Volumes[0].Files[0];
  EXPECT_GT(Holder.V.Offset + Holder.V.Size, OldPad.V.Offset);
  // What follows stays where it was, byte for byte, and a new pad file fills the gap.
  uint64_t AfterAt = OffsetOf(Image, After);
  EXPECT_EQ(OffsetOf(Out, After), AfterAt);
  EXPECT_TRUE(std::equal(Out.begin() + AfterAt, Out.end(), Image.begin() + AfterAt));
  const FileNode& Pad = T.Volumes[0].Files[1];
  EXPECT_EQ(Pad.V.Type, EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_EQ(Pad.V.Offset, AlignUp(Holder.V.Offset + Holder.V.Size, 8));
  EXPECT_EQ(Pad.V.Offset + Pad.V.Size, AfterAt);
  ASSERT_TRUE(Find(T.Volumes, Noise));
}

TEST(Insert, RaisesTheVolumeAlignmentAFileNeeds) {
  const EFI_GUID Aligned = G("F5000000-0000-4000-8000-000000000001");
  FfsRequest R{.Type = "freeform", .Guid = Aligned, .Align = 0x1000};
  R.Raw.push_back(Bytes(16, 1));
  Bytes File = BuildFfs(R);
  const struct {
    const char* Name;
    Bytes Image;
  } Cases[] = {
      {"volume on its own", MakeVolume({RawFile(HolderFile, 40)}, {.Name = PeiVolume, .Size = 0x4000})},
      {"volume inside an LZMA section", MakeFlash().Image},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    uint32_t Was = FindVolume(ReadImage(C.Image).Volumes, PeiVolume)->V.Alignment;
    ASSERT_LT(Was, 0x1000u);
    InsertReport Report;
    Bytes Out = Insert(C.Image, PeiVolume, {File}, std::nullopt, &Report);
    ImageTree T = ReadImage(Out);
    ASSERT_TRUE(T.Clean());
    const VolumeNode* V = FindVolume(T.Volumes, PeiVolume);
    EXPECT_EQ(V->V.Alignment, 0x1000u);
    EXPECT_EQ(V->V.Attributes & ~EFI_FVB2_ALIGNMENT, FindVolume(ReadImage(C.Image).Volumes, PeiVolume)->V.Attributes & ~EFI_FVB2_ALIGNMENT);
    const FileNode* F = Find(T.Volumes, Aligned);
    EXPECT_EQ((F->V.Offset + F->V.HeaderSize) % 0x1000, 0u);
    EXPECT_TRUE(std::any_of(Report.Lines.begin(), Report.Lines.end(),
                            [](const std::string& L) { return L.find("raised the alignment") != std::string::npos; }));
  }
}

TEST(Insert, ADeletedFileOfTheSameNameIsNoObstacle) {
  const EFI_GUID Name = G("F6000000-0000-4000-8000-000000000001");
  Bytes V = MakeVolume({RawFile(Name, 10, 0x11)}, {.Name = PeiVolume, .Size = 0x2000});
  V[OffsetOf(V, Name) + 23] &= uint8_t(~EFI_FILE_DELETED);
  Bytes Out = Insert(V, PeiVolume, {RawFile(Name, 10, 0x22)}, std::nullopt);
  EXPECT_EQ(Extract(Out, Name, EFI_SECTION_RAW), Bytes(10, 0x22));
}

TEST(Lzma, DecodesExactlyTheSizeItsHeaderGives) {
  Bytes Plain(3000);
  for (size_t I = 0; I < Plain.size(); ++I) Plain[I] = uint8_t(I * 7 / 5);
  Bytes Body = LzmaCompress(Plain);
  // liblzma's own .lzma writer ends with an end marker and leaves the size unknown. (A size in
  // the header that the data does not end at is corrupt data to liblzma itself.)
  auto WithEndMarker = [&](uint64_t Size) {
    lzma_options_lzma Opt;
    lzma_lzma_preset(&Opt, 6);
    lzma_stream S = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&S, &Opt), LZMA_OK);
    Bytes Out(Plain.size() + 1024);
    S.next_in = Plain.data();
    S.avail_in = Plain.size();
    S.next_out = Out.data();
    S.avail_out = Out.size();
    EXPECT_EQ(lzma_code(&S, LZMA_FINISH), LZMA_STREAM_END);
    Out.resize(Out.size() - S.avail_out);
    lzma_end(&S);
    Put64(&Out[5], Size);
    return Out;
  };
  const struct {
    const char* Name;
    Bytes Body;
    const char* Refused;  // part of the reason, or null
  } Cases[] = {
      {"as written", Body, nullptr},
      {"with an end marker", WithEndMarker(Plain.size()), nullptr},
      {"header one byte short", [&] { Bytes B = Body; Put64(&B[5], Plain.size() - 1); return B; }(), "LZMA data"},
      {"end marker before the header's size", WithEndMarker(Plain.size() + 1), "LZMA data"},
      {"data cut short", Bytes(Body.begin(), Body.end() - 8), "truncated"},
      {"size unknown", [&] { Bytes B = Body; Put64(&B[5], UINT64_MAX); return B; }(), "without its uncompressed size"},
      {"properties byte", [&] { Bytes B = Body; B[0] = 225; return B; }(), "properties byte"},
      {"header only", Bytes(Body.begin(), Body.begin() + 12), "13-byte header"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    DecodeBudget Budget;
    try {
      Bytes Out = LzmaDecompress(C.Body, Budget);
      EXPECT_FALSE(C.Refused) << "not refused";
      EXPECT_EQ(Out, Plain);
      EXPECT_EQ(Budget.Left, DefaultDecodeBudget - Plain.size());
    } catch (const Error& E) {
      ASSERT_TRUE(C.Refused) << E.what();
      EXPECT_NE(std::string(E.what()).find(C.Refused), std::string::npos) << E.what();
    }
  }
}

namespace {

// One line of a report that contains Part; empty when none does.
std::string LineWith(const std::vector<std::string>& Lines, const std::string& Part) {
  for (const std::string& L : Lines)
    if (L.find(Part) != std::string::npos) return L;
  return "";
}

}  // namespace

// Refusals and the report name a file by the path it was given as and its UI name, a volume by
// what it is and the image it is of; neither by the chain of GUIDs that holds it.
TEST(Insert, NamesFilesAndVolumesAsTheUserKnowsThem) {
  Flash F = MakeFlash();
  const EFI_GUID Driver = G("E5000000-0000-4000-8000-000000000001"), NewPeim = G("E5000000-0000-4000-8000-000000000002");
  FfsRequest R{.Type = "driver", .Guid = Driver, .Name = "RecordRelayDxe"};
  R.Pe32 = pe32fixture::Make({.Plus = true});
  const Bytes Dxe = BuildFfs(R);
  const InsertNames Names{"/usr/share/OVMF/flash.fd", {"out/Record\nRelayDxe.ffs"}};
  try {
    Insert(F.Image, PeiVolume, {Dxe}, std::nullopt, nullptr, DefaultDecodeBudget, {}, false, Names);
    ADD_FAILURE() << "no refusal";
  } catch (const Error& E) {
    EXPECT_EQ(std::string(E.what()).rfind("file out/Record\\x0ARelayDxe.ffs (\"RecordRelayDxe\", E5000000-0000-4000-8000-"
                                          "000000000001) cannot run in the PEI volume of flash.fd "
                                          "(A0000000-0000-4000-8000-000000000001): its type is DRIVER",
                                          0),
              0u)
        << E.what();
  }

  // Placed: the same names, and the image base as list shows it (the file's address is another).
  InsertReport Report;
  Bytes Out = Insert(F.Image, PeiVolume, {Peim(NewPeim)}, std::nullopt, &Report, DefaultDecodeBudget, {}, false,
                     {"flash.fd", {"SetupOptionsPei.ffs"}});
  ImageTree T = ReadImage(Out);
  const SectionNode* Te = SectionOf(*Find(T.Volumes, NewPeim), EFI_SECTION_TE);
  const uint64_t Base = ReadTe(Te->Body).ImageBase;
  const std::string Placed = LineWith(Report.Lines, "placed ");
  EXPECT_EQ(Placed.rfind("placed SetupOptionsPei.ffs (\"Peim\", E5000000-0000-4000-8000-000000000002) at ", 0), 0u) << Placed;
  EXPECT_NE(Placed.find(" in the PEI volume of flash.fd (A0000000-0000-4000-8000-000000000001), file address "),
            std::string::npos)
      << Placed;
  EXPECT_NE(Placed.find(", TE image base " + Hex(Base)), std::string::npos) << Placed;
  EXPECT_NE(ListText(T).find("image base " + Hex(Base)), std::string::npos);
  EXPECT_EQ(LineWith(Report.Lines, "recompressed"),
            "recompressed the LZMA section of file A0000000-0000-4000-8000-000000000003 in the volume of flash.fd "
            "(A0000000-0000-4000-8000-0000000000FF) (" +
                Hex(T.Volumes[0].Files.back().Sections[0].Decoded->size()) + " bytes)");
}

// "fwvol ffs --type peim": a DXE driver's image is refused for its machine before anything else,
// naming the file; an image that cannot run in place is refused naming the file too.
TEST(Package, APeimIsRefusedForItsFirstFaultNamingTheImage) {
  using pe32fixture::Options;
  const struct {
    Options Image;
    const char* Want;
  } Cases[] = {
      {{.SectionAlignment = 0x1000, .Plus = true},
       "X64/Relay.efi cannot be a PEIM: it is built for X64 (0x8664), and the PEI phase runs IA32 (0x014C) code"},
      {{.Plus = true}, "X64/Relay.efi cannot be a PEIM: it is built for X64 (0x8664)"},
      {{.SectionAlignment = 0x1000}, "X64/Relay.efi cannot be a PEIM: PE image with section alignment 0x1000"},
  };
  for (const auto& C : Cases) {
    FfsRequest R{.Type = "peim", .Guid = G("E6000000-0000-4000-8000-000000000001"), .ImagePath = "X64/Relay.efi"};
    R.Pe32 = pe32fixture::Make(C.Image);
    try {
      BuildFfs(R);
      ADD_FAILURE() << C.Want << ": no refusal";
    } catch (const Error& E) {
      EXPECT_EQ(std::string(E.what()).rfind(C.Want, 0), 0u) << E.what();
    }
  }
  // An X64 TE image too; an IA32 one is a PEIM.
  Bytes X64Te = MakeTe();
  Put16(&X64Te[2], te::MachineX64);
  FfsRequest R{.Type = "peim", .Guid = G("E6000000-0000-4000-8000-000000000002"), .Te = X64Te};
  EXPECT_THROW(BuildFfs(R), Error);
  R.Te = MakeTe();
  EXPECT_NO_THROW(BuildFfs(R));
}

// list reads the a priori file as the files it names, in order, by name, and says what the zero
// raw section in front of an image is for; as text and as JSON.
TEST(List, AprioriFileAndImagePaddingAreExplained) {
  const EFI_GUID Resident = G("E7000000-0000-4000-8000-000000000001"), Absent = G("E7000000-0000-4000-8000-000000000002");
  Bytes List(32);
  PutGuid(&List[0], Resident);
  PutGuid(&List[16], Absent);
  Bytes Apriori = MakeFfs(gPeiAprioriFileGuid, EFI_FV_FILETYPE_FREEFORM, MakeSection(EFI_SECTION_RAW, List).Data, 8);
  Bytes V = MakeVolume({Apriori, Peim(Resident)}, {.Name = PeiVolume, .Base = 0x820000, .Size = 0x4000});
  ImageTree T = ReadImage(V);
  const std::string Text = ListText(T);
  EXPECT_NE(Text.find("    section RAW (0x19), 0x24 bytes: the PEI a priori list; the PEI core dispatches these files "
                      "first, in this order\n"
                      "      1 \"Peim\" (E7000000-0000-4000-8000-000000000001)\n"
                      "      2 E7000000-0000-4000-8000-000000000002 (not in this volume)\n"),
            std::string::npos)
      << Text;
  const nlohmann::json Files = ListJson(T)["volumes"][0]["files"];
  const nlohmann::json& A = Files[0]["apriori"];
  EXPECT_EQ(A["phase"], "PEI");
  ASSERT_EQ(A["files"].size(), 2u);
  EXPECT_EQ(A["files"][0]["guid"], FormatGuid(Resident));
  EXPECT_EQ(A["files"][0]["name"], "Peim");
  EXPECT_EQ(A["files"][1]["inVolume"], false);

  // The PEI module's TE image sits on its alignment behind a raw section of zeros.
  const FileNode* P = Find(T.Volumes, Resident);
  size_t Pad = 0;
  while (Pad + 1 < P->Sections.size() && P->Sections[Pad + 1].V.Type != EFI_SECTION_TE) ++Pad;
  ASSERT_EQ(P->Sections[Pad].V.Type, EFI_SECTION_RAW) << Text;
  const std::string Purpose = "padding that places the TE image after it on its alignment";
  EXPECT_NE(Text.find("section RAW (0x19), " + Hex(P->Sections[Pad].V.Size) + " bytes: " + Purpose + "\n"), std::string::npos)
      << Text;
  nlohmann::json PeimJson;
  for (const auto& F : Files)
    if (F["guid"] == FormatGuid(Resident)) PeimJson = F;
  EXPECT_EQ(PeimJson["sections"][Pad]["detail"], Purpose);
}
