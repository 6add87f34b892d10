// The LZMA custom-decompress section body: 5 property bytes, the 64-bit uncompressed size,
// then LZMA1 data. Compressed without an end marker, so a decoder given the size in the header
// accepts it.
#pragma once

#include <optional>

#include "Bytes.h"

namespace fwvol {

struct LzmaProps {
  uint8_t Properties = 0x5D;  // lc=3, lp=0, pb=2
  uint32_t DictSize = 1u << 23;
};

// Limits what a hostile header can make us allocate.
constexpr uint64_t MaxDecodedSize = 256ull << 20;

Bytes LzmaDecompress(View Body);
// The standard .lzma decoder (liblzma's "alone" format has the same 13-byte header), given the
// size in the header: what any LZMA decoder must accept of what we write.
Bytes LzmaDecompressAlone(View Body);
Bytes LzmaCompress(View Plain, const LzmaProps& Props = {});
LzmaProps LzmaPropsOf(View Body);  // of an existing body, to compress again alike

}  // namespace fwvol
