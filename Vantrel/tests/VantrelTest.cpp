// Vantrel through the emulator: controllers arrive as a USB bus driver would install them, and
// everything is judged by the HCI traffic, the protocol opens and the events the driver leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "Platform.h"
#include "testing/Expectations.h"
#include "Protocol/DriverBinding.h"
#include "core/Format.h"
#include "doubles/BluetoothController.h"
#include "doubles/FileSystemDoubles.h"
#include "doubles/ManagingDriver.h"
#include "VantrelBoot.h"

#include <lzma.h>

#include <filesystem>
#include <fstream>

namespace {

using emu::BluetoothControllerDouble;
using Bytes = std::vector<uint8_t>;
using Mode = BluetoothControllerDouble::ControllerMode;
using vantreltest::Directory;
using vantreltest::VantrelBoot;

const Bytes Reset = {0x03, 0x0C, 0x00};
const Bytes ReadVersion = {0x05, 0xFC, 0x00};
const Bytes ReadyToBootCommand = {0x01, 0xFC, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

const Bytes FilePathNode = {0x04, 0x04, 0x08, 0x00, 'a', 0, 0, 0};
const Bytes EndNode = {0x7F, 0xFF, 0x04, 0x00};

// EFI_LOAD_OPTION bytes: attributes, path-list length, description, then the path list (by default
// a file-path node and the end node).
Bytes LoadOption(const std::u16string& Description, bool Terminated = true, int PathListLength = -1,
                 Bytes Path = {}) {
  if (Path.empty()) {
    Path = FilePathNode;
    Path.insert(Path.end(), EndNode.begin(), EndNode.end());
  }
  uint16_t Length = PathListLength < 0 ? uint16_t(Path.size()) : uint16_t(PathListLength);
  Bytes Out = {1, 0, 0, 0, uint8_t(Length), uint8_t(Length >> 8)};
  for (char16_t C : Description) {
    Out.push_back(uint8_t(C));
    Out.push_back(uint8_t(C >> 8));
  }
  if (!Terminated) return Out;
  Out.push_back(0);
  Out.push_back(0);
  Out.insert(Out.end(), Path.begin(), Path.end());
  return Out;
}

BluetoothControllerDouble::Config Operational() { return {.Mode = Mode::Operational}; }

// A plain image: 644 bytes of header fragments, then the command records.
Bytes PlainImage(const std::vector<Bytes>& Records, Bytes Tail = {}) {
  Bytes Image(644);
  for (size_t I = 0; I < Image.size(); ++I) Image[I] = uint8_t(I * 7 + 1);
  for (const auto& R : Records) Image.insert(Image.end(), R.begin(), R.end());
  Image.insert(Image.end(), Tail.begin(), Tail.end());
  return Image;
}

Bytes Record(uint16_t Opcode, size_t Parameters) {
  Bytes R = {uint8_t(Opcode), uint8_t(Opcode >> 8), uint8_t(Parameters)};
  for (size_t I = 0; I < Parameters; ++I) R.push_back(uint8_t(I ^ Opcode));
  return R;
}

// Records of assorted lengths that pack as a real image does: most close a packet alone (n = 1
// mod 4), some come as a pair of an empty record and one of n = 2 mod 4.
Bytes StandardImage() {
  std::vector<Bytes> Records;
  for (size_t I = 0; I < 40; ++I) {
    if (I % 5 == 4) {
      Records.push_back(Record(uint16_t(0xFC40 + I), 0));
      Records.push_back(Record(uint16_t(0xFC60 + I), 2 + 4 * ((I * 13) % 60)));
    } else {
      Records.push_back(Record(uint16_t(0xFC20 + I), 1 + 4 * ((I * 29) % 62)));
    }
  }
  return PlainImage(Records);
}

// 32-bit unpacked size, then one .xz stream with LZMA2 and CRC32.
Bytes Packed(const Bytes& Plain) {
  Bytes Out(4 + lzma_stream_buffer_bound(Plain.size()));
  uint32_t Size = uint32_t(Plain.size());
  std::memcpy(Out.data(), &Size, 4);
  lzma_options_lzma Options;
  lzma_lzma_preset(&Options, 6);
  lzma_filter Filters[] = {{LZMA_FILTER_LZMA2, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  size_t Position = 4;
  EXPECT_EQ(lzma_stream_buffer_encode(Filters, LZMA_CHECK_CRC32, nullptr, Plain.data(), Plain.size(), Out.data(),
                                      &Position, Out.size()),
            LZMA_OK);
  Out.resize(Position);
  return Out;
}

const std::string BinName = "371200000000000000.bin";
const std::string SfiName = "371200000000000000.sfi";
const Bytes FirmwareCommands_Fc0d = {0x0D, 0xFC, 0x00};
const Bytes Fc01Closing = {0x01, 0xFC, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x04, 0x00};
const Bytes Fc8c = {0x8C, 0xFC, 0x02, 0x8A, 0x01};
BluetoothControllerDouble::Config Bootloader() { return {.Mode = Mode::Bootloader}; }
const EFI_GUID SadsGuid = {0x42780DD5, 0x9A7D, 0x404C, {0x80, 0xE4, 0x7F, 0x70, 0x94, 0x36, 0x03, 0x94}};

TEST(VantrelDiscovery, ControllerPresentBeforeTheDriverIsProbedAtEntry) {
  VantrelBoot B;
  auto& C = B.Install(Operational());
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  EXPECT_EQ(C.Commands(), std::vector<Bytes>{Reset}) << "a running controller needs only the probe";
  auto Handlers = B.ReadyToBootHandlers();
  ASSERT_EQ(Handlers.size(), 1u);
  EXPECT_EQ(Handlers[0]->Context, C.Handle());
  EXPECT_EQ(Handlers[0]->Tpl, TPL_CALLBACK);
  EXPECT_EQ(B.HeldBy(C), 0u);
  EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
}

TEST(VantrelDiscovery, ControllerWithoutAnImageIsVersionedThenHeldExclusively) {
  VantrelBoot B;
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  auto& C = B.Install(Bootloader());
  EXPECT_EQ(C.Commands(), (std::vector<Bytes>{Reset, ReadVersion}));
  EXPECT_EQ(B.HeldBy(C), EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  EXPECT_TRUE(B.ReadyToBootHandlers().empty());
  EXPECT_TRUE(B.P.Leaks("Vantrel").empty()) << "the event copy is released";
}

// Other vendors are consumed and never reconsidered; one 0x8087 controller per invocation.
TEST(VantrelDiscovery, VendorFilterAndOneControllerPerInvocation) {
  VantrelBoot B;
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  auto& Other = B.Add({.Vendor = 0x1234, .Mode = Mode::Operational});
  auto& First = B.Add(Operational());
  auto& Second = B.Add(Operational());
  auto* Bs = B.P.Dxe().BootServices();
  EFI_TPL Old;
  {
    emu::Platform::Scope S(B.P, "UsbBus");
    Old = Bs->RaiseTPL(TPL_NOTIFY);  // all three arrive before the notification runs
  }
  Other.Install();
  First.Install();
  Second.Install();
  {
    emu::Platform::Scope S(B.P, "UsbBus");
    Bs->RestoreTPL(Old);
  }
  EXPECT_TRUE(Other.Commands().empty());
  EXPECT_EQ(First.Commands(), std::vector<Bytes>{Reset});
  EXPECT_TRUE(Second.Commands().empty()) << "waits for the next arrival";
  auto& Third = B.Install(Operational());
  EXPECT_EQ(Second.Commands(), std::vector<Bytes>{Reset});
  EXPECT_TRUE(Third.Commands().empty());
  EXPECT_TRUE(Other.Commands().empty()) << "a skipped handle is not looked at again";
}

TEST(VantrelDiscovery, NoUsbDescriptorMeansNoProvisioning) {
  VantrelBoot B;
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  auto& C = B.Add(Bootloader());
  C.FailDescriptor = true;
  C.Install();
  EXPECT_TRUE(C.Commands().empty());
  EXPECT_EQ(B.HeldBy(C), 0u);
}

// The ReadyToBoot group exists from UEFI 2.0 on: a 1.x table gets no handler, 2.0 itself does.
TEST(VantrelDiscovery, ReadyToBootHandlerFromUefiTwoOn) {
  for (auto [Revision, Handlers] : {std::pair{uint32_t(EFI_1_10_SYSTEM_TABLE_REVISION), 0u},
                                    std::pair{uint32_t(EFI_2_00_SYSTEM_TABLE_REVISION), 1u}}) {
    SCOPED_TRACE(Revision);
    VantrelBoot B;
    B.P.Dxe().SetSystemTableRevision(Revision);
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    auto& C = B.Install(Operational());
    EXPECT_EQ(C.Commands(), std::vector<Bytes>{Reset});
    EXPECT_EQ(B.ReadyToBootHandlers().size(), Handlers);
    EXPECT_EQ(B.HeldBy(C), 0u);
  }
}

// An entry that cannot watch for controllers fails with the status it got and leaves nothing
// registered (the emulator reports what a failed entry leaves behind).
TEST(VantrelDiscovery, EntryFailsWithTheStatusOfWhatFailed) {
  for (const char* Service : {"CreateEvent", "RegisterProtocolNotify"}) {
    SCOPED_TRACE(Service);
    VantrelBoot B;
    B.P.Faults().FailNthOf(Service, 0);
    EXPECT_EQ(B.Start(), EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(B.P.Faults().Failed().size(), 1u);
    auto& C = B.Install(Bootloader());
    EXPECT_TRUE(C.Commands().empty());
  }
}

// The probe wait drops events other than Command Complete and stops at a receive error.
TEST(VantrelHci, ResetProbeWait) {
  struct Case {
    const char* Name;
    std::vector<Bytes> Before;
    std::set<size_t> FailingReceives;
    std::vector<Bytes> Expected;
    std::optional<Bytes> ProbeAnswer = std::nullopt;
    size_t OverReport = 0;
  };
  const Bytes NoStatus = {0x0E, 0x04, 0x01, 0x03, 0x0C};
  const std::vector<Case> Cases = {
      {"vendor and status events dropped", {{0xFF, 0x02, 0x06, 0x00}, {0x0F, 0x04, 0x00, 0x01, 0x03, 0x0C}}, {}, {Reset}},
      {"empty events dropped", {{}, {}}, {}, {Reset}},
      {"receive error ends the wait", {}, {0}, {Reset, ReadVersion}},
      {"receive error after a dropped event ends the wait", {{0xFF, 0x02, 0x06, 0x00}}, {1}, {Reset, ReadVersion}},
      {"completion too short for a status", {{0x0E, 0x03, 0x01, 0x03, 0x0C}}, {}, {Reset, ReadVersion}},
      {"status reported but never delivered", {}, {}, {Reset, ReadVersion}, NoStatus, 1},
  };
  for (const auto& Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    VantrelBoot B;
    auto& C = B.Add(Operational());
    C.EventsBeforeProbeAnswer = Cs.Before;
    C.FailingReceives = Cs.FailingReceives;
    C.OverReport = Cs.OverReport;
    if (Cs.ProbeAnswer) C.AnswerFor[0x0C03] = *Cs.ProbeAnswer;
    C.Install();
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    EXPECT_EQ(C.Commands(), Cs.Expected);
    const bool Running = Cs.Expected.size() == 1;
    EXPECT_EQ(B.ReadyToBootHandlers().size(), Running ? 1u : 0u);
    EXPECT_EQ(B.HeldBy(C), Running ? 0u : uint32_t(EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE));
    EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
  }
}

// A controller that reports more bytes of every event than it delivered, or than the buffer
// holds, through a whole run: the driver reads nothing beyond the buffer (the sanitizers watch)
// and judges no byte that did not arrive. The 0xFC8C answer does end in 01, but the byte the
// driver would take for its last never came, and the earlier version response held 01 there.
TEST(VantrelHci, OversizedEventReportsAreHarmless) {
  Bytes Plain = StandardImage();
  for (size_t Over : {1u, 200u, 100000u}) {
    SCOPED_TRACE(Over);
    Directory D;
    D.Put("370101010101010101.sfi", Plain);
    VantrelBoot B;
    B.Volume(D);
    B.P.Dxe().SetVariable(u"SADS", SadsGuid, {0x00, 0x00});
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    auto& C = B.Add({.Mode = Mode::Bootloader, .Version = {0x37, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}});
    C.AnswerFor[0xFC8C] = {0x0E, 0x05, 0x01, 0x8C, 0xFC, 0x00, 0x01};
    C.OverReport = Over;
    C.Install();
    EXPECT_TRUE(C.DownloadedEquals(Plain));
    EXPECT_EQ(C.Commands(), (std::vector<Bytes>{Reset, ReadVersion, FirmwareCommands_Fc0d, Fc01Closing, Reset, Fc8c}));
    EXPECT_EQ(B.HeldBy(C), 0u);
    EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
  }
}

TEST(VantrelHci, FailedSendsDoNotStopTheRun) {
  VantrelBoot B;
  auto& C = B.Add(Bootloader());
  C.SendAnswer = [](const Bytes&) { return EFI_DEVICE_ERROR; };
  C.Install();
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  EXPECT_EQ(C.Commands(), (std::vector<Bytes>{Reset, ReadVersion}));
  EXPECT_EQ(B.HeldBy(C), EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
}

// ReadyToBoot: the shell is left alone; any other boot detaches the stack and sends 0xFC01.
TEST(VantrelReadyToBoot, OnlyAValidShellOptionLeavesTheControllerAlone) {
  struct Case {
    const char* Name;
    std::optional<Bytes> Option;  // Boot000A; absent: no BootCurrent at all
    bool Shell;
  };
  const std::vector<Case> Cases = {
      {"shell", LoadOption(u"Internal EDK Shell"), true},
      {"case differs", LoadOption(u"Internal EDK shell"), false},
      {"longer description", LoadOption(u"Internal EDK Shell2"), false},
      {"shorter description", LoadOption(u"Internal EDK Shel"), false},
      {"operating system", LoadOption(u"Debian"), false},
      {"empty path list", LoadOption(u"Internal EDK Shell", true, 0), false},
      {"path list longer than the option", LoadOption(u"Internal EDK Shell", true, 200), false},
      {"unterminated description", LoadOption(u"Internal EDK Shell", false), false},
      {"no end node", LoadOption(u"Internal EDK Shell", true, -1, FilePathNode), false},
      {"a node of length 0 before the end",
       LoadOption(u"Internal EDK Shell", true, -1, Bytes{0x04, 0x04, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}), false},
      {"end node only", LoadOption(u"Internal EDK Shell", true, -1, EndNode), true},
      {"end node reaching past the list", LoadOption(u"Internal EDK Shell", true, -1, Bytes{0x7F, 0xFF, 0x40, 0x00}),
       false},
      {"no BootCurrent", std::nullopt, false},
  };
  for (const auto& Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    VantrelBoot B;
    auto& C = B.Install(Operational());
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    auto Managed = B.Manage(C);
    ASSERT_EQ(Managed.OpenStatus, EFI_SUCCESS);
    auto& Stack = Managed.Driver;
    if (Cs.Option) B.BootOption(0x000A, *Cs.Option);
    // A lower-case variable name must not be what the driver reads.
    B.P.Dxe().SetVariable(u"Boot000a", gEfiGlobalVariableGuid, LoadOption(u"Internal EDK Shell"));
    B.ReadyToBoot();
    if (Cs.Shell) {
      EXPECT_EQ(C.Commands(), std::vector<Bytes>{Reset});
      EXPECT_EQ(Stack.Stops, 0);
      EXPECT_EQ(B.ReadyToBootHandlers().size(), 1u) << "stays registered";
      auto& Later = B.Install(Bootloader());
      EXPECT_EQ(Later.Commands(), (std::vector<Bytes>{Reset, ReadVersion})) << "provisioning still open";
    } else {
      EXPECT_EQ(C.Commands(), (std::vector<Bytes>{Reset, ReadyToBootCommand}));
      EXPECT_EQ(Stack.Stops, 1);
      EXPECT_TRUE(B.ReadyToBootHandlers().empty()) << "runs at most once";
      auto& Later = B.Install(Bootloader());
      EXPECT_TRUE(Later.Commands().empty()) << "no traffic after ReadyToBoot";
      EXPECT_EQ(B.HeldBy(Later), EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
    }
    EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
  }
}

TEST(VantrelReadyToBoot, DetachThenCommandEachController) {
  struct Case {
    const char* Name;
    bool Managed;
    EFI_STATUS StopAnswer;
    bool Commanded;
    uint32_t Attributes = EFI_OPEN_PROTOCOL_BY_DRIVER;
  };
  const std::vector<Case> Cases = {
      {"managed", true, EFI_SUCCESS, true},
      {"managed exclusively", true, EFI_SUCCESS, true, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE},
      {"no managing driver", false, EFI_SUCCESS, true},
      {"driver refuses to stop", true, EFI_ACCESS_DENIED, false},
  };
  for (const auto& Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    VantrelBoot B;
    auto& First = B.Install(Operational());
    auto& Second = B.Install(Operational());
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    auto& Third = B.Install(Operational());  // its arrival handles Second; its own waits
    if (Cs.Managed) {
      EXPECT_EQ(B.Manage(First, Cs.StopAnswer, Cs.Attributes).OpenStatus, EFI_SUCCESS);
      EXPECT_EQ(B.Manage(Second, Cs.StopAnswer, Cs.Attributes).OpenStatus, EFI_SUCCESS);
    }
    B.BootOption(1, LoadOption(u"Debian"));
    B.ReadyToBoot();
    for (auto* C : {&First, &Second}) {
      auto Commands = C->Commands();
      EXPECT_EQ(Commands.back() == ReadyToBootCommand, Cs.Commanded) << C->Name();
    }
    for (const auto& Stack : B.Drivers) EXPECT_EQ(Stack->Stops, 1) << "each managing driver is asked to stop once";
    EXPECT_TRUE(B.ReadyToBootHandlers().empty());
    // Provisioning is closed whether or not a disconnect failed: the next arrival handles Third.
    B.Install(Bootloader());
    EXPECT_TRUE(Third.Commands().empty());
    EXPECT_EQ(B.HeldBy(Third), EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  }
}

// Every fallible service call of a whole boot failed in turn: no defect, nothing left in the pool.
TEST(VantrelRobustness, FaultSweepOverAWholeBoot) {
  Directory D;
  D.Put(BinName, Packed(StandardImage()));
  emu::testing::SweepFallibleCalls([&](std::optional<uint64_t> FailAt) -> uint64_t {
    VantrelBoot B;
    if (FailAt) B.P.Faults().FailNth(*FailAt);
    B.Volume(D);
    B.FirmwareVolume(u"371200000000000000.bin", Packed(StandardImage()));
    auto& Running = B.Install(Operational());
    B.Start();
    B.Install(Bootloader());
    B.Install({.Mode = Mode::Bootloader, .Version = {0x37, 0x11}});  // only in the firmware volume
    EXPECT_EQ(B.OpenFiles(), 0u);
    B.Manage(Running);
    B.BootOption(3, LoadOption(u"Debian"));
    B.ReadyToBoot();
    EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
    return B.P.Faults().Calls().size();
  }, 11);
}

// ---- Image lookup, download and the whole sequence ----

TEST(VantrelProvisioning, BinOnAVolumeIsUnpackedAndDownloadedWhole) {
  Directory D;
  Bytes Plain = StandardImage();
  D.Put(BinName, Packed(Plain));
  D.Put(SfiName, PlainImage({Record(0xFC99, 5)}));  // never read: the .bin comes first
  VantrelBoot B;
  auto& V = B.Volume(D);
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  auto& C = B.Install(Bootloader());
  EXPECT_TRUE(C.DownloadedEquals(Plain));
  EXPECT_EQ(C.Commands(), (std::vector<Bytes>{Reset, ReadVersion, FirmwareCommands_Fc0d, Fc01Closing, Reset, Fc8c}));
  EXPECT_EQ(V.Opened, (std::vector<std::string>{"\\", "\\" + BinName}));
  EXPECT_EQ(B.ReadyToBootHandlers().size(), 1u);
  EXPECT_EQ(B.HeldBy(C), 0u);
  EXPECT_EQ(B.OpenFiles(), 0u);
  EXPECT_TRUE(B.P.Leaks("Vantrel").empty()) << "every image buffer is released";
}

TEST(VantrelProvisioning, WhereTheImageComesFrom) {
  Bytes Plain = StandardImage();
  struct Case {
    const char* Name;
    std::function<void(Directory&, Directory&, VantrelBoot&)> Place;  // the directories of two volumes
    std::array<uint8_t, 9> Version;
    bool Found;
    std::function<void(BluetoothControllerDouble&)> Set = nullptr;
    std::optional<Bytes> Sent = std::nullopt;  // what the controller receives when it is not Plain
  };
  std::array<uint8_t, 9> V3712 = {0x37, 0x12, 0, 0, 0, 0, 0, 0, 0};
  std::array<uint8_t, 9> V3711 = {0x37, 0x11, 0, 0, 0, 0, 0, 0, 0};
  std::array<uint8_t, 9> V3713 = {0x37, 0x13, 0, 0, 0, 0, 0, 0, 0};
  // 178 bytes of pool fill after the image would form one record (n = 0xAF) and be sent; zeros form
  // empty records and a stray byte.
  const size_t Overstated = 178;
  Bytes PlainThenZeros = Plain;
  PlainThenZeros.resize(Plain.size() + Overstated);
  const Bytes CutVersion = {0x0E, 0x0D, 0x01, 0x05, 0xFC, 0x00, 0x37, 0x12};
  // The version response's bytes behind another event code: each passes its own event's check.
  const Bytes StatusVersion = {0x0F, 0x0D, 0x01, 0x05, 0xFC, 0x00, 0x37, 0x12, 0, 0, 0, 0, 0, 0, 0};
  const Bytes VendorVersion = {0xFF, 0x0D, 0x06, 0x00, 0xFC, 0x00, 0x37, 0x12, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<Case> Cases = {
      {"plain .sfi only", [&](Directory& D, Directory&, VantrelBoot&) { D.Put(SfiName, Plain); }, V3712, true},
      {"plain .sfi that cannot be read",
       [&](Directory& D, Directory&, VantrelBoot& B) {
         D.Put(SfiName, Plain);
         B.Volumes[0]->FailRead = true;
       },
       V3712, false},
      {"plain .sfi whose file system claims bytes it never wrote",
       [&](Directory& D, Directory&, VantrelBoot& B) {
         D.Put(SfiName, Plain);
         B.Volumes[0]->InfoOverstate = Overstated;
         B.Volumes[0]->ReadOverReport = Overstated;
       },
       V3712, true, nullptr, PlainThenZeros},
      {"plain .sfi whose Read reports more than it was asked for",
       [&](Directory& D, Directory&, VantrelBoot& B) {
         D.Put(SfiName, Plain);
         B.Volumes[0]->ReadOverReport = 100;
       },
       V3712, true},
      // The version bytes that never arrived read as FF, not as the 00 of a file that is there.
      {"version response claiming bytes it never delivered",
       [&](Directory& D, Directory&, VantrelBoot&) { D.Put(BinName, Packed(Plain)); }, V3712, false,
       [&](BluetoothControllerDouble& C) {
         C.AnswerFor[0xFC05] = CutVersion;
         C.OverReport = 7;
       }},
      // Only a Command Complete names the files, whatever another event carries after its header.
      {"version answered by a command status event",
       [&](Directory& D, Directory&, VantrelBoot&) { D.Put(BinName, Packed(Plain)); }, V3712, false,
       [&](BluetoothControllerDouble& C) { C.AnswerFor[0xFC05] = StatusVersion; }},
      {"version answered by a vendor event",
       [&](Directory& D, Directory&, VantrelBoot&) { D.Put(BinName, Packed(Plain)); }, V3712, false,
       [&](BluetoothControllerDouble& C) { C.AnswerFor[0xFC05] = VendorVersion; }},
      {"in a subdirectory only", [&](Directory& D, Directory&, VantrelBoot&) { D.Put("fw/" + BinName, Packed(Plain)); }, V3712, false},
      {"on the second volume only", [&](Directory&, Directory& Second, VantrelBoot&) { Second.Put(BinName, Packed(Plain)); },
       V3712, true},
      {"firmware volume, any prefix and case",
       [&](Directory&, Directory&, VantrelBoot& B) {
         B.FirmwareVolume(u"abcd", Packed(PlainImage({})));  // name too short to match
         B.FirmwareVolume(u"371200000000000000.bin0", Packed(PlainImage({})));  // one character more
         B.FirmwareVolume(u"ZZZZ00000000000000.BiN", Packed(Plain));
         B.FirmwareVolume(u"371200000000000000.bin", Packed(PlainImage({Record(0xFC77, 1)})));
       },
       V3712, true},
      {"firmware volume, version 37 11",
       [&](Directory&, Directory&, VantrelBoot& B) { B.FirmwareVolume(u"371100000000000000.bin", Packed(Plain)); }, V3711,
       true},
      {"firmware volume, digits A to F in the version",
       [&](Directory&, Directory&, VantrelBoot& B) { B.FirmwareVolume(u"3712abcdef0a0f9012.bin", Packed(Plain)); },
       {0x37, 0x12, 0xAB, 0xCD, 0xEF, 0x0A, 0x0F, 0x90, 0x12}, true},
      {"firmware volume, version outside 3711/3712",
       [&](Directory&, Directory&, VantrelBoot& B) { B.FirmwareVolume(u"371300000000000000.bin", Packed(Plain)); }, V3713, false},
      {"nowhere", [&](Directory&, Directory&, VantrelBoot&) {}, V3712, false},
  };
  for (const auto& Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    Directory D, Second;
    VantrelBoot B;
    B.Volume(D);
    B.Volume(Second);
    Cs.Place(D, Second, B);
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    auto& C = B.Add({.Mode = Mode::Bootloader, .Version = Cs.Version});
    if (Cs.Set) Cs.Set(C);
    C.Install();
    if (Cs.Found) {
      EXPECT_TRUE(C.DownloadedEquals(Cs.Sent.value_or(Plain)));
      EXPECT_EQ(B.HeldBy(C), 0u);
    } else {
      EXPECT_EQ(C.AclPackets(), 0u);
      EXPECT_EQ(B.HeldBy(C), EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
    }
    EXPECT_EQ(B.OpenFiles(), 0u);
    EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
  }
}

// The download's packet boundaries, judged by the controller double (which also checks every
// packet's shape) and by the ACL packet sizes the driver sent.
TEST(VantrelDownload, RecordsArePackedAsTheWireFormatAllows) {
  struct Case {
    const char* Name;
    Bytes Image;
    std::vector<size_t> DataPackets;  // bytes through SendACLData after the header fragments
    bool Provisioned;
    size_t HeaderPackets = 5;
  };
  const std::vector<size_t> Headers = {132, 256, 8, 256, 8};
  const std::vector<Case> Cases = {
      {"header fragments only", PlainImage({}), {}, true},
      {"one record with 249 parameters", PlainImage({Record(0xFC10, 249)}), {256}, true},
      {"254 bytes of fragment data, the most a packet holds", PlainImage({Record(0xFC10, 0), Record(0xFC11, 248)}),
       {258}, true},
      {"n = 0 is joined by the next record", PlainImage({Record(0xFC10, 0), Record(0xFC11, 1)}), {11}, true},
      {"aligned records close a packet", PlainImage({Record(0xFC10, 1), Record(0xFC11, 1)}), {8, 8}, true},
      {"stray bytes after the last record", PlainImage({Record(0xFC10, 1)}, {0xAA, 0xBB}), {8}, true},
      {"last record cut short by the end of the image", PlainImage({Record(0xFC10, 0)}, {0x11, 0xFC, 5, 0xAA, 0xBB}),
       {7}, true},
      {"n = 250 first in a pass ends the download",
       PlainImage({Record(0xFC10, 1), {0x10, 0xFC, 250}, Record(0xFC11, 1)}), {8}, true},
      {"n = 250 after an unaligned record", PlainImage({Record(0xFC10, 0), {0x10, 0xFC, 250}, Record(0xFC11, 1)}),
       {7, 8}, true},
      {"a record that would overflow the packet is refused", PlainImage({Record(0xFC10, 0), Record(0xFC11, 249)}), {},
       false},
      {"image shorter than its header fragments", Bytes(600, 0x11), {}, false, 3},
  };
  for (const auto& Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    Directory D;
    D.Put(SfiName, Cs.Image);
    VantrelBoot B;
    B.Volume(D);
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    auto& C = B.Install(Bootloader());
    std::vector<size_t> Sizes;
    for (const auto& Pk : C.Packets())
      if (Pk.ToController && Pk.Kind == "acl") Sizes.push_back(Pk.Bytes.size());
    std::vector<size_t> Expected(Headers.begin(), Headers.begin() + Cs.HeaderPackets);
    Expected.insert(Expected.end(), Cs.DataPackets.begin(), Cs.DataPackets.end());
    EXPECT_EQ(Sizes, Expected);
    EXPECT_EQ(C.AclReceives(), Sizes.size()) << "one reply read after every packet, none more";
    EXPECT_EQ(B.HeldBy(C) == 0, Cs.Provisioned);
    EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
  }
}

TEST(VantrelDownload, CompletionEventEndsTheDownloadAtOnce) {
  Bytes Plain = StandardImage();
  for (auto [After, File] : {std::pair{0u, BinName}, std::pair{4u, BinName}, std::pair{5u, BinName},
                             std::pair{9u, BinName}, std::pair{0u, SfiName}, std::pair{7u, SfiName}}) {
    SCOPED_TRACE(File + " after packet " + std::to_string(After));
    Directory D;
    D.Put(File, File == BinName ? Packed(Plain) : Plain);
    VantrelBoot B;
    B.Volume(D);
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    auto& First = B.Add(Bootloader());
    First.CompleteAfterPacket = After;
    First.Install();
    EXPECT_EQ(First.AclPackets(), After + 1);
    EXPECT_EQ(B.HeldBy(First), 0u);
    auto& Second = B.Install(Bootloader());
    EXPECT_TRUE(Second.DownloadedEquals(Plain)) << "the next controller starts at image byte 0";
    EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
  }
}

// Only the completion event (FF, length 6, first parameter not 0) ends the download, and only
// bytes the controller delivered can make it. A reply of just FF 06 lands on the packet just
// sent, and the 0xFC0D answer in the event copy that still holds the version response: in both
// the byte after them is no part of the reply. The completion event as the answer to 0xFC0D
// sends nothing and still releases the image.
TEST(VantrelDownload, CompletionEventIsJudgedOnDeliveredBytes) {
  const Bytes Plain = StandardImage();
  const Bytes Cut = {0xFF, 0x06};
  struct Case {
    const char* Name;
    std::function<void(BluetoothControllerDouble&)> Set;
    std::optional<size_t> Packets;  // none: the whole image
  };
  const std::vector<Case> Cases = {
      {"0xFC0D answered by the completion event", [&](auto& C) { C.AnswerFor[0xFC0D] = {0xFF, 0x06, 0x01, 0, 0, 0, 0, 0}; },
       0},
      {"0xFC0D answered by FF 06 alone", [&](auto& C) { C.AnswerFor[0xFC0D] = Cut; }, std::nullopt},
      {"0xFC0D answer claiming a byte it never delivered",
       [&](auto& C) {
         C.AnswerFor[0xFC0D] = Cut;
         C.OverReport = 1;
       },
       std::nullopt},
      {"reply to the first header fragment cut after FF 06", [&](auto& C) { C.AclReplyFor[0] = Cut; }, std::nullopt},
      {"reply cut after FF 06 claiming a byte it never delivered",
       [&](auto& C) {
         C.AclReplyFor[0] = Cut;
         C.OverReport = 1;
       },
       std::nullopt},
      {"reply to a data packet cut after FF 06", [&](auto& C) { C.AclReplyFor[7] = Cut; }, std::nullopt},
      {"a vendor event of another length", [&](auto& C) { C.AclReplyFor[7] = {0xFF, 0x05, 0x01, 0, 0, 0, 0}; },
       std::nullopt},
      {"a vendor event whose first parameter is 0", [&](auto& C) { C.AclReplyFor[7] = {0xFF, 0x06, 0x00, 0, 0, 0, 0, 0}; },
       std::nullopt},
      {"the completion event delivered whole still ends it", [&](auto& C) { C.AclReplyFor[7] = {0xFF, 0x06, 0x02}; }, 8},
      {"an empty reply", [&](auto& C) { C.AclReplyFor[7] = {}; }, std::nullopt},
      // Receives from 0: the probe's answer, the version, the 0xFC0D answer, then the reply to each
      // download packet. What a failed receive wrote is no event.
      {"0xFC0D answered by the completion event in a receive that failed",
       [&](auto& C) {
         C.AnswerFor[0xFC0D] = {0xFF, 0x06, 0x01, 0, 0, 0, 0, 0};
         C.FailingAfterDelivery = {2};
       },
       std::nullopt},
      {"the completion event in a reply whose receive failed",
       [&](auto& C) {
         C.AclReplyFor[7] = {0xFF, 0x06, 0x02};
         C.FailingAfterDelivery = {3 + 7};
       },
       std::nullopt},
  };
  for (const auto& Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    Directory D;
    D.Put(BinName, Packed(Plain));
    VantrelBoot B;
    B.Volume(D);
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    auto& C = B.Add(Bootloader());
    Cs.Set(C);
    C.Install();
    if (Cs.Packets) {
      EXPECT_EQ(C.AclPackets(), *Cs.Packets);
    } else {
      EXPECT_TRUE(C.DownloadedEquals(Plain));
    }
    EXPECT_EQ(C.Commands(), (std::vector<Bytes>{Reset, ReadVersion, FirmwareCommands_Fc0d, Fc01Closing, Reset, Fc8c}));
    EXPECT_EQ(B.HeldBy(C), 0u);
    EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
  }
}

TEST(VantrelDownload, FailedSendEndsTheRunAndReleasesTheImage) {
  Directory D;
  D.Put(SfiName, StandardImage());
  VantrelBoot B;
  B.Volume(D);
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  auto& C = B.Add(Bootloader());
  size_t Sent = 0;
  C.SendAnswer = [&](const Bytes& Packet) { return Packet[0] == 0x09 && ++Sent == 7 ? EFI_DEVICE_ERROR : EFI_SUCCESS; };
  C.Install();
  EXPECT_EQ(Sent, 7u) << "no packet after the failed one";
  EXPECT_EQ(B.HeldBy(C), EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
}

// The last command depends on the 0xFC8C answer and on the second byte of "SADS". The controller
// sends a vendor event during the download: the event received after the download takes it, so
// that every closing command's answer is the one judged.
TEST(VantrelProvisioning, SadsPicksTheClosingCommand) {
  const Bytes Fc8bOne = {0x8B, 0xFC, 0x04, 0x03, 0x7F, 0x02, 0x01};
  const Bytes Fc8bTwo = {0x8B, 0xFC, 0x04, 0x03, 0x7F, 0x02, 0x02};
  struct Case {
    const char* Name;
    Bytes Fc8cAnswer;
    std::optional<Bytes> Sads;
    std::optional<Bytes> Last;  // the command after 0xFC8C, if any
    bool Provisioned;
  };
  const Bytes Yes = {0x0E, 0x05, 0x01, 0x8C, 0xFC, 0x00, 0x01};
  const Bytes No = {0x0E, 0x05, 0x01, 0x8C, 0xFC, 0x00, 0x00};
  const std::vector<Case> Cases = {
      {"second byte 0", Yes, Bytes{0x00, 0x00}, Fc8bOne, true},
      {"second byte 1", Yes, Bytes{0x07, 0x01}, Fc8bTwo, true},
      {"second byte 2", Yes, Bytes{0x00, 0x02}, std::nullopt, true},
      {"one-byte variable", Yes, Bytes{0x01}, std::nullopt, true},
      {"longer variable fails the run", Yes, Bytes{0x00, 0x01, 0x02}, std::nullopt, false},
      {"no variable fails the run", Yes, std::nullopt, std::nullopt, false},
      {"answer not ending in 01: variable not read", No, std::nullopt, std::nullopt, true},
      {"empty answer: variable not read", {}, Bytes{0x00, 0x01}, std::nullopt, true},
  };
  for (const auto& Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    Directory D;
    D.Put(SfiName, StandardImage());
    VantrelBoot B;
    B.Volume(D);
    if (Cs.Sads) B.P.Dxe().SetVariable(u"SADS", SadsGuid, *Cs.Sads);
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    auto& C = B.Add(Bootloader());
    C.AnswerFor[0xFC8C] = Cs.Fc8cAnswer;
    C.SendAnswer = [&C](const Bytes& Packet) {
      if (Packet[0] == 0x09 && C.AclPackets() == 0) C.QueueEvent({0xFF, 0x05, 0x06, 0x00, 0x00, 0x00, 0x01});
      return EFI_SUCCESS;
    };
    C.Install();
    auto Commands = C.Commands();
    ASSERT_GE(Commands.size(), 6u);
    EXPECT_EQ(Commands[5], Fc8c);
    if (Cs.Last) {
      ASSERT_EQ(Commands.size(), 7u);
      EXPECT_EQ(Commands[6], *Cs.Last);
    } else {
      EXPECT_EQ(Commands.size(), 6u);
    }
    EXPECT_EQ(B.HeldBy(C) == 0, Cs.Provisioned);
    EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
  }
}

// A second run starts without the first run's file names: a controller whose version response
// does not match searches nothing, although the first controller's image is still there.
TEST(VantrelProvisioning, FileNamesDoNotOutliveTheirRun) {
  Directory D;
  const Bytes Plain = StandardImage();
  D.Put(BinName, Packed(Plain));
  VantrelBoot B;
  auto& V = B.Volume(D);
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  auto& First = B.Install(Bootloader());
  ASSERT_TRUE(First.DownloadedEquals(Plain));
  auto& Second = B.Add(Bootloader());
  Second.AnswerFor[0xFC05] = {0x0E, 0x0D, 0x01, 0x05, 0xFC, 0x01, 0x37, 0x12, 0, 0, 0, 0, 0, 0, 0};  // status 1
  Second.Install();
  EXPECT_EQ(Second.Commands(), (std::vector<Bytes>{Reset, ReadVersion}));
  EXPECT_EQ(Second.AclPackets(), 0u);
  EXPECT_EQ(V.Opened, (std::vector<std::string>{"\\", "\\" + BinName})) << "the second run opened nothing";
  EXPECT_EQ(B.HeldBy(Second), EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
}

// Each run starts from the reset state, whatever the run before left: a run that used a plain
// .sfi and completed its download is followed by one whose packed .bin is unpacked and sent whole.
TEST(VantrelProvisioning, EachRunStartsAfresh) {
  Directory D;
  const Bytes First = StandardImage();
  const Bytes Second = PlainImage({Record(0xFC31, 5), Record(0xFC32, 1)});
  D.Put(SfiName, First);
  D.Put("371100000000000000.bin", Packed(Second));
  VantrelBoot B;
  B.Volume(D);
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  EXPECT_TRUE(B.Install(Bootloader()).DownloadedEquals(First));
  auto& C = B.Install({.Mode = Mode::Bootloader, .Version = {0x37, 0x11, 0, 0, 0, 0, 0, 0, 0}});
  EXPECT_TRUE(C.DownloadedEquals(Second));
  EXPECT_EQ(B.HeldBy(C), 0u);
  EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
}

// A controller whose every receive, one at a time, fails: the run goes on or ends as its step
// says, and nothing is read that was not delivered or left allocated.
TEST(VantrelRobustness, FailedReceiveAtEveryStep) {
  Directory D;
  Bytes Plain = StandardImage();
  D.Put(BinName, Packed(Plain));
  size_t Receives = 0;
  {
    VantrelBoot B;
    B.Volume(D);
    B.Start();
    Receives = B.Install(Bootloader()).Receives();
  }
  ASSERT_GT(Receives, 10u);
  for (size_t I = 0; I < Receives; ++I) {
    SCOPED_TRACE(I);
    VantrelBoot B;
    B.Volume(D);
    B.Start();
    auto& C = B.Add(Bootloader());
    C.FailingReceives = {I};
    C.Install();
    EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
    EXPECT_EQ(B.OpenFiles(), 0u);
  }
}

}  // namespace
