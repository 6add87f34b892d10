// A PEI module for the emulator's own tests that stores straight into one of its globals, as no
// PEI module may: it runs in place from flash. From its entry point when the stall PPI is there
// already, else from its notification on the stall PPI, once that is installed.
#include "Library/PeiEntry.h"
#include "Ppi/Stall.h"

namespace {

volatile UINT32 Stores = 7;  // in .data: bytes of the image itself

EFI_STATUS EFIAPI OnStall(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  Stores = Stores + 1;
  return EFI_SUCCESS;
}

EFI_PEI_NOTIFY_DESCRIPTOR Notify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                    &gEfiPeiStallPpiGuid, OnStall};

}  // namespace

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  VOID* Stall = nullptr;
  if ((*PeiServices)->LocatePpi(PeiServices, &gEfiPeiStallPpiGuid, 0, nullptr, &Stall) == EFI_SUCCESS) {
    Stores = Stores + 1;
    return EFI_SUCCESS;
  }
  return (*PeiServices)->NotifyPpi(PeiServices, &Notify);
}
