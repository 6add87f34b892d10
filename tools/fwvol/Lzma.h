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

// Limits what a hostile header can make the standard decoder below allocate.
constexpr uint64_t MaxDecodedSize = 256ull << 20;

// The memory one walk of an image may hold: the sections it decompresses (each output taken whole
// from the budget, at the size its header states, before it is decoded; its decoder's dictionary
// too while it is decoded) and the records of the volumes, files and sections it keeps. A small
// image of many large sections, or of countless records, is refused instead of holding gigabytes.
// Real flash images stay far below the default.
constexpr uint64_t DefaultDecodeBudget = 512ull << 20;

// The walk stops: the budget ran out, which is a limit reached, not a fault of the image.
struct LimitError : Error {
  using Error::Error;
};

struct DecodeBudget {
  uint64_t Total = DefaultDecodeBudget;
  uint64_t Left = DefaultDecodeBudget;
  uint64_t Peak = 0;  // the most of it held at once
  explicit DecodeBudget(uint64_t Bytes = DefaultDecodeBudget) : Total(Bytes), Left(Bytes) {}
  // Takes Bytes for records the walk keeps; throws LimitError when they do not fit.
  void TakeRecords(uint64_t Bytes);
};

Bytes LzmaDecompress(View Body, DecodeBudget& Budget);
// The standard .lzma decoder (liblzma's "alone" format has the same 13-byte header), given the
// size in the header: what any LZMA decoder must accept of what we write.
Bytes LzmaDecompressAlone(View Body, uint64_t Limit = MaxDecodedSize);
Bytes LzmaCompress(View Plain, const LzmaProps& Props = {});
LzmaProps LzmaPropsOf(View Body);  // of an existing body, to compress again alike

}  // namespace fwvol
