// VantrelCheck: run after Vantrel and BtControllerDouble are loaded into real firmware; the
// checks, then the verdict line that run-ovmf.sh looks for.
#include "CheckReport.h"
#include "Library/UefiGlobals.h"
#include "VantrelChecks.h"

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  SetCheckName(u"VantrelCheck");
  RunVantrelChecks();
  SayVerdict(u"VANTREL-VERDICT");
  // The shell goes on with the script whatever this returns; the verdict line is the result.
  return EFI_SUCCESS;
}
