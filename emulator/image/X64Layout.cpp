// X64 images run against the host build's own tables and interfaces (see GuestMachine.h), which
// is sound only while the firmware's X64 build lays out every structure that crosses exactly as
// the host build does. A header change that breaks that (a `long`, a bit-field, packing that the
// Microsoft ABI treats otherwise) stops the build here.
#include "image/Layout.h"
#include "image/layout/LayoutHeaders.h"

namespace emu {
namespace {

using POINTER = VOID*;
#define LAYOUT_SIZE(T) \
  static_assert(X64Layout.T##_Size == sizeof(T), "the X64 images and the host build size " #T " differently");
#define LAYOUT_FIELD(T, F)                                   \
  static_assert(X64Layout.T##_##F == __builtin_offsetof(T, F), \
                "the X64 images and the host build place " #T "." #F " differently");
#include "image/layout/LayoutEntries.inc"

}  // namespace
}  // namespace emu
