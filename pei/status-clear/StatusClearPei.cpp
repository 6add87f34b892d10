// StatusClearPei: acknowledges bit 0 of the status register at 0xFE001810 when it is set.
#include "Library/IoLib.h"
#include "Library/PeiEntry.h"

namespace {

constexpr UINTN StatusRegister = 0xFE001810;
constexpr UINT32 StatusBit = 0x1;

}  // namespace

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  if ((MmioRead32(StatusRegister) & StatusBit) == 0) return EFI_SUCCESS;
  // Read again and write every other bit back as it reads now; the set bit 0 clears the status.
  MmioWrite32(StatusRegister, MmioRead32(StatusRegister) | StatusBit);
  return EFI_SUCCESS;
}
