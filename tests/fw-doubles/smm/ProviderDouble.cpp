// A RecordProviderProtocol provider in SMM that answers each slot with the status
// ProviderAnswers gives it and notes every call in the mux test driver's ProviderAskLog.
// Built once per id (PROVIDER_ID); C and D start after the mux (their dependency expression
// names RecordMuxProtocol) and call it once before installing themselves.
#include "Library/SmmGlobals.h"
#include "SmmDoubles.h"

#if !defined(PROVIDER_ID)
#error "the build sets PROVIDER_ID"
#endif

namespace {

constexpr UINT8 Id = PROVIDER_ID;
static_assert(Id >= FirstProviderId && Id < FirstProviderId + ProviderDoubleCount);

ProviderDouble gProvider;

ProviderAskLog* AskLog() {
  VOID* Log = nullptr;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gProviderAskLogProtocolGuid, nullptr, &Log))) return nullptr;
  return static_cast<ProviderAskLog*>(Log);
}

EFI_STATUS Answer(UINT8 Slot, RecordType Type, UINT8 Flag, UINT64 A0, UINT64 A1, UINT64 A2) {
  if (ProviderAskLog* Log = AskLog()) {
    if (Log->Count < MaxAsks) {
      ProviderAsk& Ask = Log->Asks[Log->Count];
      Ask.ProviderId = Id;
      Ask.Slot = Slot;
      Ask.Flag = Flag;
      Ask.Reserved = 0;
      Ask.Type = Type;
      Ask.Args[0] = A0;
      Ask.Args[1] = A1;
      Ask.Args[2] = A2;
    }
    Log->Count++;
  }
  return ProviderAnswers[Id - FirstProviderId][Slot];
}

EFI_STATUS EFIAPI WriteRecord(RecordMuxProtocol*, UINT64 Buffer, RecordType Type, UINT8 Flag, UINT64 Size,
                              UINT64 Result) {
  return Answer(0, Type, Flag, Buffer, Size, Result);
}
EFI_STATUS EFIAPI Operation1(RecordMuxProtocol*, UINT64 Value1, RecordType Type, UINT64 Value2, UINT64 Value3) {
  return Answer(1, Type, 0, Value1, Value2, Value3);
}
EFI_STATUS EFIAPI Operation2(RecordMuxProtocol*, RecordType Type, UINT64 Value) { return Answer(2, Type, 0, Value, 0, 0); }
EFI_STATUS EFIAPI Operation3(RecordMuxProtocol*, RecordType Type, UINT64 Value1, UINT64 Value2) {
  return Answer(3, Type, 0, Value1, Value2, 0);
}

// The mux as it stands when a late provider starts: the providers it took up so far answer.
VOID ProbeMux(RecordMuxProtocol* Mux) {
  ProviderAskLog* Log = AskLog();
  if (Log != nullptr) Log->Count = 0;
  UINT64 Sink = 0;
  gProvider.EntryProbe = Mux->WriteRecord(Mux, 0, 0, 0, 0, reinterpret_cast<UINTN>(&Sink));
  if (Log == nullptr) return;
  const UINT32 Kept = Log->Count < MaxAsks ? Log->Count : MaxAsks;
  gProvider.EntryProbeAskCount = static_cast<UINT8>(Log->Count);
  for (UINT32 I = 0; I < Kept && I < sizeof(gProvider.EntryProbeAsked); ++I)
    gProvider.EntryProbeAsked[I] = Log->Asks[I].ProviderId;
  Log->Count = 0;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  gProvider.Slots = {WriteRecord, Operation1, Operation2, Operation3};
  gProvider.Signature = ProviderDoubleSignature;
  gProvider.Id = Id;
  gProvider.EntryProbe = EFI_NOT_STARTED;
  VOID* Mux = nullptr;
  gProvider.MuxAtEntry = !EFI_ERROR(gSmst->SmmLocateProtocol(&gRecordMuxProtocolGuid, nullptr, &Mux));
  if (ProviderIsLate(Id) && gProvider.MuxAtEntry) ProbeMux(static_cast<RecordMuxProtocol*>(Mux));
  EFI_HANDLE Handle = nullptr;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gRecordProviderProtocolGuid, EFI_NATIVE_INTERFACE, &gProvider);
}
