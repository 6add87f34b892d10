// A test copy of a PEI module's notification with one fault that only its IA32 build carries: the
// callback is declared stdcall instead of with the firmware calling convention, so on IA32 it pops
// its own arguments when it returns. The host build, where the attribute has no meaning, runs it
// cleanly; image mode must not.
#include "Library/PeiEntry.h"
#include "Ppi/Stall.h"

#if defined(__i386__)
#define CALLBACK_CONVENTION __attribute__((stdcall))
#else
#define CALLBACK_CONVENTION EFIAPI
#endif

namespace {

EFI_STATUS CALLBACK_CONVENTION OnStall(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  return EFI_SUCCESS;
}

}  // namespace

// The stall PPI is there before this runs, so the notification arrives within NotifyPpi, while the
// descriptor on the stack still lives.
EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  EFI_PEI_NOTIFY_DESCRIPTOR Notify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                      &gEfiPeiStallPpiGuid, (EFI_PEIM_NOTIFY_ENTRY_POINT)(void*)OnStall};
  return (*PeiServices)->NotifyPpi(PeiServices, &Notify);
}
