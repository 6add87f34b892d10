// Drives RecordMuxProtocol in SMM for the boot application: the application sends a
// SmmMuxTestMessage through SMM communication, this driver's SMI handler runs the mux calls the
// message asks for and answers with each call's status, the provider calls it caused (from the
// provider doubles' ProviderAskLog), and the providers in the SMM database with what each saw of
// the mux while it started.
#include "Library/BaseLib.h"
#include "Library/SmmGlobals.h"
#include "SmmDoubles.h"
#include "SmmLibrary.h"

namespace {

// The message is worked on in SMRAM: the buffer outside stays open to the rest of the system.
SmmMuxTestMessage gMessage;

RecordMuxProtocol* LocateMux() {
  VOID* Mux = nullptr;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gRecordMuxProtocolGuid, nullptr, &Mux))) return nullptr;
  return static_cast<RecordMuxProtocol*>(Mux);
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
    R.Start = P->Start;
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
  EFI_HANDLE Handles[2];
  M.MuxHandleCount = static_cast<UINT32>(CountHandles(&gRecordMuxProtocolGuid, Handles, 2));
  ReportProviders(M);
  RecordMuxProtocol* Mux = LocateMux();
  VOID* Log = nullptr;
  if (Mux == nullptr || EFI_ERROR(gSmst->SmmLocateProtocol(&gProviderAskLogProtocolGuid, nullptr, &Log))) {
    M.Result = EFI_NOT_FOUND;
    return;
  }
  auto* AskLog = static_cast<ProviderAskLog*>(Log);
  if (M.OpCount > MaxMuxOps) {
    M.Result = EFI_INVALID_PARAMETER;
    return;
  }
  for (UINT32 I = 0; I < M.OpCount; ++I) {
    MuxOpResult& R = M.Results[I];
    AskLog->Count = 0;
    R.Status = RunOp(Mux, M.Ops[I]);
    R.AskCount = AskLog->Count;
    CopyMem(R.Asks, AskLog->Asks, sizeof(R.Asks));
  }
  AskLog->Count = 0;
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
  return gSmst->SmiHandlerRegister(MuxTestHandler, &gSmmMuxTestCommGuid, &DispatchHandle);
}
