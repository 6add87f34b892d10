/*
 * Carries out register accesses and module-global stores on the host by handing them to a table of
 * functions. Each library call turns into a space, an address and a width in bits, passes through
 * a small forwarder and ends in the table that Io points to. HostIoInstall sets that pointer and
 * must run before the first access; until then a built-in table prints a message and aborts. Reads
 * of module globals bypass the table and go straight to memory.
 */
#include <stdio.h>
#include <stdlib.h>

#include "HostIo.h"
#include "Library/IoLib.h"

namespace {

// Until a runner installs its table, any access is a fault of whoever runs the module.
[[noreturn]] void NotInstalled() {
  // The death test in HostIoTest.cpp matches the end of this message, so the wording must change
  // in both places.
  fputs("host I/O: a module touched a register or a module global before its runner installed the I/O table\n", stderr);
  abort();
}
// No return value is needed, because NotInstalled does not return.
uint64_t ReadNotInstalled(uint32_t, uint64_t, uint32_t) { NotInstalled(); }
void WriteNotInstalled(uint32_t, uint64_t, uint32_t, uint64_t) { NotInstalled(); }
void Global8NotInstalled(uint8_t*, uint8_t) { NotInstalled(); }
void GlobalPointerNotInstalled(void**, void*) { NotInstalled(); }
// Filled by position, so the order must follow the members of HostIoTable.
constexpr HostIoTable Missing = {ReadNotInstalled, WriteNotInstalled, Global8NotInstalled, GlobalPointerNotInstalled};

// Points at a working table from the start, so the forwarders need no null check. Only the pointer
// is kept: an installed table must outlive its use.
const HostIoTable* Io = &Missing;

uint64_t HostBusRead(uint32_t Space, uint64_t Address, uint32_t Width) { return Io->BusRead(Space, Address, Width); }
void HostBusWrite(uint32_t Space, uint64_t Address, uint32_t Width, uint64_t Value) {
  Io->BusWrite(Space, Address, Width, Value);
}
void HostModuleGlobalWrite8(uint8_t* Global, uint8_t Value) { Io->ModuleGlobalWrite8(Global, Value); }
void HostModuleGlobalWritePointer(void** Global, void* Value) { Io->ModuleGlobalWritePointer(Global, Value); }

}  // namespace

// Null brings back the aborting table rather than leaving a pointer that would crash.
void HostIoInstall(const HostIoTable* Table) { Io = Table != nullptr ? Table : &Missing; }

// Width counts bits, not bytes. The cast drops whatever the runner returns above it:
// 0x1122334455667788 becomes 0x88 here and 0x7788 in the 16-bit read.
UINT8 MmioRead8(UINTN A) { return (UINT8)HostBusRead(HostBusMmio, A, 8); }
UINT16 MmioRead16(UINTN A) { return (UINT16)HostBusRead(HostBusMmio, A, 16); }
UINT32 MmioRead32(UINTN A) { return (UINT32)HostBusRead(HostBusMmio, A, 32); }
// The result is the value passed in, not a read-back, so it does not show what the register took.
UINT8 MmioWrite8(UINTN A, UINT8 V) { HostBusWrite(HostBusMmio, A, 8, V); return V; }
UINT16 MmioWrite16(UINTN A, UINT16 V) { HostBusWrite(HostBusMmio, A, 16, V); return V; }
UINT32 MmioWrite32(UINTN A, UINT32 V) { HostBusWrite(HostBusMmio, A, 32, V); return V; }

UINT8 IoRead8(UINTN P) { return (UINT8)HostBusRead(HostBusIo, P, 8); }
UINT16 IoRead16(UINTN P) { return (UINT16)HostBusRead(HostBusIo, P, 16); }
UINT32 IoRead32(UINTN P) { return (UINT32)HostBusRead(HostBusIo, P, 32); }
UINT8 IoWrite8(UINTN P, UINT8 V) { HostBusWrite(HostBusIo, P, 8, V); return V; }
UINT16 IoWrite16(UINTN P, UINT16 V) { HostBusWrite(HostBusIo, P, 16, V); return V; }
UINT32 IoWrite32(UINTN P, UINT32 V) { HostBusWrite(HostBusIo, P, 32, V); return V; }

// The runner decides whether the store lands: it can hold a module's globals as flash does.
VOID ModuleGlobalWrite8(UINT8* Global, UINT8 Value) { HostModuleGlobalWrite8(Global, Value); }
// The volatile read fetches the byte from memory even right after a store, so a store that the
// runner dropped shows as the old value.
UINT8 ModuleGlobalRead8(const UINT8* Global) { return *(const volatile UINT8*)Global; }
VOID ModuleGlobalWritePointer(VOID** Global, VOID* Value) { HostModuleGlobalWritePointer(Global, Value); }
VOID* ModuleGlobalReadPointer(VOID* const* Global) { return *(VOID* const volatile*)Global; }
