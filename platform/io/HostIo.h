// The host back end's link to whatever runs the module: register accesses and module-global stores
// go through a table of functions that the runner installs, before any module code runs, in every
// copy of the back end (each module library carries its own). The back end itself needs nothing
// from above it to build and link.
#pragma once

#include <stdint.h>

extern "C" {
enum HostBusSpace : uint32_t { HostBusMmio = 0, HostBusIo = 1 };

struct HostIoTable {
  uint64_t (*BusRead)(uint32_t Space, uint64_t Address, uint32_t Width);
  void (*BusWrite)(uint32_t Space, uint64_t Address, uint32_t Width, uint64_t Value);
  // A store to a module global: the runner may drop it, as flash would.
  void (*ModuleGlobalWrite8)(uint8_t* Global, uint8_t Value);
  void (*ModuleGlobalWritePointer)(void** Global, void* Value);
};

// Installs Table in this copy of the back end; a loader finds it by this name.
#define HOST_IO_INSTALL "HostIoInstall"
__attribute__((visibility("default"))) void HostIoInstall(const HostIoTable* Table);
}
