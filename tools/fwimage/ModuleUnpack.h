#pragma once

#include "PackedImage.h"

namespace fwimage {

// Runs the driver's unpacking over a packed image and reads the result back through the
// driver's ReadImageBytes. False when the driver produced no bytes.
bool UnpackWithModule(const Bytes& Image, Bytes& Plain);

}  // namespace fwimage
