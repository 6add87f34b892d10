// Keeping files in place when one in front of them changes size.
#include "InsertSteps.h"

#include <algorithm>

#include "Build.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

namespace fwvol {

// Works on a copy of the volume, with Cursor marking the end of what is already settled. A file at
// 0x100 that grows from 0x40 to 0x70 bytes puts Cursor at 0x170; if the next file that is not
// padding lies at 0x200, the 0x90 bytes between become a new pad file.
Bytes Relayout(View Volume, const VolumeView& V, const std::vector<FileView>& Files, size_t I, const Bytes& NewFile,
               uint64_t FreeStart, bool FreeClean) {
  uint8_t Erase = V.Polarity1 ? 0xFF : 0x00;
  Bytes Out(Volume.begin(), Volume.begin() + V.Length);
  uint64_t At = Files[I].Offset;
  if (At + NewFile.size() > V.Length)
    throw Error("the rewritten file " + FileLabel(Volume, Files[I]) + " no longer fits its volume");
  uint64_t OldEnd = At + Files[I].Size;
  // The old range is erased first, so a file that shrinks leaves none of its former bytes behind.
  std::fill(Out.begin() + At, Out.begin() + OldEnd, Erase);
  std::copy(NewFile.begin(), NewFile.end(), Out.begin() + At);
  uint64_t Cursor = At + NewFile.size();
  for (size_t J = I + 1; J < Files.size(); ++J) {
    const FileView& F = Files[J];
    // Cursor stays put here, so a run of pad files merges into one gap, filled when the next kept
    // file is reached.
    if (F.Type == EFI_FV_FILETYPE_FFS_PAD && IsLive(F)) {
      // The grown file may already reach into it: only what lies past the file is erased.
      uint64_t From = std::max(Cursor, F.Offset), End = F.Offset + F.Size;
      if (From < End) std::fill(Out.begin() + From, Out.begin() + End, Erase);
      continue;
    }
    uint64_t Next = AlignUp(Cursor, 8);
    if (Next > F.Offset)
      throw Error("file " + FileLabel(Volume, F) + " follows the rewritten file and would have to move; it may run in place");
    std::fill(Out.begin() + Cursor, Out.begin() + Next, Erase);
    if (Next < F.Offset) {
      // Even an empty pad file needs its 24-byte header, so a gap of 8 or 16 bytes cannot be
      // described and is refused.
      if (F.Offset - Next < sizeof(EFI_FFS_FILE_HEADER))
        throw Error("a gap of " + std::to_string(F.Offset - Next) + " bytes before file " + FileLabel(Volume, F) +
                    " is too small for a pad file");
      Bytes Pad = MakePadFile(F.Offset - Next, V.Polarity1);
      std::copy(Pad.begin(), Pad.end(), Out.begin() + Next);
    }
    Cursor = F.Offset + F.Size;
  }
  if (Cursor > FreeStart && !FreeClean) throw Error("the free space of the volume holds data; it cannot grow into it");
  // When live pad files came last, Cursor stops short of FreeStart, and the space they held is
  // erased and joins the free space.
  if (Cursor < FreeStart) std::fill(Out.begin() + Cursor, Out.begin() + FreeStart, Erase);
  else if (Cursor < V.Length) std::fill(Out.begin() + Cursor, Out.begin() + AlignUp(Cursor, 8), Erase);
  return Out;
}

Bytes MoveToFreeSpace(View Volume, const VolumeView& V, const std::vector<FileView>& Files, size_t I,
                      const Bytes& NewFile, uint64_t FreeStart, bool FreeClean, const std::string& Why, Insertion& C) {
  const FileView& A = Files[I];
  // The size field of a plain FFS header has 24 bits, so a file above 0xFFFFFF bytes is placed
  // with the larger header in mind.
  uint32_t HeaderSize = NewFile.size() > 0xFFFFFF ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  uint64_t At = PlaceFile(FreeStart, HeaderSize, FileAlignmentOf(A.Attributes));
  if (!FreeClean || At + NewFile.size() > V.Length)
    throw Error("the PEI a priori file cannot grow where it lies (" + Why + ") and the volume has no room for it: it needs " +
                Hex(NewFile.size()) + " bytes, the free space " + (FreeClean ? Hex(V.Length - FreeStart) : "holds data"));
  uint8_t Erase = V.Polarity1 ? 0xFF : 0x00;
  Bytes Out(Volume.begin(), Volume.begin() + V.Length);
  // A file at 0x48 of 0x2C bytes ends at 0x74, rounded up to 0x78. With a live pad file from there
  // to 0x100, End becomes 0x100 and one pad file of 0xB8 bytes covers it all. The first file of
  // another kind ends the run.
  uint64_t End = AlignUp(A.Offset + A.Size, 8);
  for (size_t J = I + 1; J < Files.size() && Files[J].Type == EFI_FV_FILETYPE_FFS_PAD && IsLive(Files[J]); ++J)
    End = AlignUp(Files[J].Offset + Files[J].Size, 8);
  End = std::min(End, FreeStart);
  std::fill(Out.begin() + A.Offset, Out.begin() + End, Erase);
  Bytes Pad = MakePadFile(End - A.Offset, V.Polarity1);
  std::copy(Pad.begin(), Pad.end(), Out.begin() + A.Offset);
  uint64_t Start = AlignUp(FreeStart, 8);
  std::fill(Out.begin() + FreeStart, Out.begin() + Start, Erase);
  // Alignment can push the file past the start of the free space. The gap must be a pad file,
  // because a reader steps from file to file and takes erased bytes for the end of the files.
  if (At > Start) {
    Bytes Gap = MakePadFile(At - Start, V.Polarity1);
    std::copy(Gap.begin(), Gap.end(), Out.begin() + Start);
  }
  std::copy(NewFile.begin(), NewFile.end(), Out.begin() + At);
  C.Report.Lines.push_back("moved the PEI a priori file from " + Hex(A.Offset) + " to " + Hex(At) + C.Where +
                           ": it could not grow where it lies (" + Why + ")");
  return Out;
}

}  // namespace fwvol
