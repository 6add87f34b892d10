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

// Every LZMA chunk of an LZMA2 block starts its range coder with a zero byte. XZ Embedded skips
// that byte unread, so a stream with anything else there would decode; it is corrupt all the
// same, and refused as the format's other decoders refuse it. The walk follows the stream's
// structure only as far as it is well formed: wherever it is not, the decoder refuses the stream
// anyway, and the walk leaves it to the decoder.
BOOLEAN RangeCodersStartAtZero(const UINT8* In, UINTN Size) {
  if (Size < StreamHeaderBytes || (In[7] & 0x0F) > CheckCrc32) return TRUE;
  const UINTN CheckBytes = (In[7] & 0x0F) == CheckCrc32 ? 4 : 0;
  UINTN Pos = StreamHeaderBytes;
  while (Pos < Size && In[Pos] != IndexIndicator) {
    const UINTN BlockStart = Pos;
    Pos += ((UINTN)In[Pos] + 1) * 4;  // the block header
    for (;;) {
      if (Pos >= Size) return TRUE;
      const UINT8 Control = In[Pos];
      if (Control == 0x00) {  // end of the LZMA2 data
        ++Pos;
        break;
      }
      if (Size - Pos < 3) return TRUE;
      const UINTN SizeField = ((UINTN)In[Pos + 1] << 8 | In[Pos + 2]) + 1;
      if (Control == 0x01 || Control == 0x02) {  // stored chunk: its size, then its bytes
        Pos += 3 + SizeField;
        continue;
      }
      if (Control < 0x80) return TRUE;
      // LZMA chunk: unpacked and packed sizes, properties when it sets new ones, range coder.
      const UINTN HeaderBytes = Control >= 0xC0 ? 6 : 5;
      if (Size - Pos <= HeaderBytes) return TRUE;
      if (In[Pos + HeaderBytes] != 0x00) return FALSE;
      Pos += HeaderBytes + ((UINTN)In[Pos + 3] << 8 | In[Pos + 4]) + 1;
    }
    Pos = BlockStart + ((Pos - BlockStart + 3) & ~(UINTN)3) + CheckBytes;  // padding, then the check
  }
  return TRUE;
}

}  // namespace

// The decoder's allocations, in the driver's pool like everything else it holds.
extern "C" void* XzPoolAllocate(size_t Size) { return AllocatePool(Size); }
extern "C" void XzPoolFree(void* Buffer) {
  if (Buffer != nullptr) FreePool(Buffer);
}

VOID UnpackImage() {
  State.UnpackedImage = nullptr;
  State.UnpackedImageSize = 0;
  if (State.LoadedImage != nullptr && State.LoadedImageSize >= SizePrefixBytes) {
    xz_dec* Decoder = xz_dec_init(XZ_SINGLE, 0);
    if (Decoder != nullptr) {
      const UINT8* Loaded = State.LoadedImage;
      UINT32 Announced = (UINT32)Loaded[0] | (UINT32)Loaded[1] << 8 | (UINT32)Loaded[2] << 16 | (UINT32)Loaded[3] << 24;
      State.UnpackedImage = static_cast<UINT8*>(AllocateZeroPool(Announced));
      if (State.UnpackedImage != nullptr) {
        xz_crc32_init();
        xz_buf Buffers = {};
        Buffers.in = Loaded + SizePrefixBytes;
        Buffers.in_size = State.LoadedImageSize - SizePrefixBytes;
        Buffers.out = State.UnpackedImage;
        Buffers.out_size = Announced;
        // Anything but the end of the stream (a refusal, corrupt data, input cut short, output
        // that would pass the announced size) leaves no bytes.
        if (xz_dec_run(Decoder, &Buffers) == XZ_STREAM_END && RangeCodersStartAtZero(Buffers.in, Buffers.in_pos))
          State.UnpackedImageSize = Buffers.out_pos;
      }
      xz_dec_end(Decoder);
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
