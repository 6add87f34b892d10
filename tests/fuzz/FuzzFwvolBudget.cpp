// fwvol list on images made to press on its budget: many volumes, LZMA sections that expand to
// megabytes from a few KiB, headers that state other sizes and dictionaries of up to 4 GiB, and
// runs of volume signatures. The input chooses; the image is built from it. Whatever it is, the
// walk holds no more than its budget: the bytes it keeps decompressed, its own count of what it
// held at once, and the volumes it records stay within what the budget and the image allow.
#include <cstdint>
#include <cstring>
#include <functional>

#include "Build.h"
#include "InputReader.h"
#include "Listing.h"
#include "Lzma.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "Tree.h"

namespace {

constexpr uint64_t Budget = 40ull << 20;

// LZMA section bodies of zeros, compressed once at start (LLVMFuzzerInitialize): a few KiB that
// expand to up to 16 MiB.
const std::vector<fwvol::Bytes>& Bodies() {
  static const std::vector<fwvol::Bytes> All = [] {
    std::vector<fwvol::Bytes> B;
    for (size_t Size : {size_t(4096), size_t(1) << 20, size_t(8) << 20, size_t(16) << 20})
      B.push_back(fwvol::LzmaCompress(fwvol::Bytes(Size, 0), {0x5D, 1u << 20}));
    return B;
  }();
  return All;
}

fwvol::Bytes LzmaSection(imagefuzz::InputReader& In) {
  fwvol::Bytes Body = Bodies()[In.Byte() % Bodies().size()];
  uint8_t Lie = In.Byte();
  if (Lie & 1) fwvol::Put32(&Body[1], uint32_t(In.Number(4)));  // any dictionary, 4 GiB included
  if (Lie & 2) fwvol::Put64(&Body[5], In.Number(4));            // a size the data may not end at
  return fwvol::MakeGuidedSection(gLzmaCustomDecompressGuid, EFI_GUIDED_SECTION_PROCESSING_REQUIRED, Body).Data;
}

fwvol::Bytes Volume(imagefuzz::InputReader& In, int Depth);

fwvol::Bytes File(imagefuzz::InputReader& In, int Depth) {
  static uint32_t Count = 0;
  EFI_GUID Name = {0x6E1F3C2A, 0x00FE, 0x4C4B, {0x9F, 0, 0, 0, 0, 0, 0, 0}};
  std::memcpy(Name.Data4 + 4, &++Count, 4);
  fwvol::Bytes Sections;
  for (int I = 0, N = 1 + In.Byte() % 3; I < N; ++I) {
    fwvol::Bytes S;
    switch (In.Byte() % 4) {
      case 0: S = fwvol::MakeSection(EFI_SECTION_RAW, In.Take(In.Byte())).Data; break;
      case 1: S = LzmaSection(In); break;
      case 2:
        if (Depth < 2) S = fwvol::MakeSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Volume(In, Depth + 1)).Data;
        break;
      default:
        // A volume inside an LZMA section, compressed here: kept small.
        if (Depth < 2) {
          fwvol::Bytes Inner = fwvol::MakeSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Volume(In, Depth + 1)).Data;
          S = fwvol::MakeGuidedSection(gLzmaCustomDecompressGuid, EFI_GUIDED_SECTION_PROCESSING_REQUIRED,
                                       fwvol::LzmaCompress(Inner, {0x5D, 1u << 16})).Data;
        }
    }
    Sections.resize(fwvol::AlignUp(Sections.size(), 4), 0);
    Sections.insert(Sections.end(), S.begin(), S.end());
  }
  return fwvol::MakeFfs(Name, EFI_FV_FILETYPE_FREEFORM, Sections, 1);
}

fwvol::Bytes Volume(imagefuzz::InputReader& In, int Depth) {
  std::vector<fwvol::Bytes> Files;
  for (int I = 0, N = In.Byte() % 4; I < N; ++I) Files.push_back(File(In, Depth));
  fwvol::VolumeOptions O;
  O.Name = EFI_GUID{0x6E1F3C2A, 0x00F0, 0x4C4B, {0x9F, 0, 0, 0, 0, 0, 0, uint8_t(Depth)}};
  return fwvol::MakeVolume(Files, O);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Bodies();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  imagefuzz::InputReader In{Data, Size};
  fwvol::Bytes Image;
  try {
    for (int I = 0, N = 1 + In.Byte() % 64; I < N && !In.Done(); ++I) {
      if (In.Byte() % 8 == 0) {
        // A run of volume signatures where nothing else is.
        for (size_t J = 0, Run = In.Number(2) % 4096; J < Run; ++J) Image.insert(Image.end(), {'_', 'F', 'V', 'H', 0, 0, 0, 0});
      }
      fwvol::Bytes V = Volume(In, 0);
      Image.insert(Image.end(), V.begin(), V.end());
    }
  } catch (const fwvol::Error&) {
    return 0;  // the input asked for what the builder refuses
  }
  fwvol::ImageTree Tree = fwvol::ReadImage(Image, Budget);
  fwvol::ListText(Tree);
  uint64_t Decoded = 0;
  std::function<void(const std::vector<fwvol::SectionNode>&)> Sum;
  std::function<void(const std::vector<fwvol::VolumeNode>&)> SumVolumes = [&](const std::vector<fwvol::VolumeNode>& Vs) {
    for (const fwvol::VolumeNode& V : Vs)
      for (const fwvol::FileNode& F : V.Files) Sum(F.Sections);
  };
  Sum = [&](const std::vector<fwvol::SectionNode>& Ss) {
    for (const fwvol::SectionNode& S : Ss) {
      Decoded += S.Decoded ? S.Decoded->size() : 0;
      Sum(S.Children);
      SumVolumes(S.Volumes);
    }
  };
  SumVolumes(Tree.Volumes);
  if (Decoded > Budget || Tree.BudgetPeak > Budget ||
      Tree.Volumes.size() > Image.size() / (sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 8) + 1)
    __builtin_trap();
  return 0;
}
