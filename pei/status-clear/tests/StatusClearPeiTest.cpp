/*
 * Runs the StatusClearPei module against an emulated 32-bit register and checks both the bus
 * accesses it makes and the value left behind. One test uses a register model whose bit 0 clears
 * when 1 is written, the other a callback register that changes between reads.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Platform.h"
#include "core/Format.h"
#include "testing/RegisterAccess.h"

namespace {

using emu::Access;
using emu::BusSpace;
using emu::MmioR;
using emu::MmioW;

constexpr uint64_t StatusRegister = 0xFE001810;

// The module's register accesses; every one of them is the module's own.
std::vector<Access> Accesses(emu::Platform& P) {
  // Checked here so that an access by another module fails the test instead of being mistaken for
  // the module's own.
  for (const auto& R : P.GetTrace().RegisterAccesses()) EXPECT_EQ(R.Module, "StatusClearPei");
  return emu::AccessesSince(P.GetTrace());
}

Access Read(uint32_t Value) { return MmioR(StatusRegister, 32, Value); }
Access Write(uint32_t Value) { return MmioW(StatusRegister, 32, Value); }

TEST(StatusClearPei, AcknowledgesBitZeroOnlyWhenItIsSet) {
  struct Case {
    uint32_t Initial;
    std::vector<Access> Expected;
    uint32_t After;  // the register is write-one-to-clear in bit 0
  };
  // For 0xC0000301, bit 0 is set, so the value is read twice and written back whole; only bit 0
  // clears, leaving 0xC0000300.
  const std::vector<Case> Cases = {
      {0x00000000, {Read(0x0)}, 0x00000000},
      {0x80000100, {Read(0x80000100)}, 0x80000100},
      {0x00000001, {Read(0x1), Read(0x1), Write(0x1)}, 0x00000000},
      // Other bits that read 1 are written back as 1.
      {0xC0000301, {Read(0xC0000301), Read(0xC0000301), Write(0xC0000301)}, 0xC0000300},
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
  // Bits 1 and 16 appear only in the second value, so writing back the first read would give
  // 0x00000001 and fail.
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
