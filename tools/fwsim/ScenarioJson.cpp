// JSON values read as scenario fields with nlohmann-json: each refusal names the field by its path
// (hub.rootPorts.ports[1].number) and what is allowed.
#include <cstdio>
#include <sstream>

#include "FileIo.h"
#include "ScenarioRead.h"
#include "core/Format.h"

namespace fwsim {

ScenarioError::ScenarioError(const std::string& What) : std::runtime_error(fileio::OneLine(What)) {}

}  // namespace fwsim

namespace fwsim::read {

namespace {

std::string Join(std::initializer_list<const char*> Names) {
  std::string Text;
  for (const char* Name : Names) Text += (Text.empty() ? "" : ", ") + std::string(Name);
  return Text;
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

json ParseDocument(const std::string& Text) { return Reader().Parse(Text); }

}  // namespace fwsim::read
