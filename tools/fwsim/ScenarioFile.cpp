// Scenario files: JSON read with nlohmann-json and checked field by field before anything runs.
// Every refusal names the field by its path (hub.rootPorts.ports[1].number) and what is allowed.
#include "ScenarioRead.h"
#include "core/Format.h"

namespace fwsim {

namespace {

using namespace read;

// ---- Sections ----

void ReadRootPorts(const Node& N, Scenario& S, unsigned Count) {
  // The outer status0x5A is a default for all ports and has to be applied first; a port's own
  // status0x5A then replaces it. In the other order the default would wipe out the single values.
  Fields(N, {"status0x5A", "ports"});
  if (auto M = Member(N, "status0x5A"))
    for (auto& R : S.Hub.RootPorts) R.Status5A = Word(*M);
  if (auto Ports = Member(N, "ports")) {
    std::set<unsigned> Seen;
    for (size_t I = 0; I < Array(*Ports, Count, "the root ports of this hub").size(); ++I) {
      Node Port = Element(*Ports, I);
      Fields(Port, {"number", "present", "status0x5A"});
      Node PortNumber = Required(Port, "number", "the root port, from 0");
      // The limit is the highest number allowed: with a Count of 16 the ports run from 0 to 15.
      // The check comes before Index is used as a subscript.
      unsigned Index = unsigned(Number(PortNumber, Count - 1, "a root port of this hub"));
      // A port listed twice is refused, so no entry silently overrides an earlier one.
      Once(Seen, Index, PortNumber, "root port " + std::to_string(Index));
      if (auto M = Member(Port, "present")) S.Hub.RootPorts[Index].Present = Bool(*M);
      if (auto M = Member(Port, "status0x5A")) S.Hub.RootPorts[Index].Status5A = Word(*M);
    }
  }
}

// Layout decides which groups exist and how many pads each has, so the same pad can be valid for
// one hub type and refused for the other.
void ReadPads(const Node& N, Scenario& S, const std::vector<emu::GpioGroupLayout>& Layout) {
  // A pad may be given once, so the sum over all groups is also the most entries the list can
  // have.
  size_t AllPads = 0;
  for (const auto& G : Layout) AllPads += G.Pads;
  std::set<std::pair<std::string, unsigned>> Seen;
  for (size_t I = 0; I < Array(N, AllPads, "the pads of this hub").size(); ++I) {
    Node Pad = Element(N, I);
    Fields(Pad, {"group", "number", "owner", "configLocked", "outputLocked", "config"});
    ScenarioPad Given;
    Node Group = Required(Pad, "group", "a pad group such as GPP_H");
    Given.Group = String(Group);
    // Points into Layout, which stays alive for the whole call.
    const emu::GpioGroupLayout* Found = nullptr;
    std::string Groups;
    // The loop goes on after a match, because Groups must name all the groups if the message below
    // is needed.
    for (const auto& G : Layout) {
      if (Given.Group == G.Name) Found = &G;
      Groups += (Groups.empty() ? "" : ", ") + std::string(G.Name);
    }
    // Fail must not return: Found is dereferenced right after this.
    if (!Found) Fail(Group, "\"" + Given.Group + "\" is not a pad group of this hub; allowed: " + Groups);
    Node PadNumber = Required(Pad, "number", "the pad within its group");
    // Numbers count from 0 within the group, so a group of 24 pads takes 0 to 23.
    Given.Number = unsigned(Number(PadNumber, Found->Pads - 1u, "a pad of group " + Given.Group));
    // The key is the pair of group and number, so the same number in two groups is two different
    // pads.
    Once(Seen, {Given.Group, Given.Number}, PadNumber, "pad " + Given.Group + " " + std::to_string(Given.Number));
    if (auto M = Member(Pad, "owner")) Given.State.Owner = uint8_t(Number(*M, 3, "an owner field (0 is the host)"));
    if (auto M = Member(Pad, "configLocked")) Given.State.ConfigLocked = Bool(*M);
    if (auto M = Member(Pad, "outputLocked")) Given.State.OutputLocked = Bool(*M);
    if (auto M = Member(Pad, "config")) Given.State.Config = Dword(*M);
    // Fields left out keep the defaults of ScenarioPad.
    S.Pads.push_back(Given);
  }
}

void ReadHub(const Node& N, Scenario& S) {
  Fields(N, {"type", "deviceId", "sidebandDeviceAnswers", "device010Present", "port0x406", "register0xFE001020",
             "register0xFE001810", "portFunctionMaps", "rootPorts", "pads"});
  // The type is read before the other fields because Base sets the range of device ids, the number
  // of root ports and the pad layout used below.
  Node Type = Required(N, "type", "A300 or 9D80");
  std::string Name = String(Type);
  uint16_t Base = 0;
  if (Name == "A300")
    Base = 0xA300;
  else if (Name == "9D80")
    Base = 0x9D80;
  else
    Fail(Type, "\"" + Name + "\" is not a hub type; allowed: A300, 9D80");
  // The device id when none is given: 0xA305 for A300 and 0x9D84 for 9D80.
  S.Hub.DeviceId = uint16_t(Base | (Base == 0xA300 ? 0x05 : 0x04));
  if (auto M = Member(N, "deviceId")) {
    S.Hub.DeviceId = Word(*M);
    // The mask drops the low five bits, so a type covers 32 ids. For A300, 0xA31F gives 0xA300 and
    // passes, while 0xA320 stays 0xA320 and is refused.
    if ((S.Hub.DeviceId & 0xFFE0) != Base)
      Fail(*M, emu::Hex(S.Hub.DeviceId, 4) + " is not a device id of a " + Name + " hub; allowed: " + emu::Hex(Base, 4) +
                   " to " + emu::Hex(Base | 0x1F, 4));
  }
  if (auto M = Member(N, "sidebandDeviceAnswers")) S.Hub.SidebandDeviceAnswers = Bool(*M);
  if (auto M = Member(N, "device010Present")) S.Hub.Device010Present = Bool(*M);
  if (auto M = Member(N, "port0x406")) S.Hub.FlagPort = Byte(*M);
  if (auto M = Member(N, "register0xFE001020")) S.Hub.FlagStatus = Dword(*M);
  if (auto M = Member(N, "register0xFE001810")) S.StatusRegister = Dword(*M);
  if (auto M = Member(N, "portFunctionMaps")) {
    // The limit given to Array stops a list that is too long; the comparison also refuses one that
    // is too short, so no map is left unset by accident.
    if (Array(*M, S.Hub.PortFunctionMaps.size(), "the port function maps").size() != S.Hub.PortFunctionMaps.size())
      Fail(*M, std::to_string(M->J.size()) + " entries; expected " + std::to_string(S.Hub.PortFunctionMaps.size()));
    for (size_t I = 0; I < M->J.size(); ++I) S.Hub.PortFunctionMaps[I] = Dword(Element(*M, I));
  }
  // Root ports and pads are read last, with the limits of the type settled above: 16 ports for
  // 9D80, 24 for A300.
  const bool Is9D80 = Base == 0x9D80;
  if (auto M = Member(N, "rootPorts")) ReadRootPorts(*M, S, Is9D80 ? 16 : 24);
  if (auto M = Member(N, "pads")) ReadPads(*M, S, Is9D80 ? emu::GpioLayout9D80() : emu::GpioLayoutA300());
}

// Declared ahead of its definition because ReadSetup uses it first.
std::map<UINTN, uint8_t> OffsetBytes(const Node& N, size_t Limit);

// The three bytes the module reads lie at 0x1259, 0x125A and 0x1260.
constexpr size_t SetupBytesRead = 0x1261;

void ReadSetup(const Node& N, Scenario& S) {
  // A null setup leaves S.Setup untouched, the same as leaving the field out.
  if (N.J.is_null()) return;
  Fields(N, {"size", "fill", "bytes"});
  Node Size = Required(N, "size", "the variable's size in bytes; SetupOptionsPei reads 4714");
  size_t Bytes = size_t(Number(Size, 0x10000, "a size in bytes"));
  // The size must be at least 0x1261 (4705), so that the last byte read, at 0x1260, exists. 4704
  // is refused and 4714 passes.
  if (Bytes < SetupBytesRead)
    Fail(Size, std::to_string(Bytes) + " is shorter than the bytes SetupOptionsPei reads; expected at least " +
                   std::to_string(SetupBytesRead) + " (" + emu::Hex(SetupBytesRead) + ")");
  uint8_t Fill = 0;
  if (auto M = Member(N, "fill")) Fill = Byte(*M);
  // The whole variable is filled first and single bytes are written over it. Size 4714, fill 0 and
  // {"0x1259": 1} give 4714 zeros with a 1 at 0x1259. OffsetBytes gets the size as its limit, so
  // the writes stay inside Data.
  std::vector<uint8_t> Data(Bytes, Fill);
  if (auto M = Member(N, "bytes"))
    for (const auto& [Offset, Value] : OffsetBytes(*M, Bytes)) Data[Offset] = Value;
  S.Setup = Data;
}

// An object of offsets to byte values: {"0x1259": 1}.
std::map<UINTN, uint8_t> OffsetBytes(const Node& N, size_t Limit) {
  // Limit must be above 0, as Limit - 1 is the highest offset accepted; the callers pass at least
  // 0x1261.
  if (!N.J.is_object()) Fail(N, "expected an object of offsets to byte values, got " + TypeName(N.J));
  AtMost(N, Limit, "one for each offset");
  std::map<UINTN, uint8_t> Out;
  for (const auto& [Key, Value] : N.J.items()) {
    // The key becomes part of the path, so a refusal of either the offset or its value names the
    // entry.
    Node Entry{Value, N.Path + "." + Key};
    // The key is wrapped as a JSON value so that it goes through the same Number check as an
    // ordinary field.
    json KeyJson = Key;
    UINTN At = UINTN(Number({KeyJson, Entry.Path}, Limit - 1, "an offset below " + std::to_string(Limit)));
    // Checked on the parsed number, since keys that differ as text, such as 0xA and 0x0A, can mean
    // the same offset.
    if (Out.count(At)) Fail(Entry, "offset " + emu::Hex(At) + " given a second time");
    Out[At] = Byte(Entry);
  }
  return Out;
}

void ReadPpis(const Node& N, Scenario& S) {
  Fields(N, {"EFI_PEI_READ_ONLY_VARIABLE2_PPI", "PCD_PPI", "MessageServicePpi", "ByteStorePpi", "EFI_PEI_STALL_PPI",
             "PadStepTriggerPpi"});
  if (auto M = Member(N, "EFI_PEI_READ_ONLY_VARIABLE2_PPI")) S.VariablePpi = Bool(*M);
  if (auto M = Member(N, "PCD_PPI")) S.PcdPpi = Bool(*M);
  if (auto M = Member(N, "EFI_PEI_STALL_PPI")) S.StallPpi = Bool(*M);
  if (auto M = Member(N, "PadStepTriggerPpi")) S.PadStepTrigger = Bool(*M);
  // Takes a boolean or an object. False changes nothing, true installs the service with
  // EFI_SUCCESS, and an object installs it with its answer, or EFI_SUCCESS when it has none. Bool
  // is called just for a boolean, so an object is not refused here.
  if (auto M = Member(N, "MessageServicePpi")) {
    if (!M->J.is_boolean() || Bool(*M)) {
      S.MessageService = EFI_SUCCESS;
      if (!M->J.is_boolean()) {
        Fields(*M, {"answer"});
        if (auto A = Member(*M, "answer")) S.MessageService = Status(*A);
      }
    }
  }
  // The same forms as above: true or an object without bytes gives a store that is present but
  // empty, which differs from having no store. Offsets run from 0 to 0xFFFF.
  if (auto M = Member(N, "ByteStorePpi")) {
    if (!M->J.is_boolean() || Bool(*M)) {
      S.ByteStore = std::map<UINTN, uint8_t>{};
      if (!M->J.is_boolean()) {
        Fields(*M, {"bytes"});
        if (auto B = Member(*M, "bytes")) S.ByteStore = OffsetBytes(*B, 0x10000);
      }
    }
  }
}

void ReadProtocols(const Node& N, Scenario& S) {
  Fields(N, {"RecordSourceProtocol", "RecordMuxProtocol", "RecordProviderProtocol"});
  // Anything but a missing field or a plain false installs the protocol; a value that is not a
  // boolean must then pass as an object.
  if (auto M = Member(N, "RecordSourceProtocol"); M && !(M->J.is_boolean() && !Bool(*M))) {
    // Set to an empty list first, so that true means a source without records and the push_back
    // below has a list to add to.
    S.RecordSource = std::vector<emu::RecordSourceDouble::Entry>{};
    if (!M->J.is_boolean()) {
      Fields(*M, {"entries"});
      if (auto E = Member(*M, "entries"))
        for (size_t I = 0; I < Array(*E, limits::Records, "records a source holds").size(); ++I) {
          Node Entry = Element(*E, I);
          Fields(Entry, {"type", "payload"});
          emu::RecordSourceDouble::Entry Item;
          Item.Type = Dword(Required(Entry, "type", "the record type"));
          if (auto P = Member(Entry, "payload")) Item.Payload = Bytes(*P, 0, 16);
          S.RecordSource->push_back(Item);
        }
    }
  }
  // As in ReadPpis, success is the answer unless the object gives another.
  if (auto M = Member(N, "RecordMuxProtocol"); M && !(M->J.is_boolean() && !Bool(*M))) {
    S.RecordMux = EFI_SUCCESS;
    if (!M->J.is_boolean()) {
      Fields(*M, {"answer"});
      if (auto A = Member(*M, "answer")) S.RecordMux = Status(*A);
    }
  }
  // The list order is kept in S.Providers, and BootSmmProviderMux publishes in that order within
  // each of its two rounds.
  if (auto M = Member(N, "RecordProviderProtocol"))
    for (size_t I = 0; I < Array(*M, limits::Providers, "record providers").size(); ++I) {
      Node P = Element(*M, I);
      Fields(P, {"name", "answer", "installed"});
      ScenarioProvider Given;
      Given.Name = String(Required(P, "name", "the provider's name"));
      if (auto A = Member(P, "answer")) Given.Answer = Status(*A);
      if (auto W = Member(P, "installed")) {
        std::string When = String(*W);
        // Any other word is refused here, because the comparison below would quietly take it for
        // afterMux.
        if (When != "beforeMux" && When != "afterMux")
          Fail(*W, "\"" + When + "\" is not a time of installation; allowed: beforeMux, afterMux");
        Given.BeforeMux = When == "beforeMux";
      }
      S.Providers.push_back(Given);
    }
}

void ReadHobs(const Node& N, Scenario& S) {
  Fields(N, {"RecordListHob"});
  if (auto M = Member(N, "RecordListHob")) {
    // The field's presence is enough to set the list, so an empty array gives a list without
    // records rather than no HOB.
    S.RecordListHob = std::vector<emu::HobRecordItem>{};
    for (size_t I = 0; I < Array(*M, limits::Records, "records a HOB holds").size(); ++I) {
      Node Item = Element(*M, I);
      Fields(Item, {"type", "category", "payload"});
      emu::HobRecordItem Record;
      Record.Type = Dword(Required(Item, "type", "the record type"));
      // The category is not held to 10 here, so a scenario can put a record that ends the list
      // before others.
      Record.Category = Word(Required(Item, "category", "the category; above 10 ends the list"));
      if (auto P = Member(Item, "payload")) Record.Payload = Bytes(*P, 0, 32);
      S.RecordListHob->push_back(Record);
    }
  }
}

void ReadController(const Node& N, Scenario& S) {
  Fields(N, {"vendor", "product", "mode", "version", "probeStatus", "answers", "faults"});
  // Built up locally and added to S at the end, once all its fields have passed.
  ScenarioController C;
  if (auto M = Member(N, "vendor")) C.Config.Vendor = Word(*M);
  if (auto M = Member(N, "product")) C.Config.Product = Word(*M);
  if (auto M = Member(N, "mode")) {
    std::string Mode = String(*M);
    if (Mode == "bootloader")
      C.Config.Mode = emu::BluetoothControllerDouble::ControllerMode::Bootloader;
    else if (Mode == "operational")
      C.Config.Mode = emu::BluetoothControllerDouble::ControllerMode::Operational;
    else
      Fail(*M, "\"" + Mode + "\" is not a controller mode; allowed: bootloader, operational");
  }
  if (auto M = Member(N, "version")) {
    // The least and the most are both 9, so the copy into Version has a fixed length.
    auto V = Bytes(*M, 9, 9);
    std::copy(V.begin(), V.end(), C.Config.Version.begin());
  }
  if (auto M = Member(N, "probeStatus")) C.Config.ProbeStatus = Byte(*M);
  if (auto M = Member(N, "answers")) {
    if (!M->J.is_object()) Fail(*M, "expected an object of opcodes to event bytes, got " + TypeName(M->J));
    AtMost(*M, limits::Answers, "commands answered");
    for (const auto& [Key, Value] : M->J.items()) {
      std::string Path = M->Path + "." + Key;
      json KeyJson = Key;
      // The opcode is the object's key, wrapped as JSON like the offsets in OffsetBytes.
      // Duplicates are looked for by number, not by spelling.
      uint16_t Opcode = Word({KeyJson, Path});
      if (C.Answers.count(Opcode)) Fail({Value, Path}, "opcode " + emu::Hex(Opcode, 4) + " given a second time");
      // An HCI event starts with its code and a one-byte parameter length, so it has at least 2
      // bytes and at most 2 + 255 = 257. The lower bound also makes Event[1] valid below.
      auto Event = Bytes({Value, Path}, 2, 257);
      // The length byte must match what follows: 0E 04 01 03 0C 00 has length 4 and 6 bytes in
      // all, and passes; without its last byte it is refused.
      if (Event[1] + 2u != Event.size())
        Fail({Value, Path}, "the event's parameter length " + std::to_string(Event[1]) + " disagrees with its " +
                                std::to_string(Event.size() - 2) + " parameter bytes");
      C.Answers[Opcode] = Event;
    }
  }
  if (auto F = Member(N, "faults")) {
    Fields(*F, {"overReport", "failingReceives", "failDescriptor", "completeAfterPacket", "failSendAtPacket",
                "failSendStatus", "stallFromPacket"});
    if (auto M = Member(*F, "overReport")) C.OverReport = size_t(Number(*M, 255, "a count of bytes"));
    if (auto M = Member(*F, "failingReceives"))
      for (size_t I = 0; I < Array(*M, limits::FailingReceives, "failing receive calls").size(); ++I) {
        Node Call = Element(*M, I);
        // The set is both the check for duplicates and the result: Once puts the call's number in
        // C.FailingReceives.
        Once(C.FailingReceives, size_t(Number(Call, 100000, "a receive call, from 0")), Call, "this receive call");
      }
    if (auto M = Member(*F, "failDescriptor")) C.FailDescriptor = Bool(*M);
    if (auto M = Member(*F, "completeAfterPacket")) C.CompleteAfterPacket = size_t(Number(*M, 100000, "a download packet, from 0"));
    if (auto M = Member(*F, "failSendAtPacket")) C.FailSendAtPacket = size_t(Number(*M, 100000, "a download packet, from 0"));
    // Has to come after failSendAtPacket is read, since the status makes sense just with a packet
    // to fail at, and the check below looks for it.
    if (auto M = Member(*F, "failSendStatus")) {
      C.FailSendStatus = Status(*M);
      // Success and warning codes are refused, because EFI_ERROR is false for both.
      if (!EFI_ERROR(C.FailSendStatus)) Fail(*M, "a failed send needs an error status, such as EFI_DEVICE_ERROR");
      if (!C.FailSendAtPacket) Fail(*M, "goes with failSendAtPacket, which is missing");
    }
    if (auto M = Member(*F, "stallFromPacket")) C.StallFromPacket = size_t(Number(*M, 100000, "a download packet, from 0"));
  }
  S.Controllers.push_back(C);
}

// The device path an option gets when the scenario gives neither devicePath nor bytes.
const std::vector<uint8_t> MediaFilePath = {0x04, 0x04, 0x08, 0x00, 'e', 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00};

// An option comes in one of two forms: bytes alone for the whole load option, or a description
// with optional attributes and devicePath, from which LoadOptionBytes builds it.
void ReadBootOption(const Node& N, Scenario& S) {
  Fields(N, {"number", "description", "attributes", "devicePath", "bytes"});
  ScenarioBootOption Option;
  // This local hides the function Number for the rest of the body.
  Node Number = Required(N, "number", "the #### of Boot####");
  Option.Number = Word(Number);
  // Options are read one per call, so a repeated number is looked for among those already in S.
  // substr(2) drops the 0x, so that 1 is named Boot0001.
  for (const auto& Other : S.BootOptions)
    if (Other.Number == Option.Number) Fail(Number, "Boot" + emu::Hex(Option.Number, 4).substr(2) + " given a second time");
  if (auto Raw = Member(N, "bytes")) {
    // Mixing the two forms is refused, as the separate fields would have no effect beside bytes.
    for (const char* Other : {"description", "attributes", "devicePath"})
      if (auto M = Member(N, Other)) Fail(*M, "not allowed with bytes, which give the whole load option");
    // Taken as given, with no check of its structure, so a scenario can supply a malformed load
    // option, even an empty one.
    Option.Bytes = Bytes(*Raw, 0, 0x10000);
    Option.Description = "(raw load option)";
  } else {
    Option.Description = String(Required(N, "description", "the option's description, or bytes for the whole option"));
    // The cast matters where char is signed: a byte such as 0xC3 would be negative and pass the
    // comparison. Member can be dereferenced because Required has already found the description.
    for (char C : Option.Description)
      if ((unsigned char)C >= 0x80) Fail(*Member(N, "description"), "only ASCII characters are allowed");
    uint32_t Attributes = 1;
    if (auto M = Member(N, "attributes")) Attributes = Dword(*M);
    std::vector<uint8_t> Path = MediaFilePath;
    // The load option stores the length of its path list in 16 bits, hence the limit of 0xFFFF.
    if (auto M = Member(N, "devicePath")) Path = Bytes(*M, 0, 0xFFFF);
    Option.Bytes = LoadOptionBytes(Attributes, Option.Description, Path);
  }
  S.BootOptions.push_back(Option);
}

// Both fields are optional; without port0xB3 the request code set in ParseScenario stays.
void ReadApm(const Node& N, Scenario& S) {
  Fields(N, {"port0xB3", "swSmi"});
  if (auto M = Member(N, "port0xB3")) S.ApmPort = Byte(*M);
  if (auto M = Member(N, "swSmi")) S.SwSmi = Byte(*M);
}

}  // namespace

Scenario ParseScenario(const std::string& Text, const std::filesystem::path& Folder, const ScenarioOptions& Options) {
  if (Text.size() > limits::ScenarioBytes)
    throw ScenarioError(std::to_string(Text.size()) + " bytes; at most " + std::to_string(limits::ScenarioBytes) +
                        " (a scenario file)");
  json Root = ParseDocument(Text);
  // One Inputs serves all file systems and firmware volumes, because it carries the running total
  // of image bytes that is held against a common limit.
  Inputs In{Folder, Options};
  Node N{Root, ""};
  if (!Root.is_object()) throw ScenarioError("expected an object at the top, got " + TypeName(Root));
  Fields(N, {"name", "description", "hub", "setup", "ppis", "protocols", "hobs", "uefiRevision", "controllers",
             "fileSystems", "firmwareVolumes", "bootCurrent", "bootOptions", "sads", "apm"});
  Scenario S;
  // Set before ReadApm runs, so that a scenario without an apm section still sends the request.
  S.ApmPort = APM_REQUEST_CODE;
  S.Name = String(Required(N, "name", "printed in the report's first line"));
  // Read for the check that it is a string; the text itself is not kept.
  if (auto M = Member(N, "description")) String(*M);
  ReadHub(Required(N, "hub", "the hub type and its answers"), S);
  if (auto M = Member(N, "setup")) ReadSetup(*M, S);
  if (auto M = Member(N, "ppis")) ReadPpis(*M, S);
  if (auto M = Member(N, "protocols")) ReadProtocols(*M, S);
  if (auto M = Member(N, "hobs")) ReadHobs(*M, S);
  if (auto M = Member(N, "uefiRevision")) S.SystemTableRevision = Dword(*M);
  if (auto M = Member(N, "controllers"))
    for (size_t I = 0; I < Array(*M, limits::Controllers, "controllers a platform has").size(); ++I)
      ReadController(Element(*M, I), S);
  // Sections are read in this fixed order, whatever their order in the file, so with several
  // mistakes the first one in this order is reported.
  if (auto M = Member(N, "fileSystems"))
    for (size_t I = 0; I < Array(*M, limits::FileSystems, "file systems a platform has").size(); ++I)
      ReadFileSystem(Element(*M, I), S, In);
  if (auto M = Member(N, "firmwareVolumes"))
    for (size_t I = 0; I < Array(*M, limits::FirmwareVolumes, "firmware volumes a platform has").size(); ++I)
      ReadFirmwareVolume(Element(*M, I), S, In);
  if (auto M = Member(N, "bootCurrent")) S.BootCurrent = Word(*M);
  if (auto M = Member(N, "bootOptions"))
    for (size_t I = 0; I < Array(*M, limits::BootOptions, "boot options").size(); ++I) ReadBootOption(Element(*M, I), S);
  // An empty value is refused: at least one byte is needed.
  if (auto M = Member(N, "sads")) S.Sads = Bytes(*M, 1, 0x10000);
  if (auto M = Member(N, "apm")) ReadApm(*M, S);
  return S;
}

}  // namespace fwsim
