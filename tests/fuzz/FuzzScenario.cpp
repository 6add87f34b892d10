// Scenario files are outside input: whatever the text, the loader either returns a scenario or
// refuses it with a ScenarioError, within the limits of what a platform can have. Any other
// exception, a sanitizer report or an allocation beyond libFuzzer's limit is a finding. Image
// paths resolve against the example scenarios' folder, so that the seeds read real images.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  try {
    fwsim::Scenario S = fwsim::ParseScenario(std::string(reinterpret_cast<const char*>(Data), Size), FWSIM_SCENARIO_DIR);
    if (S.Controllers.size() > fwsim::limits::Controllers || S.FileSystems.size() > fwsim::limits::FileSystems ||
        S.FirmwareVolumes.size() > fwsim::limits::FirmwareVolumes)
      __builtin_trap();
  } catch (const fwsim::ScenarioError&) {
  }
  return 0;
}
