// Components around RecordRelayDxe that lie outside this system: the boot-services publisher of
// RecordMuxProtocol, a RecordSourceProtocol, and the RecordListHob contents a producer leaves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RecordMuxProtocol.h"
#include "RecordRelayProtocol.h"
#include "Uefi/UefiTables.h"

namespace emu {

class Platform;

struct WriteRecordCall {
  uint64_t Buffer;
  RecordType Type;
  uint8_t Flag;
  uint64_t Size;
  uint64_t Result;
  uint64_t ResultValue;        // what the 64-bit variable held when the call arrived
  std::vector<uint8_t> Bytes;  // the Size bytes at Buffer, read during the call
};

// Publishes RecordMuxProtocol in the boot-services database and records every WriteRecord.
class RecordMuxPublisher {
 public:
  explicit RecordMuxPublisher(Platform& Platform, std::string Name = "RecordMuxPublisher");
  EFI_STATUS Publish();
  EFI_STATUS Answer = EFI_SUCCESS;  // what WriteRecord returns
  std::vector<WriteRecordCall> Calls;

 private:
  struct Instance {
    RecordMuxProtocol Protocol;
    RecordMuxPublisher* Owner;
  };
  static EFI_STATUS EFIAPI WriteRecord(RecordMuxProtocol* This, UINT64 Buffer, RecordType Type, UINT8 Flag, UINT64 Size,
                                       UINT64 Result);
  static EFI_STATUS EFIAPI Unexpected1(RecordMuxProtocol*, UINT64, RecordType, UINT64, UINT64);
  static EFI_STATUS EFIAPI Unexpected2(RecordMuxProtocol*, RecordType, UINT64);
  static EFI_STATUS EFIAPI Unexpected3(RecordMuxProtocol*, RecordType, UINT64, UINT64);

  Platform& Platform_;
  std::string Name_;
  Instance Instance_;
  EFI_HANDLE Handle_ = nullptr;
};

// Serves a fixed list of entries through GetEntry: index 1 is the first entry; past the end it
// answers EndStatus. It records every index it is asked for.
class RecordSourceDouble {
 public:
  struct Entry {
    uint32_t Type;
    std::vector<uint8_t> Payload;  // up to 16 bytes
  };
  RecordSourceDouble(Platform& Platform, std::vector<Entry> Entries);
  EFI_STATUS Publish();
  std::vector<uint64_t> IndicesSeen;
  EFI_STATUS EndStatus = EFI_NOT_FOUND;

 private:
  struct Instance {
    RecordSourceProtocol Protocol;
    RecordSourceDouble* Owner;
  };
  static EFI_STATUS EFIAPI GetEntry(RecordSourceProtocol* This, UINT64* Index, SourceEntry** Entry);

  Platform& Platform_;
  std::vector<SourceEntry> Entries_;
  Instance Instance_;
  EFI_HANDLE Handle_ = nullptr;
};

// RecordListHob data: one 40-byte HobRecord per item.
struct HobRecordItem {
  uint32_t Type;
  uint16_t Category;
  std::vector<uint8_t> Payload;  // up to 32 bytes
};
std::vector<uint8_t> RecordListHobData(const std::vector<HobRecordItem>& Items);

}  // namespace emu
