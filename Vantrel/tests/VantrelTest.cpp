// Vantrel through the emulator: controllers arrive as a USB bus driver would install them, and
// everything is judged by the HCI traffic, the protocol opens and the events the driver leaves.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>

#include "Platform.h"
#include "testing/Expectations.h"
#include "Protocol/DriverBinding.h"
#include "core/Format.h"
#include "doubles/BluetoothController.h"

namespace {

using emu::BluetoothControllerDouble;
using Bytes = std::vector<uint8_t>;
using Mode = BluetoothControllerDouble::ControllerMode;

const Bytes Reset = {0x03, 0x0C, 0x00};
const Bytes ReadVersion = {0x05, 0xFC, 0x00};
const Bytes ReadyToBootCommand = {0x01, 0xFC, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// EFI_LOAD_OPTION bytes: attributes, path-list length, description, a file-path node and the end node.
Bytes LoadOption(const std::u16string& Description, bool Terminated = true, int PathListLength = -1) {
  Bytes Path = {0x04, 0x04, 0x08, 0x00, 'a', 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00};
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

// A Bluetooth stack that holds the host-controller protocol by driver and may refuse to stop.
struct ManagingDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  EFI_BOOT_SERVICES* Bs;
  EFI_STATUS StopAnswer = EFI_SUCCESS;
  EFI_STATUS OpenStatus = EFI_NOT_STARTED;  // of its own by-driver open
  int Stops = 0;
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
    auto* Self = reinterpret_cast<ManagingDriver*>(This);
    ++Self->Stops;
    if (EFI_ERROR(Self->StopAnswer)) return Self->StopAnswer;
    return Self->Bs->CloseProtocol(Controller, &gEfiBluetoothHcProtocolGuid, Self->Binding.DriverBindingHandle,
                                   Controller);
  }
};

struct VantrelBoot {
  emu::Platform P;
  std::vector<std::unique_ptr<BluetoothControllerDouble>> Controllers;
  std::vector<std::unique_ptr<ManagingDriver>> Drivers;
  emu::Image* Image = nullptr;

  BluetoothControllerDouble& Add(BluetoothControllerDouble::Config C) {
    Controllers.push_back(std::make_unique<BluetoothControllerDouble>(P, C, "BtController" + std::to_string(Controllers.size())));
    return *Controllers.back();
  }
  BluetoothControllerDouble& Install(BluetoothControllerDouble::Config C) {
    auto& D = Add(C);
    EXPECT_EQ(D.Install(), EFI_SUCCESS);
    return D;
  }
  EFI_STATUS Start() {
    Image = &P.LoadDxeImage("Vantrel");
    return P.StartDxeImage(*Image);
  }
  ManagingDriver& Manage(BluetoothControllerDouble& C, EFI_STATUS StopAnswer = EFI_SUCCESS) {
    Drivers.push_back(std::make_unique<ManagingDriver>());
    ManagingDriver& D = *Drivers.back();
    emu::Platform::Scope S(P, "BluetoothStack");
    D.Bs = P.Dxe().BootServices();
    D.StopAnswer = StopAnswer;
    D.Binding = {nullptr, nullptr, ManagingDriver::Stop, 1, nullptr, nullptr};
    EFI_HANDLE H = nullptr;
    D.Bs->InstallProtocolInterface(&H, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &D.Binding);
    D.Binding.DriverBindingHandle = H;
    void* Interface;
    D.OpenStatus = D.Bs->OpenProtocol(C.Handle(), &gEfiBluetoothHcProtocolGuid, &Interface, H, C.Handle(),
                                      EFI_OPEN_PROTOCOL_BY_DRIVER);
    return D;
  }
  // The attributes with which Vantrel holds a controller's host-controller protocol (0: not at all).
  uint32_t HeldBy(const BluetoothControllerDouble& C) {
    for (const auto& I : P.Dxe().FindHandle(C.Handle())->Protocols)
      if (GuidEquals(I.Guid, gEfiBluetoothHcProtocolGuid))
        for (const auto& O : I.Opens)
          if (O.Agent == Image->Handle) return O.Attributes;
    return 0;
  }
  std::vector<const emu::EventRecord*> ReadyToBootHandlers() {
    std::vector<const emu::EventRecord*> Out;
    for (auto* E : P.Dxe().OpenEventsOf("Vantrel"))
      if (E->Group && GuidEquals(*E->Group, gEfiEventReadyToBootGuid)) Out.push_back(E);
    return Out;
  }
  void BootOption(uint16_t Number, const Bytes& Option) {
    P.Dxe().SetVariable(u"BootCurrent", gEfiGlobalVariableGuid, {uint8_t(Number), uint8_t(Number >> 8)});
    const char16_t* Digits = u"0123456789ABCDEF";
    std::u16string N = u"Boot";
    for (int Shift = 12; Shift >= 0; Shift -= 4) N += Digits[(Number >> Shift) & 0xF];
    P.Dxe().SetVariable(N, gEfiGlobalVariableGuid, Option);
  }
  void ReadyToBoot() { P.Dxe().SignalEventGroup(gEfiEventReadyToBootGuid); }
};

BluetoothControllerDouble::Config Operational() { return {.Mode = Mode::Operational}; }
BluetoothControllerDouble::Config Bootloader() { return {.Mode = Mode::Bootloader}; }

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

TEST(VantrelDiscovery, UefiOneTableRegistersNoReadyToBootHandler) {
  VantrelBoot B;
  B.P.Dxe().SetSystemTableRevision(EFI_1_10_SYSTEM_TABLE_REVISION);
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  auto& C = B.Install(Operational());
  EXPECT_EQ(C.Commands(), std::vector<Bytes>{Reset});
  EXPECT_TRUE(B.ReadyToBootHandlers().empty());
  EXPECT_EQ(B.HeldBy(C), 0u);
}

// The probe wait drops events other than Command Complete and stops at a receive error.
TEST(VantrelHci, ResetProbeWait) {
  struct Case {
    const char* Name;
    std::vector<Bytes> Before;
    std::set<size_t> FailingReceives;
    std::vector<Bytes> Expected;
  };
  const std::vector<Case> Cases = {
      {"vendor and status events dropped", {{0xFF, 0x02, 0x06, 0x00}, {0x0F, 0x04, 0x00, 0x01, 0x03, 0x0C}}, {}, {Reset}},
      {"receive error ends the wait", {}, {0}, {Reset, ReadVersion}},
      {"completion too short for a status", {{0x0E, 0x03, 0x01, 0x03, 0x0C}}, {}, {Reset, ReadVersion}},
  };
  for (const auto& Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    VantrelBoot B;
    auto& C = B.Add(Operational());
    C.EventsBeforeProbeAnswer = Cs.Before;
    C.FailingReceives = Cs.FailingReceives;
    C.Install();
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    EXPECT_EQ(C.Commands(), Cs.Expected);
    EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
  }
}

// A controller that reports more event bytes than it delivered, or than the buffer holds, makes
// the driver read nothing beyond the buffer (the sanitizers watch) and changes no outcome.
TEST(VantrelHci, OversizedEventReportsAreHarmless) {
  for (size_t Over : {1u, 200u, 100000u}) {
    SCOPED_TRACE(Over);
    VantrelBoot B;
    auto& C = B.Add(Bootloader());
    C.OverReport = Over;
    C.Install();
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    EXPECT_EQ(C.Commands(), (std::vector<Bytes>{Reset, ReadVersion}));
    EXPECT_EQ(B.HeldBy(C), EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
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
      {"operating system", LoadOption(u"Debian"), false},
      {"empty path list", LoadOption(u"Internal EDK Shell", true, 0), false},
      {"path list longer than the option", LoadOption(u"Internal EDK Shell", true, 200), false},
      {"unterminated description", LoadOption(u"Internal EDK Shell", false), false},
      {"no BootCurrent", std::nullopt, false},
  };
  for (const auto& Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    VantrelBoot B;
    auto& C = B.Install(Operational());
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    auto& Stack = B.Manage(C);
    ASSERT_EQ(Stack.OpenStatus, EFI_SUCCESS);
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
  };
  const std::vector<Case> Cases = {
      {"managed", true, EFI_SUCCESS, true},
      {"no managing driver", false, EFI_SUCCESS, true},
      {"driver refuses to stop", true, EFI_ACCESS_DENIED, false},
  };
  for (const auto& Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    VantrelBoot B;
    auto& First = B.Install(Operational());
    auto& Second = B.Install(Operational());
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    B.Install(Operational());  // consumes Second's pending arrival
    if (Cs.Managed) {
      EXPECT_EQ(B.Manage(First, Cs.StopAnswer).OpenStatus, EFI_SUCCESS);
      EXPECT_EQ(B.Manage(Second, Cs.StopAnswer).OpenStatus, EFI_SUCCESS);
    }
    B.BootOption(1, LoadOption(u"Debian"));
    B.ReadyToBoot();
    for (auto* C : {&First, &Second}) {
      auto Commands = C->Commands();
      EXPECT_EQ(Commands.back() == ReadyToBootCommand, Cs.Commanded) << C->Name();
    }
    EXPECT_TRUE(B.ReadyToBootHandlers().empty());
  }
}

// Every fallible service call of a whole boot failed in turn: no defect, nothing left in the pool.
TEST(VantrelRobustness, FaultSweepOverAWholeBoot) {
  emu::testing::SweepFallibleCalls([](std::optional<uint64_t> FailAt) -> uint64_t {
    VantrelBoot B;
    if (FailAt) B.P.Faults().FailNth(*FailAt);
    auto& Running = B.Install(Operational());
    B.Start();
    B.Install(Bootloader());
    B.Manage(Running);
    B.BootOption(3, LoadOption(u"Debian"));
    B.ReadyToBoot();
    EXPECT_TRUE(B.P.Leaks("Vantrel").empty());
    return B.P.Faults().Calls().size();
  }, 11);
}

}  // namespace
