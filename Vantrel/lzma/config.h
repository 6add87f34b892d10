/* liblzma's build settings for the firmware image: the decoders that images need and nothing
   else. No threads, no other checks or filters, no platform probing. */
#define HAVE_CHECK_CRC32 1
#define HAVE_DECODER_LZMA2 1
#define HAVE_STDINT_H 1
#define HAVE_STDBOOL_H 1
#define HAVE_INTTYPES_H 1
#define SIZEOF_SIZE_T 8
/* Built for size, like the rest of the image: the bit-by-bit CRC32 needs no 8 KiB table. */
#define HAVE_SMALL 1
#define NDEBUG 1
