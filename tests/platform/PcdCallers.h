// Who calls the PCD PPI through the shim: the reporting build's caller table, each call site
// mapped to the PEIM of the PEI volume whose image holds it.
#pragma once

#include "PcdShim.h"

// Says which module calls which service how often, and checks that every forwarded call was
// counted and that every call site lies in an image of a PEI volume file.
VOID CheckPcdCallers(VOID* HobList, const PcdShimState& Shim);
