// At ReadyToBoot a provisioned controller is left to the built-in shell, and otherwise taken out
// of the driver stack and sent its closing command.
#include "Library/BaseLib.h"
#include "Library/DebugReport.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiGlobals.h"
#include "Vantrel.h"

namespace {

// Runs once the platform signals ReadyToBoot, with the controller's handle as the event context.
// The handler first checks through BootCurrent whether the shell is being booted, and if so it
// returns with the event still open, so a later signal decides afresh. Otherwise it closes the
// event, disconnects the managing driver and sends one entry of the provisioning script, in that
// order.
constexpr UINTN ReadyToBootCommand = 10;  // 0xFC01 01 00 00 00 00 00 00 00
constexpr UINTN LoadOptionDescription = 6;
const CHAR16 ShellDescription[] = u"Internal EDK Shell";

// An EFI_LOAD_OPTION whose description ends inside it and whose device-path list is well formed.
BOOLEAN ValidLoadOption(const UINT8* Option, UINTN Size, UINTN* DescriptionSize) {
  if (Size <= LoadOptionDescription) return FALSE;
  UINTN Limit = Size - LoadOptionDescription;
  UINTN Length = 0;
  for (;;) {
    // Checked before each read, so a description without a terminator, or with one odd byte left
    // over, is refused rather than read past the end.
    if (Length + sizeof(CHAR16) > Limit) return FALSE;
    CHAR16 C;
    CopyMem(&C, Option + LoadOptionDescription + Length, sizeof(C));
    Length += sizeof(CHAR16);
    if (C == 0) break;
  }
  UINT16 PathListLength;
  CopyMem(&PathListLength, Option + 4, sizeof(PathListLength));
  // Bytes may follow the path list, but the list itself must fit: a 38-byte description puts it at
  // offset 44, so a 4-byte list needs a Size of at least 48.
  if (PathListLength == 0 || LoadOptionDescription + Length + PathListLength > Size) return FALSE;
  const UINT8* Node = Option + LoadOptionDescription + Length;
  UINTN Total = 0;
  for (;;) {
    if (Total + 4 > PathListLength) return FALSE;
    UINT16 NodeLength;
    CopyMem(&NodeLength, Node + Total + 2, sizeof(NodeLength));
    BOOLEAN End = Node[Total] == 0x7F && Node[Total + 1] == 0xFF;
    // A zero length would keep Total in place and the loop would never finish.
    if (!End && NodeLength == 0) return FALSE;
    Total += NodeLength;
    if (Total > PathListLength) return FALSE;
    if (End) break;
  }
  *DescriptionSize = Length;
  return TRUE;
}

// TRUE only when BootCurrent names a readable, valid load option described as the shell.
BOOLEAN BootingTheShell() {
  UINT16 BootCurrent = 0;
  UINTN Size = sizeof(BootCurrent);
  if (EFI_ERROR(gRT->GetVariable(u"BootCurrent", &gEfiGlobalVariableGuid, nullptr, &Size, &BootCurrent))) return FALSE;
  // Eight characters and the terminator, as in Boot0001.
  CHAR16 Name[9];
  UnicodeSPrint(Name, sizeof(Name), u"Boot%04x", BootCurrent);
  Size = 0;
  // With a size of zero, an existing variable answers EFI_BUFFER_TOO_SMALL and sets Size to what
  // it needs; any other status counts as not the shell.
  if (gRT->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return FALSE;
  UINT8* Option = (UINT8*)AllocatePool(Size);
  if (Option == nullptr) return FALSE;
  UINTN DescriptionSize = 0;
  if (EFI_ERROR(gRT->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Size, Option)) ||
      !ValidLoadOption(Option, Size, &DescriptionSize)) {
    FreePool(Option);
    return FALSE;
  }
  CHAR16* Description = (CHAR16*)AllocatePool(DescriptionSize);
  if (Description != nullptr) CopyMem(Description, Option + LoadOptionDescription, DescriptionSize);
  FreePool(Option);
  if (Description == nullptr) return FALSE;
  // Both sizes include the terminator (19 characters, 38 bytes), so a longer name that merely
  // starts the same fails, and the comparison never reads past a shorter one.
  BOOLEAN Shell = DescriptionSize == sizeof(ShellDescription) &&
                  CompareMem(Description, ShellDescription, sizeof(ShellDescription)) == 0;
  FreePool(Description);
  return Shell;
}

}  // namespace

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context) {
  if (BootingTheShell()) {
    DEBUG_REPORT("ReadyToBoot: the built-in shell is booted; the controller is left as it is");
    return;
  }

  EFI_HANDLE Controller = (EFI_HANDLE)Context;
  State.ReadyToBootSeen = TRUE;
  gBS->CloseEvent(Event);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  EFI_HANDLE Driver = nullptr;
  if (!EFI_ERROR(gBS->OpenProtocolInformation(Controller, &gEfiBluetoothHcProtocolGuid, &Entries, &Count))) {
    // The handle is copied out before the entries are freed; without a by-driver opener it stays
    // null and the disconnect is skipped.
    for (UINTN I = 0; I < Count && Driver == nullptr; ++I)
      if (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) Driver = Entries[I].AgentHandle;
    FreePool(Entries);
  }
  if (Driver != nullptr && EFI_ERROR(gBS->DisconnectController(Controller, Driver, nullptr))) {
    DEBUG_REPORT("ReadyToBoot: the managing driver would not stop; no final command");
    return;
  }

  EFI_BLUETOOTH_HC_PROTOCOL* Hc = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiBluetoothHcProtocolGuid, (VOID**)&Hc))) return;
  State.Ops->SendScriptCommand(Hc, &ProvisioningScript[ReadyToBootCommand]);
  DEBUG_REPORT_BYTES(ProvisioningScript[ReadyToBootCommand].Packet, 11, "ReadyToBoot: %a; sent",
                     Driver != nullptr ? "managing driver stopped" : "no managing driver");
}
