/* XZ Embedded's build settings for the driver's image unpacking, in the firmware image and in the
   host builds alike: single-call mode only (the output buffer is the LZMA2 dictionary), CRC32 as
   the only verified check (the checks None and CRC32 are accepted, every other check type is
   refused), no BCJ filters. Its memory comes from the driver's boot-services pool. */
#ifndef XZ_CONFIG_H
#define XZ_CONFIG_H

#define XZ_DEC_SINGLE

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "xz.h"

/* In ImageUnpack.cpp: AllocatePool and FreePool of the module. */
void *XzPoolAllocate(size_t Size);
void XzPoolFree(void *Buffer);

#define kmalloc(size, flags) XzPoolAllocate(size)
#define kfree(ptr) XzPoolFree(ptr)
/* Multi-call mode only, which is not built; named so that its code still compiles. */
#define vmalloc(size) XzPoolAllocate(size)
#define vfree(ptr) XzPoolFree(ptr)

#define memeq(a, b, size) (memcmp(a, b, size) == 0)
#define memzero(buf, size) memset(buf, 0, size)

#undef min
#undef min_t
#define min(x, y) ((x) < (y) ? (x) : (y))
#define min_t(type, x, y) min(x, y)

#ifndef __always_inline
#define __always_inline inline __attribute__((__always_inline__))
#endif
/* The kernel's spelling of a deliberate fall-through between switch cases. */
#ifndef fallthrough
#define fallthrough __attribute__((__fallthrough__))
#endif
#ifndef noinline_for_stack
#define noinline_for_stack __attribute__((__noinline__))
#endif

static inline uint32_t get_le32(const uint8_t *buf)
{
	return (uint32_t)buf[0] | ((uint32_t)buf[1] << 8) | ((uint32_t)buf[2] << 16) | ((uint32_t)buf[3] << 24);
}

#endif
