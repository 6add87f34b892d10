// RecordRelayProtocol: published by RecordRelayDxe, with the HOB and record-source formats it reads.
#pragma once

#include "Uefi/UefiTypes.h"

constexpr EFI_GUID gRecordRelayProtocolGuid = {0x17DA10B0, 0x71CA, 0x4A5E, {0xA9, 0xB8, 0xCB, 0x55, 0xA5, 0x89, 0x40, 0x8A}};
constexpr EFI_GUID gRecordListHobGuid = {0x5A2B453C, 0x9B4A, 0x3B4B, {0xB5, 0x12, 0x52, 0x9A, 0x42, 0xB4, 0x79, 0x23}};
constexpr EFI_GUID gRecordSourceProtocolGuid = {0x34C719A3, 0x525A, 0x9AAB, {0xC8, 0xAC, 0xBD, 0x7E, 0x6D, 0x5B, 0xC3, 0x4A}};

struct RecordRelayProtocol;
using RelayRecordFn = EFI_STATUS(EFIAPI*)(RecordRelayProtocol* This, const VOID* Data, UINT32 Type);

struct RecordRelayProtocol {
  RelayRecordFn RelayRecord;
};

// One entry of the RecordListHob data; the list ends at the first Category above 10.
struct HobRecord {
  UINT8 Payload[32];
  UINT32 Type;
  UINT16 Category;
  UINT16 Reserved;
};
static_assert(sizeof(HobRecord) == 40);
static_assert(__builtin_offsetof(HobRecord, Type) == 32 && __builtin_offsetof(HobRecord, Category) == 36);
constexpr UINT16 HobRecordLastCategory = 10;

// What GetEntry hands back: the type at byte 16 and the payload at byte 24.
struct SourceEntry {
  UINT8 Unread0[16];
  UINT32 Type;
  UINT8 Unread1[4];
  UINT8 Payload[16];
};
static_assert(__builtin_offsetof(SourceEntry, Type) == 16 && __builtin_offsetof(SourceEntry, Payload) == 24);

struct RecordSourceProtocol {
  VOID* Reserved;  // first pointer-sized field, not used by the relay
  EFI_STATUS(EFIAPI* GetEntry)(RecordSourceProtocol* This, UINT64* Index, SourceEntry** Entry);
};
static_assert(__builtin_offsetof(RecordSourceProtocol, GetEntry) == sizeof(void*));
