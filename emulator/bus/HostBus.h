// The register bus as the host back end of the platform layer reaches it (through the host I/O
// table, platform/io/HostIo.h): accesses go to the bus of the platform that runs now.
#pragma once

#include <stdint.h>

#include "HostIo.h"

extern "C" {
uint64_t HostBusRead(uint32_t Space, uint64_t Address, uint32_t Width);
void HostBusWrite(uint32_t Space, uint64_t Address, uint32_t Width, uint64_t Value);
}
