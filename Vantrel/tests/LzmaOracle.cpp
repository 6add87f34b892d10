// The stream is walked block by block with liblzma's block, index and flag decoders, so that each
// rule is applied where the format carries it. Each block's dictionary is capped at what it can
// produce, which decodes the same bytes as the stated dictionary (a match never reaches back past
// the block's start) without allocating gigabytes for a stream that states 3 GiB.
#include "LzmaOracle.h"

#include <lzma.h>

#include <cstdlib>

namespace oracle {

namespace {

constexpr uint32_t DictionaryByte40 = UINT32_MAX;  // what liblzma makes of byte 40

bool DecodeBlock(lzma_index_hash* Index, lzma_check Check, const uint8_t* In, size_t InSize, size_t* InPos,
                 uint8_t* Out, size_t OutSize, size_t* OutPos) {
  lzma_filter Filters[LZMA_FILTERS_MAX + 1];
  lzma_block Block{};
  Block.version = 1;
  Block.check = Check;
  Block.filters = Filters;
  Block.header_size = lzma_block_header_size_decode(In[*InPos]);
  if (InSize - *InPos < Block.header_size) return false;
  if (lzma_block_header_decode(&Block, nullptr, In + *InPos) != LZMA_OK) return false;

  bool Decoded = false;
  auto* Options = static_cast<lzma_options_lzma*>(Filters[0].options);
  if (Filters[0].id == LZMA_FILTER_LZMA2 && Filters[1].id == LZMA_VLI_UNKNOWN && Options->dict_size != DictionaryByte40) {
    size_t Cap = OutSize - *OutPos;
    if (Block.uncompressed_size != LZMA_VLI_UNKNOWN && Block.uncompressed_size < Cap) Cap = size_t(Block.uncompressed_size);
    if (Cap < LZMA_DICT_SIZE_MIN) Cap = LZMA_DICT_SIZE_MIN;
    if (Options->dict_size > Cap) Options->dict_size = uint32_t(Cap);
    size_t DataPos = *InPos + Block.header_size;
    if (lzma_block_buffer_decode(&Block, nullptr, In, &DataPos, InSize, Out, OutPos, OutSize) == LZMA_OK &&
        lzma_index_hash_append(Index, lzma_block_unpadded_size(&Block), Block.uncompressed_size) == LZMA_OK) {
      *InPos = DataPos;
      Decoded = true;
    }
  }
  for (size_t I = 0; Filters[I].id != LZMA_VLI_UNKNOWN; ++I) std::free(Filters[I].options);
  return Decoded;
}

bool DecodeStream(lzma_index_hash* Index, const uint8_t* In, size_t InSize, uint8_t* Out, size_t OutSize,
                  size_t* Produced) {
  if (InSize < 2 * LZMA_STREAM_HEADER_SIZE) return false;
  lzma_stream_flags Header;
  if (lzma_stream_header_decode(&Header, In) != LZMA_OK) return false;
  if (Header.check != LZMA_CHECK_NONE && Header.check != LZMA_CHECK_CRC32) return false;
  size_t InPos = LZMA_STREAM_HEADER_SIZE;
  size_t OutPos = 0;
  for (;;) {
    if (InPos >= InSize) return false;
    if (In[InPos] == 0x00) break;  // the index indicator
    if (!DecodeBlock(Index, Header.check, In, InSize, &InPos, Out, OutSize, &OutPos)) return false;
  }
  if (lzma_index_hash_decode(Index, In, &InPos, InSize) != LZMA_STREAM_END) return false;
  if (InSize - InPos < LZMA_STREAM_HEADER_SIZE) return false;
  lzma_stream_flags Footer;
  if (lzma_stream_footer_decode(&Footer, In + InPos) != LZMA_OK) return false;
  if (lzma_stream_flags_compare(&Header, &Footer) != LZMA_OK) return false;
  if (Footer.backward_size != lzma_index_hash_size(Index)) return false;
  *Produced = OutPos;
  return true;
}

}  // namespace

Verdict UnpackWithLiblzma(const uint8_t* Image, size_t Size) {
  Verdict V;
  if (Size < 4) return V;
  const uint32_t Announced = uint32_t(Image[0]) | uint32_t(Image[1]) << 8 | uint32_t(Image[2]) << 16 | uint32_t(Image[3]) << 24;
  std::vector<uint8_t> Out(Announced);
  lzma_index_hash* Index = lzma_index_hash_init(nullptr, nullptr);
  if (Index == nullptr) return V;
  size_t Produced = 0;
  if (DecodeStream(Index, Image + 4, Size - 4, Out.data(), Out.size(), &Produced)) {
    V.Accepted = true;
    Out.resize(Produced);
    V.Output = std::move(Out);
  }
  lzma_index_hash_end(Index, nullptr);
  return V;
}

}  // namespace oracle
