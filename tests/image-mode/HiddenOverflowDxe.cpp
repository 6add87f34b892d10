// A driver built only for the image fuzz targets' own test: a pool overflow that only an input
// with a two-byte magic at the start of RecordListHob's data, the list's first HOB, reaches. The magic is tested a bit
// at a time, each bit its own branch, so that a fuzzer gets there only by following the image's
// edges one bit after the other; blind, it would need millions of tries. (A byte at a time
// is the classic form, but at the emulator's few hundred inputs a second each byte costs minutes.)
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiGlobals.h"
#include "Pi/PiHob.h"
#include "RecordRelayProtocol.h"

namespace {

// Only the list's first HOB is looked at: a walk would give the fuzzer edges of its own to chase.
const EFI_HOB_GUID_TYPE* FirstHobIfRecordList() {
  const auto* Hob = static_cast<const EFI_HOB_GUID_TYPE*>(gHobList);
  if (Hob == nullptr || Hob->Header.HobType != EFI_HOB_TYPE_GUID_EXTENSION) return nullptr;
  return CompareGuid(&Hob->Name, &gRecordListHobGuid) ? Hob : nullptr;
}

constexpr UINT32 Magic = 0x5A46;  // "FZ" in memory order
constexpr UINT32 MagicBits = 16;

template <UINT32 Bit>
bool Matches(const volatile UINT8* Data) {
  if (((Data[Bit / 8] >> (Bit % 8)) & 1) != ((Magic >> Bit) & 1)) return false;
  if constexpr (Bit + 1 < MagicBits) {
    return Matches<Bit + 1>(Data);
  } else {
    return true;
  }
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  const EFI_HOB_GUID_TYPE* Hob = FirstHobIfRecordList();
  if (Hob == nullptr || Hob->Header.HobLength < sizeof(*Hob) + 4) return EFI_SUCCESS;
  // Volatile, so that the compiler cannot merge the tests into one comparison.
  if (!Matches<0>(reinterpret_cast<const volatile UINT8*>(Hob + 1))) return EFI_SUCCESS;
  // Seventeen bytes into a block of nine.
  auto* Block = static_cast<volatile UINT8*>(AllocatePool(9));
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN I = 0; I < 17; ++I) Block[I] = UINT8(I);
  FreePool(const_cast<UINT8*>(Block));
  return EFI_SUCCESS;
}
