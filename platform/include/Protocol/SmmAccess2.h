// EFI_SMM_ACCESS2_PROTOCOL: in the boot-services database, controls SMRAM visibility and
// reports the SMRAM ranges.
#pragma once

#include "Uefi/UefiTables.h"

// Lets boot-time code find the SMRAM ranges and open, close or lock them. GetCapabilities fills an
// array of descriptors, while LockState and OpenState give the overall state. Lock is final until
// the next reset, so anything that needs SMRAM open must come first.
constexpr EFI_GUID gEfiSmmAccess2ProtocolGuid = {0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};

// Region state bits.
constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
// The bits combine: a closed, locked and cacheable range has 2 + 4 + 8 = 0x0E, so test single bits
// rather than comparing the whole value.
constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
constexpr UINT64 EFI_CACHEABLE = 0x00000008;
constexpr UINT64 EFI_ALLOCATED = 0x00000010;

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);
static_assert(EFI_OFFSET(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8);
static_assert(EFI_OFFSET(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16);

struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_STATUS(EFIAPI* Open)(EFI_SMM_ACCESS2_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Close)(EFI_SMM_ACCESS2_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Lock)(EFI_SMM_ACCESS2_PROTOCOL* This);
  // SmramMapSize is in bytes and is updated by the call: two ranges need 64. A buffer that is too
  // small yields the required size.
  EFI_STATUS(EFIAPI* GetCapabilities)(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize,
                                      EFI_SMRAM_DESCRIPTOR* SmramMap);
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
#if defined(__x86_64__)
static_assert(EFI_OFFSET(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 0x18);
static_assert(EFI_OFFSET(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 0x20);
static_assert(EFI_OFFSET(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 0x21);
// The two flags end at 0x22, and pointer alignment pads the struct to 0x28.
static_assert(sizeof(EFI_SMM_ACCESS2_PROTOCOL) == 0x28);
#else
static_assert(EFI_OFFSET(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 0x0C);
static_assert(EFI_OFFSET(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 0x10);
static_assert(EFI_OFFSET(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 0x11);
static_assert(sizeof(EFI_SMM_ACCESS2_PROTOCOL) == 0x14);
#endif
