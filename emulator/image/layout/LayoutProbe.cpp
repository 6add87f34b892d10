// Compiled for each firmware target with that build's compiler and flags, never run: the offsets
// and sizes below, as the target lays out our own headers, are read back from the compiler's
// output into the emulator's layout tables. Whatever image mode reads or writes in guest memory is
// listed here.
#include "Pi/PiPeiServices.h"
#include "Ppi/Pcd.h"
#include "Ppi/PlatformServicePpis.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/Stall.h"

#define LAYOUT_SIZE(T) extern "C" const unsigned long long Layout__##T##__Size = sizeof(T);
#define LAYOUT_FIELD(T, F) extern "C" const unsigned long long Layout__##T##__##F = __builtin_offsetof(T, F);

using POINTER = VOID*;
LAYOUT_SIZE(POINTER)
LAYOUT_SIZE(UINTN)
LAYOUT_SIZE(EFI_PEI_SERVICES)
LAYOUT_FIELD(EFI_PEI_SERVICES, InstallPpi)
LAYOUT_FIELD(EFI_PEI_SERVICES, LocatePpi)
LAYOUT_FIELD(EFI_PEI_SERVICES, NotifyPpi)
LAYOUT_SIZE(EFI_PEI_PPI_DESCRIPTOR)
LAYOUT_FIELD(EFI_PEI_PPI_DESCRIPTOR, Flags)
LAYOUT_FIELD(EFI_PEI_PPI_DESCRIPTOR, Guid)
LAYOUT_FIELD(EFI_PEI_PPI_DESCRIPTOR, Ppi)
LAYOUT_SIZE(EFI_PEI_NOTIFY_DESCRIPTOR)
LAYOUT_FIELD(EFI_PEI_NOTIFY_DESCRIPTOR, Flags)
LAYOUT_FIELD(EFI_PEI_NOTIFY_DESCRIPTOR, Guid)
LAYOUT_FIELD(EFI_PEI_NOTIFY_DESCRIPTOR, Notify)
LAYOUT_SIZE(EFI_PEI_READ_ONLY_VARIABLE2_PPI)
LAYOUT_FIELD(EFI_PEI_READ_ONLY_VARIABLE2_PPI, GetVariable)
LAYOUT_FIELD(EFI_PEI_READ_ONLY_VARIABLE2_PPI, NextVariableName)
LAYOUT_SIZE(PCD_PPI)
LAYOUT_FIELD(PCD_PPI, GetBool)
LAYOUT_FIELD(PCD_PPI, SetBool)
LAYOUT_SIZE(EFI_PEI_STALL_PPI)
LAYOUT_FIELD(EFI_PEI_STALL_PPI, Resolution)
LAYOUT_FIELD(EFI_PEI_STALL_PPI, Stall)
LAYOUT_SIZE(MessageServicePpi)
LAYOUT_FIELD(MessageServicePpi, SendMessage)
LAYOUT_SIZE(ByteStorePpi)
LAYOUT_FIELD(ByteStorePpi, ReadByte)
LAYOUT_FIELD(ByteStorePpi, WriteByte)
LAYOUT_SIZE(PadStepTriggerPpi)
