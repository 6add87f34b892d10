/* The part of <inttypes.h> that liblzma's headers use: the fixed-width integer types. */
#pragma once
#include <stdint.h>
