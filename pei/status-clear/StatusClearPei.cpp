// StatusClearPei: acknowledges bit 0 of the status register at 0xFE001810 when it is set.
#include "Library/DebugReport.h"
#include "Library/IoLib.h"
#include "Library/PeiEntry.h"

namespace {

constexpr UINTN StatusRegister = 0xFE001810;
constexpr UINT32 StatusBit = 0x1;

}  // namespace

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  const UINT32 Status = MmioRead32(StatusRegister);
  if ((Status & StatusBit) == 0) {
    DEBUG_REPORT_PEI(PeiServices, "0xFE001810 read 0x%08x: bit 0 clear, nothing written", Status);
    return EFI_SUCCESS;
  }
  // Read again and write every other bit back as it reads now; the set bit 0 clears the status.
  const UINT32 Acknowledge = MmioRead32(StatusRegister) | StatusBit;
  MmioWrite32(StatusRegister, Acknowledge);
  DEBUG_REPORT_PEI(PeiServices, "0xFE001810 read 0x%08x: bit 0 set, wrote 0x%08x", Status, Acknowledge);
  return EFI_SUCCESS;
}
