// What the PEI doubles and the PCD shim of the platform images leave in the HOB list for the
// boot application. Fixed-width fields only: 32-bit PEI writes them, 64-bit DXE reads them.
#pragma once

#include "Pi/PiHob.h"

// Test image only: the doubles' log, in the order things happened.
constexpr EFI_GUID gPeiDoubleReportHobGuid = {
    0x58C35614, 0x6581, 0x4539, {0xBE, 0x86, 0x53, 0x06, 0x78, 0xC4, 0x0E, 0xDB}};
// Both images: the PCD shim's own state, token 0xE0 included.
constexpr EFI_GUID gPcdShimHobGuid = {0xFB9A0DCF, 0x6439, 0x4E5A, {0xB7, 0x76, 0x3E, 0xCE, 0x43, 0xB6, 0x78, 0xEE}};

// The file GUIDs the doubles and the shim ship under, for the dispatch log.
constexpr EFI_GUID gPeiDoublesFileGuid = {0xBCCEA48E, 0x85E9, 0x4D7B, {0xB1, 0xB1, 0x4E, 0xA2, 0x97, 0xF6, 0x1B, 0x90}};
constexpr EFI_GUID gPcdShimFileGuid = {0xD5B2952E, 0x0696, 0x46EB, {0xA6, 0x57, 0x67, 0x91, 0x07, 0x48, 0x6E, 0x33}};

// The token the shim serves itself.
constexpr UINT32 ShimTokenNumber = 0xE0;

enum PeiEventKind : UINT32 {
  PeimStarted = 1,       // File, Name: the file the PEI core is about to start
  MessageSent = 2,       // A: channel | command << 8 | subcommand << 16; B: size; C: flags;
                         // D: the result byte as preset by the caller; Bytes: the first 8 bytes
  ByteRead = 3,          // A: index; D: the byte handed back
  ByteWritten = 4,       // A: index; D: the byte stored
  TriggerInstalled = 5,  // PadStepTriggerPpi installed (end of PEI)
  Stalled = 6,           // A: microseconds
  PcdGetBool = 7,        // A: token; D: the value handed back
  PcdSetBool = 8,        // A: token; D: the value stored
  StatusCode = 9,        // A: type; B: value; C: payload size (kept when a code carries no file)
};

struct PeiEvent {
  UINT32 Kind;
  UINT32 A, B, C, D;
  UINT8 Bytes[8];
  EFI_GUID File;
  CHAR8 Name[24];  // the file's user-interface name, cut short and always terminated
};
static_assert(sizeof(PeiEvent) == 68);

constexpr UINT32 PeiReportCapacity = 96;
constexpr UINT32 ByteStoreCapacity = 8;

struct PeiReport {
  UINT32 Count;              // events logged
  UINT32 Dropped;            // events that found the log full
  UINT32 RscRegisterStatus;  // the dispatch log's registration with the status-code router
  UINT32 PpiInstallStatus;   // MessageServicePpi, ByteStorePpi and the stall PPI
  UINT32 TriggerStatus;      // PadStepTriggerPpi, at the end of PEI
  UINT32 StoredBytes;        // ByteStorePpi: entries in use
  UINT32 StoreIndex[ByteStoreCapacity];
  UINT8 StoreValue[ByteStoreCapacity];
  PeiEvent Events[PeiReportCapacity];
};

struct PcdShimState {
  UINT32 OriginalPpi;      // the PCD PPI taken over
  UINT32 ReinstallStatus;  // ReInstallPpi's answer
  UINT32 Forwarded;        // calls handed to the original
  UINT32 GetBoolCalls;     // token 0xE0
  UINT32 SetBoolCalls;     // token 0xE0
  UINT32 Refused;          // other services asked for token 0xE0
  UINT8 BootFlagWasSet;    // token 0xE0's value
  UINT8 Reserved[7];
};
static_assert(sizeof(PcdShimState) == 32);

// The data of the first GUID-extension HOB named Name in the list that starts at HobList, or
// null. The walk stops at the end of the list and at a HOB too short to be one.
inline VOID* FindGuidHobData(VOID* HobList, const EFI_GUID& Name, UINT32* DataSize = nullptr) {
  auto* Hob = static_cast<UINT8*>(HobList);
  while (Hob != nullptr) {
    auto* Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER))
      return nullptr;
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      auto* Guid = reinterpret_cast<EFI_HOB_GUID_TYPE*>(Hob);
      const UINT8* A = reinterpret_cast<const UINT8*>(&Guid->Name);
      const UINT8* B = reinterpret_cast<const UINT8*>(&Name);
      bool Same = true;
      for (UINTN I = 0; I < sizeof(EFI_GUID); ++I) Same = Same && A[I] == B[I];
      if (Same) {
        if (DataSize != nullptr) *DataSize = Header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
        return Hob + sizeof(EFI_HOB_GUID_TYPE);
      }
    }
    Hob += Header->HobLength;
  }
  return nullptr;
}
