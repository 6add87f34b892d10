// PcdShimPei: the base firmware's PEI PCD database knows fewer tokens than 0xE0, and its PCD PPI
// indexes its tables by token number without a bound, so SetupOptionsPei's boolean 0xE0 would be
// read and written past them. The shim takes the PCD PPI over with ReInstallPpi, serves token
// 0xE0 from a GUID HOB of its own and hands every other call to the original PPI. It must start
// before SetupOptionsPei: its dependency (the PCD PPI) is part of SetupOptionsPei's, and it sits
// before it in the volume, so the PEI core reaches it first in every dispatch pass.
#include "Library/PeiEntry.h"
#include "PeiSupport.h"
#include "Ppi/Pcd.h"

namespace {

using PcdCallback = VOID(EFIAPI*)(const EFI_GUID* Guid, UINTN Token, VOID* Data, UINTN Size);

// PCD_PPI with every slot typed, as the PPI defines them; the platform header leaves the
// token-space slots untyped because no module calls them.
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

PcdShimState* State() {
  return static_cast<PcdShimState*>(PeiGuidHob(PeiServicesFromIdt(), gPcdShimHobGuid));
}

// The original PPI, counting the call.
const TypedPcdPpi* Original() {
  PcdShimState* S = State();
  ++S->Forwarded;
  return reinterpret_cast<const TypedPcdPpi*>(static_cast<UINTN>(S->OriginalPpi));
}

bool Served(UINTN Token) { return Token == ShimTokenNumber; }

// Token 0xE0 is a boolean: other typed services have nothing to give for it.
template <typename T>
T Refuse(T Answer) {
  ++State()->Refused;
  return Answer;
}

VOID EFIAPI SetSku(UINTN SkuId) { Original()->SetSku(SkuId); }
UINT8 EFIAPI Get8(UINTN T) { return Served(T) ? Refuse<UINT8>(0) : Original()->Get8(T); }
UINT16 EFIAPI Get16(UINTN T) { return Served(T) ? Refuse<UINT16>(0) : Original()->Get16(T); }
UINT32 EFIAPI Get32(UINTN T) { return Served(T) ? Refuse<UINT32>(0) : Original()->Get32(T); }
UINT64 EFIAPI Get64(UINTN T) { return Served(T) ? Refuse<UINT64>(0) : Original()->Get64(T); }
VOID* EFIAPI GetPtr(UINTN T) { return Served(T) ? Refuse<VOID*>(nullptr) : Original()->GetPtr(T); }
UINTN EFIAPI GetSize(UINTN T) { return Served(T) ? sizeof(BOOLEAN) : Original()->GetSize(T); }

BOOLEAN EFIAPI GetBool(UINTN T) {
  if (!Served(T)) return Original()->GetBool(T);
  PcdShimState* S = State();
  ++S->GetBoolCalls;
  if (PeiEvent* E = LogPeiEvent(PeiServicesFromIdt(), PcdGetBool)) {
    E->A = (UINT32)T;
    E->D = S->BootFlagWasSet;
  }
  return S->BootFlagWasSet;
}

EFI_STATUS EFIAPI SetBool(UINTN T, BOOLEAN Value) {
  if (!Served(T)) return Original()->SetBool(T, Value);
  PcdShimState* S = State();
  ++S->SetBoolCalls;
  S->BootFlagWasSet = Value;
  if (PeiEvent* E = LogPeiEvent(PeiServicesFromIdt(), PcdSetBool)) {
    E->A = (UINT32)T;
    E->D = Value;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Set8(UINTN T, UINT8 V) { return Served(T) ? Refuse(EFI_INVALID_PARAMETER) : Original()->Set8(T, V); }
EFI_STATUS EFIAPI Set16(UINTN T, UINT16 V) { return Served(T) ? Refuse(EFI_INVALID_PARAMETER) : Original()->Set16(T, V); }
EFI_STATUS EFIAPI Set32(UINTN T, UINT32 V) { return Served(T) ? Refuse(EFI_INVALID_PARAMETER) : Original()->Set32(T, V); }
EFI_STATUS EFIAPI Set64(UINTN T, UINT64 V) { return Served(T) ? Refuse(EFI_INVALID_PARAMETER) : Original()->Set64(T, V); }
EFI_STATUS EFIAPI SetPtr(UINTN T, UINTN* Size, VOID* Buffer) {
  return Served(T) ? Refuse(EFI_INVALID_PARAMETER) : Original()->SetPtr(T, Size, Buffer);
}

// The token-space services name their tokens by GUID as well; 0xE0 is a local token, so they are
// all the original's.
UINT8 EFIAPI Get8Ex(const EFI_GUID* G, UINTN T) { return Original()->Get8Ex(G, T); }
UINT16 EFIAPI Get16Ex(const EFI_GUID* G, UINTN T) { return Original()->Get16Ex(G, T); }
UINT32 EFIAPI Get32Ex(const EFI_GUID* G, UINTN T) { return Original()->Get32Ex(G, T); }
UINT64 EFIAPI Get64Ex(const EFI_GUID* G, UINTN T) { return Original()->Get64Ex(G, T); }
VOID* EFIAPI GetPtrEx(const EFI_GUID* G, UINTN T) { return Original()->GetPtrEx(G, T); }
BOOLEAN EFIAPI GetBoolEx(const EFI_GUID* G, UINTN T) { return Original()->GetBoolEx(G, T); }
UINTN EFIAPI GetSizeEx(const EFI_GUID* G, UINTN T) { return Original()->GetSizeEx(G, T); }
EFI_STATUS EFIAPI Set8Ex(const EFI_GUID* G, UINTN T, UINT8 V) { return Original()->Set8Ex(G, T, V); }
EFI_STATUS EFIAPI Set16Ex(const EFI_GUID* G, UINTN T, UINT16 V) { return Original()->Set16Ex(G, T, V); }
EFI_STATUS EFIAPI Set32Ex(const EFI_GUID* G, UINTN T, UINT32 V) { return Original()->Set32Ex(G, T, V); }
EFI_STATUS EFIAPI Set64Ex(const EFI_GUID* G, UINTN T, UINT64 V) { return Original()->Set64Ex(G, T, V); }
EFI_STATUS EFIAPI SetPtrEx(const EFI_GUID* G, UINTN T, UINTN* S, VOID* B) { return Original()->SetPtrEx(G, T, S, B); }
EFI_STATUS EFIAPI SetBoolEx(const EFI_GUID* G, UINTN T, BOOLEAN V) { return Original()->SetBoolEx(G, T, V); }
EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID* G, UINTN T, PcdCallback C) { return Original()->CallbackOnSet(G, T, C); }
EFI_STATUS EFIAPI CancelCallback(const EFI_GUID* G, UINTN T, PcdCallback C) { return Original()->CancelCallback(G, T, C); }
EFI_STATUS EFIAPI GetNextToken(const EFI_GUID* G, UINTN* T) { return Original()->GetNextToken(G, T); }
EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID** G) { return Original()->GetNextTokenSpace(G); }

const TypedPcdPpi Shim = {
    SetSku,  Get8,      Get16,     Get32,    Get64,          GetPtr,         GetBool,      GetSize,
    Get8Ex,  Get16Ex,   Get32Ex,   Get64Ex,  GetPtrEx,       GetBoolEx,      GetSizeEx,    Set8,
    Set16,   Set32,     Set64,     SetPtr,   SetBool,        Set8Ex,         Set16Ex,      Set32Ex,
    Set64Ex, SetPtrEx,  SetBoolEx, CallbackOnSet, CancelCallback, GetNextToken, GetNextTokenSpace,
};

const EFI_PEI_PPI_DESCRIPTOR ShimDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                               &gPcdPpiGuid, const_cast<TypedPcdPpi*>(&Shim)};

}  // namespace

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  EFI_PEI_PPI_DESCRIPTOR* Old = nullptr;
  VOID* OriginalPpi = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gPcdPpiGuid, 0, &Old, &OriginalPpi);
  if (EFI_ERROR(Status)) return Status;
  if (OriginalPpi == &Shim) return EFI_SUCCESS;  // already in place
  // The state exists before the PPI is replaced: the first forwarded call looks it up.
  auto* S = static_cast<PcdShimState*>(PeiCreateGuidHob(PeiServices, gPcdShimHobGuid, sizeof(PcdShimState)));
  if (S == nullptr) return EFI_OUT_OF_RESOURCES;
  S->OriginalPpi = (UINT32)(UINTN)OriginalPpi;
  Status = (*PeiServices)->ReInstallPpi(PeiServices, Old, &ShimDescriptor);
  S->ReinstallStatus = (UINT32)Status;
  return Status;
}
