// SmmProviderMux: one RecordMuxProtocol instance in SMM whose operations go to the providers of
// RecordProviderProtocol in turn, until one answers anything but EFI_NOT_FOUND.
#include "Library/BaseLib.h"
#include "Library/DebugReport.h"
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

template <typename T>
constexpr int IsRecordType = 0;
template <>
constexpr int IsRecordType<RecordType> = 1;

// The record type among a forwarder's arguments; the other arguments are not record types.
struct RecordTypeArgument {
  RecordType Type = 0;
  void See(RecordType Value) { Type = Value; }
  template <typename Other>
  void See(Other) {}
};

// One forwarder serves every slot: the record type is bounded, then the same slot of each
// provider is asked with the same arguments until one answers anything but EFI_NOT_FOUND. The
// count and each provider are read afresh for every call: a provider installed from inside a
// call rebuilds the list, and the rest of the forwarding follows the new one.
template <auto Slot, typename... Arguments>
EFI_STATUS EFIAPI Forward(RecordMuxProtocol*, Arguments... Values) {
  static_assert((IsRecordType<Arguments> + ...) == 1, "every slot takes exactly one record type");
  RecordTypeArgument Type;
  (Type.See(Values), ...);
  if (Type.Type >= MaxRecordTypes) {
    DEBUG_REPORT("record type %d refused before any provider", (int)Type.Type);
    return EFI_INVALID_PARAMETER;
  }
  for (UINT8 I = 0; I < gMux->ProviderCount; ++I) {
    RecordProviderProtocol* P = gMux->Providers[I];
    EFI_STATUS Status = (P->*Slot)(P, Values...);
    if (Status != EFI_NOT_FOUND) {
      DEBUG_REPORT("record type %d: provider %u of %u answered %a", (int)Type.Type, I + 1, gMux->ProviderCount,
                   DebugStatusName(Status));
      return Status;
    }
  }
  DEBUG_REPORT("record type %d: none of %u providers answered", (int)Type.Type, gMux->ProviderCount);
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
    DEBUG_REPORT("%u providers found: %a", (UINT32)Count, Count == 0 ? "none to take" : "more than 5, none taken");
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
  DEBUG_REPORT("%u providers found, %u taken; the last installed is asked first", (UINT32)Count, gMux->ProviderCount);
  FreePool(Handles);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  // Set before the install: a driver notified of the install may call an operation at once.
  gMux = static_cast<MuxInstance*>(AllocateZeroPool(sizeof(MuxInstance)));
  if (gMux == nullptr) return EFI_OUT_OF_RESOURCES;
  gMux->WriteRecord = Forward<&RecordMuxProtocol::WriteRecord, UINT64, RecordType, UINT8, UINT64, UINT64>;
  gMux->Operation1 = Forward<&RecordMuxProtocol::Operation1, UINT64, RecordType, UINT64, UINT64>;
  gMux->Operation2 = Forward<&RecordMuxProtocol::Operation2, RecordType, UINT64>;
  gMux->Operation3 = Forward<&RecordMuxProtocol::Operation3, RecordType, UINT64, UINT64>;

  EFI_HANDLE MuxHandle = nullptr;
  EFI_STATUS Status = gSmst->SmmInstallProtocolInterface(&MuxHandle, &gRecordMuxProtocolGuid, EFI_NATIVE_INTERFACE, gMux);
  if (EFI_ERROR(Status)) {
    DEBUG_REPORT("RecordMuxProtocol not installed: %a", DebugStatusName(Status));
    FreePool(gMux);
    gMux = nullptr;
    return Status;
  }
  DEBUG_REPORT("RecordMuxProtocol published in SMM");

  VOID* Registration = nullptr;
  gSmst->SmmRegisterProtocolNotify(&gRecordProviderProtocolGuid, CollectProviders, &Registration);
  // Providers installed before this driver started.
  CollectProviders(nullptr, nullptr, nullptr);

  EFI_HANDLE ReadyHandle = nullptr;
  [[maybe_unused]] EFI_STATUS ReadyStatus =
      gBS->InstallProtocolInterface(&ReadyHandle, &gSmmMuxReadyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  DEBUG_REPORT("SmmMuxReadyProtocol installed in the boot-services database -> %a", DebugStatusName(ReadyStatus));
  return EFI_SUCCESS;
}
