// ShippedCheck: the boot application for the shipped Platform.fd (no doubles in it). It judges
// what our modules can show in that image on this machine:
//  - PcdShimPei took the PCD PPI over and served token 0xE0: its state HOB holds SetupOptionsPei's
//    one sample of the boot flag (port 0x406 reads 0xFF here, so the sample is TRUE), nothing was
//    refused, and the shipped build counted nothing (it carries no reporting);
//  - RecordRelayDxe's protocol and SmmProviderMux's SmmMuxReadyProtocol are installed;
//  - RecordRelayDxe and Vantrel were started by the DXE dispatcher and stayed loaded (the core
//    unloads a driver whose entry fails), each found by its file GUID in its image's file path.
// ApmSwSmiSmm, StatusClearPei and RootPortMulticastPei leave nothing to see here: no
// software-SMI dispatcher, and registers that nothing decodes (README, "The platform image").
#include "BaseImage.h"
#include "CheckReport.h"
#include "Library/BaseLib.h"
#include "Library/IoLib.h"
#include "Library/UefiGlobals.h"
#include "PcdShim.h"
#include "Protocol/LoadedImage.h"
#include "RecordMuxProtocol.h"
#include "RecordRelayProtocol.h"

namespace {

constexpr EFI_GUID RecordRelayDxeFile = {0x907E5232, 0xDBFD, 0x4FB3, {0xA2, 0x67, 0x09, 0xCF, 0x4E, 0x38, 0x76, 0x68}};
constexpr EFI_GUID VantrelFile = {0xD7727BBD, 0xA859, 0x46BC, {0x9A, 0x8D, 0x15, 0x5B, 0x7C, 0xB9, 0x60, 0x16}};

VOID* HobList() {
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I)
    if (CompareGuid(&gST->ConfigurationTable[I].VendorGuid, &gEfiHobListGuid)) return gST->ConfigurationTable[I].VendorTable;
  return nullptr;
}

VOID CheckShim() {
  const CHAR16* Step = u"PEI PcdShimPei took the PCD PPI over and served token 0xE0";
  UINTN Before = FaultCount();
  UINT32 Size = 0;
  VOID* List = HobList();
  auto* S = List != nullptr ? static_cast<PcdShimState*>(FindGuidHobData(List, gPcdShimHobGuid, &Size)) : nullptr;
  if (Expect(S != nullptr && Size >= sizeof(PcdShimState), Step, u"no state HOB (shim not run)")) {
    UINT8 Port = IoRead8(0x406);
    Say(u"PCD shim: PPI %lx taken over (%x); token 0xE0 = %u; SetBool %u, GetBool %u, refused %u; port 0x406 reads %02x",
        S->OriginalPpi, S->ReinstallStatus, S->BootFlagWasSet, S->SetBoolCalls, S->GetBoolCalls, S->Refused, Port);
    Expect(S->ReinstallStatus == 0 && S->OriginalPpi != 0, Step, u"ReInstallPpi answered %x", S->ReinstallStatus);
    // Taken over after the base's PCD module re-installed its PPI from memory, not the early copy
    // in the PEI volume.
    Expect(S->OriginalPpi < PeiVolumeBase || S->OriginalPpi >= PeiVolumeEnd, Step,
           u"the PPI taken over (%lx) lies in the PEI volume: the shim ran before memory", S->OriginalPpi);
    // Without "Setup" only RecordBootFlag reaches the PCD: one SetBool of the sampled bit.
    Expect(S->SetBoolCalls == 1 && S->GetBoolCalls == 0, Step, u"SetBool %u times, GetBool %u times; expected 1 and 0",
           S->SetBoolCalls, S->GetBoolCalls);
    Expect(S->BootFlagWasSet == (Port & 1), Step, u"token 0xE0 holds %u, port 0x406 bit 0 is %u", S->BootFlagWasSet,
           Port & 1);
    Expect(S->Refused == 0, Step, u"%u refused calls", S->Refused);
    Expect(S->Forwarded == 0 && S->HobsWalked == 0, Step, u"the shipped build counted %u forwarded calls, %u HOBs walked",
           S->Forwarded, S->HobsWalked);
  }
  StepDone(Step, Before);
}

// Whether a loaded image's file path ends in the firmware-volume file node of File.
bool StartedFromFile(const EFI_GUID& File) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Count, &Handles))) return false;
  bool Found = false;
  for (UINTN I = 0; I < Count && !Found; ++I) {
    EFI_LOADED_IMAGE_PROTOCOL* Image = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiLoadedImageProtocolGuid, (VOID**)&Image)) || Image == nullptr)
      continue;
    for (auto* Node = reinterpret_cast<const UINT8*>(Image->FilePath); Node != nullptr;) {
      UINT16 Length = (UINT16)(Node[2] | Node[3] << 8);
      if (Node[0] == 0x7F || Length < 4) break;  // end of the path, or a broken node
      constexpr UINT8 MediaPath = 4, FirmwareFile = 6;
      if (Node[0] == MediaPath && Node[1] == FirmwareFile && Length >= 20 &&
          CompareGuid(reinterpret_cast<const EFI_GUID*>(Node + 4), &File))
        Found = true;
      Node += Length;
    }
  }
  gBS->FreePool(Handles);
  return Found;
}

VOID CheckDxeAndSmm() {
  const CHAR16* Step = u"DXE and SMM: our protocols installed, our DXE drivers started";
  UINTN Before = FaultCount();
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gRecordRelayProtocolGuid, nullptr, &Interface);
  Expect(!EFI_ERROR(Status), Step, u"RecordRelayProtocol not installed: %lx", Status);
  Status = gBS->LocateProtocol(&gSmmMuxReadyProtocolGuid, nullptr, &Interface);
  Expect(!EFI_ERROR(Status), Step, u"SmmMuxReadyProtocol not installed (SmmProviderMux not run): %lx", Status);
  Expect(StartedFromFile(RecordRelayDxeFile), Step, u"no loaded image of RecordRelayDxe's file");
  Expect(StartedFromFile(VantrelFile), Step, u"no loaded image of Vantrel's file (not started, or its entry failed)");
  StepDone(Step, Before);
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  SetCheckName(u"ShippedCheck");
  CheckShim();
  CheckDxeAndSmm();
  SayVerdict(u"SHIPPED-VERDICT");
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
