/*
 * Runs the steps of BootOrder one after another over one shared context and prints, after each
 * step, the status-code lines that came in during it. A defect raised in a step ends the run and
 * becomes the result's message; otherwise boot services are exited and the result is marked
 * completed. The image list is built from the same table, so it follows the same order.
 */
#include "ScenarioBoot.h"

#include "ScenarioPhases.h"
#include "core/Defect.h"
#include "status/StatusCodeRouter.h"

namespace fwsim {

using namespace boot;

std::vector<std::string> BootImages(const std::string& Dir) {
  std::vector<std::string> Images;
  for (const BootStep& Step : BootOrder)
    Images.push_back(Dir + (std::string(Step.Phase) == "PEI" ? "/IA32/" : "/X64/") + Step.Module +
                     (std::string(Step.Phase) == "PEI" ? ".te" : ".efi"));
  return Images;
}

BootResult RunScenarioBoot(emu::Platform& P, const Scenario& S, std::ostream& Out) {
  BootResult Result;
  DxeSurroundings Dxe;
  try {
    if (S.SystemTableRevision) P.Dxe().SetSystemTableRevision(*S.SystemTableRevision);
    emu::Hub H(P, S.Hub);
    // The modules' own reports, as the status-code router received them, end each block.
    emu::StatusCodeRouter Router(P);
    // Kept across calls of Reports, so that each block shows just the lines added since the last
    // one.
    size_t Shown = 0;
    auto Reports = [&] {
      for (; Shown < Router.Lines().size(); ++Shown) Out << "     > " << Router.Lines()[Shown].Text << "\n";
    };
    BootContext Context{P, H, S, Out, Dxe};
    for (const BootStep& Step : BootOrder) {
      Step.Run(Context, Step);
      Reports();
    }
    P.Dxe().ExitBootServicesNow();
    Result.Completed = true;
  } catch (const emu::Defect& D) {
    Result.Defect = D.what();
  }
  return Result;
}

}  // namespace fwsim
