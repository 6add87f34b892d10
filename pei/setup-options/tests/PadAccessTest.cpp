// The pad and sideband layers of SetupOptionsPei called directly on the emulated hub, for the
// cases that the module's own two pads never reach.
#include <gtest/gtest.h>

#include <tuple>

#include "GpioPad.h"
#include "Platform.h"
#include "Sideband.h"
#include "hub/Hub.h"
#include "testing/RegisterAccess.h"

namespace {

using namespace emu;

// Device 31 adds 31 << 15 = 0xF8000 and function 1 adds 0x1000, which puts the message registers
// at 0xE00F9000. DeviceId is offset 2 of function 0 of the same device.
constexpr uint64_t VendorId = 0xE00F9000, SbAddress = 0xE00F90D0, SbData = 0xE00F90D4, SbStatus = 0xE00F90D8,
                   SbRouting = 0xE00F90DA, SbExt = 0xE00F90DC, DeviceId = 0xE00F8002;

// The layers run as code of a module would. This process is not a fresh image per test, so its
// PCH type cache is held in flash: each query reads the hardware of the hub at hand.
struct HubBench {
  // Must be declared before the hub and the scope, which are both built on it; members are
  // constructed in this order and destroyed in reverse.
  Platform P;
  Hub H;
  Platform::Scope S{P, "PadAccess"};
  explicit HubBench(HubConfig C = {}) : H(P, C) {
    P.DeclareModule("PadAccess");
    P.SetModuleGlobalsInFlash(true);
  }
  std::vector<Access> Accesses() const { return AccessesSince(P.GetTrace()); }
  // Each type query reads the device ID again, so those reads are dropped to leave just the pad
  // and sideband accesses that a test wants to compare.
  std::vector<Access> AccessesOtherThanDeviceId() const {
    std::vector<Access> Out;
    for (const auto& A : Accesses())
      if (A.Address != DeviceId) Out.push_back(A);
    return Out;
  }
};

HubConfig OfType(uint16_t DeviceId) {
  HubConfig C;
  C.DeviceId = DeviceId;
  return C;
}

TEST(PadAccess, PchTypeFollowsTheMaskedDeviceId) {
  struct Case { uint16_t DeviceId; PchType Type; UINT32 Family, Groups; };
  // 0xA31F still counts as A300 and 0xA320 no longer does, which pins the upper edge of the mask.
  // Both unknown IDs get family 3 and the 17 groups of the A300 table.
  for (const Case& C : {Case{0xA305, PchTypeA300, 3, 17}, Case{0xA31F, PchTypeA300, 3, 17}, Case{0x9D84, PchType9D80, 4, 15},
                        Case{0xA320, PchTypeUnknown, 3, 17}, Case{0x1234, PchTypeUnknown, 3, 17}}) {
    SCOPED_TRACE(Hex(C.DeviceId));
    HubBench B(OfType(C.DeviceId));
    EXPECT_EQ(DetectPchType(), C.Type);
    EXPECT_EQ(PadFamily(), C.Family);
    UINT32 Count = 0;
    GetPadGroupTable(&Count);
    EXPECT_EQ(Count, C.Groups);
    // Finding the type may read the device ID as a 16-bit value and touch nothing else.
    for (const auto& A : B.Accesses()) EXPECT_EQ(A, MmioR(DeviceId, 16, C.DeviceId));
  }
}

TEST(PadAccess, PadAndGroupIdentifiersAreCheckedAgainstTheTableOfTheType) {
  struct Case { uint16_t Hub; UINT32 Id; bool PadValid; };
  // Cases come in pairs around a limit: the last pad of a group and the one after it, the last
  // group and the one after it. Others carry the family of the other table, such as 0x03070013 on
  // a 9D80 hub.
  const std::vector<Case> Pads = {
      {0xA305, 0x03070013, true},  {0xA305, 0x03070017, true},  {0xA305, 0x03070018, false},  // GPP_H has 24 pads
      {0xA305, 0x03100008, true},  {0xA305, 0x03110000, false},                               // 17 groups
      {0xA305, 0x04070013, false}, {0x9D84, 0x03070013, false}, {0x9D84, 0x040E0005, true},
      {0x9D84, 0x040E0006, false}, {0x9D84, 0x040F0000, false}, {0x1234, 0x03070013, true},
  };
  for (const auto& C : Pads) {
    SCOPED_TRACE(Hex(C.Id));
    HubBench B(OfType(C.Hub));
    EXPECT_EQ(IsPadIdValid(C.Id), C.PadValid);
    // Validity is decided from the table alone, without reading a pad register.
    EXPECT_TRUE(B.AccessesOtherThanDeviceId().empty());
  }
  struct GroupCase { uint16_t Hub; UINT32 Group, Dword; bool Valid; };
  // 0x02FF and 0x0311 lie just outside the A300 range of 0x0300 to 0x0310. VGPIO has 40 pads and
  // so two dwords, while the 24 pads of GPP_H fill only one.
  const std::vector<GroupCase> Groups = {
      {0xA305, 0x030C, 0, true}, {0xA305, 0x030C, 1, true}, {0xA305, 0x030C, 2, false},  // VGPIO, 40 pads
      {0xA305, 0x0307, 0, true}, {0xA305, 0x0307, 1, false}, {0xA305, 0x0310, 0, true},
      {0xA305, 0x0311, 0, false}, {0xA305, 0x02FF, 0, false}, {0xA305, 0x0400, 0, false},
      {0x9D84, 0x0409, 1, true}, {0x9D84, 0x040F, 0, false}, {0x9D84, 0x0307, 0, false},
  };
  for (const auto& C : Groups) {
    SCOPED_TRACE(Hex(C.Group) + " dword " + std::to_string(C.Dword));
    HubBench B(OfType(C.Hub));
    EXPECT_EQ(IsPadGroupDwordValid(C.Group, C.Dword), C.Valid);
  }
}

TEST(PadAccess, OwnerAndLockBitsComeFromTheirRegisters) {
  HubBench B;
  B.H.Pad("GPP_H", 20).Owner = 2;
  B.H.Pad("GPP_H", 20).OutputLocked = true;
  // The neighbour gets a different owner, so a shift that is off by one pad would return 1 instead
  // of 2.
  B.H.Pad("GPP_H", 19).Owner = 1;
  // 9 is a value that neither a two-bit owner nor a single lock bit can give, so a result that was
  // never written shows up.
  UINT32 Owner = 9, Bit = 9;
  EXPECT_EQ(ReadPadOwner(0x03070014, &Owner), EFI_SUCCESS);
  EXPECT_EQ(Owner, 2u);
  EXPECT_EQ(ReadPadLockBit(PadLockKind::OutputLock, 0x03070014, &Bit), EFI_SUCCESS);
  EXPECT_EQ(Bit, 1u);
  EXPECT_EQ(ReadPadLockBit(PadLockKind::ConfigLock, 0x03070014, &Bit), EFI_SUCCESS);
  EXPECT_EQ(Bit, 0u);
  // In the ownership dword 0x00021000, pad 19 has its 1 at bit 12 and pad 20 its 2 at bit 16. The
  // lock reads follow in call order, output at 0x8C and configuration at 0x88, each a single read.
  EXPECT_EQ(B.AccessesOtherThanDeviceId(), (std::vector<Access>{MmioR(0xFD6B0034, 32, 0x00021000),
                                                                MmioR(0xFD6B008C, 32, 1u << 20),
                                                                MmioR(0xFD6B0088, 32, 0)}));
  Owner = Bit = 9;
  EXPECT_EQ(ReadPadOwner(0x03070018, &Owner), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadPadLockBit(PadLockKind::OutputLock, 0x04070013, &Bit), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B.AccessesOtherThanDeviceId().size(), 3u) << "an invalid pad touches no register";
}

// Every group of both tables against the hub's own layout of its communities: the last pad of a
// group is valid and the one after it is not, and that pad's owner, lock bits and output level
// are found where the hardware keeps them.
TEST(PadAccess, EveryGroupOfBothTablesReachesItsPadsRegisters) {
  for (uint16_t Type : {uint16_t(0xA305), uint16_t(0x9D84)}) {
    HubBench B(OfType(Type));
    const UINT32 Family = Type == 0x9D84 ? 4 : 3;
    const auto& Layout = B.H.Layout();
    UINT32 Count = 0;
    GetPadGroupTable(&Count);
    // Stops the test on a mismatch, because the loop below indexes the layout with the table's
    // count.
    ASSERT_EQ(Count, Layout.size());
    for (UINT32 G = 0; G < Count; ++G) {
      const GpioGroupLayout& L = Layout[G];
      SCOPED_TRACE(Hex(Type) + " " + L.Name);
      const UINT32 Number = L.Pads - 1u;
      const PadId Last = Family << 24 | G << 16 | Number;
      EXPECT_TRUE(IsPadIdValid(Last));
      EXPECT_FALSE(IsPadIdValid(Last + 1));
      EXPECT_TRUE(IsPadGroupDwordValid(Family << 8 | G, Number >> 5));
      EXPECT_FALSE(IsPadGroupDwordValid(Family << 8 | G, (Number >> 5) + 1));
      PadState& Pad = B.H.Pad(L.Name, Number);
      // The two locks differ so that swapped lock columns would be noticed, and bit 8 of the
      // configuration shows that a level change leaves other bits alone.
      Pad = {.Owner = 2, .ConfigLocked = false, .OutputLocked = true, .Config = 0x100};
      UINT32 Owner = 9, Output = 9, Config = 9;
      EXPECT_EQ(ReadPadOwner(Last, &Owner), EFI_SUCCESS);
      EXPECT_EQ(ReadPadLockBit(PadLockKind::OutputLock, Last, &Output), EFI_SUCCESS);
      EXPECT_EQ(ReadPadLockBit(PadLockKind::ConfigLock, Last, &Config), EFI_SUCCESS);
      EXPECT_EQ(std::make_tuple(Owner, Output, Config), std::make_tuple(2u, 1u, 0u));
      // One bench serves all groups of a type, so messages pile up and only those added by the
      // next call are examined.
      const size_t MessagesBefore = B.H.Engine().Messages.size();
      SetPadOutputLevel(Last, 1);
      EXPECT_EQ(Pad.Config, 0x101u);
      EXPECT_TRUE(Pad.OutputLocked);
      // One message lifts the output lock and one restores it. The test stops here if either is
      // missing, before the loop reads them.
      ASSERT_EQ(B.H.Engine().Messages.size(), MessagesBefore + 2);
      for (size_t M = MessagesBefore; M < MessagesBefore + 2; ++M) {
        EXPECT_EQ(B.H.Engine().Messages[M].Port, L.Port);
        // Both go to the same register. For the last VGPIO pad, number 39, that is the second
        // dword, 8 bytes above the first.
        EXPECT_EQ(B.H.Engine().Messages[M].Offset, L.OutputLock + (Number >> 5) * 8u);
      }
    }
  }
}

// VGPIO's second dword: its lock pair sits 8 bytes above the first.
TEST(PadAccess, LockUpdateOfASecondDwordGoesAsAMessageToTheRegisterEightBytesUp) {
  HubBench B;
  // Pad 33 is bit 1 of dword 1. The update below adds bit 7, which is pad 39, and must carry the
  // existing bit along.
  B.H.Pad("VGPIO", 33).ConfigLocked = true;
  EXPECT_EQ(UpdatePadLockRegister(PadLockKind::ConfigLock, 0x030C, 1, ~0u, 1u << 7), EFI_SUCCESS);
  ASSERT_EQ(B.H.Engine().Messages.size(), 1u);
  const auto& M = B.H.Engine().Messages[0];
  EXPECT_EQ(M.Opcode, 0x13);
  EXPECT_EQ(M.Port, 0x6D);
  // The first dword's 0xA0 plus 8.
  EXPECT_EQ(M.Offset, 0xA8u);
  EXPECT_EQ(M.Data, (1u << 1) | (1u << 7));
  EXPECT_TRUE(B.H.Pad("VGPIO", 39).ConfigLocked);
  EXPECT_TRUE(B.H.Pad("VGPIO", 33).ConfigLocked);
  // The current value is read through the window, although the new one leaves as a message.
  EXPECT_EQ(B.AccessesOtherThanDeviceId().front(), MmioR(0xFD6D00A8, 32, 1u << 1));

  // The output lock's second dword is at 0xA4 + 8 = 0xAC.
  EXPECT_EQ(UpdatePadLockRegister(PadLockKind::OutputLock, 0x030C, 1, ~(1u << 1), 0), EFI_SUCCESS);
  EXPECT_EQ(B.H.Engine().Messages.back().Offset, 0xACu);
  // The and-mask applies before the or-mask: a bit that both name ends up set.
  EXPECT_EQ(UpdatePadLockRegister(PadLockKind::ConfigLock, 0x030C, 1, ~(1u << 7), 1u << 7), EFI_SUCCESS);
  EXPECT_EQ(B.H.Engine().Messages.back().Data, (1u << 1) | (1u << 7));
  // 40 pads fill dwords 0 and 1 only. The next call has a valid group and dword but a lock kind
  // without a register, hence the different status.
  EXPECT_EQ(UpdatePadLockRegister(PadLockKind::OutputLock, 0x030C, 2, ~0u, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UpdatePadLockRegister(static_cast<PadLockKind>(2), 0x030C, 0, ~0u, 0), EFI_UNSUPPORTED);
  // Only the three accepted updates sent a message.
  EXPECT_EQ(B.H.Engine().Messages.size(), 3u);
}

// With the sideband device hidden, the lock register can still be read, but the message is refused
// and its error comes back through the lock update.
TEST(PadAccess, LockMessageFailuresAreReturned) {
  HubConfig Hidden;
  Hidden.SidebandDeviceAnswers = false;
  HubBench B(Hidden);
  EXPECT_EQ(UpdatePadLockRegister(PadLockKind::OutputLock, 0x0307, 0, ~0u, 1), EFI_DEVICE_ERROR);
  EXPECT_TRUE(B.H.Engine().Messages.empty());
}

// ---- SendSidebandMessage ----

std::vector<Access> MessageSequence(uint16_t StatusBefore, UINT32 Data, uint16_t StatusAfter) {
  // The mask drops bit 7, so a status of 0x00F8 is expected to be written back as 0x1378.
  uint16_t Opcode = uint16_t((StatusBefore & 0x7F) | 0x1300);
  // The status register is read once for the idle wait, again to merge in the opcode and again to
  // set the busy bit. 0x6B00008C is the port in the top byte above the register offset.
  return {MmioR(VendorId, 16, 0x8086), MmioR(SbStatus, 16, StatusBefore), MmioW(SbAddress, 32, 0x6B00008C),
          MmioW(SbExt, 32, 0),         MmioR(SbStatus, 16, StatusBefore), MmioW(SbStatus, 16, Opcode),
          MmioW(SbRouting, 16, 0xF000), MmioW(SbData, 32, Data),          MmioR(SbStatus, 16, Opcode),
          MmioW(SbStatus, 16, Opcode | 1), MmioR(SbStatus, 16, StatusAfter)};
}

TEST(SidebandMessage, WritesEachRegisterOnceInOrderAndKeepsTheLowStatusBits) {
  HubBench B;
  // Bits 6:3 belong to the engine and survive the opcode write; bit 7 reads set and is written 0.
  B.H.Engine().Status = 0x00F8;
  // Bit 19, the output lock of GPP_H pad 19, which is checked further down.
  UINT32 Data = 0x00080000;
  UINT8 Response = 0xAA;
  EXPECT_EQ(SendSidebandMessage(0x13, 0x6B, 0x8C, &Data, &Response), EFI_SUCCESS);
  EXPECT_EQ(Response, 0);
  // The final status 0x1378 has busy clear and response bits 2:1 at zero, which is what makes the
  // call succeed.
  EXPECT_EQ(B.Accesses(), MessageSequence(0x00F8, Data, 0x1378));
  EXPECT_TRUE(B.H.Pad("GPP_H", 19).OutputLocked) << "the delivered write reached the GPIO community";
  ASSERT_EQ(B.H.Engine().Messages.size(), 1u);
  EXPECT_EQ(B.H.Engine().Messages[0].Routing, 0xF000);
  EXPECT_EQ(B.H.Engine().Messages[0].AddressBits23To16, 0u);
}

TEST(SidebandMessage, ResponsesOneToThreeAreDeviceErrorsAndChangeNothing) {
  // The response field is two bits wide, so these are all of its nonzero values.
  for (uint8_t R : {1, 2, 3}) {
    SCOPED_TRACE(int(R));
    HubBench B;
    B.H.Engine().Response = R;
    UINT32 Data = 0x00080000;
    UINT8 Response = 0;
    EXPECT_EQ(SendSidebandMessage(0x13, 0x6B, 0x8C, &Data, &Response), EFI_DEVICE_ERROR);
    EXPECT_EQ(Response, R);
    EXPECT_FALSE(B.H.Pad("GPP_H", 19).OutputLocked);
  }
}

TEST(SidebandMessage, RefusedBeforeAnyHardwareAccess) {
  // A bad opcode is refused with no access at all, while a hidden device costs exactly one, the
  // vendor ID read. The bad opcodes chosen lie right next to accepted ones.
  struct Case { UINT8 Opcode; bool Answers; EFI_STATUS Status; size_t Accesses; };
  for (const Case& C : {Case{0x02, true, EFI_INVALID_PARAMETER, 0}, Case{0x08, true, EFI_INVALID_PARAMETER, 0},
                        Case{0x14, true, EFI_INVALID_PARAMETER, 0}, Case{0x13, false, EFI_DEVICE_ERROR, 1}}) {
    SCOPED_TRACE(Hex(C.Opcode));
    HubConfig Config;
    Config.SidebandDeviceAnswers = C.Answers;
    HubBench B(Config);
    UINT32 Data = 1;
    UINT8 Response = 0x55;
    EXPECT_EQ(SendSidebandMessage(C.Opcode, 0x6B, 0x8C, &Data, &Response), C.Status);
    EXPECT_EQ(B.Accesses().size(), C.Accesses);
    // Response is written only once the message is being loaded, so an early refusal leaves the
    // caller's value in place.
    EXPECT_EQ(Response, 0x55);
  }
  // The accepted opcodes other than 0x13, which the neighbouring tests use.
  for (UINT8 Opcode : {0x00, 0x01, 0x04, 0x05, 0x06, 0x07}) {
    HubBench B;
    UINT32 Data = 0;
    UINT8 Response;
    EXPECT_EQ(SendSidebandMessage(Opcode, 0x6B, 0x8C, &Data, &Response), EFI_SUCCESS) << Hex(Opcode);
    EXPECT_EQ(B.H.Engine().Messages.at(0).Opcode, Opcode);
  }
}

TEST(SidebandMessage, WaitsOutAShortBusySpell) {
  HubBench B;
  B.H.Engine().IdleBusyReads = 5;
  B.H.Engine().CompletionBusyReads = 3;
  UINT32 Data = 0;
  UINT8 Response;
  EXPECT_EQ(SendSidebandMessage(0x13, 0x6B, 0x8C, &Data, &Response), EFI_SUCCESS);
  // Five busy reads and one idle read, one read to merge the opcode, one to set the busy bit, then
  // three busy reads and the final one: 12 in all.
  EXPECT_EQ(B.H.Engine().StatusReads, 5u + 1 + 1 + 1 + 3 + 1);
}

// The whole budget of busy reads, counted by the engine rather than waited out.
TEST(SidebandMessage, GivesUpAfterTheBudgetOfBusyReadsBeforeTheMessage) {
  HubBench B;
  B.H.Engine().Busy = SidebandMessageEngine::BusyMode::Always;
  UINT32 Data = 0;
  UINT8 Response = 0x55;
  EXPECT_EQ(SendSidebandMessage(0x13, 0x6B, 0x8C, &Data, &Response), EFI_TIMEOUT);
  // The read that uses up the budget is the last, so the count matches it exactly.
  EXPECT_EQ(B.H.Engine().StatusReads, SidebandBusyBudget);
  EXPECT_EQ(Response, 0x55);
  const auto& Records = B.P.GetTrace().Records();
  // The trace folds the repeated status reads into one record with a count; the record before it
  // is the vendor ID read.
  ASSERT_EQ(Records.size(), 2u);
  EXPECT_EQ(Records[1].Address, SbStatus);
  EXPECT_EQ(Records[1].Count, SidebandBusyBudget);
  EXPECT_TRUE(B.H.Engine().Messages.empty());
}

TEST(SidebandMessage, GivesUpAfterTheBudgetOfBusyReadsOnceStarted) {
  HubBench B;
  B.H.Engine().Busy = SidebandMessageEngine::BusyMode::AfterStart;
  UINT32 Data = 0;
  UINT8 Response = 0x55;
  EXPECT_EQ(SendSidebandMessage(0x13, 0x6B, 0x8C, &Data, &Response), EFI_TIMEOUT);
  // Unlike a timeout before the message, this one replaces the caller's value with the marker for
  // no response, since the message had already been started.
  EXPECT_EQ(Response, SidebandNoResponse);
  // The three extra reads are the idle check, the opcode merge and the start.
  EXPECT_EQ(B.H.Engine().StatusReads, 3u + SidebandBusyBudget);
  EXPECT_EQ(B.P.GetTrace().Records().back().Count, SidebandBusyBudget);
}

}  // namespace
