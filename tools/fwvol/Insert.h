// Extracting from and inserting into flash images.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Lzma.h"

namespace fwvol {

// The first file with this GUID anywhere in the image (nested and compressed volumes
// included): the whole file, or the data of its first section of Type.
Bytes Extract(View Image, const EFI_GUID& File, std::optional<uint8_t> Type, uint64_t Budget = DefaultDecodeBudget);

struct InsertReport {
  std::vector<std::string> Lines;  // where each file went, what was rewritten
};

// What the user calls the image and the files to insert, for the report and refusals: the
// image's path (a volume is named as "the PEI volume of" its file name) and each file's path as
// given. Where one is missing, GUIDs alone name things.
struct InsertNames {
  std::string Image;
  std::vector<std::string> Files;
};

// Places Files into the free space of the volume named Volume (by its name GUID, or the GUID
// of the volume-image file that holds it), rewriting what encloses it. Throws Error, leaving
// nothing, when it cannot do so faithfully. Budget bounds each walk of the image (reading it,
// rewriting it, reading the result back). Apriori names files (inserted or already there) to
// append, in that order, to the volume's PEI a priori file, which grows where it lies. A file
// that cannot run in the volume (a phase its dispatcher does not run, a machine its phase does not
// execute) is refused, unless Force makes it a warning in the report.
Bytes Insert(View Image, const EFI_GUID& Volume, const std::vector<Bytes>& Files, std::optional<uint64_t> Base,
             InsertReport* Report = nullptr, uint64_t Budget = DefaultDecodeBudget,
             const std::vector<EFI_GUID>& Apriori = {}, bool Force = false, const InsertNames& Names = {});

}  // namespace fwvol
