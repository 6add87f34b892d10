#include "Package.h"

#include <algorithm>

#include "Build.h"
#include "Depex.h"
#include "Pi/PiFirmwareFile.h"
#include "Reader.h"
#include "Rebase.h"
#include "TeImage.h"

namespace fwvol {
namespace {

struct TypeInfo {
  const char* Name;
  uint8_t FileType;
  int DepexSection;  // -1: the type takes none
};
const TypeInfo Types[] = {
    {"raw", EFI_FV_FILETYPE_RAW, -1},
    {"freeform", EFI_FV_FILETYPE_FREEFORM, -1},
    {"peim", EFI_FV_FILETYPE_PEIM, EFI_SECTION_PEI_DEPEX},
    {"driver", EFI_FV_FILETYPE_DRIVER, EFI_SECTION_DXE_DEPEX},
    {"smm", EFI_FV_FILETYPE_MM, EFI_SECTION_MM_DEPEX},
    {"app", EFI_FV_FILETYPE_APPLICATION, -1},
    {"fvimage", EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, -1},
    {"pad", EFI_FV_FILETYPE_FFS_PAD, -1},
    // Cores, for the volumes a platform's own tests make.
    {"pei-core", EFI_FV_FILETYPE_PEI_CORE, -1},
    {"dxe-core", EFI_FV_FILETYPE_DXE_CORE, -1},
    {"mm-core", EFI_FV_FILETYPE_MM_CORE, -1},
};

// Images run in place in PEI: their base lands on a multiple of this unless --align says more.
constexpr uint32_t XipImageAlign = 32;

}  // namespace

Bytes BuildFfs(const FfsRequest& R) {
  const TypeInfo* T = nullptr;
  for (const TypeInfo& I : Types)
    if (R.Type == I.Name) T = &I;
  if (!T) throw Error("unknown file type '" + R.Type + "' (raw, freeform, peim, driver, smm, app, fvimage, pad, pei-core, dxe-core, mm-core)");
  if (R.Align && (R.Align & (R.Align - 1))) throw Error("--align must be a power of two");
  if (R.Pe32 && R.Te) throw Error("give --pe32 or --te, not both");
  if (R.Depex && T->DepexSection < 0) throw Error("a " + R.Type + " file takes no dependency expression");
  bool HasImage = R.Pe32 || R.Te;
  if ((R.Type == "peim" || R.Type == "driver" || R.Type == "smm" || R.Type == "app" || R.Type.ends_with("-core")) && !HasImage)
    throw Error("a " + R.Type + " file needs --pe32 or --te");
  if (R.Type == "fvimage" && !R.Fv) throw Error("an fvimage file needs --fv");

  // RAW and pad files hold bytes, not sections.
  if (R.Type == "raw" || R.Type == "pad") {
    if (R.Name || R.Version || HasImage || R.Fv || R.GuidedLzma)
      throw Error("a " + R.Type + " file holds only --raw data, no sections (use --type freeform for a user-interface "
                  "section with raw sections)");
    Bytes Data;
    for (const Bytes& B : R.Raw) Data.insert(Data.end(), B.begin(), B.end());
    return MakeFfs(R.Guid, T->FileType, Data, std::max<uint32_t>(R.Align, 1));
  }

  std::vector<Section> Inner;  // what --guided-lzma compresses
  std::vector<Section> Outer;
  if (R.Depex) {
    Phase P = T->DepexSection == EFI_SECTION_PEI_DEPEX ? Phase::Pei : T->DepexSection == EFI_SECTION_DXE_DEPEX ? Phase::Dxe : Phase::Mm;
    Inner.push_back(MakeSection(uint8_t(T->DepexSection), CompileDepex(*R.Depex, P)));
  }
  uint32_t ImageAlign = R.Align ? R.Align : R.Type == "peim" ? XipImageAlign : 1;
  if (HasImage && R.Type == "peim") {
    const std::string Image = R.ImagePath.empty() ? std::string(R.Pe32 ? "the PE32 image" : "the TE image") : OneLine(R.ImagePath);
    // The first thing wrong with a DXE driver given as a PEI module is its machine.
    te::PeHeaders Pe;
    te::TeImage Te;
    std::optional<uint16_t> Machine;
    if (R.Pe32 && te::ParsePeHeaders(*R.Pe32, Pe).empty()) Machine = Pe.Machine;
    if (R.Te && te::ParseTe(*R.Te, Te).empty()) Machine = Te.Header.Machine;
    if (Machine && *Machine != te::MachineI386)
      throw Error(Image + " cannot be a PEIM: it is built for " + MachineName(*Machine) + ", and the PEI phase runs " +
                  MachineName(te::MachineI386) + " code (a DXE driver is wrapped with --type driver)");
    if (R.Pe32) {
      // A PE32 image in place is its own memory image: its base sits at its section alignment.
      try {
        CheckRunsInPlace(*R.Pe32);
      } catch (const Error& E) {
        throw Error(Image + " cannot be a PEIM: " + E.what());
      }
      ImageAlign = std::max(ImageAlign, InspectImage(EFI_SECTION_PE32, *R.Pe32).SectionAlignment);
    }
  }
  if (R.Pe32) Inner.push_back(MakeImageSection(EFI_SECTION_PE32, *R.Pe32, ImageAlign));
  if (R.Te) Inner.push_back(MakeImageSection(EFI_SECTION_TE, *R.Te, ImageAlign));
  for (const Bytes& B : R.Raw) Inner.push_back(MakeSection(EFI_SECTION_RAW, B));
  if (R.Fv) Inner.push_back(MakeVolumeSection(*R.Fv));
  std::optional<Section> Ui, Version;
  if (R.Name) Ui = MakeUiSection(*R.Name);
  if (R.Version) Version = MakeVersionSection(*R.Version);

  std::vector<Section> All;
  if (R.Type == "freeform") {
    // The order a reader of a firmware file by user-interface name expects.
    if (Ui) All.push_back(*Ui);
    if (Version) Inner.push_back(*Version);
  } else if (Version) {
    Inner.push_back(*Version);
  }
  if (R.GuidedLzma) {
    uint32_t Unused;
    All.push_back(MakeLzmaSection(JoinSections(Inner, Unused)));
  } else {
    All.insert(All.end(), Inner.begin(), Inner.end());
  }
  if (R.Type != "freeform" && Ui) {
    // UI after the image, before the version, unless the version went into the LZMA section.
    auto At = All.end();
    if (Version && !R.GuidedLzma) --At;
    All.insert(At, *Ui);
  }
  uint32_t FileAlign;
  Bytes Data = JoinSections(All, FileAlign);
  return MakeFfs(R.Guid, T->FileType, Data, std::max(FileAlign, std::max<uint32_t>(R.Align, 1)));
}

}  // namespace fwvol
