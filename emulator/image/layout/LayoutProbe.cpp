// Compiled for each firmware target with that build's compiler and flags, never run: the offsets
// and sizes below, as the target lays out our own headers, are read back from the compiler's
// output into the emulator's layout tables. Whatever image mode reads or writes in guest memory is
// listed in LayoutEntries.inc.
#include "LayoutHeaders.h"

#define LAYOUT_SIZE(T) extern "C" const unsigned long long Layout__##T##__Size = sizeof(T);
#define LAYOUT_FIELD(T, F) extern "C" const unsigned long long Layout__##T##__##F = __builtin_offsetof(T, F);

using POINTER = VOID*;
#include "LayoutEntries.inc"
