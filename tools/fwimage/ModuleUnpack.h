#pragma once

#include "PackedImage.h"

namespace fwimage {

using packedimage::Bytes;

// Runs the driver's unpacking over a packed image: Plain is what it produced. False when it
// produced no bytes.
bool UnpackWithModule(const Bytes& Image, Bytes& Plain);

}  // namespace fwimage
