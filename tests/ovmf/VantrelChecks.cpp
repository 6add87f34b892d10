// The checks of a Vantrel run in real firmware, after Vantrel provisioned BtControllerDouble's
// controller: what the controller received, the downloaded image against plain.img from the FAT
// volume, then ReadyToBoot for a load option that is not the shell, which must hand the
// controller back. One line per step through CheckReport.
#include "VantrelChecks.h"

#include "BtDoubleReport.h"
#include "Library/BaseLib.h"
#include "Library/UefiGlobals.h"
#include "Protocol/SimpleFileSystem.h"
#include "CheckReport.h"
#include "Protocol/SimpleTextOut.h"

namespace {

struct Expected {
  UINT8 Bytes[11];
  UINTN Size;
};
const Expected Probe = {{0x03, 0x0C, 0x00}, 3};
const Expected ReadVersion = {{0x05, 0xFC, 0x00}, 3};
const Expected BeforeDownload = {{0x0D, 0xFC, 0x00}, 3};
// After the download, in this order.
const Expected Closing[] = {
    {{0x01, 0xFC, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x04, 0x00}, 11},
    {{0x03, 0x0C, 0x00}, 3},
    {{0x8C, 0xFC, 0x02, 0x8A, 0x01}, 5},
};
const Expected HandBack = {{0x01, 0xFC, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 11};
constexpr UINTN CommandsBeforeBoot = 6;

// "01 FC 08 ..." for the first Size bytes (at most the kept ones).
VOID Hex(CHAR16* Out, UINTN OutSize, const UINT8* Bytes, UINTN Size) {
  UINTN At = 0;
  Out[0] = 0;
  for (UINTN I = 0; I < Size && I < btmodel::KeptCommandBytes; ++I)
    At += UnicodeSPrint(Out + At, OutSize - At * sizeof(CHAR16), I == 0 ? u"%02X" : u" %02X", Bytes[I]);
}

bool CommandIs(const btmodel::ControllerModel& M, UINTN Index, const Expected& E, const CHAR16* Step) {
  if (M.CommandIs(Index, E.Bytes, E.Size)) return true;
  CHAR16 Want[50];
  Hex(Want, sizeof(Want), E.Bytes, E.Size);
  if (Index >= M.CommandCount())
    return Expect(false, Step, u"command %u (%s) never arrived (%u in all)", (UINT32)Index, Want, (UINT32)M.CommandCount());
  const btmodel::CommandRecord& R = M.CommandAt(Index);
  CHAR16 Got[50];
  Hex(Got, sizeof(Got), R.Bytes, R.Size);
  return Expect(false, Step, u"command %u is %s, expected %s", (UINT32)Index, Got, Want);
}

// plain.img from the first file system that has it; *Size 0 when none does.
UINT8* ReadPlainImage(UINTN* Size) {
  static UINT8 Buffer[512 * 1024];
  *Size = 0;
  EFI_HANDLE* Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles)))
    return Buffer;
  for (UINTN I = 0; I < Count && *Size == 0; ++I) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Fs = nullptr;
    EFI_FILE_PROTOCOL* Root = nullptr;
    EFI_FILE_PROTOCOL* File = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiSimpleFileSystemProtocolGuid, (VOID**)&Fs))) continue;
    if (EFI_ERROR(Fs->OpenVolume(Fs, &Root))) continue;
    if (!EFI_ERROR(Root->Open(Root, &File, u"\\plain.img", EFI_FILE_MODE_READ, 0))) {
      UINTN Read = sizeof(Buffer);
      if (!EFI_ERROR(File->Read(File, &Read, Buffer)) && Read < sizeof(Buffer)) *Size = Read;
      File->Close(File);
    }
    Root->Close(Root);
  }
  gBS->FreePool(Handles);
  return Buffer;
}

VOID CheckProvisioning(const BtDoubleReportProtocol& R, bool ReadyToBootSeen) {
  const btmodel::ControllerModel& M = *R.Model;
  const CHAR16* Step = u"(a) controller installed and held by its driver";
  UINTN Before = FaultCount();
  Expect(!EFI_ERROR(R.InstallStatus), Step, u"install status %lx", R.InstallStatus);
  // Vantrel holds a controller it failed to provision exclusively; then this open is refused.
  Expect(!EFI_ERROR(R.OpenStatus), Step, u"BY_DRIVER open status %lx", R.OpenStatus);
  StepDone(Step, Before);

  Step = u"(b) probed, then versioned";
  Before = FaultCount();
  CommandIs(M, 0, Probe, Step);
  CommandIs(M, 1, ReadVersion, Step);
  StepDone(Step, Before);

  Step = u"(c) 0xFC0D before the download";
  Before = FaultCount();
  if (CommandIs(M, 2, BeforeDownload, Step))
    Expect(M.CommandAt(2).AclPackets == 0, Step, u"%u download packets came before it", (UINT32)M.CommandAt(2).AclPackets);
  StepDone(Step, Before);

  Step = u"(d) whole image downloaded";
  Before = FaultCount();
  UINTN PlainSize = 0;
  const UINT8* Plain = ReadPlainImage(&PlainSize);
  if (Expect(PlainSize > 644, Step, u"plain.img missing or too short (%u bytes)", (UINT32)PlainSize))
    Expect(M.DownloadedEquals(Plain, PlainSize), Step, u"%u bytes downloaded in %u packets differ from plain.img (%u)",
           (UINT32)M.DownloadedSize(), (UINT32)M.AclPackets(), (UINT32)PlainSize);
  StepDone(Step, Before);

  Step = u"(e) closing commands after the download";
  Before = FaultCount();
  for (UINTN I = 0; I < sizeof(Closing) / sizeof(Closing[0]); ++I)
    if (CommandIs(M, 3 + I, Closing[I], Step))
      Expect(M.CommandAt(3 + I).AclPackets == M.AclPackets(), Step, u"command %u came amid the download", (UINT32)(3 + I));
  if (!ReadyToBootSeen) {
    // The double answers 0xFC8C with a last byte 0, so no SADS command follows.
    Expect(M.CommandCount() == CommandsBeforeBoot, Step, u"%u commands before ReadyToBoot, expected %u",
           (UINT32)M.CommandCount(), (UINT32)CommandsBeforeBoot);
    Expect(R.StopCalls == 0, Step, u"the managing driver was stopped before ReadyToBoot");
  }
  StepDone(Step, Before);
}

// After ReadyToBoot for a load option that is not the shell: the driver stopped once, after the
// sequence, and the hand-back command sent last.
VOID CheckHandBack(const BtDoubleReportProtocol& R, const CHAR16* Step) {
  const btmodel::ControllerModel& M = *R.Model;
  Expect(R.StopCalls == 1, Step, u"the managing driver's Stop ran %u times", (UINT32)R.StopCalls);
  Expect(R.CommandsAtStop == CommandsBeforeBoot, Step, u"Stop ran with %u commands received, expected %u",
         (UINT32)R.CommandsAtStop, (UINT32)CommandsBeforeBoot);
  if (Expect(M.CommandCount() == CommandsBeforeBoot + 1, Step, u"%u commands in all, expected %u",
             (UINT32)M.CommandCount(), (UINT32)(CommandsBeforeBoot + 1)))
    CommandIs(M, CommandsBeforeBoot, HandBack, Step);
}

// Boot0042: an active load option described "Debian" with one PCI node and the end node.
constexpr UINT16 BootNumber = 0x0042;
const UINT8 DebianOption[] = {
    0x01, 0x00, 0x00, 0x00,  // LOAD_OPTION_ACTIVE
    0x0A, 0x00,              // device-path list length
    'D', 0, 'e', 0, 'b', 0, 'i', 0, 'a', 0, 'n', 0, 0, 0,
    0x01, 0x01, 0x06, 0x00, 0x00, 0x1F,  // PCI device 0x1F function 0
    0x7F, 0xFF, 0x04, 0x00,
};

VOID EFIAPI Nothing(EFI_EVENT, VOID*) {}

VOID CheckReadyToBoot(const BtDoubleReportProtocol& R) {
  const CHAR16* Step = u"(f) booting Boot0042 \"Debian\"";
  UINTN Before = FaultCount();
  constexpr UINT32 NvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  EFI_STATUS Status = gRT->SetVariable(u"Boot0042", &gEfiGlobalVariableGuid, NvBsRt, sizeof(DebianOption),
                                       (VOID*)DebianOption);
  if (!Expect(!EFI_ERROR(Status), Step, u"writing Boot0042: %lx", Status)) return;
  UINT16 Current = BootNumber;
  Status = gRT->SetVariable(u"BootCurrent", &gEfiGlobalVariableGuid,
                            EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(Current), &Current);
  if (!Expect(!EFI_ERROR(Status), Step, u"writing BootCurrent: %lx", Status)) return;
  UINTN Size = sizeof(Current);
  Current = 0;
  Status = gRT->GetVariable(u"BootCurrent", &gEfiGlobalVariableGuid, nullptr, &Size, &Current);
  if (!Expect(!EFI_ERROR(Status) && Current == BootNumber, Step, u"BootCurrent reads %x (%lx)", Current, Status)) return;
  StepDone(Step, Before);

  Step = u"(g) ReadyToBoot hands the controller back";
  Before = FaultCount();
  EFI_EVENT ReadyToBoot = nullptr;
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &gEfiEventReadyToBootGuid, &ReadyToBoot);
  if (!Expect(!EFI_ERROR(Status), Step, u"CreateEventEx: %lx", Status)) return;
  // Signalling one member signals the whole group; the notifications run before this returns.
  gBS->SignalEvent(ReadyToBoot);
  gBS->CloseEvent(ReadyToBoot);
  CheckHandBack(R, Step);
  StepDone(Step, Before);
}

}  // namespace

namespace {

BtDoubleReportProtocol* LocateDouble() {
  BtDoubleReportProtocol* Report = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gBtDoubleReportProtocolGuid, nullptr, (VOID**)&Report);
  if (!Expect(!EFI_ERROR(Status) && Report != nullptr, u"locate the double", u"status %lx (is it loaded?)", Status))
    return nullptr;
  return Report;
}

}  // namespace

VOID RunVantrelChecks() {
  BtDoubleReportProtocol* Report = LocateDouble();
  if (Report == nullptr) return;
  CheckProvisioning(*Report, false);
  // A later step would only repeat an earlier fault.
  if (FaultCount() == 0) CheckReadyToBoot(*Report);
  if (Report->Fault != nullptr) Expect(false, u"controller", u"%a", Report->Fault);
}

VOID RunVantrelChecksAfterReadyToBoot() {
  BtDoubleReportProtocol* Report = LocateDouble();
  if (Report == nullptr) return;
  CheckProvisioning(*Report, true);
  const CHAR16* Step = u"(f) the firmware's ReadyToBoot handed the controller back";
  UINTN Before = FaultCount();
  CheckHandBack(*Report, Step);
  StepDone(Step, Before);
  if (Report->Fault != nullptr) Expect(false, u"controller", u"%a", Report->Fault);
}
