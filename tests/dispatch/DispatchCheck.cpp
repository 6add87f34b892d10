// DispatchCheck: run after DispatchLoader had OVMF's dispatcher start the drivers of Dispatch.fv.
// RecordRelayDxe must have asked the record source at its start-up and must relay to the mux that
// the publisher double installed after it; Vantrel, with no image file on any file system, must
// have provisioned the controller double from the volume's firmware file. One line per step,
// then the verdict line that run-ovmf.sh looks for.
#include "BtDoubleReport.h"
#include "CheckReport.h"
#include "Library/BaseLib.h"
#include "Library/UefiGlobals.h"
#include "Protocol/SimpleFileSystem.h"
#include "RecordDoubleReports.h"
#include "RecordRelayProtocol.h"
#include "VantrelChecks.h"

namespace {

UINT8 Record[32];  // the caller's record, a pattern no stack garbage resembles

template <typename T>
T* Locate(const EFI_GUID& Guid, const CHAR16* Step) {
  T* Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&Guid, nullptr, (VOID**)&Interface);
  Expect(!EFI_ERROR(Status) && Interface != nullptr, Step, u"not found (%lx): was its driver dispatched?", Status);
  return EFI_ERROR(Status) ? nullptr : Interface;
}

struct RelayedCase {
  const CHAR16* Step;
  UINT32 Type;
  UINT64 Size;
  EFI_STATUS Answer;  // what the mux returns; the relay must hand it back unchanged
};
constexpr RelayedCase kRelayed[] = {
    {u"(r4) type 0 reaches the late mux", 0, 9, 0x7E57},
    {u"(r5) type 1 reaches the late mux", 1, 16, EfiError(0x7E58)},
};

VOID CheckRelayed(RecordRelayProtocol* Relay, RecordMuxPublisherReport* Mux, const RelayedCase& C) {
  UINTN Before = FaultCount();
  UINTN Calls = Mux->WriteCalls;
  Mux->Answer = C.Answer;
  EFI_STATUS Status = Relay->RelayRecord(Relay, Record, C.Type);
  Mux->Answer = EFI_SUCCESS;
  Expect(Status == C.Answer, C.Step, u"returned %lx, WriteRecord said %lx", Status, C.Answer);
  if (!Expect(Mux->WriteCalls == Calls + 1 && Calls < MaxReceivedRecords, C.Step, u"%u WriteRecord calls, expected 1",
              (UINT32)(Mux->WriteCalls - Calls)))
    return;
  const ReceivedRecord& R = Mux->Received[Calls];
  Expect(R.This == Mux->Mux, C.Step, u"This %p is not the published instance %p", R.This, Mux->Mux);
  Expect(R.Type == (RecordType)C.Type && R.Flag == 0 && R.Size == C.Size, C.Step, u"type %d, flag %u, size %lu",
         R.Type, (UINT32)R.Flag, R.Size);
  Expect(CompareMem(R.Bytes, Record, C.Size) == 0, C.Step, u"the bytes differ from the record");
  Expect(R.ResultGiven && R.ResultValue == 0, C.Step, u"result pointer missing or not preset to 0");
  StepDone(C.Step, Before);
}

VOID CheckRecordRelay() {
  RecordRelayProtocol* Relay = Locate<RecordRelayProtocol>(gRecordRelayProtocolGuid, u"(r1) RecordRelayProtocol");
  auto* Source = Locate<RecordSourceDoubleReport>(gRecordSourceDoubleReportGuid, u"(r1) record source double");
  auto* Mux = Locate<RecordMuxPublisherReport>(gRecordMuxPublisherReportGuid, u"(r1) mux publisher double");
  if (Relay == nullptr || Source == nullptr || Mux == nullptr) return;

  const CHAR16* Step = u"(r2) the relay read the record source at its start-up";
  UINTN Before = FaultCount();
  Expect(Source->EntriesHandedOut == SourceEntryCount && Source->GetEntryCalls == SourceEntryCount + 1, Step,
         u"GetEntry asked %u times for %u entries, expected %u for %u", (UINT32)Source->GetEntryCalls,
         (UINT32)Source->EntriesHandedOut, (UINT32)(SourceEntryCount + 1), (UINT32)SourceEntryCount);
  StepDone(Step, Before);

  Step = u"(r3) the mux was published after the relay started";
  Before = FaultCount();
  Expect(!EFI_ERROR(Mux->PublishStatus), Step, u"publishing failed: %lx", Mux->PublishStatus);
  Expect(Mux->RelayPresent, Step, u"RecordRelayProtocol was not there yet when the mux was published");
  // The relay's start-up found no mux, so the source's records went nowhere.
  Expect(Mux->WriteCalls == 0, Step, u"%u records reached the mux before any was relayed", (UINT32)Mux->WriteCalls);
  StepDone(Step, Before);

  for (const RelayedCase& C : kRelayed) CheckRelayed(Relay, Mux, C);
  Expect(Mux->OtherCalls == 0, u"mux slots", u"%u calls to slots other than WriteRecord", (UINT32)Mux->OtherCalls);
}

// The image must have come from the volume: no file system may hold a file of either name.
VOID CheckNoImageFiles() {
  const CHAR16* Step = u"(v0) no image file on any file system";
  UINTN Before = FaultCount();
  const UINT8* V = BtDoubleVersion;
  CHAR16 Names[2][40];
  const CHAR16* Extensions[2] = {u"bin", u"sfi"};
  for (UINTN N = 0; N < 2; ++N)
    UnicodeSPrint(Names[N], sizeof(Names[N]), u"\\%02X%02X%02X%02X%02X%02X%02X%02X%02X.%s", V[0], V[1], V[2], V[3], V[4],
                  V[5], V[6], V[7], V[8], Extensions[N]);
  EFI_HANDLE* Handles = nullptr;
  UINTN Count = 0;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles))) {
    for (UINTN I = 0; I < Count; ++I) {
      EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Fs = nullptr;
      EFI_FILE_PROTOCOL* Root = nullptr;
      if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiSimpleFileSystemProtocolGuid, (VOID**)&Fs))) continue;
      if (EFI_ERROR(Fs->OpenVolume(Fs, &Root))) continue;
      for (UINTN N = 0; N < 2; ++N) {
        EFI_FILE_PROTOCOL* File = nullptr;
        if (!EFI_ERROR(Root->Open(Root, &File, Names[N], EFI_FILE_MODE_READ, 0))) {
          Expect(false, Step, u"file system %u holds %s", (UINT32)I, Names[N]);
          File->Close(File);
        }
      }
      Root->Close(Root);
    }
    gBS->FreePool(Handles);
  }
  StepDone(Step, Before);
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  for (UINTN I = 0; I < sizeof(Record); ++I) Record[I] = (UINT8)(0xA0 + I);
  SetCheckName(u"DispatchCheck");
  CheckRecordRelay();
  CheckNoImageFiles();
  RunVantrelChecks();
  SayVerdict(u"DISPATCH-VERDICT");
  // The shell goes on with the script whatever this returns; the verdict line is the result.
  return EFI_SUCCESS;
}
