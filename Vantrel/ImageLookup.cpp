// Finding the firmware image: a file at the root of any simple file system, else a firmware file
// in the firmware volumes whose user-interface name matches.
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiGlobals.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/SimpleFileSystem.h"
#include "Vantrel.h"

namespace {

constexpr UINTN FileInfoSize = 180;  // EFI_FILE_INFO with room for a 49-character name
const CHAR16 RootDirectory[] = u"\\";

// "\" + separator when needed + FileName, with "." and ".." components resolved.
CHAR16* BuildPath(const CHAR16* FileName) {
  UINTN Size = sizeof(RootDirectory) + StrSize(FileName) + 2;
  CHAR16* Path = (CHAR16*)AllocateZeroPool(Size);
  if (Path == nullptr) return nullptr;
  UINTN Length = 0;
  Path[Length++] = u'\\';
  const CHAR16* Name = FileName;
  while (*Name != 0) {
    const CHAR16* End = Name;
    while (*End != 0 && *End != u'\\') ++End;
    UINTN Part = (UINTN)(End - Name);
    if (Part == 1 && Name[0] == u'.') {
      // current directory: nothing to add
    } else if (Part == 2 && Name[0] == u'.' && Name[1] == u'.') {
      while (Length > 1 && Path[Length - 1] != u'\\') --Length;  // drop the component before
      if (Length > 1) --Length;
    } else if (Part != 0) {
      if (Path[Length - 1] != u'\\') Path[Length++] = u'\\';
      CopyMem(Path + Length, Name, Part * sizeof(CHAR16));
      Length += Part;
    }
    Name = *End == 0 ? End : End + 1;
  }
  Path[Length] = 0;
  return Path;
}

// Reads the open file into LoadedImage. The file is outside input: a buffer that cannot be had
// means the file counts as not loaded, and the search goes on.
BOOLEAN ReadFirmwareFile(EFI_FILE_PROTOCOL* File) {
  State.FirmwareFile = File;
  UINT8* Info = (UINT8*)AllocateZeroPool(FileInfoSize);
  if (Info == nullptr) return FALSE;
  UINTN InfoSize = FileInfoSize;
  File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info);
  UINT64 FileSize = ((EFI_FILE_INFO*)Info)->FileSize;
  FreePool(Info);
  // Zero-filled: a Read that reports more than it wrote leaves zeros behind its bytes, never what
  // the pool held before.
  UINT8* Image = (UINT8*)AllocateZeroPool(FileSize);
  if (Image == nullptr) return FALSE;
  // A failed read says nothing of what reached the buffer: the image is then empty.
  UINTN Size = FileSize;
  if (EFI_ERROR(File->Read(File, &Size, Image))) Size = 0;
  State.LoadedImage = Image;
  State.LoadedImageSize = Size <= FileSize ? Size : FileSize;
  return TRUE;
}

// Looks for FileName at the root of one volume; TRUE when it was read into LoadedImage.
BOOLEAN LoadFromVolume(EFI_HANDLE Handle, const CHAR16* FileName) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Volume = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, (VOID**)&Volume))) return FALSE;
  EFI_FILE_PROTOCOL* Root = nullptr;
  if (EFI_ERROR(Volume->OpenVolume(Volume, &Root)) || Root == nullptr) return FALSE;
  EFI_FILE_PROTOCOL* Directory = nullptr;
  BOOLEAN Loaded = FALSE;
  if (!EFI_ERROR(Root->Open(Root, &Directory, RootDirectory, EFI_FILE_MODE_READ, 0))) {
    CHAR16* Path = BuildPath(FileName);
    EFI_FILE_PROTOCOL* File = nullptr;
    if (Path != nullptr && !EFI_ERROR(Directory->Open(Directory, &File, Path, EFI_FILE_MODE_READ, 0))) {
      Loaded = ReadFirmwareFile(File);
      if (Loaded && State.ImageCompressed) UnpackImage();
      File->Close(File);
      State.FirmwareFile = nullptr;
    }
    if (Path != nullptr) FreePool(Path);
    Directory->Close(Directory);
  }
  Root->Close(Root);
  return Loaded;
}

BOOLEAN HasKnownPrefix(const CHAR16* Name) {
  return Name[0] == u'3' && Name[1] == u'7' && Name[2] == u'1' && (Name[3] == u'2' || Name[3] == u'1');
}

// The first four characters are not compared; a shorter name never matches.
BOOLEAN NameMatches(const CHAR16* Read, UINTN ReadSize) {
  UINTN Length = 0;
  while (Length < ReadSize / sizeof(CHAR16) && Read[Length] != 0) ++Length;
  if (Length < 4) return FALSE;
  const CHAR16* A = Read + 4;
  const CHAR16* B = State.BinFileName + 4;
  for (UINTN I = 4; I < Length && *B != 0; ++I, ++A, ++B)
    if (*A != *B) return FALSE;
  return (UINTN)(A - Read) == Length && *B == 0;
}

}  // namespace

VOID LowercaseString(CHAR16* String) {
  for (; *String != 0; ++String)
    if (*String >= u'A' && *String <= u'Z') *String = (CHAR16)(*String - u'A' + u'a');
}

BOOLEAN LoadImageFromFileSystem(const CHAR16* FileName) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles)))
    return FALSE;
  BOOLEAN Loaded = FALSE;
  for (UINTN I = 0; I < Count && !Loaded; ++I) Loaded = LoadFromVolume(Handles[I], FileName);
  FreePool(Handles);
  if (!Loaded) State.ImageCompressed = FALSE;
  return Loaded;
}

EFI_STATUS FindImageInFirmwareVolumes() {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Handles)))
    return EFI_NOT_FOUND;
  BOOLEAN Found = FALSE;
  for (UINTN I = 0; I < Count && !Found; ++I) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiFirmwareVolume2ProtocolGuid, (VOID**)&Volume))) continue;
    CHAR16* Name = nullptr;
    UINTN NameSize = 0;
    UINT32 Authentication = 0;
    if (EFI_ERROR(Volume->ReadSection(Volume, &VantrelFirmwareFileGuid, EFI_SECTION_USER_INTERFACE, 0, (VOID**)&Name,
                                      &NameSize, &Authentication)))
      continue;
    LowercaseString(State.BinFileName);
    // The name comes from the volume: it is read no further than the section it arrived in.
    for (UINTN C = 0; C < NameSize / sizeof(CHAR16) && Name[C] != 0; ++C)
      if (Name[C] >= u'A' && Name[C] <= u'Z') Name[C] = (CHAR16)(Name[C] - u'A' + u'a');
    BOOLEAN Match = HasKnownPrefix(State.BinFileName) && NameMatches(Name, NameSize);
    FreePool(Name);
    if (!Match) continue;
    UINT8* Section = nullptr;
    UINTN SectionSize = 0;
    if (EFI_ERROR(Volume->ReadSection(Volume, &VantrelFirmwareFileGuid, EFI_SECTION_RAW, 0, (VOID**)&Section, &SectionSize,
                                      &Authentication)))
      continue;
    UINT8* Image = (UINT8*)AllocatePool(SectionSize);
    if (Image != nullptr) {
      CopyMem(Image, Section, SectionSize);
      State.LoadedImage = Image;
      State.LoadedImageSize = SectionSize;
      Found = TRUE;
    }
    FreePool(Section);
  }
  FreePool(Handles);
  if (!Found) return EFI_NOT_FOUND;
  UnpackImage();
  State.ImageCompressed = TRUE;
  return EFI_SUCCESS;
}
