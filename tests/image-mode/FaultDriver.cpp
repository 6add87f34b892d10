// Drivers built only for image mode's tests, each carrying one fault that the emulated CPU must
// stop (FAULT names which). The host build of each runs under the host's sanitizers, which stop
// some of the same faults and cannot see others.
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiGlobals.h"

#define POOL_OVERFLOW 1
#define USE_AFTER_FREE 2
#define UNOWNED_READ 3
#define DEEP_FRAME 4
#define ENDLESS_LOOP 5
#define UNPUBLISHED_CALL 6

#if !defined(FAULT)
#error "the build sets FAULT"
#endif

namespace {

// Through a volatile pointer, so that the compiler keeps every byte of the fault.
[[maybe_unused]] void Fill(volatile UINT8* To, UINTN Count) {
  for (UINTN I = 0; I < Count; ++I) To[I] = UINT8(I);
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
#if FAULT == POOL_OVERFLOW
  // Seventeen bytes into a block of nine.
  auto* Block = static_cast<UINT8*>(AllocatePool(9));
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  Fill(Block, 17);
  FreePool(Block);
  return EFI_SUCCESS;
#elif FAULT == USE_AFTER_FREE
  auto* Block = static_cast<UINT8*>(AllocatePool(24));
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  FreePool(Block);
  Fill(Block, 1);
  return EFI_SUCCESS;
#elif FAULT == UNOWNED_READ
  // 64 KiB past a fresh block, where the pool has handed out nothing.
  auto* Block = static_cast<volatile UINT8*>(AllocatePool(16));
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8 Stray = Block[64 * 1024];
  FreePool(const_cast<UINT8*>(Block));
  return Stray == 0xFF ? EFI_ABORTED : EFI_SUCCESS;
#elif FAULT == DEEP_FRAME
  // A frame of 134 KiB, deeper than the 128 KiB stack a DXE core gives its drivers.
  UINT8 Frame[134 * 1024];
  Fill(Frame, sizeof(Frame));
  return Frame[100] == 100 ? EFI_SUCCESS : EFI_ABORTED;
#elif FAULT == ENDLESS_LOOP
  volatile UINT32 Waiting = 1;
  while (Waiting != 0) {
  }
  return EFI_SUCCESS;
#elif FAULT == UNPUBLISHED_CALL
  // Host code that no table holds: sixteen bytes into the pool allocator.
  auto Stray = reinterpret_cast<EFI_STATUS(EFIAPI*)()>(reinterpret_cast<UINT8*>(gBS->AllocatePool) + 16);
  return Stray();
#endif
}
