// What the PEI doubles and the PCD shim of the platform images leave in the HOB list for the
// boot application. Fixed-width fields only: 32-bit PEI writes them, 64-bit DXE reads them.
#pragma once

#include "PcdShim.h"

// Test image only: the doubles' log, in the order things happened.
constexpr EFI_GUID gPeiDoubleReportHobGuid = {
    0x58C35614, 0x6581, 0x4539, {0xBE, 0x86, 0x53, 0x06, 0x78, 0xC4, 0x0E, 0xDB}};

// The file GUID the doubles ship under, for the dispatch log.
constexpr EFI_GUID gPeiDoublesFileGuid = {0xBCCEA48E, 0x85E9, 0x4D7B, {0xB1, 0xB1, 0x4E, 0xA2, 0x97, 0xF6, 0x1B, 0x90}};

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
  VariableRead = 10,     // GetVariable: A: data size passed in; B: status; C: size handed back;
                         // D: 1 when attributes were asked for; Bytes: "Setup" bytes 0x1259,
                         // 0x125A and 0x1260 as handed back (0xEE where the data holds none);
                         // Name: the variable's name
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
  UINT32 VariablePpiStatus;  // taking the read-only variable PPI over, to log reads of "Setup"
  UINT32 OriginalVariablePpi;
  UINT32 StoreIndex[ByteStoreCapacity];
  UINT8 StoreValue[ByteStoreCapacity];
  PeiEvent Events[PeiReportCapacity];
};

// Test image only: the PEI core's module starts from before permanent memory on, as the witness
// that runs from the a priori file saw them (XipWitness.cpp).
constexpr EFI_GUID gXipWitnessHobGuid = {0x6A0E3C71, 0x2F4D, 0x4B8A, {0x9C, 0x15, 0x7D, 0x2E, 0x48, 0xB1, 0x03, 0x5F}};
constexpr UINT32 XipWitnessCapacity = 48;
constexpr UINT32 XipNoMemoryYet = 0xFFFFFFFF;

struct XipWitnessReport {
  UINT32 RegisterStatus;  // its registration with the status-code router
  UINT32 NotifyStatus;    // its notification of permanent memory
  UINT32 Count;           // starts logged
  UINT32 Dropped;         // starts that found the log full
  UINT32 MemoryAt;        // starts logged when permanent memory was installed; XipNoMemoryYet before
  UINT32 Files[XipWitnessCapacity];  // each started file's handle: the address of its header
};

// Test image only: who called the PCD PPI through the shim (PcdShimReports.cpp). One entry per
// call site, PPI slot and token: the return address into the caller, the slot's index in the PPI,
// the token (0 where the service takes none) and how many calls came that way.
constexpr EFI_GUID gPcdCallerReportHobGuid = {0xCB62E41C, 0x611A, 0x40E5, {0x92, 0x7E, 0x70, 0x4A, 0x51, 0x66, 0x03, 0xEB}};
constexpr UINT32 PcdCallerCapacity = 32;

struct PcdCallerEntry {
  UINT32 Caller;
  UINT32 Slot;
  UINT32 Token;
  UINT32 Count;
};

struct PcdCallerReport {
  UINT32 Count;    // entries in use
  UINT32 Dropped;  // calls of a site, slot and token that found the table full
  PcdCallerEntry Entries[PcdCallerCapacity];
};
