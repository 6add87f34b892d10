// Holds an FFS file another tool made from a kit module against ours, field by field.
#pragma once

#include <string>
#include <vector>

#include "Bytes.h"

namespace edk2kit {

struct Comparison {
  std::vector<std::string> Differences;  // each a line naming the field; none when the files agree
  std::vector<std::string> Allowed;      // the allowed differences seen, for the record
};
// Differences that come from the tools' own choices, not from what the file says, are allowed:
//   - raw pad sections before an image section: each tool pads for its own placement of the
//     image (ours puts a TE image base on 32 bytes, a PE32 image anywhere; EDK2 asks for the
//     image's section alignment);
//   - the alignment bits of the file attributes, which state that placement;
//   - in a TE header, the relocation directory's address when its size is 0. The directory is
//     then absent, and an absent data directory is all zero in the PE/COFF form the TE header
//     keeps (ours copies the PE image's zeros); EDK2's GenFw writes the end of the image there.
//     Either way a loader finds no relocation to apply.
// The header and data checksums are compared as valid on both sides, not as bytes, since they
// change with the above.
Comparison CompareFfs(fwvol::View Ours, fwvol::View Theirs);

}  // namespace edk2kit
