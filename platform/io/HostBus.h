// The host back end's link to the emulator: register accesses and module-global stores. The
// emulator's executable defines these functions; module libraries leave them unresolved until
// they are loaded into it.
#pragma once

#include <stdint.h>

extern "C" {
enum HostBusSpace : uint32_t { HostBusMmio = 0, HostBusIo = 1 };
uint64_t HostBusRead(uint32_t Space, uint64_t Address, uint32_t Width);
void HostBusWrite(uint32_t Space, uint64_t Address, uint32_t Width, uint64_t Value);
// A store to a module global; dropped while the platform keeps module globals read-only.
void HostModuleGlobalWrite8(uint8_t* Global, uint8_t Value);
void HostModuleGlobalWritePointer(void** Global, void* Value);
}
