// PcdShimPei's interface to the rest of the image: the PCD PPI with every slot typed, the token
// it serves, and the state it keeps in a GUID HOB of its own (read again in DXE, so fixed-width
// fields only: 32-bit PEI writes them, 64-bit DXE reads them).
#pragma once

#include "Pi/PiHob.h"
#include "Ppi/Pcd.h"

constexpr EFI_GUID gPcdShimHobGuid = {0xFB9A0DCF, 0x6439, 0x4E5A, {0xB7, 0x76, 0x3E, 0xCE, 0x43, 0xB6, 0x78, 0xEE}};
constexpr EFI_GUID gPcdShimFileGuid = {0xD5B2952E, 0x0696, 0x46EB, {0xA6, 0x57, 0x67, 0x91, 0x07, 0x48, 0x6E, 0x33}};

// The base's PCD database holds fewer tokens than this one; the shim serves it itself.
constexpr UINT32 ShimTokenNumber = 0xE0;

struct PcdShimState {
  UINT64 OriginalPpi;      // the PCD PPI taken over
  UINT32 ReinstallStatus;  // ReInstallPpi's answer
  UINT32 GetBoolCalls;     // token 0xE0
  UINT32 SetBoolCalls;     // token 0xE0
  UINT32 Refused;          // other services asked for token 0xE0
  UINT32 Forwarded;        // calls handed to the original (counted by the test image's build only)
  UINT32 HobsWalked;       // HOB headers visited to find this state (test image's build only)
  UINT8 BootFlagWasSet;    // token 0xE0's value
  UINT8 Reserved[7];
};
static_assert(sizeof(PcdShimState) == 40);

using PcdCallback = VOID(EFIAPI*)(const EFI_GUID* Guid, UINTN Token, VOID* Data, UINTN Size);

// PCD_PPI with every slot typed; the platform header leaves the token-space slots untyped because
// no module of ours calls them.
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
  EFI_STATUS(EFIAPI* CancelCallback)(const EFI_GUID*, UINTN, PcdCallback);
  EFI_STATUS(EFIAPI* GetNextToken)(const EFI_GUID*, UINTN*);
  EFI_STATUS(EFIAPI* GetNextTokenSpace)(const EFI_GUID**);
};
static_assert(sizeof(TypedPcdPpi) == sizeof(PCD_PPI));
static_assert(__builtin_offsetof(TypedPcdPpi, GetBool) == __builtin_offsetof(PCD_PPI, GetBool));
static_assert(__builtin_offsetof(TypedPcdPpi, SetBool) == __builtin_offsetof(PCD_PPI, SetBool));
static_assert(__builtin_offsetof(TypedPcdPpi, Set8Ex) == __builtin_offsetof(PCD_PPI, Set8Ex));
static_assert(__builtin_offsetof(TypedPcdPpi, GetNextTokenSpace) == __builtin_offsetof(PCD_PPI, GetNextTokenSpace));

// The data of the first GUID-extension HOB named Name in the list that starts at HobList, or
// null. The walk stops at the end of the list and at a HOB too short to be one; Walked, when
// given, counts the headers visited.
inline VOID* FindGuidHobData(VOID* HobList, const EFI_GUID& Name, UINT32* DataSize = nullptr, UINT32* Walked = nullptr) {
  auto* Hob = static_cast<UINT8*>(HobList);
  while (Hob != nullptr) {
    auto* Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Hob);
    if (Walked != nullptr) ++*Walked;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER))
      return nullptr;
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      auto* Guid = reinterpret_cast<EFI_HOB_GUID_TYPE*>(Hob);
      const UINT8* A = reinterpret_cast<const UINT8*>(&Guid->Name);
      const UINT8* B = reinterpret_cast<const UINT8*>(&Name);
      bool Same = true;
      for (UINTN I = 0; I < sizeof(EFI_GUID); ++I) Same = Same && A[I] == B[I];
      if (Same) {
        if (DataSize != nullptr) *DataSize = Header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
        return Hob + sizeof(EFI_HOB_GUID_TYPE);
      }
    }
    Hob += Header->HobLength;
  }
  return nullptr;
}
