/* What liblzma's headers take from <inttypes.h>: the fixed-width integer types. */
#pragma once
#include <stdint.h>
