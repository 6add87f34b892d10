/*
 * Boots seven firmware modules one after another on an emulated platform and writes a text report
 * of what each one did. RunReferenceBoot drives it: three PEI modules, two DXE drivers, then two
 * SMM drivers, with the modules' own status-code lines printed after each block. Each Boot
 * function puts in place what its module should find, runs it, brings in whatever is meant to
 * arrive late, and prints what the platform and the doubles recorded. All of them work on the same
 * emu::Platform, so their order is part of the scenario. An emu::Defect raised on the way ends the
 * boot and goes into the result.
 */
#include "ReferenceBoot.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>

#include "core/Defect.h"
#include "core/Format.h"
#include "PackedImage.h"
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

// What the DXE modules find around them; it outlives the boot.
struct DxeSurroundings {
  // Stays empty until BootVantrel picks a directory, which is how the destructor knows whether
  // there is something to delete.
  std::filesystem::path Firmware;
  std::unique_ptr<emu::HostDirectoryFileSystem> Volume;
  std::unique_ptr<emu::BluetoothControllerDouble> Controller;
  std::unique_ptr<emu::ManagingDriverDouble> Stack;
  // The body runs before the members are destroyed, so the directory goes first, then Stack,
  // Controller and Volume in reverse order of declaration. The error_code overload reports a file
  // system failure in Ignored instead of throwing out of a destructor.
  ~DxeSurroundings() {
    std::error_code Ignored;
    if (!Firmware.empty()) std::filesystem::remove_all(Firmware, Ignored);
  }
};

// 644 header bytes and command records of assorted lengths, as a controller image has them.
std::vector<uint8_t> ReferenceFirmwareImage() {
  // A fixed pattern, the same in every run: 5, 18, 31 and so on modulo 256. As 13 is odd, 256
  // bytes pass before it repeats, so shifted or swapped fragments show up when the received image
  // is compared.
  std::vector<uint8_t> Image(644);
  for (size_t I = 0; I < Image.size(); ++I) Image[I] = uint8_t(I * 13 + 5);
  for (size_t R = 0; R < 120; ++R) {
    // Lengths run from 1 to 237 (1 + 4 * 59), so N fits its single length byte. Records 0, 1, 2, 3
    // and 4 get 1, 69, 137, 205 and 33 bytes. 17 and 60 share no factor, so the 120 records use
    // each of the 60 lengths twice. With its 3-byte header a record is always a multiple of 4
    // bytes; together they take 14640 bytes, which makes the image 15284.
    size_t N = 1 + 4 * ((R * 17) % 60);
    // A record is a 16-bit opcode, low byte first, then the parameter count and the parameters.
    // The opcodes run from 0xFC20 to 0xFC5F and start over at record 64.
    Image.push_back(uint8_t(0x20 + R % 64));
    Image.push_back(0xFC);
    Image.push_back(uint8_t(N));
    for (size_t I = 0; I < N; ++I) Image.push_back(uint8_t(R * 31 + I));
  }
  return Image;
}

// An EFI_LOAD_OPTION for an operating system: description "Debian", a file path and the end node.
std::vector<uint8_t> DebianLoadOption() {
  // Two device path nodes, each opening with type, subtype and a 16-bit length that counts its own
  // 4-byte header: 8 bytes for the file path with the UTF-16 name "e" and its terminator, 4 for
  // the end node.
  std::vector<uint8_t> Path = {0x04, 0x04, 0x08, 0x00, 'e', 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00};
  // The 32-bit attributes, with the active bit set, then the 16-bit length of the path list, 12
  // here. Path has to be complete before this line because its size is stored.
  std::vector<uint8_t> Option = {1, 0, 0, 0, uint8_t(Path.size()), 0};
  for (char C : std::string("Debian")) {
    Option.push_back(uint8_t(C));
    Option.push_back(0);
  }
  // The UTF-16 terminator of the description. A reader finds the path list by scanning for it, so
  // nothing may come between the two. The whole option is 6 + 14 + 12 = 32 bytes.
  Option.push_back(0);
  Option.push_back(0);
  Option.insert(Option.end(), Path.begin(), Path.end());
  return Option;
}

using emu::BusSpace;
using emu::Hex;
using emu::TraceKind;

constexpr uint64_t StatusRegister = 0xFE001810;
constexpr EFI_GUID SetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr UINTN BootFlagWasSetToken = 0xE0;
constexpr UINTN LatchIndex = 0x1238;

// Count bytes rising from First and wrapping past 0xFF: Pattern(0x70, 9) is 70 to 78. The record
// relay boot picks starts whose ranges do not overlap, so a dumped record shows where it came
// from.
std::vector<uint8_t> Pattern(uint8_t First, size_t Count) {
  std::vector<uint8_t> Out(Count);
  for (size_t I = 0; I < Count; ++I) Out[I] = uint8_t(First + I);
  return Out;
}

// Builds the text in a stream of its own so that hex, uppercase and the zero fill do not stick to
// the report's stream. The width holds for one output only and is set again for each byte; the
// cast to int makes the byte print as a number, not a character. Empty input gives an empty
// string.
std::string HexBytes(const std::vector<uint8_t>& Bytes) {
  std::ostringstream Out;
  for (size_t I = 0; I < Bytes.size(); ++I) Out << (I ? " " : "") << std::hex << std::uppercase << std::setw(2) << std::setfill('0') << int(Bytes[I]);
  return Out.str();
}

// std::left stays in force on Out after this call, while the widths apply to one field each. A
// module name longer than 22 characters would not be cut but would push the status to the right.
void Heading(std::ostream& Out, const char* Phase, const std::string& Module, EFI_STATUS Status) {
  Out << std::left << std::setw(5) << Phase << std::setw(22) << Module << emu::StatusName(Status) << "\n";
}

// PEI: the status register comes up with bit 0 (write-one-to-clear) and bit 8 set.
void BootStatusClearPei(emu::Platform& P, std::ostream& Out) {
  const uint32_t Initial = 0x00000101;
  P.Bus().AddRegister(BusSpace::Mmio, StatusRegister, 32, "StatusRegister", Initial, emu::RegisterKind::WriteOneToClear, 0x1);
  // Remembers where the trace stands before the module runs, so the loop below counts nothing
  // recorded earlier.
  size_t First = P.GetTrace().Records().size();
  EFI_STATUS Status = P.RunPeim("StatusClearPei", P.Pei());
  Heading(Out, "PEI", "StatusClearPei", Status);
  size_t Reads = 0, Writes = 0;
  uint64_t Written = 0;
  for (size_t I = First; I < P.GetTrace().Records().size(); ++I) {
    const auto& R = P.GetTrace().Records()[I];
    // One trace record can stand for several reads, hence the sum of Count. Writes are counted by
    // record, and Written keeps the value of the last one.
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

// The reference hub: an A300 PCH with root ports 2, 9 and 17 qualifying, 0:1:0 present, the boot
// flag left set by the previous boot, and pads GPP_H 19 and 20 host-owned, 19 with its output locked.
emu::HubConfig ReferenceHub() {
  emu::HubConfig C;
  C.DeviceId = 0xA305;
  C.Device010Present = true;
  // Gives every port the same status first; the next loop then raises bit 8 (0x0040 to 0x0140) on
  // the three that are to qualify. The other way round, this loop would wipe that out.
  for (auto& R : C.RootPorts) R.Status5A = 0x0040;
  for (unsigned Port : {2u, 9u, 17u}) C.RootPorts[Port].Status5A = 0x0140;
  C.RootPorts[20].Present = false;
  C.FlagPort = 0x01;
  C.FlagStatus = 0x00004000;
  return C;
}

// PEI: Setup asks for pad 19 high and pad 20 low, with the flag actions enabled. The Stall PPI
// and the pad-step trigger arrive after the module's entry.
void BootSetupOptionsPei(emu::Platform& P, emu::Hub& H, std::ostream& Out) {
  // Zero-filled, so only the options the module is meant to act on stand out. The variable must be
  // set before RunPeim, because the module runs within that call.
  std::vector<uint8_t> Setup(0x126A, 0);
  Setup[0x1259] = 1;
  Setup[0x125A] = 0;
  Setup[0x1260] = 1;
  P.Dxe().SetVariable(u"Setup", SetupGuid, Setup);
  // Starts as FALSE, so a TRUE in the report shows that the PCD was changed after this point.
  P.Pei().DefineBool(BootFlagWasSetToken, false);
  P.Pei().InstallVariablePpi();
  P.Pei().InstallPcdPpi();
  // Being static, it also carries its bytes into a second boot in the same process, so the
  // "before" value of the latch can differ from run to run.
  static emu::ByteStoreContents Store;  // outlives the boot, as flash does
  emu::MessageServiceDouble Messages(P);
  emu::ByteStoreDouble Bytes(P, Store);
  emu::PadStepTriggerDouble Trigger(P);
  Messages.Install();
  Bytes.Install();
  auto& Pad19 = H.Pad("GPP_H", 19);
  auto& Pad20 = H.Pad("GPP_H", 20);
  // Bit 0 of Config is the output level the report prints. Pad 19 starts at 0 and is asked to go
  // high, pad 20 starts at 1 and is asked to go low, so both have to change for the request to be
  // visible.
  Pad19 = {.OutputLocked = true, .Config = 0x44000100};
  Pad20 = {.Config = 0x44000101};
  // Has to be read before the module runs, since the report sets the old port value against the
  // new one.
  const uint8_t PortBefore = uint8_t(P.Bus().Peek(BusSpace::Io, emu::FlagPortAddress));

  EFI_STATUS Status = P.RunPeim("SetupOptionsPei", P.Pei());
  Heading(Out, "PEI", "SetupOptionsPei", Status);
  Out << "     port 0x406 read " << Hex(PortBefore, 2) << ": BootFlagWasSet (PCD 0xE0) = "
      << (P.Pei().Bool(BootFlagWasSetToken) ? "TRUE" : "FALSE") << "; flag set, now "
      << Hex(P.Bus().Peek(BusSpace::Io, emu::FlagPortAddress), 2) << "\n";
  Out << "     MessageServicePpi: " << Messages.Messages.size() << (Messages.Messages.size() == 1 ? " message" : " messages");
  for (const auto& M : Messages.Messages)
    Out << "; (" << int(M.Channel) << ", " << int(M.Command) << ", " << int(M.Subcommand) << ") " << HexBytes(M.Bytes);
  Out << "\n";

  // Read before the PPI is installed: the installation is what sets off the module's pending work,
  // and the byte may have changed by the time it returns.
  const uint8_t LatchBefore = Store.Bytes[LatchIndex];
  P.Pei().InstallStallPpi();
  Out << "     EFI_PEI_STALL_PPI installed: ByteStorePpi[" << Hex(LatchIndex) << "] " << Hex(LatchBefore, 2) << " -> "
      << Hex(Store.Bytes[LatchIndex], 2) << "\n";

  // The engine's message list keeps growing over the boot, so the report prints the difference,
  // which covers just what the trigger caused.
  const size_t MessagesBefore = H.Engine().Messages.size();
  Trigger.Install();
  Out << "     PadStepTriggerPpi installed: GPP_H 19 output " << (Pad19.Config & 1) << ", output lock "
      << (Pad19.OutputLocked ? "lifted and restored" : "LEFT OPEN") << " (" << H.Engine().Messages.size() - MessagesBefore
      << " sideband messages); GPP_H 20 output " << (Pad20.Config & 1) << "\n";
}

// PEI: the fabric's multicast group, from the root ports of the reference hub and 0:1:0.
void BootRootPortMulticastPei(emu::Platform& P, emu::Hub& H, std::ostream& Out) {
  EFI_STATUS Status = P.RunPeim("RootPortMulticastPei", P.Pei());
  Heading(Out, "PEI", "RootPortMulticastPei", Status);
  auto& Fabric = H.Fabric();
  // The target count sits above bit 0 in the low byte: 0x08 or 0x09 both mean 4. The target
  // registers lie 4 bytes apart from 0x4078, so target 3 is at 0x4084.
  unsigned Count = (Fabric.Registers.at(0x4048) & 0xFF) >> 1;
  Out << "     fabric 0xFDBA4008 = " << Hex(Fabric.Registers.at(0x4008), 8) << "; " << Count << " targets:";
  for (unsigned N = 0; N < Count; ++N) Out << " " << Hex(Fabric.Registers.at(uint16_t(0x4078 + 4 * N)) & 0xFFFFFF, 6);
  Out << "; MulticastControl " << Hex(Fabric.Registers.at(0x4048), 8) << "\n";
}

// DXE: a RecordListHob from PEI, a record source, and the mux publisher arriving after the relay.
void BootRecordRelayDxe(emu::Platform& P, std::ostream& Out) {
  // The last item, with 0xFFFF and no bytes, closes the list and is no record, which is why the
  // report takes one off the size and says 3.
  const std::vector<emu::HobRecordItem> HobItems = {
      {1, 0, Pattern(0x10, 32)}, {0, 2, Pattern(0x30, 32)}, {7, 4, Pattern(0x50, 32)}, {0, 0xFFFF, {}}};
  emu::HobListBuilder Hobs;
  Hobs.AddGuidHob(gRecordListHobGuid, emu::RecordListHobData(HobItems));
  P.Dxe().InstallHobList(Hobs.Build());
  auto Source = std::make_unique<emu::RecordSourceDouble>(
      P, std::vector<emu::RecordSourceDouble::Entry>{{0, Pattern(0x70, 9)}, {1, Pattern(0x90, 16)}});
  Source->Publish();
  emu::RecordMuxPublisher Mux(P);

  auto& Image = P.LoadDxeImage("RecordRelayDxe");
  EFI_STATUS Status = P.StartDxeImage(Image);
  Heading(Out, "DXE", "RecordRelayDxe", Status);
  bool Installed = !P.Dxe().HandlesWith(gRecordRelayProtocolGuid).empty();
  // The end of the source is found by asking once past the last entry, so one request is taken
  // off: three GetEntry calls mean two entries.
  Out << "     RecordRelayProtocol " << (Installed ? "installed" : "NOT installed") << "; RecordListHob held "
      << HobItems.size() - 1 << " records, the record source " << Source->IndicesSeen.size() - 1 << " entries (GetEntry asked "
      << Source->IndicesSeen.size() << "x)\n";
  Out << "     no RecordMuxProtocol at entry: " << Mux.Calls.size() << " WriteRecord calls, start-up records dropped\n";

  // Published only now, after the count of calls at entry has been printed, so that the relay is
  // seen both without a mux and with one.
  Mux.Publish();
  Out << "     RecordMuxProtocol published later by a driver outside this system\n";
  std::vector<uint8_t> Record = Pattern(0xC0, 32);
  void* Interface = nullptr;
  {
    // The inner block limits S to the calls made as RecordCaller; the printing of the mux's calls
    // below is outside it. The status of LocateProtocol is not looked at: Interface starts as
    // null, and the null test decides whether there is a relay to call.
    emu::Platform::Scope S(P, "RecordCaller");
    P.Dxe().BootServices()->LocateProtocol(&gRecordRelayProtocolGuid, nullptr, &Interface);
    if (auto* Relay = static_cast<RecordRelayProtocol*>(Interface)) {
      for (uint32_t Type : {0u, 1u, 2u}) {
        EFI_STATUS R = Relay->RelayRecord(Relay, Record.data(), Type);
        Out << "     RelayRecord(type " << Type << ") -> " << emu::StatusName(R) << "\n";
      }
    }
  }
  for (const auto& C : Mux.Calls)
    Out << "       WriteRecord type " << C.Type << ", flag " << int(C.Flag) << ", " << C.Size << " bytes: " << HexBytes(C.Bytes) << "\n";
}

// SMRAM that a module still holds, beyond what it keeps for its life, is reported as a leak.
void ReportSmramHeld(emu::Platform& P, std::ostream& Out, const std::string& Module, std::vector<size_t> Kept) {
  // Kept is a copy that is used up as blocks match. Each entry excuses one block of that size, so
  // with 73 in the list once, a second live block of 73 bytes is reported. An expected block that
  // is absent is not reported.
  for (const auto& Block : P.Smm().Pool().LiveBlocksOf(Module)) {
    auto It = std::find(Kept.begin(), Kept.end(), Block.Size);
    if (It != Kept.end()) {
      Kept.erase(It);
      continue;
    }
    Out << "leak: " << Module << " left " << Block.Size << " bytes of SMRAM allocated\n";
  }
}

// SMM: one provider before the mux and one after; one call of each operation from SMM code.
void BootSmmProviderMux(emu::Platform& P, std::ostream& Out) {
  emu::RecordProviderDouble Early(P, "ProviderA"), Late(P, "ProviderB");
  Early.Answer = EFI_SUCCESS;
  Late.Answer = EFI_NOT_FOUND;
  Early.Publish();
  auto& Image = P.LoadSmmImage("SmmProviderMux");
  EFI_STATUS Status = P.StartSmmImage(Image);
  Heading(Out, "SMM", "SmmProviderMux", Status);
  auto Muxes = P.Smm().HandlesWith(gRecordMuxProtocolGuid);
  bool Ready = !P.Dxe().HandlesWith(gSmmMuxReadyProtocolGuid).empty();
  Out << "     RecordMuxProtocol " << (Muxes.size() == 1 ? "published in SMM" : "NOT published") << "; SmmMuxReadyProtocol "
      << (Ready ? "installed" : "NOT installed") << " in the boot-services database\n";
  Late.Publish();
  Out << "     ProviderA (answers EFI_SUCCESS) installed before the driver, ProviderB (answers EFI_NOT_FOUND) after it\n";
  // Everything below needs the one mux interface, so without exactly one the function ends here,
  // before the SMRAM check.
  if (Muxes.size() != 1) return;
  auto* Mux = static_cast<RecordMuxProtocol*>(P.Smm().InterfaceOn(Muxes[0], gRecordMuxProtocolGuid));
  UINT64 Result = 0;
  std::vector<uint8_t> Record = Pattern(0xD0, 8);
  const char* Names[] = {"WriteRecord", "Operation1", "Operation2", "Operation3"};
  for (int Slot = 0; Slot < 4; ++Slot) {
    // Emptied for each operation, so the list of providers asked belongs to this slot alone.
    Early.Calls.clear();
    Late.Calls.clear();
    // Keeps a recognisable status in the report should the lambda never assign one.
    EFI_STATUS R = EFI_NOT_STARTED;
    P.Smm().RunInSmm("RecordCaller", [&] {
      switch (Slot) {
        // The buffers travel as 64-bit addresses, so Record and Result are declared outside the
        // lambda and live through the call.
        case 0: R = Mux->WriteRecord(Mux, (UINT64)(uintptr_t)Record.data(), 0, 0, Record.size(), (UINT64)(uintptr_t)&Result); break;
        case 1: R = Mux->Operation1(Mux, 1, 1, 2, 3); break;
        case 2: R = Mux->Operation2(Mux, 2, 4); break;
        default: R = Mux->Operation3(Mux, 3, 5, 6); break;
      }
    });
    std::string Asked;
    // Each provider logs only its own calls. Pairing them with Order and sorting restores the
    // sequence across both: orders 7 for ProviderB and 8 for ProviderA would print as "ProviderB,
    // ProviderA".
    std::vector<std::pair<uint64_t, std::string>> Calls;
    for (const auto& C : Early.Calls) Calls.emplace_back(C.Order, Early.Name());
    for (const auto& C : Late.Calls) Calls.emplace_back(C.Order, Late.Name());
    std::sort(Calls.begin(), Calls.end());
    for (const auto& [Order, Name] : Calls) Asked += (Asked.empty() ? "" : ", ") + Name;
    Out << "     " << Names[Slot] << "(type " << Slot << ") -> " << emu::StatusName(R) << " (asked " << Asked << ")\n";
  }
  // The two blocks the mux may hold for good: one of 73 bytes and an array of two SMRAM
  // descriptors. If the module's lasting allocations change size, this list must follow.
  ReportSmramHeld(P, Out, "SmmProviderMux", {73, 2 * sizeof(EFI_SMRAM_DESCRIPTOR)});
}

// SMM: the request code in port 0xB3, then software SMI 0xE0 through port 0xB2.
void BootApmSwSmiSmm(emu::Platform& P, std::ostream& Out) {
  auto& Image = P.LoadSmmImage("ApmSwSmiSmm");
  EFI_STATUS Status = P.StartSmmImage(Image);
  Heading(Out, "SMM", "ApmSwSmiSmm", Status);
  Out << "     software SMI 0xE0 handler " << (P.Smm().LiveSwHandlers(0xE0) == 1 ? "registered" : "NOT registered") << "\n";
  P.Bus().Poke(BusSpace::Io, emu::ApmStatusPort, APM_REQUEST_CODE);
  // The last dispatch belongs to this SMI only if the list has grown. The comparison also keeps
  // back() from being called on an empty list.
  size_t Before = P.Smm().Dispatches().size();
  P.Smm().RaiseSwSmi(0xE0);
  Out << "     port 0xB3 held " << Hex(APM_REQUEST_CODE, 2) << " (request); SMI 0xE0 raised -> ";
  if (P.Smm().Dispatches().size() == Before)
    Out << "no handler ran";
  else
    Out << "handler " << emu::StatusName(P.Smm().Dispatches().back().Status);
  uint64_t Now = P.Bus().Peek(BusSpace::Io, emu::ApmStatusPort);
  Out << "; port 0xB3 now " << Hex(Now, 2) << (Now == APM_ANSWER_CODE ? ", the answer" : ", NOT the answer") << "\n";
  // The empty list means that any SMRAM this module still holds counts as a leak.
  ReportSmramHeld(P, Out, "ApmSwSmiSmm", {});
}


// DXE: a controller in bootloader mode arrives after Vantrel started, its packed firmware image at
// the root of a FAT volume; a Bluetooth stack binds to it once it runs; then an operating system
// is booted.
void BootVantrel(emu::Platform& P, std::ostream& Out, DxeSurroundings& Keep) {
  // The nine bytes and the file name below must change together: the name is these bytes as 18
  // hexadecimal digits plus ".bin", and under any other name the image would not match the
  // controller's version.
  const std::array<uint8_t, 9> Version = {0x37, 0x12, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  const std::string BinName = "371200010203040506.bin";
  std::vector<uint8_t> Plain = ReferenceFirmwareImage();
  std::vector<uint8_t> Packed;
  std::string Problem = fwimage::Pack(Plain, Packed);
  if (!Problem.empty()) emu::RaiseDefect("cannot pack the reference firmware image: " + Problem);
  // Stored in Keep before the directory is created, so the destructor removes it even if a later
  // step throws. The process id keeps simulators running side by side apart.
  Keep.Firmware = std::filesystem::temp_directory_path() / ("fwsim-volume-" + std::to_string(getpid()));
  std::filesystem::create_directories(Keep.Firmware);
  // The stream is a temporary that is flushed and closed at the end of this statement, so the file
  // is complete before the volume is installed.
  std::ofstream(Keep.Firmware / BinName, std::ios::binary)
      .write(reinterpret_cast<const char*>(Packed.data()), (std::streamsize)Packed.size());
  Keep.Volume = std::make_unique<emu::HostDirectoryFileSystem>(P, Keep.Firmware, "FatVolume");
  Keep.Volume->Install();

  auto& Image = P.LoadDxeImage("Vantrel");
  EFI_STATUS Status = P.StartDxeImage(Image);
  Heading(Out, "DXE", "Vantrel", Status);
  Keep.Controller = std::make_unique<emu::BluetoothControllerDouble>(
      P, emu::BluetoothControllerDouble::Config{
             .Vendor = 0x8087, .Mode = emu::BluetoothControllerDouble::ControllerMode::Bootloader, .Version = Version});
  auto& Controller = *Keep.Controller;
  // Install comes after the driver has started and the volume is there, since provisioning runs on
  // the controller's arrival and needs the file. The packets read below are the result.
  Controller.Install();
  Out << "     controller 8087 arrived in bootloader mode; FAT volume holds " << BinName << " (" << Packed.size()
      << " bytes packed, " << Plain.size() << " plain)\n";
  size_t Acl = 0, AclBytes = 0;
  for (const auto& Packet : Controller.Packets()) {
    // ACL traffic is the bulk of the download and is only counted; replies on that path are
    // neither counted nor printed.
    if (Packet.Kind == "acl" || Packet.Kind == "acl-reply") {
      if (Packet.Kind == "acl") {
        ++Acl;
        AclBytes += Packet.Bytes.size();
      }
      continue;
    }
    Out << "       " << (Packet.ToController ? "-> " : "<- ") << std::left << std::setw(8) << Packet.Kind
        << HexBytes(Packet.Bytes) << "\n";
    // A Command Complete event for opcode 0xFC05, stored low byte first in bytes 3 and 4. Byte 5
    // is the status and bytes 6 to 14 the version, hence the minimum of 15.
    if (!Packet.ToController && Packet.Bytes.size() >= 15 && Packet.Bytes[3] == 0x05 && Packet.Bytes[4] == 0xFC) {
      std::vector<uint8_t> V(Packet.Bytes.begin() + 6, Packet.Bytes.begin() + 15);
      std::string Digits = HexBytes(V);
      Digits.erase(std::remove(Digits.begin(), Digits.end(), ' '), Digits.end());
      Out << "          version " << HexBytes(V) << ": firmware files " << Digits << ".bin, " << Digits << ".sfi\n";
    }
    if (Packet.ToController && Packet.Bytes.size() >= 2 && Packet.Bytes[0] == 0x0D && Packet.Bytes[1] == 0xFC)
      Out << "          (the download follows this answer on the ACL path)\n";
  }
  Out << "     files opened:";
  for (const auto& Name : Keep.Volume->Opened) Out << " " << Name;
  // The test on Acl keeps the unsigned subtraction from wrapping: a download that stopped after 3
  // packets shows 0 data packets, not a huge number.
  Out << "\n     download: " << Acl << " packets (5 header fragments, " << (Acl >= 5 ? Acl - 5 : 0) << " data), "
      << AclBytes << " bytes; image received " << (Controller.DownloadedEquals(Plain) ? "equals" : "DIFFERS FROM")
      << " the plain image\n";
  // Looks through the opens of the host controller protocol on the controller's handle for one
  // made by Vantrel's image. One that is still there after the arrival is taken as the sign of
  // failed provisioning.
  bool Held = false;
  for (const auto& I : P.Dxe().FindHandle(Controller.Handle())->Protocols)
    if (GuidEquals(I.Guid, gEfiBluetoothHcProtocolGuid))
      for (const auto& O : I.Opens) Held = Held || O.Agent == Image.Handle;
  if (Held) {
    Out << "     outcome: provisioning failed, controller held exclusively by Vantrel\n";
    return;
  }
  Out << "     outcome: provisioned; ReadyToBoot handler registered\n";

  Keep.Stack = std::make_unique<emu::ManagingDriverDouble>(P, "BluetoothStack");
  Keep.Stack->Manage(Controller.Handle());
  // 0x0001, low byte first, selects Boot0001. Both variables have to exist before the event is
  // signalled, because the handler runs during the signal.
  P.Dxe().SetVariable(u"BootCurrent", gEfiGlobalVariableGuid, {0x01, 0x00});
  P.Dxe().SetVariable(u"Boot0001", gEfiGlobalVariableGuid, DebianLoadOption());
  // Commands sent from here on are the ones ReadyToBoot caused; those of the provisioning are left
  // out of the line below.
  size_t Before = Controller.Commands().size();
  {
    emu::Platform::Scope S(P, "BootManager");
    P.Dxe().SignalEventGroup(gEfiEventReadyToBootGuid);
  }
  Out << "     ReadyToBoot, booting Boot0001 \"Debian\": Bluetooth stack stopped " << Keep.Stack->Stops << "x";
  auto Commands = Controller.Commands();
  for (size_t I = Before; I < Commands.size(); ++I) Out << "; sent " << HexBytes(Commands[I]);
  Out << "\n";
}

}  // namespace

// Runs the whole scenario once. Completed is set only after the last step; if a defect ends the
// boot earlier, its text is in Defect and Out keeps what was printed up to then.
BootResult RunReferenceBoot(emu::Platform& P, std::ostream& Out) {
  BootResult Result;
  // Devices stay in place until the boot is over; the modules keep pointers to them.
  DxeSurroundings Dxe;
  // Dxe is declared outside the block, so on a defect the router and the hub are destroyed first,
  // and the DXE devices only when the function returns.
  try {
    emu::Hub H(P, ReferenceHub());
    // The modules' own reports, as the status-code router received them, end each block.
    emu::StatusCodeRouter Router(P);
    // Counts the router lines already printed and is shared by all calls of Reports. With 3 lines
    // after the first module and 5 after the second, the second call prints only the last two.
    size_t Shown = 0;
    auto Reports = [&] {
      for (; Shown < Router.Lines().size(); ++Shown) Out << "     > " << Router.Lines()[Shown].Text << "\n";
    };
    BootStatusClearPei(P, Out);
    Reports();
    BootSetupOptionsPei(P, H, Out);
    Reports();
    BootRootPortMulticastPei(P, H, Out);
    Reports();
    BootRecordRelayDxe(P, Out);
    Reports();
    BootVantrel(P, Out, Dxe);
    Reports();
    BootSmmProviderMux(P, Out);
    Reports();
    BootApmSwSmiSmm(P, Out);
    Reports();
    // Comes after the last module and while the devices in Dxe still exist, so handlers that run
    // at this point find them in place.
    P.Dxe().ExitBootServicesNow();
    Result.Completed = true;
  } catch (const emu::Defect& D) {
    Result.Defect = D.what();
  }
  return Result;
}

}  // namespace fwsim
