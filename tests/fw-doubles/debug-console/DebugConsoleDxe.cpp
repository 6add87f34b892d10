// DebugConsoleDxe: registers with the DXE status-code router at TPL_HIGH_LEVEL, so that each
// report is printed while its data still exists, and prints debug-string reports. Its dependency
// is TRUE so that it starts in the dispatcher's first round, ahead of the drivers after it in the
// volume whose dependency is TRUE too; a router that comes later is waited for. At ReadyToBoot,
// when the DXE dispatcher is done, it names each DXE driver of ours that never ran and the GUIDs
// its dependency expression lacked (DispatchCheck.h).
#include "ConsoleLine.h"
#include "DispatchCheck.h"
#include "Library/BaseLib.h"
#include "Library/UefiGlobals.h"
#include "Protocol/FirmwareVolume2.h"
#include "ShippedModules.h"

namespace {

EFI_EVENT RouterEvent = nullptr;
VOID* RouterRegistration = nullptr;
EFI_EVENT ReadyToBootEvent = nullptr;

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

const dispatch::ShippedModule* OurDriver(const EFI_GUID& File) {
  for (const auto& M : dispatch::ShippedModules)
    if (M.Type == dispatch::FileType::driver && CompareGuid(&M.File, &File)) return &M;
  return nullptr;
}

// Judges the DXE drivers of ours in one volume; counts those found and those that never ran.
VOID JudgeVolume(EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv, UINTN& Ours, UINTN& NotRun) {
  VOID* Key = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Fv->KeySize, &Key))) return;
  SetMem(Key, Fv->KeySize, 0);
  auto NextFile = reinterpret_cast<EFI_FV_GET_NEXT_FILE>(Fv->GetNextFile);
  for (;;) {
    EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_DRIVER;
    EFI_GUID Name;
    UINT32 Attributes = 0;
    UINTN Size = 0;
    if (EFI_ERROR(NextFile(Fv, Key, &Type, &Name, &Attributes, &Size))) break;
    const dispatch::ShippedModule* Module = OurDriver(Name);
    if (Module == nullptr) continue;
    ++Ours;
    VOID* Depex = nullptr;
    UINTN DepexSize = 0;
    UINT32 Authentication = 0;
    if (EFI_ERROR(Fv->ReadSection(Fv, &Name, EFI_SECTION_DXE_DEPEX, 0, &Depex, &DepexSize, &Authentication))) continue;
    auto Verdict = dispatch::Evaluate(static_cast<const UINT8*>(Depex), DepexSize, [](const EFI_GUID& G) {
      VOID* Interface = nullptr;
      return !EFI_ERROR(gBS->LocateProtocol(&G, nullptr, &Interface));
    });
    gBS->FreePool(Depex);
    if (Verdict.Readable && Verdict.Holds) continue;
    ++NotRun;
    dispatch::WriteNotRun("Dispatch", Module->Name, Verdict, console::Put);
  }
  gBS->FreePool(Key);
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID*) {
  gBS->CloseEvent(Event);
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Handles))) return;
  UINTN Ours = 0, NotRun = 0;
  for (UINTN I = 0; I < Count; ++I) {
    VOID* Fv = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiFirmwareVolume2ProtocolGuid, &Fv)))
      JudgeVolume(static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(Fv), Ours, NotRun);
  }
  gBS->FreePool(Handles);
  if (NotRun == 0) {
    dispatch::WriteText("Dispatch: ReadyToBoot: every DXE driver of ours here ran (", console::Put);
    dispatch::WriteDecimal(Ours, console::Put);
    dispatch::WriteText(" found)\r\n", console::Put);
  }
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  // The judgement of drivers that never ran waits for the dispatcher to be done.
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &gEfiEventReadyToBootGuid, &ReadyToBootEvent);
  if (!EFI_ERROR(RegisterWithRouter())) return EFI_SUCCESS;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnRouterInstalled, nullptr, &RouterEvent);
  if (!EFI_ERROR(Status)) Status = gBS->RegisterProtocolNotify(&gEfiRscHandlerProtocolGuid, RouterEvent, &RouterRegistration);
  if (EFI_ERROR(Status)) console::WriteStarted("DebugConsoleDxe", Status);
  return Status;
}
