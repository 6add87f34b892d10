#include "Bytes.h"

#include <cctype>
#include <cstdio>

namespace fwvol {

std::optional<EFI_GUID> ParseGuid(std::string Text) {
  if (Text.size() == 38 && Text.front() == '{' && Text.back() == '}') Text = Text.substr(1, 36);
  if (Text.size() != 36) return std::nullopt;
  std::string Digits;
  for (size_t I = 0; I < Text.size(); ++I) {
    bool Dash = I == 8 || I == 13 || I == 18 || I == 23;
    if (Dash != (Text[I] == '-')) return std::nullopt;
    if (!Dash) {
      if (!std::isxdigit(static_cast<unsigned char>(Text[I]))) return std::nullopt;
      Digits += Text[I];
    }
  }
  auto Field = [&](size_t At, size_t N) { return std::stoull(Digits.substr(At, N), nullptr, 16); };
  EFI_GUID G{};
  G.Data1 = uint32_t(Field(0, 8));
  G.Data2 = uint16_t(Field(8, 4));
  G.Data3 = uint16_t(Field(12, 4));
  for (int I = 0; I < 8; ++I) G.Data4[I] = uint8_t(Field(16 + 2 * I, 2));
  return G;
}

std::string FormatGuid(const EFI_GUID& G) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

EFI_GUID RequireGuid(const std::string& Text) {
  auto G = ParseGuid(Text);
  if (!G) throw Error("not a GUID in registry form: '" + Text + "'");
  return *G;
}

uint64_t ParseNumber(const std::string& Text) {
  size_t Used = 0;
  uint64_t V = 0;
  try {
    V = std::stoull(Text, &Used, Text.rfind("0x", 0) == 0 || Text.rfind("0X", 0) == 0 ? 16 : 10);
  } catch (const std::exception&) {
    Used = 0;
  }
  if (Text.empty() || Used != Text.size() || Text[0] == '-') throw Error("not a number: '" + Text + "'");
  return V;
}

uint8_t Sum8(View Data) {
  uint8_t S = 0;
  for (uint8_t B : Data) S = uint8_t(S + B);
  return S;
}

uint16_t Sum16(View Data) {
  uint16_t S = 0;
  for (size_t I = 0; I + 1 < Data.size(); I += 2) S = uint16_t(S + Le16(&Data[I]));
  return S;
}

std::string Hex(uint64_t V) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(V));
  return Text;
}

std::string OneLine(const std::string& Text) {
  std::string Out;
  for (unsigned char C : Text) {
    if (C >= 0x20 && C != 0x7F && C != '\\') {
      Out += char(C);
    } else {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\x%02X", C);
      Out += Escape;
    }
  }
  return Out;
}

}  // namespace fwvol
