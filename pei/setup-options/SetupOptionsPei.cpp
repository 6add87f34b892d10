// SetupOptionsPei: samples the boot flag of port 0x406 into a PCD entry, sends the flag message
// and latches the flag into the byte store as Setup allows, and drives two GPIO pads as Setup asks.
#include "GpioPad.h"
#include "Library/DebugReport.h"
#include "Library/IoLib.h"
#include "Library/PeiEntry.h"
#include "Ppi/Pcd.h"
#include "Ppi/PlatformServicePpis.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/Stall.h"
#include "PchType.h"

namespace {

using Step = EFI_STATUS (*)(const EFI_PEI_SERVICES** PeiServices);

constexpr UINTN FlagPort = 0x406;
constexpr UINT8 FlagBit = 0x01;
constexpr UINTN FlagStatusRegister = 0xFE001020;
constexpr UINT32 FlagStatusBit = 0x4000;
// RecordBootFlag writes this entry; SendFlagMessage and LatchBootFlag read it later.
constexpr UINTN BootFlagWasSetToken = 0xE0;
constexpr UINTN LatchIndex = 0x1238;

constexpr EFI_GUID SetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// Both the buffer size and the largest variable accepted. An offset used below must stay under it.
constexpr UINTN SetupSize = 0x126A;
// The byte for the first entry of Pads; the next entry uses the next byte, 0x125A.
constexpr UINTN PadOutputSettingOffset = 0x1259;
constexpr UINTN FlagActionsEnableOffset = 0x1260;

// Pads 19 and 20 of group 7 in family 3. On a 9D80 hub the family is 4, so IsPadIdValid refuses
// both and neither is touched. The order must match the order of the Setup bytes.
constexpr PadId Pads[] = {0x03070013, 0x03070014};

// The bytes of Setup that GetVariable filled. Bytes beyond what it returned are absent.
struct SetupData {
  UINT8 Bytes[SetupSize];
  // Zero means that no byte may be read.
  UINTN Size;
  bool Has(UINTN Offset) const { return Offset < Size; }
};

template <typename Ppi>
EFI_STATUS Locate(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID& Guid, Ppi** Interface) {
  // Starts null so that the caller's pointer has a defined value when LocatePpi fails without
  // writing it. Callers still go by the status.
  VOID* Found = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &Guid, 0, nullptr, &Found);
  *Interface = static_cast<Ppi*>(Found);
  return Status;
}

EFI_STATUS ReadSetup(EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables, SetupData* Setup) {
  // On input the capacity of the buffer, on output the number of bytes returned.
  Setup->Size = SetupSize;
  EFI_STATUS Status = Variables->GetVariable(Variables, u"Setup", &SetupGuid, nullptr, &Setup->Size, Setup->Bytes);
  // On failure the size may hold the length that would have been needed rather than what was
  // filled, so it is reset. Has then refuses each offset and the uninitialized bytes stay unread.
  if (EFI_ERROR(Status) || Setup->Size > SetupSize) Setup->Size = 0;
  return Status;
}

// When the PPI is missing Setup is left untouched, its size included, so callers must return on an
// error before they ask Has.
EFI_STATUS LocateAndReadSetup(const EFI_PEI_SERVICES** PeiServices, SetupData* Setup) {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables;
  EFI_STATUS Status = Locate(PeiServices, gEfiPeiReadOnlyVariable2PpiGuid, &Variables);
  if (EFI_ERROR(Status)) return Status;
  return ReadSetup(Variables, Setup);
}

// The flag bit is hardware state that the next boot samples: it is set even when the PCD PPI is
// missing and the sample cannot be kept.
EFI_STATUS RecordBootFlag(const EFI_PEI_SERVICES** PeiServices) {
  PCD_PPI* Pcd;
  EFI_STATUS Status = Locate(PeiServices, gPcdPpiGuid, &Pcd);
  // The sample has to be taken before the write below sets the same bit; the other way round it
  // would read as set on each boot.
  BOOLEAN WasSet = (BOOLEAN)(IoRead8(FlagPort) & FlagBit);
  if (!EFI_ERROR(Status)) Pcd->SetBool(BootFlagWasSetToken, WasSet);
  // The port is read again and only bit 0 is added, which keeps the other seven bits as they are.
  IoWrite8(FlagPort, IoRead8(FlagPort) | FlagBit);
  DEBUG_REPORT_PEI(PeiServices, "flag sampled: port 0x406 bit 0 was %a; BootFlagWasSet (PCD 0xE0) %a; flag bit set",
                   WasSet ? "set" : "clear", EFI_ERROR(Status) ? "not kept, no PCD PPI" : WasSet ? "= TRUE" : "= FALSE");
  return Status;
}

// Passes a chain of conditions and sends only if all hold; the first that fails is reported and
// ends the step. A condition that is merely not met returns the non-error status of the last call,
// while a failed lookup or read returns its error.
EFI_STATUS SendFlagMessage(const EFI_PEI_SERVICES** PeiServices) {
  SetupData Setup;
  EFI_STATUS Status = LocateAndReadSetup(PeiServices, &Setup);
  if (EFI_ERROR(Status)) {
    DEBUG_REPORT_PEI(PeiServices, "flag message skipped: Setup not read (%a)", DebugStatusName(Status));
    return Status;
  }
  // Has comes first because a Setup variable shorter than 0x1261 bytes leaves this byte unfilled.
  if (!Setup.Has(FlagActionsEnableOffset) || Setup.Bytes[FlagActionsEnableOffset] == 0) {
    DEBUG_REPORT_PEI(PeiServices, "flag message skipped: Setup byte 0x1260 %a",
                     Setup.Has(FlagActionsEnableOffset) ? "is 0" : "absent");
    return Status;
  }
  if ((MmioRead32(FlagStatusRegister) & FlagStatusBit) == 0) {
    DEBUG_REPORT_PEI(PeiServices, "flag message skipped: 0xFE001020 bit 14 clear");
    return Status;
  }
  PCD_PPI* Pcd;
  Status = Locate(PeiServices, gPcdPpiGuid, &Pcd);
  if (EFI_ERROR(Status)) {
    DEBUG_REPORT_PEI(PeiServices, "flag message skipped: no PCD PPI (%a)", DebugStatusName(Status));
    return Status;
  }
  // Relies on RecordBootFlag having run earlier. The value is the state before this boot set the
  // bit, not the port's present state.
  if (!Pcd->GetBool(BootFlagWasSetToken)) {
    DEBUG_REPORT_PEI(PeiServices, "flag message skipped: BootFlagWasSet is FALSE");
    return Status;
  }
  MessageServicePpi* Messages;
  Status = Locate(PeiServices, gMessageServicePpiGuid, &Messages);
  if (EFI_ERROR(Status)) {
    DEBUG_REPORT_PEI(PeiServices, "flag message skipped: no MessageServicePpi (%a)", DebugStatusName(Status));
    return Status;
  }
  UINT8 Message[8] = {0x01, 0x04, 0x05, 0xB0, 0x6F, 0x00, 0xFF, 0xFF};
  UINT8 Result = 0;
  Status = Messages->SendMessage(Messages, 4, 0, 2, Message, sizeof(Message), 0, &Result);
  DEBUG_REPORT_PEI_BYTES(PeiServices, Message, sizeof(Message), "flag message sent -> %a: (4, 0, 2)",
                         DebugStatusName(Status));
  return Status;
}

EFI_STATUS LatchBootFlag(const EFI_PEI_SERVICES** PeiServices) {
  ByteStorePpi* Store;
  EFI_STATUS Status = Locate(PeiServices, gByteStorePpiGuid, &Store);
  if (EFI_ERROR(Status)) {
    DEBUG_REPORT_PEI(PeiServices, "latch skipped: no ByteStorePpi (%a)", DebugStatusName(Status));
    return Status;
  }
  UINT8 Latched = 0;
  Store->ReadByte(Store, LatchIndex, &Latched);  // a failed read leaves 0: not latched yet
  // Only a nonzero byte counts as latched. A stored 1 therefore stays, while a 0 written below
  // leaves the latch open for another run.
  if (Latched != 0) {
    DEBUG_REPORT_PEI(PeiServices, "latch skipped: ByteStorePpi[0x1238] already 0x%02x", Latched);
    return EFI_SUCCESS;
  }
  SetupData Setup;
  Status = LocateAndReadSetup(PeiServices, &Setup);
  if (EFI_ERROR(Status)) {
    DEBUG_REPORT_PEI(PeiServices, "latch skipped: Setup not read (%a)", DebugStatusName(Status));
    return Status;
  }
  if (!Setup.Has(FlagActionsEnableOffset) || Setup.Bytes[FlagActionsEnableOffset] == 0) {
    DEBUG_REPORT_PEI(PeiServices, "latch skipped: Setup byte 0x1260 %a",
                     Setup.Has(FlagActionsEnableOffset) ? "is 0" : "absent");
    return Status;
  }
  PCD_PPI* Pcd;
  // Kept apart from Status, which still holds the outcome of the Setup read for the final return.
  EFI_STATUS PcdStatus = Locate(PeiServices, gPcdPpiGuid, &Pcd);
  if (EFI_ERROR(PcdStatus)) {
    DEBUG_REPORT_PEI(PeiServices, "latch skipped: no PCD PPI (%a)", DebugStatusName(PcdStatus));
    return PcdStatus;
  }
  // The store's function is taken before the flag is read, as in a call written in one piece.
  const auto WriteByte = Store->WriteByte;
  // Reduces the BOOLEAN to exactly 0 or 1 before it is stored.
  const UINT8 Latch = Pcd->GetBool(BootFlagWasSetToken) ? 1 : 0;
  WriteByte(Store, LatchIndex, Latch);
  DEBUG_REPORT_PEI(PeiServices, "latched: ByteStorePpi[0x1238] <- 0x%02x", Latch);
  return Status;
}

// Judges each pad on its own: a pad that fails a check is reported and skipped, and the loop goes
// on to the next.
EFI_STATUS ApplyPadOutputSettings(const EFI_PEI_SERVICES** PeiServices) {
  SetupData Setup;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables;
  EFI_STATUS Status = Locate(PeiServices, gEfiPeiReadOnlyVariable2PpiGuid, &Variables);
  if (EFI_ERROR(Status)) return Status;
  Status = ReadSetup(Variables, &Setup);
  if (EFI_ERROR(Status)) {
    DEBUG_REPORT_PEI(PeiServices, "pad step skipped: Setup not read (%a)", DebugStatusName(Status));
    return Status;
  }
  DEBUG_REPORT_PEI(PeiServices, "pad step: hub type %a",
                   DetectPchType() == PchType9D80 ? "9D80" : DetectPchType() == PchTypeA300 ? "A300" : "unknown (A300 family)");
  for (UINTN I = 0; I < sizeof(Pads) / sizeof(Pads[0]); ++I) {
    if (!Setup.Has(PadOutputSettingOffset + I)) {
      DEBUG_REPORT_PEI(PeiServices, "pad 0x%08x skipped: Setup byte 0x%x absent", Pads[I], (UINT32)(PadOutputSettingOffset + I));
      continue;
    }
    UINT8 Level = Setup.Bytes[PadOutputSettingOffset + I];
    // SetPadOutputLevel keeps only bit 0 of its argument, so without this check a setting of 2
    // would drive the pad low and 3 would drive it high.
    if (Level > 1) {
      DEBUG_REPORT_PEI(PeiServices, "pad 0x%08x skipped: Setup byte 0x%x is %u, not a level (0 or 1)", Pads[I],
                       (UINT32)(PadOutputSettingOffset + I), Level);
      continue;
    }
    if (!IsPadIdValid(Pads[I])) {
      DEBUG_REPORT_PEI(PeiServices, "pad 0x%08x skipped: no such pad on this hub", Pads[I]);
      continue;
    }
    UINT32 Owner;
    // Owner is filled only on success, so the status must be tested first.
    if (ReadPadOwner(Pads[I], &Owner) != EFI_SUCCESS || Owner != 0) {  // owned elsewhere
      DEBUG_REPORT_PEI(PeiServices, "pad 0x%08x skipped: not owned by the host", Pads[I]);
      continue;
    }
    SetPadOutputLevel(Pads[I], Level);
    DEBUG_REPORT_PEI(PeiServices, "pad 0x%08x output set to %u", Pads[I], Level);
  }
  // Reached even if both pads were skipped; the reports tell what happened to each.
  return EFI_SUCCESS;
}

// The order matters: SendFlagMessage reads the PCD entry that RecordBootFlag writes. The null
// entry ends the list.
constexpr Step EntrySteps[] = {RecordBootFlag, SendFlagMessage, nullptr};
constexpr Step StallSteps[] = {LatchBootFlag, nullptr};
constexpr Step TriggerSteps[] = {ApplyPadOutputSettings, nullptr};

// Ignores each step's status, so a failed step does not keep the next from running. A list without
// its closing null would be read past its end.
VOID RunSteps(const Step* Steps, const EFI_PEI_SERVICES** PeiServices) {
  for (; *Steps != nullptr; ++Steps) (*Steps)(PeiServices);
}

EFI_STATUS EFIAPI OnStall(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  RunSteps(StallSteps, PeiServices);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnPadStepTrigger(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  RunSteps(TriggerSteps, PeiServices);
  return EFI_SUCCESS;
}

// The PEI core keeps pointers to these descriptors, so they need static storage. Only the last one
// carries the terminate flag; a descriptor added after it would not be seen.
constexpr EFI_PEI_NOTIFY_DESCRIPTOR Notifications[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &gEfiPeiStallPpiGuid, OnStall},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPadStepTriggerPpiGuid,
     OnPadStepTrigger},
};

}  // namespace

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  RunSteps(EntrySteps, PeiServices);
  // Registered after the entry steps because a callback may run at once if its PPI is already
  // installed, and LatchBootFlag needs the recorded flag. The module's result is that of the
  // registration alone.
  return (*PeiServices)->NotifyPpi(PeiServices, Notifications);
}
