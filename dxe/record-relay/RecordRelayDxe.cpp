// RecordRelayDxe: publishes RecordRelayProtocol, which hands copies of typed records to
// WriteRecord of the boot-services RecordMuxProtocol, and relays at start-up the records of
// RecordListHob and of RecordSourceProtocol.
#include "RecordMuxProtocol.h"
#include "RecordRelayProtocol.h"

#include "Library/BaseLib.h"
#include "Library/DebugReport.h"
#include "Library/UefiGlobals.h"
#include "Pi/PiHob.h"

namespace {

RecordMuxProtocol* Mux = nullptr;
RecordRelayProtocol Relay = {nullptr};
EFI_HANDLE RelayHandle = nullptr;

// Bytes of a record that are copied and passed on, by type; 0 for types that are ignored.
UINTN RecordSize(UINT32 Type) {
  if (Type == 0) return 9;
  if (Type == 1) return 16;
  return 0;
}

EFI_STATUS EFIAPI RelayRecord(RecordRelayProtocol*, const VOID* Data, UINT32 Type) {
  UINT8 Copy[16];
  UINTN Size = RecordSize(Type);
  if (Size == 0) {
    DEBUG_REPORT("record type %u ignored", Type);
    return EFI_SUCCESS;
  }
  gBS->CopyMem(Copy, Data, Size);
  if (Mux == nullptr) {
    DEBUG_REPORT("record type %u dropped: no RecordMuxProtocol", Type);
    return EFI_DEVICE_ERROR;
  }
  UINT64 Result = 0;
  EFI_STATUS Status = Mux->WriteRecord(Mux, (UINT64)(UINTN)Copy, (RecordType)Type, 0, Size, (UINT64)(UINTN)&Result);
  DEBUG_REPORT_BYTES(Copy, Size, "record type %u relayed -> WriteRecord %a, %u bytes:", Type, DebugStatusName(Status), (UINT32)Size);
  return Status;
}

VOID EFIAPI OnMuxInstalled(EFI_EVENT, VOID*) {
  gBS->LocateProtocol(&gRecordMuxProtocolGuid, nullptr, (VOID**)&Mux);
  DEBUG_REPORT("RecordMuxProtocol %a", Mux != nullptr ? "arrived" : "announced but not found");
}

const EFI_HOB_GUID_TYPE* FindRecordListHob() {
  const UINT8* Hob = (const UINT8*)gHobList;
  if (Hob == nullptr) return nullptr;
  for (;;) {
    const EFI_HOB_GENERIC_HEADER* Header = (const EFI_HOB_GENERIC_HEADER*)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      const EFI_HOB_GUID_TYPE* GuidHob = (const EFI_HOB_GUID_TYPE*)Hob;
      if (CompareGuid(&GuidHob->Name, &gRecordListHobGuid)) return GuidHob;
    }
    Hob += Header->HobLength;
  }
}

// The list normally ends at an entry whose Category is above 10; a list that lacks one ends
// with the HOB, so that no record is read from beyond it.
VOID RelayHobRecords(const EFI_HOB_GUID_TYPE* GuidHob) {
  const UINT8* Data = (const UINT8*)(GuidHob + 1);
  UINTN DataSize = GuidHob->Header.HobLength > sizeof(*GuidHob) ? GuidHob->Header.HobLength - sizeof(*GuidHob) : 0;
  for (UINTN Offset = 0; Offset + sizeof(HobRecord) <= DataSize; Offset += sizeof(HobRecord)) {
    const HobRecord* Record = (const HobRecord*)(Data + Offset);
    if (Record->Category > HobRecordLastCategory) return;
    Relay.RelayRecord(&Relay, Record->Payload, Record->Type);
  }
}

VOID RelaySourceRecords(RecordSourceProtocol* Source) {
  UINT64 Index = 0;
  for (;;) {
    ++Index;
    SourceEntry* Entry = nullptr;
    if (EFI_ERROR(Source->GetEntry(Source, &Index, &Entry))) return;
    Relay.RelayRecord(&Relay, Entry->Payload, Entry->Type);
  }
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_EVENT MuxEvent = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gRecordMuxProtocolGuid, nullptr, (VOID**)&Mux))) {
    DEBUG_REPORT("no RecordMuxProtocol at entry: start-up records are dropped; waiting for it");
    Mux = nullptr;
    VOID* Registration = nullptr;
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnMuxInstalled, nullptr, &MuxEvent);
    gBS->RegisterProtocolNotify(&gRecordMuxProtocolGuid, MuxEvent, &Registration);
  }

  Relay.RelayRecord = RelayRecord;
  RelayHandle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&RelayHandle, &gRecordRelayProtocolGuid, EFI_NATIVE_INTERFACE, &Relay);
  if (EFI_ERROR(Status)) {
    // The core unloads a driver whose entry fails; its notification must not outlive it.
    if (MuxEvent != nullptr) gBS->CloseEvent(MuxEvent);
    DEBUG_REPORT("RecordRelayProtocol not installed: %a", DebugStatusName(Status));
    return Status;
  }
  DEBUG_REPORT("RecordRelayProtocol installed");

  const EFI_HOB_GUID_TYPE* GuidHob = FindRecordListHob();
  DEBUG_REPORT("RecordListHob %a", GuidHob != nullptr ? "found: relaying its records" : "not found");
  if (GuidHob != nullptr) RelayHobRecords(GuidHob);

  RecordSourceProtocol* Source = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gRecordSourceProtocolGuid, nullptr, (VOID**)&Source))) {
    DEBUG_REPORT("no record source");
    return EFI_SUCCESS;
  }
  DEBUG_REPORT("record source found: relaying its entries");
  RelaySourceRecords(Source);
  return EFI_SUCCESS;
}
