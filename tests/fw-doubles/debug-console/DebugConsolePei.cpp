// DebugConsolePei: registers with the PEI status-code router and prints debug-string reports.
#include "ConsoleLine.h"
#include "Library/PeiEntry.h"

namespace {

EFI_STATUS EFIAPI OnReport(const EFI_PEI_SERVICES**, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE, UINT32,
                           const EFI_GUID*, const EFI_STATUS_CODE_DATA* Data) {
  console::WriteReport(Type, Data);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  VOID* Found = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiRscHandlerPpiGuid, 0, nullptr, &Found);
  if (!EFI_ERROR(Status)) Status = static_cast<EFI_PEI_RSC_HANDLER_PPI*>(Found)->Register(OnReport);
  console::WriteStarted("DebugConsolePei", Status);
  return Status;
}
