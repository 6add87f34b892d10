// fwvol reads flash images and FFS files from anywhere: listing, extracting and inserting must
// end in a result or an Error, never a read past the input.
#include <cstdint>

#include "Build.h"
#include "Depex.h"
#include "Insert.h"
#include "Listing.h"
#include "Tree.h"

namespace {

// Small enough that an input of a few KiB decompressing to more is refused quickly, as the
// command refuses one past its own budget.
constexpr uint64_t Budget = 1ull << 20;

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
  // A clean image takes an insertion into its first volume (one inside an LZMA section would be
  // compressed again at every input, too slow to fuzz); the result must read back clean (Insert
  // checks that itself).
  if (Tree.Clean() && !Tree.Volumes.empty() && Tree.Volumes[0].V.Name) {
    EFI_GUID Name = {0x6E1F3C2A, 0x00FE, 0x4C4B, {0x9F, 0, 0, 0, 0, 0, 0, 0xFE}};
    fwvol::Bytes File = fwvol::MakeFfs(Name, 0x02, fwvol::MakeSection(0x19, fwvol::Bytes(8, 0x42)).Data, 1);
    try {
      fwvol::Insert(In, *Tree.Volumes[0].V.Name, {File}, std::nullopt, nullptr, Budget);
    } catch (const fwvol::Error&) {
    }
  }
  return 0;
}
