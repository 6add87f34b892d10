// What the DXE record doubles publish for the checks that run after them: a test-only protocol
// on each double's image handle with what the double handed out or received.
#pragma once

#include "RecordMuxProtocol.h"
#include "Uefi/UefiTypes.h"

constexpr EFI_GUID gRecordSourceDoubleReportGuid = {0x2D4288AE, 0xE807, 0x4524, {0xAD, 0xA5, 0x31, 0xAE, 0x05, 0x60, 0x98, 0xB4}};
constexpr EFI_GUID gRecordMuxPublisherReportGuid = {0xD7B43B48, 0x70AA, 0x4023, {0xB3, 0xEE, 0x2B, 0xA6, 0xF2, 0xD5, 0xCC, 0x33}};

// The record source hands out SourceEntryCount entries, indices 1 to SourceEntryCount, and
// refuses the index after them.
constexpr UINTN SourceEntryCount = 2;

struct RecordSourceDoubleReport {
  UINTN GetEntryCalls;
  UINTN EntriesHandedOut;
};

// One WriteRecord call as the mux saw it; the caller's buffer is gone once the call returns.
struct ReceivedRecord {
  RecordMuxProtocol* This;
  RecordType Type;
  UINT8 Flag;
  UINT64 Size;
  BOOLEAN ResultGiven;  // a result pointer came with the call
  UINT64 ResultValue;   // what it pointed to during the call
  UINT8 Bytes[16];      // the first min(Size, 16) bytes of the record
};

constexpr UINTN MaxReceivedRecords = 16;

struct RecordMuxPublisherReport {
  RecordMuxProtocol* Mux;        // the published instance
  EFI_STATUS PublishStatus;      // of its installation
  BOOLEAN RelayPresent;          // RecordRelayProtocol was installed when the mux was published
  EFI_STATUS Answer;             // what WriteRecord returns; a check may change it
  UINTN WriteCalls;              // all of them, also those past MaxReceivedRecords
  UINTN OtherCalls;              // calls of the three other slots
  ReceivedRecord Received[MaxReceivedRecords];
};
