#include <gtest/gtest.h>

#include <optional>

#include "Platform.h"
#include "core/Defect.h"
#include "doubles/PeiDoubles.h"
#include "hub/Hub.h"
#include "testing/RegisterAccess.h"

namespace {

using namespace emu;

constexpr EFI_GUID SetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr UINTN Token = 0xE0;
constexpr UINTN LatchIndex = 0x1238;
constexpr uint64_t DeviceId = 0xE00F8002;
const std::vector<uint8_t> FlagMessage = {0x01, 0x04, 0x05, 0xB0, 0x6F, 0x00, 0xFF, 0xFF};

struct Scenario {
  uint8_t FlagPort = 0x01;
  uint32_t FlagStatus = 0x4000;
  uint16_t HubDeviceId = 0xA305;
  std::optional<size_t> SetupSize = 0x126A;  // absent when empty
  uint8_t Pad0 = 0xFF, Pad1 = 0xFF, Enable = 1;
  bool PcdPpi = true;
  bool StallBeforeEntry = false;
  bool Trigger = true;
  bool GlobalsInFlash = false;
  bool SidebandAnswers = true;  // 0:31:1 present, its message engine behind it
};

// One boot: the platform's PPIs and the doubles, the module's entry, then the Stall PPI and the
// pad-step trigger arriving later in PEI.
struct SetupBoot {
  Platform P;
  Hub H;
  MessageServiceDouble Messages{P};
  ByteStoreDouble Store;
  PadStepTriggerDouble Trigger{P};
  EFI_STATUS EntryStatus = EFI_NOT_STARTED;
  size_t EntryEnd = 0, StallEnd = 0;  // trace positions after each phase

  static HubConfig HubFor(const Scenario& S) {
    HubConfig C;
    C.DeviceId = S.HubDeviceId;
    C.FlagPort = S.FlagPort;
    C.FlagStatus = S.FlagStatus;
    C.SidebandDeviceAnswers = S.SidebandAnswers;
    return C;
  }

  SetupBoot(const Scenario& S, ByteStoreContents& Contents, const std::function<void(SetupBoot&)>& Prepare = nullptr)
      : H(P, HubFor(S)), Store(P, Contents) {
    P.SetModuleGlobalsInFlash(S.GlobalsInFlash);
    if (S.SetupSize) {
      std::vector<uint8_t> Setup(*S.SetupSize, 0xEE);  // every byte the module must not use reads 0xEE
      auto Put = [&](size_t Offset, uint8_t V) { if (Offset < Setup.size()) Setup[Offset] = V; };
      Put(0x1259, S.Pad0);
      Put(0x125A, S.Pad1);
      Put(0x1260, S.Enable);
      P.Dxe().SetVariable(u"Setup", SetupGuid, Setup);
    }
    P.Pei().InstallVariablePpi();
    P.Pei().DefineBool(Token, false);
    if (S.PcdPpi) P.Pei().InstallPcdPpi();
    Messages.Install();
    Store.Install();
    if (S.StallBeforeEntry) P.Pei().InstallStallPpi();
    if (Prepare) Prepare(*this);
    EntryStatus = P.RunPeim("SetupOptionsPei", P.Pei());
    EntryEnd = P.GetTrace().Records().size();
    if (!S.StallBeforeEntry) P.Pei().InstallStallPpi();
    StallEnd = P.GetTrace().Records().size();
    if (S.Trigger) Trigger.Install();
  }

  std::vector<Access> EntryAccesses() const { return AccessesSince(P.GetTrace(), 0, EntryEnd); }
  std::vector<Access> PadStepAccesses() const { return AccessesSince(P.GetTrace(), StallEnd); }
  size_t VariableReadsSince(size_t From) const {
    size_t N = 0;
    const auto& All = P.GetTrace().Records();
    for (size_t I = From; I < All.size(); ++I) N += All[I].Kind == TraceKind::Variable;
    return N;
  }
};

SetupBoot Boot(const Scenario& S) {
  static ByteStoreContents Scratch;
  Scratch = {};
  return SetupBoot(S, Scratch);
}

// ---- Entry: RecordBootFlag and SendFlagMessage ----

TEST(SetupOptionsPei, SamplesTheFlagAndSendsTheMessageOnlyWhenAllowed) {
  struct Case {
    const char* Name;
    uint8_t Port, Enable;
    uint32_t Status;
    bool Sampled;
    bool Sent;
  };
  const std::vector<Case> Cases = {
      {"flag clear at entry", 0x00, 1, 0x4000, false, false},
      {"flag set, enabled, status bit set", 0x01, 1, 0x4000, true, true},
      {"other status bits do not count", 0x01, 1, 0xFFFFBFFF, true, false},
      {"disabled by Setup", 0x01, 0, 0x4000, true, false},
      {"other port bits are kept", 0xFE, 1, 0x4000, false, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    ByteStoreContents Contents;
    SetupBoot B({.FlagPort = C.Port, .FlagStatus = C.Status, .Enable = C.Enable, .Trigger = false}, Contents);
    EXPECT_EQ(B.EntryStatus, EFI_SUCCESS);
    ASSERT_FALSE(B.P.Pei().BoolWrites.empty());
    EXPECT_EQ(B.P.Pei().BoolWrites[0], std::make_pair(Token, C.Sampled));
    EXPECT_EQ(B.P.Bus().Peek(BusSpace::Io, FlagPortAddress), C.Port | 1u);
    ASSERT_EQ(B.Messages.Messages.size(), C.Sent ? 1u : 0u);
    if (C.Sent) {
      const auto& M = B.Messages.Messages[0];
      EXPECT_EQ(std::make_tuple(M.Channel, M.Command, M.Subcommand, M.Flags, M.ResultOnEntry),
                std::make_tuple(uint8_t(4), uint8_t(0), uint8_t(2), 0u, uint8_t(0)));
      EXPECT_EQ(M.Bytes, FlagMessage);
    }
  }
}

// With the flag actions disabled the message step reads no register at all.
TEST(SetupOptionsPei, EntryRegisterSequence) {
  struct Case { uint8_t Port, Enable; bool StatusRead; };
  for (const Case& C : {Case{0x81, 1, true}, Case{0x00, 1, true}, Case{0x81, 0, false}}) {
    SCOPED_TRACE(Hex(C.Port) + " enable " + std::to_string(C.Enable));
    auto B = Boot({.FlagPort = C.Port, .Enable = C.Enable, .Trigger = false});
    std::vector<Access> Expected = {IoR(0x406, C.Port), IoR(0x406, C.Port), IoW(0x406, C.Port | 1u)};
    if (C.StatusRead) Expected.push_back(MmioR(0xFE001020, 32, 0x4000));
    EXPECT_EQ(B.EntryAccesses(), Expected);
  }
}

// Both notifications go in one NotifyPpi call, and the entry returns what that call returned.
TEST(SetupOptionsPei, OneNotifyPpiCallRegistersBothNotificationsAndGivesTheEntryItsStatus) {
  for (bool Refused : {false, true}) {
    SCOPED_TRACE(Refused ? "NotifyPpi fails" : "NotifyPpi succeeds");
    ByteStoreContents Contents;
    SetupBoot B({.Trigger = false}, Contents, [&](SetupBoot& S) {
      if (Refused)
        S.P.Faults().FailWhen([](const FallibleCall& C) { return C.Service == "NotifyPpi"; });
    });
    EXPECT_EQ(B.EntryStatus, Refused ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS);
    const auto& Calls = B.P.Faults().Calls();
    EXPECT_EQ(std::count_if(Calls.begin(), Calls.end(), [](const FallibleCall& C) { return C.Service == "NotifyPpi"; }), 1);
    const auto& Notifies = B.P.Pei().Notifies();
    if (Refused) {
      EXPECT_TRUE(Notifies.empty());
      continue;
    }
    ASSERT_EQ(Notifies.size(), 2u);
    EXPECT_EQ(Notifies[0].Descriptor->Flags, 0x00000020u);
    EXPECT_EQ(Notifies[1].Descriptor->Flags, 0x80000020u);
    EXPECT_TRUE(GuidEquals(*Notifies[0].Descriptor->Guid, gEfiPeiStallPpiGuid));
    EXPECT_TRUE(GuidEquals(*Notifies[1].Descriptor->Guid, gPadStepTriggerPpiGuid));
  }
}

// ---- LatchBootFlag ----

// The store outlives each boot: 0 is written while it reads 0, and a stored 1 is final.
TEST(SetupOptionsPei, LatchAcrossBoots) {
  ByteStoreContents Contents;
  struct BootCase { uint8_t Port; uint8_t Enable; uint8_t StoredAfter; unsigned WritesAfter; };
  const std::vector<BootCase> Boots = {
      {0x00, 1, 0, 1},  // flag clear: 0 written
      {0x01, 0, 0, 1},  // disabled: nothing written
      {0x01, 1, 1, 2},  // flag set: 1 latched
      {0x00, 1, 1, 2},  // latched: left alone
  };
  for (size_t I = 0; I < Boots.size(); ++I) {
    SCOPED_TRACE("boot " + std::to_string(I));
    SetupBoot B({.FlagPort = Boots[I].Port, .Enable = Boots[I].Enable, .Trigger = false}, Contents);
    EXPECT_EQ(Contents.Bytes[LatchIndex], Boots[I].StoredAfter);
    EXPECT_EQ(Contents.Writes, Boots[I].WritesAfter);
    if (I == 3) {
      EXPECT_EQ(B.VariableReadsSince(B.EntryEnd), 0u) << "a latched location needs no Setup read";
    }
  }
}

// The read's status is not looked at: a failed read leaves the preset 0, so the flag is latched.
TEST(SetupOptionsPei, FailedByteStoreReadCountsAsNotLatched) {
  ByteStoreContents Contents;
  Contents.Bytes[LatchIndex] = 1;
  SetupBoot B({.FlagPort = 0x00, .Trigger = false}, Contents, [](SetupBoot& S) {
    S.P.Faults().FailWhen([](const FallibleCall& C) { return C.Service == "ByteStorePpi.ReadByte"; });
  });
  EXPECT_EQ(Contents.Writes, 1u);
  EXPECT_EQ(Contents.Bytes[LatchIndex], 0);
}

// Installed before the entry, the Stall PPI is announced during NotifyPpi: after the sample.
TEST(SetupOptionsPei, StallAlreadyInstalledLatchesThisBootsSample) {
  ByteStoreContents Contents;
  SetupBoot B({.FlagPort = 0x01, .StallBeforeEntry = true, .Trigger = false}, Contents);
  EXPECT_EQ(B.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(Contents.Bytes[LatchIndex], 1);
}

// ---- ApplyPadOutputSettings ----

constexpr uint64_t Own = 0xFD6B0034, Lock = 0xFD6B008C, Cfg19 = 0xFD6B08B0, Cfg20 = 0xFD6B08C0;
constexpr uint64_t Vendor = 0xE00F9000, SbAddress = 0xE00F90D0, SbData = 0xE00F90D4, SbStatus = 0xE00F90D8,
                   SbRouting = 0xE00F90DA, SbExt = 0xE00F90DC;

// The engine's status keeps the last operation code, so a second message reads it back.
std::vector<Access> LockMessage(uint32_t Data, uint16_t StatusBefore) {
  return {MmioR(Vendor, 16, 0x8086),     MmioR(SbStatus, 16, StatusBefore), MmioW(SbAddress, 32, 0x6B00008C),
          MmioW(SbExt, 32, 0),           MmioR(SbStatus, 16, StatusBefore), MmioW(SbStatus, 16, 0x1300),
          MmioW(SbRouting, 16, 0xF000), MmioW(SbData, 32, Data),  MmioR(SbStatus, 16, 0x1300),
          MmioW(SbStatus, 16, 0x1301),   MmioR(SbStatus, 16, 0x1300)};
}

std::vector<Access> Join(std::initializer_list<std::vector<Access>> Parts) {
  std::vector<Access> Out;
  for (const auto& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

TEST(SetupOptionsPei, LockedPadIsUnlockedSetAndLockedAgainInThisOrder) {
  auto B = Boot({.Pad0 = 1, .Pad1 = 2, .Trigger = false});
  B.H.Pad("GPP_H", 19).OutputLocked = true;
  B.H.Pad("GPP_H", 19).Config = 0x44000100;
  B.H.Pad("GPP_H", 3).OutputLocked = true;  // another pad of the same lock register stays locked throughout
  B.Trigger.Install();
  const uint32_t Both = 1u << 19 | 1u << 3;
  EXPECT_EQ(B.PadStepAccesses(),
            Join({{MmioR(DeviceId, 16, 0xA305), MmioR(Own, 32, 0), MmioR(Lock, 32, Both), MmioR(Lock, 32, Both)},
                  LockMessage(1u << 3, 0),
                  {MmioR(Cfg19, 32, 0x44000100), MmioW(Cfg19, 32, 0x44000101), MmioR(Lock, 32, 1u << 3)},
                  LockMessage(Both, 0x1300)}));
  EXPECT_EQ(B.H.Pad("GPP_H", 19).Config, 0x44000101u);
  EXPECT_TRUE(B.H.Pad("GPP_H", 19).OutputLocked);
  EXPECT_TRUE(B.H.Pad("GPP_H", 3).OutputLocked);
}

// A failed unlock is not reported: the configuration write and the lock message still follow.
TEST(SetupOptionsPei, FailedUnlockStillWritesTheConfigurationAndLocksAgain) {
  auto B = Boot({.Pad0 = 1, .Pad1 = 2, .Trigger = false});
  B.H.Pad("GPP_H", 19).OutputLocked = true;
  B.H.Engine().Response = 2;
  B.Trigger.Install();
  auto Accesses = B.PadStepAccesses();
  EXPECT_EQ(std::count(Accesses.begin(), Accesses.end(), MmioW(Cfg19, 32, 1)), 1);
  ASSERT_EQ(B.H.Engine().Messages.size(), 2u);
  EXPECT_EQ(B.H.Engine().Messages[0].Data, 0u);
  EXPECT_EQ(B.H.Engine().Messages[1].Data, 1u << 19);
  EXPECT_EQ(B.H.Pad("GPP_H", 19).Config & 1, 0u) << "the lock held, so the level did not change";
}

// The engine busy for a while before and after each message is waited out; without the message
// device neither message goes out and the lock holds the level, as after a failed unlock.
TEST(SetupOptionsPei, LockMessagesWaitOutABusyEngineAndNeedItsDevice) {
  struct Case {
    const char* Name;
    bool Answers;
    unsigned BusyReads;
    size_t Messages;
    uint32_t Level;
  };
  const std::vector<Case> Cases = {
      {"busy engine", true, 3, 2, 1},
      {"no message device", false, 0, 0, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto B = Boot({.Pad0 = 1, .Pad1 = 2, .Trigger = false, .SidebandAnswers = C.Answers});
    B.H.Pad("GPP_H", 19).OutputLocked = true;
    B.H.Engine().IdleBusyReads = C.BusyReads;
    B.H.Engine().CompletionBusyReads = C.BusyReads;
    B.Trigger.Install();
    EXPECT_EQ(B.H.Engine().Messages.size(), C.Messages);
    EXPECT_EQ(B.H.Pad("GPP_H", 19).Config & 1, C.Level);
    EXPECT_TRUE(B.H.Pad("GPP_H", 19).OutputLocked);
  }
}

// The first pad of the list, then the second; unlocked pads need no message.
TEST(SetupOptionsPei, UnlockedPadsNeedNoMessageAndGoInListOrder) {
  auto B = Boot({.Pad0 = 1, .Pad1 = 0, .Trigger = false});
  B.H.Pad("GPP_H", 20).Config = 0x00000003;
  B.Trigger.Install();
  EXPECT_EQ(B.PadStepAccesses(), (std::vector<Access>{MmioR(DeviceId, 16, 0xA305), MmioR(Own, 32, 0), MmioR(Lock, 32, 0),
                                                       MmioR(Cfg19, 32, 0), MmioW(Cfg19, 32, 1), MmioR(Own, 32, 0),
                                                       MmioR(Lock, 32, 0), MmioR(Cfg20, 32, 3), MmioW(Cfg20, 32, 2)}));
  EXPECT_TRUE(B.H.Engine().Messages.empty());
}

// Which pads change, by Setup bytes, ownership and hub; each pad is handled on its own.
TEST(SetupOptionsPei, PadSettingsOwnersAndHubTypes) {
  struct Case {
    const char* Name;
    Scenario S;
    uint8_t Owner19, Owner20;
    std::optional<uint32_t> Level19, Level20;  // the output level afterwards, when written
  };
  const std::vector<Case> Cases = {
      {"both set", {.Pad0 = 1, .Pad1 = 0}, 0, 0, 1, 0},
      {"values above 1 leave pads alone", {.Pad0 = 2, .Pad1 = 0xFF}, 0, 0, {}, {}},
      {"owned elsewhere", {.Pad0 = 1, .Pad1 = 1}, 1, 0, {}, 1},
      {"owner 3", {.Pad0 = 1, .Pad1 = 1}, 0, 3, 1, {}},
      {"unknown PCH as A300", {.HubDeviceId = 0x1234, .Pad0 = 1, .Pad1 = 1}, 0, 0, 1, 1},
      {"Setup absent", {.SetupSize = std::nullopt, .Pad0 = 1, .Pad1 = 1}, 0, 0, {}, {}},
      {"Setup longer than the buffer", {.SetupSize = 0x126B, .Pad0 = 1, .Pad1 = 1}, 0, 0, {}, {}},
      {"Setup ends before the first setting", {.SetupSize = 0x1259, .Pad0 = 1, .Pad1 = 1}, 0, 0, {}, {}},
      {"Setup holds the first setting only", {.SetupSize = 0x125A, .Pad0 = 1, .Pad1 = 1}, 0, 0, 1, {}},
      {"Setup holds both settings exactly", {.SetupSize = 0x125B, .Pad0 = 0, .Pad1 = 1}, 0, 0, 0, 1},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Scenario S = C.S;
    S.Trigger = false;
    auto B = Boot(S);
    B.H.Pad("GPP_H", 19) = {.Owner = C.Owner19, .Config = 0x80000002};
    B.H.Pad("GPP_H", 20) = {.Owner = C.Owner20, .Config = 0x80000003};
    B.Trigger.Install();
    auto Accesses = B.PadStepAccesses();
    auto Touched = [&](uint64_t Config) {
      return std::count_if(Accesses.begin(), Accesses.end(), [&](const Access& A) { return A.Address == Config; });
    };
    EXPECT_EQ(Touched(Cfg19), C.Level19 ? 2 : 0);
    EXPECT_EQ(Touched(Cfg20), C.Level20 ? 2 : 0);
    EXPECT_EQ(B.H.Pad("GPP_H", 19).Config, 0x80000002u | C.Level19.value_or(0));
    EXPECT_EQ(B.H.Pad("GPP_H", 20).Config, (0x80000002u | C.Level20.value_or(1)));
  }
}

TEST(SetupOptionsPei, NoGpioRegisterOn9D80) {
  auto B = Boot({.HubDeviceId = 0x9D84, .Pad0 = 1, .Pad1 = 0});
  EXPECT_EQ(B.PadStepAccesses(), (std::vector<Access>{MmioR(DeviceId, 16, 0x9D84)}));
}

TEST(SetupOptionsPei, WithoutTheTriggerThePadsAreNeverTouched) {
  ByteStoreContents Contents;
  SetupBoot B({.Pad0 = 1, .Pad1 = 1, .Trigger = false}, Contents);
  EXPECT_TRUE(B.PadStepAccesses().empty());
  EXPECT_EQ(Contents.Writes, 1u) << "the Stall notification still ran";
}

// Held in flash, the type cache never sticks: detection reads the hardware on each query and
// the pads are programmed exactly as with a cache that holds.
TEST(SetupOptionsPei, TypeCacheThatDoesNotPersistGivesTheSameResult) {
  std::vector<std::vector<Access>> Runs;
  std::vector<size_t> DeviceIdReads;
  for (bool InFlash : {false, true}) {
    SCOPED_TRACE(InFlash);
    auto B = Boot({.Pad0 = 1, .Pad1 = 0, .Trigger = false, .GlobalsInFlash = InFlash});
    B.H.Pad("GPP_H", 19).OutputLocked = true;
    B.Trigger.Install();
    std::vector<Access> Other;
    size_t Reads = 0;
    for (const auto& A : B.PadStepAccesses()) {
      if (A.Address == DeviceId) {
        ++Reads;
      } else {
        Other.push_back(A);
      }
    }
    Runs.push_back(Other);
    DeviceIdReads.push_back(Reads);
    EXPECT_EQ(B.H.Pad("GPP_H", 19).Config & 1, 1u);
  }
  EXPECT_EQ(Runs[0], Runs[1]);
  EXPECT_EQ(DeviceIdReads[0], 1u);
  EXPECT_GT(DeviceIdReads[1], 1u);
}

// ---- Failures ----

TEST(SetupOptionsPei, SetupTooShortForTheEnableByteTakesNoFlagAction) {
  ByteStoreContents Contents;
  SetupBoot B({.FlagPort = 0x01, .SetupSize = 0x1260, .Trigger = false}, Contents);
  EXPECT_TRUE(B.Messages.Messages.empty());
  EXPECT_EQ(Contents.Writes, 0u);
}

// The port bit is hardware state that the next boot reads: without the PCD PPI only SetBool is
// left out. The message and the latch need the sample and stop where they would read it.
TEST(SetupOptionsPei, WithoutThePcdPpiTheFlagIsStillSetAndTheStepsThatNeedTheSampleStop) {
  ByteStoreContents Contents;
  SetupBoot B({.FlagPort = 0x00, .Pad0 = 1, .PcdPpi = false}, Contents);
  EXPECT_EQ(B.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(B.EntryAccesses(), (std::vector<Access>{IoR(0x406, 0x00), IoR(0x406, 0x00), IoW(0x406, 0x01),
                                                    MmioR(0xFE001020, 32, 0x4000)}));
  EXPECT_EQ(B.P.Bus().Peek(BusSpace::Io, FlagPortAddress), 0x01u);
  EXPECT_TRUE(B.P.Pei().BoolWrites.empty());
  EXPECT_TRUE(B.Messages.Messages.empty());
  EXPECT_EQ(Contents.Writes, 0u);
  EXPECT_EQ(B.H.Pad("GPP_H", 19).Config & 1, 1u) << "the pad step needs no PCD";
}

// Every fallible PEI service call of a full boot, failed in turn: no defect, and the locked
// pad is never left unlocked.
TEST(SetupOptionsPei, FaultSweep) {
  auto Run = [](std::optional<uint64_t> FailAt, ByteStoreContents& Contents) -> std::pair<EFI_STATUS, uint64_t> {
    SetupBoot B({.FlagPort = 0x01, .Pad0 = 1, .Pad1 = 0}, Contents, [&](SetupBoot& S) {
      if (FailAt) S.P.Faults().FailNth(*FailAt);
      S.H.Pad("GPP_H", 19).OutputLocked = true;
    });
    EXPECT_TRUE(B.H.Pad("GPP_H", 19).OutputLocked);
    if (!FailAt) {
      EXPECT_EQ(B.P.Faults().Failed().size(), 0u);
    }
    return {B.EntryStatus, B.P.Faults().Calls().size()};
  };
  ByteStoreContents Clean;
  auto [Status, Calls] = Run(std::nullopt, Clean);
  ASSERT_EQ(Status, EFI_SUCCESS);
  ASSERT_GE(Calls, 10u);
  for (uint64_t I = 0; I < Calls; ++I) {
    SCOPED_TRACE("failing call " + std::to_string(I));
    ByteStoreContents Contents;
    try {
      auto [S, _] = Run(I, Contents);
      EXPECT_TRUE(S == EFI_SUCCESS || S == EFI_OUT_OF_RESOURCES) << StatusName(S);
    } catch (const Defect& D) {
      ADD_FAILURE() << D.what();
    }
  }
}

}  // namespace
