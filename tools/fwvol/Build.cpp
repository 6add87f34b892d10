/*
 * Builds firmware images from the inside out: bodies become sections, JoinSections lines these up
 * into file data, MakeFfs wraps the data in a file, and MakeVolume places files behind a volume
 * header. Alignment travels upward with the bytes, from section to file attributes to the volume's
 * own alignment. Checksums are computed after the fields they cover, so a later change to those
 * fields needs a new seal; a file's state byte is the exception. Input that cannot be represented
 * throws Error.
 */
#include "Build.h"

#include <algorithm>

#include "Lzma.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "Tree.h"
#include "Rebase.h"

namespace fwvol {
namespace {

// The largest 24-bit size. In a section's size field it marks that a 32-bit size follows, so a
// section of exactly this size needs the large header; a file flags this in its attributes and may
// still be small at this size.
constexpr uint32_t MaxSmallSize = 0xFFFFFF;

// ExtraHeader bytes are left zero after the common header for the caller to fill, and HeaderSize
// returns both together. With no extra header, a body of 0xFFFFFB bytes would total 0xFFFFFF, so
// it gets the 8-byte header and a total of 0x1000003.
Bytes WithHeader(uint8_t Type, uint32_t ExtraHeader, View Body, uint32_t& HeaderSize) {
  uint64_t Small = 4 + uint64_t(ExtraHeader) + Body.size();
  bool Large = Small >= MaxSmallSize;
  HeaderSize = (Large ? 8 : 4) + ExtraHeader;
  uint64_t Total = uint64_t(HeaderSize) + Body.size();
  if (Total > UINT32_MAX) throw Error("section larger than 4 GiB");
  Bytes Out(Total);
  Out[3] = Type;
  if (Large) {
    Put24(&Out[0], MaxSmallSize);
    Put32(&Out[4], uint32_t(Total));
  } else {
    Put24(&Out[0], uint32_t(Total));
  }
  std::copy(Body.begin(), Body.end(), Out.begin() + HeaderSize);
  return Out;
}

Bytes Utf16(const std::string& Text) {
  Bytes Out;
  // The unsigned type makes bytes above 0x7F compare as 0x80 or more even where char is signed.
  for (unsigned char C : Text) {
    if (C >= 0x80) throw Error("only ASCII names and versions are written: '" + Text + "'");
    Out.push_back(C);
    Out.push_back(0);
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

bool IsPowerOfTwo(uint64_t V) { return V && !(V & (V - 1)); }

}  // namespace

uint32_t Section::HeaderSize() const {
  uint32_t H = Le24(&Data[0]) == MaxSmallSize ? 8 : 4;
  // A GUID-defined section stores its own data offset, just after the 16-byte GUID.
  if (Data[3] == EFI_SECTION_GUID_DEFINED) return Le16(&Data[H + 16]);
  if (Data[3] == EFI_SECTION_VERSION) return H;
  return H;
}

Section MakeSection(uint8_t Type, View Body) {
  uint32_t H;
  return {WithHeader(Type, 0, Body, H), 1, 0};
}

Section MakeUiSection(const std::string& Name) { return MakeSection(EFI_SECTION_USER_INTERFACE, Utf16(Name)); }

// The build number is written as the first two bytes of the body, so HeaderSize does not count it.
Section MakeVersionSection(const std::string& Version, uint16_t BuildNumber) {
  Bytes Body(2);
  Put16(Body.data(), BuildNumber);
  Bytes Text = Utf16(Version);
  Body.insert(Body.end(), Text.begin(), Text.end());
  return MakeSection(EFI_SECTION_VERSION, Body);
}

Section MakeGuidedSection(const EFI_GUID& Guid, uint16_t Attributes, View Body) {
  uint32_t H;
  Bytes Out = WithHeader(EFI_SECTION_GUID_DEFINED, 20, Body, H);
  // The 20 extra bytes are the GUID, a 16-bit data offset and 16-bit attributes. The common header
  // before them is 4 or 8 bytes, which makes the data offset 24 or 28.
  uint32_t Common = H - 20;
  PutGuid(&Out[Common], Guid);
  Put16(&Out[Common + 16], uint16_t(H));
  Put16(&Out[Common + 18], Attributes);
  return {std::move(Out), 1, 0};
}

Section MakeLzmaSection(View PlainSections) {
  return MakeGuidedSection(gLzmaCustomDecompressGuid, EFI_GUIDED_SECTION_PROCESSING_REQUIRED, LzmaCompress(PlainSections));
}

Section MakeImageSection(uint8_t Type, View Image, uint32_t Align) {
  Section S = MakeSection(Type, Image);
  S.Align = Align;
  if (Type == EFI_SECTION_TE) {
    ImageInfo Info = InspectImage(EFI_SECTION_TE, Image);
    // For a TE image, the point to be aligned is BaseOffset away from the start of the body; other
    // types keep the anchor at the body's first byte.
    S.Anchor = Info.BaseOffset;
  }
  return S;
}

Section MakeVolumeSection(View Volume) {
  if (Volume.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || Le32(&Volume[40]) != EFI_FVH_SIGNATURE)
    throw Error("the volume image is no firmware volume");
  uint32_t Log2 = (Le32(&Volume[44]) & EFI_FVB2_ALIGNMENT) >> 16;
  Section S = MakeSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Volume);
  // The header holds the alignment as a power of two. It is kept between 8 bytes and 16 MiB, the
  // largest step FileAlignmentFor accepts.
  S.Align = std::max<uint32_t>(8, Log2 > 24 ? 1u << 24 : 1u << Log2);
  return S;
}

// Joins sections on 4-byte boundaries, putting raw padding sections before those that need more.
// FileAlign returns the largest such alignment; the offsets only hold in memory if the file's data
// starts at a multiple of it, so it belongs in MakeFfs's Align.
Bytes JoinSections(const std::vector<Section>& Sections, uint32_t& FileAlign) {
  FileAlign = 1;
  Bytes Out;
  for (const Section& S : Sections) {
    if (!IsPowerOfTwo(S.Align)) throw Error("alignment " + std::to_string(S.Align) + " is not a power of two");
    Out.resize(AlignUp(Out.size(), 4), 0);
    if (S.Align > 4) {
      FileAlign = std::max(FileAlign, S.Align);
      auto Misplaced = [&](uint64_t At) {
        int64_t Anchor = int64_t(At) + int64_t(S.HeaderSize()) + S.Anchor;
        // The anchor can be negative, and the remainder in C++ then is too; adding Align and
        // reducing again brings it into 0 to Align - 1.
        return ((Anchor % int64_t(S.Align)) + S.Align) % S.Align;
      };
      // Padding moves the section in steps of 4, so without this check the search below would
      // never end.
      if (Misplaced(Out.size()) % 4) throw Error("an image whose base cannot be aligned in steps of 4 bytes");
      if (Misplaced(Out.size())) {
        uint64_t Pad = 4;
        while (Misplaced(Out.size() + Pad)) Pad += 4;
        // The pad's own 4-byte header counts toward Pad. For a section at offset 0 with a 4-byte
        // header and alignment 16, Pad becomes 12: a header and 8 zero bytes, which puts the body
        // at 16.
        Section P = MakeSection(EFI_SECTION_RAW, Bytes(Pad - 4, 0));
        Out.insert(Out.end(), P.Data.begin(), P.Data.end());
      }
    }
    Out.insert(Out.end(), S.Data.begin(), S.Data.end());
  }
  return Out;
}

// Rounds up to an alignment that file attributes can express: 8 becomes 16, and 8192 becomes
// 32768. From 128 KiB on, each power of two is available.
uint32_t FileAlignmentFor(uint32_t Align) {
  static const uint32_t Steps[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  for (uint32_t S : Steps)
    if (Align <= S) return S;
  for (uint32_t S = 1u << 17; S <= 1u << 24; S <<= 1)
    if (Align <= S) return S;
  throw Error("file alignment above 16 MiB");
}

uint32_t FileAlignmentOf(uint8_t Attributes) {
  static const uint32_t Steps[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  uint32_t Code = (Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  // The second alignment bit selects another range for the same 3-bit code, from 128 KiB at code 0
  // to 16 MiB at code 7.
  return Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2 ? 1u << (17 + Code) : Steps[Code];
}

uint8_t StateFor(bool Polarity1) { return Polarity1 ? uint8_t(~StateValid) : StateValid; }

// Makes the header bytes sum to zero with the data checksum and state taken as zero. The state can
// therefore change later without resealing, but other header changes need a new call, as do data
// changes when the checksum attribute is set.
void SealFfs(uint8_t* P, uint64_t Size, uint32_t HeaderSize) {
  P[16] = 0;
  P[17] = 0;
  uint8_t State = P[23];
  P[23] = 0;
  P[16] = uint8_t(-Sum8({P, HeaderSize}));
  P[23] = State;
  P[17] = P[19] & FFS_ATTRIB_CHECKSUM ? uint8_t(-Sum8({P + HeaderSize, Size - HeaderSize})) : FFS_FIXED_CHECKSUM;
}

Bytes MakeFfs(const EFI_GUID& Name, uint8_t Type, View Data, uint32_t Align, bool DataChecksum) {
  uint32_t A = FileAlignmentFor(Align);
  uint8_t Attributes = DataChecksum ? FFS_ATTRIB_CHECKSUM : 0;
  uint32_t Code = 0;
  if (A >= (1u << 17)) {
    Attributes |= FFS_ATTRIB_DATA_ALIGNMENT_2;
    while ((1u << (17 + Code)) < A) ++Code;
  } else {
    while (FileAlignmentOf(uint8_t(Code << 3)) < A) ++Code;
  }
  Attributes |= uint8_t(Code << 3);
  bool Large = sizeof(EFI_FFS_FILE_HEADER) + Data.size() > MaxSmallSize;
  uint32_t H = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  uint64_t Size = H + Data.size();
  Bytes Out(Size);
  PutGuid(&Out[0], Name);
  Out[18] = Type;
  Out[19] = uint8_t(Attributes | (Large ? FFS_ATTRIB_LARGE_FILE : 0));
  if (Large) Put64(&Out[24], Size);
  else Put24(&Out[20], uint32_t(Size));
  // The volume's polarity is not known here, so whoever places the file must set this byte to
  // match, as MakeVolume does.
  Out[23] = StateFor(true);
  std::copy(Data.begin(), Data.end(), Out.begin() + H);
  SealFfs(Out.data(), Size, H);
  return Out;
}

Bytes MakePadFile(uint64_t Size, bool Polarity1) {
  if (Size < sizeof(EFI_FFS_FILE_HEADER) || Size > MaxSmallSize) throw Error("pad file of impossible size " + Hex(Size));
  Bytes Out(Size, Polarity1 ? 0xFF : 0x00);
  std::fill(Out.begin(), Out.begin() + 16, 0xFF);
  Out[18] = EFI_FV_FILETYPE_FFS_PAD;
  Out[19] = 0;
  Put24(&Out[20], uint32_t(Size));
  Out[23] = StateFor(Polarity1);
  SealFfs(Out.data(), Size, sizeof(EFI_FFS_FILE_HEADER));
  return Out;
}

// Returns where the file header goes so that the data after it is aligned, leaving either no gap
// or one that can hold a pad file's 24-byte header. With cursor 112, header 24 and alignment 16,
// the first fit is 120; its gap of 8 is too small, so the result is 136.
uint64_t PlaceFile(uint64_t Cursor, uint32_t HeaderSize, uint32_t Align) {
  uint64_t Start = AlignUp(Cursor, 8);
  uint64_t A = std::max<uint32_t>(Align, 8);
  uint64_t At = AlignUp(Start + HeaderSize, A) - HeaderSize;
  while (At != Start && At - Start < sizeof(EFI_FFS_FILE_HEADER)) At += A;
  return At;
}

void SealVolumeHeader(uint8_t* Volume, uint16_t HeaderLength) {
  // The old checksum must be zero while summing, or it would count in the new one.
  Put16(Volume + 50, 0);
  Put16(Volume + 50, uint16_t(-Sum16({Volume, HeaderLength})));
}

Bytes MakeVolume(const std::vector<Bytes>& Files, const VolumeOptions& O) {
  if (!IsPowerOfTwo(O.BlockSize) || O.BlockSize < 512) throw Error("block size must be a power of two of 512 or more");
  constexpr uint16_t HeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  uint8_t Erase = O.Polarity1 ? 0xFF : 0x00;
  bool Large = false;
  uint32_t MaxAlign = 8;
  std::vector<FileView> Views;
  for (const Bytes& F : Files) {
    Views.push_back(ReadFfs(F));
    // One file with the long header is enough to make the whole volume use the version 3 file
    // system GUID.
    Large |= Views.back().HeaderSize == sizeof(EFI_FFS_FILE_HEADER2);
    MaxAlign = std::max(MaxAlign, FileAlignmentOf(Views.back().Attributes));
  }
  for (size_t I = 0; I < Views.size(); ++I)
    for (size_t J = 0; J < I; ++J)
      if (SameGuid(Views[I].Name, Views[J].Name) && Views[I].Type != EFI_FV_FILETYPE_FFS_PAD)
        throw Error("file " + FormatGuid(Views[I].Name) + " is given twice");

  // The extended header sits in a pad file, so that walkers that start at the header's end
  // step over it as over any pad file.
  Bytes Image(HeaderLength, Erase);
  Bytes ExtPad = MakePadFile(sizeof(EFI_FFS_FILE_HEADER) + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER), O.Polarity1);
  PutGuid(&ExtPad[24], O.Name);
  // Offset 40 is the size field, right after the 16-byte name that starts at the pad file's data.
  Put32(&ExtPad[40], sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER));
  SealFfs(ExtPad.data(), ExtPad.size(), sizeof(EFI_FFS_FILE_HEADER));
  Image.insert(Image.end(), ExtPad.begin(), ExtPad.end());

  std::vector<uint64_t> Placed;
  for (size_t I = 0; I < Files.size(); ++I) {
    uint64_t At = PlaceFile(Image.size(), Views[I].HeaderSize, FileAlignmentOf(Views[I].Attributes));
    if (At > AlignUp(Image.size(), 8)) {
      uint64_t Cursor = AlignUp(Image.size(), 8);
      Image.resize(Cursor, Erase);
      Bytes Pad = MakePadFile(At - Cursor, O.Polarity1);
      Image.insert(Image.end(), Pad.begin(), Pad.end());
    }
    Image.resize(At, Erase);
    Image.insert(Image.end(), Files[I].begin(), Files[I].end());
    // Files may come with the state for the other polarity; this byte is outside the checksum.
    Image[At + 23] = StateFor(O.Polarity1);
    Placed.push_back(At);
  }
  uint64_t Used = Image.size();
  uint64_t Length = O.Size ? *O.Size : AlignUp(std::max<uint64_t>(Used, HeaderLength), O.BlockSize);
  if (Length % O.BlockSize) throw Error("volume size " + Hex(Length) + " is not a multiple of the block size");
  if (Used > Length) throw Error("the files need " + Hex(Used) + " bytes, the volume has " + Hex(Length));
  // The rest of the volume is free space and must look erased.
  Image.resize(Length, Erase);

  std::fill(Image.begin(), Image.begin() + 16, 0);
  PutGuid(&Image[16], Large ? gEfiFirmwareFileSystem3Guid : gEfiFirmwareFileSystem2Guid);
  Put64(&Image[32], Length);
  Put32(&Image[40], EFI_FVH_SIGNATURE);
  uint32_t Log2 = 0;
  while ((1u << Log2) < MaxAlign) ++Log2;
  if (O.Base && *O.Base % MaxAlign)
    throw Error("base " + Hex(*O.Base) + " is not at the volume's alignment " + Hex(MaxAlign));
  uint32_t Attributes = EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS |
                        EFI_FVB2_WRITE_DISABLED_CAP | EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS |
                        EFI_FVB2_LOCK_CAP | EFI_FVB2_LOCK_STATUS | EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED |
                        EFI_FVB2_READ_LOCK_CAP | EFI_FVB2_READ_LOCK_STATUS | EFI_FVB2_WRITE_LOCK_CAP |
                        EFI_FVB2_WRITE_LOCK_STATUS | (O.Polarity1 ? EFI_FVB2_ERASE_POLARITY : 0) | (Log2 << 16);
  Put32(&Image[44], Attributes);
  Put16(&Image[48], HeaderLength);
  // Points past the pad file's header to the extended header in its data.
  Put16(&Image[52], HeaderLength + sizeof(EFI_FFS_FILE_HEADER));
  Image[54] = 0;
  Image[55] = EFI_FVH_REVISION;
  Put32(&Image[56], uint32_t(Length / O.BlockSize));
  Put32(&Image[60], O.BlockSize);
  Put32(&Image[64], 0);
  Put32(&Image[68], 0);
  SealVolumeHeader(Image.data(), HeaderLength);

  // Rebasing needs the final placement, and each file's address is the volume base plus its
  // offset.
  if (O.Base)
    for (size_t I = 0; I < Files.size(); ++I)
      RebaseFile(Image.data() + Placed[I], Files[I].size(), *O.Base + Placed[I]);
  // What we write must read back whole, every file where we put it.
  ImageTree Back = ReadImage(Image);
  if (!Back.Clean() || Back.Volumes.size() != 1)
    throw Error("internal: the volume does not read back clean; nothing written");
  // Pad files are skipped because several may share a name, so a lookup by name could find another
  // one.
  for (size_t I = 0; I < Views.size(); ++I)
    if (Views[I].Type != EFI_FV_FILETYPE_FFS_PAD) {
      const FileNode* F = FindFile(Back.Volumes, Views[I].Name);
      if (!F || F->V.Offset != Placed[I])
        throw Error("internal: file " + FormatGuid(Views[I].Name) + " does not read back where it was placed");
    }
  return Image;
}

}  // namespace fwvol
