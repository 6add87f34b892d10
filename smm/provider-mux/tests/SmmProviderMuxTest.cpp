#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>

#include "Platform.h"
#include "testing/Expectations.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "doubles/SmmDoubles.h"
#include "MuxBoot.h"

namespace {

using emu::ProviderCall;
using emu::RecordProviderDouble;
using muxtest::MuxBoot;

constexpr size_t MuxInstanceSize = 73;

const ProviderCall Expected[4] = {
    {0, 0, {0x1000, 0x20, 0x3000}, 0xAB, 0},
    {1, 0, {0x4000, 0x5000, 0x6000}, 0, 0},
    {2, 0, {0x7000, 0, 0}, 0, 0},
    {3, 0, {0x8000, 0x9000, 0}, 0, 0},
};

void ExpectForwarded(const ProviderCall& Got, int Slot, RecordType Type) {
  EXPECT_EQ(Got.Slot, Slot);
  EXPECT_EQ(Got.Type, Type);
  for (int I = 0; I < 3; ++I) EXPECT_EQ(Got.Values[I], Expected[Slot].Values[I]) << "argument " << I;
  EXPECT_EQ(Got.Flag, Expected[Slot].Flag);
}

TEST(SmmProviderMux, PublishesOneInstanceThenTheReadyMarkerAndAnswersNotFoundWithoutProviders) {
  MuxBoot B;
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  ASSERT_EQ(B.P.Smm().HandlesWith(gRecordMuxProtocolGuid).size(), 1u);
  auto Ready = B.P.Dxe().HandlesWith(gSmmMuxReadyProtocolGuid);
  ASSERT_EQ(Ready.size(), 1u);
  EXPECT_EQ(B.P.Dxe().InterfaceOn(Ready[0], gSmmMuxReadyProtocolGuid), nullptr);
  // The marker follows the SMM instance.
  std::vector<std::string> Installs;
  for (const auto& R : B.P.GetTrace().Records())
    if (R.Module == "SmmProviderMux" && R.What.find("InstallProtocolInterface") != std::string::npos)
      Installs.push_back(R.What + " " + R.Detail);
  EXPECT_EQ(Installs, (std::vector<std::string>{
                          "SmmInstallProtocolInterface " + emu::GuidText(gRecordMuxProtocolGuid) + " -> EFI_SUCCESS",
                          "InstallProtocolInterface " + emu::GuidText(gSmmMuxReadyProtocolGuid) + " -> EFI_SUCCESS"}));
  // The instance is the published interface, 73 bytes of SMRAM; the range table is the only other block kept.
  auto Held = B.P.Leaks("SmmProviderMux");
  ASSERT_EQ(Held.size(), 2u);
  EXPECT_EQ(Held[0].Size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR));
  EXPECT_EQ(Held[1].Size, MuxInstanceSize);
  EXPECT_EQ(Held[1].Address, B.Mux());
  EXPECT_EQ(Held[1].Type, EfiRuntimeServicesData);
  for (int Slot = 0; Slot < 4; ++Slot)
    for (RecordType Type : {0, 4}) EXPECT_EQ(B.Call(Slot, Type), EFI_NOT_FOUND) << Slot << " " << Type;
}

// Two providers installed before the driver: the one listed last is asked first, and forwarding
// stops at the first answer other than EFI_NOT_FOUND.
TEST(SmmProviderMux, ForwardsEachOperationUntilAProviderAnswers) {
  struct Case {
    EFI_STATUS FirstInstalled, SecondInstalled;
    EFI_STATUS Result;
    std::vector<size_t> Asked;  // indices into the installation order
  };
  const std::vector<Case> Cases = {
      {EFI_SUCCESS, EFI_NOT_FOUND, EFI_SUCCESS, {1, 0}},
      {EFI_SUCCESS, EFI_UNSUPPORTED, EFI_UNSUPPORTED, {1}},
      {EFI_SUCCESS, EFI_WARN_WRITE_FAILURE, EFI_WARN_WRITE_FAILURE, {1}},
      {EFI_DEVICE_ERROR, EFI_NOT_FOUND, EFI_DEVICE_ERROR, {1, 0}},
      {EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_NOT_FOUND, {1, 0}},
  };
  for (const auto& C : Cases) {
    MuxBoot B;
    B.Provider(C.FirstInstalled);
    B.Provider(C.SecondInstalled);
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    for (int Slot = 0; Slot < 4; ++Slot) {
      SCOPED_TRACE(emu::StatusName(C.FirstInstalled) + "/" + emu::StatusName(C.SecondInstalled) + " slot " +
                   std::to_string(Slot));
      B.ClearCalls();
      EXPECT_EQ(B.Call(Slot, 3), C.Result);
      EXPECT_EQ(B.CallOrder(), C.Asked);
      for (const auto& Pr : B.Providers)
        for (const auto& Got : Pr->Calls) ExpectForwarded(Got, Slot, 3);
    }
  }
}

// Only the upper bound is checked, as a signed value: negative types reach the providers.
TEST(SmmProviderMux, RecordTypeIsBoundedAboveOnly) {
  MuxBoot B;
  RecordProviderDouble& Pr = B.Provider(EFI_SUCCESS);
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  struct Case {
    RecordType Type;
    EFI_STATUS Result;
  };
  const std::vector<Case> Cases = {{5, EFI_INVALID_PARAMETER}, {6, EFI_INVALID_PARAMETER},
                                   {INT32_MAX, EFI_INVALID_PARAMETER}, {4, EFI_SUCCESS},
                                   {0, EFI_SUCCESS}, {-1, EFI_SUCCESS}, {INT32_MIN, EFI_SUCCESS}};
  for (const auto& C : Cases)
    for (int Slot = 0; Slot < 4; ++Slot) {
      SCOPED_TRACE(std::to_string(C.Type) + " slot " + std::to_string(Slot));
      Pr.Calls.clear();
      EXPECT_EQ(B.Call(Slot, C.Type), C.Result);
      if (C.Result == EFI_INVALID_PARAMETER) {
        EXPECT_TRUE(Pr.Calls.empty());
      } else {
        ASSERT_EQ(Pr.Calls.size(), 1u);
        ExpectForwarded(Pr.Calls[0], Slot, C.Type);
      }
    }
}

TEST(SmmProviderMux, ProvidersInstalledLaterAreCollectedByTheNotification) {
  MuxBoot B;
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  EXPECT_EQ(B.Call(0, 1), EFI_NOT_FOUND);
  B.Provider(EFI_NOT_FOUND);
  EXPECT_EQ(B.Call(0, 1), EFI_NOT_FOUND);
  EXPECT_EQ(B.CallOrder(), (std::vector<size_t>{0}));
  B.Provider(EFI_SUCCESS);
  B.ClearCalls();
  EXPECT_EQ(B.Call(2, 1), EFI_SUCCESS);
  EXPECT_EQ(B.CallOrder(), (std::vector<size_t>{1})) << "the newest handle is listed last, so it is asked first";
}

// Five providers fill the list; a sixth installation empties it.
TEST(SmmProviderMux, FiveProvidersAreCollectedASixthEmptiesTheList) {
  MuxBoot B;
  for (int I = 0; I < 5; ++I) B.Provider(EFI_NOT_FOUND);
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  EXPECT_EQ(B.Call(1, 2), EFI_NOT_FOUND);
  EXPECT_EQ(B.CallOrder(), (std::vector<size_t>{4, 3, 2, 1, 0}));
  B.ClearCalls();
  B.Provider(EFI_SUCCESS);
  for (int Slot = 0; Slot < 4; ++Slot) EXPECT_EQ(B.Call(Slot, 2), EFI_NOT_FOUND);
  EXPECT_TRUE(B.CallOrder().empty()) << "not even the first five are kept";
  EXPECT_EQ(B.P.Leaks("SmmProviderMux").size(), 2u) << "the handle buffer goes back";
}

TEST(SmmProviderMux, HandleWithoutInterfaceIsPassedOver) {
  MuxBoot B;
  B.Provider(EFI_NOT_FOUND);
  B.Provider(EFI_SUCCESS, /*WithInterface=*/false);
  B.Provider(EFI_NOT_FOUND);
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  EXPECT_EQ(B.Call(3, 0), EFI_NOT_FOUND);
  EXPECT_EQ(B.CallOrder(), (std::vector<size_t>{2, 0}));
}

// A provider installed from inside a forwarded call rebuilds the list at once; the forwarding
// goes on with the next index of the new list.
TEST(SmmProviderMux, ProviderInstalledDuringAForwardedCallTakesEffectForTheRestOfIt) {
  MuxBoot B;
  RecordProviderDouble& First = B.Provider(EFI_NOT_FOUND);
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  auto Late = std::make_unique<RecordProviderDouble>(B.P, "LateProvider");
  Late->Answer = EFI_SUCCESS;
  First.DuringNextCall = [&] { EXPECT_EQ(Late->Publish(), EFI_SUCCESS); };
  // List [First] becomes [Late, First] during First's call: index 1 is First again.
  EXPECT_EQ(B.Call(0, 0), EFI_NOT_FOUND);
  EXPECT_EQ(First.Calls.size(), 2u);
  EXPECT_TRUE(Late->Calls.empty());
  EXPECT_EQ(B.Call(0, 0), EFI_SUCCESS);
  EXPECT_EQ(Late->Calls.size(), 1u);
}

// A driver that watches for the mux and calls it from that notification finds no provider: the
// providers are collected only after the installation returns.
EFI_STATUS WatcherSaw = EFI_NOT_STARTED;
EFI_STATUS EFIAPI MuxWatcher(const EFI_GUID*, VOID* Interface, EFI_HANDLE) {
  auto* M = static_cast<RecordMuxProtocol*>(Interface);
  UINT64 Result = 0;
  WatcherSaw = M->WriteRecord(M, 0x1000, 0, 0, 8, reinterpret_cast<UINT64>(&Result));
  return EFI_SUCCESS;
}

TEST(SmmProviderMux, CallFromTheMuxInstallNotificationFindsNoProvider) {
  MuxBoot B;
  RecordProviderDouble& Pr = B.Provider(EFI_SUCCESS);
  {
    emu::Platform::Scope S(B.P, "MuxWatcher");
    void* Registration;
    ASSERT_EQ(B.P.Smm().Smst()->SmmRegisterProtocolNotify(&gRecordMuxProtocolGuid, MuxWatcher, &Registration),
              EFI_SUCCESS);
  }
  WatcherSaw = EFI_NOT_STARTED;
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  EXPECT_EQ(WatcherSaw, EFI_NOT_FOUND);
  EXPECT_TRUE(Pr.Calls.empty());
  EXPECT_EQ(B.Call(0, 0), EFI_SUCCESS);
}

// Outside SMRAM there is no SMM system table: the driver stays idle instead of using one it never got.
TEST(SmmProviderMux, StartedOutsideSmmStaysIdle) {
  MuxBoot B;
  B.Provider(EFI_SUCCESS);
  EXPECT_EQ(B.P.StartDxeImage(B.P.LoadDxeImage("SmmProviderMux")), EFI_SUCCESS);
  EXPECT_TRUE(B.P.Smm().HandlesWith(gRecordMuxProtocolGuid).empty());
  EXPECT_TRUE(B.P.Dxe().HandlesWith(gSmmMuxReadyProtocolGuid).empty());
  EXPECT_EQ(B.P.Smm().LiveNotifies(gRecordProviderProtocolGuid), 0u);
  EXPECT_TRUE(B.P.Leaks("SmmProviderMux").empty());
}

// Each failure of the start-up or of the entry steps fails the entry with its status, leaves
// nothing installed and gives back all SMRAM.
TEST(SmmProviderMux, StartUpFailuresFailTheEntryAndLeaveNothingBehind) {
  struct Case {
    const char* Name;
    std::function<void(emu::Platform&)> Break;
    EFI_STATUS Result;
  };
  auto Uninstall = [](const EFI_GUID& Guid) {
    return [&Guid](emu::Platform& P) {
      emu::Platform::Scope S(P, "");
      EFI_HANDLE H = P.Dxe().HandlesWith(Guid).at(0);
      ASSERT_EQ(P.Dxe().UninstallProtocolInterface(H, &Guid, P.Dxe().InterfaceOn(H, Guid)), EFI_SUCCESS);
    };
  };
  auto FailNth = [](const char* Service, uint64_t N) {
    return [Service, N](emu::Platform& P) {
      auto Seen = std::make_shared<uint64_t>(0);
      P.Faults().FailWhen([=](const emu::FallibleCall& C) {
        return C.Module == "SmmProviderMux" && C.Service == Service && (*Seen)++ == N;
      });
    };
  };
  const std::vector<Case> Cases = {
      {"no SMM base protocol", Uninstall(gEfiSmmBase2ProtocolGuid), EFI_NOT_FOUND},
      {"no SMM access protocol", Uninstall(gEfiSmmAccess2ProtocolGuid), EFI_NOT_FOUND},
      {"GetSmstLocation fails", FailNth("GetSmstLocation", 0), EFI_UNSUPPORTED},
      {"no pool for the range table", FailNth("SmmAllocatePool", 0), EFI_OUT_OF_RESOURCES},
      {"no pool for the instance", FailNth("SmmAllocatePool", 1), EFI_OUT_OF_RESOURCES},
      {"SMM install fails", FailNth("SmmInstallProtocolInterface", 0), EFI_OUT_OF_RESOURCES},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    MuxBoot B;
    B.Provider(EFI_SUCCESS);
    C.Break(B.P);
    EXPECT_EQ(B.Start(), C.Result);
    EXPECT_TRUE(B.P.Smm().HandlesWith(gRecordMuxProtocolGuid).empty());
    EXPECT_TRUE(B.P.Dxe().HandlesWith(gSmmMuxReadyProtocolGuid).empty());
    EXPECT_EQ(B.P.Smm().LiveNotifies(gRecordProviderProtocolGuid), 0u);
    EXPECT_TRUE(B.P.Leaks("SmmProviderMux").empty());
    EXPECT_TRUE(B.Providers[0]->Calls.empty());
  }
}

// Every fallible call of a boot with providers before and after the driver and one call of each
// operation, failed in turn: no defect (call-outs included), no leak, and every answer is one a
// provider gave or EFI_NOT_FOUND.
TEST(SmmProviderMux, FaultSweepOverAWholeBoot) {
  emu::testing::SweepFallibleCalls([](std::optional<uint64_t> FailAt) -> uint64_t {
    MuxBoot B;
    if (FailAt) B.P.Faults().FailNth(*FailAt);
    B.Provider(EFI_NOT_FOUND);
    B.Provider(EFI_NOT_FOUND);
    EFI_STATUS Status = B.Start();
    B.Provider(EFI_SUCCESS);
    if (!EFI_ERROR(Status)) {
      for (int Slot = 0; Slot < 4; ++Slot) {
        EFI_STATUS R = B.Call(Slot, 1);
        EXPECT_TRUE(R == EFI_SUCCESS || R == EFI_NOT_FOUND) << emu::StatusName(R);
      }
      EXPECT_EQ(B.P.Leaks("SmmProviderMux").size(), 2u);
    } else {
      EXPECT_TRUE(B.P.Leaks("SmmProviderMux").empty());
      EXPECT_TRUE(B.P.Smm().HandlesWith(gRecordMuxProtocolGuid).empty());
    }
    return B.P.Faults().Calls().size();
  }, 11);
}

}  // namespace
