// XipStartWitness: logs every module the PEI core starts, with the address of its file, and the
// moment permanent memory is installed, into a HOB the boot application reads. It runs from the
// test image's a priori file right after the status-code router and ahead of the module it
// watches, so that module's start before memory, in place in the PEI volume, is seen.
#include "Library/PeiEntry.h"
#include "Pi/PiStatusCode.h"
#include "PeiSupport.h"

namespace {

constexpr EFI_GUID gEfiPeiMemoryDiscoveredPpiGuid = {
    0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};

// Software class, PEI core subclass, "starting a module".
constexpr UINT32 PeiCoreStartsPeim = 0x03020002;

XipWitnessReport* Report(const EFI_PEI_SERVICES** PeiServices) {
  return static_cast<XipWitnessReport*>(PeiGuidHob(PeiServices, gXipWitnessHobGuid));
}

// The file handle is the last pointer of the start report's payload.
EFI_STATUS EFIAPI OnStatusCode(const EFI_PEI_SERVICES** PeiServices, UINT32 Type, UINT32 Value, UINT32,
                               const EFI_GUID*, const EFI_STATUS_CODE_DATA* Data) {
  if ((Type & 0xFF) != EFI_PROGRESS_CODE || Value != PeiCoreStartsPeim || Data == nullptr || Data->Size < sizeof(UINTN))
    return EFI_SUCCESS;
  XipWitnessReport* R = Report(PeiServices);
  if (R == nullptr) return EFI_SUCCESS;
  const UINT8* Bytes = reinterpret_cast<const UINT8*>(Data) + Data->HeaderSize;
  UINTN File = *reinterpret_cast<const UINTN*>(Bytes + Data->Size - sizeof(UINTN));
  if (R->Count == XipWitnessCapacity) ++R->Dropped;
  else R->Files[R->Count++] = (UINT32)File;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnMemory(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  if (XipWitnessReport* R = Report(PeiServices)) R->MemoryAt = R->Count;
  return EFI_SUCCESS;
}

const EFI_PEI_NOTIFY_DESCRIPTOR MemoryNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiMemoryDiscoveredPpiGuid,
    OnMemory};

}  // namespace

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  auto* R = static_cast<XipWitnessReport*>(PeiCreateGuidHob(PeiServices, gXipWitnessHobGuid, sizeof(XipWitnessReport)));
  if (R == nullptr) return EFI_OUT_OF_RESOURCES;
  R->MemoryAt = XipNoMemoryYet;
  EFI_PEI_RSC_HANDLER_PPI* Rsc = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiRscHandlerPpiGuid, 0, nullptr, (VOID**)&Rsc);
  if (!EFI_ERROR(Status)) Status = Rsc->Register(OnStatusCode);
  R->RegisterStatus = (UINT32)Status;
  R->NotifyStatus = (UINT32)(*PeiServices)->NotifyPpi(PeiServices, &MemoryNotify);
  return EFI_SUCCESS;
}
