// An .xz stream whose index lists blocks other than the ones it holds, yet with the same sums of
// sizes and the same CRC32 over the running sums: what a decoder that checks the index only
// through those sums and that CRC32 takes for a match. liblzma and xz -t refuse it.
#pragma once

#include <cstdint>
#include <vector>

namespace forgery {

// Stream: a well-formed .xz stream of at least two blocks, check None or CRC32. Returns it with
// its index records replaced (index CRC32, backward size and footer rewritten to match), or throws
// when no such records exist within the stream's sizes. With KeepUnpadded each record keeps its
// block's true unpadded size and only the uncompressed sizes are forged.
std::vector<uint8_t> WithIndexListingOtherBlocks(const std::vector<uint8_t>& Stream, bool KeepUnpadded = false);

}  // namespace forgery
