// Unpacking a packed image, for the driver's run and for a tool that must unpack exactly as the
// driver does: a 32-bit unpacked size, then one .xz stream with a lone LZMA2 filter and check None
// or CRC32, decoded whole and checked against its index.
#pragma once

#include "Uefi/UefiTypes.h"

// Decodes Packed (PackedSize bytes) into a zeroed pool buffer of the announced size. *Unpacked is
// that buffer, or nullptr when none was had; *UnpackedSize is what the stream produced when it
// decoded whole and sound, and 0 otherwise (the buffer is still handed over). The caller frees
// *Unpacked with FreePool.
VOID UnpackPackedImage(const UINT8* Packed, UINTN PackedSize, UINT8** Unpacked, UINT64* UnpackedSize);
