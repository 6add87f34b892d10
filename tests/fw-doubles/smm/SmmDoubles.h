// What the SMM doubles of the platform test image and the boot application's SMM checks share:
// the providers' answers, the log of provider calls and the SMM communication message of the
// mux test driver.
#pragma once

#include "RecordMuxProtocol.h"

// Handler type of the mux test driver's SMI handler (the header GUID of its messages).
constexpr EFI_GUID gSmmMuxTestCommGuid = {0xBB48FC04, 0xC8BA, 0x4270, {0x80, 0x5F, 0x96, 0xED, 0x50, 0xB1, 0x23, 0x35}};
// SMM database: the ProviderAskLog where the provider doubles note each call. The first double
// to start installs it, so no double depends on where the others sit in the volume.
constexpr EFI_GUID gProviderAskLogProtocolGuid = {0x10864EC7, 0x8336, 0x40F9, {0x91, 0xE4, 0x0D, 0xE8, 0x1D, 0x11, 0xFF, 0x15}};

constexpr UINTN ProviderDoubleCount = 4;
constexpr UINT8 FirstProviderId = 'A';
// What each provider double answers, by slot (WriteRecord, Operation1, Operation2, Operation3).
// A and B start before the mux, C and D after it. Consulted last-installed first, they show a
// call that passes every EFI_NOT_FOUND on to the end (WriteRecord), an error that stops the
// walk (Operation1), nobody answering (Operation2) and a warning taken at once (Operation3).
constexpr EFI_STATUS ProviderAnswers[ProviderDoubleCount][4] = {
    /* A */ {EFI_SUCCESS, EFI_SUCCESS, EFI_NOT_FOUND, EFI_SUCCESS},
    /* B */ {EFI_NOT_FOUND, EFI_UNSUPPORTED, EFI_NOT_FOUND, EFI_NOT_FOUND},
    /* C */ {EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_NOT_FOUND},
    /* D */ {EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_WARN_WRITE_FAILURE},
};
constexpr bool ProviderIsLate(UINT8 Id) { return Id >= FirstProviderId + 2; }

// One provider call as the provider saw it. Args holds the 64-bit arguments in call order
// (WriteRecord: buffer, size, result; Operation1: its three values; Operation2: one; Operation3: two).
struct ProviderAsk {
  UINT8 ProviderId;
  UINT8 Slot;
  UINT8 Flag;  // WriteRecord's 8-bit flag; 0 for the others
  UINT8 Reserved;
  INT32 Type;
  UINT64 Args[3];
};
static_assert(sizeof(ProviderAsk) == 32);

constexpr UINTN MaxAsks = 8;
struct ProviderAskLog {
  UINT32 Count;  // every call counts; the first MaxAsks are kept
  UINT32 Reserved;
  ProviderAsk Asks[MaxAsks];
};

// What a provider double saw of the mux while it started.
struct ProviderStart {
  BOOLEAN MuxAtEntry;  // RecordMuxProtocol was in the SMM database when the driver started
  UINT8 EntryProbeAskCount;
  UINT8 EntryProbeAsked[6];  // ids of the providers that the entry probe reached, in order
  // Late doubles call the mux's WriteRecord once at entry, before installing themselves.
  EFI_STATUS EntryProbe;
  // Early doubles call it from their notification of the mux's installation.
  EFI_STATUS NotifyProbe;
};

// A provider double's interface: the four slots, then what it keeps of its own.
constexpr UINT32 ProviderDoubleSignature = 0x4C425044;  // "DPBL"
struct ProviderDouble {
  RecordMuxProtocol Slots;
  UINT32 Signature;
  UINT8 Id;
  UINT8 Reserved[3];
  ProviderStart Start;  // probes that did not run hold EFI_NOT_STARTED
};

// One mux call the checks ask for, and what came of it.
struct MuxOp {
  UINT32 Slot;
  INT32 Type;
  UINT8 Flag;
  UINT8 Reserved[7];
  UINT64 Args[3];
};
struct MuxOpResult {
  EFI_STATUS Status;
  UINT32 AskCount;
  UINT32 Reserved;
  ProviderAsk Asks[MaxAsks];
};
struct ProviderReport {
  UINT8 Id;  // 0 for a RecordProviderProtocol instance that is not one of the doubles
  UINT8 Reserved[7];
  ProviderStart Start;
};

constexpr UINT32 SmmMuxTestSignature = 0x54584D53;  // "SMXT"
constexpr UINTN MaxMuxOps = 8;
constexpr UINTN MaxReportedProviders = 8;
// The message in the communication buffer. The checks fill the request part; the driver
// answers in the rest.
struct SmmMuxTestMessage {
  UINT32 Signature;
  UINT32 OpCount;
  MuxOp Ops[MaxMuxOps];
  // Answer.
  EFI_STATUS Result;             // EFI_SUCCESS once the ops ran; else why they did not
  UINT32 MuxHandleCount;         // RecordMuxProtocol handles in the SMM database
  UINT32 ProviderCount;          // RecordProviderProtocol handles, in SmmLocateHandle's order
  ProviderReport Providers[MaxReportedProviders];
  MuxOpResult Results[MaxMuxOps];
};
