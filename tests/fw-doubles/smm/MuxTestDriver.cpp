// Drives RecordMuxProtocol in SMM for the boot application: the application sends a
// SmmMuxTestMessage through SMM communication, this driver's SMI handler runs the mux calls the
// message asks for and answers with each call's status, the provider calls it caused (from the
// ProviderAskLog it keeps for the provider doubles), the providers in the SMM database and what
// the late providers and its own RecordMuxProtocol notification saw of the mux.
#include "Library/BaseLib.h"
#include "Library/SmmGlobals.h"
#include "SmmDoubles.h"
#include "SmmLibrary.h"

namespace {

ProviderAskLog gAskLog;
// The message is worked on in SMRAM: the buffer outside stays open to the rest of the system.
SmmMuxTestMessage gMessage;
EFI_STATUS gNotifyProbe = EFI_NOT_STARTED;

RecordMuxProtocol* LocateMux() {
  VOID* Mux = nullptr;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gRecordMuxProtocolGuid, nullptr, &Mux))) return nullptr;
  return static_cast<RecordMuxProtocol*>(Mux);
}

// A driver notified of the mux's installation calls it at once.
EFI_STATUS EFIAPI MuxInstalled(const EFI_GUID*, VOID* Interface, EFI_HANDLE) {
  auto* Mux = static_cast<RecordMuxProtocol*>(Interface);
  if (Mux == nullptr) return EFI_SUCCESS;
  UINT64 Sink = 0;
  gAskLog.Count = 0;
  gNotifyProbe = Mux->WriteRecord(Mux, 0, 0, 0, 0, reinterpret_cast<UINTN>(&Sink));
  gAskLog.Count = 0;
  return EFI_SUCCESS;
}

UINTN CountHandles(const EFI_GUID* Protocol, EFI_HANDLE* Handles, UINTN Capacity) {
  UINTN Size = Capacity * sizeof(EFI_HANDLE);
  EFI_STATUS Status = gSmst->SmmLocateHandle(ByProtocol, Protocol, nullptr, &Size, Handles);
  if (Status == EFI_BUFFER_TOO_SMALL) return Capacity + 1;
  if (EFI_ERROR(Status)) return 0;
  return Size / sizeof(EFI_HANDLE);
}

VOID ReportProviders(SmmMuxTestMessage& M) {
  EFI_HANDLE Handles[MaxReportedProviders];
  const UINTN Count = CountHandles(&gRecordProviderProtocolGuid, Handles, MaxReportedProviders);
  M.ProviderCount = static_cast<UINT32>(Count);
  for (UINTN I = 0; I < Count && I < MaxReportedProviders; ++I) {
    VOID* Interface = nullptr;
    ProviderReport& R = M.Providers[I];
    ZeroMem(&R, sizeof(R));
    if (EFI_ERROR(gSmst->SmmHandleProtocol(Handles[I], &gRecordProviderProtocolGuid, &Interface))) continue;
    const auto* P = static_cast<const ProviderDouble*>(Interface);
    if (P->Signature != ProviderDoubleSignature) continue;
    R.Id = P->Id;
    R.MuxAtEntry = P->MuxAtEntry;
    R.EntryProbe = P->EntryProbe;
    R.EntryProbeAskCount = P->EntryProbeAskCount;
    CopyMem(R.EntryProbeAsked, P->EntryProbeAsked, sizeof(R.EntryProbeAsked));
  }
}

EFI_STATUS RunOp(RecordMuxProtocol* Mux, const MuxOp& Op) {
  switch (Op.Slot) {
    case 0: return Mux->WriteRecord(Mux, Op.Args[0], Op.Type, Op.Flag, Op.Args[1], Op.Args[2]);
    case 1: return Mux->Operation1(Mux, Op.Args[0], Op.Type, Op.Args[1], Op.Args[2]);
    case 2: return Mux->Operation2(Mux, Op.Type, Op.Args[0]);
    case 3: return Mux->Operation3(Mux, Op.Type, Op.Args[0], Op.Args[1]);
    default: return EFI_INVALID_PARAMETER;
  }
}

VOID Answer(SmmMuxTestMessage& M) {
  M.NotifyProbe = gNotifyProbe;
  EFI_HANDLE Handles[2];
  M.MuxHandleCount = static_cast<UINT32>(CountHandles(&gRecordMuxProtocolGuid, Handles, 2));
  ReportProviders(M);
  RecordMuxProtocol* Mux = LocateMux();
  if (Mux == nullptr) {
    M.Result = EFI_NOT_FOUND;
    return;
  }
  if (M.OpCount > MaxMuxOps) {
    M.Result = EFI_INVALID_PARAMETER;
    return;
  }
  for (UINT32 I = 0; I < M.OpCount; ++I) {
    MuxOpResult& R = M.Results[I];
    gAskLog.Count = 0;
    R.Status = RunOp(Mux, M.Ops[I]);
    R.AskCount = gAskLog.Count;
    CopyMem(R.Asks, gAskLog.Asks, sizeof(R.Asks));
  }
  gAskLog.Count = 0;
  M.Result = EFI_SUCCESS;
}

EFI_STATUS EFIAPI MuxTestHandler(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN* CommBufferSize) {
  // The buffer comes from outside SMRAM and must stay there: a caller could otherwise have
  // this handler read or overwrite SMRAM for it.
  if (CommBuffer == nullptr || CommBufferSize == nullptr) return EFI_SUCCESS;
  const UINTN Size = *CommBufferSize;
  if (Size < sizeof(SmmMuxTestMessage) || BufferOverlapsSmram(CommBuffer, sizeof(SmmMuxTestMessage)))
    return EFI_SUCCESS;
  CopyMem(&gMessage, CommBuffer, sizeof(gMessage));
  if (gMessage.Signature != SmmMuxTestSignature) return EFI_SUCCESS;
  Answer(gMessage);
  CopyMem(CommBuffer, &gMessage, sizeof(gMessage));
  *CommBufferSize = sizeof(gMessage);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_HANDLE DispatchHandle = nullptr;
  EFI_STATUS Status = gSmst->SmiHandlerRegister(MuxTestHandler, &gSmmMuxTestCommGuid, &DispatchHandle);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE LogHandle = nullptr;
  Status = gSmst->SmmInstallProtocolInterface(&LogHandle, &gProviderAskLogProtocolGuid, EFI_NATIVE_INTERFACE, &gAskLog);
  if (EFI_ERROR(Status)) {
    gSmst->SmiHandlerUnRegister(DispatchHandle);
    return Status;
  }
  // Without it the answer says EFI_NOT_STARTED for the notification, which the checks report.
  VOID* Registration = nullptr;
  gSmst->SmmRegisterProtocolNotify(&gRecordMuxProtocolGuid, MuxInstalled, &Registration);
  return EFI_SUCCESS;
}
