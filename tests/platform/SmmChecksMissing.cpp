// Stands in for the SMM checks in a tree that does not have them yet: the run cannot pass
// without them.
#include "CheckReport.h"
#include "Uefi/UefiTables.h"

bool RunSmmChecks(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  return Expect(false, u"SMM", u"the SMM checks are not part of this build");
}
