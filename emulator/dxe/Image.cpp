// Image services. The platform loads and starts images itself (Platform::LoadDxeImage and
// StartDxeImage give each a handle with EFI_LOADED_IMAGE_PROTOCOL and call its entry through
// the CoreHost); a module that asks the core to load or start an image is not modelled.
#include "dxe/DxeServices.h"

#include "core/Defect.h"

namespace emu {

namespace {

EFI_STATUS EFIAPI LoadImageEntry(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*) {
  RaiseDefect("LoadImage is not modelled");
}
EFI_STATUS EFIAPI StartImageEntry(EFI_HANDLE, UINTN*, CHAR16**) { RaiseDefect("StartImage is not modelled"); }
EFI_STATUS EFIAPI ExitEntry(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) { RaiseDefect("Exit is not modelled"); }
EFI_STATUS EFIAPI UnloadImageEntry(EFI_HANDLE) { RaiseDefect("UnloadImage is not modelled"); }

}  // namespace

void FillImageServices(EFI_BOOT_SERVICES& S) {
  S.LoadImage = LoadImageEntry;
  S.StartImage = StartImageEntry;
  S.Exit = ExitEntry;
  S.UnloadImage = UnloadImageEntry;
}

}  // namespace emu
