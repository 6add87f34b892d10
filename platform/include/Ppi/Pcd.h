// The PCD PPI: platform configuration entries by token number (and by token space, the Ex
// services). Slots that no module of ours calls keep their place as untyped pointers.
#pragma once

#include "Pi/PiPeiServices.h"

// Lays out the PPI through which PEI code reads and writes platform configuration entries, in two
// views of the same 31 pointer slots. PCD_PPI types the services that take a bare token number and
// leaves the rest untyped; TypedPcdPpi types them all, including those that also take a token
// space GUID. A pointer to one can be viewed as the other only while slot order and count match,
// so a change to either struct must be mirrored, and the assertions compare the two.
constexpr EFI_GUID gPcdPpiGuid = {0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};

using PCD_PPI_SERVICE = VOID*;

struct PCD_PPI {
  VOID(EFIAPI* SetSku)(UINTN SkuId);
  UINT8(EFIAPI* Get8)(UINTN TokenNumber);
  UINT16(EFIAPI* Get16)(UINTN TokenNumber);
  UINT32(EFIAPI* Get32)(UINTN TokenNumber);
  UINT64(EFIAPI* Get64)(UINTN TokenNumber);
  // Returns a pointer with no length; GetSize with the same token gives the number of bytes behind
  // it.
  VOID*(EFIAPI* GetPtr)(UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBool)(UINTN TokenNumber);
  UINTN(EFIAPI* GetSize)(UINTN TokenNumber);
  // An untyped slot cannot be called as it stands; the matching member of TypedPcdPpi has the
  // signature.
  PCD_PPI_SERVICE Get8Ex;
  PCD_PPI_SERVICE Get16Ex;
  PCD_PPI_SERVICE Get32Ex;
  PCD_PPI_SERVICE Get64Ex;
  PCD_PPI_SERVICE GetPtrEx;
  PCD_PPI_SERVICE GetBoolEx;
  PCD_PPI_SERVICE GetSizeEx;
  EFI_STATUS(EFIAPI* Set8)(UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI* Set16)(UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI* Set32)(UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI* Set64)(UINTN TokenNumber, UINT64 Value);
  // SizeOfBuffer is passed by pointer because the service can write back to it: when the buffer is
  // larger than the entry allows, the call fails and reports the maximum size there.
  EFI_STATUS(EFIAPI* SetPtr)(UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer);
  EFI_STATUS(EFIAPI* SetBool)(UINTN TokenNumber, BOOLEAN Value);
  PCD_PPI_SERVICE Set8Ex;
  PCD_PPI_SERVICE Set16Ex;
  PCD_PPI_SERVICE Set32Ex;
  PCD_PPI_SERVICE Set64Ex;
  PCD_PPI_SERVICE SetPtrEx;
  PCD_PPI_SERVICE SetBoolEx;
  PCD_PPI_SERVICE CallbackOnSet;
  PCD_PPI_SERVICE CancelCallback;
  PCD_PPI_SERVICE GetNextToken;
  PCD_PPI_SERVICE GetNextTokenSpace;
};

#if defined(__x86_64__)
static_assert(sizeof(PCD_PPI) == 248);
// Slot 6, counting SetSku as 0: 6 * 8 = 0x30.
static_assert(__builtin_offsetof(PCD_PPI, GetBool) == 0x30);
// Seven plain getters, SetSku and seven Ex getters come first, so this is slot 15: 15 * 8 = 0x78.
static_assert(__builtin_offsetof(PCD_PPI, Set8) == 0x78);
static_assert(__builtin_offsetof(PCD_PPI, SetBool) == 0xA0);
#else
static_assert(sizeof(PCD_PPI) == 124);
static_assert(__builtin_offsetof(PCD_PPI, GetBool) == 0x18);
static_assert(__builtin_offsetof(PCD_PPI, Set8) == 0x3C);
static_assert(__builtin_offsetof(PCD_PPI, SetBool) == 0x50);
#endif

using PcdCallback = VOID(EFIAPI*)(const EFI_GUID* Guid, UINTN Token, VOID* Data, UINTN Size);

// PCD_PPI with every slot typed, for whoever stands between a caller and the PPI (a shim that
// forwards every slot, the emulator carrying every slot to an image).
struct TypedPcdPpi {
  VOID(EFIAPI* SetSku)(UINTN);
  UINT8(EFIAPI* Get8)(UINTN);
  UINT16(EFIAPI* Get16)(UINTN);
  UINT32(EFIAPI* Get32)(UINTN);
  UINT64(EFIAPI* Get64)(UINTN);
  VOID*(EFIAPI* GetPtr)(UINTN);
  BOOLEAN(EFIAPI* GetBool)(UINTN);
  UINTN(EFIAPI* GetSize)(UINTN);
  UINT8(EFIAPI* Get8Ex)(const EFI_GUID*, UINTN);
  UINT16(EFIAPI* Get16Ex)(const EFI_GUID*, UINTN);
  UINT32(EFIAPI* Get32Ex)(const EFI_GUID*, UINTN);
  UINT64(EFIAPI* Get64Ex)(const EFI_GUID*, UINTN);
  VOID*(EFIAPI* GetPtrEx)(const EFI_GUID*, UINTN);
  BOOLEAN(EFIAPI* GetBoolEx)(const EFI_GUID*, UINTN);
  UINTN(EFIAPI* GetSizeEx)(const EFI_GUID*, UINTN);
  EFI_STATUS(EFIAPI* Set8)(UINTN, UINT8);
  EFI_STATUS(EFIAPI* Set16)(UINTN, UINT16);
  EFI_STATUS(EFIAPI* Set32)(UINTN, UINT32);
  EFI_STATUS(EFIAPI* Set64)(UINTN, UINT64);
  EFI_STATUS(EFIAPI* SetPtr)(UINTN, UINTN*, VOID*);
  EFI_STATUS(EFIAPI* SetBool)(UINTN, BOOLEAN);
  EFI_STATUS(EFIAPI* Set8Ex)(const EFI_GUID*, UINTN, UINT8);
  EFI_STATUS(EFIAPI* Set16Ex)(const EFI_GUID*, UINTN, UINT16);
  EFI_STATUS(EFIAPI* Set32Ex)(const EFI_GUID*, UINTN, UINT32);
  EFI_STATUS(EFIAPI* Set64Ex)(const EFI_GUID*, UINTN, UINT64);
  EFI_STATUS(EFIAPI* SetPtrEx)(const EFI_GUID*, UINTN, UINTN*, VOID*);
  EFI_STATUS(EFIAPI* SetBoolEx)(const EFI_GUID*, UINTN, BOOLEAN);
  EFI_STATUS(EFIAPI* CallbackOnSet)(const EFI_GUID*, UINTN, PcdCallback);
  // Takes the same GUID, token and function as CallbackOnSet, which together name the registration
  // to drop.
  EFI_STATUS(EFIAPI* CancelCallback)(const EFI_GUID*, UINTN, PcdCallback);
  // The token is both input and output: the call replaces it with the one that follows, so a walk
  // feeds each result into the next call.
  EFI_STATUS(EFIAPI* GetNextToken)(const EFI_GUID*, UINTN*);
  EFI_STATUS(EFIAPI* GetNextTokenSpace)(const EFI_GUID**);
};
static_assert(sizeof(TypedPcdPpi) == sizeof(PCD_PPI));
static_assert(__builtin_offsetof(TypedPcdPpi, GetBool) == __builtin_offsetof(PCD_PPI, GetBool));
static_assert(__builtin_offsetof(TypedPcdPpi, SetBool) == __builtin_offsetof(PCD_PPI, SetBool));
// The first setter that PCD_PPI leaves untyped, slot 21. Together with the last slot it shows that
// no member was dropped or added between the two views.
static_assert(__builtin_offsetof(TypedPcdPpi, Set8Ex) == __builtin_offsetof(PCD_PPI, Set8Ex));
static_assert(__builtin_offsetof(TypedPcdPpi, GetNextTokenSpace) == __builtin_offsetof(PCD_PPI, GetNextTokenSpace));
