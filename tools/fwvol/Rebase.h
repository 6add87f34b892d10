// Images that run in place: where their base lies and moving them to an address.
#pragma once

#include "Bytes.h"

namespace fwvol {

struct ImageInfo {
  uint64_t ImageBase = 0;
  int64_t BaseOffset = 0;  // image base minus the address of the image's first byte
  bool HasRelocations = false;
  uint32_t SectionAlignment = 0;  // PE32 only; TE images do not record it
};

// File types whose images run in place from the volume, so that their place decides their base.
bool IsXipFileType(uint8_t Type);

// Type is EFI_SECTION_TE or EFI_SECTION_PE32; throws Error when the image is malformed.
ImageInfo InspectImage(uint8_t Type, View Image);

// Throws unless the PE32 image, as it lies in the file, is its own memory image: equal section
// and file alignment, every section's data at its address.
void CheckRunsInPlace(View Pe32);

// Applies the base relocations so that the image, whose first byte sits at Address, runs there.
// Refuses a PE32 image whose sections lie elsewhere in the file than in memory, or whose first
// byte would not sit at its section alignment, and any relocation outside the image.
void RebaseImage(uint8_t Type, uint8_t* Image, size_t Size, uint64_t Address);

struct RebasedImage {
  uint8_t Type;  // EFI_SECTION_TE or EFI_SECTION_PE32
  uint64_t ImageBase;  // the base now in its header
};
// For a file of an execute-in-place type (other files are left alone): rebases the TE and PE32 sections that sit
// directly in the file to the addresses they have when the file's first byte is at Address,
// and reseals the file's checksums. Returns the images rebased, in file order.
std::vector<RebasedImage> RebaseFile(uint8_t* File, uint64_t Size, uint64_t Address);

// The address of a volume as its PEI modules were placed: the base of every XIP image minus
// its position in the volume, when they agree. Empty when the volume holds no such image.
std::optional<uint64_t> DeriveVolumeBase(View Volume);

}  // namespace fwvol
