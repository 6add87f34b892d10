// The PEI phases: the status register, the setup options with the PPIs around them, and the
// fabric's multicast group.
#include "ScenarioPhases.h"
#include "SetupVariable.h"
#include "core/Format.h"
#include "doubles/PeiDoubles.h"

namespace fwsim::boot {

namespace {

using emu::BusSpace;
using emu::Hex;
using emu::TraceKind;

constexpr uint64_t StatusRegister = 0xFE001810;
constexpr UINTN BootFlagWasSetToken = 0xE0;
// The byte in the byte store whose value is reported before and after the Stall PPI arrives.
constexpr UINTN LatchIndex = 0x1238;

}  // namespace

// PEI: the status register as the previous boot left it; bit 0 is write-one-to-clear.
void BootStatusClearPei(BootContext& C, const BootStep& Step) {
  emu::Platform& P = C.P;
  const Scenario& S = C.S;
  std::ostream& Out = C.Out;
  const uint32_t Initial = S.StatusRegister;
  P.Bus().AddRegister(BusSpace::Mmio, StatusRegister, 32, "StatusRegister", Initial, emu::RegisterKind::WriteOneToClear, 0x1);
  // Marks the end of the trace before the module runs, so that only its own accesses are counted
  // below.
  size_t First = P.GetTrace().Records().size();
  EFI_STATUS Status = P.RunPeim(Step.Module, P.Pei());
  Heading(Out, Step.Phase, Step.Module, Status);
  size_t Reads = 0, Writes = 0;
  uint64_t Written = 0;
  for (size_t I = First; I < P.GetTrace().Records().size(); ++I) {
    const auto& R = P.GetTrace().Records()[I];
    // One trace record can stand for several reads, so its count is added. Writes are counted by
    // record, and the value of the last one is the one reported.
    if (R.Kind == TraceKind::MmioRead && R.Address == StatusRegister) Reads += R.Count;
    if (R.Kind == TraceKind::MmioWrite && R.Address == StatusRegister) {
      ++Writes;
      Written = R.Value;
    }
  }
  Out << "     " << Hex(StatusRegister, 8) << " read " << Reads << "x (was " << Hex(Initial, 8) << "), ";
  if (Writes == 0)
    Out << "nothing written";
  else
    Out << "wrote " << Hex(Written, 8);
  Out << "; now " << Hex(P.Bus().Peek(BusSpace::Mmio, StatusRegister), 8) << "\n";
}

// PEI: the PPIs the scenario offers; the Stall PPI and the pad-step trigger arrive after the
// module's entry, as they would from modules dispatched later.
void BootSetupOptionsPei(BootContext& C, const BootStep& Step) {
  emu::Platform& P = C.P;
  emu::Hub& H = C.H;
  const Scenario& S = C.S;
  std::ostream& Out = C.Out;
  // The variable, the PPIs and the pads all have to be in place before RunPeim, because the module
  // looks at them from its entry on.
  if (S.Setup) P.Dxe().SetVariable(u"Setup", gSetupVariableGuid, *S.Setup);
  // Defined as FALSE beforehand, so that TRUE in the report can only have been set during the run.
  P.Pei().DefineBool(BootFlagWasSetToken, false);
  if (S.VariablePpi) P.Pei().InstallVariablePpi();
  if (S.PcdPpi) P.Pei().InstallPcdPpi();
  // Being static, it carries bytes from one boot to the next within a process. The scenario
  // overwrites only the indices it lists, so a byte left by an earlier boot stays unless it is
  // named.
  static emu::ByteStoreContents Store;  // outlives the boot, as flash does
  if (S.ByteStore)
    for (const auto& [Index, Value] : *S.ByteStore) Store.Bytes[Index] = Value;
  // The doubles are built in any case but installed only where the scenario asks for them. They
  // live until this function returns, which covers the callbacks set off by the PPIs installed
  // further down.
  emu::MessageServiceDouble Messages(P);
  emu::ByteStoreDouble Bytes(P, Store);
  emu::PadStepTriggerDouble Trigger(P);
  if (S.MessageService) {
    Messages.Answer = *S.MessageService;
    Messages.Install();
  }
  if (S.ByteStore) Bytes.Install();
  // The pointers follow the live pads in the hub, while the flag keeps the lock state they started
  // with, which the module may change.
  std::vector<std::pair<emu::PadState*, bool>> Pads;  // each pad and whether it came up output-locked
  for (const auto& Given : S.Pads) {
    auto& Pad = H.Pad(Given.Group, Given.Number);
    Pad = Given.State;
    Pads.emplace_back(&Pad, Given.State.OutputLocked);
  }
  const uint8_t PortBefore = uint8_t(P.Bus().Peek(BusSpace::Io, emu::FlagPortAddress));

  const size_t First = P.GetTrace().Records().size();
  EFI_STATUS Status = P.RunPeim(Step.Module, P.Pei());
  Heading(Out, Step.Phase, Step.Module, Status);
  // Without the PCD PPI there is no PCD 0xE0 to keep the sample in; whether the module wrote the
  // port is seen in the trace, not assumed from what the port holds.
  bool PortWritten = false;
  for (size_t I = First; I < P.GetTrace().Records().size(); ++I) {
    const auto& R = P.GetTrace().Records()[I];
    PortWritten = PortWritten || (R.Kind == TraceKind::IoWrite && R.Address == emu::FlagPortAddress);
  }
  const uint8_t PortAfter = uint8_t(P.Bus().Peek(BusSpace::Io, emu::FlagPortAddress));
  Out << "     port 0x406 read " << Hex(PortBefore, 2) << ": ";
  if (S.PcdPpi)
    Out << "BootFlagWasSet (PCD 0xE0) = " << (P.Pei().Bool(BootFlagWasSetToken) ? "TRUE" : "FALSE");
  else
    Out << "BootFlagWasSet (PCD 0xE0) not kept, no PCD PPI";
  // A write alone does not tell whether the flag was set, so the port's final bit 0 decides
  // between the two texts for a written port.
  if (!PortWritten)
    Out << "; the module left the port as it was: " << Hex(PortAfter, 2) << "\n";
  else if (PortAfter & 1)
    Out << "; the module then set the port's bit 0: now " << Hex(PortAfter, 2) << "\n";
  else
    Out << "; the module wrote the port, bit 0 clear: now " << Hex(PortAfter, 2) << "\n";
  if (!S.Setup) Out << "     no \"Setup\" variable\n";
  if (S.MessageService) {
    Out << "     MessageServicePpi: " << Messages.Messages.size() << (Messages.Messages.size() == 1 ? " message" : " messages");
    for (const auto& M : Messages.Messages)
      Out << "; (" << int(M.Channel) << ", " << int(M.Command) << ", " << int(M.Subcommand) << ") " << HexBytes(M.Bytes);
    Out << "\n";
  } else {
    Out << "     no MessageServicePpi\n";
  }

  // Taken after the module's entry but before the Stall PPI, so that the change shown is the one
  // its arrival brings about. Installing the PPI runs the waiting work at once, which is why the
  // byte can be read again straight after.
  const uint8_t LatchBefore = Store.Bytes[LatchIndex];
  if (S.StallPpi) {
    P.Pei().InstallStallPpi();
    Out << "     EFI_PEI_STALL_PPI installed: ";
    if (S.ByteStore)
      Out << "ByteStorePpi[" << Hex(LatchIndex) << "] " << Hex(LatchBefore, 2) << " -> " << Hex(Store.Bytes[LatchIndex], 2) << "\n";
    else
      Out << "no ByteStorePpi\n";
  } else {
    Out << "     EFI_PEI_STALL_PPI never installed\n";
  }

  if (!S.PadStepTrigger) {
    Out << "     PadStepTriggerPpi never installed\n";
    return;
  }
  // The engine's list also holds messages from before the trigger, so the difference is what
  // counts: 3 before and 7 after means 4 were sent for it.
  const size_t MessagesBefore = H.Engine().Messages.size();
  Trigger.Install();
  const size_t Sent = H.Engine().Messages.size() - MessagesBefore;
  Out << "     PadStepTriggerPpi installed:";
  bool SentShown = false;
  for (size_t I = 0; I < Pads.size(); ++I) {
    const auto& [Pad, WasLocked] = Pads[I];
    Out << (I ? "; " : " ") << S.Pads[I].Group << " " << S.Pads[I].Number;
    // The pad began as a copy of the scenario's state, so an equal write count means that its
    // configuration was not written since, at entry or on the trigger.
    if (Pad->ConfigWrites == S.Pads[I].State.ConfigWrites) {
      Out << " untouched (output " << (Pad->Config & 1) << (Pad->OutputLocked ? ", output locked)" : ")");
      continue;
    }
    Out << " output " << (Pad->Config & 1);
    // A pad that began locked and was written must have been unlocked in between; whether it is
    // locked now tells if the lock was put back.
    if (WasLocked) {
      Out << ", output lock " << (Pad->OutputLocked ? "lifted and restored" : "LEFT OPEN") << " (" << Sent
          << " sideband messages)";
      // The message count is for the whole trigger, not for one pad. Once it is shown beside a
      // locked pad, the line's end does not repeat it.
      SentShown = true;
    }
  }
  if (!SentShown) Out << (Pads.empty() ? " " : "; ") << Sent << " sideband messages";
  Out << "\n";
}

// PEI: the fabric's multicast group, from the hub's root ports and 0:1:0.
void BootRootPortMulticastPei(BootContext& C, const BootStep& Step) {
  emu::Platform& P = C.P;
  std::ostream& Out = C.Out;
  // This step installs nothing of its own: the root ports and 0:1:0 were set up when the hub was
  // built from the scenario.
  EFI_STATUS Status = P.RunPeim(Step.Module, P.Pei());
  Heading(Out, Step.Phase, Step.Module, Status);
  auto& Fabric = C.H.Fabric();
  // The target count is in bits 1 to 7 of the control register, so a low byte of 0x09 gives 4
  // targets.
  unsigned Count = (Fabric.Registers.at(0x4048) & 0xFF) >> 1;
  Out << "     fabric 0xFDBA4008 = " << Hex(Fabric.Registers.at(0x4008), 8) << "; " << Count << " targets" << (Count ? ":" : "");
  // Targets lie in consecutive 32-bit registers from 0x4078, so the third is at 0x4080; only the
  // low 24 bits are shown, as six digits.
  for (unsigned N = 0; N < Count; ++N) Out << " " << Hex(Fabric.Registers.at(uint16_t(0x4078 + 4 * N)) & 0xFFFFFF, 6);
  Out << "; MulticastControl " << Hex(Fabric.Registers.at(0x4048), 8) << "\n";
}

}  // namespace fwsim::boot
