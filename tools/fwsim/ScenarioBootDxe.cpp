// The DXE phases: the record relay with its HOB, source and mux, and Vantrel with the storage and
// controllers the scenario gives it, up to ReadyToBoot.
#include <unistd.h>

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "FileIo.h"
#include "FirmwareFiles.h"
#include "ScenarioPhases.h"
#include "core/Format.h"
#include "doubles/RecordDoubles.h"
#include "dxe/HobList.h"

namespace fwsim::boot {

namespace {

using emu::Hex;

// The file systems and volumes go in before Vantrel starts; their contents are written to a
// folder of their own that the boot removes again.
void InstallStorage(emu::Platform& P, const Scenario& S, DxeSurroundings& Keep) {
  // The process id keeps runs in parallel from sharing a folder. The first file system gets the
  // bare name and later ones add their index, so the second ends in "-1".
  for (size_t N = 0; N < S.FileSystems.size(); ++N) {
    const auto& Fs = S.FileSystems[N];
    auto Folder = std::filesystem::temp_directory_path() /
                  ("fwsim-volume-" + std::to_string(getpid()) + (N ? "-" + std::to_string(N) : ""));
    // Recorded before the folder exists, so that Keep knows of it even if creating it or writing a
    // file throws.
    Keep.Folders.push_back(Folder);
    std::filesystem::create_directories(Folder);
    for (const auto& F : Fs.Files) {
      auto Path = Folder / F.Name;
      // A file's name may be a path with folders in it, so these have to exist before the file can
      // be written.
      std::filesystem::create_directories(Path.parent_path());
      fileio::WriteOutput(Path.string(), F.Bytes);
    }
    // The double's name in the trace: the words of the scenario's name, capitalised and joined.
    std::string Name;
    // Set at the start and after each space, it makes the next letter a capital and the rest lower
    // case: "FAT volume" becomes "FatVolume".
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
  // A file without a user-interface name is handed over with an empty string in its place,
  // whatever name its image has in the scenario.
  for (const auto& Fv : S.FirmwareVolumes) {
    std::vector<emu::FirmwareVolumeDouble::FirmwareFile> Files;
    for (const auto& F : Fv.Files)
      Files.push_back({F.Guid, F.HasName ? emu::Wide(F.Image.Name) : std::u16string(), F.Image.Bytes});
    Keep.FirmwareVolumes.push_back(std::make_unique<emu::FirmwareVolumeDouble>(P, Files, "FirmwareVolume:" + Fv.Name));
    Keep.FirmwareVolumes.back()->Install();
  }
}

// Looks through the opens recorded on the controller's Bluetooth host controller protocol for one
// made by Agent. The handle has to be one the DXE core knows, since the lookup's result is used
// unchecked.
bool HeldBy(emu::Platform& P, EFI_HANDLE Controller, EFI_HANDLE Agent) {
  bool Held = false;
  for (const auto& I : P.Dxe().FindHandle(Controller)->Protocols)
    if (GuidEquals(I.Guid, gEfiBluetoothHcProtocolGuid))
      for (const auto& O : I.Opens) Held = Held || O.Agent == Agent;
  return Held;
}

// The name of a firmware file that the driver builds from a controller's version.
std::string FileName(const std::array<uint8_t, FirmwareVersionBytes>& Version, const CHAR16* Extension) {
  CHAR16 Name[64];
  // The capacity is passed in characters, not bytes, hence the division by the size of a CHAR16.
  FirmwareFileName(Version.data(), Extension, Name, sizeof(Name) / sizeof(CHAR16));
  std::string Text;
  for (const CHAR16* C = Name; *C != 0; ++C) Text += char(*C);  // hexadecimal digits and a dot
  return Text;
}

// One controller arriving after Vantrel started: what was said, what was read, what came of it.
// Returns whether it went through without being held.
bool ArriveController(emu::Platform& P, const Scenario& S, const ScenarioController& Given, EFI_HANDLE Vantrel,
                      DxeSurroundings& Keep, std::ostream& Out) {
  // The lists of opened files grow over the whole boot. Their lengths before this controller
  // arrives mark where its own opens begin.
  std::vector<size_t> OpenedBefore;
  for (const auto& V : Keep.Volumes) OpenedBefore.push_back(V->Opened.size());
  // The first controller has the plain name and later ones are numbered from 1: "BtController",
  // then "BtController1". Keep owns it, because the stacks and the ReadyToBoot report still need
  // it after this function returns.
  auto& Controller = Keep.Controllers.emplace_back(
      P, Given.Config, Keep.Controllers.empty() ? "BtController" : "BtController" + std::to_string(Keep.Controllers.size()));
  // The faults and answers have to be in place before Install: the exchange with the driver takes
  // place within that call, and the packets are read as soon as it returns.
  Controller.OverReport = Given.OverReport;
  Controller.FailingReceives = Given.FailingReceives;
  Controller.FailDescriptor = Given.FailDescriptor;
  Controller.AnswerFor = Given.Answers;
  Controller.CompleteAfterPacket = Given.CompleteAfterPacket;
  Controller.SilentFromAclPacket = Given.StallFromPacket;
  // Keyed by download packet, so one packet's send fails with the given status while the others
  // have no entry here.
  if (Given.FailSendAtPacket) Controller.FailingAclSends[*Given.FailSendAtPacket] = Given.FailSendStatus;
  Controller.Install();
  // Formatted in a stream of its own, so that the hexadecimal base and the zero fill do not stick
  // to Out and alter the decimal counts printed later.
  std::ostringstream Vendor;
  Vendor << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << Given.Config.Vendor;
  Out << "     controller " << Vendor.str() << " arrived in "
      << (Given.Config.Mode == emu::BluetoothControllerDouble::ControllerMode::Bootloader ? "bootloader" : "operational")
      << " mode; " << StorageText(S) << "\n";
  std::string Faults = FaultText(Given, Controller);
  if (!Faults.empty()) Out << "     faults: " << Faults << "\n";
  // Download traffic is only totalled, as an image takes many packets; the other packets are
  // printed one by one in the order they were exchanged.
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
    // Where a packet carries a version, both file names the driver would derive from it are shown,
    // so that they can be compared with the files opened below.
    if (Packet.Version)
      Out << "          version " << HexBytes(std::vector<uint8_t>(Packet.Version->begin(), Packet.Version->end()))
          << ": firmware files " << FileName(*Packet.Version, u".bin") << ", " << FileName(*Packet.Version, u".sfi") << "\n";
    if (Packet.StartsDownload) Out << "          (the download follows this answer on the ACL path)\n";
  }
  if (Controller.Packets().empty()) Out << "       no HCI traffic\n";
  // Each file system's opens under its own name, in the order the driver made them there.
  std::string Opens;
  // Volumes and the scenario's file systems share their index, because InstallStorage adds one
  // volume for each file system in order. A volume with no new opens is passed over, and with no
  // opens at all the text stays empty and reads as "none".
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
    // The first five packets are counted as header fragments and the rest as data, so 12 packets
    // give 7 data packets. The test against 5 keeps the unsigned subtraction from wrapping.
    Out << "     download: " << Acl << " packets (5 header fragments, " << (Acl >= 5 ? Acl - 5 : 0) << " data), "
        << AclBytes << " bytes; " << ReceivedText(S, Controller) << "\n";
    // Packets the controller answered no reply to, apart from replies it sent that a failed receive
    // left unread (a failed receive takes nothing: the reply waits for the next call).
    size_t FailedReplyReceives = 0;
    std::string FailedCalls;
    for (size_t Call = 0; Call < Controller.ReceiveCalls().size(); ++Call) {
      const auto& R = Controller.ReceiveCalls()[Call];
      // Only failed receives on the ACL path that would have taken a download reply count; rfind
      // from position 0 is a test for that prefix. The call numbers printed are positions among
      // all receive calls, the numbering FailingReceives uses.
      if (!R.Acl || !R.Failed || R.Takes.rfind("the reply to", 0) != 0) continue;
      ++FailedReplyReceives;
      FailedCalls += (FailedCalls.empty() ? "" : ", ") + std::to_string(Call);
    }
    const size_t Unread = Controller.AclRepliesUnread();
    // Packets without a recorded reply, less those whose reply was sent but stayed unread. With 20
    // packets, 17 replies and 2 unread, 3 are missing and 1 got no reply. Taking at most the
    // missing number keeps the result from going below zero.
    const size_t NoReply = Acl - AclReplies - std::min(Acl - AclReplies, Unread);
    if (NoReply != 0)
      Out << "     " << NoReply << (NoReply == 1 ? " download packet" : " download packets") << " got no reply\n";
    if (FailedReplyReceives != 0)
      Out << "     " << FailedReplyReceives << (FailedReplyReceives == 1 ? " receive of a download reply" : " receives of download replies")
          << " failed (receive call" << (FailedReplyReceives == 1 ? " " : "s ") << FailedCalls << "); " << Unread
          << (Unread == 1 ? " reply" : " replies") << " sent and never read\n";
  }
  // Tested first, because a controller still held by the driver counts as failed however much was
  // downloaded. Returning false keeps BootVantrel from binding a stack to it.
  if (HeldBy(P, Controller.Handle(), Vantrel)) {
    Out << "     outcome: provisioning failed, controller held exclusively by Vantrel\n";
    return false;
  }
  // The handler is seen, not assumed: an event of the ReadyToBoot group for this controller.
  bool Handler = false;
  // The event's context has to be this controller's handle, or a handler registered for an earlier
  // controller would be taken for this one's. An event need not belong to a group, so the pointer
  // is tested before it is compared.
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
  // A controller that saw no HCI traffic was left alone by the driver, so it does not count as
  // having gone through and gets no stack either.
  return !Controller.Packets().empty();
}

}  // namespace

// DXE: the RecordListHob from PEI, a record source, and a mux publisher arriving after the relay.
void BootRecordRelayDxe(BootContext& C, const BootStep& Step) {
  emu::Platform& P = C.P;
  const Scenario& S = C.S;
  std::ostream& Out = C.Out;
  // The HOB list and the record source have to be there before the image starts, since the relay's
  // start-up records come from them.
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
  // Created before the image starts but published only after it, so that the relay meets a
  // platform without a mux at entry. Its call list is then still there to show how many writes
  // arrived before publication.
  std::unique_ptr<emu::RecordMuxPublisher> Mux;
  if (S.RecordMux) {
    Mux = std::make_unique<emu::RecordMuxPublisher>(P);
    Mux->Answer = *S.RecordMux;
  }

  auto& Image = P.LoadDxeImage(Step.Module);
  EFI_STATUS Status = P.StartDxeImage(Image);
  Heading(Out, Step.Phase, Step.Module, Status);
  bool Installed = !P.Dxe().HandlesWith(gRecordRelayProtocolGuid).empty();
  Out << "     RecordRelayProtocol " << (Installed ? "installed" : "NOT installed") << "; ";
  if (S.RecordListHob) {
    size_t Records = 0;  // the list ends at the first category above 10
    while (Records < S.RecordListHob->size() && (*S.RecordListHob)[Records].Category <= 10) ++Records;
    Out << "RecordListHob held " << Records << " records";
  } else {
    Out << "no RecordListHob";
  }
  // One request is taken off as the one that found the end of the source, so 3 requests are
  // reported as 2 entries. With no requests at all the count is 0 rather than a wrapped
  // subtraction.
  if (Source)
    Out << ", the record source " << (Source->IndicesSeen.empty() ? 0 : Source->IndicesSeen.size() - 1)
        << " entries (GetEntry asked " << Source->IndicesSeen.size() << "x)\n";
  else
    Out << ", no record source\n";
  if (!Mux) {
    Out << "     no RecordMuxProtocol on this platform: start-up records dropped\n";
  } else {
    Out << "     no RecordMuxProtocol at entry: " << Mux->Calls.size() << " WriteRecord calls, start-up records dropped\n";
    // From here on the relay has a mux to reach, so the records relayed below can arrive there,
    // unlike those from start-up.
    Mux->Publish();
    Out << "     RecordMuxProtocol published later by a driver outside this system\n";
  }
  std::vector<uint8_t> Record = Pattern(0xC0, 32);
  void* Interface = nullptr;
  {
    // The inner block ends the caller's scope as soon as the relay calls are done. If the relay
    // protocol cannot be located, Interface stays null and no call is made.
    emu::Platform::Scope Caller(P, "RecordCaller");
    P.Dxe().BootServices()->LocateProtocol(&gRecordRelayProtocolGuid, nullptr, &Interface);
    if (auto* Relay = static_cast<RecordRelayProtocol*>(Interface)) {
      // The same record goes out once for each type, so differences between the answers and the
      // mux calls listed below come from the type alone.
      for (uint32_t Type : {0u, 1u, 2u}) {
        EFI_STATUS R = Relay->RelayRecord(Relay, Record.data(), Type);
        Out << "     RelayRecord(type " << Type << ") -> " << emu::StatusName(R) << "\n";
      }
    }
  }
  // Lists what came through to the mux, to be set against the statuses the caller got.
  if (Mux)
    for (const auto& C : Mux->Calls)
      Out << "       WriteRecord type " << C.Type << ", flag " << int(C.Flag) << ", " << C.Size << " bytes: " << HexBytes(C.Bytes) << "\n";
}

// DXE: the file systems and volumes, "SADS", then each controller arriving after Vantrel started;
// a Bluetooth stack binds to each controller that went through, then the boot manager signals
// ReadyToBoot for the boot option in BootCurrent.
void BootVantrel(BootContext& C, const BootStep& Step) {
  emu::Platform& P = C.P;
  const Scenario& S = C.S;
  std::ostream& Out = C.Out;
  // Volumes, controllers and stacks are put in Keep rather than in locals, because they have to
  // outlive this step: boot services are exited only after the last step has run.
  DxeSurroundings& Keep = C.Keep;
  InstallStorage(P, S, Keep);
  if (S.Sads) P.Dxe().SetVariable(u"SADS", SadsVariableGuid, *S.Sads);

  auto& Image = P.LoadDxeImage(Step.Module);
  EFI_STATUS Status = P.StartDxeImage(Image);
  Heading(Out, Step.Phase, Step.Module, Status);
  std::vector<bool> Through;
  // One entry for each controller in scenario order, so the same index finds it in Through and in
  // Keep.Controllers.
  for (const auto& Given : S.Controllers) Through.push_back(ArriveController(P, S, Given, Image.Handle, Keep, Out));
  // Without a controller the step ends here: no boot variables are set and ReadyToBoot is not
  // signalled.
  if (S.Controllers.empty()) {
    Out << "     no controller arrived\n";
    return;
  }

  // Stacks are bound only after all controllers have arrived, and just to those that went through.
  for (size_t I = 0; I < Through.size(); ++I) {
    if (!Through[I]) continue;
    // Numbered by the stacks made so far, not by controller: if the first controller was held, the
    // second one's stack is still plain "BluetoothStack".
    Keep.Stacks.push_back(std::make_unique<emu::ManagingDriverDouble>(
        P, Keep.Stacks.empty() ? "BluetoothStack" : "BluetoothStack" + std::to_string(Keep.Stacks.size())));
    Keep.Stacks.back()->Manage(Keep.Controllers[I].Handle());
  }
  std::string Booting = "no BootCurrent";
  if (S.BootCurrent) {
    // The variable holds a 16-bit number with the low byte first, so option 1 is stored as 01 00.
    P.Dxe().SetVariable(u"BootCurrent", gEfiGlobalVariableGuid, {uint8_t(*S.BootCurrent), uint8_t(*S.BootCurrent >> 8)});
    std::ostringstream Name;
    Name << "Boot" << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << *S.BootCurrent;
    // Stands unless an option with that number is found below; for number 1 described as "Debian"
    // the text becomes: booting Boot0001 "Debian".
    Booting = "booting " + Name.str() + " (no such option)";
    for (const auto& Option : S.BootOptions)
      if (Option.Number == *S.BootCurrent) Booting = "booting " + Name.str() + " \"" + Option.Description + "\"";
  }
  // Option names take four upper-case hexadecimal digits, so number 10 is Boot000A. The variables
  // are written before the signal, so that a ReadyToBoot handler can look up the option being
  // booted.
  for (const auto& Option : S.BootOptions) {
    std::ostringstream Name;
    Name << "Boot" << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << Option.Number;
    P.Dxe().SetVariable(emu::Wide(Name.str()), gEfiGlobalVariableGuid, Option.Bytes);
  }
  // Commands sent while provisioning are already in these lists. Their lengths before the signal
  // let the report show only what the ReadyToBoot handlers sent.
  std::vector<size_t> Before;
  for (const auto& C : Keep.Controllers) Before.push_back(C.Commands().size());
  {
    emu::Platform::Scope Manager(P, "BootManager");
    P.Dxe().SignalEventGroup(gEfiEventReadyToBootGuid);
  }
  // Summed over all stacks, so "stopped 2 times" can mean two stacks stopped once each.
  int Stops = 0;
  for (const auto& Stack : Keep.Stacks) Stops += Stack->Stops;
  Out << "     ReadyToBoot, " << Booting << ": Bluetooth stack "
      << (Stops == 0 ? "not stopped" : Stops == 1 ? "stopped once" : "stopped " + std::to_string(Stops) + " times");
  // C is an index here and hides the boot context of the same name.
  for (size_t C = 0; C < Keep.Controllers.size(); ++C) {
    auto Commands = Keep.Controllers[C].Commands();
    for (size_t I = Before[C]; I < Commands.size(); ++I) Out << "; sent " << HexBytes(Commands[I]);
  }
  Out << "\n";
}

}  // namespace fwsim::boot
