// Images that run in place: where their base lies and moving them to an address.
#pragma once

#include "Bytes.h"

namespace fwvol {

struct ImageInfo {
  uint64_t ImageBase = 0;
  int64_t BaseOffset = 0;  // image base minus the address of the image's first byte
  bool HasRelocations = false;
};

// Type is EFI_SECTION_TE or EFI_SECTION_PE32; throws Error when the image is malformed.
ImageInfo InspectImage(uint8_t Type, View Image);

// Applies the base relocations so that the image, whose first byte sits at Address, runs there.
void RebaseImage(uint8_t Type, uint8_t* Image, size_t Size, uint64_t Address);

// For a PEI module file (other files are left alone): rebases the TE and PE32 sections that sit
// directly in the file to the addresses they have when the file's first byte is at Address,
// and reseals the file's checksums.
void RebaseFile(uint8_t* File, uint64_t Size, uint64_t Address);

// The address of a volume as its PEI modules were placed: the base of every XIP image minus
// its position in the volume, when they agree. Empty when the volume holds no such image.
std::optional<uint64_t> DeriveVolumeBase(View Volume);

}  // namespace fwvol
