// PlatformCheck: the boot application of the platform test image (\EFI\BOOT\BOOTX64.EFI on the
// FAT drive, started by BDS). It judges the three phases from what they left behind:
//  - PEI: the doubles' report HOB and the PCD shim's HOB, against what this machine answers at
//    the registers the modules read; the XIP witness's HOB and RootPortMulticastPei's file in the
//    PEI volume, for the module that runs in place before memory;
//  - DXE: RecordRelayDxe's protocol and the records the mux publisher double received, and the
//    controller double that Vantrel provisioned from the image's own firmware file and handed
//    back at the ReadyToBoot that BDS signalled before starting this application;
//  - SMM: RunSmmChecks (SmmChecks.h).
// A fresh variable store has no "Setup" variable: the first boot checks the PEI steps that run
// without it, writes one that enables every step and restarts. The second boot checks all
// three phases, prints the verdict and powers off.
#include "BaseImage.h"
#include "CheckReport.h"
#include "Library/BaseLib.h"
#include "Library/IoLib.h"
#include "Library/UefiGlobals.h"
#include "PcdCallers.h"
#include "PeiReport.h"
#include "RecordDoubleReports.h"
#include "RecordRelayProtocol.h"
#include "SmmChecks.h"
#include "VantrelChecks.h"

namespace {

constexpr EFI_GUID SetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr UINTN SetupSize = 0x126A;
constexpr UINTN PadSettingAt[2] = {0x1259, 0x125A};
constexpr UINTN FlagActionsAt = 0x1260;
// The second boot drives the first pad high and the second low, with the flag actions enabled.
constexpr UINT8 PadSetting[2] = {1, 0};

constexpr UINT32 FlagIndex = 0x1238;
const UINT8 FlagMessage[8] = {0x01, 0x04, 0x05, 0xB0, 0x6F, 0x00, 0xFF, 0xFF};
constexpr UINT32 FlagMessageRoute = 4 | 0 << 8 | 2 << 16;  // channel 4, command 0, subcommand 2

// What this machine answers where the PEI modules look, read again now: on QEMU's q35 nothing
// decodes these addresses in either phase, so what reads back now is what the modules read.
struct Hardware {
  UINT8 Port406;
  UINT32 Status1020;
  UINT32 Status1810;
  UINT16 PchDeviceId;   // 0:31:0 through the window the modules assume at 0xE0000000
  UINT16 Vendor010;     // 0:1:0, the multicast's last target
  UINT32 PadOwners;     // GPP_H's pad-ownership register in the sideband window
  UINT32 PciExBar;      // where the machine really decodes PCI configuration (0:0:0 offset 0x60)
  bool Flag() const { return (Port406 & 1) != 0; }
  bool MessageBit() const { return (Status1020 & 0x4000) != 0; }
};

UINT32 PciConfigRead32(UINT32 Device, UINT32 Function, UINT32 Offset) {
  IoWrite32(0xCF8, 0x80000000u | Device << 11 | Function << 8 | Offset);
  return IoRead32(0xCFC);
}

Hardware ReadHardware() {
  Hardware H{};
  H.Port406 = IoRead8(0x406);
  H.Status1020 = MmioRead32(0xFE001020);
  H.Status1810 = MmioRead32(0xFE001810);
  H.PchDeviceId = MmioRead16(0xE00F8002);
  H.Vendor010 = MmioRead16(0xE0008000);
  H.PadOwners = MmioRead32(0xFD6B0034);
  H.PciExBar = PciConfigRead32(0, 0, 0x60);
  return H;
}

const CHAR16* KindName(UINT32 Kind) {
  switch (Kind) {
    case PeimStarted: return u"start";
    case MessageSent: return u"MessageServicePpi";
    case ByteRead: return u"ByteStorePpi read";
    case ByteWritten: return u"ByteStorePpi write";
    case TriggerInstalled: return u"PadStepTriggerPpi installed";
    case Stalled: return u"Stall";
    case PcdGetBool: return u"PCD GetBool";
    case PcdSetBool: return u"PCD SetBool";
    case VariableRead: return u"GetVariable Setup";
    default: return u"status code";
  }
}

VOID SayEvent(const PeiEvent& E) {
  switch (E.Kind) {
    case PeimStarted: Say(u"  PEI core starts %a", E.Name); break;
    case MessageSent:
      Say(u"    %s (%u, %u, %u) %02x %02x %02x %02x %02x %02x %02x %02x size %u flags %u result preset %u",
          KindName(E.Kind), E.A & 0xFF, (E.A >> 8) & 0xFF, E.A >> 16, E.Bytes[0], E.Bytes[1], E.Bytes[2], E.Bytes[3],
          E.Bytes[4], E.Bytes[5], E.Bytes[6], E.Bytes[7], E.B, E.C, E.D);
      break;
    case StatusCode: Say(u"    status code type %x value %x (%u bytes)", E.A, E.B, E.C); break;
    case TriggerInstalled: Say(u"  %s", KindName(E.Kind)); break;
    case VariableRead:
      Say(u"    %s \"%a\" size %x -> status %x, size %x, attributes asked %u; bytes 0x1259 %02x, 0x125A %02x, 0x1260 %02x",
          KindName(E.Kind), E.Name, E.A, E.B, E.C, E.D, E.Bytes[0], E.Bytes[1], E.Bytes[2]);
      break;
    default: Say(u"    %s [%x] %u", KindName(E.Kind), E.A, E.D); break;
  }
}

bool NameIs(const PeiEvent& E, const char* Name) {
  UINTN I = 0;
  for (; Name[I] != 0; ++I)
    if (E.Name[I] != Name[I]) return false;
  return E.Name[I] == 0;
}

// Index of the one start of Name in the log; Count when it started never or more than once.
UINT32 StartOf(const PeiReport& R, const char* Name, const CHAR16* Step) {
  UINT32 Found = R.Count, Starts = 0;
  for (UINT32 I = 0; I < R.Count; ++I)
    if (R.Events[I].Kind == PeimStarted && NameIs(R.Events[I], Name)) {
      Found = I;
      ++Starts;
    }
  if (!Expect(Starts == 1, Step, u"%a started %u times", Name, Starts)) return R.Count;
  return Found;
}

struct Call {
  UINT32 Kind, A, D;
  UINT32 B = 0;  // GetVariable: the status handed back
};

bool IsModuleCall(UINT32 Kind) {
  return Kind == MessageSent || Kind == ByteRead || Kind == ByteWritten || Kind == PcdGetBool || Kind == PcdSetBool ||
         Kind == VariableRead;
}

constexpr UINT32 NotFound32 = 0x8000000E;  // EFI_NOT_FOUND as 32-bit PEI returns it

// A read of "Setup" as SetupOptionsPei makes it: 0x126A bytes asked for, no attributes; found on
// the second boot, not on the first.
Call SetupRead(bool WithSetup) { return {VariableRead, (UINT32)SetupSize, 0, WithSetup ? 0u : NotFound32}; }

// What SetupOptionsPei asks of the doubles and the shim, in order, during its entry (the stall
// PPI is already there, so the latch runs inside its NotifyPpi call).
UINT32 ExpectedCalls(const Hardware& H, bool WithSetup, Call* Out) {
  UINT32 N = 0;
  Out[N++] = {PcdSetBool, ShimTokenNumber, H.Flag()};
  Out[N++] = SetupRead(WithSetup);
  if (WithSetup && H.MessageBit()) {
    Out[N++] = {PcdGetBool, ShimTokenNumber, H.Flag()};
    if (H.Flag()) Out[N++] = {MessageSent, FlagMessageRoute, 0};
  }
  Out[N++] = {ByteRead, FlagIndex, 0};
  Out[N++] = SetupRead(WithSetup);
  if (WithSetup) {
    Out[N++] = {PcdGetBool, ShimTokenNumber, H.Flag()};
    Out[N++] = {ByteWritten, FlagIndex, H.Flag()};
  }
  return N;
}

// Compares the module calls logged in [From, To) with Want; reports under Step.
VOID CompareCalls(const PeiReport& R, UINT32 From, UINT32 To, const Call* Want, UINT32 Wanted, const CHAR16* Step) {
  UINT32 Seen = 0;
  for (UINT32 I = From; I < To; ++I) {
    const PeiEvent& E = R.Events[I];
    if (!IsModuleCall(E.Kind)) continue;
    if (!Expect(Seen < Wanted, Step, u"unexpected %s [%x] %u", KindName(E.Kind), E.A, E.D)) continue;
    const Call& W = Want[Seen++];
    if (!Expect(E.Kind == W.Kind && E.A == W.A && E.D == W.D && (E.Kind != VariableRead || E.B == W.B), Step,
                u"call %u is %s [%x] %u (status %x), expected %s [%x] %u (status %x)", Seen, KindName(E.Kind), E.A, E.D,
                E.Kind == VariableRead ? E.B : 0, KindName(W.Kind), W.A, W.D, W.B))
      continue;
    if (E.Kind == MessageSent)
      Expect(E.B == sizeof(FlagMessage) && E.C == 0 && CompareMem(E.Bytes, FlagMessage, sizeof(FlagMessage)) == 0, Step,
             u"message of %u bytes, flags %u, differs from the flag message", E.B, E.C);
    if (E.Kind == VariableRead && W.B == 0)
      Expect(E.C == SetupSize && E.Bytes[0] == PadSetting[0] && E.Bytes[1] == PadSetting[1] && E.Bytes[2] == 1, Step,
             u"Setup read handed back %x bytes: %02x %02x %02x at 0x1259, 0x125A, 0x1260", E.C, E.Bytes[0], E.Bytes[1],
             E.Bytes[2]);
    if (E.Kind == VariableRead && W.B != 0)
      Expect(E.Bytes[0] == 0xEE && E.Bytes[1] == 0xEE && E.Bytes[2] == 0xEE, Step, u"a failed Setup read handed back data");
  }
  Expect(Seen == Wanted, Step, u"%u of %u expected calls arrived", Seen, Wanted);
}

// Headers a walk from the list's start visits to reach the shim's HOB: what each PCD call cost
// when the shim looked its state up afresh every time.
UINT32 HobsBeforeShimState(VOID* HobList) {
  UINT32 Walked = 0;
  FindGuidHobData(HobList, gPcdShimHobGuid, nullptr, &Walked);
  return Walked;
}

VOID CheckPei(VOID* HobList, const Hardware& H, bool WithSetup) {
  const CHAR16* Step = u"PEI (a) report and shim HOBs";
  UINTN Before = FaultCount();
  UINT32 Size = 0;
  auto* R = static_cast<PeiReport*>(FindGuidHobData(HobList, gPeiDoubleReportHobGuid, &Size));
  if (!Expect(R != nullptr && Size >= sizeof(PeiReport), Step, u"no report HOB of %u bytes (doubles not run)",
              (UINT32)sizeof(PeiReport)))
    return;
  auto* Shim = static_cast<PcdShimState*>(FindGuidHobData(HobList, gPcdShimHobGuid, &Size));
  if (!Expect(Shim != nullptr && Size >= sizeof(PcdShimState), Step, u"no PCD shim HOB (shim not run)")) return;
  Expect(R->RscRegisterStatus == 0, Step, u"status-code handler not registered: %x", R->RscRegisterStatus);
  Expect(R->PpiInstallStatus == 0, Step, u"doubles' PPIs not installed: %x", R->PpiInstallStatus);
  Expect(R->Dropped == 0, Step, u"%u events found the log full", R->Dropped);
  Expect(Shim->ReinstallStatus == 0 && Shim->OriginalPpi != 0, Step, u"PCD PPI not taken over: %x",
         Shim->ReinstallStatus);
  StepDone(Step, Before);

  Say(u"PEI log (%u events):", R->Count);
  for (UINT32 I = 0; I < R->Count; ++I) SayEvent(R->Events[I]);
  Say(u"PCD shim: token 0xE0 = %u; SetBool %u, GetBool %u, refused %u, %u calls forwarded to the original",
      Shim->BootFlagWasSet, Shim->SetBoolCalls, Shim->GetBoolCalls, Shim->Refused, Shim->Forwarded);
  UINT32 PerLookup = HobsBeforeShimState(HobList);
  Say(u"PCD shim state lookups: %u HOB headers walked in this boot; a walk per call would have visited %u per call,"
      u" %lu in all",
      Shim->HobsWalked, PerLookup, (UINT64)PerLookup * Shim->Forwarded);
  CheckPcdCallers(HobList, *Shim);

  Step = u"PEI (a2) PcdShimPei took over the PPI installed from memory and keeps its state's place";
  Before = FaultCount();
  // Taken over after the base's PCD module re-installed its PPI from memory, not the early copy
  // in the PEI volume.
  Expect(Shim->OriginalPpi < PeiVolumeBase || Shim->OriginalPpi >= PeiVolumeEnd, Step,
         u"the PPI taken over (%lx) lies in the PEI volume: the shim ran before memory", Shim->OriginalPpi);
  // The state's place is kept after the takeover: no call walks the HOB list.
  Expect(Shim->HobsWalked == 0, Step, u"the shim walked %u HOB headers to find its state", Shim->HobsWalked);
  StepDone(Step, Before);

  Step = u"PEI (b) dispatched by the PEI core, shim first";
  Before = FaultCount();
  UINT32 ShimAt = StartOf(*R, "PcdShimPeiReporting", Step);
  UINT32 StatusClearAt = StartOf(*R, "StatusClearPei", Step);
  UINT32 SetupAt = StartOf(*R, "SetupOptionsPei", Step);
  // RootPortMulticastPei ran before memory, before the doubles listened: step (f).
  bool AllStarted = ShimAt < R->Count && StatusClearAt < R->Count && SetupAt < R->Count;
  if (AllStarted) Expect(ShimAt < SetupAt, Step, u"PcdShimPei started after SetupOptionsPei");
  StepDone(Step, Before);
  if (!AllStarted) return;

  Step = WithSetup ? u"PEI (c) SetupOptionsPei with Setup: sample, message as 0xFE001020 allows, latch"
                   : u"PEI (c) SetupOptionsPei without Setup: sample only";
  Before = FaultCount();
  Say(u"hardware: port 0x406 reads %02x, 0xFE001020 %08x, 0xFE001810 %08x; at 0xE0000000 0:31:0 has device id %04x,"
      u" 0:1:0 vendor id %04x; 0xFD6B0034 (GPP_H pad owners) %08x",
      H.Port406, H.Status1020, H.Status1810, H.PchDeviceId, H.Vendor010, H.PadOwners);
  Call Want[10];
  UINT32 Wanted = ExpectedCalls(H, WithSetup, Want);
  UINT32 TriggerAt = R->Count;
  for (UINT32 I = 0; I < R->Count; ++I)
    if (R->Events[I].Kind == TriggerInstalled) TriggerAt = I;
  // Its entry ends where the core starts the next module or, when it is the last, at the trigger.
  UINT32 NextStart = R->Count;
  for (UINT32 I = SetupAt + 1; I < R->Count && NextStart == R->Count; ++I)
    if (R->Events[I].Kind == PeimStarted || R->Events[I].Kind == TriggerInstalled) NextStart = I;
  // Every module call falls within SetupOptionsPei's entry or the pad step.
  for (UINT32 I = 0; I < R->Count; ++I)
    if (IsModuleCall(R->Events[I].Kind))
      Expect((I > SetupAt && I < NextStart) || I > TriggerAt, Step, u"%s outside SetupOptionsPei's entry and pad step",
             KindName(R->Events[I].Kind));
  CompareCalls(*R, SetupAt + 1, NextStart, Want, Wanted, Step);
  Expect(Shim->BootFlagWasSet == H.Flag(), Step, u"token 0xE0 holds %u, port 0x406 bit 0 is %u", Shim->BootFlagWasSet,
         H.Flag());
  Expect(Shim->Refused == 0, Step, u"%u accesses to token 0xE0 other than GetBool and SetBool", Shim->Refused);
  // The base's later PEIMs keep using their own tokens through the shim.
  Expect(Shim->Forwarded > 0, Step, u"no call reached the original PCD PPI after the takeover");
  StepDone(Step, Before);

  // The trigger arrives at the end of PEI; SetupOptionsPei's pad step runs inside its install and
  // reads Setup afresh (the pads then take what it holds, through registers nothing decodes here).
  Step = u"PEI (d) PadStepTriggerPpi at the end of PEI: the pad step reads Setup, asks nothing else";
  Before = FaultCount();
  Expect(TriggerAt < R->Count && R->TriggerStatus == 0, Step, u"not installed (status %x)", R->TriggerStatus);
  Expect(TriggerAt > SetupAt && TriggerAt > StatusClearAt, Step, u"installed before the modules started");
  const Call PadStep[] = {SetupRead(WithSetup)};
  if (TriggerAt < R->Count) CompareCalls(*R, TriggerAt + 1, R->Count, PadStep, 1, Step);
  StepDone(Step, Before);
}

constexpr EFI_GUID RootPortMulticastFile = {0x446B085A, 0x2754, 0x4B8F, {0xA2, 0x4F, 0x67, 0xC0, 0x46, 0x9D, 0xE3, 0x51}};

UINT8 Sum8(const UINT8* P, UINT32 Size) {
  UINT8 Sum = 0;
  for (UINT32 I = 0; I < Size; ++I) Sum = (UINT8)(Sum + P[I]);
  return Sum;
}

// The TE image in the file whose header is at File (a PEI volume file of the small header), or
// null.
const UINT8* TeImageOf(const UINT8* File, UINT32 FileSize) {
  constexpr UINT8 TeSection = 0x12;
  for (UINT32 At = 0x18; At + 4 <= FileSize;) {
    const UINT8* Section = File + At;
    UINT32 Size = Section[0] | Section[1] << 8 | Section[2] << 16;
    if (Size < 4 || At + Size > FileSize) return nullptr;
    if (Section[3] == TeSection) return Size >= 4 + 40 ? Section + 4 : nullptr;
    At = (At + Size + 3) & ~3u;
  }
  return nullptr;
}

// RootPortMulticastPei sits in the a priori file: the core starts it before memory, from its file
// in the PEI volume (in RAM here), where its TE image runs in place. What proves it ran at the
// address fwvol rebased it for: the witness saw the core start it once, before memory, from a
// file in the PEI volume; that file's image carries the base of the place it lies at, and the
// file is still byte for byte what fwvol sealed (a core that relocated it there would have
// broken its checksum).
VOID CheckExecuteInPlace(VOID* HobList) {
  const CHAR16* Step = u"PEI (f) RootPortMulticastPei ran in place before memory, at its rebased address";
  UINTN Before = FaultCount();
  UINT32 Size = 0;
  auto* W = static_cast<XipWitnessReport*>(FindGuidHobData(HobList, gXipWitnessHobGuid, &Size));
  if (!Expect(W != nullptr && Size >= sizeof(XipWitnessReport), Step, u"no witness HOB (witness not run)")) return;
  Expect(W->RegisterStatus == 0 && W->NotifyStatus == 0 && W->Dropped == 0, Step,
         u"witness registration %x, notification %x, %u starts dropped", W->RegisterStatus, W->NotifyStatus, W->Dropped);
  Say(u"XIP witness: %u module starts, memory installed after %u", W->Count, W->MemoryAt);
  UINT32 Starts = 0, At = W->Count;
  for (UINT32 I = 0; I < W->Count && I < XipWitnessCapacity; ++I) {
    const auto* Header = reinterpret_cast<const EFI_GUID*>((UINTN)W->Files[I]);
    Say(u"  start %u: file at %08x", I, W->Files[I]);
    if (Header != nullptr && CompareGuid(Header, &RootPortMulticastFile)) {
      ++Starts;
      At = I;
    }
  }
  if (!Expect(Starts == 1, Step, u"RootPortMulticastPei started %u times", Starts)) return;
  Expect(W->MemoryAt != XipNoMemoryYet && At < W->MemoryAt, Step,
         u"RootPortMulticastPei started after memory (start %u, memory after %u)", At, W->MemoryAt);
  UINT32 File = W->Files[At];
  if (!Expect(File >= PeiVolumeBase && File < PeiVolumeEnd, Step, u"its file at %08x is not in the PEI volume", File))
    return;
  const auto* Header = reinterpret_cast<const UINT8*>((UINTN)File);
  UINT32 FileSize = Header[0x14] | Header[0x15] << 8 | Header[0x16] << 16;
  constexpr UINT8 DataChecksum = 0x40;
  Expect((Header[0x13] & DataChecksum) != 0 && FileSize > 0x18 &&
             (UINT8)(Sum8(Header + 0x18, FileSize - 0x18) + Header[0x11]) == 0,
         Step, u"its file at %08x no longer matches its data checksum: changed after packing", File);
  const UINT8* Te = TeImageOf(Header, FileSize);
  if (!Expect(Te != nullptr && Te[0] == 'V' && Te[1] == 'Z', Step, u"no TE image in its file at %08x", File)) return;
  UINT16 Stripped = (UINT16)(Te[6] | Te[7] << 8);
  UINT64 ImageBase = *reinterpret_cast<const UINT64*>(Te + 16);
  UINT64 Here = (UINTN)Te + 40 - Stripped;
  Say(u"  ran in place: file at %08x, TE image at %08x, image base %lx", File, (UINT32)(UINTN)Te, ImageBase);
  Expect(ImageBase == Here, Step, u"its image base %lx is not where it ran (%lx)", ImageBase, Here);
  StepDone(Step, Before);
}

// The machine must not decode the addresses the modules write: PCI configuration is elsewhere.
VOID CheckIsolation(const Hardware& H) {
  const CHAR16* Step = u"PEI (e) the modules' registers decode nothing here";
  UINTN Before = FaultCount();
  UINT32 Base = H.PciExBar & 0xF0000000u;
  UINT32 Length = 0x10000000u >> ((H.PciExBar >> 1) & 3);
  bool Enabled = (H.PciExBar & 1) != 0;
  Say(u"PCI Express configuration window: %s at %08x, %u MiB", Enabled ? u"on" : u"off", Base, Length >> 20);
  Expect(!Enabled || Base + Length <= 0xE0000000u || Base > 0xE0100000u, Step,
         u"the window covers bus 0 at 0xE0000000, where the modules write");
  StepDone(Step, Before);
}

VOID* HobListFromConfigurationTable() {
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I)
    if (CompareGuid(&gST->ConfigurationTable[I].VendorGuid, &gEfiHobListGuid)) return gST->ConfigurationTable[I].VendorTable;
  return nullptr;
}

bool ReadSetup(UINT8* Data) {
  UINTN Size = SetupSize;
  return !EFI_ERROR(gRT->GetVariable(u"Setup", &SetupGuid, nullptr, &Size, Data)) && Size == SetupSize;
}

bool WriteSetup() {
  static UINT8 Data[SetupSize];
  ZeroMem(Data, sizeof(Data));
  Data[PadSettingAt[0]] = PadSetting[0];
  Data[PadSettingAt[1]] = PadSetting[1];
  Data[FlagActionsAt] = 1;
  constexpr UINT32 NvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  EFI_STATUS Status = gRT->SetVariable(u"Setup", &SetupGuid, NvBsRt, sizeof(Data), Data);
  return Expect(!EFI_ERROR(Status), u"writing Setup", u"status %lx", Status);
}

// What RecordRelayDxe handed to WriteRecord at its start. The mux publisher of this image starts
// before the relay, so the relay finds it at entry: the HOB's type-0 record and its type-1 record
// of category 10 (not the type-2 one between them), then the record source's entries, each with
// flag 0 and a result preset to 0.
struct Relayed {
  RecordType Type;
  UINT64 Size;
  UINT8 FirstByte;  // the payload counts up from it
};
constexpr Relayed RelayedAtStart[] = {
    {(RecordType)0, 9, 0x10}, {(RecordType)1, 16, 0x50},  // RecordListHob, PeiDoubles.cpp
    {(RecordType)0, 9, 0xB0}, {(RecordType)1, 16, 0xC0},  // RecordSourceDouble
};

VOID CheckRelayedRecords(const CHAR16* Step) {
  RecordMuxPublisherReport* Mux = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gRecordMuxPublisherReportGuid, nullptr, (VOID**)&Mux);
  if (!Expect(!EFI_ERROR(Status) && Mux != nullptr, Step, u"no mux publisher report: %lx", Status)) return;
  Expect(!EFI_ERROR(Mux->PublishStatus) && !Mux->RelayPresent, Step,
         u"the mux was not published ahead of the relay (status %lx, relay there: %u)", Mux->PublishStatus,
         (UINT32)Mux->RelayPresent);
  constexpr UINTN Count = sizeof(RelayedAtStart) / sizeof(RelayedAtStart[0]);
  Expect(Mux->WriteCalls == Count && Mux->OtherCalls == 0, Step, u"%lu WriteRecord and %lu other calls, expected %lu",
         (UINT64)Mux->WriteCalls, (UINT64)Mux->OtherCalls, (UINT64)Count);
  for (UINTN I = 0; I < Count && I < Mux->WriteCalls; ++I) {
    const ReceivedRecord& Got = Mux->Received[I];
    const Relayed& Want = RelayedAtStart[I];
    UINT8 Bytes[16];
    for (UINTN B = 0; B < sizeof(Bytes); ++B) Bytes[B] = (UINT8)(Want.FirstByte + B);
    Expect(Got.This == Mux->Mux && Got.Type == Want.Type && Got.Size == Want.Size && Got.Flag == 0 &&
               Got.ResultGiven && Got.ResultValue == 0 && CompareMem(Got.Bytes, Bytes, Want.Size) == 0,
           Step, u"record %lu: type %d, %lu bytes from %02x, flag %u; expected type %d, %lu bytes from %02x", (UINT64)I,
           Got.Type, Got.Size, Got.Bytes[0], (UINT32)Got.Flag, Want.Type, Want.Size, Want.FirstByte);
  }
}

VOID CheckDxe() {
  const CHAR16* Step = u"DXE (a) RecordRelayDxe relayed the HOB's and the source's records";
  UINTN Before = FaultCount();
  VOID* Relay = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gRecordRelayProtocolGuid, nullptr, &Relay);
  Expect(!EFI_ERROR(Status), Step, u"RecordRelayProtocol not installed: %lx", Status);
  CheckRelayedRecords(Step);
  StepDone(Step, Before);

  // Vantrel provisioned the controller from the firmware file in this image's volume: the FAT
  // drive holds no file of the names it looks for.
  SetCheckName(u"PlatformCheck DXE Vantrel");
  RunVantrelChecksAfterReadyToBoot();
  SetCheckName(u"PlatformCheck");
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SetCheckName(u"PlatformCheck");
  static UINT8 Setup[SetupSize];
  bool SecondBoot = ReadSetup(Setup);
  Say(u"PlatformCheck: %s boot", SecondBoot ? u"second" : u"first");
  Hardware H = ReadHardware();
  VOID* HobList = HobListFromConfigurationTable();
  if (Expect(HobList != nullptr, u"HOB list", u"not in the configuration table")) {
    CheckPei(HobList, H, SecondBoot);
    CheckExecuteInPlace(HobList);
    CheckIsolation(H);
  }
  if (!SecondBoot) {
    if (FaultCount() == 0 && WriteSetup()) {
      Say(u"PlatformCheck: Setup written, restarting for the second boot");
      gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    }
  } else {
    CheckDxe();
    RunSmmChecks(ImageHandle, SystemTable);
  }
  SayVerdict(u"PLATFORM-VERDICT");
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
