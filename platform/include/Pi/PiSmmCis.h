// The SMM system table and the SMM core's service types, at their published layouts.
#pragma once

#include "Uefi/UefiTables.h"

// Describes the table through which a driver in system management mode reaches the SMM core:
// memory, CPU I/O, processor data, a protocol database and SMI dispatch. Driver and core are built
// separately and share only this layout, so fields must keep their order and size; the assertions
// at the end pin it for both pointer widths. A handler passed to SmiHandlerRegister is later
// called through SmiManage, and the DispatchHandle from registration is what SmiHandlerUnRegister
// takes to remove it. The signature is stored little-endian, so bytes 53 4D 53 54 read as SMST in
// memory.
constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53ULL;  // "SMST"

struct EFI_SMM_SYSTEM_TABLE2;
// Declared ahead because the access function type below takes a pointer to this struct, while the
// struct itself is built from pointers of that function type.
struct EFI_SMM_CPU_IO2_PROTOCOL;

// The value is the base-2 logarithm of the access size: 1 << 3 gives 8 bytes for SMM_IO_UINT64.
// The UINT32 base fixes the size of the argument in the call.
enum EFI_SMM_IO_WIDTH : UINT32 { SMM_IO_UINT8 = 0, SMM_IO_UINT16 = 1, SMM_IO_UINT32 = 2, SMM_IO_UINT64 = 3 };

using EFI_SMM_CPU_IO2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_CPU_IO2_PROTOCOL* This, EFI_SMM_IO_WIDTH Width,
                                            UINT64 Address, UINTN Count, VOID* Buffer);
struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};
// Mem and Io share one function type, so the compiler cannot catch a port number handed to Mem or
// a memory address handed to Io.
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};

// Called synchronously by the SMM core when the protocol it watches is installed.
using EFI_SMM_NOTIFY_FN = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
// Every SMI handler, root or child, has this shape.
using EFI_SMM_HANDLER_ENTRY_POINT2 = EFI_STATUS(EFIAPI*)(EFI_HANDLE DispatchHandle, const VOID* Context,
                                                         VOID* CommBuffer, UINTN* CommBufferSize);
using EFI_AP_PROCEDURE = VOID(EFIAPI*)(VOID* Buffer);

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_STATUS(EFIAPI* SmmInstallConfigurationTable)(const EFI_SMM_SYSTEM_TABLE2* SystemTable, const EFI_GUID* Guid,
                                                   VOID* Table, UINTN TableSize);
  // Embedded by value, not by pointer: it takes four pointer slots here, and a caller passes the
  // address of this member as This.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_STATUS(EFIAPI* SmmAllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
  EFI_STATUS(EFIAPI* SmmFreePool)(VOID* Buffer);
  // Memory is both input and output: for an address-bound allocation type it carries the requested
  // address or limit in, and on success it holds the address of the pages.
  EFI_STATUS(EFIAPI* SmmAllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                       EFI_PHYSICAL_ADDRESS* Memory);
  EFI_STATUS(EFIAPI* SmmFreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS(EFIAPI* SmmStartupThisAp)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber, VOID* ProcArguments);
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN* CpuSaveStateSize;
  // Runs parallel to CpuSaveStateSize: entry i points to the save state of CPU i, and
  // CpuSaveStateSize[i] is its length in bytes. Valid indexes stop at NumberOfCpus - 1.
  VOID** CpuSaveState;
  UINTN NumberOfTableEntries;
  // An array of NumberOfTableEntries elements with no terminator, so a search by GUID must stop at
  // that count.
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
  EFI_STATUS(EFIAPI* SmmInstallProtocolInterface)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                  EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
  EFI_STATUS(EFIAPI* SmmUninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface);
  EFI_STATUS(EFIAPI* SmmHandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
  EFI_STATUS(EFIAPI* SmmRegisterProtocolNotify)(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                VOID** Registration);
  // BufferSize counts bytes, not handles, and is updated by the call: three handles take 24 bytes
  // with 8-byte pointers.
  EFI_STATUS(EFIAPI* SmmLocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                      UINTN* BufferSize, EFI_HANDLE* Buffer);
  EFI_STATUS(EFIAPI* SmmLocateProtocol)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
  EFI_STATUS(EFIAPI* SmiManage)(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer,
                                UINTN* CommBufferSize);
  // A null HandlerType registers a root handler; a GUID registers a child handler, reached when
  // SmiManage is called with that same GUID.
  EFI_STATUS(EFIAPI* SmiHandlerRegister)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType,
                                         EFI_HANDLE* DispatchHandle);
  EFI_STATUS(EFIAPI* SmiHandlerUnRegister)(EFI_HANDLE DispatchHandle);
};

#if defined(__x86_64__)
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 0xF0);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 0x20);
// The revision ends at 0x24, and 4 bytes of padding bring the next pointer to an 8-byte boundary.
// The 32-bit layout has no such gap.
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 0x28);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x30);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 0x58);
// Five function pointers separate this field from SmmAllocatePool: 0x50 + 5 * 8 = 0x78.
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 0x78);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 0xA0);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0xA8);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol) == 0xB8);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 0xC0);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle) == 0xC8);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 0xE8);
#else
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 16);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 0x1C);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 0x20);
// With 4-byte pointers SmmIo shrinks to 16 bytes, so SmmAllocatePool follows at 0x24 + 0x10 =
// 0x34.
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x24);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x34);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 0x38);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 0x48);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 0x5C);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0x60);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol) == 0x68);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 0x6C);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle) == 0x70);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0x74);
static_assert(EFI_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 0x80);
// The header's 64-bit signature gives the table 8-byte alignment, so the tail is padded.
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 0x88);
#endif
