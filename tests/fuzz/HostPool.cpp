// The boot-services pool as the fuzz targets see it: the C heap, under AddressSanitizer, and as
// small as a platform's pool, so that an image announcing gigabytes gets no buffer, as in firmware.
#include <cstdlib>

#include "Library/MemoryAllocationLib.h"

namespace {
constexpr UINTN PoolLimit = 64 << 20;
}

VOID* AllocatePool(UINTN Size) { return Size > PoolLimit ? nullptr : std::malloc(Size == 0 ? 1 : Size); }
VOID* AllocateZeroPool(UINTN Size) { return Size > PoolLimit ? nullptr : std::calloc(1, Size == 0 ? 1 : Size); }
VOID FreePool(VOID* Buffer) { std::free(Buffer); }
