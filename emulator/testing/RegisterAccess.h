// Register accesses as tests compare them: one entry per access (folded reads unfolded), with
// kind, address, width and value.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "core/Format.h"
#include "core/Trace.h"

namespace emu {

struct Access {
  TraceKind Kind;
  uint64_t Address;
  uint32_t Width;
  uint64_t Value;
  bool operator==(const Access&) const = default;
};

inline std::ostream& operator<<(std::ostream& Out, const Access& A) {
  return Out << TraceKindName(A.Kind) << " " << Hex(A.Address) << "/" << A.Width << " " << Hex(A.Value);
}

inline Access MmioR(uint64_t Address, uint32_t Width, uint64_t Value) { return {TraceKind::MmioRead, Address, Width, Value}; }
inline Access MmioW(uint64_t Address, uint32_t Width, uint64_t Value) { return {TraceKind::MmioWrite, Address, Width, Value}; }
inline Access IoR(uint64_t Port, uint64_t Value) { return {TraceKind::IoRead, Port, 8, Value}; }
inline Access IoW(uint64_t Port, uint64_t Value) { return {TraceKind::IoWrite, Port, 8, Value}; }

// The register accesses of records First to End (exclusive), with folded reads counted out (up
// to Limit each).
inline std::vector<Access> AccessesSince(const Trace& T, size_t First = 0, size_t End = SIZE_MAX, uint64_t Limit = 1000) {
  std::vector<Access> Out;
  const auto& Records = T.Records();
  for (size_t I = First; I < Records.size() && I < End; ++I) {
    const auto& R = Records[I];
    if (R.Kind != TraceKind::MmioRead && R.Kind != TraceKind::MmioWrite && R.Kind != TraceKind::IoRead &&
        R.Kind != TraceKind::IoWrite)
      continue;
    for (uint64_t N = 0; N < R.Count && N < Limit; ++N) Out.push_back({R.Kind, R.Address, R.Width, R.Value});
  }
  return Out;
}

}  // namespace emu
