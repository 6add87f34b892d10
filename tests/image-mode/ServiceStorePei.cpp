// A PEI module built only for image mode's tests: it hands a module global to LocatePpi as the
// out-parameter, so the service stores into the module's image, which runs in place from flash.
#include "Library/PeiEntry.h"
#include "Ppi/Stall.h"

namespace {

// Not null, so that it lies in the image's data rather than in an uninitialised section, which a TE
// image does not carry.
VOID* gStall = &gStall;

}  // namespace

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  return (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiStallPpiGuid, 0, nullptr, &gStall);
}
