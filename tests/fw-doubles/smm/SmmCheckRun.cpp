// Runs the SMM checks on their own, for a boot of an image that carries only the SMM modules
// and their doubles.
#include "CheckReport.h"
#include "SmmChecks.h"

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SetCheckName(u"SmmCheck");
  RunSmmChecks(ImageHandle, SystemTable);
  SayVerdict(u"SMM-VERDICT");
  return EFI_SUCCESS;
}
