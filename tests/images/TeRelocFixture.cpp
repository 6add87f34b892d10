// A PEI image whose data holds absolute addresses, so that its TE form must carry relocations.
#include "Library/PeiEntry.h"

namespace {

EFI_STATUS StepA() { return EFI_SUCCESS; }
EFI_STATUS StepB() { return EFI_NOT_FOUND; }
EFI_STATUS StepC() { return EFI_UNSUPPORTED; }
EFI_STATUS (*const Steps[])() = {StepA, StepB, StepC, nullptr};

}  // namespace

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  EFI_STATUS Status = EFI_SUCCESS;
  for (auto* const* Step = Steps; *Step != nullptr; ++Step) Status |= (*Step)();
  return Status;
}
