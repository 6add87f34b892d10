#include "PchType.h"

#include "Library/IoLib.h"
#include "PchAddress.h"

namespace {

// The one writable global of a PEI module. Running from flash the store may not stick; then
// every query reads the hardware again and gets the same answer.
UINT8 PchTypeCache = PchTypeUnknown;

}  // namespace

PchType DetectPchType() {
  PchType Cached = ModuleGlobalRead8(&PchTypeCache);
  if (Cached != PchTypeUnknown) return Cached;
  UINT16 DeviceId = MmioRead16(PciExpressAddress(31, 0, 2)) & 0xFFE0;
  PchType Type = DeviceId == 0x9D80 ? PchType9D80 : DeviceId == 0xA300 ? PchTypeA300 : PchTypeUnknown;
  ModuleGlobalWrite8(&PchTypeCache, Type);
  return Type;
}

BOOLEAN IsPchType9D80() { return DetectPchType() == PchType9D80; }
