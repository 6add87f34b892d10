// Compiles the SMM headers once on their own, so that their layout pins are checked for every
// architecture, including IA32, where no module includes them.
#include "Pi/PiSmmCis.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmSwDispatch2.h"
