// RootPortMulticastPei: fills the multicast target list of the PCH fabric (sideband port 0xBA)
// with every root port that shows bits 6 and 8 of its register at 0x5A, then with 0:1:0 when it
// is present, and enables the group with the number of targets.
#include "Library/DebugReport.h"
#include "Library/IoLib.h"
#include "Library/PeiEntry.h"
#include "PchAddress.h"
#include "PchType.h"

namespace {

constexpr UINT8 FabricPort = 0xBA;
constexpr UINT32 FixedTargetRegister = 0x4008;
constexpr UINT32 MulticastControl = 0x4048;
constexpr UINT32 MulticastTarget = 0x4078;
constexpr UINT32 RootPortStatus = 0x5A;
constexpr UINT16 QualifyingBits = 0x0140;

struct RootPortController {
  UINT8 PciDevice;
  UINT8 SidebandPort;
  UINT8 FirstRootPort;
};

constexpr RootPortController RootPortControllerTable[] = {
    {28, 0x80, 0}, {28, 0x81, 4}, {29, 0x82, 8}, {29, 0x83, 12}, {27, 0x84, 16}, {27, 0x85, 20},
};
constexpr UINT8 RootPortFabricPortTable[] = {0x00, 0x01, 0x03, 0x05, 0x07, 0x09};

// Bits 31:24 of a fabric register belong to the hardware; the target goes into bits 23:0.
VOID WriteFabricTarget(UINT32 Offset, UINT8 FabricId, UINT8 PortGroup, UINT8 Port, UINT8 Channel) {
  UINTN Register = SidebandRegisterAddress(FabricPort, Offset);
  UINT32 Target = ((UINT32)FabricId << 16) | ((UINT32)(PortGroup & 1) << 15) | ((UINT32)(Port & 0x7F) << 8) | Channel;
  MmioWrite32(Register, (MmioRead32(Register) & 0xFF000000) | Target);
}

// The controller's register 0 says which function of its device each of its four ports is.
VOID RootPortAddress(UINT32 Index, UINT32* Device, UINT32* Function) {
  const RootPortController& Row = RootPortControllerTable[Index / 4];
  UINT32 Map = MmioRead32(SidebandRegisterAddress(Row.SidebandPort, 0));
  *Function = (Map >> (4 * (Index - Row.FirstRootPort))) & 7;
  *Device = Row.PciDevice;
}

}  // namespace

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  WriteFabricTarget(FixedTargetRegister, 5, 0, 2, 1);
  UINT32 Count = 0;
  UINT32 RootPorts = IsPchType9D80() ? 16 : 24;
  DEBUG_REPORT_PEI(PeiServices, "hub type %a: %u root ports to look at; fixed target (5, 0, 2, 1) written",
                   DetectPchType() == PchType9D80 ? "9D80" : DetectPchType() == PchTypeA300 ? "A300" : "unknown (A300 family)",
                   RootPorts);
  for (UINT32 I = 0; I < RootPorts; ++I) {
    UINT32 Device, Function;
    RootPortAddress(I, &Device, &Function);
    UINT16 Value = MmioRead16(PciExpressAddress(Device, Function, RootPortStatus));
    if (Value == 0xFFFF || (Value & QualifyingBits) != QualifyingBits) continue;
    WriteFabricTarget(MulticastTarget + 4 * Count, 1, 1, RootPortFabricPortTable[I / 4], (UINT8)(I % 4));
    DEBUG_REPORT_PEI(PeiServices, "root port %u (0:%u:%u) 0x5A = 0x%04x: target %u", I, Device, Function, Value, Count);
    ++Count;
  }
  [[maybe_unused]] const UINT32 RootPortTargets = Count;
  if (MmioRead16(PciExpressAddress(1, 0, 0)) != 0xFFFF) {
    WriteFabricTarget(MulticastTarget + 4 * Count, 1, 0, 0, 0);
    ++Count;
  }
  UINTN Control = SidebandRegisterAddress(FabricPort, MulticastControl);
  MmioWrite32(Control, (MmioRead32(Control) & 0xFFFFFF00) | ((Count * 2 + 1) & 0xFF));
  DEBUG_REPORT_PEI(PeiServices, "%u root ports qualify, 0:1:0 %a; %u targets, multicast control count field 0x%02x",
                   RootPortTargets, Count > RootPortTargets ? "present" : "absent", Count, (Count * 2 + 1) & 0xFF);
  return EFI_SUCCESS;
}
