// Compiles every platform header once on its own, so that its layout pins are checked for every
// architecture, including IA32, where few modules include them.
#include "Pi/PiSmmCis.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmSwDispatch2.h"
#include "Pi/PiHob.h"
#include "Pi/PiPeiServices.h"
#include "Protocol/BluetoothHc.h"
#include "Protocol/DriverBinding.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleTextOut.h"
#include "Protocol/UsbIo.h"
#include "Uefi/UefiTables.h"
