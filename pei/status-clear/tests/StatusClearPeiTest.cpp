#include <gtest/gtest.h>

#include <vector>

#include "Platform.h"
#include "core/Format.h"

namespace {

using emu::BusSpace;
using emu::TraceKind;

constexpr uint64_t StatusRegister = 0xFE001810;

struct Access {
  TraceKind Kind;
  uint64_t Value;
  bool operator==(const Access&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const Access& A) {
  return Out << emu::TraceKindName(A.Kind) << " " << emu::Hex(A.Value);
}

// The module's register accesses, all of which must be 32-bit accesses of the status register.
std::vector<Access> Accesses(emu::Platform& P) {
  std::vector<Access> Out;
  for (const auto& R : P.GetTrace().RegisterAccesses()) {
    EXPECT_EQ(R.Address, StatusRegister);
    EXPECT_EQ(R.Width, 32u);
    EXPECT_EQ(R.Module, "StatusClearPei");
    for (uint64_t I = 0; I < R.Count; ++I) Out.push_back({R.Kind, R.Value});
  }
  return Out;
}

TEST(StatusClearPei, AcknowledgesBitZeroOnlyWhenItIsSet) {
  struct Case {
    uint32_t Initial;
    std::vector<Access> Expected;
    uint32_t After;  // the register is write-one-to-clear in bit 0
  };
  const std::vector<Case> Cases = {
      {0x00000000, {{TraceKind::MmioRead, 0x0}}, 0x00000000},
      {0x80000100, {{TraceKind::MmioRead, 0x80000100}}, 0x80000100},
      {0x00000001,
       {{TraceKind::MmioRead, 0x1}, {TraceKind::MmioRead, 0x1}, {TraceKind::MmioWrite, 0x1}},
       0x00000000},
      // Other bits that read 1 are written back as 1.
      {0xC0000301,
       {{TraceKind::MmioRead, 0xC0000301}, {TraceKind::MmioRead, 0xC0000301}, {TraceKind::MmioWrite, 0xC0000301}},
       0xC0000300},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(emu::Hex(C.Initial));
    emu::Platform P;
    P.Bus().AddRegister(BusSpace::Mmio, StatusRegister, 32, "Status", C.Initial, emu::RegisterKind::WriteOneToClear, 0x1);
    EXPECT_EQ(P.RunPeim("StatusClearPei"), EFI_SUCCESS);
    EXPECT_EQ(Accesses(P), C.Expected);
    EXPECT_EQ(P.Bus().Peek(BusSpace::Mmio, StatusRegister), C.After);
  }
}

// The write carries what the second read returned, not the first.
TEST(StatusClearPei, WritesBackTheSecondRead) {
  emu::Platform P;
  std::vector<uint32_t> Reads = {0x00000001, 0x00010003};
  auto& R = P.Bus().AddRegister(BusSpace::Mmio, StatusRegister, 32, "Status", 0, emu::RegisterKind::Callback);
  size_t Next = 0;
  uint64_t Written = 0;
  R.OnRead = [&](emu::Register&) { return Reads.at(Next++); };
  R.OnWrite = [&](emu::Register&, uint64_t V) { Written = V; };
  EXPECT_EQ(P.RunPeim("StatusClearPei"), EFI_SUCCESS);
  EXPECT_EQ(Next, 2u);
  EXPECT_EQ(Written, 0x00010003u);
}

}  // namespace
