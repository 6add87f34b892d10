// RecordMuxPublisher: a DXE driver standing in for the component that publishes RecordMuxProtocol
// in the boot-services database. Its dependency expression makes the dispatcher start it only
// after RecordRelayProtocol exists, so the mux always arrives after the relay started, and it
// keeps every WriteRecord call for the checks (RecordDoubleReports.h).
#include "Library/BaseLib.h"
#include "Library/UefiGlobals.h"
#include "RecordDoubleReports.h"
#include "RecordRelayProtocol.h"

namespace {

RecordMuxProtocol Mux;
RecordMuxPublisherReport Report;

EFI_STATUS EFIAPI WriteRecord(RecordMuxProtocol* This, UINT64 Buffer, RecordType Type, UINT8 Flag, UINT64 Size,
                              UINT64 Result) {
  if (Report.WriteCalls < MaxReceivedRecords) {
    ReceivedRecord& R = Report.Received[Report.WriteCalls];
    R.This = This;
    R.Type = Type;
    R.Flag = Flag;
    R.Size = Size;
    R.ResultGiven = Result != 0;
    if (Result != 0) R.ResultValue = *(const UINT64*)(UINTN)Result;
    if (Buffer != 0) CopyMem(R.Bytes, (const VOID*)(UINTN)Buffer, Size < sizeof(R.Bytes) ? Size : sizeof(R.Bytes));
  }
  ++Report.WriteCalls;
  return Report.Answer;
}

EFI_STATUS EFIAPI Operation1(RecordMuxProtocol*, UINT64, RecordType, UINT64, UINT64) {
  ++Report.OtherCalls;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Operation2(RecordMuxProtocol*, RecordType, UINT64) {
  ++Report.OtherCalls;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Operation3(RecordMuxProtocol*, RecordType, UINT64, UINT64) {
  ++Report.OtherCalls;
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  Mux = {WriteRecord, Operation1, Operation2, Operation3};
  Report.Mux = &Mux;
  Report.Answer = EFI_SUCCESS;
  VOID* Relay = nullptr;
  Report.RelayPresent = !EFI_ERROR(gBS->LocateProtocol(&gRecordRelayProtocolGuid, nullptr, &Relay));
  EFI_STATUS Status = gBS->InstallProtocolInterface(&ImageHandle, &gRecordMuxPublisherReportGuid, EFI_NATIVE_INTERFACE,
                                                    &Report);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Handle = nullptr;
  Report.PublishStatus = gBS->InstallProtocolInterface(&Handle, &gRecordMuxProtocolGuid, EFI_NATIVE_INTERFACE, &Mux);
  return EFI_SUCCESS;  // the report stays for the check either way
}
