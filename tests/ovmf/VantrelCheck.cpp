// VantrelCheck: run after Vantrel and BtControllerDouble are loaded into real firmware. It reads
// what the double's controller received, compares the downloaded image with plain.img from the
// FAT volume, then takes the firmware to ReadyToBoot for a load option that is not the shell
// and checks that the controller was handed back. One line per step, then the verdict line that
// run-ovmf.sh looks for.
#include "ProvisioningChecks.h"
#include "Library/BaseLib.h"
#include "Library/UefiGlobals.h"
#include "CheckReport.h"
#include "Protocol/SimpleTextOut.h"

namespace {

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

VOID RunChecks() {
  BtDoubleReportProtocol* Report = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gBtDoubleReportProtocolGuid, nullptr, (VOID**)&Report);
  if (!Expect(!EFI_ERROR(Status) && Report != nullptr, u"locate the double", u"status %lx (is it loaded?)", Status))
    return;
  CheckProvisioning(*Report);
  const CHAR16* Step = u"(e) and nothing more before ReadyToBoot";
  UINTN Before = FaultCount();
  // The double answers 0xFC8C with a last byte 0, so no SADS command follows.
  Expect(Report->Model->CommandCount() == CommandsBeforeBoot, Step, u"%u commands before ReadyToBoot, expected %u",
         (UINT32)Report->Model->CommandCount(), (UINT32)CommandsBeforeBoot);
  Expect(Report->StopCalls == 0, Step, u"the managing driver was stopped before ReadyToBoot");
  StepDone(Step, Before);
  // A later step would only repeat an earlier fault.
  if (FaultCount() == 0) CheckReadyToBoot(*Report);
  if (Report->Fault != nullptr) Expect(false, u"controller", u"%a", Report->Fault);
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  SetCheckName(u"VantrelCheck");
  RunChecks();
  SayVerdict(u"VANTREL-VERDICT");
  // The shell goes on with the script whatever this returns; the verdict line is the result.
  return EFI_SUCCESS;
}
