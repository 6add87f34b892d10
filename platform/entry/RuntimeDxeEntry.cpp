// Entry glue for runtime DXE drivers: the service tables, the runtime library's two events and
// the HOB list, then the module's own entry steps.
#include "EntryExport.h"
#include "Library/BaseLib.h"
#include "Library/UefiGlobals.h"

namespace {

EFI_EVENT ExitBootServicesEvent = nullptr;
EFI_EVENT VirtualAddressChangeEvent = nullptr;

VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID*) { gEfiAtRuntime = TRUE; }
VOID EFIAPI OnVirtualAddressChange(EFI_EVENT, VOID*) { gEfiGoneVirtual = TRUE; }

VOID* FindHobList(EFI_SYSTEM_TABLE* SystemTable) {
  for (UINTN I = 0; I < SystemTable->NumberOfTableEntries; ++I) {
    if (CompareGuid(&SystemTable->ConfigurationTable[I].VendorGuid, &gEfiHobListGuid))
      return SystemTable->ConfigurationTable[I].VendorTable;
  }
  return nullptr;
}

VOID CloseRuntimeEvents() {
  if (ExitBootServicesEvent != nullptr) gBS->CloseEvent(ExitBootServicesEvent);
  if (VirtualAddressChangeEvent != nullptr) gBS->CloseEvent(VirtualAddressChangeEvent);
  ExitBootServicesEvent = nullptr;
  VirtualAddressChangeEvent = nullptr;
}

}  // namespace

EFI_ENTRY_EXPORT EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;

  // A runtime driver that would miss ExitBootServices must not stay loaded.
  EFI_STATUS Status = gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, OnExitBootServices, nullptr,
                                       &ExitBootServicesEvent);
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, OnVirtualAddressChange, nullptr,
                              &VirtualAddressChangeEvent);
  }
  if (EFI_ERROR(Status)) {
    CloseRuntimeEvents();
    return Status;
  }
  gHobList = FindHobList(SystemTable);

  Status = ModuleEntry(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) CloseRuntimeEvents();
  return Status;
}
