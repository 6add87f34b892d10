// Boots a scenario: the emulated platform with every module of this tree, each given the hardware
// and firmware surroundings the scenario describes, and a per-module account of what it did.
#pragma once

#include <ostream>
#include <string>

#include "Platform.h"
#include "Scenario.h"

namespace fwsim {

struct BootResult {
  bool Completed = false;    // false when the platform stopped on a defect
  std::string Defect;        // the defect's message
};

// Boots Scenario on P, writing the per-module summary to Out as it goes.
BootResult RunScenarioBoot(emu::Platform& P, const Scenario& Scenario, std::ostream& Out);

}  // namespace fwsim
