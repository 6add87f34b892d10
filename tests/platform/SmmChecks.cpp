// The SMM checks of the platform test image. They reach SMM only as any boot-time code can:
// software SMIs through the APM ports, and SMM communication with the mux test driver, whose
// answer says what the mux and the provider doubles did in SMRAM.
#include "SmmChecks.h"

#include "CheckReport.h"
#include "Library/BaseLib.h"
#include "Library/IoLib.h"
#include "Library/UefiGlobals.h"
#include "Protocol/SmmCommunication.h"
#include "SmmDoubles.h"

#if !defined(APM_REQUEST_CODE) || !defined(APM_ANSWER_CODE)
#error "the build sets APM_REQUEST_CODE and APM_ANSWER_CODE"
#endif

namespace {

constexpr UINT8 ApmRequestCode = APM_REQUEST_CODE;
constexpr UINT8 ApmAnswerCode = APM_ANSWER_CODE;
constexpr UINTN ApmControlPort = 0xB2;
constexpr UINTN ApmStatusPort = 0xB3;
constexpr UINT8 ApmSwSmiValue = 0xE0;

// On this platform a write to the APM control port raises the SMI before the next instruction.
UINT8 RaiseSwSmi(UINT8 Value, UINT8 StatusByte) {
  IoWrite8(ApmStatusPort, StatusByte);
  IoWrite8(ApmControlPort, Value);
  return IoRead8(ApmStatusPort);
}

VOID CheckApmAnswer() {
  const CHAR16* Step = u"SMM software SMI 0xE0 answers the request byte";
  UINTN Before = FaultCount();
  for (int Round = 1; Round <= 2; ++Round) {
    const UINT8 Got = RaiseSwSmi(ApmSwSmiValue, ApmRequestCode);
    Say(u"  SMI 0xE0 with 0x%02x in port 0xB3 (round %d): port now 0x%02x", ApmRequestCode, Round, Got);
    Expect(Got == ApmAnswerCode, Step, u"round %d: port 0xB3 reads 0x%02x, expected the answer 0x%02x", Round, Got,
           ApmAnswerCode);
  }
  StepDone(Step, Before);

  Step = u"SMM other bytes and other SMI values leave port 0xB3 alone";
  Before = FaultCount();
  const UINT8 Other = static_cast<UINT8>(~ApmRequestCode) != ApmAnswerCode ? static_cast<UINT8>(~ApmRequestCode)
                                                                          : static_cast<UINT8>(ApmRequestCode + 1);
  const UINT8 Bytes[] = {ApmAnswerCode, Other, 0x00};
  for (UINT8 Byte : Bytes) {
    const UINT8 Got = RaiseSwSmi(ApmSwSmiValue, Byte);
    Say(u"  SMI 0xE0 with 0x%02x in port 0xB3: port now 0x%02x", Byte, Got);
    Expect(Got == Byte, Step, u"SMI 0xE0 turned 0x%02x into 0x%02x", Byte, Got);
  }
  const UINT8 OtherValue = ApmSwSmiValue + 1;
  const UINT8 Got = RaiseSwSmi(OtherValue, ApmRequestCode);
  Say(u"  SMI 0x%02x with 0x%02x in port 0xB3: port now 0x%02x", OtherValue, ApmRequestCode, Got);
  Expect(Got == ApmRequestCode, Step, u"SMI 0x%02x turned the request into 0x%02x", OtherValue, Got);
  IoWrite8(ApmStatusPort, 0);
  StepDone(Step, Before);
}

VOID CheckMuxReady() {
  const CHAR16* Step = u"SMM SmmMuxReadyProtocol in the boot-services database";
  const UINTN Before = FaultCount();
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gSmmMuxReadyProtocolGuid, nullptr, &Count, &Handles);
  if (Expect(Status == EFI_SUCCESS, Step, u"LocateHandleBuffer returned %lx", Status)) {
    Expect(Count == 1, Step, u"%lu handles carry it, expected 1", static_cast<UINT64>(Count));
    VOID* Interface = reinterpret_cast<VOID*>(1);
    Status = gBS->HandleProtocol(Handles[0], &gSmmMuxReadyProtocolGuid, &Interface);
    Expect(Status == EFI_SUCCESS && Interface == nullptr, Step, u"HandleProtocol returned %lx, interface %p", Status,
           Interface);
    gBS->FreePool(Handles);
  }
  StepDone(Step, Before);
}

const CHAR16* StatusName(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS: return u"EFI_SUCCESS";
    case EFI_NOT_FOUND: return u"EFI_NOT_FOUND";
    case EFI_UNSUPPORTED: return u"EFI_UNSUPPORTED";
    case EFI_INVALID_PARAMETER: return u"EFI_INVALID_PARAMETER";
    case EFI_NOT_STARTED: return u"EFI_NOT_STARTED";
    case EFI_WARN_WRITE_FAILURE: return u"EFI_WARN_WRITE_FAILURE";
    default: return u"another status";
  }
}

constexpr const CHAR16* SlotNames[4] = {u"WriteRecord", u"Operation1", u"Operation2", u"Operation3"};
// How many of an ask's three 64-bit arguments each slot passes.
constexpr UINTN SlotArgs[4] = {3, 3, 1, 2};

// What the checks ask of the mux. Types 5 and above are refused before any provider; a negative
// type passes the bound and reaches the providers as it is.
constexpr MuxOp Ops[] = {
    {0, 1, 0xA7, {}, {0x1111000011110001ULL, 0x0000000000000009ULL, 0x3333000033330003ULL}},
    {1, 2, 0, {}, {0x4444000044440004ULL, 0x5555000055550005ULL, 0x6666000066660006ULL}},
    {2, 4, 0, {}, {0x7777000077770007ULL, 0, 0}},
    {3, 0, 0, {}, {0x8888000088880008ULL, 0x9999000099990009ULL, 0}},
    {0, 5, 0x01, {}, {0xAAAA0000AAAA000AULL, 4, 0xBBBB0000BBBB000BULL}},
    {2, -1, 0, {}, {0xCCCC0000CCCC000CULL, 0, 0}},
    {3, 0x7FFFFFFF, 0, {}, {1, 2, 0}},
};
static_assert(sizeof(Ops) / sizeof(Ops[0]) <= MaxMuxOps);

// The ids of Asked as a string, e.g. "D C B A".
VOID AskedIds(const ProviderAsk* Asks, UINTN Count, CHAR16* Out, UINTN OutChars) {
  UINTN N = 0;
  for (UINTN I = 0; I < Count && I < MaxAsks && N + 3 < OutChars; ++I) {
    if (N != 0) Out[N++] = u' ';
    Out[N++] = Asks[I].ProviderId >= 0x20 && Asks[I].ProviderId < 0x7F ? Asks[I].ProviderId : u'?';
  }
  if (N == 0 && OutChars > 4) Out[N++] = u'-';
  Out[N] = 0;
}

// The providers in the order the mux should consult them: the one SmmLocateHandle lists last first.
UINTN ConsultOrder(const SmmMuxTestMessage& M, UINT8* Order) {
  UINTN N = 0;
  for (UINTN I = M.ProviderCount; I-- > 0;) Order[N++] = M.Providers[I].Id;
  return N;
}

// Returns whether the SMM database holds exactly the four doubles, without which the forwarding
// cannot be judged.
bool CheckProviders(const SmmMuxTestMessage& M) {
  const CHAR16* Step = u"SMM provider doubles started in order around the mux";
  const UINTN Before = FaultCount();
  Expect(M.MuxHandleCount == 1, Step, u"%u RecordMuxProtocol handles in SMM, expected 1", M.MuxHandleCount);
  if (!Expect(M.ProviderCount == ProviderDoubleCount, Step, u"%u RecordProviderProtocol handles, expected %u",
              M.ProviderCount, static_cast<UINT32>(ProviderDoubleCount)))
    return false;
  UINT32 Seen = 0;
  for (UINTN I = 0; I < M.ProviderCount; ++I) {
    const UINT8 Id = M.Providers[I].Id;
    const ProviderStart& S = M.Providers[I].Start;
    if (!Expect(Id >= FirstProviderId && Id < FirstProviderId + ProviderDoubleCount, Step,
                u"handle %lu is no provider double", static_cast<UINT64>(I)))
      continue;
    Seen |= 1U << (Id - FirstProviderId);
    const UINTN AskCount =
        S.EntryProbeAskCount < sizeof(S.EntryProbeAsked) ? S.EntryProbeAskCount : sizeof(S.EntryProbeAsked);
    ProviderAsk Probe[sizeof(S.EntryProbeAsked)] = {};
    for (UINTN J = 0; J < AskCount; ++J) Probe[J].ProviderId = S.EntryProbeAsked[J];
    CHAR16 Asked[24];
    AskedIds(Probe, AskCount, Asked, 24);
    if (!ProviderIsLate(Id)) {
      // The mux is called from the notification of its own installation: providers are taken up
      // only after it, so nobody answers yet although A and B are installed.
      Say(u"  provider %c: mux absent at its start: %s; WriteRecord from the mux's installation notification -> %s, "
          u"asked %s",
          Id, S.MuxAtEntry ? u"no" : u"yes", StatusName(S.NotifyProbe), Asked);
      Expect(!S.MuxAtEntry, Step, u"provider %c started after the mux", Id);
      Expect(S.NotifyProbe == EFI_NOT_FOUND && AskCount == 0, Step,
             u"provider %c's call from the mux's installation notification got %s, asked %s; expected EFI_NOT_FOUND, "
             u"nobody asked",
             Id, StatusName(S.NotifyProbe), Asked);
      continue;
    }
    // The early providers were taken up when the mux started: A answers WriteRecord.
    Say(u"  provider %c: mux present at its start: %s; its WriteRecord through the mux -> %s, asked %s", Id,
        S.MuxAtEntry ? u"yes" : u"no", StatusName(S.EntryProbe), Asked);
    Expect(S.MuxAtEntry, Step, u"provider %c started before the mux", Id);
    Expect(S.EntryProbe == EFI_SUCCESS && AskCount > 0 && S.EntryProbeAsked[AskCount - 1] == FirstProviderId, Step,
           u"provider %c's call through the mux got %s, asked %s; expected EFI_SUCCESS from A", Id,
           StatusName(S.EntryProbe), Asked);
  }
  const bool AllDoubles =
      Expect(Seen == (1U << ProviderDoubleCount) - 1, Step, u"not every provider double is installed");
  StepDone(Step, Before);
  return AllDoubles;
}

VOID CheckOp(const MuxOp& Op, const MuxOpResult& R, const UINT8* Order, UINTN Providers) {
  const CHAR16* Step = u"SMM mux forwarding";
  // Expected: refused at the bound, else the providers in consult order up to the first answer
  // that is not EFI_NOT_FOUND.
  EFI_STATUS Expected = EFI_NOT_FOUND;
  UINT8 ExpectedAsks[ProviderDoubleCount] = {};
  UINTN ExpectedCount = 0;
  if (Op.Type >= MaxRecordTypes) {
    Expected = EFI_INVALID_PARAMETER;
  } else {
    for (UINTN I = 0; I < Providers && I < ProviderDoubleCount; ++I) {
      ExpectedAsks[ExpectedCount++] = Order[I];
      const EFI_STATUS Answer = ProviderAnswers[Order[I] - FirstProviderId][Op.Slot];
      if (Answer != EFI_NOT_FOUND) {
        Expected = Answer;
        break;
      }
    }
  }
  CHAR16 Asked[24];
  AskedIds(R.Asks, R.AskCount, Asked, 24);
  Say(u"  %s(type %d) -> %s, asked %s", SlotNames[Op.Slot], Op.Type, StatusName(R.Status), Asked);
  Expect(R.Status == Expected, Step, u"%s(type %d) returned %s (%lx), expected %s", SlotNames[Op.Slot], Op.Type,
         StatusName(R.Status), R.Status, StatusName(Expected));
  if (!Expect(R.AskCount == ExpectedCount, Step, u"%s(type %d) asked %u providers (%s), expected %lu",
              SlotNames[Op.Slot], Op.Type, R.AskCount, Asked, static_cast<UINT64>(ExpectedCount)))
    return;
  for (UINTN I = 0; I < ExpectedCount; ++I) {
    const ProviderAsk& A = R.Asks[I];
    bool ArgsKept = A.Slot == Op.Slot && A.Type == Op.Type && A.Flag == (Op.Slot == 0 ? Op.Flag : 0);
    for (UINTN J = 0; J < SlotArgs[Op.Slot]; ++J) ArgsKept = ArgsKept && A.Args[J] == Op.Args[J];
    Expect(A.ProviderId == ExpectedAsks[I], Step, u"%s(type %d): call %lu went to %c, expected %c", SlotNames[Op.Slot],
           Op.Type, static_cast<UINT64>(I + 1), A.ProviderId, ExpectedAsks[I]);
    Expect(ArgsKept, Step, u"%s(type %d): provider %c got slot %u, type %d, flag 0x%02x, args %lx %lx %lx",
           SlotNames[Op.Slot], Op.Type, A.ProviderId, A.Slot, A.Type, A.Flag, A.Args[0], A.Args[1], A.Args[2]);
  }
}

VOID CheckMux(EFI_SMM_COMMUNICATION_PROTOCOL* Communication, VOID* Buffer, UINTN Size, const CHAR16* Step,
              UINTN Before) {
  auto* Header = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(Buffer);
  auto* M = reinterpret_cast<SmmMuxTestMessage*>(Header->Data);
  ZeroMem(Buffer, Size);
  Header->HeaderGuid = gSmmMuxTestCommGuid;
  Header->MessageLength = sizeof(SmmMuxTestMessage);
  M->Signature = SmmMuxTestSignature;
  M->OpCount = sizeof(Ops) / sizeof(Ops[0]);
  CopyMem(M->Ops, Ops, sizeof(Ops));
  M->Result = EFI_NOT_STARTED;
  EFI_STATUS Status = Communication->Communicate(Communication, Buffer, &Size);
  Say(u"  SMM communication -> %lx, the driver's answer %s", Status, StatusName(M->Result));
  if (!Expect(Status == EFI_SUCCESS && M->Result == EFI_SUCCESS, Step,
              u"Communicate returned %lx, the driver answered %s (%lx)", Status, StatusName(M->Result), M->Result))
    return;
  StepDone(Step, Before);

  if (!CheckProviders(*M)) return;
  UINT8 Order[MaxReportedProviders];
  const UINTN Providers = ConsultOrder(*M, Order);
  Before = FaultCount();
  for (UINTN I = 0; I < sizeof(Ops) / sizeof(Ops[0]); ++I) CheckOp(Ops[I], M->Results[I], Order, Providers);
  StepDone(u"SMM mux forwarding", Before);
}

VOID CheckMuxInSmm() {
  const CHAR16* Step = u"SMM mux driven through SMM communication";
  UINTN Before = FaultCount();
  EFI_SMM_COMMUNICATION_PROTOCOL* Communication = nullptr;
  EFI_STATUS Status =
      gBS->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, reinterpret_cast<VOID**>(&Communication));
  if (!Expect(Status == EFI_SUCCESS, Step, u"no SMM communication protocol (%lx)", Status)) return;
  // The SMM core takes communication buffers only from runtime-services data or ACPI NVS memory
  // by now; boot-services data (pool, pages or stack) is refused with EFI_ACCESS_DENIED.
  UINTN Size = EFI_OFFSET(EFI_SMM_COMMUNICATE_HEADER, Data) + sizeof(SmmMuxTestMessage);
  VOID* Buffer = nullptr;
  Status = gBS->AllocatePool(EfiRuntimeServicesData, Size, &Buffer);
  if (!Expect(Status == EFI_SUCCESS, Step, u"no runtime-services pool for the buffer (%lx)", Status)) return;
  CheckMux(Communication, Buffer, Size, Step, Before);
  gBS->FreePool(Buffer);
}

}  // namespace

bool RunSmmChecks(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  const UINTN Before = FaultCount();
  CheckApmAnswer();
  CheckMuxReady();
  CheckMuxInSmm();
  return FaultCount() == Before;
}
