// SMM drivers outside this system that the SMM modules meet: providers of
// RecordProviderProtocol, which answer chosen statuses and record every call they get.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RecordMuxProtocol.h"
#include "Uefi/UefiTypes.h"

namespace emu {

class Platform;

struct ProviderCall {
  int Slot;         // 0 WriteRecord, 1 Operation1, 2 Operation2, 3 Operation3
  RecordType Type;
  uint64_t Values[3];  // the 64-bit arguments in order, unused ones 0
  uint8_t Flag;        // WriteRecord's 8-bit flag
  uint64_t Order;      // position among the calls of every provider
};

class RecordProviderDouble {
 public:
  RecordProviderDouble(Platform& Platform, std::string Name);
  // Installs RecordProviderProtocol on a new SMM handle, as the provider's driver does at its
  // entry. Without an interface the handle carries a null interface pointer.
  EFI_STATUS Publish(bool WithInterface = true);

  EFI_STATUS Answer = EFI_NOT_FOUND;
  std::function<void()> DuringNextCall;  // runs once, inside the next call, before it answers
  std::vector<ProviderCall> Calls;
  EFI_HANDLE Handle = nullptr;
  const std::string& Name() const { return Name_; }
  RecordMuxProtocol* Interface() { return &Instance_.Protocol; }

 private:
  struct Instance {
    RecordMuxProtocol Protocol;
    RecordProviderDouble* Owner;
  };
  EFI_STATUS Record(ProviderCall Call);
  static EFI_STATUS EFIAPI WriteRecord(RecordMuxProtocol* This, UINT64 Buffer, RecordType Type, UINT8 Flag, UINT64 Size,
                                       UINT64 Result);
  static EFI_STATUS EFIAPI Operation1(RecordMuxProtocol* This, UINT64 Value1, RecordType Type, UINT64 Value2,
                                      UINT64 Value3);
  static EFI_STATUS EFIAPI Operation2(RecordMuxProtocol* This, RecordType Type, UINT64 Value);
  static EFI_STATUS EFIAPI Operation3(RecordMuxProtocol* This, RecordType Type, UINT64 Value1, UINT64 Value2);

  Platform& Platform_;
  std::string Name_;
  Instance Instance_;
};

}  // namespace emu
