// PcdShimPei: the base firmware's PEI PCD database knows fewer tokens than 0xE0, and its PCD PPI
// indexes its tables by token number without a bound, so SetupOptionsPei's boolean 0xE0 would be
// read and written past them. The shim takes the PCD PPI over with ReInstallPpi, serves token
// 0xE0 from a GUID HOB of its own, refuses what cannot be asked of a boolean it holds alone, and
// hands every other call to the original PPI.
//
// The takeover holds only because the shim runs after the base's PCD module has re-installed its
// PPI from memory: that module installs the PPI before memory exists and replaces it once the PEI
// core has shadowed it. Run before that, the shim would take over the early PPI and be dropped
// (or forward to a stale copy) when the module re-installs. The image build therefore refuses a
// volume in which the shim sits ahead of the PEIM that installs permanent memory
// (scripts/make-platform.sh). It must also start before SetupOptionsPei: its dependency (the PCD
// PPI) is part of SetupOptionsPei's, and it sits before it in the volume, so the PEI core reaches
// it first in every dispatch pass.
#include "Library/IoLib.h"
#include "Library/PeiEntry.h"
#include "PcdShim.h"
#include "PcdShimReports.h"
#include "PeiServicesFromIdt.h"

namespace {

// Where the state lives once known. The shim runs after memory is installed, from the copy the
// PEI core loaded into memory, so this store sticks and each call costs one load. Run from flash
// the store would be dropped and every call would walk the HOB list again: slower, still right.
// Kept in .data: a TE image runs in place only if no section (.bss) lacks file bytes.
__attribute__((section(".data"))) PcdShimState* StateCache = nullptr;

PcdShimState* LookUpState() {
  const EFI_PEI_SERVICES** PeiServices = PeiServicesFromIdt();
  VOID* List = nullptr;
  if (PeiServices == nullptr || EFI_ERROR((*PeiServices)->GetHobList(PeiServices, &List))) return nullptr;
  UINT32 Walked = 0;
  auto* S = static_cast<PcdShimState*>(FindGuidHobData(List, gPcdShimHobGuid, nullptr, &Walked));
  if (S != nullptr) ReportHobsWalked(S, Walked);
  return S;
}

PcdShimState* State() {
  auto* S = static_cast<PcdShimState*>(ModuleGlobalReadPointer(reinterpret_cast<VOID* const*>(&StateCache)));
  return S != nullptr ? S : LookUpState();
}

// The original PPI, or null when the state is gone (it is created before the takeover, so only a
// broken HOB list gets here). Caller, Slot and Token say who asked what, for the test image's build.
const TypedPcdPpi* Original(const VOID* Caller, UINTN Slot, UINTN Token) {
  PcdShimState* S = State();
  if (S == nullptr) return nullptr;
  ReportForwarded(S, Caller, (UINT32)Slot, Token);
  return reinterpret_cast<const TypedPcdPpi*>(static_cast<UINTN>(S->OriginalPpi));
}

bool Served(UINTN Token) { return Token == ShimTokenNumber; }
bool ServedLocal(const EFI_GUID* TokenSpace, UINTN Token) { return TokenSpace == nullptr && Served(Token); }

template <typename T>
T Refuse(T Answer) {
  if (PcdShimState* S = State()) ++S->Refused;
  return Answer;
}

// The original for a call of its Slot naming Token; only the test image's build tells who called.
#ifdef PCD_SHIM_REPORTS
#define ORIGINAL(Slot, Token) \
  Original(__builtin_return_address(0), __builtin_offsetof(TypedPcdPpi, Slot) / sizeof(VOID*), (Token))
#else
#define ORIGINAL(Slot, Token) Original(nullptr, 0, 0)
#endif

// The call handed to the original's Slot with the arguments given, or Missing when there is no
// original to forward to.
#define FORWARD(Missing, Slot, Token, ...)                   \
  do {                                                       \
    const TypedPcdPpi* O = ORIGINAL(Slot, Token);            \
    return O != nullptr ? O->Slot(__VA_ARGS__) : (Missing);  \
  } while (0)

VOID EFIAPI SetSku(UINTN SkuId) {
  if (const TypedPcdPpi* O = ORIGINAL(SetSku, 0)) O->SetSku(SkuId);
}

// Token 0xE0 is a boolean: the other typed services have nothing to give for it.
UINT8 EFIAPI Get8(UINTN T) {
  if (Served(T)) return Refuse<UINT8>(0);
  FORWARD(0, Get8, T, T);
}
UINT16 EFIAPI Get16(UINTN T) {
  if (Served(T)) return Refuse<UINT16>(0);
  FORWARD(0, Get16, T, T);
}
UINT32 EFIAPI Get32(UINTN T) {
  if (Served(T)) return Refuse<UINT32>(0);
  FORWARD(0, Get32, T, T);
}
UINT64 EFIAPI Get64(UINTN T) {
  if (Served(T)) return Refuse<UINT64>(0);
  FORWARD(0, Get64, T, T);
}
VOID* EFIAPI GetPtr(UINTN T) {
  if (Served(T)) return Refuse<VOID*>(nullptr);
  FORWARD(nullptr, GetPtr, T, T);
}
UINTN EFIAPI GetSize(UINTN T) {
  if (Served(T)) return sizeof(BOOLEAN);
  FORWARD(0, GetSize, T, T);
}

BOOLEAN EFIAPI GetBool(UINTN T) {
  if (!Served(T)) FORWARD(FALSE, GetBool, T, T);
  PcdShimState* S = State();
  if (S == nullptr) return FALSE;
  ++S->GetBoolCalls;
  ReportPcdGetBool(S, T, S->BootFlagWasSet);
  return S->BootFlagWasSet;
}

EFI_STATUS EFIAPI SetBool(UINTN T, BOOLEAN Value) {
  if (!Served(T)) FORWARD(EFI_NOT_READY, SetBool, T, T, Value);
  PcdShimState* S = State();
  if (S == nullptr) return EFI_NOT_READY;
  ++S->SetBoolCalls;
  S->BootFlagWasSet = Value != FALSE;
  ReportPcdSetBool(S, T, Value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Set8(UINTN T, UINT8 V) {
  if (Served(T)) return Refuse(EFI_INVALID_PARAMETER);
  FORWARD(EFI_NOT_READY, Set8, T, T, V);
}
EFI_STATUS EFIAPI Set16(UINTN T, UINT16 V) {
  if (Served(T)) return Refuse(EFI_INVALID_PARAMETER);
  FORWARD(EFI_NOT_READY, Set16, T, T, V);
}
EFI_STATUS EFIAPI Set32(UINTN T, UINT32 V) {
  if (Served(T)) return Refuse(EFI_INVALID_PARAMETER);
  FORWARD(EFI_NOT_READY, Set32, T, T, V);
}
EFI_STATUS EFIAPI Set64(UINTN T, UINT64 V) {
  if (Served(T)) return Refuse(EFI_INVALID_PARAMETER);
  FORWARD(EFI_NOT_READY, Set64, T, T, V);
}
EFI_STATUS EFIAPI SetPtr(UINTN T, UINTN* Size, VOID* Buffer) {
  if (Served(T)) return Refuse(EFI_INVALID_PARAMETER);
  FORWARD(EFI_NOT_READY, SetPtr, T, T, Size, Buffer);
}

// The token-space services name their tokens by GUID, which the base maps within its own tables;
// 0xE0 is a local token, so they are the original's.
UINT8 EFIAPI Get8Ex(const EFI_GUID* G, UINTN T) { FORWARD(0, Get8Ex, T, G, T); }
UINT16 EFIAPI Get16Ex(const EFI_GUID* G, UINTN T) { FORWARD(0, Get16Ex, T, G, T); }
UINT32 EFIAPI Get32Ex(const EFI_GUID* G, UINTN T) { FORWARD(0, Get32Ex, T, G, T); }
UINT64 EFIAPI Get64Ex(const EFI_GUID* G, UINTN T) { FORWARD(0, Get64Ex, T, G, T); }
VOID* EFIAPI GetPtrEx(const EFI_GUID* G, UINTN T) { FORWARD(nullptr, GetPtrEx, T, G, T); }
BOOLEAN EFIAPI GetBoolEx(const EFI_GUID* G, UINTN T) { FORWARD(FALSE, GetBoolEx, T, G, T); }
UINTN EFIAPI GetSizeEx(const EFI_GUID* G, UINTN T) { FORWARD(0, GetSizeEx, T, G, T); }
EFI_STATUS EFIAPI Set8Ex(const EFI_GUID* G, UINTN T, UINT8 V) { FORWARD(EFI_NOT_READY, Set8Ex, T, G, T, V); }
EFI_STATUS EFIAPI Set16Ex(const EFI_GUID* G, UINTN T, UINT16 V) { FORWARD(EFI_NOT_READY, Set16Ex, T, G, T, V); }
EFI_STATUS EFIAPI Set32Ex(const EFI_GUID* G, UINTN T, UINT32 V) { FORWARD(EFI_NOT_READY, Set32Ex, T, G, T, V); }
EFI_STATUS EFIAPI Set64Ex(const EFI_GUID* G, UINTN T, UINT64 V) { FORWARD(EFI_NOT_READY, Set64Ex, T, G, T, V); }
EFI_STATUS EFIAPI SetPtrEx(const EFI_GUID* G, UINTN T, UINTN* S, VOID* B) {
  FORWARD(EFI_NOT_READY, SetPtrEx, T, G, T, S, B);
}
EFI_STATUS EFIAPI SetBoolEx(const EFI_GUID* G, UINTN T, BOOLEAN V) { FORWARD(EFI_NOT_READY, SetBoolEx, T, G, T, V); }

// These take a local token too (no token space named): for 0xE0 the base would index past its
// tables, and the shim keeps no callbacks and no token list of its own.
EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID* G, UINTN T, PcdCallback C) {
  if (ServedLocal(G, T)) return Refuse(EFI_NOT_FOUND);
  FORWARD(EFI_NOT_READY, CallbackOnSet, T, G, T, C);
}
EFI_STATUS EFIAPI CancelCallback(const EFI_GUID* G, UINTN T, PcdCallback C) {
  if (ServedLocal(G, T)) return Refuse(EFI_NOT_FOUND);
  FORWARD(EFI_NOT_READY, CancelCallback, T, G, T, C);
}
EFI_STATUS EFIAPI GetNextToken(const EFI_GUID* G, UINTN* T) {
  if (T != nullptr && ServedLocal(G, *T)) return Refuse(EFI_NOT_FOUND);
  FORWARD(EFI_NOT_READY, GetNextToken, T != nullptr ? *T : 0, G, T);
}
EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID** G) { FORWARD(EFI_NOT_READY, GetNextTokenSpace, 0, G); }

#undef FORWARD
#undef ORIGINAL

const TypedPcdPpi Shim = {
    SetSku,  Get8,     Get16,     Get32,         Get64,          GetPtr,       GetBool,          GetSize,
    Get8Ex,  Get16Ex,  Get32Ex,   Get64Ex,       GetPtrEx,       GetBoolEx,    GetSizeEx,        Set8,
    Set16,   Set32,    Set64,     SetPtr,        SetBool,        Set8Ex,       Set16Ex,          Set32Ex,
    Set64Ex, SetPtrEx, SetBoolEx, CallbackOnSet, CancelCallback, GetNextToken, GetNextTokenSpace,
};

const EFI_PEI_PPI_DESCRIPTOR ShimDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                               &gPcdPpiGuid, const_cast<TypedPcdPpi*>(&Shim)};

// A zeroed GUID HOB for the state; null when the core has no room.
PcdShimState* CreateState(const EFI_PEI_SERVICES** PeiServices) {
  constexpr UINT32 Length = (sizeof(EFI_HOB_GUID_TYPE) + sizeof(PcdShimState) + 7) & ~7u;
  VOID* Hob = nullptr;
  if (EFI_ERROR((*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)Length, &Hob)) ||
      Hob == nullptr)
    return nullptr;
  auto* Guid = static_cast<EFI_HOB_GUID_TYPE*>(Hob);
  Guid->Name = gPcdShimHobGuid;
  auto* Data = reinterpret_cast<UINT8*>(Guid + 1);
  for (UINT32 I = 0; I < Length - sizeof(EFI_HOB_GUID_TYPE); ++I) Data[I] = 0;
  return reinterpret_cast<PcdShimState*>(Data);
}

}  // namespace

EFI_STATUS PeiModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  EFI_PEI_PPI_DESCRIPTOR* Old = nullptr;
  VOID* OriginalPpi = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gPcdPpiGuid, 0, &Old, &OriginalPpi);
  if (EFI_ERROR(Status)) return Status;
  if (OriginalPpi == &Shim) return EFI_SUCCESS;  // already in place
  // The state exists before the PPI is replaced: the first forwarded call needs it.
  PcdShimState* S = CreateState(PeiServices);
  if (S == nullptr) return EFI_OUT_OF_RESOURCES;
  S->OriginalPpi = (UINT64)(UINTN)OriginalPpi;
  ModuleGlobalWritePointer(reinterpret_cast<VOID**>(&StateCache), S);
  Status = (*PeiServices)->ReInstallPpi(PeiServices, Old, &ShimDescriptor);
  // At the width 32-bit PEI gives a status, error bit in bit 31, whatever the build's width.
  S->ReinstallStatus = (UINT32)Status | (EFI_ERROR(Status) ? 0x80000000u : 0u);
  if (EFI_ERROR(Status)) ModuleGlobalWritePointer(reinterpret_cast<VOID**>(&StateCache), nullptr);
  return Status;
}
