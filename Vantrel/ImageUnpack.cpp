// Image unpacking. A packed image is a 32-bit unpacked size followed by one .xz stream; the
// download reads the image, packed or plain, only through ReadImageBytes.
//
// The stream is walked here block by block rather than handed to liblzma's stream decoder, for
// two reasons: only a lone LZMA2 filter and the checks None and CRC32 are accepted, and each
// block's LZMA2 dictionary is capped at what that block can produce: the size its header states
// when it states one (liblzma then holds the block to it), and what the output buffer can still
// take. An image packed with a huge dictionary costs no more memory than one packed with a small
// one, and an image of small blocks (as fwimage packs them) needs only a block-sized dictionary.
// Linked into the image, never imported from a DLL.
#define LZMA_API_STATIC
#include <lzma.h>

#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Vantrel.h"

namespace {

constexpr UINTN SizePrefixBytes = 4;
constexpr UINT8 IndexIndicator = 0x00;
constexpr UINT8 BlockFlagsExtraFilters = 0x03;  // filters beyond the first, in the block flags

void* LZMA_API_CALL PoolAlloc(void*, size_t Count, size_t Size) {
  if (Size != 0 && Count > ~(size_t)0 / Size) return nullptr;
  return AllocatePool(Count * Size);
}

// liblzma releases pointers that may never have been allocated.
void LZMA_API_CALL PoolFree(void*, void* Buffer) {
  if (Buffer != nullptr) FreePool(Buffer);
}

const lzma_allocator PoolAllocator = {PoolAlloc, PoolFree, nullptr};

// Decodes the block whose header starts at In[*InPos] into Out from *OutPos on, and adds it to
// the index hash. On success both positions move past the block.
BOOLEAN DecodeBlock(lzma_index_hash* Index, lzma_check Check, const UINT8* In, size_t InSize, size_t* InPos,
                    UINT8* Out, size_t OutSize, size_t* OutPos) {
  lzma_filter Filters[LZMA_FILTERS_MAX + 1];
  lzma_block Block{};
  Block.version = 1;
  Block.check = Check;
  Block.filters = Filters;
  Block.header_size = lzma_block_header_size_decode(In[*InPos]);
  if (InSize - *InPos < Block.header_size) return FALSE;
  // A BCJ or delta stage would come as a second filter; none is accepted.
  if ((In[*InPos + 1] & BlockFlagsExtraFilters) != 0) return FALSE;
  if (lzma_block_header_decode(&Block, &PoolAllocator, In + *InPos) != LZMA_OK) return FALSE;

  BOOLEAN Decoded = FALSE;
  if (Filters[0].id == LZMA_FILTER_LZMA2 && Filters[1].id == LZMA_VLI_UNKNOWN) {
    // A match never reaches back beyond what the block produces, and the block produces no more
    // than its header states nor than the output can still take.
    auto* Options = static_cast<lzma_options_lzma*>(Filters[0].options);
    size_t Cap = OutSize - *OutPos;
    if (Block.uncompressed_size != LZMA_VLI_UNKNOWN && Block.uncompressed_size < Cap)
      Cap = (size_t)Block.uncompressed_size;
    if (Cap < LZMA_DICT_SIZE_MIN) Cap = LZMA_DICT_SIZE_MIN;
    if (Options->dict_size > Cap) Options->dict_size = (uint32_t)Cap;

    size_t DataPos = *InPos + Block.header_size;
    if (lzma_block_buffer_decode(&Block, &PoolAllocator, In, &DataPos, InSize, Out, OutPos, OutSize) == LZMA_OK &&
        lzma_index_hash_append(Index, lzma_block_unpadded_size(&Block), Block.uncompressed_size) == LZMA_OK) {
      *InPos = DataPos;
      Decoded = TRUE;
    }
  }
  for (size_t I = 0; Filters[I].id != LZMA_VLI_UNKNOWN; ++I) PoolFree(nullptr, Filters[I].options);
  return Decoded;
}

// Decodes the first .xz stream of In into Out. Succeeds only when the stream's end is reached
// with every CRC32 and the index matching the blocks; bytes after the stream are not looked at.
BOOLEAN DecodeStream(lzma_index_hash* Index, const UINT8* In, size_t InSize, UINT8* Out, size_t OutSize,
                     size_t* Produced) {
  if (InSize < 2 * LZMA_STREAM_HEADER_SIZE) return FALSE;
  lzma_stream_flags Header;
  if (lzma_stream_header_decode(&Header, In) != LZMA_OK) return FALSE;
  if (Header.check != LZMA_CHECK_NONE && Header.check != LZMA_CHECK_CRC32) return FALSE;

  size_t InPos = LZMA_STREAM_HEADER_SIZE;
  size_t OutPos = 0;
  for (;;) {
    if (InPos >= InSize) return FALSE;
    if (In[InPos] == IndexIndicator) break;
    if (!DecodeBlock(Index, Header.check, In, InSize, &InPos, Out, OutSize, &OutPos)) return FALSE;
  }
  if (lzma_index_hash_decode(Index, In, &InPos, InSize) != LZMA_STREAM_END) return FALSE;

  if (InSize - InPos < LZMA_STREAM_HEADER_SIZE) return FALSE;
  lzma_stream_flags Footer;
  if (lzma_stream_footer_decode(&Footer, In + InPos) != LZMA_OK) return FALSE;
  if (lzma_stream_flags_compare(&Header, &Footer) != LZMA_OK) return FALSE;
  if (Footer.backward_size != lzma_index_hash_size(Index)) return FALSE;
  *Produced = OutPos;
  return TRUE;
}

}  // namespace

VOID UnpackImage() {
  State.UnpackedImage = nullptr;
  State.UnpackedImageSize = 0;
  if (State.LoadedImage != nullptr && State.LoadedImageSize >= SizePrefixBytes) {
    lzma_index_hash* Index = lzma_index_hash_init(nullptr, &PoolAllocator);
    if (Index != nullptr) {
      const UINT8* Loaded = State.LoadedImage;
      UINT32 Announced = (UINT32)Loaded[0] | (UINT32)Loaded[1] << 8 | (UINT32)Loaded[2] << 16 | (UINT32)Loaded[3] << 24;
      State.UnpackedImage = static_cast<UINT8*>(AllocateZeroPool(Announced));
      if (State.UnpackedImage != nullptr) {
        size_t Produced = 0;
        if (DecodeStream(Index, Loaded + SizePrefixBytes, State.LoadedImageSize - SizePrefixBytes,
                         State.UnpackedImage, Announced, &Produced)) {
          State.UnpackedImageSize = Produced;
        }
      }
      lzma_index_hash_end(Index, &PoolAllocator);
    }
  }
  // The loaded copy is spent either way; only UnpackedImage serves the download from here on.
  if (State.LoadedImage != nullptr) FreePool(State.LoadedImage);
  State.LoadedImage = nullptr;
  State.LoadedImageSize = 0;
}

VOID ReadImageBytes(UINTN* Count, UINT8* Destination) {
  const UINT8* Source = State.LoadedImage;
  UINT64 Size = State.LoadedImageSize;
  UINT64* Offset = &State.LoadedReadOffset;
  if (State.ImageCompressed) {
    Source = State.UnpackedImage;
    Size = State.UnpackedImageSize;
    Offset = &State.UnpackedReadOffset;
  }
  // Written as a difference: offset + Count could wrap for a huge request.
  if (*Count > Size - *Offset) *Count = Size - *Offset;
  if (*Count != 0) CopyMem(Destination, Source + *Offset, *Count);
  *Offset += *Count;
}
