#include "ScenarioBoot.h"

#include "ScenarioPhases.h"
#include "core/Defect.h"
#include "status/StatusCodeRouter.h"

namespace fwsim {

using namespace boot;

BootResult RunScenarioBoot(emu::Platform& P, const Scenario& S, std::ostream& Out) {
  BootResult Result;
  DxeSurroundings Dxe;
  try {
    if (S.SystemTableRevision) P.Dxe().SetSystemTableRevision(*S.SystemTableRevision);
    emu::Hub H(P, S.Hub);
    // The modules' own reports, as the status-code router received them, end each block.
    emu::StatusCodeRouter Router(P);
    size_t Shown = 0;
    auto Reports = [&] {
      for (; Shown < Router.Lines().size(); ++Shown) Out << "     > " << Router.Lines()[Shown].Text << "\n";
    };
    BootStatusClearPei(P, S, Out);
    Reports();
    BootSetupOptionsPei(P, H, S, Out);
    Reports();
    BootRootPortMulticastPei(P, H, Out);
    Reports();
    BootRecordRelayDxe(P, S, Out);
    Reports();
    BootVantrel(P, S, Out, Dxe);
    Reports();
    BootSmmProviderMux(P, S, Out);
    Reports();
    BootApmSwSmiSmm(P, S, Out);
    Reports();
    P.Dxe().ExitBootServicesNow();
    Result.Completed = true;
  } catch (const emu::Defect& D) {
    Result.Defect = D.what();
  }
  return Result;
}

}  // namespace fwsim
