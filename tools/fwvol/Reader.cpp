/*
 * Turns raw bytes into records in three layers: a volume header, the files behind it, and the
 * sections in a file's body. The records hold offsets and sizes, not the bytes, so a caller keeps
 * the buffer and cuts the data out itself. File offsets count from the volume's start and section
 * offsets from the start of the section list. ReadVolumeHeader must run before ReadFiles, which
 * relies on its checked length, start of files and erase polarity. Broken structure throws an
 * Error, while a wrong checksum only clears a flag.
 */
#include "Reader.h"

#include <algorithm>

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

namespace fwvol {
namespace {

std::string At(uint64_t Offset) { return " at " + Hex(Offset); }

bool AllEqual(View B, uint8_t V) { return std::all_of(B.begin(), B.end(), [V](uint8_t X) { return X == V; }); }

}  // namespace

VolumeView ReadVolumeHeader(View Image, uint64_t Offset) {
  // Offset is compared first so that the subtraction cannot wrap below zero.
  if (Offset > Image.size() || Image.size() - Offset < sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 8)
    throw Error("volume header truncated" + At(Offset));
  const uint8_t* P = &Image[Offset];
  if (Le32(P + 40) != EFI_FVH_SIGNATURE) throw Error("no volume signature" + At(Offset));
  // Other revisions lay the header out differently; cores refuse them too.
  if (P[55] != EFI_FVH_REVISION)
    throw Error("volume" + At(Offset) + " has header revision " + std::to_string(P[55]) + ", not " +
                std::to_string(EFI_FVH_REVISION));
  VolumeView V;
  V.Offset = Offset;
  V.FileSystem = GuidAt(P + 16);
  V.Length = Le64(P + 32);
  V.Attributes = Le32(P + 44);
  V.HeaderLength = Le16(P + 48);
  V.ExtHeaderOffset = Le16(P + 52);
  V.Polarity1 = V.Attributes & EFI_FVB2_ERASE_POLARITY;
  // The attribute field holds the exponent, not the alignment: a field of 4 declares 16 bytes.
  V.Alignment = 1u << ((V.Attributes & EFI_FVB2_ALIGNMENT) >> 16);
  V.KnownFileSystem = SameGuid(V.FileSystem, gEfiFirmwareFileSystem2Guid) || SameGuid(V.FileSystem, gEfiFirmwareFileSystem3Guid);
  uint64_t Room = Image.size() - Offset;
  if (V.Length > Room) throw Error("volume" + At(Offset) + " claims " + Hex(V.Length) + " bytes, only " + Hex(Room) + " follow");
  // The length must be settled before the checksum and the block map read that far. It must be
  // even because the checksum adds 16-bit words.
  if (V.HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 8 || V.HeaderLength > V.Length || V.HeaderLength % 2)
    throw Error("volume" + At(Offset) + " has an impossible header length " + Hex(V.HeaderLength));
  // The stored checksum is part of the sum, so an intact header adds up to zero.
  V.ChecksumOk = Sum16({P, V.HeaderLength}) == 0;
  // Block map: entries up to the {0, 0} terminator, all inside the header, covering the volume.
  uint64_t Covered = 0;
  // The map starts right after the fixed fields, whose last byte is the revision at 55.
  uint64_t E = 56;
  for (;; E += 8) {
    if (E + 8 > V.HeaderLength) throw Error("volume" + At(Offset) + ": block map without its terminator");
    uint32_t N = Le32(P + E), L = Le32(P + E + 4);
    if (N == 0 && L == 0) break;
    if (N == 0 || L == 0) throw Error("volume" + At(Offset) + ": block map entry with a zero count or length");
    // Only the first entry's length is kept; later entries may use another block size.
    if (!V.BlockSize) V.BlockSize = L;
    // Widened before multiplying, as count times length can exceed 32 bits. 16 blocks of 0x1000
    // cover 0x10000 bytes.
    Covered += uint64_t(N) * L;
  }
  if (Covered != V.Length)
    throw Error("volume" + At(Offset) + ": block map covers " + Hex(Covered) + " bytes, the volume is " + Hex(V.Length));
  V.FilesStart = V.HeaderLength;
  if (V.ExtHeaderOffset) {
    uint64_t X = V.ExtHeaderOffset;
    if (X < V.HeaderLength || X + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > V.Length)
      throw Error("volume" + At(Offset) + ": extended header outside the volume");
    uint32_t Size = Le32(P + X + 16);
    if (Size < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || X + Size > V.Length)
      throw Error("volume" + At(Offset) + ": extended header of impossible size " + Hex(Size));
    V.Name = GuidAt(P + X);
    // An extended header moves the first file behind itself: at 0x60 with size 0x14 it ends at
    // 0x74, so files start at 0x78.
    V.FilesStart = AlignUp(X + Size, 8);
  }
  V.FilesStart = AlignUp(V.FilesStart, 8);
  return V;
}

FileView ReadFileAt(View Holder, uint64_t Offset, bool Polarity1) {
  if (Offset > Holder.size() || Holder.size() - Offset < sizeof(EFI_FFS_FILE_HEADER))
    throw Error("file header truncated" + At(Offset));
  const uint8_t* P = &Holder[Offset];
  FileView F;
  F.Offset = Offset;
  F.Name = GuidAt(P);
  F.Type = P[18];
  F.Attributes = P[19];
  F.State = P[23];
  F.Checksum = P[17];
  // With polarity 1, erased bits are ones and a state is set by clearing them. A raw 0xF8 becomes
  // 0x07, so later tests need not know the polarity.
  F.StateBits = Polarity1 ? uint8_t(~F.State) : F.State;
  F.HeaderSize = sizeof(EFI_FFS_FILE_HEADER);
  F.Size = Le24(P + 20);
  // A large file has a longer header with a 64-bit size at offset 24, which replaces the 24-bit
  // one. The longer header needs its own bounds check before that size is read.
  if (F.Attributes & FFS_ATTRIB_LARGE_FILE) {
    F.HeaderSize = sizeof(EFI_FFS_FILE_HEADER2);
    if (Holder.size() - Offset < F.HeaderSize) throw Error("large file header truncated" + At(Offset));
    F.Size = Le64(P + 24);
  }
  if (F.Size < F.HeaderSize) throw Error("file " + FormatGuid(F.Name) + At(Offset) + " has an impossible size " + Hex(F.Size));
  if (F.Size > Holder.size() - Offset)
    throw Error("file " + FormatGuid(F.Name) + At(Offset) + " claims " + Hex(F.Size) + " bytes, only " +
                Hex(Holder.size() - Offset) + " follow");
  // The data checksum (byte 17) and the state (byte 23) count as zero in the header checksum, so
  // both are taken out of the sum.
  F.HeaderChecksumOk = uint8_t(Sum8({P, F.HeaderSize}) - P[17] - P[23]) == 0;
  // With the attribute set, the body and byte 17 add up to zero modulo 256: a body sum of 0x30
  // needs 0xD0. Without it, the byte must hold the fixed value and the body goes unchecked.
  if (F.Attributes & FFS_ATTRIB_CHECKSUM)
    F.DataChecksumOk = uint8_t(Sum8({P + F.HeaderSize, F.Size - F.HeaderSize}) + P[17]) == 0;
  else
    F.DataChecksumOk = P[17] == FFS_FIXED_CHECKSUM;
  return F;
}

// No file state uses bit 7, so that bit being set means the unused bits are ones, which is
// polarity 1. Input too short to have a state byte is passed on for ReadFileAt to refuse.
FileView ReadFfs(View File) {
  // A lone file carries the state of either polarity; its bits decide which.
  FileView F = ReadFileAt(File, 0, File.size() >= 24 && (File[23] & 0x80));
  if (F.Size != File.size())
    throw Error("file " + FormatGuid(F.Name) + " says it has " + Hex(F.Size) + " bytes, the input has " + Hex(File.size()));
  return F;
}

std::vector<FileView> ReadFiles(View Volume, const VolumeView& V, uint64_t* FreeStart, bool* FreeClean,
                                std::string* Problem, DecodeBudget* Budget) {
  std::vector<FileView> Files;
  View Body = Volume.subspan(0, V.Length);
  uint8_t Erase = V.Polarity1 ? 0xFF : 0x00;
  uint64_t Cursor = V.FilesStart;
  // A whole header's worth of erase bytes marks the start of free space; a remainder too small for
  // a header also ends the walk.
  while (Cursor + sizeof(EFI_FFS_FILE_HEADER) <= V.Length && !AllEqual(Body.subspan(Cursor, sizeof(EFI_FFS_FILE_HEADER)), Erase)) {
    FileView F;
    try {
      F = ReadFileAt(Body, Cursor, V.Polarity1);
    } catch (const Error& E) {
      if (!Problem) throw;
      // Nothing after a file of unknown size can be found; what came before still stands.
      *Problem = E.what();
      if (FreeStart) *FreeStart = Cursor;
      if (FreeClean) *FreeClean = false;
      return Files;
    }
    // Stands outside the try block so that a LimitError reaches the caller even when Problem is
    // given, instead of being recorded as a malformed file.
    if (Budget) Budget->TakeRecords(sizeof F);
    Files.push_back(F);
    // ReadFileAt refuses a size below the header's, so the cursor moves forward each time. A file
    // of 0x1D bytes at 0x48 ends at 0x65 and the next starts at 0x68.
    Cursor = AlignUp(Cursor + F.Size, 8);
  }
  // Rounding up can carry the cursor past the volume's end, where subspan would be out of range.
  Cursor = std::min<uint64_t>(Cursor, V.Length);
  if (FreeStart) *FreeStart = Cursor;
  if (FreeClean) *FreeClean = AllEqual(Body.subspan(Cursor), Erase);
  return Files;
}

// Lists one level only. A caller that opens an encapsulated section passes its own Depth, which is
// what bounds the nesting.
std::vector<SectionView> ReadSections(View Data, int Depth, DecodeBudget* Budget) {
  if (Depth > MaxNesting) throw Error("sections nest deeper than " + std::to_string(MaxNesting));
  std::vector<SectionView> Out;
  uint64_t Cursor = 0;
  while (Cursor < Data.size()) {
    if (Data.size() - Cursor < 4) throw Error("section header truncated" + At(Cursor));
    const uint8_t* P = &Data[Cursor];
    SectionView S;
    S.Offset = Cursor;
    S.Type = P[3];
    S.Size = Le24(P);
    S.HeaderSize = 4;
    // All ones in the 24-bit size means that the real size follows as 32 bits.
    if (S.Size == 0xFFFFFF) {
      if (Data.size() - Cursor < 8) throw Error("large section header truncated" + At(Cursor));
      S.Size = Le32(P + 4);
      S.HeaderSize = 8;
    }
    if (S.Size < S.HeaderSize || S.Size > Data.size() - Cursor)
      throw Error("section" + At(Cursor) + " has an impossible size " + Hex(S.Size));
    if (S.Type == EFI_SECTION_GUID_DEFINED) {
      if (S.Size < S.HeaderSize + 20) throw Error("GUID-defined section" + At(Cursor) + " too small for its header");
      S.Guid = GuidAt(P + S.HeaderSize);
      uint16_t DataOffset = Le16(P + S.HeaderSize + 16);
      S.GuidAttributes = Le16(P + S.HeaderSize + 18);
      if (DataOffset < S.HeaderSize + 20 || DataOffset > S.Size)
        throw Error("GUID-defined section" + At(Cursor) + " has an impossible data offset " + Hex(DataOffset));
      // From here the header reaches to the payload, so Offset + HeaderSize finds the data for
      // every section type.
      S.HeaderSize = DataOffset;
    }
    if (Budget) Budget->TakeRecords(sizeof S);
    Out.push_back(S);
    // The last section needs no padding: a cursor rounded past the end simply stops the loop.
    Cursor = AlignUp(Cursor + S.Size, 4);
  }
  return Out;
}

// A file marked for update still counts as live, since its data stays valid until it is deleted.
bool IsLive(const FileView& F) {
  return (F.StateBits & EFI_FILE_DATA_VALID) && !(F.StateBits & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID));
}

// Text behind the first NUL is ignored; input that ends without one throws, even when it is empty.
std::string Utf16Text(View B) {
  std::string S;
  for (size_t I = 0; I + 1 < B.size(); I += 2) {
    uint16_t C = Le16(&B[I]);
    if (C == 0) return S;
    S += C >= 0x20 && C < 0x7F ? char(C) : '?';
  }
  throw Error("string without its terminating NUL");
}

std::string UiNameOf(View File, const FileView& F) {
  if (F.Type == EFI_FV_FILETYPE_RAW || F.Type == EFI_FV_FILETYPE_FFS_PAD) return "";  // bytes, not sections
  // The name only serves as a label, so sections that do not read give no name rather than an
  // error.
  try {
    View Data = File.subspan(F.HeaderSize, F.Size - F.HeaderSize);
    for (const SectionView& S : ReadSections(Data, 0))
      if (S.Type == EFI_SECTION_USER_INTERFACE) return Utf16Text(Data.subspan(S.Offset + S.HeaderSize, S.Size - S.HeaderSize));
  } catch (const Error&) {
  }
  return "";
}

std::string FileLabel(View Holder, const FileView& F, const std::string& Path) {
  std::string Ui = UiNameOf(Holder.subspan(F.Offset, F.Size), F);
  std::string Guid = FormatGuid(F.Name);
  if (Path.empty()) return Ui.empty() ? Guid : "\"" + Ui + "\" (" + Guid + ")";
  return OneLine(Path) + " (" + (Ui.empty() ? "" : "\"" + Ui + "\", ") + Guid + ")";
}

}  // namespace fwvol
