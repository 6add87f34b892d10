// PcdShimPei's interface to the rest of the image (the PCD PPI it forwards is TypedPcdPpi): the token
// it serves, and the state it keeps in a GUID HOB of its own (read again in DXE, so fixed-width
// fields only: 32-bit PEI writes them, 64-bit DXE reads them).
#pragma once

#include "BootFlagPcd.h"
#include "Pi/PiHob.h"
#include "Ppi/Pcd.h"

constexpr EFI_GUID gPcdShimHobGuid = {0xFB9A0DCF, 0x6439, 0x4E5A, {0xB7, 0x76, 0x3E, 0xCE, 0x43, 0xB6, 0x78, 0xEE}};
constexpr EFI_GUID gPcdShimFileGuid = {0xD5B2952E, 0x0696, 0x46EB, {0xA6, 0x57, 0x67, 0x91, 0x07, 0x48, 0x6E, 0x33}};

// The base's PCD database holds fewer tokens than this one; the shim serves it itself.
constexpr UINT32 ShimTokenNumber = BootFlagWasSetToken;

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
