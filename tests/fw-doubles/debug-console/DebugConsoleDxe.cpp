// DebugConsoleDxe: registers with the DXE status-code router at TPL_HIGH_LEVEL, so that each
// report is printed while its data still exists, and prints debug-string reports. Its dependency
// is TRUE so that it starts in the dispatcher's first round, ahead of the drivers after it in the
// volume whose dependency is TRUE too; a router that comes later is waited for.
#include "ConsoleLine.h"
#include "Library/UefiGlobals.h"

namespace {

EFI_EVENT RouterEvent = nullptr;
VOID* RouterRegistration = nullptr;

EFI_STATUS EFIAPI OnReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE, UINT32, EFI_GUID*,
                           EFI_STATUS_CODE_DATA* Data) {
  console::WriteReport(Type, Data);
  return EFI_SUCCESS;
}

EFI_STATUS RegisterWithRouter() {
  VOID* Found = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiRscHandlerProtocolGuid, nullptr, &Found);
  if (EFI_ERROR(Status)) return Status;
  Status = static_cast<EFI_RSC_HANDLER_PROTOCOL*>(Found)->Register(OnReport, TPL_HIGH_LEVEL);
  console::WriteStarted("DebugConsoleDxe", Status);
  return Status;
}

VOID EFIAPI OnRouterInstalled(EFI_EVENT Event, VOID*) {
  if (!EFI_ERROR(RegisterWithRouter())) gBS->CloseEvent(Event);
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  if (!EFI_ERROR(RegisterWithRouter())) return EFI_SUCCESS;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnRouterInstalled, nullptr, &RouterEvent);
  if (!EFI_ERROR(Status)) Status = gBS->RegisterProtocolNotify(&gEfiRscHandlerProtocolGuid, RouterEvent, &RouterRegistration);
  if (EFI_ERROR(Status)) console::WriteStarted("DebugConsoleDxe", Status);
  return Status;
}
