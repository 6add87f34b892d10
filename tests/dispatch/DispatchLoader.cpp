// DispatchLoader: hands the firmware volume \Dispatch.fv from its own drive to the DXE core
// (ProcessFirmwareVolume), has the core's dispatcher start whatever the volume's dependency
// expressions allow, then signals the controller double's arrival group, as a bus driver's
// enumeration would after the drivers are in place. Says what each step returned.
#include "BtDoubleReport.h"
#include "Library/BaseLib.h"
#include "Library/UefiGlobals.h"
#include "Pi/PiDxeServices.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleFileSystem.h"
#include "Protocol/SimpleTextOut.h"

namespace {

const CHAR16 VolumeFile[] = u"\\Dispatch.fv";
constexpr UINTN FileInfoSize = 512;

VOID Say(const CHAR16* Format, ...) {
  CHAR16 Line[200];
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  UnicodeVSPrint(Line, sizeof(Line), Format, Args);
  __builtin_va_end(Args);
  gST->ConOut->OutputString(gST->ConOut, u"DispatchLoader: ");
  gST->ConOut->OutputString(gST->ConOut, Line);
  gST->ConOut->OutputString(gST->ConOut, u"\r\n");
}

VOID EFIAPI Nothing(EFI_EVENT, VOID*) {}

EFI_DXE_SERVICES* FindDxeServices() {
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I) {
    if (CompareGuid(&gST->ConfigurationTable[I].VendorGuid, &gEfiDxeServicesTableGuid)) {
      EFI_DXE_SERVICES* Ds = (EFI_DXE_SERVICES*)gST->ConfigurationTable[I].VendorTable;
      if (Ds != nullptr && Ds->Hdr.Signature == EFI_DXE_SERVICES_SIGNATURE) return Ds;
    }
  }
  return nullptr;
}

// The volume in pages of boot-services data that stay for the rest of the boot: the core serves
// the volume's files from this memory.
EFI_STATUS ReadVolume(EFI_HANDLE ImageHandle, VOID** Volume, UINTN* Size) {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID**)&Loaded);
  if (EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Fs = nullptr;
  Status = gBS->HandleProtocol(Loaded->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, (VOID**)&Fs);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL* Root = nullptr;
  Status = Fs->OpenVolume(Fs, &Root);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL* File = nullptr;
  Status = Root->Open(Root, &File, VolumeFile, EFI_FILE_MODE_READ, 0);
  Root->Close(Root);
  if (EFI_ERROR(Status)) return Status;
  UINT64 Info[FileInfoSize / sizeof(UINT64)];
  UINTN InfoSize = sizeof(Info);
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info);
  UINT64 FileSize = ((EFI_FILE_INFO*)Info)->FileSize;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  if (!EFI_ERROR(Status)) Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, (FileSize + 4095) / 4096, &Pages);
  UINTN Read = (UINTN)FileSize;
  if (!EFI_ERROR(Status)) Status = File->Read(File, &Read, (VOID*)(UINTN)Pages);
  File->Close(File);
  if (!EFI_ERROR(Status) && Read != FileSize) Status = EFI_DEVICE_ERROR;
  *Volume = (VOID*)(UINTN)Pages;
  *Size = Read;
  return Status;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  EFI_DXE_SERVICES* Ds = FindDxeServices();
  if (Ds == nullptr) {
    Say(u"no DXE services table");
    return EFI_NOT_FOUND;
  }
  VOID* Volume = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVolume(ImageHandle, &Volume, &Size);
  Say(u"read %s: %u bytes, status %lx", VolumeFile, (UINT32)Size, Status);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE VolumeHandle = nullptr;
  Status = Ds->ProcessFirmwareVolume(Volume, Size, &VolumeHandle);
  Say(u"ProcessFirmwareVolume: status %lx, handle %p", Status, VolumeHandle);
  if (EFI_ERROR(Status)) return Status;
  Status = Ds->Dispatch();
  Say(u"Dispatch: status %lx", Status);

  EFI_EVENT Arrival = nullptr;
  EFI_STATUS Signal = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr,
                                         &gBtDoubleArrivalGroupGuid, &Arrival);
  if (!EFI_ERROR(Signal)) {
    Signal = gBS->SignalEvent(Arrival);
    gBS->CloseEvent(Arrival);
  }
  Say(u"controller arrival signalled: status %lx", Signal);
  return Status;
}
