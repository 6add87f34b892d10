// Packed firmware images as the host tools see them: packing with liblzma's encoder, decoding with
// its decoder, and a walk over a packed image that says what it holds and, when the driver would
// refuse it, why. (The driver decodes with a decoder of its own; fwimage runs that one too.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace packedimage {

using Bytes = std::vector<uint8_t>;

// The 32-bit unpacked size, then one .xz stream with a lone LZMA2 filter and check CRC32, in
// blocks of BlockSize bytes whose headers state their compressed and uncompressed sizes, each
// with a dictionary as large as the block. By default the whole image is one block, which packs
// smallest: the driver decodes into its output buffer, which serves as the dictionary, so neither
// a large dictionary nor a large block costs it memory. Smaller blocks only pack worse.
// Returns an empty string or the reason the image cannot be packed.
constexpr size_t WholeImage = 0;               // block size: the whole image in one block
constexpr size_t SmallestBlockSize = 4 << 10;  // the smallest LZMA2 dictionary
std::string Pack(const Bytes& Plain, Bytes& Packed, size_t BlockSize = WholeImage);

// A packed image has the .xz magic right after its 4-byte size prefix; anything else is plain.
bool LooksPacked(const Bytes& Image);

// The plain image a packed one holds, decoded with liblzma: the .xz stream after the size prefix
// must decode to exactly the announced size. False, with Plain untouched, when it does not, or when
// the announced size exceeds MaxBytes (refused before anything is allocated).
bool Unpack(const Bytes& Image, Bytes& Plain, uint64_t MaxBytes);

struct BlockReport {
  std::string Filters;  // "LZMA2 dict 8 MiB", "x86 + LZMA2 dict 8 MiB", ...
  uint64_t Compressed = 0;
  uint64_t Unpacked = 0;
  bool SizeInHeader = false;  // the header states what the block produces, which bounds its dictionary
};

struct PackedReport {
  uint32_t Announced = 0;
  std::string Check;  // "None", "CRC32", "CRC64", "SHA-256" or "reserved 0x.."
  std::vector<BlockReport> Blocks;
  uint64_t StreamSize = 0;     // 0 when the stream did not end
  uint64_t BytesAfter = 0;     // after the end of the stream, ignored by the driver
  uint64_t UnpackedTotal = 0;  // what the blocks produced
  std::string Problem;         // the first reason the driver refuses the image; empty when it accepts it
};

// Walks the image as the driver's unpacking does, and on past what the driver would refuse as far
// as the format allows, so that inspect can show all of it.
PackedReport DescribePacked(const Bytes& Image);

// The plain image layout the download sends: 644 header bytes, then HCI command records.
constexpr size_t PlainHeaderBytes = 644;
struct PlainReport {
  uint64_t Size = 0;
  bool HeaderComplete = false;
  uint64_t Records = 0;
  uint64_t RecordBytes = 0;
  std::string RecordsEnd;  // why the record stream ends
};
PlainReport DescribePlain(const Bytes& Image);

std::string SizeText(uint64_t Bytes);

}  // namespace packedimage
