// The HOB list reaches RecordRelayDxe from the PEI phase, and RecordListHob's contents from a
// producer outside this system. The input builds a well-formed HOB list (types, GUIDs, lengths in
// multiples of 8 and the end marker, as the PEI core lays it out) whose contents are the input's;
// the driver's entry walks it. It must read nothing beyond the list, and relay exactly the type 0
// and 1 records of the first RecordListHob up to its first category above 10 or its last whole
// record, each as the record's own bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Library/UefiGlobals.h"
#include "Pi/PiHob.h"
#include "RecordMuxProtocol.h"
#include "RecordRelayProtocol.h"
#include "HobListInput.h"

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

namespace {

struct Written {
  UINT32 Type;
  std::vector<uint8_t> Bytes;
};
std::vector<Written> Relayed;

EFI_STATUS EFIAPI WriteRecord(RecordMuxProtocol*, UINT64 Buffer, RecordType Type, UINT8, UINT64 Size, UINT64) {
  const auto* B = reinterpret_cast<const uint8_t*>(UINTN(Buffer));
  Relayed.push_back({UINT32(Type), std::vector<uint8_t>(B, B + Size)});
  return EFI_SUCCESS;
}

RecordMuxProtocol Mux = {WriteRecord, nullptr, nullptr, nullptr};

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, VOID*, VOID** Interface) {
  if (std::memcmp(Protocol, &gRecordMuxProtocolGuid, sizeof(EFI_GUID)) != 0) return EFI_NOT_FOUND;
  *Interface = &Mux;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID*, EFI_INTERFACE_TYPE, VOID*) {
  static int Instance;
  *Handle = &Instance;
  return EFI_SUCCESS;
}
VOID EFIAPI CopyMem(VOID* To, const VOID* From, UINTN Count) { std::memmove(To, From, Count); }

// What the relay must hand on, read from the list by the rules above.
std::vector<Written> Expected(const std::vector<uint8_t>& List) {
  std::vector<Written> Out;
  for (size_t At = 0;;) {
    EFI_HOB_GUID_TYPE Hob;
    std::memcpy(&Hob.Header, &List[At], sizeof(Hob.Header));
    if (Hob.Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return Out;
    if (Hob.Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      std::memcpy(&Hob, &List[At], sizeof(Hob));
      if (std::memcmp(&Hob.Name, &gRecordListHobGuid, sizeof(EFI_GUID)) == 0) {
        for (size_t R = At + sizeof(Hob); R + sizeof(HobRecord) <= At + Hob.Header.HobLength; R += sizeof(HobRecord)) {
          HobRecord Record;
          std::memcpy(&Record, &List[R], sizeof(Record));
          if (Record.Category > HobRecordLastCategory) break;
          if (Record.Type <= 1) Out.push_back({Record.Type, std::vector<uint8_t>(Record.Payload, Record.Payload + (Record.Type == 0 ? 9 : 16))});
        }
        return Out;
      }
    }
    At += Hob.Header.HobLength;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static EFI_BOOT_SERVICES Boot{};
  Boot.LocateProtocol = LocateProtocol;
  Boot.InstallProtocolInterface = InstallProtocolInterface;
  Boot.CopyMem = CopyMem;
  gBS = &Boot;
  // The list in a buffer of its own size, so that a read past its end is seen.
  const std::vector<uint8_t> Built = BuildHobList(Data, Size);
  std::vector<uint8_t> List(Built);
  gHobList = List.data();
  Relayed.clear();
  if (ModuleEntry(nullptr, nullptr) != EFI_SUCCESS) __builtin_trap();
  const std::vector<Written> Want = Expected(Built);
  if (Relayed.size() != Want.size()) __builtin_trap();
  for (size_t I = 0; I < Want.size(); ++I)
    if (Relayed[I].Type != Want[I].Type || Relayed[I].Bytes != Want[I].Bytes) __builtin_trap();
  return 0;
}
