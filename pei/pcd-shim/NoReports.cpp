// The shipped PcdShimPei reports nothing: its state HOB is all it leaves.
#include "PcdShimReports.h"

VOID ReportPcdGetBool(PcdShimState*, UINTN, BOOLEAN) {}
VOID ReportPcdSetBool(PcdShimState*, UINTN, BOOLEAN) {}
VOID ReportHobsWalked(PcdShimState*, UINT32) {}
