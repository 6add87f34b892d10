/* <stdlib.h> for liblzma in the firmware image. Its own fallbacks for a missing allocator land
   in the boot-services pool (LzmaShim.cpp); the unpacking always passes an allocator anyway. */
#pragma once
#include <stddef.h>
void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void free(void *pointer);
