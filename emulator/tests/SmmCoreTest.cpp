// The SMM core's strictness: call-outs, SMRAM pool misuse, and the database behaviour SMM
// drivers rely on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "Platform.h"
#include "testing/Expectations.h"
#include "core/Defect.h"
#include "RecordMuxProtocol.h"
#include "doubles/RecordDoubles.h"

namespace {

using emu::Platform;

std::function<void()> HandlerBody;
std::vector<std::string> Seen;

EFI_STATUS EFIAPI HandlerDouble(EFI_HANDLE, const VOID* Context, VOID*, UINTN*) {
  Seen.push_back("handler " + std::to_string(static_cast<const EFI_SMM_SW_REGISTER_CONTEXT*>(Context)->SwSmiInputValue));
  if (HandlerBody) HandlerBody();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NotifyDouble(const EFI_GUID*, VOID* Interface, EFI_HANDLE) {
  Seen.push_back("notify " + std::to_string(reinterpret_cast<uintptr_t>(Interface)));
  if (HandlerBody) HandlerBody();
  return EFI_SUCCESS;
}

constexpr EFI_GUID TestGuid = {0x0A0B0C0D, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};

void RegisterHandler(Platform& P, UINTN Value) {
  Platform::Scope S(P, "HandlerDriver");
  void* Dispatch = nullptr;
  ASSERT_EQ(P.Smm().Smst()->SmmLocateProtocol(&gEfiSmmSwDispatch2ProtocolGuid, nullptr, &Dispatch), EFI_SUCCESS);
  auto* Sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Dispatch);
  EFI_SMM_SW_REGISTER_CONTEXT Context{Value};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Sw->Register(Sw, HandlerDouble, &Context, &Handle), EFI_SUCCESS);
}

// Boot and runtime services are gone for SMM code once it runs outside its entry point, and so
// is every protocol of the boot-services database: the SMM base and access protocols and those
// of other drivers live outside SMRAM.
TEST(EmulatorSmm, CallOutFromSmmCodeIsADefect) {
  struct Case {
    const char* Name;
    std::function<void(Platform&)> Arm;     // registers the SMM code
    std::function<void(Platform&)> Run;     // makes the SMM code run
    std::function<void(Platform&)> Body;    // what the SMM code calls
  };
  auto LocateProtocol = [](Platform& P) {
    void* I;
    P.Dxe().BootServices()->LocateProtocol(&gEfiLoadedImageProtocolGuid, nullptr, &I);
  };
  auto GetVariable = [](Platform& P) {
    UINTN Size = 0;
    P.Dxe().SystemTable()->RuntimeServices->GetVariable(u"Setup", &TestGuid, nullptr, &Size, nullptr);
  };
  // Found beforehand: the lookup itself would be a call-out.
  auto BootInterface = [](Platform& P, const EFI_GUID& Guid) {
    return P.Dxe().InterfaceOn(P.Dxe().HandlesWith(Guid).at(0), Guid);
  };
  auto InSmm = [=](Platform& P) {
    auto* Base = static_cast<EFI_SMM_BASE2_PROTOCOL*>(BootInterface(P, gEfiSmmBase2ProtocolGuid));
    BOOLEAN In = FALSE;
    Base->InSmm(Base, &In);
  };
  auto GetCapabilities = [=](Platform& P) {
    auto* Access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(BootInterface(P, gEfiSmmAccess2ProtocolGuid));
    UINTN Size = 0;
    Access->GetCapabilities(Access, &Size, nullptr);
  };
  auto WriteRecord = [=](Platform& P) {
    auto* Mux = static_cast<RecordMuxProtocol*>(BootInterface(P, gRecordMuxProtocolGuid));
    Mux->WriteRecord(Mux, 0, 0, 0, 0, 0);
  };
  auto RaiseE0 = [](Platform& P) { P.Smm().RaiseSwSmi(0xE0); };
  auto ArmHandler = [](Platform& P) { RegisterHandler(P, 0xE0); };
  auto ArmNotify = [](Platform& P) {
    Platform::Scope S(P, "NotifyDriver");
    void* Registration;
    P.Smm().Smst()->SmmRegisterProtocolNotify(&TestGuid, NotifyDouble, &Registration);
  };
  auto Install = [](Platform& P) {
    EFI_HANDLE H = nullptr;
    P.Smm().Smst()->SmmInstallProtocolInterface(&H, &TestGuid, EFI_NATIVE_INTERFACE, nullptr);
  };
  const std::vector<Case> Cases = {
      {"SMI handler calls LocateProtocol", ArmHandler, RaiseE0, LocateProtocol},
      {"SMI handler calls GetVariable", ArmHandler, RaiseE0, GetVariable},
      {"notification calls LocateProtocol", ArmNotify, Install, LocateProtocol},
      {"SMI handler asks the SMM base protocol InSmm", ArmHandler, RaiseE0, InSmm},
      {"notification asks the SMM access protocol for the ranges", ArmNotify, Install, GetCapabilities},
      {"SMI handler calls a boot-services protocol of another driver", ArmHandler, RaiseE0, WriteRecord},
      {"SMM operation raises the TPL",
       [](Platform&) {},
       [](Platform& P) { P.Smm().RunInSmm("Caller", [] { HandlerBody(); }); },
       [](Platform& P) { P.Dxe().BootServices()->RaiseTPL(TPL_NOTIFY); }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Platform P;
    emu::RecordMuxPublisher Publisher(P);
    ASSERT_EQ(Publisher.Publish(), EFI_SUCCESS);
    P.Smm();
    C.Arm(P);
    HandlerBody = [&] { C.Body(P); };
    try {
      C.Run(P);
      ADD_FAILURE() << "no defect reported";
    } catch (const emu::Defect& D) {
      EXPECT_NE(std::string(D.what()).find("SMM call-out"), std::string::npos) << D.what();
    }
    // Outside SMM the same call is fine again.
    HandlerBody = nullptr;
    Platform::Scope S(P, "DxeDriver");
    EXPECT_NO_THROW(C.Body(P));
  }
}

TEST(EmulatorSmm, SmramPoolMisuseIsADefect) {
  struct Case {
    const char* Name;
    const char* Message;
    std::function<void(Platform&)> Misuse;
  };
  auto Smst = [](Platform& P) { return P.Smm().Smst(); };
  const std::vector<Case> Cases = {
      {"double free", "twice (SmramPool)", [&](Platform& P) {
         void* B = nullptr;
         Smst(P)->SmmAllocatePool(EfiRuntimeServicesData, 8, &B);
         Smst(P)->SmmFreePool(B);
         Smst(P)->SmmFreePool(B);
       }},
      {"boot-services buffer to SMRAM pool", "not in SMRAM", [&](Platform& P) {
         void* B = nullptr;
         P.Dxe().BootServices()->AllocatePool(EfiBootServicesData, 8, &B);
         Smst(P)->SmmFreePool(B);
       }},
      {"SMRAM buffer to boot-services pool", "never allocated", [&](Platform& P) {
         void* B = nullptr;
         Smst(P)->SmmAllocatePool(EfiRuntimeServicesData, 8, &B);
         P.Dxe().BootServices()->FreePool(B);
       }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Platform P;
    Platform::Scope S(P, "Probe");
    emu::testing::ExpectDefect([&] { C.Misuse(P); }, C.Message);
  }
}

// SMRAM pool lies in the ranges the access protocol reports, boot-services pool does not; leaks
// are counted per owner in both pools.
TEST(EmulatorSmm, SmramPoolLiesInTheReportedRanges) {
  Platform P;
  P.Smm();
  P.DeclareModule("Driver");
  Platform::Scope S(P, "Driver");
  void* Access = nullptr;
  ASSERT_EQ(P.Dxe().BootServices()->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, &Access), EFI_SUCCESS);
  auto* A = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(Access);
  UINTN Size = 0;
  ASSERT_EQ(A->GetCapabilities(A, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR));
  EFI_SMRAM_DESCRIPTOR Map[2];
  ASSERT_EQ(A->GetCapabilities(A, &Size, Map), EFI_SUCCESS);
  auto InRanges = [&](void* B, EFI_PHYSICAL_ADDRESS EFI_SMRAM_DESCRIPTOR::*Start) {
    auto X = reinterpret_cast<uint64_t>(B);
    for (const auto& D : Map)
      if (X >= D.*Start && X < D.*Start + D.PhysicalSize) return true;
    return false;
  };
  void *Smram = nullptr, *Boot = nullptr;
  ASSERT_EQ(P.Smm().Smst()->SmmAllocatePool(EfiRuntimeServicesData, 24, &Smram), EFI_SUCCESS);
  ASSERT_EQ(P.Dxe().BootServices()->AllocatePool(EfiBootServicesData, 24, &Boot), EFI_SUCCESS);
  EXPECT_TRUE(InRanges(Smram, &EFI_SMRAM_DESCRIPTOR::CpuStart));
  EXPECT_FALSE(InRanges(Boot, &EFI_SMRAM_DESCRIPTOR::CpuStart));
  // The processor's view and the memory controller's differ: testing PhysicalStart misses SMRAM.
  for (const auto& D : Map) EXPECT_NE(D.PhysicalStart, D.CpuStart);
  EXPECT_FALSE(InRanges(Smram, &EFI_SMRAM_DESCRIPTOR::PhysicalStart));
  EXPECT_EQ(P.Smm().Smst()->SmmAllocatePool(EfiBootServicesData, 8, &Smram), EFI_INVALID_PARAMETER)
      << "SMRAM pool is runtime memory only";
  EXPECT_EQ(P.Leaks("Driver").size(), 2u);
  P.Faults().FailNthOf("SmmAllocatePool", 0);
  void* Failed = nullptr;
  EXPECT_EQ(P.Smm().Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, &Failed), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Failed, nullptr);
}

// Notifications run inside the install, with the new interface and handle; SmmLocateHandle
// answers the two-call pattern; an SMI runs only the handler of its value.
TEST(EmulatorSmm, NotifiesAtOnceAndDispatchesByValue) {
  Platform P;
  Seen.clear();
  HandlerBody = nullptr;
  {
    Platform::Scope S(P, "NotifyDriver");
    void* Registration;
    ASSERT_EQ(P.Smm().Smst()->SmmRegisterProtocolNotify(&TestGuid, NotifyDouble, &Registration), EFI_SUCCESS);
  }
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(P.Smm().Smst()->SmmInstallProtocolInterface(&H, &TestGuid, EFI_NATIVE_INTERFACE, (void*)0x1234), EFI_SUCCESS);
  EXPECT_EQ(Seen, (std::vector<std::string>{"notify " + std::to_string(0x1234)}));
  EFI_HANDLE H2 = nullptr;
  P.Smm().Smst()->SmmInstallProtocolInterface(&H2, &TestGuid, EFI_NATIVE_INTERFACE, nullptr);
  UINTN Size = 0;
  ASSERT_EQ(P.Smm().Smst()->SmmLocateHandle(ByProtocol, &TestGuid, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE Handles[2];
  ASSERT_EQ(P.Smm().Smst()->SmmLocateHandle(ByProtocol, &TestGuid, nullptr, &Size, Handles), EFI_SUCCESS);
  EXPECT_EQ(Handles[0], H);
  EXPECT_EQ(Handles[1], H2);

  Seen.clear();
  RegisterHandler(P, 0xE0);
  RegisterHandler(P, 0xE1);
  P.Smm().RaiseSwSmi(0xE1);
  EXPECT_EQ(Seen, (std::vector<std::string>{"handler 225"}));
  EXPECT_FALSE(P.Smm().InSmm()) << "the SMI is over";
}

// SmmLocateHandle ByProtocol and SmmLocateProtocol follow the order in which the protocol was
// installed, not the order in which the handles were made: an install on an older handle comes
// after one on a newer handle, and an interface uninstalled and installed again moves last.
TEST(EmulatorSmm, ByProtocolFollowsInstallationOrder) {
  Platform P;
  Platform::Scope S(P, "Probe");
  EFI_SMM_SYSTEM_TABLE2* Smst = P.Smm().Smst();
  constexpr EFI_GUID Other = {0x0A0B0C0E, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};
  int OnOlder, OnNewer, Unrelated;
  EFI_HANDLE Older = nullptr, Newer = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Older, &Other, EFI_NATIVE_INTERFACE, &Unrelated), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Newer, &Other, EFI_NATIVE_INTERFACE, &Unrelated), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Newer, &TestGuid, EFI_NATIVE_INTERFACE, &OnNewer), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Older, &TestGuid, EFI_NATIVE_INTERFACE, &OnOlder), EFI_SUCCESS);
  auto Located = [&] {
    EFI_HANDLE Found[3] = {};
    UINTN Size = sizeof(Found);
    EXPECT_EQ(Smst->SmmLocateHandle(ByProtocol, &TestGuid, nullptr, &Size, Found), EFI_SUCCESS);
    return std::vector<EFI_HANDLE>(Found, Found + Size / sizeof(EFI_HANDLE));
  };
  auto First = [&] {
    void* I = nullptr;
    EXPECT_EQ(Smst->SmmLocateProtocol(&TestGuid, nullptr, &I), EFI_SUCCESS);
    return I;
  };
  EXPECT_EQ(Located(), (std::vector<EFI_HANDLE>{Newer, Older}));
  EXPECT_EQ(First(), &OnNewer);
  EXPECT_EQ(P.Smm().HandlesWith(TestGuid), (std::vector<EFI_HANDLE>{Newer, Older}));

  // The SMST has no reinstall: a driver uninstalls and installs again, on the same handle.
  ASSERT_EQ(Smst->SmmUninstallProtocolInterface(Newer, &TestGuid, &OnNewer), EFI_SUCCESS);
  EXPECT_EQ(Located(), (std::vector<EFI_HANDLE>{Older}));
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Newer, &TestGuid, EFI_NATIVE_INTERFACE, &OnNewer), EFI_SUCCESS);
  EXPECT_EQ(Located(), (std::vector<EFI_HANDLE>{Older, Newer}));
  EXPECT_EQ(First(), &OnOlder);
}

// Real firmware starts SMM drivers from a TPL_CALLBACK notification of the SMM IPL: a driver's
// entry runs at TPL_CALLBACK, and a boot-services notification it sets off (SmmProviderMux
// installing SmmMuxReadyProtocol) runs only after the entry has returned.
emu::Image* MuxImage;
std::vector<std::string> ReadySeen;
VOID EFIAPI OnMuxReady(EFI_EVENT, VOID*) {
  ReadySeen.push_back(MuxImage->EntryStatus == EFI_NOT_STARTED ? "during the entry" : "after the entry");
}

TEST(EmulatorSmm, DriversStartAtTplCallbackAndTheirBootNotificationsWait) {
  Platform P;
  P.Smm();
  ReadySeen.clear();
  {
    Platform::Scope S(P, "Listener");
    EFI_EVENT E;
    void* Key = nullptr;
    ASSERT_EQ(P.Dxe().BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnMuxReady, nullptr, &E), 0u);
    ASSERT_EQ(P.Dxe().BootServices()->RegisterProtocolNotify(&gSmmMuxReadyProtocolGuid, E, &Key), 0u);
  }
  MuxImage = &P.LoadSmmImage("SmmProviderMux");
  ASSERT_EQ(P.StartSmmImage(*MuxImage), EFI_SUCCESS);
  EXPECT_EQ(ReadySeen, (std::vector<std::string>{"after the entry"}));
  EXPECT_EQ(P.Dxe().CurrentTpl(), TPL_APPLICATION);
}

}  // namespace
