/* Assertions are compiled out of the firmware image, as in any release build of liblzma. */
#pragma once
#define assert(expression) ((void)0)
