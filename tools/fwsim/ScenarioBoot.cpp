#include "ScenarioBoot.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>

#include "core/Defect.h"
#include "core/Format.h"
#include "doubles/BluetoothController.h"
#include "doubles/FileSystemDoubles.h"
#include "doubles/ManagingDriver.h"
#include "doubles/PeiDoubles.h"
#include "doubles/RecordDoubles.h"
#include "doubles/SmmDoubles.h"
#include "dxe/HobList.h"
#include "hub/Hub.h"
#include "status/StatusCodeRouter.h"

namespace fwsim {

namespace {

// What the DXE modules find around them; it outlives the boot, since the modules keep pointers
// to it until the boot is over.
struct DxeSurroundings {
  std::vector<std::filesystem::path> Folders;
  std::vector<std::unique_ptr<emu::HostDirectoryFileSystem>> Volumes;
  std::vector<std::unique_ptr<emu::FirmwareVolumeDouble>> FirmwareVolumes;
  std::deque<emu::BluetoothControllerDouble> Controllers;
  std::vector<std::unique_ptr<emu::ManagingDriverDouble>> Stacks;
  ~DxeSurroundings() {
    std::error_code Ignored;
    for (const auto& Folder : Folders) std::filesystem::remove_all(Folder, Ignored);
  }
};

using emu::BusSpace;
using emu::Hex;
using emu::TraceKind;

constexpr uint64_t StatusRegister = 0xFE001810;
constexpr EFI_GUID SetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID SadsGuid = {0x42780DD5, 0x9A7D, 0x404C, {0x80, 0xE4, 0x7F, 0x70, 0x94, 0x36, 0x03, 0x94}};
constexpr UINTN BootFlagWasSetToken = 0xE0;
constexpr UINTN LatchIndex = 0x1238;

std::vector<uint8_t> Pattern(uint8_t First, size_t Count) {
  std::vector<uint8_t> Out(Count);
  for (size_t I = 0; I < Count; ++I) Out[I] = uint8_t(First + I);
  return Out;
}

std::string HexBytes(const std::vector<uint8_t>& Bytes) {
  std::ostringstream Out;
  for (size_t I = 0; I < Bytes.size(); ++I) Out << (I ? " " : "") << std::hex << std::uppercase << std::setw(2) << std::setfill('0') << int(Bytes[I]);
  return Out.str();
}

void Heading(std::ostream& Out, const char* Phase, const std::string& Module, EFI_STATUS Status) {
  Out << std::left << std::setw(5) << Phase << std::setw(22) << Module << emu::StatusName(Status) << "\n";
}

// PEI: the status register as the previous boot left it; bit 0 is write-one-to-clear.
void BootStatusClearPei(emu::Platform& P, const Scenario& S, std::ostream& Out) {
  const uint32_t Initial = S.StatusRegister;
  P.Bus().AddRegister(BusSpace::Mmio, StatusRegister, 32, "StatusRegister", Initial, emu::RegisterKind::WriteOneToClear, 0x1);
  size_t First = P.GetTrace().Records().size();
  EFI_STATUS Status = P.RunPeim("StatusClearPei", P.Pei());
  Heading(Out, "PEI", "StatusClearPei", Status);
  size_t Reads = 0, Writes = 0;
  uint64_t Written = 0;
  for (size_t I = First; I < P.GetTrace().Records().size(); ++I) {
    const auto& R = P.GetTrace().Records()[I];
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
void BootSetupOptionsPei(emu::Platform& P, emu::Hub& H, const Scenario& S, std::ostream& Out) {
  if (S.Setup) P.Dxe().SetVariable(u"Setup", SetupGuid, *S.Setup);
  P.Pei().DefineBool(BootFlagWasSetToken, false);
  if (S.VariablePpi) P.Pei().InstallVariablePpi();
  if (S.PcdPpi) P.Pei().InstallPcdPpi();
  static emu::ByteStoreContents Store;  // outlives the boot, as flash does
  if (S.ByteStore)
    for (const auto& [Index, Value] : *S.ByteStore) Store.Bytes[Index] = Value;
  emu::MessageServiceDouble Messages(P);
  emu::ByteStoreDouble Bytes(P, Store);
  emu::PadStepTriggerDouble Trigger(P);
  if (S.MessageService) {
    Messages.Answer = *S.MessageService;
    Messages.Install();
  }
  if (S.ByteStore) Bytes.Install();
  std::vector<std::pair<emu::PadState*, bool>> Pads;  // each pad and whether it came up output-locked
  for (const auto& Given : S.Pads) {
    auto& Pad = H.Pad(Given.Group, Given.Number);
    Pad = Given.State;
    Pads.emplace_back(&Pad, Given.State.OutputLocked);
  }
  const uint8_t PortBefore = uint8_t(P.Bus().Peek(BusSpace::Io, emu::FlagPortAddress));

  const size_t First = P.GetTrace().Records().size();
  EFI_STATUS Status = P.RunPeim("SetupOptionsPei", P.Pei());
  Heading(Out, "PEI", "SetupOptionsPei", Status);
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
  const size_t MessagesBefore = H.Engine().Messages.size();
  Trigger.Install();
  const size_t Sent = H.Engine().Messages.size() - MessagesBefore;
  Out << "     PadStepTriggerPpi installed:";
  bool SentShown = false;
  for (size_t I = 0; I < Pads.size(); ++I) {
    const auto& [Pad, WasLocked] = Pads[I];
    Out << (I ? "; " : " ") << S.Pads[I].Group << " " << S.Pads[I].Number;
    if (Pad->ConfigWrites == S.Pads[I].State.ConfigWrites) {
      Out << " untouched (output " << (Pad->Config & 1) << (Pad->OutputLocked ? ", output locked)" : ")");
      continue;
    }
    Out << " output " << (Pad->Config & 1);
    if (WasLocked) {
      Out << ", output lock " << (Pad->OutputLocked ? "lifted and restored" : "LEFT OPEN") << " (" << Sent
          << " sideband messages)";
      SentShown = true;
    }
  }
  if (!SentShown) Out << (Pads.empty() ? " " : "; ") << Sent << " sideband messages";
  Out << "\n";
}

// PEI: the fabric's multicast group, from the hub's root ports and 0:1:0.
void BootRootPortMulticastPei(emu::Platform& P, emu::Hub& H, std::ostream& Out) {
  EFI_STATUS Status = P.RunPeim("RootPortMulticastPei", P.Pei());
  Heading(Out, "PEI", "RootPortMulticastPei", Status);
  auto& Fabric = H.Fabric();
  unsigned Count = (Fabric.Registers.at(0x4048) & 0xFF) >> 1;
  Out << "     fabric 0xFDBA4008 = " << Hex(Fabric.Registers.at(0x4008), 8) << "; " << Count << " targets" << (Count ? ":" : "");
  for (unsigned N = 0; N < Count; ++N) Out << " " << Hex(Fabric.Registers.at(uint16_t(0x4078 + 4 * N)) & 0xFFFFFF, 6);
  Out << "; MulticastControl " << Hex(Fabric.Registers.at(0x4048), 8) << "\n";
}

// DXE: the RecordListHob from PEI, a record source, and a mux publisher arriving after the relay.
void BootRecordRelayDxe(emu::Platform& P, const Scenario& S, std::ostream& Out) {
  if (S.RecordListHob) {
    emu::HobListBuilder Hobs;
    Hobs.AddGuidHob(gRecordListHobGuid, emu::RecordListHobData(*S.RecordListHob));
    P.Dxe().InstallHobList(Hobs.Build());
  }
  std::unique_ptr<emu::RecordSourceDouble> Source;
  if (S.RecordSource) {
    Source = std::make_unique<emu::RecordSourceDouble>(P, *S.RecordSource);
    Source->Publish();
  }
  std::unique_ptr<emu::RecordMuxPublisher> Mux;
  if (S.RecordMux) {
    Mux = std::make_unique<emu::RecordMuxPublisher>(P);
    Mux->Answer = *S.RecordMux;
  }

  auto& Image = P.LoadDxeImage("RecordRelayDxe");
  EFI_STATUS Status = P.StartDxeImage(Image);
  Heading(Out, "DXE", "RecordRelayDxe", Status);
  bool Installed = !P.Dxe().HandlesWith(gRecordRelayProtocolGuid).empty();
  Out << "     RecordRelayProtocol " << (Installed ? "installed" : "NOT installed") << "; ";
  if (S.RecordListHob) {
    size_t Records = 0;  // the list ends at the first category above 10
    while (Records < S.RecordListHob->size() && (*S.RecordListHob)[Records].Category <= 10) ++Records;
    Out << "RecordListHob held " << Records << " records";
  } else {
    Out << "no RecordListHob";
  }
  if (Source)
    Out << ", the record source " << (Source->IndicesSeen.empty() ? 0 : Source->IndicesSeen.size() - 1)
        << " entries (GetEntry asked " << Source->IndicesSeen.size() << "x)\n";
  else
    Out << ", no record source\n";
  if (!Mux) {
    Out << "     no RecordMuxProtocol on this platform: start-up records dropped\n";
  } else {
    Out << "     no RecordMuxProtocol at entry: " << Mux->Calls.size() << " WriteRecord calls, start-up records dropped\n";
    Mux->Publish();
    Out << "     RecordMuxProtocol published later by a driver outside this system\n";
  }
  std::vector<uint8_t> Record = Pattern(0xC0, 32);
  void* Interface = nullptr;
  {
    emu::Platform::Scope Caller(P, "RecordCaller");
    P.Dxe().BootServices()->LocateProtocol(&gRecordRelayProtocolGuid, nullptr, &Interface);
    if (auto* Relay = static_cast<RecordRelayProtocol*>(Interface)) {
      for (uint32_t Type : {0u, 1u, 2u}) {
        EFI_STATUS R = Relay->RelayRecord(Relay, Record.data(), Type);
        Out << "     RelayRecord(type " << Type << ") -> " << emu::StatusName(R) << "\n";
      }
    }
  }
  if (Mux)
    for (const auto& C : Mux->Calls)
      Out << "       WriteRecord type " << C.Type << ", flag " << int(C.Flag) << ", " << C.Size << " bytes: " << HexBytes(C.Bytes) << "\n";
}

// SMRAM that a module still holds, beyond what it keeps for its life, is reported as a leak.
void ReportSmramHeld(emu::Platform& P, std::ostream& Out, const std::string& Module, std::vector<size_t> Kept) {
  for (const auto& Block : P.Smm().Pool().LiveBlocksOf(Module)) {
    auto It = std::find(Kept.begin(), Kept.end(), Block.Size);
    if (It != Kept.end()) {
      Kept.erase(It);
      continue;
    }
    Out << "leak: " << Module << " left " << Block.Size << " bytes of SMRAM allocated\n";
  }
}

std::string ProviderList(const std::vector<const ScenarioProvider*>& Providers) {
  std::string Text;
  for (const auto* Provider : Providers)
    Text += (Text.empty() ? "" : " and ") + Provider->Name + " (answers " + emu::StatusName(Provider->Answer) + ")";
  return Text;
}

// SMM: providers installed before and after the mux; one call of each operation from SMM code.
void BootSmmProviderMux(emu::Platform& P, const Scenario& S, std::ostream& Out) {
  std::deque<emu::RecordProviderDouble> Providers;
  std::vector<const ScenarioProvider*> Before, After;
  for (const auto& Given : S.Providers) {
    Providers.emplace_back(P, Given.Name);
    Providers.back().Answer = Given.Answer;
    (Given.BeforeMux ? Before : After).push_back(&Given);
  }
  for (size_t I = 0; I < S.Providers.size(); ++I)
    if (S.Providers[I].BeforeMux) Providers[I].Publish();
  auto& Image = P.LoadSmmImage("SmmProviderMux");
  EFI_STATUS Status = P.StartSmmImage(Image);
  Heading(Out, "SMM", "SmmProviderMux", Status);
  auto Muxes = P.Smm().HandlesWith(gRecordMuxProtocolGuid);
  bool Ready = !P.Dxe().HandlesWith(gSmmMuxReadyProtocolGuid).empty();
  Out << "     RecordMuxProtocol " << (Muxes.size() == 1 ? "published in SMM" : "NOT published") << "; SmmMuxReadyProtocol "
      << (Ready ? "installed" : "NOT installed") << " in the boot-services database\n";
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
  if (Muxes.size() != 1) return;
  auto* Mux = static_cast<RecordMuxProtocol*>(P.Smm().InterfaceOn(Muxes[0], gRecordMuxProtocolGuid));
  UINT64 Result = 0;
  std::vector<uint8_t> Record = Pattern(0xD0, 8);
  const char* Names[] = {"WriteRecord", "Operation1", "Operation2", "Operation3"};
  for (int Slot = 0; Slot < 4; ++Slot) {
    for (auto& Provider : Providers) Provider.Calls.clear();
    EFI_STATUS R = EFI_NOT_STARTED;
    P.Smm().RunInSmm("RecordCaller", [&] {
      switch (Slot) {
        case 0: R = Mux->WriteRecord(Mux, (UINT64)(uintptr_t)Record.data(), 0, 0, Record.size(), (UINT64)(uintptr_t)&Result); break;
        case 1: R = Mux->Operation1(Mux, 1, 1, 2, 3); break;
        case 2: R = Mux->Operation2(Mux, 2, 4); break;
        default: R = Mux->Operation3(Mux, 3, 5, 6); break;
      }
    });
    std::vector<std::pair<uint64_t, std::string>> Calls;
    for (const auto& Provider : Providers)
      for (const auto& C : Provider.Calls) Calls.emplace_back(C.Order, Provider.Name());
    std::sort(Calls.begin(), Calls.end());
    std::string Asked;
    for (const auto& [Order, Name] : Calls) Asked += (Asked.empty() ? "" : ", ") + Name;
    Out << "     " << Names[Slot] << "(type " << Slot << ") -> " << emu::StatusName(R) << " (asked "
        << (Asked.empty() ? "none" : Asked) << ")\n";
  }
  ReportSmramHeld(P, Out, "SmmProviderMux", {73, 2 * sizeof(EFI_SMRAM_DESCRIPTOR)});
}

// SMM: the scenario's byte in port 0xB3, then its software SMI through port 0xB2.
void BootApmSwSmiSmm(emu::Platform& P, const Scenario& S, std::ostream& Out) {
  auto& Image = P.LoadSmmImage("ApmSwSmiSmm");
  EFI_STATUS Status = P.StartSmmImage(Image);
  Heading(Out, "SMM", "ApmSwSmiSmm", Status);
  Out << "     software SMI 0xE0 handler " << (P.Smm().LiveSwHandlers(0xE0) == 1 ? "registered" : "NOT registered") << "\n";
  P.Bus().Poke(BusSpace::Io, emu::ApmStatusPort, S.ApmPort);
  size_t Before = P.Smm().Dispatches().size();
  P.Smm().RaiseSwSmi(S.SwSmi);
  Out << "     port 0xB3 held " << Hex(S.ApmPort, 2) << (S.ApmPort == APM_REQUEST_CODE ? " (request)" : " (not the request)")
      << "; SMI " << Hex(S.SwSmi, 2) << " raised -> ";
  if (P.Smm().Dispatches().size() == Before)
    Out << "no handler ran";
  else
    Out << "handler " << emu::StatusName(P.Smm().Dispatches().back().Status);
  uint64_t Now = P.Bus().Peek(BusSpace::Io, emu::ApmStatusPort);
  Out << "; port 0xB3 now " << Hex(Now, 2) << (Now == APM_ANSWER_CODE ? ", the answer" : ", NOT the answer") << "\n";
  ReportSmramHeld(P, Out, "ApmSwSmiSmm", {});
}

std::string FileText(const ImageFile& F) {
  std::ostringstream Text;
  Text << F.Name << " (";
  if (F.Packed)
    Text << F.Bytes.size() << " bytes packed" << (F.Plain.empty() ? "" : ", " + std::to_string(F.Plain.size()) + " plain");
  else
    Text << F.Bytes.size() << " bytes";
  Text << ")";
  return Text.str();
}

// Where firmware images lie, as one line's worth of text.
std::string StorageText(const Scenario& S) {
  std::string Text;
  auto Holds = [&](const std::string& Where, const std::vector<std::string>& Files) {
    Text += (Text.empty() ? "" : "; ") + Where + " holds ";
    if (Files.empty()) Text += "nothing";
    for (size_t I = 0; I < Files.size(); ++I) Text += (I ? ", " : "") + Files[I];
  };
  for (const auto& Fs : S.FileSystems) {
    std::vector<std::string> Files;
    for (const auto& F : Fs.Files) Files.push_back(FileText(F));
    Holds(Fs.Name, Files);
  }
  for (const auto& Fv : S.FirmwareVolumes) {
    std::vector<std::string> Files;
    for (const auto& F : Fv.Files) Files.push_back(emu::GuidText(F.Guid) + " " + (F.HasName ? FileText(F.Image) : "(no name)"));
    Holds("firmware volume " + Fv.Name, Files);
  }
  return Text.empty() ? "no file system or firmware volume" : Text;
}

// The file systems and volumes go in before Vantrel starts; their contents are written to a
// folder of their own that the boot removes again.
void InstallStorage(emu::Platform& P, const Scenario& S, DxeSurroundings& Keep) {
  for (size_t N = 0; N < S.FileSystems.size(); ++N) {
    const auto& Fs = S.FileSystems[N];
    auto Folder = std::filesystem::temp_directory_path() /
                  ("fwsim-volume-" + std::to_string(getpid()) + (N ? "-" + std::to_string(N) : ""));
    Keep.Folders.push_back(Folder);
    std::filesystem::create_directories(Folder);
    for (const auto& F : Fs.Files) {
      auto Path = Folder / F.Name;
      std::filesystem::create_directories(Path.parent_path());
      std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(F.Bytes.data()), (std::streamsize)F.Bytes.size());
    }
    // The double's name in the trace: the words of the scenario's name, capitalised and joined.
    std::string Name;
    bool WordStart = true;
    for (char C : Fs.Name) {
      if (C == ' ') {
        WordStart = true;
        continue;
      }
      Name += WordStart ? char(std::toupper((unsigned char)C)) : char(std::tolower((unsigned char)C));
      WordStart = false;
    }
    Keep.Volumes.push_back(std::make_unique<emu::HostDirectoryFileSystem>(P, Folder, Name));
    Keep.Volumes.back()->Install();
  }
  for (const auto& Fv : S.FirmwareVolumes) {
    std::vector<emu::FirmwareVolumeDouble::FirmwareFile> Files;
    for (const auto& F : Fv.Files)
      Files.push_back({F.Guid, F.HasName ? emu::Wide(F.Image.Name) : std::u16string(), F.Image.Bytes});
    Keep.FirmwareVolumes.push_back(std::make_unique<emu::FirmwareVolumeDouble>(P, Files, "FirmwareVolume:" + Fv.Name));
    Keep.FirmwareVolumes.back()->Install();
  }
}

// The faults a controller was given, so that a report says why its traffic looks as it does: each
// failing receive call with what it would have taken, and a fault the boot never reached as such.
std::string FaultText(const ScenarioController& Given, const emu::BluetoothControllerDouble& Controller) {
  std::vector<std::string> Parts;
  if (Given.FailDescriptor) Parts.push_back("device descriptor unreadable");
  if (Given.OverReport) Parts.push_back("event and reply lengths over-reported by " + std::to_string(Given.OverReport) + " bytes");
  const auto& Calls = Controller.ReceiveCalls();
  const std::string CallsMade = std::to_string(Calls.size()) + (Calls.size() == 1 ? " receive call" : " receive calls") + " made";
  for (size_t Call : Given.FailingReceives)
    Parts.push_back("receive call " + std::to_string(Call) + " fails (" +
                    (Call < Calls.size() ? Calls[Call].Takes : "never reached: " + CallsMade) + ")");
  for (const auto& [Opcode, Event] : Given.Answers) Parts.push_back("answers " + Hex(Opcode, 4) + " with " + HexBytes(Event));
  // Download packets the driver sent, a refused one included (the model keeps only those taken).
  const size_t Sent = size_t(std::count_if(Controller.Packets().begin(), Controller.Packets().end(),
                                           [](const auto& P) { return P.ToController && P.Kind == "acl"; }));
  const std::string NotReached = " (never reached: " + std::to_string(Sent) + (Sent == 1 ? " download packet" : " download packets") + " sent)";
  auto Packet = [&](size_t N) { return std::to_string(N) + (N < Sent ? "" : NotReached); };
  if (Given.CompleteAfterPacket) {
    std::string Text = "reports completion after download packet " + Packet(*Given.CompleteAfterPacket);
    if (*Given.CompleteAfterPacket < Sent && Given.StallFromPacket && *Given.CompleteAfterPacket >= *Given.StallFromPacket)
      Text += " (never reached: no reply comes from packet " + std::to_string(*Given.StallFromPacket) + " on)";
    Parts.push_back(Text);
  }
  if (Given.FailSendAtPacket)
    Parts.push_back("refuses download packet " + std::to_string(*Given.FailSendAtPacket) + " with " +
                    emu::StatusName(Given.FailSendStatus) + (*Given.FailSendAtPacket < Sent ? "" : NotReached));
  if (Given.StallFromPacket) Parts.push_back("no reply from download packet " + Packet(*Given.StallFromPacket) + " on");
  std::string Text;
  for (const auto& Part : Parts) Text += (Text.empty() ? "" : "; ") + Part;
  return Text;
}

// What the controller put together from the download, against the plain images the scenario holds:
// the whole of one, or its beginning when the download ended before the image did (the controller
// reported completion early, or a packet failed).
std::string ReceivedText(const Scenario& S, const emu::BluetoothControllerDouble& Controller) {
  std::vector<const std::vector<uint8_t>*> Plains;
  for (const auto& Fs : S.FileSystems)
    for (const auto& F : Fs.Files)
      if (!F.Plain.empty()) Plains.push_back(&F.Plain);
  for (const auto& Fv : S.FirmwareVolumes)
    for (const auto& F : Fv.Files)
      if (!F.Image.Plain.empty()) Plains.push_back(&F.Image.Plain);
  for (const auto* Plain : Plains)
    if (Controller.DownloadedEquals(*Plain)) return "image received equals the plain image";
  // The driver stops at the completion event, so an early end shows as the last reply read.
  std::string Ended;
  for (const auto& Packet : Controller.Packets())
    if (Packet.Kind == "acl-reply")
      Ended = Packet.Bytes.size() >= 3 && Packet.Bytes[0] == 0xFF && Packet.Bytes[1] == 0x06 && Packet.Bytes[2] != 0
                  ? "the controller ended the download early, reporting completion after packet " +
                        std::to_string(Controller.AclPackets() - 1) + "; "
                  : "";
  for (const auto* Plain : Plains)
    if (Controller.DownloadedBegins(*Plain))
      return Ended + "image received: the first " + std::to_string(Controller.Downloaded().size()) + " of the plain image's " +
             std::to_string(Plain->size()) + " bytes";
  return Ended + "image received DIFFERS FROM the plain image";
}

bool HeldBy(emu::Platform& P, EFI_HANDLE Controller, EFI_HANDLE Agent) {
  bool Held = false;
  for (const auto& I : P.Dxe().FindHandle(Controller)->Protocols)
    if (GuidEquals(I.Guid, gEfiBluetoothHcProtocolGuid))
      for (const auto& O : I.Opens) Held = Held || O.Agent == Agent;
  return Held;
}

// One controller arriving after Vantrel started: what was said, what was read, what came of it.
// Returns whether it went through without being held.
bool ArriveController(emu::Platform& P, const Scenario& S, const ScenarioController& Given, EFI_HANDLE Vantrel,
                      DxeSurroundings& Keep, std::ostream& Out) {
  std::vector<size_t> OpenedBefore;
  for (const auto& V : Keep.Volumes) OpenedBefore.push_back(V->Opened.size());
  auto& Controller = Keep.Controllers.emplace_back(
      P, Given.Config, Keep.Controllers.empty() ? "BtController" : "BtController" + std::to_string(Keep.Controllers.size()));
  Controller.OverReport = Given.OverReport;
  Controller.FailingReceives = Given.FailingReceives;
  Controller.FailDescriptor = Given.FailDescriptor;
  Controller.AnswerFor = Given.Answers;
  Controller.CompleteAfterPacket = Given.CompleteAfterPacket;
  Controller.SilentFromAclPacket = Given.StallFromPacket;
  if (Given.FailSendAtPacket) {
    const size_t At = *Given.FailSendAtPacket;
    const EFI_STATUS Fail = Given.FailSendStatus;
    auto* Self = &Controller;
    Controller.SendAnswer = [Self, At, Fail](const std::vector<uint8_t>& Bytes) {
      bool Download = Bytes.size() >= 2 && Bytes[0] == 0x09 && Bytes[1] == 0xFC;
      return Download && Self->AclPackets() == At ? Fail : EFI_SUCCESS;
    };
  }
  Controller.Install();
  std::ostringstream Vendor;
  Vendor << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << Given.Config.Vendor;
  Out << "     controller " << Vendor.str() << " arrived in "
      << (Given.Config.Mode == emu::BluetoothControllerDouble::ControllerMode::Bootloader ? "bootloader" : "operational")
      << " mode; " << StorageText(S) << "\n";
  std::string Faults = FaultText(Given, Controller);
  if (!Faults.empty()) Out << "     faults: " << Faults << "\n";
  size_t Acl = 0, AclBytes = 0, AclReplies = 0;
  for (const auto& Packet : Controller.Packets()) {
    if (Packet.Kind == "acl" || Packet.Kind == "acl-reply") {
      AclReplies += Packet.Kind == "acl-reply";
      if (Packet.Kind == "acl") {
        ++Acl;
        AclBytes += Packet.Bytes.size();
      }
      continue;
    }
    Out << "       " << (Packet.ToController ? "-> " : "<- ") << std::left << std::setw(8) << Packet.Kind
        << HexBytes(Packet.Bytes) << "\n";
    if (!Packet.ToController && Packet.Bytes.size() >= 15 && Packet.Bytes[3] == 0x05 && Packet.Bytes[4] == 0xFC) {
      std::vector<uint8_t> V(Packet.Bytes.begin() + 6, Packet.Bytes.begin() + 15);
      std::string Digits = HexBytes(V);
      Digits.erase(std::remove(Digits.begin(), Digits.end(), ' '), Digits.end());
      Out << "          version " << HexBytes(V) << ": firmware files " << Digits << ".bin, " << Digits << ".sfi\n";
    }
    if (Packet.ToController && Packet.Bytes.size() >= 2 && Packet.Bytes[0] == 0x0D && Packet.Bytes[1] == 0xFC)
      Out << "          (the download follows this answer on the ACL path)\n";
  }
  if (Controller.Packets().empty()) Out << "       no HCI traffic\n";
  // Each file system's opens under its own name, in the order the driver made them there.
  std::string Opens;
  for (size_t V = 0; V < Keep.Volumes.size(); ++V) {
    const auto& Opened = Keep.Volumes[V]->Opened;
    if (OpenedBefore[V] == Opened.size()) continue;
    Opens += (Opens.empty() ? " on " : "; on ") + S.FileSystems[V].Name + ":";
    for (size_t I = OpenedBefore[V]; I < Opened.size(); ++I)
      Opens += (I == OpenedBefore[V] ? " " : ", ") + Opened[I] + (Opened[I] == "\\" ? " (the root)" : "");
  }
  Out << "     files opened" << (Opens.empty() ? ": none" : Opens) << "\n";
  if (Acl == 0) {
    Out << "     download: nothing sent\n";
  } else {
    Out << "     download: " << Acl << " packets (5 header fragments, " << (Acl >= 5 ? Acl - 5 : 0) << " data), "
        << AclBytes << " bytes; " << ReceivedText(S, Controller) << "\n";
    // Packets the controller answered no reply to, apart from replies it sent that a failed receive
    // left unread (a failed receive takes nothing: the reply waits for the next call).
    size_t FailedReplyReceives = 0;
    std::string FailedCalls;
    for (size_t Call = 0; Call < Controller.ReceiveCalls().size(); ++Call) {
      const auto& R = Controller.ReceiveCalls()[Call];
      if (!R.Acl || !R.Failed || R.Takes.rfind("the reply to", 0) != 0) continue;
      ++FailedReplyReceives;
      FailedCalls += (FailedCalls.empty() ? "" : ", ") + std::to_string(Call);
    }
    const size_t Unread = Controller.AclRepliesUnread();
    const size_t NoReply = Acl - AclReplies - std::min(Acl - AclReplies, Unread);
    if (NoReply != 0)
      Out << "     " << NoReply << (NoReply == 1 ? " download packet" : " download packets") << " got no reply\n";
    if (FailedReplyReceives != 0)
      Out << "     " << FailedReplyReceives << (FailedReplyReceives == 1 ? " receive of a download reply" : " receives of download replies")
          << " failed (receive call" << (FailedReplyReceives == 1 ? " " : "s ") << FailedCalls << "); " << Unread
          << (Unread == 1 ? " reply" : " replies") << " sent and never read\n";
  }
  if (HeldBy(P, Controller.Handle(), Vantrel)) {
    Out << "     outcome: provisioning failed, controller held exclusively by Vantrel\n";
    return false;
  }
  // The handler is seen, not assumed: an event of the ReadyToBoot group for this controller.
  bool Handler = false;
  for (const auto* Event : P.Dxe().OpenEvents())
    Handler = Handler || (Event->Group && GuidEquals(*Event->Group, gEfiEventReadyToBootGuid) &&
                          Event->Context == Controller.Handle());
  const char* Registered = Handler ? "ReadyToBoot handler registered" : "no ReadyToBoot handler";
  if (Controller.Packets().empty())
    Out << "     outcome: left alone\n";
  else if (Acl == 0)
    Out << "     outcome: nothing to download; " << Registered << "\n";
  else
    Out << "     outcome: provisioned; " << Registered << "\n";
  return !Controller.Packets().empty();
}

// DXE: the file systems and volumes, "SADS", then each controller arriving after Vantrel started;
// a Bluetooth stack binds to each controller that went through, then the boot manager signals
// ReadyToBoot for the boot option in BootCurrent.
void BootVantrel(emu::Platform& P, const Scenario& S, std::ostream& Out, DxeSurroundings& Keep) {
  InstallStorage(P, S, Keep);
  if (S.Sads) P.Dxe().SetVariable(u"SADS", SadsGuid, *S.Sads);

  auto& Image = P.LoadDxeImage("Vantrel");
  EFI_STATUS Status = P.StartDxeImage(Image);
  Heading(Out, "DXE", "Vantrel", Status);
  std::vector<bool> Through;
  for (const auto& Given : S.Controllers) Through.push_back(ArriveController(P, S, Given, Image.Handle, Keep, Out));
  if (S.Controllers.empty()) {
    Out << "     no controller arrived\n";
    return;
  }

  for (size_t I = 0; I < Through.size(); ++I) {
    if (!Through[I]) continue;
    Keep.Stacks.push_back(std::make_unique<emu::ManagingDriverDouble>(
        P, Keep.Stacks.empty() ? "BluetoothStack" : "BluetoothStack" + std::to_string(Keep.Stacks.size())));
    Keep.Stacks.back()->Manage(Keep.Controllers[I].Handle());
  }
  std::string Booting = "no BootCurrent";
  if (S.BootCurrent) {
    P.Dxe().SetVariable(u"BootCurrent", gEfiGlobalVariableGuid, {uint8_t(*S.BootCurrent), uint8_t(*S.BootCurrent >> 8)});
    std::ostringstream Name;
    Name << "Boot" << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << *S.BootCurrent;
    Booting = "booting " + Name.str() + " (no such option)";
    for (const auto& Option : S.BootOptions)
      if (Option.Number == *S.BootCurrent) Booting = "booting " + Name.str() + " \"" + Option.Description + "\"";
  }
  for (const auto& Option : S.BootOptions) {
    std::ostringstream Name;
    Name << "Boot" << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << Option.Number;
    P.Dxe().SetVariable(emu::Wide(Name.str()), gEfiGlobalVariableGuid, Option.Bytes);
  }
  std::vector<size_t> Before;
  for (const auto& C : Keep.Controllers) Before.push_back(C.Commands().size());
  {
    emu::Platform::Scope Manager(P, "BootManager");
    P.Dxe().SignalEventGroup(gEfiEventReadyToBootGuid);
  }
  int Stops = 0;
  for (const auto& Stack : Keep.Stacks) Stops += Stack->Stops;
  Out << "     ReadyToBoot, " << Booting << ": Bluetooth stack "
      << (Stops == 0 ? "not stopped" : Stops == 1 ? "stopped once" : "stopped " + std::to_string(Stops) + " times");
  for (size_t C = 0; C < Keep.Controllers.size(); ++C) {
    auto Commands = Keep.Controllers[C].Commands();
    for (size_t I = Before[C]; I < Commands.size(); ++I) Out << "; sent " << HexBytes(Commands[I]);
  }
  Out << "\n";
}

}  // namespace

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
