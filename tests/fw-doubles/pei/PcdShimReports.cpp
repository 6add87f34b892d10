// The test image's build of PcdShimPei: what it serves goes into the doubles' log, and it counts
// the calls it forwards and the HOB headers its state lookups visit.
#include "../../../pei/pcd-shim/PcdShimReports.h"

#include "PeiSupport.h"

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

VOID ReportForwarded(PcdShimState* State) { ++State->Forwarded; }

VOID ReportHobsWalked(PcdShimState* State, UINT32 Walked) { State->HobsWalked += Walked; }
