// Writers of sections, FFS files and firmware volumes.
#pragma once

#include <optional>
#include <string>

#include "Bytes.h"

namespace fwvol {

// A section ready to be placed, with where its contents must land: the byte at data offset
// Anchor of the section's data must sit at a multiple of Align from the start of the file data.
// (For a TE image the anchor is where its image base falls, so that XIP code keeps its links.)
struct Section {
  Bytes Data;            // whole section, header included
  uint32_t Align = 1;    // power of two
  int64_t Anchor = 0;    // from the first data byte; may be negative
  uint32_t HeaderSize() const;
};

Section MakeSection(uint8_t Type, View Body);
Section MakeUiSection(const std::string& Name);
Section MakeVersionSection(const std::string& Version, uint16_t BuildNumber = 0);
Section MakeGuidedSection(const EFI_GUID& Guid, uint16_t Attributes, View Body);
Section MakeLzmaSection(View PlainSections);
// PE32 or TE section of an image; Align applies to its image base.
Section MakeImageSection(uint8_t Type, View Image, uint32_t Align);
// A volume image section, aligned as the volume's attributes ask (8 bytes at least).
Section MakeVolumeSection(View Volume);

// Sections one after the other, 4-byte aligned, with raw pad sections where a section's
// anchor needs it. Returns the file data and the alignment the file must have.
Bytes JoinSections(const std::vector<Section>& Sections, uint32_t& FileAlign);

// Supported file data alignments are 1, 16, 128, 512, 1K, 4K, 32K, 64K ... 16M; rounds up.
uint32_t FileAlignmentFor(uint32_t Align);
uint32_t FileAlignmentOf(uint8_t Attributes);

constexpr uint8_t StateValid = 0x07;  // header construction, header valid, data valid
uint8_t StateFor(bool Polarity1);

// A whole FFS file: header (the large form when needed), checksums, state for polarity 1 (the
// volume writers set it for the volume they place it in).
Bytes MakeFfs(const EFI_GUID& Name, uint8_t Type, View Data, uint32_t Align, bool DataChecksum = true);
Bytes MakePadFile(uint64_t Size, bool Polarity1);
// Where a file of this header size and data alignment goes at or after Cursor: 8-byte aligned,
// and far enough that any gap before it holds a pad file.
uint64_t PlaceFile(uint64_t Cursor, uint32_t HeaderSize, uint32_t Align);
// Recomputes the header and data checksums of the file at P (its sizes already set).
void SealFfs(uint8_t* P, uint64_t Size, uint32_t HeaderSize);

struct VolumeOptions {
  EFI_GUID Name{};
  std::optional<uint64_t> Base;
  std::optional<uint64_t> Size;
  uint32_t BlockSize = 0x1000;
  bool Polarity1 = true;
};
Bytes MakeVolume(const std::vector<Bytes>& Files, const VolumeOptions& Options);

// Fills in the volume header checksum.
void SealVolumeHeader(uint8_t* Volume, uint16_t HeaderLength);

}  // namespace fwvol
