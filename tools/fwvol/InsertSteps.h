// The steps of an insertion, each a question of its own: where files go when one changes size
// (Layout.cpp), whether a file can run in a volume (Compatibility.cpp), and how the PEI a priori
// file grows (Apriori.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Insert.h"
#include "Reader.h"

namespace fwvol {

// What one insertion carries through the walk of the image.
struct Insertion {
  EFI_GUID Target;
  bool Force;  // a file that cannot run in the volume is a warning, not a refusal
  const std::vector<Bytes>& Files;
  std::optional<uint64_t> Base;
  InsertReport& Report;
  std::string Where;  // what is being rewritten, for messages: " in the PEI volume of ...", " of file ... in ..."
  std::string TargetLabel;  // the volume the files go into, once found: "the PEI volume of ..."
  DecodeBudget Budget;
  const std::vector<EFI_GUID>& Apriori;
  const InsertNames& Names;

  // File I of Files, read as N, as messages name it.
  std::string Label(size_t I, const FileView& N) const {
    return FileLabel(Files[I], N, I < Names.Files.size() ? Names.Files[I] : "");
  }
};

// The file at index I of the volume now has the bytes NewFile: places it and keeps every
// following file where it was, pad files excepted, which are made anew to fill the gaps.
Bytes Relayout(View Volume, const VolumeView& V, const std::vector<FileView>& Files, size_t I, const Bytes& NewFile,
               uint64_t FreeStart, bool FreeClean);

// The volume with the file at index I (an a priori file, which cores find by name wherever it
// lies) replaced by NewFile at the start of the free space; its old place and the pad files right
// behind it become one pad file, so every other file keeps its bytes and its place.
Bytes MoveToFreeSpace(View Volume, const VolumeView& V, const std::vector<FileView>& Files, size_t I,
                      const Bytes& NewFile, uint64_t FreeStart, bool FreeClean, const std::string& Why, Insertion& C);

// The dispatcher that runs a file of this type: PEI's, DXE's (with SMM and standalone MM), or
// none in particular (data, volumes, the combined PEIM and driver).
enum class Runs { Either, Pei, Dxe };

// What runs the files already in a volume: the phase when they all belong to one, and the
// machine of its core, or else of its first image of that phase.
struct VolumeCharacter {
  Runs P = Runs::Either;
  std::optional<uint16_t> Machine;
  std::string MachineFrom;  // which file the machine was read from
};
VolumeCharacter CharacterOf(View Volume, const std::vector<FileView>& Files, Insertion& C);
// The phase of a volume's live files when they all belong to one.
Runs PhaseOfVolume(const std::vector<FileView>& Files);
// A volume as messages name it: "the PEI volume of OVMF.fd (GUID)", "the volume (GUID)".
std::string VolumeLabel(const VolumeView& V, Runs Phase, const std::string& ImagePath);

// A file the volume's dispatcher would never run, or whose code the volume's phase cannot
// execute, is refused; with Force it goes in with a warning.
// Label names the file in messages (see FileLabel).
void CheckRunsThere(const Bytes& File, const FileView& N, const std::string& Label, const VolumeCharacter& V,
                    Insertion& C);

// The volume with C.Apriori appended to its PEI a priori file. It grows where it lies when the
// files after it can stay in place (into pad files or the free space behind it); otherwise it
// moves to the free space.
Bytes GrowApriori(View Volume, const VolumeView& V, const std::vector<FileView>& Files, uint64_t FreeStart,
                  bool FreeClean, Insertion& C);

}  // namespace fwvol
