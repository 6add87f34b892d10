// Compiles every platform header once on its own, so that the layout pins of tables no module of
// an architecture includes are still checked for that architecture (the SMM tables on IA32).
#include "Pi/PiHob.h"
#include "Pi/PiPeiServices.h"
#include "Pi/PiSmmCis.h"
#include "Protocol/DriverBinding.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleTextOut.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmSwDispatch2.h"
#include "Uefi/UefiTables.h"
