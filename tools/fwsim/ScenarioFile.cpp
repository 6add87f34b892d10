// Scenario files: JSON read with nlohmann-json and checked field by field before anything runs.
// Every refusal names the field by its path (hub.rootPorts.ports[1].number) and what is allowed.
#include <lzma.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "PackedImage.h"
#include "Scenario.h"
#include "Vantrel.h"
#include "core/Format.h"

namespace fwsim {

namespace {

using nlohmann::json;

struct Node {
  const json& J;
  std::string Path;
};

[[noreturn]] void Fail(const Node& N, const std::string& What) {
  throw ScenarioError((N.Path.empty() ? std::string("top level") : N.Path) + ": " + What);
}

std::string TypeName(const json& J) {
  switch (J.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::number_float: return "a fraction";
    default: return "a number";
  }
}

std::string Join(std::initializer_list<const char*> Names) {
  std::string Text;
  for (const char* Name : Names) Text += (Text.empty() ? "" : ", ") + std::string(Name);
  return Text;
}

// An object whose fields are all among Allowed.
void Fields(const Node& N, std::initializer_list<const char*> Allowed) {
  if (!N.J.is_object()) Fail(N, "expected an object, got " + TypeName(N.J));
  for (const auto& [Key, Value] : N.J.items()) {
    bool Known = false;
    for (const char* Name : Allowed) Known = Known || Key == Name;
    if (!Known) Fail({Value, N.Path + (N.Path.empty() ? "" : ".") + Key}, "unknown field; allowed: " + Join(Allowed));
  }
}

std::optional<Node> Member(const Node& N, const char* Key) {
  auto It = N.J.find(Key);
  if (It == N.J.end()) return std::nullopt;
  return Node{*It, N.Path + (N.Path.empty() ? "" : ".") + Key};
}

Node Required(const Node& N, const char* Key, const char* What) {
  auto M = Member(N, Key);
  if (!M) Fail(N, std::string("field ") + Key + " missing (" + What + ")");
  return *M;
}

Node Element(const Node& N, size_t I) { return {N.J[I], N.Path + "[" + std::to_string(I) + "]"}; }

// Refuses an array or object of more than Max entries; What says what the limit counts.
void AtMost(const Node& N, size_t Max, const std::string& What) {
  if (N.J.size() > Max)
    Fail(N, std::to_string(N.J.size()) + " entries; at most " + std::to_string(Max) + " (" + What + ")");
}

// An array of at most Max entries.
const json& Array(const Node& N, size_t Max, const std::string& What) {
  if (!N.J.is_array()) Fail(N, "expected an array, got " + TypeName(N.J));
  AtMost(N, Max, What);
  return N.J;
}

// Refuses a value that another spelling already gave ("0x10" and "16" are one offset).
template <typename Key>
void Once(std::set<Key>& Seen, const Key& K, const Node& N, const std::string& What) {
  if (!Seen.insert(K).second) Fail(N, What + " given a second time");
}

bool Bool(const Node& N) {
  if (!N.J.is_boolean()) Fail(N, "expected true or false, got " + TypeName(N.J));
  return N.J.get<bool>();
}

std::string String(const Node& N) {
  if (!N.J.is_string()) Fail(N, "expected a string, got " + TypeName(N.J));
  return N.J.get<std::string>();
}

// Integers are JSON numbers or strings in decimal or with 0x, as register values are written.
uint64_t Number(const Node& N, uint64_t Max, const std::string& What) {
  const std::string Allowed = What + " (0 to " + std::to_string(Max) + ")";
  uint64_t Value = 0;
  if (N.J.is_number_unsigned()) {
    Value = N.J.get<uint64_t>();
  } else if (N.J.is_string()) {
    // Decimal, or hexadecimal after 0x; a leading 0 does not make it octal.
    std::string Text = N.J.get<std::string>();
    const bool Hexadecimal = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
    const std::string Digits = Hexadecimal ? Text.substr(2) : Text;
    bool Good = !Digits.empty() && Digits.size() <= 20;
    for (char C : Digits) Good = Good && (Hexadecimal ? std::isxdigit((unsigned char)C) : std::isdigit((unsigned char)C));
    if (Good) {
      try {
        Value = std::stoull(Digits, nullptr, Hexadecimal ? 16 : 10);
      } catch (const std::out_of_range&) {
        Value = UINT64_MAX;  // refused below as out of range
      }
    }
    if (!Good) Fail(N, "\"" + Text + "\" is not a number; expected " + Allowed);
  } else {
    Fail(N, "expected " + Allowed + ", got " + (N.J.is_number() ? N.J.dump() : TypeName(N.J)));
  }
  if (Value > Max) Fail(N, std::to_string(Value) + " is out of range; expected " + Allowed);
  return Value;
}

uint8_t Byte(const Node& N) { return uint8_t(Number(N, 0xFF, "a byte")); }
uint16_t Word(const Node& N) { return uint16_t(Number(N, 0xFFFF, "a 16-bit value")); }
uint32_t Dword(const Node& N) { return uint32_t(Number(N, 0xFFFFFFFF, "a 32-bit value")); }

// Bytes: a string of hexadecimal pairs ("37 12 00"), or an array of bytes.
std::vector<uint8_t> Bytes(const Node& N, size_t Min, size_t Max) {
  std::vector<uint8_t> Out;
  auto Refuse = [&](const std::string& Count) {
    std::string Range = Min == Max ? std::to_string(Min) : std::to_string(Min) + " to " + std::to_string(Max);
    Fail(N, Count + " bytes; expected " + Range);
  };
  // Too many is refused before any is read.
  if (N.J.is_array() && N.J.size() > Max) Refuse(std::to_string(N.J.size()));
  if (N.J.is_string() && N.J.get_ref<const std::string&>().size() > 3 * Max + 2) Refuse("more than " + std::to_string(Max));
  if (N.J.is_string()) {
    std::istringstream In(N.J.get<std::string>());
    std::string Pair;
    while (In >> Pair) {
      if (Pair.size() != 2 || !std::isxdigit((unsigned char)Pair[0]) || !std::isxdigit((unsigned char)Pair[1]))
        Fail(N, "\"" + Pair + "\" is not a byte; expected hexadecimal pairs separated by spaces, as in \"37 12 0A\"");
      Out.push_back(uint8_t(std::stoul(Pair, nullptr, 16)));
    }
  } else if (N.J.is_array()) {
    for (size_t I = 0; I < N.J.size(); ++I) Out.push_back(Byte(Element(N, I)));
  } else {
    Fail(N, "expected bytes (a string of hexadecimal pairs or an array of bytes), got " + TypeName(N.J));
  }
  if (Out.size() < Min || Out.size() > Max) Refuse(std::to_string(Out.size()));
  return Out;
}

const std::vector<std::pair<std::string, EFI_STATUS>>& Statuses() {
  static const auto Table = [] {
    std::vector<std::pair<std::string, EFI_STATUS>> T;
    for (EFI_STATUS Code = 0; Code <= 35; ++Code) {
      for (EFI_STATUS Status : {Code, EfiError(Code)}) {
        if (Status == EfiError(0)) continue;
        std::string Name = emu::StatusName(Status);
        if (Name.rfind("EFI_", 0) == 0) T.emplace_back(Name, Status);
      }
    }
    return T;
  }();
  return Table;
}

EFI_STATUS Status(const Node& N) {
  std::string Name = String(N);
  for (const auto& [Known, Value] : Statuses())
    if (Known == Name) return Value;
  std::string Allowed;
  for (const auto& [Known, Value] : Statuses()) Allowed += (Allowed.empty() ? "" : ", ") + Known;
  Fail(N, "\"" + Name + "\" is not a status name; allowed: " + Allowed);
}

EFI_GUID Guid(const Node& N) {
  std::string Text = String(N);
  unsigned long long D1 = 0;
  unsigned D2 = 0, D3 = 0, B[8] = {};
  int Used = 0;
  if (Text.size() != 36 ||
      std::sscanf(Text.c_str(), "%8llx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &D1, &D2, &D3, &B[0], &B[1], &B[2], &B[3],
                  &B[4], &B[5], &B[6], &B[7], &Used) != 11 ||
      Used != 36)
    Fail(N, "\"" + Text + "\" is not a GUID; expected the registry form 4F1DA437-D286-4C22-88CB-4415E7999F81");
  EFI_GUID G{uint32_t(D1), uint16_t(D2), uint16_t(D3), {}};
  for (int I = 0; I < 8; ++I) G.Data4[I] = uint8_t(B[I]);
  return G;
}

// ---- Sections ----

void ReadRootPorts(const Node& N, Scenario& S, unsigned Count) {
  Fields(N, {"status0x5A", "ports"});
  if (auto M = Member(N, "status0x5A"))
    for (auto& R : S.Hub.RootPorts) R.Status5A = Word(*M);
  if (auto Ports = Member(N, "ports")) {
    std::set<unsigned> Seen;
    for (size_t I = 0; I < Array(*Ports, Count, "the root ports of this hub").size(); ++I) {
      Node Port = Element(*Ports, I);
      Fields(Port, {"number", "present", "status0x5A"});
      Node PortNumber = Required(Port, "number", "the root port, from 0");
      unsigned Index = unsigned(Number(PortNumber, Count - 1, "a root port of this hub"));
      Once(Seen, Index, PortNumber, "root port " + std::to_string(Index));
      if (auto M = Member(Port, "present")) S.Hub.RootPorts[Index].Present = Bool(*M);
      if (auto M = Member(Port, "status0x5A")) S.Hub.RootPorts[Index].Status5A = Word(*M);
    }
  }
}

void ReadPads(const Node& N, Scenario& S, const std::vector<emu::GpioGroupLayout>& Layout) {
  size_t AllPads = 0;
  for (const auto& G : Layout) AllPads += G.Pads;
  std::set<std::pair<std::string, unsigned>> Seen;
  for (size_t I = 0; I < Array(N, AllPads, "the pads of this hub").size(); ++I) {
    Node Pad = Element(N, I);
    Fields(Pad, {"group", "number", "owner", "configLocked", "outputLocked", "config"});
    ScenarioPad Given;
    Node Group = Required(Pad, "group", "a pad group such as GPP_H");
    Given.Group = String(Group);
    const emu::GpioGroupLayout* Found = nullptr;
    std::string Groups;
    for (const auto& G : Layout) {
      if (Given.Group == G.Name) Found = &G;
      Groups += (Groups.empty() ? "" : ", ") + std::string(G.Name);
    }
    if (!Found) Fail(Group, "\"" + Given.Group + "\" is not a pad group of this hub; allowed: " + Groups);
    Node PadNumber = Required(Pad, "number", "the pad within its group");
    Given.Number = unsigned(Number(PadNumber, Found->Pads - 1u, "a pad of group " + Given.Group));
    Once(Seen, {Given.Group, Given.Number}, PadNumber, "pad " + Given.Group + " " + std::to_string(Given.Number));
    if (auto M = Member(Pad, "owner")) Given.State.Owner = uint8_t(Number(*M, 3, "an owner field (0 is the host)"));
    if (auto M = Member(Pad, "configLocked")) Given.State.ConfigLocked = Bool(*M);
    if (auto M = Member(Pad, "outputLocked")) Given.State.OutputLocked = Bool(*M);
    if (auto M = Member(Pad, "config")) Given.State.Config = Dword(*M);
    S.Pads.push_back(Given);
  }
}

void ReadHub(const Node& N, Scenario& S) {
  Fields(N, {"type", "deviceId", "sidebandDeviceAnswers", "device010Present", "port0x406", "register0xFE001020",
             "register0xFE001810", "portFunctionMaps", "rootPorts", "pads"});
  Node Type = Required(N, "type", "A300 or 9D80");
  std::string Name = String(Type);
  uint16_t Base = 0;
  if (Name == "A300")
    Base = 0xA300;
  else if (Name == "9D80")
    Base = 0x9D80;
  else
    Fail(Type, "\"" + Name + "\" is not a hub type; allowed: A300, 9D80");
  S.Hub.DeviceId = uint16_t(Base | (Base == 0xA300 ? 0x05 : 0x04));
  if (auto M = Member(N, "deviceId")) {
    S.Hub.DeviceId = Word(*M);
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
    if (Array(*M, S.Hub.PortFunctionMaps.size(), "the port function maps").size() != S.Hub.PortFunctionMaps.size())
      Fail(*M, std::to_string(M->J.size()) + " entries; expected " + std::to_string(S.Hub.PortFunctionMaps.size()));
    for (size_t I = 0; I < M->J.size(); ++I) S.Hub.PortFunctionMaps[I] = Dword(Element(*M, I));
  }
  const bool Is9D80 = Base == 0x9D80;
  if (auto M = Member(N, "rootPorts")) ReadRootPorts(*M, S, Is9D80 ? 16 : 24);
  if (auto M = Member(N, "pads")) ReadPads(*M, S, Is9D80 ? emu::GpioLayout9D80() : emu::GpioLayoutA300());
}

std::map<UINTN, uint8_t> OffsetBytes(const Node& N, size_t Limit);

// The three bytes the module reads lie at 0x1259, 0x125A and 0x1260.
constexpr size_t SetupBytesRead = 0x1261;

void ReadSetup(const Node& N, Scenario& S) {
  if (N.J.is_null()) return;
  Fields(N, {"size", "fill", "bytes"});
  Node Size = Required(N, "size", "the variable's size in bytes; SetupOptionsPei reads 4714");
  size_t Bytes = size_t(Number(Size, 0x10000, "a size in bytes"));
  if (Bytes < SetupBytesRead)
    Fail(Size, std::to_string(Bytes) + " is shorter than the bytes SetupOptionsPei reads; expected at least " +
                   std::to_string(SetupBytesRead) + " (" + emu::Hex(SetupBytesRead) + ")");
  uint8_t Fill = 0;
  if (auto M = Member(N, "fill")) Fill = Byte(*M);
  std::vector<uint8_t> Data(Bytes, Fill);
  if (auto M = Member(N, "bytes"))
    for (const auto& [Offset, Value] : OffsetBytes(*M, Bytes)) Data[Offset] = Value;
  S.Setup = Data;
}

// An object of offsets to byte values: {"0x1259": 1}.
std::map<UINTN, uint8_t> OffsetBytes(const Node& N, size_t Limit) {
  if (!N.J.is_object()) Fail(N, "expected an object of offsets to byte values, got " + TypeName(N.J));
  AtMost(N, Limit, "one for each offset");
  std::map<UINTN, uint8_t> Out;
  for (const auto& [Key, Value] : N.J.items()) {
    Node Entry{Value, N.Path + "." + Key};
    json KeyJson = Key;
    UINTN At = UINTN(Number({KeyJson, Entry.Path}, Limit - 1, "an offset below " + std::to_string(Limit)));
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
  if (auto M = Member(N, "MessageServicePpi")) {
    if (!M->J.is_boolean() || Bool(*M)) {
      S.MessageService = EFI_SUCCESS;
      if (!M->J.is_boolean()) {
        Fields(*M, {"answer"});
        if (auto A = Member(*M, "answer")) S.MessageService = Status(*A);
      }
    }
  }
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
  if (auto M = Member(N, "RecordSourceProtocol"); M && !(M->J.is_boolean() && !Bool(*M))) {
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
  if (auto M = Member(N, "RecordMuxProtocol"); M && !(M->J.is_boolean() && !Bool(*M))) {
    S.RecordMux = EFI_SUCCESS;
    if (!M->J.is_boolean()) {
      Fields(*M, {"answer"});
      if (auto A = Member(*M, "answer")) S.RecordMux = Status(*A);
    }
  }
  if (auto M = Member(N, "RecordProviderProtocol"))
    for (size_t I = 0; I < Array(*M, limits::Providers, "record providers").size(); ++I) {
      Node P = Element(*M, I);
      Fields(P, {"name", "answer", "installed"});
      ScenarioProvider Given;
      Given.Name = String(Required(P, "name", "the provider's name"));
      if (auto A = Member(P, "answer")) Given.Answer = Status(*A);
      if (auto W = Member(P, "installed")) {
        std::string When = String(*W);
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
    S.RecordListHob = std::vector<emu::HobRecordItem>{};
    for (size_t I = 0; I < Array(*M, limits::Records, "records a HOB holds").size(); ++I) {
      Node Item = Element(*M, I);
      Fields(Item, {"type", "category", "payload"});
      emu::HobRecordItem Record;
      Record.Type = Dword(Required(Item, "type", "the record type"));
      Record.Category = Word(Required(Item, "category", "the category; above 10 ends the list"));
      if (auto P = Member(Item, "payload")) Record.Payload = Bytes(*P, 0, 32);
      S.RecordListHob->push_back(Record);
    }
  }
}

void ReadController(const Node& N, Scenario& S) {
  Fields(N, {"vendor", "product", "mode", "version", "probeStatus", "answers", "faults"});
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
      uint16_t Opcode = Word({KeyJson, Path});
      if (C.Answers.count(Opcode)) Fail({Value, Path}, "opcode " + emu::Hex(Opcode, 4) + " given a second time");
      auto Event = Bytes({Value, Path}, 2, 257);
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
        Once(C.FailingReceives, size_t(Number(Call, 100000, "a receive call, from 0")), Call, "this receive call");
      }
    if (auto M = Member(*F, "failDescriptor")) C.FailDescriptor = Bool(*M);
    if (auto M = Member(*F, "completeAfterPacket")) C.CompleteAfterPacket = size_t(Number(*M, 100000, "a download packet, from 0"));
    if (auto M = Member(*F, "failSendAtPacket")) C.FailSendAtPacket = size_t(Number(*M, 100000, "a download packet, from 0"));
    if (auto M = Member(*F, "failSendStatus")) {
      C.FailSendStatus = Status(*M);
      if (!EFI_ERROR(C.FailSendStatus)) Fail(*M, "a failed send needs an error status, such as EFI_DEVICE_ERROR");
      if (!C.FailSendAtPacket) Fail(*M, "goes with failSendAtPacket, which is missing");
    }
    if (auto M = Member(*F, "stallFromPacket")) C.StallFromPacket = size_t(Number(*M, 100000, "a download packet, from 0"));
  }
  S.Controllers.push_back(C);
}

// Where the scenario's files are, what it may reach, and how much it has read so far.
struct Inputs {
  std::filesystem::path Folder;
  ScenarioOptions Options;
  size_t ImageBytes = 0;
};

// Why File cannot be read as outside input of at most Max bytes, or empty when it can: only a
// regular file (not a directory, a device or a pipe), its size known before a byte is read.
std::string Unreadable(const std::filesystem::path& File, size_t Max, const std::string& What) {
  std::error_code Error;
  auto Status = std::filesystem::status(File, Error);
  if (Status.type() == std::filesystem::file_type::not_found) return "does not exist";
  if (Error) return "cannot be read: " + Error.message();
  if (Status.type() == std::filesystem::file_type::directory) return "is a directory, not a regular file";
  if (Status.type() != std::filesystem::file_type::regular) return "is a device or special file, not a regular file";
  auto Size = std::filesystem::file_size(File, Error);
  if (Error) return "cannot be read: " + Error.message();
  if (Size > Max) return std::to_string(Size) + " bytes; at most " + std::to_string(Max) + " (" + What + ")";
  return "";
}

// Reads a file that Unreadable passed, never more than Max bytes even if it grew since.
std::optional<std::vector<uint8_t>> ReadBounded(const std::filesystem::path& File, size_t Max) {
  std::ifstream In(File, std::ios::binary);
  if (!In) return std::nullopt;
  std::vector<uint8_t> Contents(Max + 1);
  In.read(reinterpret_cast<char*>(Contents.data()), std::streamsize(Contents.size()));
  if (In.bad() || size_t(In.gcount()) > Max) return std::nullopt;
  Contents.resize(size_t(In.gcount()));
  return Contents;
}

// An image path stays within the scenario's folder, symbolic links followed, unless the options
// allow more: a scenario from elsewhere must not read any file on the machine.
bool InsideFolder(const std::filesystem::path& File, const std::filesystem::path& Folder) {
  std::error_code Error;
  auto Base = std::filesystem::weakly_canonical(std::filesystem::absolute(Folder.empty() ? "." : Folder), Error);
  if (Error) return false;
  auto Real = std::filesystem::weakly_canonical(std::filesystem::absolute(File), Error);
  if (Error) return false;
  auto Relative = Real.lexically_relative(Base);
  return !Relative.empty() && *Relative.begin() != ".." && Relative.is_relative();
}

// An image file: read from a path relative to the scenario's folder, packed when asked.
ImageFile ReadImage(const Node& N, Inputs& In, std::string Name) {
  ImageFile F;
  F.Name = std::move(Name);
  Node Path = Required(N, "image", "the path of an image file, relative to the scenario's folder");
  auto File = In.Folder / String(Path);
  const std::string Quoted = "\"" + File.string() + "\" ";
  if (!In.Options.ImagesAnywhere && !InsideFolder(File, In.Folder))
    Fail(Path, Quoted + "lies outside the scenario's folder; fwsim --images-anywhere allows that");
  if (auto Why = Unreadable(File, limits::ImageBytes, "an image file"); !Why.empty()) Fail(Path, Quoted + Why);
  auto Read = ReadBounded(File, limits::ImageBytes);
  if (!Read) Fail(Path, Quoted + "cannot be read");
  std::vector<uint8_t> Contents = std::move(*Read);
  In.ImageBytes += Contents.size();
  if (In.ImageBytes > limits::AllImageBytes)
    Fail(Path, "the image files come to " + std::to_string(In.ImageBytes) + " bytes; at most " +
                   std::to_string(limits::AllImageBytes) + " (every image file of a scenario)");
  bool Pack = false;
  if (auto M = Member(N, "pack")) Pack = Bool(*M);
  if (Pack) {
    F.Plain = Contents;
    std::string Problem = fwimage::Pack(F.Plain, F.Bytes);
    if (!Problem.empty()) Fail(Path, "cannot be packed: " + Problem);
    F.Packed = true;
    return F;
  }
  F.Bytes = Contents;
  F.Packed = fwimage::LooksPacked(Contents);
  if (!F.Packed) {
    F.Plain = Contents;
  } else {
    // What the controller should receive from a packed file: its stream decoded, when it decodes.
    uint32_t Size = uint32_t(Contents[0]) | uint32_t(Contents[1]) << 8 | uint32_t(Contents[2]) << 16 | uint32_t(Contents[3]) << 24;
    if (Size <= limits::ImageBytes) {
      std::vector<uint8_t> Plain(Size);
      uint64_t Limit = UINT64_MAX;
      size_t InPos = 4, OutPos = 0;
      if (lzma_stream_buffer_decode(&Limit, 0, nullptr, Contents.data(), &InPos, Contents.size(), Plain.data(), &OutPos,
                                    Plain.size()) == LZMA_OK &&
          OutPos == Size)
        F.Plain = std::move(Plain);
    }
  }
  return F;
}

// A path inside a file system: relative, with "/" between its parts, none of them "." or "..".
std::string VolumePath(const Node& N) {
  std::string Path = String(N);
  bool Bad = Path.empty() || Path.front() == '/' || Path.back() == '/' || Path.find('\\') != std::string::npos ||
             Path.find("//") != std::string::npos;
  std::istringstream Parts(Path);
  std::string Part;
  while (std::getline(Parts, Part, '/')) Bad = Bad || Part == "." || Part == "..";
  if (Bad) Fail(N, "\"" + Path + "\" is not a path inside a file system; expected names joined by /, as in EFI/371200000000000000.bin");
  return Path;
}

void ReadFileSystem(const Node& N, Scenario& S, Inputs& In) {
  Fields(N, {"name", "files"});
  ScenarioFileSystem Fs;
  Fs.Name = "file system " + std::to_string(S.FileSystems.size());
  if (auto M = Member(N, "name")) Fs.Name = String(*M);
  if (Fs.Name.empty()) Fail(*Member(N, "name"), "empty; expected a name");
  if (auto M = Member(N, "files")) {
    std::set<std::string> Seen;
    for (size_t I = 0; I < Array(*M, limits::FilesEach, "files in one file system").size(); ++I) {
      Node File = Element(*M, I);
      Fields(File, {"path", "image", "pack"});
      Node Where = Required(File, "path", "where the file lies in the file system");
      std::string Path = VolumePath(Where);
      Once(Seen, Path, Where, "\"" + Path + "\"");
      Fs.Files.push_back(ReadImage(File, In, Path));
    }
  }
  S.FileSystems.push_back(Fs);
}

void ReadFirmwareVolume(const Node& N, Scenario& S, Inputs& In) {
  Fields(N, {"name", "files"});
  ScenarioVolume Fv;
  Fv.Name = std::to_string(S.FirmwareVolumes.size());
  if (auto M = Member(N, "name")) Fv.Name = String(*M);
  if (auto M = Member(N, "files"))
    for (size_t I = 0; I < Array(*M, limits::FilesEach, "files in one volume").size(); ++I) {
      Node File = Element(*M, I);
      Fields(File, {"guid", "name", "image", "pack"});
      ScenarioVolumeFile Given{VantrelFirmwareFileGuid, true, {}};
      if (auto G = Member(File, "guid")) Given.Guid = Guid(*G);
      std::string Name;
      Node UiName = Required(File, "name", "the user-interface name, or null for a file without one");
      if (UiName.J.is_null())
        Given.HasName = false;
      else
        Name = String(UiName);
      Given.Image = ReadImage(File, In, Name);
      Fv.Files.push_back(Given);
    }
  S.FirmwareVolumes.push_back(Fv);
}

const std::vector<uint8_t> MediaFilePath = {0x04, 0x04, 0x08, 0x00, 'e', 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00};

void ReadBootOption(const Node& N, Scenario& S) {
  Fields(N, {"number", "description", "attributes", "devicePath", "bytes"});
  ScenarioBootOption Option;
  Node Number = Required(N, "number", "the #### of Boot####");
  Option.Number = Word(Number);
  for (const auto& Other : S.BootOptions)
    if (Other.Number == Option.Number) Fail(Number, "Boot" + emu::Hex(Option.Number, 4).substr(2) + " given a second time");
  if (auto Raw = Member(N, "bytes")) {
    for (const char* Other : {"description", "attributes", "devicePath"})
      if (auto M = Member(N, Other)) Fail(*M, "not allowed with bytes, which give the whole load option");
    Option.Bytes = Bytes(*Raw, 0, 0x10000);
    Option.Description = "(raw load option)";
  } else {
    Option.Description = String(Required(N, "description", "the option's description, or bytes for the whole option"));
    for (char C : Option.Description)
      if ((unsigned char)C >= 0x80) Fail(*Member(N, "description"), "only ASCII characters are allowed");
    uint32_t Attributes = 1;
    if (auto M = Member(N, "attributes")) Attributes = Dword(*M);
    std::vector<uint8_t> Path = MediaFilePath;
    if (auto M = Member(N, "devicePath")) Path = Bytes(*M, 0, 0xFFFF);
    Option.Bytes = LoadOptionBytes(Attributes, Option.Description, Path);
  }
  S.BootOptions.push_back(Option);
}

void ReadApm(const Node& N, Scenario& S) {
  Fields(N, {"port0xB3", "swSmi"});
  if (auto M = Member(N, "port0xB3")) S.ApmPort = Byte(*M);
  if (auto M = Member(N, "swSmi")) S.SwSmi = Byte(*M);
}

// Reads JSON text into a document. A first pass with nlohmann-json's SAX interface builds nothing
// and refuses what the document would hide or what would cost more than a scenario is worth: a
// key given twice (the document keeps the last) and nesting deeper than any scenario has; its
// refusals, and those of the JSON syntax, name the path reached. The document is built after.
class Reader : public nlohmann::json_sax<json> {
 public:
  json Parse(const std::string& Text) {
    json::sax_parse(Text, this);
    try {
      return json::parse(Text);
    } catch (const json::exception& E) {
      throw ScenarioError(std::string("not JSON: ") + E.what());  // the first pass took it, so this is no scenario's
    }
  }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool key(string_t& Key) override {
    Level& Top = Levels_.back();
    Top.Key = Key;
    if (!Top.Keys.insert(Key).second) throw ScenarioError(Where() + ": given a second time; each field is given once");
    return true;
  }
  // A syntax error, or a number no field could hold (1e400). The value it met is not yet counted
  // as an entry of the array that holds it, so it is here: the path names that entry, not the one
  // before.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& E) override {
    Value();
    throw ScenarioError(Where() + ": not JSON: " + E.what());
  }

 private:
  struct Level {
    bool IsObject;
    std::set<std::string> Keys;
    std::string Key;   // the member being read
    size_t Count = 0;  // array entries begun
  };

  // A value, object or array begins: as an entry of the array that holds it.
  bool Value() {
    if (!Levels_.empty() && !Levels_.back().IsObject) ++Levels_.back().Count;
    return true;
  }
  bool Open(bool IsObject) {
    Value();
    if (Levels_.size() >= limits::Nesting)
      throw ScenarioError(Where() + ": nested more than " + std::to_string(limits::Nesting) + " deep; no scenario field is");
    Levels_.push_back({IsObject, {}, {}, 0});
    return true;
  }
  bool Close() {
    Levels_.pop_back();
    return true;
  }

  // The path of the value being read, in the form refusals use.
  std::string Where() const {
    std::string Path;
    for (const Level& L : Levels_) {
      if (L.IsObject) {
        if (!L.Key.empty()) Path += (Path.empty() ? "" : ".") + L.Key;
      } else {
        Path += "[" + std::to_string(L.Count == 0 ? 0 : L.Count - 1) + "]";
      }
    }
    return Path.empty() ? "top level" : Path;
  }

  std::vector<Level> Levels_;
};

}  // namespace

Scenario ParseScenario(const std::string& Text, const std::filesystem::path& Folder, const ScenarioOptions& Options) {
  if (Text.size() > limits::ScenarioBytes)
    throw ScenarioError(std::to_string(Text.size()) + " bytes; at most " + std::to_string(limits::ScenarioBytes) +
                        " (a scenario file)");
  json Root = Reader().Parse(Text);
  Inputs In{Folder, Options};
  Node N{Root, ""};
  if (!Root.is_object()) throw ScenarioError("expected an object at the top, got " + TypeName(Root));
  Fields(N, {"name", "description", "hub", "setup", "ppis", "protocols", "hobs", "uefiRevision", "controllers",
             "fileSystems", "firmwareVolumes", "bootCurrent", "bootOptions", "sads", "apm"});
  Scenario S;
  S.ApmPort = APM_REQUEST_CODE;
  S.Name = String(Required(N, "name", "printed in the report's first line"));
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
  if (auto M = Member(N, "fileSystems"))
    for (size_t I = 0; I < Array(*M, limits::FileSystems, "file systems a platform has").size(); ++I)
      ReadFileSystem(Element(*M, I), S, In);
  if (auto M = Member(N, "firmwareVolumes"))
    for (size_t I = 0; I < Array(*M, limits::FirmwareVolumes, "firmware volumes a platform has").size(); ++I)
      ReadFirmwareVolume(Element(*M, I), S, In);
  if (auto M = Member(N, "bootCurrent")) S.BootCurrent = Word(*M);
  if (auto M = Member(N, "bootOptions"))
    for (size_t I = 0; I < Array(*M, limits::BootOptions, "boot options").size(); ++I) ReadBootOption(Element(*M, I), S);
  if (auto M = Member(N, "sads")) S.Sads = Bytes(*M, 1, 0x10000);
  if (auto M = Member(N, "apm")) ReadApm(*M, S);
  return S;
}

Scenario LoadScenario(const std::filesystem::path& File, const ScenarioOptions& Options) {
  if (auto Why = Unreadable(File, limits::ScenarioBytes, "a scenario file"); !Why.empty()) throw ScenarioError(Why);
  auto Read = ReadBounded(File, limits::ScenarioBytes);
  if (!Read) throw ScenarioError("cannot be read");
  return ParseScenario(std::string(Read->begin(), Read->end()), File.parent_path(), Options);
}

}  // namespace fwsim
