// An FFS file from a module's parts, as "fwvol ffs" makes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Bytes.h"

namespace fwvol {

struct FfsRequest {
  std::string Type;  // raw, freeform, peim, driver, smm, app, fvimage, pad
  EFI_GUID Guid{};
  std::optional<std::string> Name, Version, Depex;
  std::optional<Bytes> Pe32, Te, Fv;
  std::vector<Bytes> Raw;
  bool GuidedLzma = false;
  uint32_t Align = 0;  // 0: what the sections need
  std::string ImagePath;  // where --pe32 or --te came from, for messages
};

Bytes BuildFfs(const FfsRequest& R);

}  // namespace fwvol
