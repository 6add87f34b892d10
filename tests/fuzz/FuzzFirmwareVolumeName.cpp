// A firmware volume's user-interface name is outside input, and so are the version bytes the file
// name is built from. The input: nine version bytes, then the name section's bytes. The
// comparison must read nothing beyond the section, and must match exactly when both names,
// lowercased, agree from their fifth character on and the file name starts "3712" or "3711".
#include <cstdint>
#include <cstring>
#include <string>

#include "Library/MemoryAllocationLib.h"
#include "Library/UefiGlobals.h"
#include "Protocol/FirmwareVolume2.h"
#include "Vantrel.h"

ProvisioningState State;

namespace {

const uint8_t* Name;
size_t NameSize;
bool RawAsked;

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, EFI_SECTION_TYPE Type, UINTN,
                              VOID** Buffer, UINTN* Size, UINT32*) {
  if (Type == EFI_SECTION_RAW) {
    RawAsked = true;
    return EFI_NOT_FOUND;
  }
  // Exactly the section's bytes, in pool as a volume hands them out.
  *Buffer = AllocatePool(NameSize);
  if (NameSize != 0) std::memcpy(*Buffer, Name, NameSize);
  *Size = NameSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, VOID*, UINTN* Count, EFI_HANDLE** Buffer) {
  *Buffer = static_cast<EFI_HANDLE*>(AllocatePool(sizeof(EFI_HANDLE)));
  (*Buffer)[0] = *Buffer;
  *Count = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE, const EFI_GUID*, VOID** Interface) {
  static EFI_FIRMWARE_VOLUME2_PROTOCOL Volume{};
  Volume.ReadSection = ReadSection;
  *Interface = &Volume;
  return EFI_SUCCESS;
}

char16_t Lower(char16_t C) { return C >= u'A' && C <= u'Z' ? char16_t(C - u'A' + u'a') : C; }

// The rule, written out separately from the driver's walk.
bool Matches(const std::u16string& File, const uint8_t* Section, size_t Size) {
  std::u16string Read;
  for (size_t At = 0; At + 2 <= Size; At += 2) {
    char16_t C = char16_t(Section[At] | Section[At + 1] << 8);
    if (C == 0) break;
    Read += Lower(C);
  }
  std::u16string Own;
  for (char16_t C : File) Own += Lower(C);
  if (Own.compare(0, 4, u"3712") != 0 && Own.compare(0, 4, u"3711") != 0) return false;
  return Read.size() >= 4 && Read.size() == Own.size() && Read.compare(4, std::u16string::npos, Own, 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 9) return 0;
  static EFI_BOOT_SERVICES Boot{};
  Boot.LocateHandleBuffer = LocateHandleBuffer;
  Boot.HandleProtocol = HandleProtocol;
  gBS = &Boot;
  State = ProvisioningState{};
  State.ActiveScript = VersionScript;
  // The file names come from a version response, as in a run.
  UINT8 Event[15] = {0x0E, 0x0D, 0x01, 0x05, 0xFC, 0x00};
  std::memcpy(Event + 6, Data, 9);
  UINT8 Copy[EventCopySize];
  EventPacket Packet;
  DescribeEvent(Copy, Event, sizeof(Event), &Packet);
  if (!CheckScriptEvent(&VersionScript[1], &Packet)) __builtin_trap();
  const std::u16string File(reinterpret_cast<const char16_t*>(State.BinFileName));
  Name = Data + 9;
  NameSize = Size - 9;
  RawAsked = false;
  if (FindImageInFirmwareVolumes() != EFI_NOT_FOUND) __builtin_trap();
  if (RawAsked != Matches(File, Name, NameSize)) __builtin_trap();
  return 0;
}
