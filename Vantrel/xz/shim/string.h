/* <string.h> for XZ Embedded in the firmware image; the image's freestanding support provides these. */
#pragma once
#include <stddef.h>
void *memcpy(void *destination, const void *source, size_t length);
void *memmove(void *destination, const void *source, size_t length);
void *memset(void *buffer, int value, size_t length);
int memcmp(const void *a, const void *b, size_t length);
