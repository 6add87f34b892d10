// What PcdShimPei tells the test image's doubles. The shipped build links NoReports.cpp, whose
// functions do nothing; the test image's build links the doubles' log instead.
#pragma once

#include "PcdShim.h"

VOID ReportPcdGetBool(PcdShimState* State, UINTN Token, BOOLEAN Value);
VOID ReportPcdSetBool(PcdShimState* State, UINTN Token, BOOLEAN Value);
// A call handed to the original PPI: Caller is the return address into whoever called the shim,
// Slot the service's index in the PPI, Token the token it names (0 for those that name none).
// Only the test image's build (PCD_SHIM_REPORTS) looks at them; the shipped one spends nothing
// on them.
#ifdef PCD_SHIM_REPORTS
VOID ReportForwarded(PcdShimState* State, const VOID* Caller, UINT32 Slot, UINTN Token);
#else
inline VOID ReportForwarded(PcdShimState*, const VOID*, UINT32, UINTN) {}
#endif
VOID ReportHobsWalked(PcdShimState* State, UINT32 Walked);
