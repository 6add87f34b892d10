/*
 * Wraps an image as a 4-byte little-endian size followed by one .xz stream, takes the wrapping off
 * again, and reports on both forms. Pack has liblzma write the stream part by part: header, LZMA2
 * blocks, index, footer. Unpack decodes it in one call, while DescribePacked walks the same parts
 * one at a time, so that it can say which block or part is wrong. DescribePlain walks the
 * unwrapped form, a fixed header followed by records of varying length. Results come back as text,
 * a bool or a report; in Pack and in a report's Problem, empty text means that nothing failed.
 */
#include "PackedImage.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>

namespace packedimage {

namespace {

constexpr size_t PrefixBytes = 4;
constexpr uint8_t XzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
// The count is a single byte, so this turns away 250 to 255. The longest record accepted is 3 +
// 249 = 252 bytes.
constexpr unsigned MaxRecordParameters = 249;

std::string CheckName(unsigned Check) {
  switch (Check) {
    case LZMA_CHECK_NONE: return "None";
    case LZMA_CHECK_CRC32: return "CRC32";
    case LZMA_CHECK_CRC64: return "CRC64";
    case LZMA_CHECK_SHA256: return "SHA-256";
  }
  char Text[32];
  // Check types without a name here show their number: type 2 gives "reserved 0x02".
  std::snprintf(Text, sizeof(Text), "reserved 0x%02X", Check);
  return Text;
}

std::string FilterName(const lzma_filter& F) {
  switch (F.id) {
    case LZMA_FILTER_LZMA2:
      return "LZMA2 dict " + SizeText(static_cast<const lzma_options_lzma*>(F.options)->dict_size);
    case LZMA_FILTER_X86: return "x86";
    case LZMA_FILTER_POWERPC: return "PowerPC";
    case LZMA_FILTER_IA64: return "IA-64";
    case LZMA_FILTER_ARM: return "ARM";
    case LZMA_FILTER_ARMTHUMB: return "ARM-Thumb";
    case LZMA_FILTER_ARM64: return "ARM64";
    case LZMA_FILTER_SPARC: return "SPARC";
    case LZMA_FILTER_DELTA: return "delta";
  }
  char Text[40];
  std::snprintf(Text, sizeof(Text), "filter 0x%llX", (unsigned long long)F.id);
  return Text;
}

// The list must end with LZMA_VLI_UNKNOWN. liblzma allocated the options with malloc, as it was
// given no allocator, so free is the match; filters without options hold null, which free accepts.
void FreeFilters(lzma_filter* Filters) {
  for (size_t I = 0; Filters[I].id != LZMA_VLI_UNKNOWN; ++I) {
    std::free(Filters[I].options);
    Filters[I].options = nullptr;
  }
}

// Decodes one block into nothing, counting its output; Room is what the announced size leaves.
std::string DecodeBlock(lzma_block& Block, const uint8_t* In, size_t Size, uint64_t Room, uint64_t* Unpacked,
                        uint64_t* Consumed) {
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (lzma_block_decoder(&Stream, &Block) != LZMA_OK) return "cannot start its decoder";
  // Nothing reads the sink back. Each round overwrites it, so a block of any size is checked with
  // 64 KiB of output space.
  static uint8_t Sink[1 << 16];
  Stream.next_in = In;
  Stream.avail_in = Size;
  std::string Problem;
  for (;;) {
    Stream.next_out = Sink;
    Stream.avail_out = sizeof(Sink);
    lzma_ret Ret = lzma_code(&Stream, LZMA_FINISH);
    // Tested before the return code, so a block that ends in the same call is still refused. With
    // 1000 bytes of room, a block that fills the sink stops after one round with 65536 counted.
    if (Stream.total_out > Room) {
      Problem = "output exceeds the announced size";
      break;
    }
    if (Ret == LZMA_STREAM_END) break;
    // This cannot loop for ever on a cut stream: once calls in a row make no progress, liblzma
    // answers LZMA_BUF_ERROR.
    if (Ret == LZMA_OK) continue;
    if (Ret == LZMA_BUF_ERROR) Problem = "the stream is cut short";
    else if (Ret == LZMA_DATA_ERROR) Problem = "corrupt data or a CRC32 mismatch";
    else Problem = "its data cannot be decoded (liblzma error " + std::to_string(Ret) + ")";
    break;
  }
  *Unpacked = Stream.total_out;
  *Consumed = Stream.total_in;
  lzma_end(&Stream);
  return Problem;
}

}  // namespace

// A larger unit is used only when it divides evenly, so no size is rounded: 65536 gives "64 KiB",
// 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
std::string SizeText(uint64_t Bytes) {
  if (Bytes >= (1u << 20) && Bytes % (1u << 20) == 0) return std::to_string(Bytes >> 20) + " MiB";
  if (Bytes >= (1u << 10) && Bytes % (1u << 10) == 0) return std::to_string(Bytes >> 10) + " KiB";
  return std::to_string(Bytes) + " bytes";
}

std::string Pack(const Bytes& Plain, Bytes& Packed, size_t BlockSize) {
  if (Plain.size() > UINT32_MAX) return "the image is larger than a 32-bit size can announce";
  // One block then holds everything. An image below the smallest block size, even an empty one, is
  // raised to it so that the range test below passes.
  if (BlockSize == WholeImage) BlockSize = std::max(Plain.size(), SmallestBlockSize);
  if (BlockSize < SmallestBlockSize || BlockSize > UINT32_MAX)
    return "a block size of " + std::to_string(BlockSize) + " bytes is outside 4 KiB to 4 GiB";
  lzma_options_lzma Options;
  // This call returns true on failure, unlike the lzma_ret calls below, which return LZMA_OK.
  if (lzma_lzma_preset(&Options, 6 | LZMA_PRESET_EXTREME)) return "liblzma has no preset 6";
  // A dictionary that spans the block lets a match reach anywhere in it; no match reaches across a
  // block, so a larger one buys nothing. 1.5 GiB is the most liblzma's encoder takes.
  constexpr size_t LargestEncoderDictionary = size_t(3) << 29;
  // 10000 bytes in blocks of 4096 get a dictionary of 4096, and as a single block one of 10000. An
  // empty image would give 0, so the lower bound lifts it to liblzma's minimum.
  Options.dict_size = (uint32_t)std::clamp<size_t>(std::min(BlockSize, Plain.size()), LZMA_DICT_SIZE_MIN,
                                                   LargestEncoderDictionary);
  lzma_filter Filters[] = {{LZMA_FILTER_LZMA2, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};

  Packed.assign(PrefixBytes + LZMA_STREAM_HEADER_SIZE, 0);
  uint32_t Size = (uint32_t)Plain.size();
  // Lowest byte first: a size of 0x00012345 is stored as 45 23 01 00.
  for (size_t I = 0; I < PrefixBytes; ++I) Packed[I] = uint8_t(Size >> (8 * I));
  lzma_stream_flags Flags{};
  Flags.check = LZMA_CHECK_CRC32;
  if (lzma_stream_header_encode(&Flags, Packed.data() + PrefixBytes) != LZMA_OK) return "liblzma's stream header failed";

  lzma_index* Index = lzma_index_init(nullptr);
  if (Index == nullptr) return "liblzma could not make an index";
  std::string Problem;
  // 10000 bytes in blocks of 4096 become 4096, 4096 and 1808. An empty image gets no block, only
  // the header, an empty index and the footer.
  for (size_t At = 0; At < Plain.size() && Problem.empty(); At += BlockSize) {
    const size_t Count = std::min(BlockSize, Plain.size() - At);
    // The buffer encoder writes both sizes into the block header.
    lzma_block Block{};
    Block.check = LZMA_CHECK_CRC32;
    Block.filters = Filters;
    size_t Pos = Packed.size();
    // Makes room for the worst case. The encoder moves Pos past what it wrote, and the resize
    // after it cuts off the rest.
    Packed.resize(Pos + lzma_block_buffer_bound(Count));
    lzma_ret Ret = lzma_block_buffer_encode(&Block, nullptr, Plain.data() + At, Count, Packed.data(), &Pos, Packed.size());
    Packed.resize(Pos);
    // The index must list the blocks in stream order, each with its size before padding and its
    // decoded size; a reader compares these with the blocks.
    if (Ret == LZMA_OK) Ret = lzma_index_append(Index, nullptr, lzma_block_unpadded_size(&Block), Block.uncompressed_size);
    if (Ret != LZMA_OK) Problem = "liblzma's block encoder failed (error " + std::to_string(Ret) + ")";
  }
  if (Problem.empty()) {
    size_t Pos = Packed.size();
    Packed.resize(Pos + lzma_index_size(Index) + LZMA_STREAM_HEADER_SIZE);
    // The footer stores the size of the index so that it can be found from the end. That size is
    // known only now, after the last block.
    Flags.backward_size = lzma_index_size(Index);
    // The index encoder advances Pos to the end of the index, which is where the footer goes, so
    // the order of these two calls matters.
    if (lzma_index_buffer_encode(Index, Packed.data(), &Pos, Packed.size()) != LZMA_OK ||
        lzma_stream_footer_encode(&Flags, Packed.data() + Pos) != LZMA_OK)
      Problem = "liblzma could not write the index and footer";
  }
  lzma_index_end(Index, nullptr);
  return Problem;
}

bool LooksPacked(const Bytes& Image) {
  return Image.size() >= PrefixBytes + sizeof(XzMagic) &&
         std::memcmp(Image.data() + PrefixBytes, XzMagic, sizeof(XzMagic)) == 0;
}

bool Unpack(const Bytes& Image, Bytes& Plain, uint64_t MaxBytes) {
  if (Image.size() < PrefixBytes) return false;
  uint32_t Size = 0;
  for (size_t I = 0; I < PrefixBytes; ++I) Size |= uint32_t(Image[I]) << (8 * I);
  // The announced size comes from the input, so it is held against MaxBytes before that much
  // memory is allocated.
  if (Size > MaxBytes) return false;
  Bytes Out(Size);
  uint64_t Limit = UINT64_MAX;
  size_t InPos = PrefixBytes, OutPos = 0;
  // Output past the announced size fails in the decoder, which has no more room, and a shorter one
  // fails the OutPos test. Plain is assigned only after both, so a failure leaves it as it was.
  if (lzma_stream_buffer_decode(&Limit, 0, nullptr, Image.data(), &InPos, Image.size(), Out.data(), &OutPos, Out.size()) !=
          LZMA_OK ||
      OutPos != Size)
    return false;
  Plain = std::move(Out);
  return true;
}

PackedReport DescribePacked(const Bytes& Image) {
  PackedReport R;
  auto Fail = [&R](std::string Why) {
    // Only the first problem is kept; later ones often just follow from it.
    if (R.Problem.empty()) R.Problem = std::move(Why);
  };
  if (Image.size() < PrefixBytes) {
    Fail("the image is " + std::to_string(Image.size()) + " bytes, shorter than its 4-byte size prefix");
    return R;
  }
  for (size_t I = 0; I < PrefixBytes; ++I) R.Announced |= uint32_t(Image[I]) << (8 * I);
  const uint8_t* In = Image.data() + PrefixBytes;
  const size_t Size = Image.size() - PrefixBytes;

  lzma_stream_flags Header;
  if (Size < LZMA_STREAM_HEADER_SIZE) {
    Fail("no .xz stream header after the size prefix");
    return R;
  }
  switch (lzma_stream_header_decode(&Header, In)) {
    case LZMA_OK: break;
    case LZMA_FORMAT_ERROR: Fail("no .xz stream after the size prefix (wrong magic)"); return R;
    case LZMA_DATA_ERROR: Fail("the stream header's CRC32 does not match"); return R;
    default: Fail("the stream header sets reserved flags"); return R;
  }
  R.Check = CheckName(Header.check);
  // Noted without stopping, so the blocks are still decoded and listed.
  if (Header.check != LZMA_CHECK_NONE && Header.check != LZMA_CHECK_CRC32)
    Fail("check type " + R.Check + " is not accepted (only None and CRC32)");

  // Keeps a running hash of the block sizes instead of a list. Decoding the index later compares
  // it with the sizes added in the loop.
  lzma_index_hash* Index = lzma_index_hash_init(nullptr, nullptr);
  size_t Pos = LZMA_STREAM_HEADER_SIZE;
  for (;;) {
    const std::string Where = "block " + std::to_string(R.Blocks.size() + 1) + ": ";
    if (Pos >= Size) {
      Fail("the stream is cut short before its index");
      break;
    }
    // A zero byte here starts the index. A block header starts with its own size as (byte + 1) *
    // 4, so 0x02 means 12 bytes, and zero is not used for a block.
    if (In[Pos] == 0x00) break;
    lzma_filter Filters[LZMA_FILTERS_MAX + 1];
    lzma_block Block{};
    Block.version = 1;
    Block.check = Header.check;
    Block.filters = Filters;
    Block.header_size = lzma_block_header_size_decode(In[Pos]);
    if (Size - Pos < Block.header_size) {
      Fail(Where + "the stream is cut short in the block header");
      break;
    }
    lzma_ret Ret = lzma_block_header_decode(&Block, nullptr, In + Pos);
    if (Ret != LZMA_OK) {
      Fail(Where + (Ret == LZMA_DATA_ERROR ? "the block header's CRC32 does not match"
                                           : "the block header sets reserved bits or unknown options"));
      break;
    }
    BlockReport B;
    size_t Count = 0;
    for (; Filters[Count].id != LZMA_VLI_UNKNOWN; ++Count) B.Filters += (Count ? " + " : "") + FilterName(Filters[Count]);
    if (Count != 1 || Filters[0].id != LZMA_FILTER_LZMA2)
      Fail(Where + "filters " + B.Filters + "; only a lone LZMA2 filter is accepted");
    // With 10000 bytes announced and 6000 unpacked so far, this block may produce 4000. The
    // comparison keeps the subtraction from wrapping below 0.
    uint64_t Room = R.Announced > R.UnpackedTotal ? R.Announced - R.UnpackedTotal : 0;
    B.SizeInHeader = Block.uncompressed_size != LZMA_VLI_UNKNOWN;
    // LZMA2 can only stand last in a chain, so looking at the last filter finds it even in a chain
    // already reported as not accepted.
    if (Filters[Count - 1].id == LZMA_FILTER_LZMA2) {
      auto* Options = static_cast<lzma_options_lzma*>(Filters[Count - 1].options);
      // liblzma reads dictionary byte 40 as 4 GiB - 1; the driver's decoder, which decodes into the
      // output and needs no dictionary of its own, refuses it as a stream it cannot have made.
      if (Options->dict_size == UINT32_MAX) Fail(Where + "LZMA2 dictionary byte 40 (4 GiB), which the driver refuses");
      // The dictionary liblzma allocates here is capped at what the block can produce, by its
      // header or by the room the output has; what it decodes does not change.
      uint64_t Cap = B.SizeInHeader ? std::min<uint64_t>(Room, Block.uncompressed_size) : Room;
      Options->dict_size = (uint32_t)std::clamp<uint64_t>(Cap, LZMA_DICT_SIZE_MIN, Options->dict_size);
    }
    uint64_t Consumed = 0;
    std::string Problem = DecodeBlock(Block, In + Pos + Block.header_size, Size - Pos - Block.header_size, Room,
                                      &B.Unpacked, &Consumed);
    // Freed before the problem is looked at, so both ways out release the options. The size calls
    // below do not use them.
    FreeFilters(Filters);
    R.UnpackedTotal += B.Unpacked;
    if (!Problem.empty()) {
      // Finds DecodeBlock's message by the word "announced" and puts the number in. The two texts
      // have to be changed together.
      if (Problem.find("announced") != std::string::npos)
        Problem = "the output exceeds the announced size of " + std::to_string(R.Announced) + " bytes";
      Fail(Where + Problem);
      R.Blocks.push_back(B);
      break;
    }
    B.Compressed = Block.compressed_size;
    R.Blocks.push_back(B);
    // Consumed covers the compressed data, its padding and the check value, so Pos lands on the
    // next block header or the index.
    Pos += Block.header_size + Consumed;
    if (lzma_index_hash_append(Index, lzma_block_unpadded_size(&Block), Block.uncompressed_size) != LZMA_OK) {
      Fail(Where + "the block's sizes are out of range");
      break;
    }
  }
  // An unaccepted check type says nothing against the layout, so the index and footer are still
  // read and the stream's size is filled in. After other problems they are skipped.
  if (R.Problem.empty() || R.Problem.rfind("check type", 0) == 0) {
    if (lzma_index_hash_decode(Index, In, &Pos, Size) != LZMA_STREAM_END) {
      Fail("the index is corrupt, cut short or does not match the blocks");
    } else if (Size - Pos < LZMA_STREAM_HEADER_SIZE) {
      Fail("the stream is cut short in its footer");
    } else {
      lzma_stream_flags Footer;
      // A decoded header has no backward size, and the compare call skips a field unknown on one
      // side. The index size is therefore tested separately.
      if (lzma_stream_footer_decode(&Footer, In + Pos) != LZMA_OK || lzma_stream_flags_compare(&Header, &Footer) != LZMA_OK ||
          Footer.backward_size != lzma_index_hash_size(Index)) {
        Fail("the stream footer is corrupt or does not match the header and index");
      } else {
        // Counted from the stream header, without the 4-byte prefix. Bytes after the footer are
        // reported but are not a problem here.
        R.StreamSize = Pos + LZMA_STREAM_HEADER_SIZE;
        R.BytesAfter = Size - R.StreamSize;
      }
    }
  }
  lzma_index_hash_end(Index, nullptr);
  return R;
}

PlainReport DescribePlain(const Bytes& Image) {
  PlainReport R;
  R.Size = Image.size();
  R.HeaderComplete = Image.size() >= PlainHeaderBytes;
  if (!R.HeaderComplete) {
    R.RecordsEnd = "the image ends inside its 644 header bytes";
    return R;
  }
  // Each record is 3 bytes plus the number of parameters in its third byte. In a 660-byte image
  // whose two records both have 5 there, Pos goes 644, 652, 660, giving 2 records and 16 record
  // bytes.
  size_t Pos = PlainHeaderBytes;
  for (;;) {
    size_t Left = Image.size() - Pos;
    if (Left == 0) {
      R.RecordsEnd = "the records end with the image";
      break;
    }
    // Must come before the count is read, since Image[Pos + 2] exists only when 3 bytes are left.
    if (Left < 3) {
      R.RecordsEnd = std::to_string(Left) + (Left == 1 ? " stray byte" : " stray bytes") + " after the last record";
      break;
    }
    unsigned Parameters = Image[Pos + 2];
    if (Parameters > MaxRecordParameters) {
      R.RecordsEnd = "a record at offset " + std::to_string(Pos) + " announces " + std::to_string(Parameters) +
                     " parameter bytes (at most 249): the download stops there";
      break;
    }
    // A record that runs past the end is not counted, so Records and RecordBytes cover whole
    // records only.
    if (Left < 3 + Parameters) {
      R.RecordsEnd = "the last record is cut short at offset " + std::to_string(Pos);
      break;
    }
    ++R.Records;
    R.RecordBytes += 3 + Parameters;
    Pos += 3 + Parameters;
  }
  return R;
}

}  // namespace packedimage
