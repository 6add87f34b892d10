// RecordSourceDouble: a DXE driver that publishes RecordSourceProtocol with SourceEntryCount
// entries (type 0, then type 1, payload bytes 0xB0 upwards) and counts how it is asked.
#include "Library/BaseLib.h"
#include "Library/UefiGlobals.h"
#include "RecordDoubleReports.h"
#include "RecordRelayProtocol.h"

namespace {

// GetEntry hands out pointers into this array, not copies, so it must outlive the entry point.
SourceEntry Entries[SourceEntryCount];
RecordSourceDoubleReport Report;

EFI_STATUS EFIAPI GetEntry(RecordSourceProtocol*, UINT64* Index, SourceEntry** Entry) {
  // Counted before the checks, so refused calls show up here but not in EntriesHandedOut.
  ++Report.GetEntryCalls;
  if (Index == nullptr || Entry == nullptr) return EFI_INVALID_PARAMETER;
  // Indices start at 1: 1 and 2 give Entries[0] and Entries[1], while 0 and 3 are refused. The
  // caller's index is never advanced here.
  if (*Index < 1 || *Index > SourceEntryCount) return EFI_NOT_FOUND;
  *Entry = &Entries[*Index - 1];
  ++Report.EntriesHandedOut;
  return EFI_SUCCESS;
}

RecordSourceProtocol Source = {nullptr, GetEntry};

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  for (UINTN I = 0; I < SourceEntryCount; ++I) {
    Entries[I].Type = (UINT32)I;
    // Entry 0 starts at 0xB0 and entry 1 at 0xC0, so a payload shows which entry it came from.
    for (UINTN B = 0; B < sizeof(Entries[I].Payload); ++B) Entries[I].Payload[B] = (UINT8)(0xB0 + 0x10 * I + B);
  }
  EFI_STATUS Status = gBS->InstallProtocolInterface(&ImageHandle, &gRecordSourceDoubleReportGuid, EFI_NATIVE_INTERFACE,
                                                    &Report);
  // Without its report the source is not published at all.
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &gRecordSourceProtocolGuid, EFI_NATIVE_INTERFACE, &Source);
}
