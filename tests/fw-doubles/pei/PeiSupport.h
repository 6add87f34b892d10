// What the PEI doubles and the shim's reporting build share: the PEI services pointer where a
// service that is not handed it needs it, the report HOB and its log.
#pragma once

#include "PeiReport.h"
#include "PeiServicesFromIdt.h"
#include "Pi/PiPeiServices.h"

// The data of this boot's HOB named Name; null before it exists. Looked up afresh on every call,
// so nothing depends on where the list lives.
inline VOID* PeiGuidHob(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID& Name) {
  if (PeiServices == nullptr) return nullptr;
  VOID* List = nullptr;
  if (EFI_ERROR((*PeiServices)->GetHobList(PeiServices, &List))) return nullptr;
  return FindGuidHobData(List, Name);
}

// A zeroed GUID HOB with room for Size bytes of data; null when the core has no room.
inline VOID* PeiCreateGuidHob(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID& Name, UINT32 Size) {
  UINT32 Length = (sizeof(EFI_HOB_GUID_TYPE) + Size + 7) & ~7u;
  VOID* Hob = nullptr;
  if (EFI_ERROR((*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)Length, &Hob))) return nullptr;
  auto* Guid = static_cast<EFI_HOB_GUID_TYPE*>(Hob);
  Guid->Name = Name;
  auto* Data = reinterpret_cast<UINT8*>(Guid + 1);
  for (UINT32 I = 0; I < Length - sizeof(EFI_HOB_GUID_TYPE); ++I) Data[I] = 0;
  return Data;
}

// Appends one event to the doubles' log when the test image carries it; returns the entry to
// fill in, or null.
inline PeiEvent* LogPeiEvent(const EFI_PEI_SERVICES** PeiServices, UINT32 Kind) {
  auto* Report = static_cast<PeiReport*>(PeiGuidHob(PeiServices, gPeiDoubleReportHobGuid));
  if (Report == nullptr) return nullptr;
  if (Report->Count >= PeiReportCapacity) {
    ++Report->Dropped;
    return nullptr;
  }
  PeiEvent* E = &Report->Events[Report->Count++];
  E->Kind = Kind;
  return E;
}
