// RecordMuxProtocol: the record interface that SmmProviderMux publishes in SMM and that
// RecordRelayDxe reaches through the boot-services database. Providers of
// RecordProviderProtocol begin with the same four slots.
#pragma once

#include "Uefi/UefiTypes.h"

constexpr EFI_GUID gRecordMuxProtocolGuid = {0x59D02FCD, 0x9233, 0x4D34, {0xBC, 0xFE, 0x87, 0xCA, 0x81, 0xD3, 0xDD, 0xA7}};
constexpr EFI_GUID gRecordProviderProtocolGuid = {0x16D11030, 0x71BA, 0x4E5E, {0xA9, 0xF9, 0xB4, 0x75, 0xA5, 0x49, 0x04, 0x8A}};
constexpr EFI_GUID gSmmMuxReadyProtocolGuid = {0xA4223CF1, 0x6B27, 0x4994, {0x8F, 0xCB, 0xA3, 0xA2, 0x79, 0xC0, 0x4E, 0x81}};

// Signed 32-bit; the valid values are 0 to MaxRecordTypes - 1 and carry no meaning here.
using RecordType = INT32;
constexpr RecordType MaxRecordTypes = 5;
static_assert(sizeof(RecordType) == 4);

struct RecordMuxProtocol;

using RecordWriteRecordFn = EFI_STATUS(EFIAPI*)(RecordMuxProtocol* This, UINT64 Buffer, RecordType Type, UINT8 Flag,
                                               UINT64 Size, UINT64 Result);
using RecordOperation1Fn = EFI_STATUS(EFIAPI*)(RecordMuxProtocol* This, UINT64 Value1, RecordType Type, UINT64 Value2,
                                              UINT64 Value3);
using RecordOperation2Fn = EFI_STATUS(EFIAPI*)(RecordMuxProtocol* This, RecordType Type, UINT64 Value);
using RecordOperation3Fn = EFI_STATUS(EFIAPI*)(RecordMuxProtocol* This, RecordType Type, UINT64 Value1,
                                              UINT64 Value2);

struct RecordMuxProtocol {
  RecordWriteRecordFn WriteRecord;
  RecordOperation1Fn Operation1;
  RecordOperation2Fn Operation2;
  RecordOperation3Fn Operation3;
};
static_assert(sizeof(RecordMuxProtocol) == 4 * sizeof(void*));
