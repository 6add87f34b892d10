// The test image's build of PcdShimPei: what it serves goes into the doubles' log, and it counts
// the calls it forwards, by caller, service and token, and the HOB headers its state lookups visit.
#include "../../../pei/pcd-shim/PcdShimReports.h"

#include "Library/IoLib.h"
#include "PeiSupport.h"

namespace {

// The caller table's place once known, so that the base's many calls do not each walk the HOB
// list (the shim runs from memory, where the store sticks). In .data for the TE image's sake.
__attribute__((section(".data"))) PcdCallerReport* CallersCache = nullptr;

PcdCallerReport* Callers() {
  auto* R = static_cast<PcdCallerReport*>(ModuleGlobalReadPointer(reinterpret_cast<VOID* const*>(&CallersCache)));
  if (R != nullptr) return R;
  const EFI_PEI_SERVICES** PeiServices = PeiServicesFromIdt();
  R = static_cast<PcdCallerReport*>(PeiGuidHob(PeiServices, gPcdCallerReportHobGuid));
  if (R == nullptr && PeiServices != nullptr)
    R = static_cast<PcdCallerReport*>(PeiCreateGuidHob(PeiServices, gPcdCallerReportHobGuid, sizeof(PcdCallerReport)));
  if (R != nullptr) ModuleGlobalWritePointer(reinterpret_cast<VOID**>(&CallersCache), R);
  return R;
}

}  // namespace

VOID ReportPcdGetBool(PcdShimState*, UINTN Token, BOOLEAN Value) {
  if (PeiEvent* E = LogPeiEvent(PeiServicesFromIdt(), PcdGetBool)) {
    E->A = (UINT32)Token;
    E->D = Value;
  }
}

VOID ReportPcdSetBool(PcdShimState*, UINTN Token, BOOLEAN Value) {
  if (PeiEvent* E = LogPeiEvent(PeiServicesFromIdt(), PcdSetBool)) {
    E->A = (UINT32)Token;
    E->D = Value;
  }
}

VOID ReportForwarded(PcdShimState* State, const VOID* Caller, UINT32 Slot, UINTN Token) {
  ++State->Forwarded;
  PcdCallerReport* R = Callers();
  if (R == nullptr) return;
  const UINT32 At = (UINT32)(UINTN)Caller;
  for (UINT32 I = 0; I < R->Count; ++I) {
    PcdCallerEntry& E = R->Entries[I];
    if (E.Caller == At && E.Slot == Slot && E.Token == (UINT32)Token) {
      ++E.Count;
      return;
    }
  }
  if (R->Count >= PcdCallerCapacity) {
    ++R->Dropped;
    return;
  }
  R->Entries[R->Count++] = {At, Slot, (UINT32)Token, 1};
}

VOID ReportHobsWalked(PcdShimState* State, UINT32 Walked) { State->HobsWalked += Walked; }
