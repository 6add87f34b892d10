// A fixture's own step that must work (a double publishing its protocol): when it does not, the
// fixture stops, since nothing after it would mean anything. Shared by the module tests and the
// image fuzz targets, which use the same fixtures without GoogleTest.
#pragma once

#include <stdexcept>
#include <string>

#include "Uefi/UefiTypes.h"
#include "core/Format.h"

namespace emu::testing {

inline void Require(EFI_STATUS Status, const std::string& Step) {
  if (Status != EFI_SUCCESS) throw std::logic_error("fixture: " + Step + " -> " + StatusName(Status));
}

}  // namespace emu::testing
