// SmmProviderMux: one RecordMuxProtocol instance in SMM whose operations go to the providers of
// RecordProviderProtocol in turn, until one answers anything but EFI_NOT_FOUND.
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmGlobals.h"
#include "RecordMuxProtocol.h"

namespace {

constexpr UINT8 MaxProviders = 5;

// Providers begin with the same four slots as the mux.
using RecordProviderProtocol = RecordMuxProtocol;

#pragma pack(push, 1)
struct MuxInstance {
  RecordWriteRecordFn WriteRecord;
  RecordOperation1Fn Operation1;
  RecordOperation2Fn Operation2;
  RecordOperation3Fn Operation3;
  UINT8 ProviderCount;
  RecordProviderProtocol* Providers[MaxProviders];
};
#pragma pack(pop)
static_assert(sizeof(MuxInstance) == 73);
static_assert(__builtin_offsetof(MuxInstance, Operation3) == 24);
static_assert(__builtin_offsetof(MuxInstance, ProviderCount) == 32);
static_assert(__builtin_offsetof(MuxInstance, Providers) == 33);

MuxInstance* gMux = nullptr;

bool OutOfRange(RecordType Type) { return Type >= MaxRecordTypes; }

// The count and each provider are read afresh for every call: a provider installed from inside a
// call rebuilds the list, and the rest of the forwarding follows the new one.
EFI_STATUS EFIAPI WriteRecord(RecordMuxProtocol*, UINT64 Buffer, RecordType Type, UINT8 Flag, UINT64 Size,
                              UINT64 Result) {
  if (OutOfRange(Type)) return EFI_INVALID_PARAMETER;
  for (UINT8 I = 0; I < gMux->ProviderCount; ++I) {
    RecordProviderProtocol* P = gMux->Providers[I];
    EFI_STATUS Status = P->WriteRecord(P, Buffer, Type, Flag, Size, Result);
    if (Status != EFI_NOT_FOUND) return Status;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Operation1(RecordMuxProtocol*, UINT64 Value1, RecordType Type, UINT64 Value2, UINT64 Value3) {
  if (OutOfRange(Type)) return EFI_INVALID_PARAMETER;
  for (UINT8 I = 0; I < gMux->ProviderCount; ++I) {
    RecordProviderProtocol* P = gMux->Providers[I];
    EFI_STATUS Status = P->Operation1(P, Value1, Type, Value2, Value3);
    if (Status != EFI_NOT_FOUND) return Status;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Operation2(RecordMuxProtocol*, RecordType Type, UINT64 Value) {
  if (OutOfRange(Type)) return EFI_INVALID_PARAMETER;
  for (UINT8 I = 0; I < gMux->ProviderCount; ++I) {
    RecordProviderProtocol* P = gMux->Providers[I];
    EFI_STATUS Status = P->Operation2(P, Type, Value);
    if (Status != EFI_NOT_FOUND) return Status;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Operation3(RecordMuxProtocol*, RecordType Type, UINT64 Value1, UINT64 Value2) {
  if (OutOfRange(Type)) return EFI_INVALID_PARAMETER;
  for (UINT8 I = 0; I < gMux->ProviderCount; ++I) {
    RecordProviderProtocol* P = gMux->Providers[I];
    EFI_STATUS Status = P->Operation3(P, Type, Value1, Value2);
    if (Status != EFI_NOT_FOUND) return Status;
  }
  return EFI_NOT_FOUND;
}

// Rebuilds the provider list from scratch. More providers than the list holds leave it empty;
// none of them is taken.
EFI_STATUS EFIAPI CollectProviders(const EFI_GUID*, VOID*, EFI_HANDLE) {
  gMux->ProviderCount = 0;
  for (UINT8 I = 0; I < MaxProviders; ++I) gMux->Providers[I] = nullptr;

  UINTN Size = 0;
  EFI_STATUS Status = gSmst->SmmLocateHandle(ByProtocol, &gRecordProviderProtocolGuid, nullptr, &Size, nullptr);
  if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) return EFI_SUCCESS;
  auto* Handles = static_cast<EFI_HANDLE*>(AllocatePool(Size));
  if (Handles == nullptr) return EFI_SUCCESS;
  Status = gSmst->SmmLocateHandle(ByProtocol, &gRecordProviderProtocolGuid, nullptr, &Size, Handles);
  if (Status != EFI_SUCCESS) {
    FreePool(Handles);
    return EFI_SUCCESS;
  }
  const UINTN Count = Size / sizeof(EFI_HANDLE);
  if (Count > MaxProviders || Count == 0) {
    FreePool(Handles);
    return EFI_SUCCESS;
  }
  // The handle listed last is consulted first.
  for (UINTN I = Count; I-- > 0;) {
    VOID* Interface = nullptr;
    Status = gSmst->SmmHandleProtocol(Handles[I], &gRecordProviderProtocolGuid, &Interface);
    if (Status == EFI_SUCCESS && Interface != nullptr) {
      gMux->Providers[gMux->ProviderCount] = static_cast<RecordProviderProtocol*>(Interface);
      gMux->ProviderCount++;
    }
  }
  FreePool(Handles);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  // Set before the install: a driver notified of the install may call an operation at once.
  gMux = static_cast<MuxInstance*>(AllocateZeroPool(sizeof(MuxInstance)));
  if (gMux == nullptr) return EFI_OUT_OF_RESOURCES;
  gMux->WriteRecord = WriteRecord;
  gMux->Operation1 = Operation1;
  gMux->Operation2 = Operation2;
  gMux->Operation3 = Operation3;

  EFI_HANDLE MuxHandle = nullptr;
  EFI_STATUS Status = gSmst->SmmInstallProtocolInterface(&MuxHandle, &gRecordMuxProtocolGuid, EFI_NATIVE_INTERFACE, gMux);
  if (EFI_ERROR(Status)) {
    FreePool(gMux);
    gMux = nullptr;
    return Status;
  }

  VOID* Registration = nullptr;
  gSmst->SmmRegisterProtocolNotify(&gRecordProviderProtocolGuid, CollectProviders, &Registration);
  // Providers installed before this driver started.
  CollectProviders(nullptr, nullptr, nullptr);

  EFI_HANDLE ReadyHandle = nullptr;
  gBS->InstallProtocolInterface(&ReadyHandle, &gSmmMuxReadyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  return EFI_SUCCESS;
}
