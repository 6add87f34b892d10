// What PcdShimPei tells the test image's doubles. The shipped build links NoReports.cpp, whose
// functions do nothing; the test image's build links the doubles' log instead.
#pragma once

#include "PcdShim.h"

VOID ReportPcdGetBool(PcdShimState* State, UINTN Token, BOOLEAN Value);
VOID ReportPcdSetBool(PcdShimState* State, UINTN Token, BOOLEAN Value);
VOID ReportForwarded(PcdShimState* State);
VOID ReportHobsWalked(PcdShimState* State, UINT32 Walked);
