// RelayCheck: drives RecordRelayDxe, loaded into real firmware beforehand, through the firmware's
// own protocol database. One line per step, then the verdict line that run-ovmf.sh looks for.
#include "Library/BaseLib.h"
#include "Library/UefiGlobals.h"
#include "CheckReport.h"
#include "Protocol/SimpleTextOut.h"
#include "RecordMuxProtocol.h"
#include "RecordRelayProtocol.h"

namespace {

// What one WriteRecord call handed over, taken during the call: the relay's copy lives on its
// stack and is gone once RelayRecord returns.
struct WriteCall {
  RecordMuxProtocol* This;
  UINT64 Buffer;
  RecordType Type;
  UINT8 Flag;
  UINT64 Size;
  UINT64 Result;
  UINT64 ResultValue;  // *Result at call time, when Result is non-null
  UINT8 Bytes[16];     // the first min(Size, 16) bytes at Buffer
};

RecordMuxProtocol Recorder;
EFI_HANDLE RecorderHandle;
WriteCall LastWrite;
UINTN WriteCalls;
UINTN OtherCalls;  // the relay has no business with the other three slots
EFI_STATUS RecorderAnswer;

EFI_STATUS EFIAPI RecordWrite(RecordMuxProtocol* This, UINT64 Buffer, RecordType Type, UINT8 Flag, UINT64 Size,
                              UINT64 Result) {
  ++WriteCalls;
  ZeroMem(&LastWrite, sizeof(LastWrite));
  LastWrite.This = This;
  LastWrite.Buffer = Buffer;
  LastWrite.Type = Type;
  LastWrite.Flag = Flag;
  LastWrite.Size = Size;
  LastWrite.Result = Result;
  if (Result != 0) LastWrite.ResultValue = *(const UINT64*)(UINTN)Result;
  if (Buffer != 0) CopyMem(LastWrite.Bytes, (const VOID*)(UINTN)Buffer, Size < 16 ? Size : 16);
  return RecorderAnswer;
}

EFI_STATUS EFIAPI UnexpectedOperation1(RecordMuxProtocol*, UINT64, RecordType, UINT64, UINT64) {
  ++OtherCalls;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnexpectedOperation2(RecordMuxProtocol*, RecordType, UINT64) {
  ++OtherCalls;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnexpectedOperation3(RecordMuxProtocol*, RecordType, UINT64, UINT64) {
  ++OtherCalls;
  return EFI_UNSUPPORTED;
}

UINT8 Source[32];  // the caller's record, a pattern no stack garbage resembles

struct RelayedCase {
  const CHAR16* Step;
  UINT32 Type;
  UINT64 Size;
  EFI_STATUS Answer;  // what the recorder returns; the relay must hand it back unchanged
};
constexpr RelayedCase kRelayed[] = {
    {u"(d) type 0", 0, 9, 0x7E57},
    {u"(e) type 1", 1, 16, EfiError(0x7E58)},
};

VOID CheckRelayed(RecordRelayProtocol* Relay, const RelayedCase& C) {
  UINTN Before = FaultCount();
  WriteCalls = 0;
  RecorderAnswer = C.Answer;
  EFI_STATUS Status = Relay->RelayRecord(Relay, Source, C.Type);
  Expect(Status == C.Answer, C.Step, u"returned %lx, WriteRecord said %lx", Status, C.Answer);
  if (!Expect(WriteCalls == 1, C.Step, u"%lu WriteRecord calls, expected 1", (UINT64)WriteCalls)) return;
  const WriteCall& W = LastWrite;
  Expect(W.This == &Recorder, C.Step, u"This %p is not the installed instance %p", W.This, &Recorder);
  Expect(W.Type == (RecordType)C.Type, C.Step, u"type %d", W.Type);
  Expect(W.Flag == 0, C.Step, u"flag %u", (UINT32)W.Flag);
  Expect(W.Size == C.Size, C.Step, u"size %lu, expected %lu", W.Size, C.Size);
  UINT64 From = (UINT64)(UINTN)Source;
  bool Copied = W.Buffer != 0 && (W.Buffer < From || W.Buffer >= From + sizeof(Source));
  Expect(Copied, C.Step, u"buffer %lx is not a copy of the caller's %lx", W.Buffer, From);
  Expect(CompareMem(W.Bytes, Source, C.Size) == 0, C.Step, u"copied bytes differ from the source");
  Expect(W.Result != 0, C.Step, u"null result pointer");
  Expect(W.ResultValue == 0, C.Step, u"result preset %lx, expected 0", W.ResultValue);
  StepDone(C.Step, Before);
}

constexpr UINT32 kIgnoredTypes[] = {2, 0xFFFFFFFF};

// The steps run in order; a step that leaves nothing for the later ones to work on ends the run.
VOID RunChecks() {
  const CHAR16* Step = u"(a) locate RecordRelayProtocol";
  UINTN Before = FaultCount();
  RecordRelayProtocol* Relay = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gRecordRelayProtocolGuid, nullptr, (VOID**)&Relay);
  if (!Expect(!EFI_ERROR(Status) && Relay != nullptr && Relay->RelayRecord != nullptr, Step,
              u"status %lx, interface %p", Status, Relay))
    return;
  StepDone(Step, Before);

  Step = u"(b) no mux yet";
  Before = FaultCount();
  VOID* Existing = nullptr;
  Status = gBS->LocateProtocol(&gRecordMuxProtocolGuid, nullptr, &Existing);
  if (!Expect(EFI_ERROR(Status), Step, u"a RecordMuxProtocol is already installed")) return;
  Status = Relay->RelayRecord(Relay, Source, 0);
  Expect(Status == EFI_DEVICE_ERROR, Step, u"type 0 returned %lx, expected %lx", Status, EFI_DEVICE_ERROR);
  StepDone(Step, Before);

  // Installing the mux signals the relay's protocol notify; it runs at TPL_CALLBACK as soon as
  // the core drops back to our TPL, before InstallProtocolInterface returns.
  Step = u"(c) install mux";
  Before = FaultCount();
  Status = gBS->InstallProtocolInterface(&RecorderHandle, &gRecordMuxProtocolGuid, EFI_NATIVE_INTERFACE, &Recorder);
  if (!Expect(!EFI_ERROR(Status), Step, u"status %lx", Status)) return;
  StepDone(Step, Before);

  for (const RelayedCase& C : kRelayed) CheckRelayed(Relay, C);

  Step = u"(f) other types";
  Before = FaultCount();
  for (UINT32 Type : kIgnoredTypes) {
    WriteCalls = 0;
    RecorderAnswer = EFI_ABORTED;
    Status = Relay->RelayRecord(Relay, Source, Type);
    Expect(Status == EFI_SUCCESS && WriteCalls == 0, Step, u"type %x: status %lx, %lu WriteRecord calls", Type, Status,
           (UINT64)WriteCalls);
  }
  StepDone(Step, Before);

  Expect(OtherCalls == 0, u"mux slots", u"%lu calls to slots other than WriteRecord", (UINT64)OtherCalls);
  // The recorder's code goes away with this image.
  gBS->UninstallProtocolInterface(RecorderHandle, &gRecordMuxProtocolGuid, &Recorder);
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  for (UINTN I = 0; I < sizeof(Source); ++I) Source[I] = (UINT8)(0xA0 + I);
  Recorder.WriteRecord = RecordWrite;
  Recorder.Operation1 = UnexpectedOperation1;
  Recorder.Operation2 = UnexpectedOperation2;
  Recorder.Operation3 = UnexpectedOperation3;

  SetCheckName(u"RelayCheck");
  RunChecks();
  SayVerdict(u"RECORDRELAY-VERDICT");
  // The shell goes on with the script whatever this returns; the verdict line is the result.
  return EFI_SUCCESS;
}
