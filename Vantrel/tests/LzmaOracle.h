// liblzma held to the rules of the driver's unpacking, as the judge its decoder is compared with:
// the first .xz stream only (bytes after it are not read), checks None and CRC32, a lone LZMA2
// filter whose dictionary byte is 0 to 39, the index matching the blocks, and at most the
// announced number of output bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oracle {

struct Verdict {
  bool Accepted = false;
  std::vector<uint8_t> Output;  // what the stream decodes to; empty when refused
};

// Image: the 32-bit announced size, then the stream, as UnpackImage takes it.
Verdict UnpackWithLiblzma(const uint8_t* Image, size_t Size);

}  // namespace oracle
