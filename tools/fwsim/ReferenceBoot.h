// The built-in reference boot: the emulated platform with every module that exists, each
// given the hardware and firmware surroundings it expects, and a per-module account of what it did.
#pragma once

#include <ostream>
#include <string>

#include "Platform.h"

namespace fwsim {

struct BootResult {
  bool Completed = false;    // false when the platform stopped on a defect
  std::string Defect;        // the defect's message
};

// Boots the reference platform on P, writing the per-module summary to Out as it goes.
BootResult RunReferenceBoot(emu::Platform& P, std::ostream& Out);

}  // namespace fwsim
