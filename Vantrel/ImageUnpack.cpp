// Image unpacking. A packed image is a 32-bit unpacked size followed by one .xz stream; the
// download reads the image, packed or plain, only through ReadImageBytes.
//
// XZ Embedded decodes the stream in single-call mode: the whole input and the output buffer of
// the announced size in one call, the output doubling as the LZMA2 dictionary. Beside input and
// output only the decoder's own state is held (about 30 KiB), whatever dictionary size the stream
// states and however its blocks are cut. Its build (xz/xz_config.h) verifies CRC32 and knows no
// other check, so a stream with any check but None or CRC32 is refused, and it has no BCJ filter,
// so only a lone LZMA2 filter is accepted. It stops at the first stream's footer: bytes after the
// stream are never read.
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Vantrel.h"

extern "C" {
#include "xz.h"
}

namespace {

constexpr UINTN SizePrefixBytes = 4;
constexpr UINTN StreamHeaderBytes = 12;
constexpr UINT8 IndexIndicator = 0x00;
constexpr UINT8 CheckCrc32 = 0x01;

// The decoder is trusted with everything but two things, which this walk over the accepted stream
// settles; it runs only once the decoder has reached the end of the stream, so the structure it
// follows is well formed, and anything it cannot follow is refused.
//
// Every LZMA chunk of an LZMA2 block starts its range coder with a zero byte. XZ Embedded skips
// that byte unread, so a stream with anything else there would decode; it is corrupt all the
// same, and refused as the format's other decoders refuse it.
//
// XZ Embedded holds the index against the blocks it decoded only through the sums of their sizes
// and a CRC32 over those running sums, so an index listing other blocks with the same sums and
// the same CRC32 gets through. The input is all in memory, so each record is compared here with
// the block it describes.
struct BlockSizes {
  UINT64 Unpadded;      // header, compressed data and check, without the block padding
  UINT64 Uncompressed;
};

enum class Step { Block, Index, Refused };

// Reads the block at *Pos and moves *Pos past its padding and check; at the index indicator it
// moves nothing and says so.
Step NextBlock(const UINT8* In, UINTN Size, UINTN CheckBytes, UINTN* Pos, BlockSizes* Sizes) {
  if (*Pos >= Size) return Step::Refused;
  if (In[*Pos] == IndexIndicator) return Step::Index;
  const UINTN BlockStart = *Pos;
  UINTN At = BlockStart + ((UINTN)In[BlockStart] + 1) * 4;  // the block header
  Sizes->Uncompressed = 0;
  for (;;) {
    if (At >= Size) return Step::Refused;
    const UINT8 Control = In[At];
    if (Control == 0x00) {  // end of the LZMA2 data
      ++At;
      break;
    }
    if (Size - At < 3) return Step::Refused;
    const UINTN SizeField = ((UINTN)In[At + 1] << 8 | In[At + 2]) + 1;
    if (Control == 0x01 || Control == 0x02) {  // stored chunk: its size, then its bytes
      Sizes->Uncompressed += SizeField;
      At += 3 + SizeField;
      continue;
    }
    if (Control < 0x80) return Step::Refused;
    // LZMA chunk: unpacked and packed sizes, properties when it sets new ones, range coder.
    const UINTN HeaderBytes = Control >= 0xC0 ? 6 : 5;
    if (Size - At <= HeaderBytes || In[At + HeaderBytes] != 0x00) return Step::Refused;
    Sizes->Uncompressed += ((UINT64)(Control & 0x1F) << 16) + SizeField;
    At += HeaderBytes + ((UINTN)In[At + 3] << 8 | In[At + 4]) + 1;
  }
  Sizes->Unpadded = At - BlockStart + CheckBytes;
  *Pos = BlockStart + ((At - BlockStart + 3) & ~(UINTN)3) + CheckBytes;  // padding, then the check
  return Step::Block;
}

// An index field's variable-length integer: seven bits a byte, low bits first.
BOOLEAN ReadVli(const UINT8* In, UINTN Size, UINTN* Pos, UINT64* Value) {
  *Value = 0;
  for (UINTN Shift = 0; Shift < 63 && *Pos < Size; Shift += 7) {
    const UINT8 Byte = In[(*Pos)++];
    *Value |= (UINT64)(Byte & 0x7F) << Shift;
    if ((Byte & 0x80) == 0) return TRUE;
  }
  return FALSE;
}

BOOLEAN BlocksAreSoundAndIndexed(const UINT8* In, UINTN Size) {
  if (Size < StreamHeaderBytes) return FALSE;
  const UINTN CheckBytes = (In[7] & 0x0F) == CheckCrc32 ? 4 : 0;
  UINTN Pos = StreamHeaderBytes;
  BlockSizes Block = {};
  Step S = Step::Refused;
  while ((S = NextBlock(In, Size, CheckBytes, &Pos, &Block)) == Step::Block) {
  }
  if (S != Step::Index) return FALSE;
  UINTN IndexPos = Pos + 1;
  UINT64 Records = 0;
  if (!ReadVli(In, Size, &IndexPos, &Records)) return FALSE;
  Pos = StreamHeaderBytes;
  for (UINT64 I = 0; I < Records; ++I) {
    UINT64 Unpadded = 0;
    UINT64 Uncompressed = 0;
    if (NextBlock(In, Size, CheckBytes, &Pos, &Block) != Step::Block || !ReadVli(In, Size, &IndexPos, &Unpadded) ||
        !ReadVli(In, Size, &IndexPos, &Uncompressed))
      return FALSE;
    if (Unpadded != Block.Unpadded || Uncompressed != Block.Uncompressed) return FALSE;
  }
  return NextBlock(In, Size, CheckBytes, &Pos, &Block) == Step::Index;
}

}  // namespace

// The decoder's allocations, in the driver's pool like everything else it holds.
extern "C" void* XzPoolAllocate(size_t Size) { return AllocatePool(Size); }
extern "C" void XzPoolFree(void* Buffer) {
  if (Buffer != nullptr) FreePool(Buffer);
}

VOID UnpackPackedImage(const UINT8* Packed, UINTN PackedSize, UINT8** Unpacked, UINT64* UnpackedSize) {
  *Unpacked = nullptr;
  *UnpackedSize = 0;
  if (Packed == nullptr || PackedSize < SizePrefixBytes) return;
  xz_dec* Decoder = xz_dec_init(XZ_SINGLE, 0);
  if (Decoder == nullptr) return;
  UINT32 Announced = (UINT32)Packed[0] | (UINT32)Packed[1] << 8 | (UINT32)Packed[2] << 16 | (UINT32)Packed[3] << 24;
  *Unpacked = static_cast<UINT8*>(AllocateZeroPool(Announced));
  if (*Unpacked != nullptr) {
    xz_crc32_init();
    xz_buf Buffers = {};
    Buffers.in = Packed + SizePrefixBytes;
    Buffers.in_size = PackedSize - SizePrefixBytes;
    Buffers.out = *Unpacked;
    Buffers.out_size = Announced;
    // Anything but the end of the stream (a refusal, corrupt data, input cut short, output that
    // would pass the announced size) leaves no bytes.
    if (xz_dec_run(Decoder, &Buffers) == XZ_STREAM_END && BlocksAreSoundAndIndexed(Buffers.in, Buffers.in_pos))
      *UnpackedSize = Buffers.out_pos;
  }
  xz_dec_end(Decoder);
}

VOID UnpackImage() {
  UnpackPackedImage(State.LoadedImage, State.LoadedImageSize, &State.UnpackedImage, &State.UnpackedImageSize);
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
