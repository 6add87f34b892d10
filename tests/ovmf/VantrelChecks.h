// The checks of Vantrel's provisioning of BtControllerDouble's controller, shared by the check
// applications of the runs that load them (from the shell or from a firmware volume).
#pragma once

#include "Uefi/UefiTypes.h"

// Reports each step through CheckReport; the caller says the verdict.
VOID RunVantrelChecks();
// The same checks when the firmware itself signalled ReadyToBoot before the caller ran, booting
// a load option that is not the shell (BDS starting a boot application).
VOID RunVantrelChecksAfterReadyToBoot();
