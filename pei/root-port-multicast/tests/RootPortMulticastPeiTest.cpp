/*
 * Runs the root port multicast module against a hub model and checks the fabric registers it
 * leaves behind and the accesses it makes. WithQualifying describes the hardware, MulticastBoot
 * builds platform and hub from it and runs the module once, and the tests then read registers,
 * write counts or the access trace. Expected targets come from tables kept here, separate from the
 * module's, so a change to either side shows up.
 */
#include <gtest/gtest.h>

#include "Platform.h"
#include "hub/Hub.h"
#include "testing/RegisterAccess.h"

namespace {

using namespace emu;

// The sideband window at 0xFD000000 with port 0xBA in bits 23:16.
constexpr uint64_t Fabric = 0xFDBA0000;
constexpr uint32_t TargetHigh = 0x3C000000;  // bits 31:24 the hub model starts its target registers with
constexpr uint8_t FabricPortOfRow[] = {0x00, 0x01, 0x03, 0x05, 0x07, 0x09};
constexpr unsigned DeviceOfRow[] = {28, 28, 29, 29, 27, 27};

// Fabric id 1 and port group 1 give 0x018000; the row's fabric port and the channel are added.
// Port 9 is row 2, channel 1: 0x018301.
uint32_t RootPortTarget(unsigned Port) { return 0x018000u | FabricPortOfRow[Port / 4] << 8 | (Port % 4); }

// Ports are root port indexes from 0 to 23. The default id 0xA305 masks to 0xA300, the type with
// 24 root ports.
HubConfig WithQualifying(std::vector<unsigned> Ports, bool Device010, uint16_t DeviceId = 0xA305) {
  HubConfig C;
  C.DeviceId = DeviceId;
  C.Device010Present = Device010;
  for (auto& R : C.RootPorts) R.Status5A = 0x0040;  // bit 6 alone does not qualify
  for (unsigned P : Ports) C.RootPorts[P].Status5A = 0x0140;
  return C;
}

// One boot of the module. It uses no PEI service, so it runs with a table whose every slot is a defect.
struct MulticastBoot {
  // P must be declared before H, because members are built in declaration order and the hub is
  // constructed on the platform.
  Platform P;
  Hub H;
  EFI_STATUS Status;
  explicit MulticastBoot(const HubConfig& C) : H(P, C) { Status = P.RunPeim("RootPortMulticastPei"); }
  uint32_t Register(uint16_t Offset) { return H.Fabric().Registers.at(Offset); }
  unsigned Written(uint16_t Offset) { return H.Fabric().WriteCounts[Offset]; }
  // Adds up writes over the whole target list, so a register written twice or one past the
  // expected end changes the sum.
  unsigned TargetsWritten() {
    unsigned N = 0;
    for (uint16_t T = 0; T < FabricTargetCount; ++T) N += Written(uint16_t(0x4078 + 4 * T));
    return N;
  }
};

TEST(RootPortMulticastPei, FillsThePackedTargetListAndEnablesItWithTheCount) {
  struct Case {
    const char* Name;
    HubConfig Hub;
    std::vector<uint32_t> Targets;  // bits 23:0, in register order
  };
  std::vector<unsigned> All24(24), First16(16);
  for (unsigned I = 0; I < 24; ++I) All24[I] = I;
  for (unsigned I = 0; I < 16; ++I) First16[I] = I;
  std::vector<uint32_t> All24Targets, First16Targets;
  for (unsigned I = 0; I < 24; ++I) All24Targets.push_back(RootPortTarget(I));
  for (unsigned I = 0; I < 16; ++I) First16Targets.push_back(RootPortTarget(I));
  auto With010 = All24Targets;
  With010.push_back(0x010000);
  // Targets are packed without gaps: ports 9 and 22 land in 0x4078 and 0x407C, and 0:1:0 follows.
  // Id 0x9D84 masks to 0x9D80 and limits the scan to 16 ports; 0x1234 matches neither type and
  // gets 24.
  const std::vector<Case> Cases = {
      {"nothing qualifies, no 0:1:0", WithQualifying({}, false), {}},
      {"only 0:1:0", WithQualifying({}, true), {0x010000}},
      {"all 24 and 0:1:0", WithQualifying(All24, true), With010},
      {"root port 9 first of all, then 0:1:0 last", WithQualifying({9, 22}, true), {0x018301, 0x018902, 0x010000}},
      {"9D80: ports 16 to 23 do not exist", WithQualifying(First16, false, 0x9D84), First16Targets},
      {"unknown PCH: 24 ports as on A300", WithQualifying({23}, false, 0x1234), {0x018903}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    MulticastBoot B(C.Hub);
    EXPECT_EQ(B.Status, EFI_SUCCESS);
    EXPECT_EQ(B.Register(0x4008), 0xA5050201u) << "bits 31:24 kept";
    for (size_t N = 0; N < C.Targets.size(); ++N) EXPECT_EQ(B.Register(uint16_t(0x4078 + 4 * N)), TargetHigh | C.Targets[N]) << N;
    EXPECT_EQ(B.TargetsWritten(), C.Targets.size()) << "registers at and above the count are not touched";
    // The low byte is twice the count plus one and the upper 24 bits stay. With 25 targets it is
    // 51, so the register reads 0x5A00C333.
    EXPECT_EQ(B.Register(0x4048), 0x5A00C300u | (C.Targets.size() * 2 + 1));
  }
}

TEST(RootPortMulticastPei, OnlyBothBitsSixAndEightQualify) {
  struct Case { uint16_t Value; bool Present; bool Qualifies; };
  // 0xFFFF has both bits set but is what an absent function reads as, so it must not qualify;
  // 0x7FFF does.
  for (const Case& C : {Case{0x0140, true, true}, Case{0x7FFF, true, true}, Case{0x0040, true, false},
                        Case{0x0100, true, false}, Case{0xFFFF, true, false}, Case{0x0140, false, false}}) {
    SCOPED_TRACE(Hex(C.Value) + (C.Present ? "" : " absent"));
    HubConfig Config = WithQualifying({}, false);
    Config.RootPorts[5] = {C.Present, C.Value};
    MulticastBoot B(Config);
    EXPECT_EQ(B.TargetsWritten(), C.Qualifies ? 1u : 0u);
    EXPECT_EQ(B.Register(0x4048) & 0xFF, C.Qualifies ? 3u : 1u);
  }
}

// The whole register sequence: order, addresses, widths and values.
TEST(RootPortMulticastPei, ExactRegisterSequence) {
  MulticastBoot B(WithQualifying({5}, true));
  // The fixed target is written before the PCH type is read. The device id appears once in the
  // sequence, so a second hardware read of it would fail the test.
  std::vector<Access> Expected = {MmioR(Fabric + 0x4008, 32, 0xA5FFFFFF), MmioW(Fabric + 0x4008, 32, 0xA5050201),
                                  MmioR(0xE00F8002, 16, 0xA305)};
  const uint32_t Maps[] = {0x3210, 0x7654, 0x3210, 0x7654, 0x3210, 0x7654};
  for (unsigned Port = 0; Port < 24; ++Port) {
    // Each hex digit of the map names one port's function. Port 5 is digit 1 of 0x7654, function
    // 5, so its status is read at 0xE00E505A.
    unsigned Row = Port / 4, Function = (Maps[Row] >> (4 * (Port % 4))) & 7;
    // The map is read again for every port, not once per controller.
    Expected.push_back(MmioR(0xFD000000 | (0x80u + Row) << 16, 32, Maps[Row]));
    Expected.push_back(MmioR(0xE0000000 + (DeviceOfRow[Row] << 15) + (Function << 12) + 0x5A, 16, Port == 5 ? 0x0140 : 0x0040));
    // The target is written as soon as the port qualifies, before the next port is looked at; the
    // old low bits 0xEEEE00 give way to 0x018101.
    if (Port == 5) {
      Expected.push_back(MmioR(Fabric + 0x4078, 32, 0x3CEEEE00));
      Expected.push_back(MmioW(Fabric + 0x4078, 32, 0x3C018101));
    }
  }
  // The vendor id of 0:1:0; anything but 0xFFFF means present, so it takes the second register,
  // 0x407C. Two targets then make the control byte 5.
  Expected.push_back(MmioR(0xE0008000, 16, 0x8086));
  Expected.push_back(MmioR(Fabric + 0x407C, 32, 0x3CEEEE01));
  Expected.push_back(MmioW(Fabric + 0x407C, 32, 0x3C010000));
  Expected.push_back(MmioR(Fabric + 0x4048, 32, 0x5A00C3FE));
  Expected.push_back(MmioW(Fabric + 0x4048, 32, 0x5A00C305));
  EXPECT_EQ(AccessesSince(B.P.GetTrace()), Expected);
}

// The controller's register says which function each of its ports is, whatever the order.
TEST(RootPortMulticastPei, ReadsTheFunctionTheControllerNames) {
  HubConfig Config = WithQualifying({0, 13}, false);
  Config.PortFunctionMaps[0] = 0x0123;  // port 0 is function 3 of device 28
  Config.PortFunctionMaps[3] = 0x4765;  // port 13 is function 6 of device 29
  MulticastBoot B(Config);
  auto Reads = AccessesSince(B.P.GetTrace());
  // Matches address, width and value together, so the read must have returned the qualifying
  // 0x0140.
  auto Has = [&](uint64_t Address) {
    return std::find(Reads.begin(), Reads.end(), MmioR(Address, 16, 0x0140)) != Reads.end();
  };
  EXPECT_TRUE(Has(0xE00E305A));
  EXPECT_TRUE(Has(0xE00EE05A));
  EXPECT_EQ(B.Register(0x4078), TargetHigh | RootPortTarget(0));
  // The target follows the port's index, not its function: port 13 is row 3, channel 1, giving
  // 0x018501 although it is function 6.
  EXPECT_EQ(B.Register(0x407C), TargetHigh | RootPortTarget(13));
}

}  // namespace
