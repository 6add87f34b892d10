// Little-endian access, GUID text, checksums and the error type of the packaging library.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Uefi/UefiTypes.h"

namespace fwvol {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

// Every refusal and every malformed input surfaces as one of these, with a one-line reason.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Le24(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16); }
inline uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }
inline void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void Put24(uint8_t* p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); }
inline void Put32(uint8_t* p, uint32_t v) { Put16(p, uint16_t(v)); Put16(p + 2, uint16_t(v >> 16)); }
inline void Put64(uint8_t* p, uint64_t v) { Put32(p, uint32_t(v)); Put32(p + 4, uint32_t(v >> 32)); }

inline EFI_GUID GuidAt(const uint8_t* p) {
  EFI_GUID G;
  std::memcpy(&G, p, sizeof G);
  return G;
}
inline void PutGuid(uint8_t* p, const EFI_GUID& G) { std::memcpy(p, &G, sizeof G); }
inline bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof A) == 0; }

// Registry form, 8-4-4-4-12 hex digits, braces optional.
std::optional<EFI_GUID> ParseGuid(std::string Text);
std::string FormatGuid(const EFI_GUID& G);
EFI_GUID RequireGuid(const std::string& Text);

// 0x-hex or decimal.
uint64_t ParseNumber(const std::string& Text);

uint8_t Sum8(View Data);
uint16_t Sum16(View Data);  // over 16-bit little-endian words; Data has an even size

inline uint64_t AlignUp(uint64_t V, uint64_t A) { return (V + A - 1) / A * A; }
std::string Hex(uint64_t V);
// Outside text (a path, a name) as it may stand in a one-line message: control characters and
// backslashes become \xNN escapes.
std::string OneLine(const std::string& Text);

}  // namespace fwvol
