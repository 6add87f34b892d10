// Whether a file can run in the volume it is inserted into: the phase whose dispatcher looks
// there, the machine that phase executes.
#include "InsertSteps.h"

#include <filesystem>

#include "Pi/PiFirmwareFile.h"
#include "TeImage.h"

namespace fwvol {
namespace {

Runs PhaseOf(uint8_t Type) {
  switch (Type) {
    case EFI_FV_FILETYPE_PEI_CORE:
    case EFI_FV_FILETYPE_PEIM: return Runs::Pei;
    case EFI_FV_FILETYPE_DXE_CORE:
    case EFI_FV_FILETYPE_DRIVER:
    case EFI_FV_FILETYPE_APPLICATION:
    case EFI_FV_FILETYPE_MM:
    case EFI_FV_FILETYPE_COMBINED_MM_DXE:
    case EFI_FV_FILETYPE_MM_CORE:
    case EFI_FV_FILETYPE_MM_STANDALONE:
    case EFI_FV_FILETYPE_MM_CORE_STANDALONE: return Runs::Dxe;
    default: return Runs::Either;
  }
}
const char* PhaseName(Runs P) { return P == Runs::Pei ? "PEI" : "DXE"; }

// The machine of the PE32 or TE image in a file's sections (looked for inside an LZMA section too).
std::optional<uint16_t> MachineOf(View Data, DecodeBudget& Budget, int Depth = 0) {
  if (Depth > 1) return std::nullopt;
  for (const SectionView& S : ReadSections(Data, Depth)) {
    View Body = Data.subspan(S.Offset + S.HeaderSize, S.Size - S.HeaderSize);
    if (S.Type == EFI_SECTION_TE && Body.size() >= 4) return Le16(&Body[2]);
    if (S.Type == EFI_SECTION_PE32) {
      te::PeHeaders H;
      if (te::ParsePeHeaders(Body, H).empty()) return H.Machine;
      return std::nullopt;
    }
    if (S.Type == EFI_SECTION_GUID_DEFINED && SameGuid(S.Guid, gLzmaCustomDecompressGuid))
      return MachineOf(LzmaDecompress(Body, Budget), Budget, Depth + 1);
  }
  return std::nullopt;
}

}  // namespace

Runs PhaseOfVolume(const std::vector<FileView>& Files) {
  bool Pei = false, Dxe = false;
  for (const FileView& F : Files) {
    if (!IsLive(F)) continue;
    Pei = Pei || PhaseOf(F.Type) == Runs::Pei;
    Dxe = Dxe || PhaseOf(F.Type) == Runs::Dxe;
  }
  return Pei == Dxe ? Runs::Either : Pei ? Runs::Pei : Runs::Dxe;
}

std::string VolumeLabel(const VolumeView& V, Runs Phase, const std::string& ImagePath) {
  std::string Text = Phase == Runs::Either ? "the volume" : std::string("the ") + PhaseName(Phase) + " volume";
  if (!ImagePath.empty()) Text += " of " + OneLine(std::filesystem::path(ImagePath).filename().string());
  return Text + " (" + (V.Name ? FormatGuid(*V.Name) : std::string("unnamed")) + ")";
}

VolumeCharacter CharacterOf(View Volume, const std::vector<FileView>& Files, Insertion& C) {
  VolumeCharacter V;
  V.P = PhaseOfVolume(Files);
  if (V.P == Runs::Either) return V;
  const uint8_t Core = V.P == Runs::Pei ? EFI_FV_FILETYPE_PEI_CORE : EFI_FV_FILETYPE_DXE_CORE;
  for (bool CoreOnly : {true, false})
    for (const FileView& F : Files) {
      if (V.Machine || !IsLive(F) || PhaseOf(F.Type) != V.P || (CoreOnly && F.Type != Core)) continue;
      V.Machine = MachineOf(Volume.subspan(F.Offset + F.HeaderSize, F.Size - F.HeaderSize), C.Budget);
      if (V.Machine) V.MachineFrom = std::string("its ") + FileTypeName(F.Type) + " " + FileLabel(Volume, F);
    }
  return V;
}

void CheckRunsThere(const Bytes& File, const FileView& N, const std::string& Label, const VolumeCharacter& V,
                    Insertion& C) {
  auto Mismatch = [&](const std::string& Why) {
    std::string Text = "file " + Label + " cannot run" + C.Where + ": " + Why;
    if (!C.Force) throw Error(Text + "; --force inserts it anyway");
    C.Report.Lines.push_back("warning: " + Text);
  };
  const Runs P = PhaseOf(N.Type);
  if (V.P == Runs::Either || P == Runs::Either) return;
  if (P != V.P)
    return Mismatch(std::string("its type is ") + FileTypeName(N.Type) + ", of the " + PhaseName(P) + " phase, and the volume holds " +
                    PhaseName(V.P) + "-phase files only, where the " + PhaseName(P) + " dispatcher never looks");
  auto Machine = MachineOf(View(File).subspan(N.HeaderSize, N.Size - N.HeaderSize), C.Budget);
  if (Machine && V.Machine && *Machine != *V.Machine)
    Mismatch("it is built for " + MachineName(*Machine) + ", and the volume's " + PhaseName(V.P) + " phase runs " +
             MachineName(*V.Machine) + " (" + V.MachineFrom + ")");
}

}  // namespace fwvol
