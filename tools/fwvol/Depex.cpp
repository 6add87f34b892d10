#include "Depex.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "Pi/PiFirmwareFile.h"
#include "Ppi/Pcd.h"
#include "Ppi/PlatformServicePpis.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/Stall.h"
#include "Protocol/BluetoothHc.h"
#include "Protocol/DriverBinding.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleFileSystem.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmSwDispatch2.h"
#include "Protocol/UsbIo.h"
#include "Protocol/VariableArch.h"
#include "RecordMuxProtocol.h"
#include "RecordRelayProtocol.h"

namespace fwvol {
namespace {

// The evaluation stack of common PEI cores is fixed; DXE and MM cores grow theirs.
constexpr size_t PeiStackEntries = 64;

// Each value comes from the header that defines it, so a GUID has one source.
const KnownName Names[] = {
    {"EFI_PEI_READ_ONLY_VARIABLE2_PPI", gEfiPeiReadOnlyVariable2PpiGuid},
    {"PCD_PPI", gPcdPpiGuid},
    {"EFI_PEI_STALL_PPI", gEfiPeiStallPpiGuid},
    {"MessageServicePpi", gMessageServicePpiGuid},
    {"ByteStorePpi", gByteStorePpiGuid},
    {"PadStepTriggerPpi", gPadStepTriggerPpiGuid},
    {"EFI_SMM_SW_DISPATCH2_PROTOCOL", gEfiSmmSwDispatch2ProtocolGuid},
    {"EFI_SMM_BASE2_PROTOCOL", gEfiSmmBase2ProtocolGuid},
    {"EFI_SMM_ACCESS2_PROTOCOL", gEfiSmmAccess2ProtocolGuid},
    {"EFI_FIRMWARE_VOLUME2_PROTOCOL", gEfiFirmwareVolume2ProtocolGuid},
    {"EFI_BLUETOOTH_HC_PROTOCOL", gEfiBluetoothHcProtocolGuid},
    {"EFI_USB_IO_PROTOCOL", gEfiUsbIoProtocolGuid},
    {"EFI_LOADED_IMAGE_PROTOCOL", gEfiLoadedImageProtocolGuid},
    {"EFI_SIMPLE_FILE_SYSTEM_PROTOCOL", gEfiSimpleFileSystemProtocolGuid},
    {"EFI_DRIVER_BINDING_PROTOCOL", gEfiDriverBindingProtocolGuid},
    {"EFI_VARIABLE_ARCH_PROTOCOL", gEfiVariableArchProtocolGuid},
    {"RecordMuxProtocol", gRecordMuxProtocolGuid},
    {"RecordProviderProtocol", gRecordProviderProtocolGuid},
    {"SmmMuxReadyProtocol", gSmmMuxReadyProtocolGuid},
    {"RecordRelayProtocol", gRecordRelayProtocolGuid},
    {"RecordSourceProtocol", gRecordSourceProtocolGuid},
};

struct Token {
  std::string Text;
  size_t At;
};

std::vector<Token> Tokenize(const std::string& Text) {
  std::vector<Token> Out;
  size_t I = 0;
  while (I < Text.size()) {
    unsigned char C = static_cast<unsigned char>(Text[I]);
    if (std::isspace(C)) {
      ++I;
    } else if (C == '(' || C == ')') {
      Out.push_back({std::string(1, char(C)), I++});
    } else {
      size_t Start = I;
      while (I < Text.size() && !std::isspace(static_cast<unsigned char>(Text[I])) && Text[I] != '(' && Text[I] != ')')
        ++I;
      Out.push_back({Text.substr(Start, I - Start), Start});
    }
  }
  return Out;
}

class Compiler {
 public:
  Compiler(const std::string& Text, Phase P) : Tokens(Tokenize(Text)), P(P) {}

  Bytes Run() {
    if (Tokens.empty()) throw Error("empty dependency expression");
    if (Peek() == "BEFORE" || Peek() == "AFTER") {
      if (P == Phase::Pei) throw Error(Peek() + " is not allowed in a PEI dependency expression");
      uint8_t Op = Next().Text == "BEFORE" ? EFI_DEP_BEFORE : EFI_DEP_AFTER;
      Code.push_back(Op);
      AppendGuid(Expect("a GUID or known name"));
    } else {
      if (Peek() == "SOR") {
        if (P != Phase::Dxe) throw Error("SOR is allowed only in a DXE dependency expression");
        Next();
        Code.push_back(EFI_DEP_SOR);
      }
      Expression();
    }
    if (Pos != Tokens.size()) throw Error("unexpected '" + Tokens[Pos].Text + "' at column " + std::to_string(Tokens[Pos].At + 1));
    Code.push_back(EFI_DEP_END);
    return Code;
  }

 private:
  std::string Peek() const { return Pos < Tokens.size() ? Tokens[Pos].Text : std::string(); }
  Token Next() { return Tokens[Pos++]; }
  Token Expect(const char* What) {
    if (Pos >= Tokens.size()) throw Error(std::string("dependency expression ends where ") + What + " was expected");
    return Next();
  }

  void Expression() {
    Term();
    while (Peek() == "OR") {
      Next();
      Term();
      Code.push_back(EFI_DEP_OR);
    }
  }
  void Term() {
    Factor();
    while (Peek() == "AND") {
      Next();
      Factor();
      Code.push_back(EFI_DEP_AND);
    }
  }
  void Factor() {
    if (++Depth > 256) throw Error("dependency expression nests too deeply");
    Token T = Expect("an operand");
    if (T.Text == "NOT") {
      Factor();
      Code.push_back(EFI_DEP_NOT);
    } else if (T.Text == "(") {
      Expression();
      if (Expect("')'").Text != ")") throw Error("')' expected at column " + std::to_string(Tokens[Pos - 1].At + 1));
    } else if (T.Text == "TRUE") {
      Code.push_back(EFI_DEP_TRUE);
    } else if (T.Text == "FALSE") {
      Code.push_back(EFI_DEP_FALSE);
    } else if (T.Text == "AND" || T.Text == "OR" || T.Text == ")" || T.Text == "BEFORE" || T.Text == "AFTER" ||
               T.Text == "SOR") {
      throw Error("'" + T.Text + "' at column " + std::to_string(T.At + 1) + " where an operand was expected");
    } else {
      Code.push_back(EFI_DEP_PUSH);
      AppendGuid(T);
    }
    --Depth;
  }
  void AppendGuid(const Token& T) {
    std::optional<EFI_GUID> G = ParseGuid(T.Text);
    if (!G)
      for (const KnownName& N : Names)
        if (T.Text == N.Name) G = N.Guid;
    if (!G) throw Error("'" + T.Text + "' is neither a GUID nor a known name (fwvol depex --names lists them)");
    size_t At = Code.size();
    Code.resize(At + 16);
    PutGuid(&Code[At], *G);
  }

  std::vector<Token> Tokens;
  size_t Pos = 0;
  int Depth = 0;
  Phase P;
  Bytes Code;
};

struct Expr {
  enum Kind { Leaf, Not, And, Or } K;
  std::string Text;
  int Depth = 0;
  std::unique_ptr<Expr> A, B;
};

std::string Print(const Expr& E, bool Nested) {
  switch (E.K) {
    case Expr::Leaf: return E.Text;
    case Expr::Not: return "NOT " + Print(*E.A, true);
    default: {
      std::string S = Print(*E.A, true) + (E.K == Expr::And ? " AND " : " OR ") + Print(*E.B, true);
      return Nested ? "(" + S + ")" : S;
    }
  }
}

std::string GuidText(const uint8_t* P) {
  EFI_GUID G = GuidAt(P);
  const char* N = NameOf(G);
  return N ? N : FormatGuid(G);
}

}  // namespace

Phase ParsePhase(const std::string& Text) {
  if (Text == "pei") return Phase::Pei;
  if (Text == "dxe") return Phase::Dxe;
  if (Text == "mm" || Text == "smm") return Phase::Mm;
  throw Error("phase must be pei, dxe or mm, not '" + Text + "'");
}

std::span<const KnownName> KnownNames() { return Names; }

const char* NameOf(const EFI_GUID& G) {
  for (const KnownName& N : Names)
    if (SameGuid(N.Guid, G)) return N.Name;
  return nullptr;
}

Bytes CompileDepex(const std::string& Text, Phase P) {
  Bytes Code = Compiler(Text, P).Run();
  ReadDepex(Code, P);  // what a dispatcher would refuse (a PEI stack too deep) is refused here
  return Code;
}

std::string ReadDepex(View Code, Phase P) {
  auto Fail = [](size_t At, const std::string& Why) -> Error {
    return Error("dependency expression: " + Why + " at byte " + std::to_string(At));
  };
  std::vector<std::unique_ptr<Expr>> Stack;
  std::string Prefix;
  size_t I = 0;
  for (;;) {
    if (I >= Code.size()) throw Fail(I, "no END opcode");
    uint8_t Op = Code[I];
    size_t At = I++;
    switch (Op) {
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER: {
        if (P == Phase::Pei) throw Fail(At, "BEFORE/AFTER in a PEI expression");
        if (At != 0) throw Fail(At, "BEFORE/AFTER not first");
        if (Code.size() != 18 || Code[17] != EFI_DEP_END) throw Fail(At, "BEFORE/AFTER must be followed by one GUID and END");
        return std::string(Op == EFI_DEP_BEFORE ? "BEFORE " : "AFTER ") + GuidText(&Code[1]);
      }
      case EFI_DEP_SOR:
        if (P != Phase::Dxe) throw Fail(At, "SOR outside a DXE expression");
        if (At != 0) throw Fail(At, "SOR not first");
        Prefix = "SOR ";
        break;
      case EFI_DEP_PUSH:
        if (I + 16 > Code.size()) throw Fail(At, "PUSH without a whole GUID");
        Stack.push_back(std::make_unique<Expr>(Expr{Expr::Leaf, GuidText(&Code[I]), 0, nullptr, nullptr}));
        I += 16;
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        Stack.push_back(std::make_unique<Expr>(Expr{Expr::Leaf, Op == EFI_DEP_TRUE ? "TRUE" : "FALSE", 0, nullptr, nullptr}));
        break;
      case EFI_DEP_NOT: {
        if (Stack.empty()) throw Fail(At, "NOT on an empty stack");
        auto E = std::make_unique<Expr>(Expr{Expr::Not, "", 0, std::move(Stack.back()), nullptr});
        E->Depth = E->A->Depth + 1;
        Stack.back() = std::move(E);
        break;
      }
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        if (Stack.size() < 2) throw Fail(At, "AND/OR with fewer than two operands");
        auto Right = std::move(Stack.back());
        Stack.pop_back();
        auto E = std::make_unique<Expr>(Expr{Op == EFI_DEP_AND ? Expr::And : Expr::Or, "", 0, std::move(Stack.back()), std::move(Right)});
        E->Depth = std::max(E->A->Depth, E->B->Depth) + 1;
        Stack.back() = std::move(E);
        break;
      }
      case EFI_DEP_END:
        if (Stack.size() != 1) throw Fail(At, "END with " + std::to_string(Stack.size()) + " values on the stack");
        if (I != Code.size()) throw Fail(I, "bytes after END");
        return Prefix + Print(*Stack[0], false);
      default:
        throw Fail(At, "unknown opcode " + Hex(Op));
    }
    if (Stack.size() > 1024) throw Fail(At, "stack deeper than 1024");
    if (P == Phase::Pei && Stack.size() > PeiStackEntries)
      throw Fail(At, "stack deeper than the " + std::to_string(PeiStackEntries) + " entries a PEI core evaluates with");
    if (!Stack.empty() && Stack.back()->Depth > 256) throw Fail(At, "expression nests deeper than 256");
  }
}

}  // namespace fwvol
