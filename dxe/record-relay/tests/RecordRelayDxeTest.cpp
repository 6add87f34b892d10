/*
 * Boots the relay driver on an emulated platform and judges it by the WriteRecord calls that reach
 * the mux double. RelayBoot puts the HOB list, the record source and normally the mux in place
 * before it starts the driver, so the start-up records are already in B.Mux.Calls when its
 * constructor returns; later calls go through the published relay protocol. The tests that inject
 * faults build the platform by hand, because a fault has to be armed before the driver starts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "Pi/PiHob.h"
#include "Platform.h"
#include "testing/Expectations.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "doubles/RecordDoubles.h"
#include "dxe/HobList.h"
#include "RelayBoot.h"

namespace {

using emu::HobRecordItem;
using emu::RecordSourceDouble;
using relaytest::Bytes;
using relaytest::RelayBoot;

TEST(RecordRelayDxe, RelaysHobRecordsInOrderAsCopiesOfTheirFixedPart) {
  // Category 10 is still relayed and 0xFFFF ends the list, so three entries give two calls.
  // RelayBoot puts a HOB with a nearly equal GUID ahead of this one; had its records been relayed
  // too, the count would be higher.
  RelayBoot B({.Hob = std::vector<HobRecordItem>{{1, 0, Bytes(0x10, 32)}, {0, 10, Bytes(0x40, 32)}, {0, 0xFFFF, Bytes(0x80, 32)}}});
  ASSERT_EQ(B.EntryStatus, EFI_SUCCESS);
  ASSERT_EQ(B.Mux.Calls.size(), 2u);
  const auto& First = B.Mux.Calls[0];
  const auto& Second = B.Mux.Calls[1];
  EXPECT_EQ(First.Type, 1);
  EXPECT_EQ(First.Size, 16u);
  EXPECT_EQ(First.Bytes, Bytes(0x10, 16));
  EXPECT_EQ(Second.Type, 0);
  EXPECT_EQ(Second.Size, 9u);
  EXPECT_EQ(Second.Bytes, Bytes(0x40, 9));
  for (const auto& C : B.Mux.Calls) {
    EXPECT_EQ(C.Flag, 0);
    EXPECT_NE(C.Result, 0u);
    EXPECT_EQ(C.ResultValue, 0u) << "the 64-bit value is preset to 0";
  }
}

// Where the list ends: at a Category above 10, and never beyond the HOB's own data.
TEST(RecordRelayDxe, HobListEndsAtALargeCategoryOrAtTheEndOfTheHob) {
  struct Case {
    const char* Name;
    std::vector<HobRecordItem> Items;
    std::vector<int> TypesRelayed;
  };
  // Type 7 has size 0, so RelayRecord returns before the mux while the walk goes on to the next
  // entry. Without a terminator, two records make 80 bytes of data: at offset 80 another 40 bytes
  // no longer fit, and the loop ends.
  const std::vector<Case> Cases = {
      {"type 7 skipped, list goes on", {{7, 0, Bytes(1, 32)}, {1, 3, Bytes(2, 32)}, {0, 11, {}}}, {1}},
      {"category 11 ends the list", {{0, 11, Bytes(1, 32)}, {1, 0, Bytes(2, 32)}, {0, 0xFFFF, {}}}, {}},
      {"no terminator: stops with the HOB", {{0, 0, Bytes(1, 32)}, {1, 10, Bytes(2, 32)}}, {0, 1}},
      {"empty list", {}, {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // An empty Items still sets the optional, so that case boots with a record-list HOB that has
    // no data, not without the HOB.
    RelayBoot B({.Hob = C.Items});
    EXPECT_EQ(B.EntryStatus, EFI_SUCCESS);
    std::vector<int> Types;
    for (const auto& Call : B.Mux.Calls) Types.push_back(Call.Type);
    EXPECT_EQ(Types, C.TypesRelayed);
  }
}

// A HOB whose data is not a whole number of records: the partial tail is not read.
TEST(RecordRelayDxe, PartialRecordAtTheEndOfTheHobIsNotRead) {
  std::vector<uint8_t> Data = emu::RecordListHobData({{1, 0, Bytes(0x20, 32)}});
  // The data is now 40 + 16 = 56 bytes; at offset 40 a whole record would need 80, so the walk
  // stops after the first.
  Data.resize(Data.size() + 16, 0);  // 16 bytes of a second record: no Type or Category
  RelayBoot B({.RawHobData = Data});
  EXPECT_EQ(B.EntryStatus, EFI_SUCCESS);
  ASSERT_EQ(B.Mux.Calls.size(), 1u);
  EXPECT_EQ(B.Mux.Calls[0].Type, 1);
}

// The caller's record ends where its copied part ends: a copy of more bytes reads past it. The
// copy is made with the boot-services CopyMem into the buffer handed to WriteRecord.
TEST(RecordRelayDxe, RelayRecordCopiesByTypeAndPassesTheMuxStatusBack) {
  RelayBoot B({});
  ASSERT_EQ(B.EntryStatus, EFI_SUCCESS);
  struct Case {
    uint32_t Type;
    EFI_STATUS Answer;
    size_t Size;  // 0: no WriteRecord call
  };
  // The ignored types come with a failing mux answer, so EFI_SUCCESS for them shows that the mux
  // was not asked. The warning status checks that the relay hands back the answer unchanged and
  // not just success or error.
  const std::vector<Case> Cases = {
      {0, EFI_SUCCESS, 9}, {1, EFI_WARN_WRITE_FAILURE, 16}, {0, EFI_UNSUPPORTED, 9},
      {2, EFI_DEVICE_ERROR, 0}, {4, EFI_DEVICE_ERROR, 0}, {0xFFFFFFFF, EFI_DEVICE_ERROR, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Type);
    B.Mux.Calls.clear();
    B.Mux.Answer = C.Answer;
    B.P.Dxe().CopyMemCalls.clear();
    const std::vector<uint8_t> Content = Bytes(0xA0, C.Size == 0 ? 1 : C.Size);
    auto Record = std::make_unique<uint8_t[]>(Content.size());
    std::memcpy(Record.get(), Content.data(), Content.size());
    EFI_STATUS Status = B.RelayRecord(Record.get(), C.Type);
    if (C.Size == 0) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_TRUE(B.Mux.Calls.empty());
      continue;
    }
    EXPECT_EQ(Status, C.Answer);
    ASSERT_EQ(B.Mux.Calls.size(), 1u);
    const auto& Call = B.Mux.Calls[0];
    EXPECT_EQ(Call.Size, C.Size);
    // The double's recorded bytes are compared because Call.Buffer points to an array on the
    // driver's stack, which is gone once RelayRecord has returned.
    EXPECT_EQ(Call.Bytes, Content);
    EXPECT_NE(Call.Buffer, (uint64_t)(uintptr_t)Record.get()) << "a copy, not the caller's buffer";
    ASSERT_EQ(B.P.Dxe().CopyMemCalls.size(), 1u);
    const auto& Copy = B.P.Dxe().CopyMemCalls[0];
    EXPECT_EQ(Copy.Source, Record.get());
    EXPECT_EQ((uint64_t)(uintptr_t)Copy.Destination, Call.Buffer);
    EXPECT_EQ(Copy.Length, C.Size);
  }
}

TEST(RecordRelayDxe, MuxInstalledLaterIsPickedUpByTheNotification) {
  RelayBoot B({.Hob = std::vector<HobRecordItem>{{0, 0, Bytes(1, 32)}, {0, 0xFFFF, {}}},
               .MuxBeforeDriver = false,
               .Source = std::vector<RecordSourceDouble::Entry>{{1, Bytes(5, 16)}}});
  ASSERT_EQ(B.EntryStatus, EFI_SUCCESS);
  std::vector<uint8_t> Record = Bytes(0x30, 16);
  EXPECT_EQ(B.RelayRecord(Record.data(), 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(B.RelayRecord(Record.data(), 3), EFI_SUCCESS) << "ignored types never need the mux";
  EXPECT_EQ(B.Mux.Publish(), EFI_SUCCESS);
  EXPECT_TRUE(B.Mux.Calls.empty()) << "records offered before the mux existed are dropped, not replayed";
  EXPECT_EQ(B.RelayRecord(Record.data(), 1), EFI_SUCCESS);
  ASSERT_EQ(B.Mux.Calls.size(), 1u);
  EXPECT_EQ(B.Mux.Calls[0].Bytes, Record);
  // The notification event stays; the runtime events belong to the driver too.
  EXPECT_EQ(B.P.Dxe().OpenEventsOf("RecordRelayDxe").size(), 3u);
}

// Any error ends the enumeration, not only EFI_NOT_FOUND.
TEST(RecordRelayDxe, SourceIsEnumeratedFromIndexOneUntilItFails) {
  for (EFI_STATUS End : {EFI_NOT_FOUND, EFI_DEVICE_ERROR}) {
    SCOPED_TRACE(emu::StatusName(End));
    RelayBoot B({.Source = std::vector<RecordSourceDouble::Entry>{{1, Bytes(0x11, 16)}, {0, Bytes(0x22, 9)}, {9, Bytes(0x33, 16)}},
                 .SourceEnd = End});
    EXPECT_EQ(B.EntryStatus, EFI_SUCCESS);
    // The relay counts up before each GetEntry, so three entries take indices 1 to 3 and index 4
    // gets the error that ends the loop; an ignored type uses up its index like the others.
    EXPECT_EQ(B.Source->IndicesSeen, (std::vector<uint64_t>{1, 2, 3, 4}));
    ASSERT_EQ(B.Mux.Calls.size(), 2u) << "type 9 is not relayed";
    EXPECT_EQ(B.Mux.Calls[0].Bytes, Bytes(0x11, 16));
    EXPECT_EQ(B.Mux.Calls[1].Bytes, Bytes(0x22, 9));
  }
}

TEST(RecordRelayDxe, StartUpCreatesTheRuntimeEventsAtCallback) {
  RelayBoot B({});
  ASSERT_EQ(B.EntryStatus, EFI_SUCCESS);
  auto Events = B.P.Dxe().OpenEventsOf("RecordRelayDxe");
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(Events[0]->Type, EVT_SIGNAL_EXIT_BOOT_SERVICES);
  EXPECT_EQ(Events[1]->Type, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
  for (auto* E : Events) EXPECT_EQ(E->Tpl, TPL_CALLBACK);
  B.P.Dxe().ExitBootServicesNow();
  EXPECT_EQ(Events[0]->NotifyCount, 1u);
}

// A failed installation fails the entry; everything the driver registered goes with it.
TEST(RecordRelayDxe, InstallFailureUnloadsCleanly) {
  // Without an early mux the entry has already created its notification event when the
  // installation fails, and has to close it; with one there is no such event to close.
  for (bool MuxEarly : {true, false}) {
    SCOPED_TRACE(MuxEarly);
    emu::Platform P;
    emu::RecordMuxPublisher Mux(P);
    emu::HobListBuilder Hobs;
    Hobs.AddGuidHob(gRecordListHobGuid, emu::RecordListHobData({{0, 0, Bytes(1, 32)}, {0, 0xFFFF, {}}}));
    P.Dxe().InstallHobList(Hobs.Build());
    if (MuxEarly) Mux.Publish();
    // Limited to calls made by the driver, since the platform itself installs the loaded-image
    // protocol with the same service and the mux must still be publishable.
    P.Faults().FailWhen([](const emu::FallibleCall& C) {
      return C.Service == "InstallProtocolInterface" && C.Module == "RecordRelayDxe";
    });
    auto& Image = P.LoadDxeImage("RecordRelayDxe");
    EXPECT_EQ(P.StartDxeImage(Image), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(P.Dxe().OpenEventsOf("RecordRelayDxe").empty());
    EXPECT_TRUE(P.Dxe().HandlesWith(gRecordRelayProtocolGuid).empty());
    EXPECT_TRUE(Mux.Calls.empty());
    P.Faults().Clear();
    if (!MuxEarly) Mux.Publish();  // nothing of the unloaded driver may run now
  }
}

// Every fallible service call of a full boot, failed in turn: no defect, no pool left behind,
// and the driver is either fully there or fully gone.
TEST(RecordRelayDxe, FaultSweepOverAWholeBoot) {
  // FailAt is empty for a run without faults, otherwise the number of the call to fail; the
  // returned count tells the sweep how many calls a run makes.
  emu::testing::SweepFallibleCalls([](std::optional<uint64_t> FailAt) -> uint64_t {
    emu::Platform P;
    if (FailAt) P.Faults().FailNth(*FailAt);
    emu::RecordMuxPublisher Mux(P);
    RecordSourceDouble Source(P, {{0, Bytes(3, 9)}, {1, Bytes(4, 16)}});
    emu::HobListBuilder Hobs;
    Hobs.AddGuidHob(gRecordListHobGuid, emu::RecordListHobData({{1, 0, Bytes(1, 32)}, {0, 0xFFFF, {}}}));
    P.Dxe().InstallHobList(Hobs.Build());
    Source.Publish();
    auto& Image = P.LoadDxeImage("RecordRelayDxe");
    EFI_STATUS Status = P.StartDxeImage(Image);
    // Publishing after the start takes the boot through CreateEvent and RegisterProtocolNotify as
    // well. Should the driver miss the mux, the relay stays published and answers
    // EFI_DEVICE_ERROR, which is why that status is accepted below.
    Mux.Publish();
    std::vector<uint8_t> Record = Bytes(9, 16);
    void* Relay = nullptr;
    {
      emu::Platform::Scope S(P, "Caller");
      P.Dxe().BootServices()->LocateProtocol(&gRecordRelayProtocolGuid, nullptr, &Relay);
      EXPECT_TRUE(FailAt || Relay != nullptr) << "a clean boot publishes the relay";
      if (Relay != nullptr) {
        auto* R = static_cast<RecordRelayProtocol*>(Relay);
        EFI_STATUS RelayStatus = R->RelayRecord(R, Record.data(), 1);
        EXPECT_TRUE(RelayStatus == EFI_SUCCESS || RelayStatus == EFI_DEVICE_ERROR) << emu::StatusName(RelayStatus);
      }
    }
    if (EFI_ERROR(Status)) {
      EXPECT_TRUE(P.Dxe().OpenEventsOf("RecordRelayDxe").empty());
    }
    EXPECT_TRUE(P.Leaks("RecordRelayDxe").empty());
    P.Dxe().ExitBootServicesNow();
    return P.Faults().Calls().size();
  }, 6);
}

}  // namespace
