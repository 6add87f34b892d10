// Boot options are variables, outside input: at ReadyToBoot the driver walks the load option that
// BootCurrent names. The input is that option's bytes; the walk must read nothing beyond the
// variable, and only an option whose description is the shell's may count as the shell.
#include <cstdint>
#include <cstring>

#include "Library/BaseLib.h"
#include "Library/UefiGlobals.h"
#include "Vantrel.h"

ProvisioningState State;
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context);

namespace {

const uint8_t* Option;
size_t OptionSize;
bool Closed;
int Commands;

EFI_STATUS EFIAPI GetVariable(const CHAR16* Name, const EFI_GUID*, UINT32*, UINTN* Size, VOID* Data) {
  if (StrCmp(Name, u"BootCurrent") == 0) {
    if (*Size < 2) return EFI_BUFFER_TOO_SMALL;
    const UINT16 Current = 0x0001;
    std::memcpy(Data, &Current, 2);
    *Size = 2;
    return EFI_SUCCESS;
  }
  if (StrCmp(Name, u"Boot0001") != 0) return EFI_NOT_FOUND;
  if (*Size < OptionSize) {
    *Size = OptionSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (OptionSize != 0) std::memcpy(Data, Option, OptionSize);
  *Size = OptionSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT) {
  Closed = true;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NoOpenInformation(EFI_HANDLE, const EFI_GUID*, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE, const EFI_GUID*, VOID** Interface) {
  static EFI_BLUETOOTH_HC_PROTOCOL Hc{};
  *Interface = &Hc;
  return EFI_SUCCESS;
}
EFI_STATUS CountCommand(EFI_BLUETOOTH_HC_PROTOCOL*, const ScriptEntry*) {
  ++Commands;
  return EFI_SUCCESS;
}

const ControllerOps Ops = {nullptr, CountCommand, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static EFI_RUNTIME_SERVICES Runtime{};
  static EFI_BOOT_SERVICES Boot{};
  Runtime.GetVariable = GetVariable;
  Boot.CloseEvent = CloseEvent;
  Boot.OpenProtocolInformation = NoOpenInformation;
  Boot.HandleProtocol = HandleProtocol;
  gRT = &Runtime;
  gBS = &Boot;
  State = ProvisioningState{};
  State.Ops = &Ops;
  Option = Data;
  OptionSize = Size;
  Closed = false;
  Commands = 0;
  int Handle = 0;
  OnReadyToBoot(&Handle, &Handle);
  // The shell is left alone; everything else closes provisioning and sends the closing command.
  const bool Shell = !Closed;
  if (Shell == (Commands != 0) || Shell == (State.ReadyToBootSeen != 0)) __builtin_trap();
  static const char16_t Description[] = u"Internal EDK Shell";
  if (Shell && (Size < 6 + sizeof(Description) || std::memcmp(Data + 6, Description, sizeof(Description)) != 0))
    __builtin_trap();
  return 0;
}
