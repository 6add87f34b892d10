// The SMM phases: the provider mux with the providers around it, and the APM software SMI.
#include <algorithm>
#include <deque>

#include "ScenarioPhases.h"
#include "core/Format.h"
#include "doubles/RecordDoubles.h"
#include "doubles/SmmDoubles.h"

namespace fwsim::boot {

namespace {

using emu::BusSpace;
using emu::Hex;

// SMRAM that a module still holds, beyond what it keeps for its life, is reported as a leak.
void ReportSmramHeld(emu::Platform& P, std::ostream& Out, const std::string& Module, std::vector<size_t> Kept) {
  // Blocks are matched to Kept by size, and a match uses up its entry. With Kept {73} and two live
  // blocks of 73 bytes, the first is excused and the second is reported. Kept is taken by value,
  // so erasing from it leaves the caller's list alone.
  for (const auto& Block : P.Smm().Pool().LiveBlocksOf(Module)) {
    auto It = std::find(Kept.begin(), Kept.end(), Block.Size);
    if (It != Kept.end()) {
      Kept.erase(It);
      continue;
    }
    Out << "leak: " << Module << " left " << Block.Size << " bytes of SMRAM allocated\n";
  }
}

// Joins the providers in the order given, with " and " between them; an empty list gives an empty
// string, so the caller tests for that and prints another text.
std::string ProviderList(const std::vector<const ScenarioProvider*>& Providers) {
  std::string Text;
  for (const auto* Provider : Providers)
    Text += (Text.empty() ? "" : " and ") + Provider->Name + " (answers " + emu::StatusName(Provider->Answer) + ")";
  return Text;
}

}  // namespace

// SMM: providers installed before and after the mux; one call of each operation from SMM code.
void BootSmmProviderMux(BootContext& C, const BootStep& Step) {
  emu::Platform& P = C.P;
  const Scenario& S = C.S;
  std::ostream& Out = C.Out;
  // Providers[I] belongs to S.Providers[I]; both publishing loops below rely on the equal indexes.
  // A deque does not move its elements when it grows at the end, so a double stays at its address.
  std::deque<emu::RecordProviderDouble> Providers;
  // These point into S.Providers, which must not change while the lists are in use.
  std::vector<const ScenarioProvider*> Before, After;
  for (const auto& Given : S.Providers) {
    Providers.emplace_back(P, Given.Name);
    Providers.back().Answer = Given.Answer;
    (Given.BeforeMux ? Before : After).push_back(&Given);
  }
  // These doubles must be published before the image starts, so that the driver finds them already
  // there.
  for (size_t I = 0; I < S.Providers.size(); ++I)
    if (S.Providers[I].BeforeMux) Providers[I].Publish();
  auto& Image = P.LoadSmmImage(Step.Module);
  EFI_STATUS Status = P.StartSmmImage(Image);
  Heading(Out, Step.Phase, Step.Module, Status);
  // Both lookups come before the late providers are published, so they show what the driver did on
  // its own. Muxes is not read again later.
  auto Muxes = P.Smm().HandlesWith(gRecordMuxProtocolGuid);
  bool Ready = !P.Dxe().HandlesWith(gSmmMuxReadyProtocolGuid).empty();
  Out << "     RecordMuxProtocol " << (Muxes.size() == 1 ? "published in SMM" : "NOT published") << "; SmmMuxReadyProtocol "
      << (Ready ? "installed" : "NOT installed") << " in the boot-services database\n";
  // The rest arrive once the driver has run, so a mux has to learn of them after its start.
  for (size_t I = 0; I < S.Providers.size(); ++I)
    if (!S.Providers[I].BeforeMux) Providers[I].Publish();
  Out << "     ";
  if (!Before.empty() && !After.empty())
    Out << ProviderList(Before) << " installed before the driver, " << ProviderList(After) << " after it\n";
  else if (!Before.empty())
    Out << ProviderList(Before) << " installed before the driver\n";
  else if (!After.empty())
    Out << ProviderList(After) << " installed after the driver\n";
  else
    Out << "no RecordProviderProtocol installed\n";
  // Without exactly one mux there is nothing definite to call, and the step ends here, before the
  // calls and before the SMRAM report.
  if (Muxes.size() != 1) return;
  auto* Mux = static_cast<RecordMuxProtocol*>(P.Smm().InterfaceOn(Muxes[0], gRecordMuxProtocolGuid));
  UINT64 Result = 0;
  std::vector<uint8_t> Record = Pattern(0xD0, 8);
  const char* Names[] = {"WriteRecord", "Operation1", "Operation2", "Operation3"};
  // Slot picks the name, the operation and the type printed. Operation1 to Operation3 get the same
  // number as their first argument after Mux.
  for (int Slot = 0; Slot < 4; ++Slot) {
    // Cleared for each operation, so the list of providers asked does not carry over from the one
    // before.
    for (auto& Provider : Providers) Provider.Calls.clear();
    // R is captured by reference and set inside the lambda; it would still read EFI_NOT_STARTED if
    // the call were not made.
    EFI_STATUS R = EFI_NOT_STARTED;
    P.Smm().RunInSmm("RecordCaller", [&] {
      switch (Slot) {
        case 0: R = Mux->WriteRecord(Mux, (UINT64)(uintptr_t)Record.data(), 0, 0, Record.size(), (UINT64)(uintptr_t)&Result); break;
        case 1: R = Mux->Operation1(Mux, 1, 1, 2, 3); break;
        case 2: R = Mux->Operation2(Mux, 2, 4); break;
        default: R = Mux->Operation3(Mux, 3, 5, 6); break;
      }
    });
    // Each double records its own calls. Pairs sort by Order first, which merges the separate
    // lists into one sequence: orders 1 and 3 from one provider and 2 from another print as first,
    // second, first.
    std::vector<std::pair<uint64_t, std::string>> Calls;
    for (const auto& Provider : Providers)
      for (const auto& C : Provider.Calls) Calls.emplace_back(C.Order, Provider.Name());
    std::sort(Calls.begin(), Calls.end());
    std::string Asked;
    for (const auto& [Order, Name] : Calls) Asked += (Asked.empty() ? "" : ", ") + Name;
    Out << "     " << Names[Slot] << "(type " << Slot << ") -> " << emu::StatusName(R) << " (asked "
        << (Asked.empty() ? "none" : Asked) << ")\n";
  }
  // One block of 73 bytes and one the size of two SMRAM descriptors are accepted as kept; a second
  // block of either size is still reported.
  ReportSmramHeld(P, Out, Step.Module, {73, 2 * sizeof(EFI_SMRAM_DESCRIPTOR)});
}

// SMM: the scenario's byte in port 0xB3, then its software SMI through port 0xB2.
void BootApmSwSmiSmm(BootContext& C, const BootStep& Step) {
  emu::Platform& P = C.P;
  const Scenario& S = C.S;
  std::ostream& Out = C.Out;
  auto& Image = P.LoadSmmImage(Step.Module);
  EFI_STATUS Status = P.StartSmmImage(Image);
  Heading(Out, Step.Phase, Step.Module, Status);
  // The check is for 0xE0 whatever the scenario says, while the SMI raised below is S.SwSmi, so a
  // scenario can raise a number that has no handler.
  Out << "     software SMI 0xE0 handler " << (P.Smm().LiveSwHandlers(0xE0) == 1 ? "registered" : "NOT registered") << "\n";
  // The port must hold the scenario's byte before the SMI is raised, since the handler runs during
  // RaiseSwSmi.
  P.Bus().Poke(BusSpace::Io, emu::ApmStatusPort, S.ApmPort);
  // The count taken here tells whether the SMI added a dispatch. If it did not, back() could be an
  // older entry or, on an empty list, invalid, so it is read in the other branch.
  size_t Before = P.Smm().Dispatches().size();
  P.Smm().RaiseSwSmi(S.SwSmi);
  Out << "     port 0xB3 held " << Hex(S.ApmPort, 2) << (S.ApmPort == APM_REQUEST_CODE ? " (request)" : " (not the request)")
      << "; SMI " << Hex(S.SwSmi, 2) << " raised -> ";
  if (P.Smm().Dispatches().size() == Before)
    Out << "no handler ran";
  else
    Out << "handler " << emu::StatusName(P.Smm().Dispatches().back().Status);
  // Read again after the SMI, because the handler's answer comes back through the same port that
  // carried the request.
  uint64_t Now = P.Bus().Peek(BusSpace::Io, emu::ApmStatusPort);
  Out << "; port 0xB3 now " << Hex(Now, 2) << (Now == APM_ANSWER_CODE ? ", the answer" : ", NOT the answer") << "\n";
  // Nothing is excused here: any SMRAM block the module still holds is reported.
  ReportSmramHeld(P, Out, Step.Module, {});
}

}  // namespace fwsim::boot
