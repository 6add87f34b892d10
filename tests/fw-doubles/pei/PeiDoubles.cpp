// PlatformPeiDoubles: what the platform test image's PEI modules expect from components outside
// them, as one PEIM dispatched ahead of them. It installs MessageServicePpi, ByteStorePpi and the
// stall PPI (the base firmware has none), leaves the RecordListHob that RecordRelayDxe relays, and
// installs PadStepTriggerPpi at the end of PEI, so that SetupOptionsPei's notifications run both
// ways: at once for a PPI already there, later for one that arrives. It also stands between the
// base's read-only variable PPI and its users, so that every read of the "Setup" variable is
// seen (what the pad step reads when the trigger arrives, among others). Everything the modules
// ask of the doubles, and every PEIM the core starts after them, is logged in the report HOB
// (PeiReport.h) that the boot application reads.
#include "../../../dxe/record-relay/RecordRelayProtocol.h"
#include "Library/IoLib.h"
#include "Library/PeiEntry.h"
#include "Pi/PiStatusCode.h"
#include "PeiSupport.h"
#include "Ppi/PlatformServicePpis.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/Stall.h"

namespace {

constexpr EFI_GUID gEfiEndOfPeiSignalPpiGuid = {0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};

// Software class, PEI core subclass, "starting a module".
constexpr UINT32 PeiCoreStartsPeim = 0x03020002;

// The user-interface name of the file whose header is at File, as ASCII, into Name.
VOID CopyFileName(const UINT8* File, CHAR8* Name, UINT32 NameSize) {
  constexpr UINT8 LargeFile = 0x01;
  constexpr UINT8 UserInterfaceSection = 0x15;
  bool Large = (File[0x13] & LargeFile) != 0;
  UINT32 Size = Large ? *reinterpret_cast<const UINT32*>(File + 0x18) : (File[0x14] | File[0x15] << 8 | File[0x16] << 16);
  UINT32 At = Large ? 0x20 : 0x18;
  while (At + 4 <= Size) {
    const UINT8* Section = File + At;
    UINT32 SectionSize = Section[0] | Section[1] << 8 | Section[2] << 16;
    UINT32 Header = 4;
    if (SectionSize == 0xFFFFFF) {
      SectionSize = *reinterpret_cast<const UINT32*>(Section + 4);
      Header = 8;
    }
    if (SectionSize < Header || At + SectionSize > Size) return;
    if (Section[3] == UserInterfaceSection) {
      const auto* Text = reinterpret_cast<const CHAR16*>(Section + Header);
      UINT32 Chars = (SectionSize - Header) / 2;
      for (UINT32 I = 0; I + 1 < NameSize && I < Chars && Text[I] != 0; ++I) Name[I] = (CHAR8)Text[I];
      return;
    }
    At = (At + SectionSize + 3) & ~3u;
  }
}

PeiReport* Report() { return static_cast<PeiReport*>(PeiGuidHob(PeiServicesFromIdt(), gPeiDoubleReportHobGuid)); }

// The PEI core announces each module it starts with the module's file handle, the address of
// its file header, as the last pointer of the payload.
EFI_STATUS EFIAPI OnStatusCode(const EFI_PEI_SERVICES** PeiServices, UINT32 Type, UINT32 Value, UINT32,
                               const EFI_GUID*, const EFI_STATUS_CODE_DATA* Data) {
  if ((Type & EFI_STATUS_CODE_TYPE_MASK) != EFI_PROGRESS_CODE) return EFI_SUCCESS;
  UINT32 Payload = Data != nullptr ? Data->Size : 0;
  if (Value == PeiCoreStartsPeim && Payload >= sizeof(UINTN)) {
    const UINT8* Bytes = reinterpret_cast<const UINT8*>(Data) + Data->HeaderSize;
    const EFI_GUID* File = *reinterpret_cast<EFI_GUID* const*>(Bytes + Payload - sizeof(UINTN));
    if (File != nullptr) {
      if (PeiEvent* E = LogPeiEvent(PeiServices, PeimStarted)) {
        E->File = *File;
        CopyFileName(reinterpret_cast<const UINT8*>(File), E->Name, sizeof(E->Name));
      }
      return EFI_SUCCESS;
    }
  }
  if (PeiEvent* E = LogPeiEvent(PeiServices, StatusCode)) {
    E->A = Type;
    E->B = Value;
    E->C = Payload;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SendMessage(MessageServicePpi*, UINT8 Channel, UINT8 Command, UINT8 Subcommand, UINT8* Message,
                              UINT32 Size, UINT32 Flags, UINT8* Result) {
  PeiEvent* E = LogPeiEvent(PeiServicesFromIdt(), MessageSent);
  if (E != nullptr) {
    E->A = Channel | (UINT32)Command << 8 | (UINT32)Subcommand << 16;
    E->B = Size;
    E->C = Flags;
    E->D = Result != nullptr ? *Result : 0x100;  // 0x100: no result byte given
    for (UINT32 I = 0; I < Size && I < sizeof(E->Bytes) && Message != nullptr; ++I) E->Bytes[I] = Message[I];
  }
  if (Result != nullptr) *Result = 0;
  return EFI_SUCCESS;
}

// The store keeps a few bytes by index for this boot; an index never written reads as 0.
EFI_STATUS EFIAPI ReadByte(ByteStorePpi*, UINTN Index, UINT8* Value) {
  PeiReport* R = Report();
  if (R == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 Found = 0;
  for (UINT32 I = 0; I < R->StoredBytes; ++I)
    if (R->StoreIndex[I] == Index) Found = R->StoreValue[I];
  *Value = Found;
  if (PeiEvent* E = LogPeiEvent(PeiServicesFromIdt(), ByteRead)) {
    E->A = (UINT32)Index;
    E->D = Found;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteByte(ByteStorePpi*, UINTN Index, UINT8 Value) {
  PeiReport* R = Report();
  if (R == nullptr) return EFI_INVALID_PARAMETER;
  if (PeiEvent* E = LogPeiEvent(PeiServicesFromIdt(), ByteWritten)) {
    E->A = (UINT32)Index;
    E->D = Value;
  }
  for (UINT32 I = 0; I < R->StoredBytes; ++I)
    if (R->StoreIndex[I] == Index) {
      R->StoreValue[I] = Value;
      return EFI_SUCCESS;
    }
  if (R->StoredBytes == ByteStoreCapacity) return EFI_OUT_OF_RESOURCES;
  R->StoreIndex[R->StoredBytes] = (UINT32)Index;
  R->StoreValue[R->StoredBytes++] = Value;
  return EFI_SUCCESS;
}

// One write to the POST port takes about a microsecond on the buses this PPI stands in for.
EFI_STATUS EFIAPI Stall(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI*, UINTN Microseconds) {
  if (PeiEvent* E = LogPeiEvent(PeiServices, Stalled)) E->A = (UINT32)Microseconds;
  for (UINTN I = 0; I < Microseconds; ++I) IoWrite8(0x80, 0);
  return EFI_SUCCESS;
}

// The "Setup" variable's vendor GUID and the bytes SetupOptionsPei takes from it.
constexpr EFI_GUID SetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr UINTN SetupBytes[] = {0x1259, 0x125A, 0x1260};

bool SameGuid(const EFI_GUID* A, const EFI_GUID& B) {
  if (A == nullptr) return false;
  const UINT8* X = reinterpret_cast<const UINT8*>(A);
  const UINT8* Y = reinterpret_cast<const UINT8*>(&B);
  for (UINTN I = 0; I < sizeof(EFI_GUID); ++I)
    if (X[I] != Y[I]) return false;
  return true;
}

const EFI_PEI_READ_ONLY_VARIABLE2_PPI* OriginalVariables() {
  PeiReport* R = Report();
  return R != nullptr ? reinterpret_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>((UINTN)R->OriginalVariablePpi)
                      : nullptr;
}

// Reads of the "Setup" variable are logged with what they handed back; the others pass unseen.
EFI_STATUS EFIAPI GetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, const CHAR16* Name, const EFI_GUID* Guid,
                              UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Original = OriginalVariables();
  if (Original == nullptr) return EFI_NOT_READY;
  UINTN SizeIn = DataSize != nullptr ? *DataSize : 0;
  EFI_STATUS Status = Original->GetVariable(Original, Name, Guid, Attributes, DataSize, Data);
  if (!SameGuid(Guid, SetupGuid)) return Status;
  if (PeiEvent* E = LogPeiEvent(PeiServicesFromIdt(), VariableRead)) {
    UINTN SizeOut = DataSize != nullptr ? *DataSize : 0;
    E->A = (UINT32)SizeIn;
    E->B = (UINT32)Status;
    E->C = (UINT32)SizeOut;
    E->D = Attributes != nullptr;
    for (UINTN I = 0; I < sizeof(SetupBytes) / sizeof(SetupBytes[0]); ++I)
      E->Bytes[I] = !EFI_ERROR(Status) && Data != nullptr && SetupBytes[I] < SizeOut
                        ? static_cast<const UINT8*>(Data)[SetupBytes[I]]
                        : 0xEE;
    for (UINT32 I = 0; Name != nullptr && I + 1 < sizeof(E->Name) && Name[I] != 0; ++I) E->Name[I] = (CHAR8)Name[I];
  }
  return Status;
}

EFI_STATUS EFIAPI NextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, UINTN* NameSize, CHAR16* Name,
                                   EFI_GUID* Guid) {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Original = OriginalVariables();
  if (Original == nullptr) return EFI_NOT_READY;
  return Original->NextVariableName(Original, NameSize, Name, Guid);
}

EFI_PEI_READ_ONLY_VARIABLE2_PPI Variables = {GetVariable, NextVariableName};
const EFI_PEI_PPI_DESCRIPTOR VariablesDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                    &gEfiPeiReadOnlyVariable2PpiGuid, &Variables};

// The base's variable PPI replaced by the logging one; the original is kept in the report.
EFI_STATUS StandBetweenVariables(const EFI_PEI_SERVICES** PeiServices, PeiReport* R) {
  EFI_PEI_PPI_DESCRIPTOR* Old = nullptr;
  VOID* Original = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, &Old, &Original);
  if (EFI_ERROR(Status)) return Status;
  R->OriginalVariablePpi = (UINT32)(UINTN)Original;
  return (*PeiServices)->ReInstallPpi(PeiServices, Old, &VariablesDescriptor);
}

VOID* EFIAPI Unused() { return nullptr; }

MessageServicePpi MessageService = {(VOID*)Unused, (VOID*)Unused, (VOID*)Unused, SendMessage};
ByteStorePpi ByteStore = {(VOID*)Unused, ReadByte, WriteByte};
EFI_PEI_STALL_PPI StallPpi = {1, Stall};
PadStepTriggerPpi Trigger = {(VOID*)Unused};

const EFI_PEI_PPI_DESCRIPTOR Services[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &gMessageServicePpiGuid, &MessageService},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &gByteStorePpiGuid, &ByteStore},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiStallPpiGuid, &StallPpi},
};
const EFI_PEI_PPI_DESCRIPTOR TriggerDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                  &gPadStepTriggerPpiGuid, &Trigger};

EFI_STATUS EFIAPI AtEndOfPei(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  // Logged first: SetupOptionsPei's pad step runs inside the install.
  LogPeiEvent(PeiServices, TriggerInstalled);
  EFI_STATUS Status = (*PeiServices)->InstallPpi(PeiServices, &TriggerDescriptor);
  if (PeiReport* R = Report()) R->TriggerStatus = (UINT32)Status;
  return EFI_SUCCESS;
}

const EFI_PEI_NOTIFY_DESCRIPTOR EndOfPei = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiEndOfPeiSignalPpiGuid,
    AtEndOfPei};

// RecordListHob: a type-0 record, one of a type RecordRelayDxe ignores, a type-1 record in the last
// category that still counts, then the end mark.
VOID LeaveRecordList(const EFI_PEI_SERVICES** PeiServices) {
  constexpr UINT32 Types[] = {0, 2, 1};
  constexpr UINT32 Entries = sizeof(Types) / sizeof(Types[0]) + 1;
  auto* Records =
      static_cast<HobRecord*>(PeiCreateGuidHob(PeiServices, gRecordListHobGuid, Entries * sizeof(HobRecord)));
  if (Records == nullptr) return;
  for (UINT32 R = 0; R < Entries - 1; ++R) {
    for (UINT32 I = 0; I < sizeof(Records[R].Payload); ++I) Records[R].Payload[I] = (UINT8)(0x10 + 0x20 * R + I);
    Records[R].Type = Types[R];
    Records[R].Category = (UINT16)(R * 5);  // 0, 5, 10: every category that still counts
  }
  Records[Entries - 1].Category = HobRecordLastCategory + 1;
}

}  // namespace

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  auto* R = static_cast<PeiReport*>(PeiCreateGuidHob(PeiServices, gPeiDoubleReportHobGuid, sizeof(PeiReport)));
  if (R == nullptr) return EFI_OUT_OF_RESOURCES;
  R->TriggerStatus = (UINT32)EFI_NOT_READY;

  EFI_PEI_RSC_HANDLER_PPI* Rsc = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiRscHandlerPpiGuid, 0, nullptr, (VOID**)&Rsc);
  if (!EFI_ERROR(Status)) Status = Rsc->Register(OnStatusCode);
  R->RscRegisterStatus = (UINT32)Status;

  LeaveRecordList(PeiServices);
  R->VariablePpiStatus = (UINT32)StandBetweenVariables(PeiServices, R);
  R->PpiInstallStatus = (UINT32)(*PeiServices)->InstallPpi(PeiServices, Services);
  return (*PeiServices)->NotifyPpi(PeiServices, &EndOfPei);
}
