// A RecordProviderProtocol provider in SMM that answers each slot with the status
// ProviderAnswers gives it and notes every call in the ProviderAskLog. Built once per id
// (PROVIDER_ID). A and B start before the mux and call it from their notification of its
// installation; C and D start after it (their dependency expression names RecordMuxProtocol) and
// call it once before installing themselves.
#include "Library/MemoryAllocationLib.h"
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

EFI_STATUS InstallAskLog() {
  if (AskLog() != nullptr) return EFI_SUCCESS;
  VOID* Log = AllocateZeroPool(sizeof(ProviderAskLog));
  if (Log == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      gSmst->SmmInstallProtocolInterface(&Handle, &gProviderAskLogProtocolGuid, EFI_NATIVE_INTERFACE, Log);
  if (EFI_ERROR(Status)) FreePool(Log);
  return Status;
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
EFI_STATUS EFIAPI Operation2(RecordMuxProtocol*, RecordType Type, UINT64 Value) {
  return Answer(2, Type, 0, Value, 0, 0);
}
EFI_STATUS EFIAPI Operation3(RecordMuxProtocol*, RecordType Type, UINT64 Value1, UINT64 Value2) {
  return Answer(3, Type, 0, Value1, Value2, 0);
}

// One WriteRecord through the mux as it stands; the providers it reached go to the start record.
EFI_STATUS ProbeMux(RecordMuxProtocol* Mux) {
  ProviderAskLog* Log = AskLog();
  Log->Count = 0;
  UINT64 Sink = 0;
  const EFI_STATUS Status = Mux->WriteRecord(Mux, 0, 0, 0, 0, reinterpret_cast<UINTN>(&Sink));
  ProviderStart& S = gProvider.Start;
  S.EntryProbeAskCount = static_cast<UINT8>(Log->Count);
  for (UINT32 I = 0; I < Log->Count && I < MaxAsks && I < sizeof(S.EntryProbeAsked); ++I)
    S.EntryProbeAsked[I] = Log->Asks[I].ProviderId;
  Log->Count = 0;
  return Status;
}

EFI_STATUS EFIAPI MuxInstalled(const EFI_GUID*, VOID* Interface, EFI_HANDLE) {
  if (Interface != nullptr) gProvider.Start.NotifyProbe = ProbeMux(static_cast<RecordMuxProtocol*>(Interface));
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  gProvider.Slots = {WriteRecord, Operation1, Operation2, Operation3};
  gProvider.Signature = ProviderDoubleSignature;
  gProvider.Id = Id;
  gProvider.Start.EntryProbe = EFI_NOT_STARTED;
  gProvider.Start.NotifyProbe = EFI_NOT_STARTED;
  EFI_STATUS Status = InstallAskLog();
  if (EFI_ERROR(Status)) return Status;
  VOID* Mux = nullptr;
  gProvider.Start.MuxAtEntry = !EFI_ERROR(gSmst->SmmLocateProtocol(&gRecordMuxProtocolGuid, nullptr, &Mux));
  if (ProviderIsLate(Id)) {
    if (gProvider.Start.MuxAtEntry) gProvider.Start.EntryProbe = ProbeMux(static_cast<RecordMuxProtocol*>(Mux));
  } else {
    VOID* Registration = nullptr;
    gSmst->SmmRegisterProtocolNotify(&gRecordMuxProtocolGuid, MuxInstalled, &Registration);
  }
  EFI_HANDLE Handle = nullptr;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gRecordProviderProtocolGuid, EFI_NATIVE_INTERFACE, &gProvider);
}
