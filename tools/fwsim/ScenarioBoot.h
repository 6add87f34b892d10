// Boots a scenario: the emulated platform with every module of this tree, each given the hardware
// and firmware surroundings the scenario describes, and a per-module account of what it did.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Platform.h"
#include "Scenario.h"

namespace fwsim {

struct BootResult {
  bool Completed = false;    // false when the platform stopped on a defect
  std::string Defect;        // the defect's message
};

// The shipped images the boot's modules run from in image mode, in boot order, under Dir:
// Dir/IA32/<module>.te for a PEI module, Dir/X64/<module>.efi for the others.
std::vector<std::string> BootImages(const std::string& Dir);

// Boots Scenario on P, writing the per-module summary to Out as it goes.
BootResult RunScenarioBoot(emu::Platform& P, const Scenario& Scenario, std::ostream& Out);

}  // namespace fwsim
