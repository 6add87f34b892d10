// fwvol reads flash images and FFS files from anywhere: listing, extracting and inserting must
// end in a result or an Error, never a read past the input.
#include <cstdint>

#include "Build.h"
#include "Depex.h"
#include "Insert.h"
#include "Listing.h"
#include "Reader.h"

namespace {

// Small enough that an input of a few KiB decompressing to more is refused quickly, as the
// command refuses one past its own budget.
constexpr uint64_t Budget = 4ull << 20;

// The names of every volume, nested and decompressed ones included, outermost first.
void Names(const std::vector<fwvol::VolumeNode>& Volumes, std::vector<EFI_GUID>& Out);
void SectionNames(const std::vector<fwvol::SectionNode>& Sections, std::vector<EFI_GUID>& Out) {
  for (const fwvol::SectionNode& S : Sections) {
    Names(S.Volumes, Out);
    SectionNames(S.Children, Out);
  }
}
void Names(const std::vector<fwvol::VolumeNode>& Volumes, std::vector<EFI_GUID>& Out) {
  for (const fwvol::VolumeNode& V : Volumes) {
    if (V.V.Name) Out.push_back(*V.V.Name);
    for (const fwvol::FileNode& F : V.Files) SectionNames(F.Sections, Out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fwvol::View In(Data, Size);
  fwvol::ImageTree Tree = fwvol::ReadImage(In, Budget);
  fwvol::ListText(Tree);
  fwvol::ListJson(Tree).dump();
  for (fwvol::Phase P : {fwvol::Phase::Pei, fwvol::Phase::Dxe, fwvol::Phase::Mm}) {
    try {
      fwvol::ReadDepex(In, P);
    } catch (const fwvol::Error&) {
    }
  }
  std::vector<EFI_GUID> Volumes;
  Names(Tree.Volumes, Volumes);
  if (Tree.Clean() && !Volumes.empty()) {
    // A clean image takes an insertion into its innermost named volume, so that what encloses it
    // is rewritten; the result must read back clean (Insert checks that itself).
    EFI_GUID Name = {0x6E1F3C2A, 0x00FE, 0x4C4B, {0x9F, 0, 0, 0, 0, 0, 0, 0xFE}};
    fwvol::Bytes File = fwvol::MakeFfs(Name, 0x02, fwvol::MakeSection(0x19, fwvol::Bytes(8, 0x42)).Data, 1);
    try {
      fwvol::Insert(In, Volumes.back(), {File}, std::nullopt, nullptr, Budget);
    } catch (const fwvol::Error&) {
    }
  }
  return 0;
}
