#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "Platform.h"
#include "testing/Expectations.h"
#include "core/Defect.h"
#include "core/Format.h"

namespace {

using emu::BusSpace;
using emu::TraceKind;

constexpr uint8_t Request = APM_REQUEST_CODE;
constexpr uint8_t Answer = APM_ANSWER_CODE;

// The platform with SMM and the driver started in it; the port accesses of each SMI counted.
struct ApmBoot {
  emu::Platform P;
  EFI_STATUS EntryStatus = EFI_NOT_STARTED;

  ApmBoot() { P.Smm(); }
  EFI_STATUS Start() {
    EntryStatus = P.StartSmmImage(P.LoadSmmImage("ApmSwSmiSmm"));
    return EntryStatus;
  }

  struct Smi {
    uint8_t PortAfter;
    size_t Reads, Writes;
  };
  Smi Raise(uint8_t PortBefore, uint8_t Value = 0xE0) {
    return Run(PortBefore, [&] { P.Smm().RaiseSwSmi(Value); });
  }
  // The handler of 0xE0 run by a dispatcher that hands it a context naming another value.
  Smi RunWithContextOf(uint8_t PortBefore, UINTN ContextValue) {
    return Run(PortBefore, [&] {
      EXPECT_EQ(P.Smm().RunSwHandlerWith(0xE0, EFI_SMM_SW_REGISTER_CONTEXT{ContextValue}), EFI_SUCCESS);
    });
  }
  Smi Run(uint8_t PortBefore, const std::function<void()>& Trigger) {
    P.Bus().Poke(BusSpace::Io, emu::ApmStatusPort, PortBefore);
    P.GetTrace().Add({TraceKind::Note, "", "SmiFollows"});  // no read folds into an earlier one
    size_t First = P.GetTrace().Records().size();
    Trigger();
    Smi Out{uint8_t(P.Bus().Peek(BusSpace::Io, emu::ApmStatusPort)), 0, 0};
    for (size_t I = First; I < P.GetTrace().Records().size(); ++I) {
      const auto& R = P.GetTrace().Records()[I];
      if (R.Address != emu::ApmStatusPort || R.Module != "ApmSwSmiSmm") continue;
      EXPECT_EQ(R.Width, 8u);
      if (R.Kind == TraceKind::IoRead) Out.Reads += R.Count;
      if (R.Kind == TraceKind::IoWrite) ++Out.Writes;
    }
    return Out;
  }
};

TEST(ApmSwSmiSmm, AnswersTheRequestCodeOnSoftwareSmiE0) {
  ApmBoot B;
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  EXPECT_EQ(B.P.Smm().LiveSwHandlers(0xE0), 1u);
  // Two in a row: each gets the answer.
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE(Round);
    auto S = B.Raise(Request);
    EXPECT_EQ(S.PortAfter, Answer);
    EXPECT_EQ(S.Reads, 1u);
    EXPECT_EQ(S.Writes, 1u);
  }
  ASSERT_EQ(B.P.Smm().Dispatches().size(), 2u);
  for (const auto& D : B.P.Smm().Dispatches()) EXPECT_EQ(D.Status, EFI_SUCCESS);
  EXPECT_TRUE(B.P.Leaks("ApmSwSmiSmm").empty()) << "the driver keeps no state";
}

// Any other byte is read once and left as it is; the handler still succeeds.
TEST(ApmSwSmiSmm, OtherBytesAreReadOnceAndLeftAlone) {
  ApmBoot B;
  ASSERT_EQ(B.Start(), EFI_SUCCESS);
  for (uint8_t Byte : {uint8_t(0x00), Answer, uint8_t(Request ^ 0x01), uint8_t(Request + 1), uint8_t(0xFF)}) {
    if (Byte == Request) continue;
    SCOPED_TRACE(emu::Hex(Byte, 2));
    auto S = B.Raise(Byte);
    EXPECT_EQ(S.PortAfter, Byte);
    EXPECT_EQ(S.Reads, 1u);
    EXPECT_EQ(S.Writes, 0u);
    EXPECT_EQ(B.P.Smm().Dispatches().back().Status, EFI_SUCCESS);
  }
  // Another software SMI value never reaches the handler.
  auto Other = B.Raise(Request, 0xE1);
  EXPECT_EQ(Other.PortAfter, Request);
  EXPECT_EQ(Other.Reads, 0u);
  // Handed a context that names another value, the handler reads the port and leaves it.
  for (UINTN Value : {UINTN(0xE1), UINTN(0x1E0), UINTN(0)}) {
    SCOPED_TRACE(emu::Hex(Value));
    auto S = B.RunWithContextOf(Request, Value);
    EXPECT_EQ(S.PortAfter, Request);
    EXPECT_EQ(S.Reads, 1u);
    EXPECT_EQ(S.Writes, 0u);
  }
  EXPECT_EQ(B.RunWithContextOf(Request, 0xE0).PortAfter, Answer) << "the same path answers with its own context";
}

TEST(ApmSwSmiSmm, StartedOutsideSmmSucceedsAndRegistersNothing) {
  emu::Platform P;
  P.Smm();
  EXPECT_EQ(P.StartDxeImage(P.LoadDxeImage("ApmSwSmiSmm")), EFI_SUCCESS);
  EXPECT_EQ(P.Smm().LiveSwHandlers(0xE0), 0u);
  P.Bus().Poke(BusSpace::Io, emu::ApmStatusPort, Request);
  P.Smm().RaiseSwSmi(0xE0);
  EXPECT_EQ(P.Bus().Peek(BusSpace::Io, emu::ApmStatusPort), Request);
}

EFI_STATUS EFIAPI OtherHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) { return EFI_SUCCESS; }

// Each start-up failure is the entry's status, and no handler of the driver is left registered.
TEST(ApmSwSmiSmm, StartUpFailuresAreReturned) {
  struct Case {
    const char* Name;
    std::function<void(emu::Platform&)> Break;
    EFI_STATUS Result;
  };
  auto Fail = [](const char* Service) {
    return [Service](emu::Platform& P) {
      P.Faults().FailWhen(
          [=](const emu::FallibleCall& C) { return C.Module == "ApmSwSmiSmm" && C.Service == Service; });
    };
  };
  const std::vector<Case> Cases = {
      {"no SMM base protocol",
       [](emu::Platform& P) {
         emu::Platform::Scope S(P, "");
         EFI_HANDLE H = P.Dxe().HandlesWith(gEfiSmmBase2ProtocolGuid).at(0);
         P.Dxe().UninstallProtocolInterface(H, &gEfiSmmBase2ProtocolGuid,
                                            P.Dxe().InterfaceOn(H, gEfiSmmBase2ProtocolGuid));
       },
       EFI_NOT_FOUND},
      {"GetSmstLocation fails", Fail("GetSmstLocation"), EFI_UNSUPPORTED},
      {"no software-SMI dispatcher",
       [](emu::Platform& P) {
         EFI_HANDLE H = P.Smm().HandlesWith(gEfiSmmSwDispatch2ProtocolGuid).at(0);
         P.Smm().Smst()->SmmUninstallProtocolInterface(H, &gEfiSmmSwDispatch2ProtocolGuid,
                                                       P.Smm().InterfaceOn(H, gEfiSmmSwDispatch2ProtocolGuid));
       },
       EFI_NOT_FOUND},
      {"Register fails", Fail("SmmSwDispatch2.Register"), EFI_OUT_OF_RESOURCES},
      {"0xE0 already taken",
       [](emu::Platform& P) {
         emu::Platform::Scope S(P, "OtherDriver");
         void* I = nullptr;
         P.Smm().Smst()->SmmLocateProtocol(&gEfiSmmSwDispatch2ProtocolGuid, nullptr, &I);
         auto* Sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(I);
         EFI_SMM_SW_REGISTER_CONTEXT Context{0xE0};
         EFI_HANDLE H = nullptr;
         ASSERT_EQ(Sw->Register(Sw, OtherHandler, &Context, &H), EFI_SUCCESS);
       },
       EFI_INVALID_PARAMETER},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    ApmBoot B;
    C.Break(B.P);
    EXPECT_EQ(B.Start(), C.Result);
    B.P.Faults().Clear();
    EXPECT_EQ(B.Raise(Request).PortAfter, Request) << "nobody answers";
  }
}

// Every fallible call of a boot and one SMI, failed in turn: no defect (call-outs included), no
// leak; the request is answered exactly when the driver started.
TEST(ApmSwSmiSmm, FaultSweepOverABootAndAnSmi) {
  emu::testing::SweepFallibleCalls([](std::optional<uint64_t> FailAt) -> uint64_t {
    ApmBoot B;
    if (FailAt) B.P.Faults().FailNth(*FailAt);
    EFI_STATUS Status = B.Start();
    EXPECT_EQ(B.Raise(Request).PortAfter, EFI_ERROR(Status) ? Request : Answer) << emu::StatusName(Status);
    EXPECT_TRUE(B.P.Leaks("ApmSwSmiSmm").empty());
    return B.P.Faults().Calls().size();
  }, 3);
}

}  // namespace
