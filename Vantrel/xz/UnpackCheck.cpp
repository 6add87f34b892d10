// UnpackCheck: runs Vantrel's image unpacking, with the firmware build of XZ Embedded, inside
// real firmware on images that the xz tool packed at build time. One line per image, then the verdict
// line that run-ovmf.sh looks for.
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiGlobals.h"
#include "Protocol/SimpleTextOut.h"
#include "UnpackFixtures.h"
#include "CheckReport.h"
#include "Vantrel.h"

// The driver's state record; in the driver the entry part defines it.
ProvisioningState State;

namespace {

// Loads Packed as the image lookup would, unpacks it and reads it back through ReadImageBytes.
// Returns the number of bytes read, or MAX_UINTN when the read bytes differ from PlainImage.
UINTN UnpackAndRead(const UINT8* Packed, UINTN PackedSize) {
  State.ImageCompressed = TRUE;
  State.LoadedImage = static_cast<UINT8*>(AllocatePool(PackedSize));
  if (State.LoadedImage == nullptr) return 0;
  CopyMem(State.LoadedImage, Packed, PackedSize);
  State.LoadedImageSize = PackedSize;
  UnpackImage();

  static UINT8 Chunk[1000];
  UINTN Total = 0;
  BOOLEAN Same = TRUE;
  for (;;) {
    UINTN Count = sizeof(Chunk);
    ReadImageBytes(&Count, Chunk);
    if (Count == 0) break;
    if (Total + Count > sizeof(PlainImage) || CompareMem(Chunk, PlainImage + Total, Count) != 0) Same = FALSE;
    Total += Count;
  }
  // The download's release of the image.
  if (State.UnpackedImage != nullptr) FreePool(State.UnpackedImage);
  State.UnpackedImage = nullptr;
  State.UnpackedReadOffset = 0;
  return Same ? Total : ~UINTN(0);
}

VOID Check(const CHAR16* Name, const UINT8* Packed, UINTN PackedSize, UINTN Expected) {
  UINTN Read = UnpackAndRead(Packed, PackedSize);
  Say(u"%s: %u bytes read, %u expected", Name, Read, Expected);
  Expect(Read == Expected, Name, u"%u bytes read, %u expected", Read, Expected);
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  SetCheckName(u"UnpackCheck");
  Check(u"CRC32, blocks of 8 KiB, 64 MiB dictionary", PackedCrc32Blocks, sizeof(PackedCrc32Blocks),
        sizeof(PlainImage));
  Check(u"CRC32, one block, 64 MiB dictionary", PackedOneBlock, sizeof(PackedOneBlock), sizeof(PlainImage));
  Check(u"check None", PackedCheckNone, sizeof(PackedCheckNone), sizeof(PlainImage));
  Check(u"check CRC64 refused", PackedCrc64, sizeof(PackedCrc64), 0);
  Check(u"x86 filter refused", PackedX86, sizeof(PackedX86), 0);
  SayVerdict(u"UNPACK-VERDICT");
  return EFI_SUCCESS;
}
