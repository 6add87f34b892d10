// The guest faces of the PPIs that the platform and the doubles install, and the host stand-in
// for the PCD PPI that an image installs: what crosses between host code and IA32 images through
// a PPI, with the pointers it carries.
#include <cstddef>
#include <cstring>

#include "Platform.h"
#include "Ppi/Pcd.h"
#include "Ppi/PlatformServicePpis.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/Stall.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "image/PeiGuest.h"

namespace emu {

namespace {

constexpr size_t ScratchSize = 64 * 1024;
constexpr UINTN LargestBuffer = UINTN(16) << 20;  // larger than any guest buffer can be

// What the guest's 32-bit UINTN holds; a larger host value cannot reach an IA32 image.
uint64_t Narrow(UINTN Value, const char* What) {
  if (Value > 0xFFFFFFFFu) RaiseDefect(std::string(What) + " carries " + Hex(Value) + ", which no IA32 image can hold");
  return Value;
}


}  // namespace

// ---- Pointers across ----

PeiGuest::CarryIn::CarryIn(PeiGuest& G) : G_(G), Carried_(G.Carried_.size()), Scratch_(G.ScratchUsed_) {
  if (G_.ScratchBase_ == 0) G_.ScratchBase_ = G_.M_.Allocate(ScratchSize);
}

// The call is over: what the image wrote into a carried buffer reaches the host caller's. A
// buffer that came back unchanged is left alone (it may be the caller's constant).
PeiGuest::CarryIn::~CarryIn() {
  GuestMachine& M = G_.M_;
  if (std::uncaught_exceptions() == 0) {
    for (size_t I = Carried_; I < G_.Carried_.size(); ++I) {
      const Carried& C = G_.Carried_[I];
      if (C.Uintn) {
        UINTN V = M.ReadUint(C.Guest, 4);
        if (*static_cast<UINTN*>(C.Host) != V) *static_cast<UINTN*>(C.Host) = V;
        continue;
      }
      std::vector<uint8_t> Now(C.Size);
      M.Read(C.Guest, Now.data(), C.Size);
      if (std::memcmp(C.Host, Now.data(), C.Size) != 0) std::memcpy(C.Host, Now.data(), C.Size);
    }
  }
  G_.Carried_.resize(Carried_);
  G_.ScratchUsed_ = Scratch_;
}

uint64_t PeiGuest::CarryIn::Bytes(const void* Host, size_t Size) {
  if (Host == nullptr) return 0;
  if (Size > ScratchSize - G_.ScratchUsed_) RaiseDefect("image mode: a buffer of " + std::to_string(Size) + " bytes does not fit the guest's scratch memory");
  uint64_t Guest = G_.ScratchBase_ + G_.ScratchUsed_;
  G_.ScratchUsed_ = (G_.ScratchUsed_ + Size + 7) & ~size_t(7);
  G_.M_.Write(Guest, Host, Size);
  G_.Carried_.push_back({Guest, const_cast<void*>(Host), Size, false});
  return Guest;
}

uint64_t PeiGuest::CarryIn::Uintn(UINTN* Host) {
  if (Host == nullptr) return 0;
  uint64_t Guest = Bytes(Host, 4);
  G_.Carried_.back().Uintn = true;
  G_.M_.WriteUint(Guest, 4, Narrow(*Host, "a UINTN handed to an image"));
  return Guest;
}

// Image memory reaches the host as a copy; after the call the host's changes go back, to a
// carried buffer as much as to the image's own memory.
PeiGuest::CarryOut::~CarryOut() {
  if (std::uncaught_exceptions() != 0) return;
  for (const Back& B : Back_) {
    if (B.Uintn)
      G_.M_.WriteUint(B.Guest, 4, Narrow(*static_cast<UINTN*>(B.Host), "a UINTN handed back to an image"));
    else
      G_.M_.Write(B.Guest, B.Host, B.Size);
  }
}

// A guest pointer to Size bytes, as the host function takes it: the host caller's own buffer when
// the image hands on one it was given, else a copy of the image's memory.
void* PeiGuest::CarryOut::Bytes(uint64_t Guest, size_t Size) {
  if (Guest == 0) return nullptr;
  for (const Carried& C : G_.Carried_)
    if (!C.Uintn && Guest >= C.Guest && Guest + Size <= C.Guest + C.Size) {
      std::vector<uint8_t> Now(C.Size);
      G_.M_.Read(C.Guest, Now.data(), C.Size);
      if (std::memcmp(C.Host, Now.data(), C.Size) != 0) std::memcpy(C.Host, Now.data(), C.Size);
      void* Host = static_cast<uint8_t*>(C.Host) + (Guest - C.Guest);
      Back_.push_back({Guest, Host, Size, false});
      return Host;
    }
  auto& Copy = Copies_.emplace_back(Size);
  G_.M_.Read(Guest, Copy.data(), Size);
  Back_.push_back({Guest, Copy.data(), Size, false});
  return Copy.data();
}

UINTN* PeiGuest::CarryOut::Uintn(uint64_t Guest) {
  if (Guest == 0) return nullptr;
  UINTN* Host = nullptr;
  for (const Carried& C : G_.Carried_)
    if (C.Uintn && C.Guest == Guest) Host = static_cast<UINTN*>(C.Host);
  if (Host == nullptr) Host = &Uintns_.emplace_back();
  *Host = G_.M_.ReadUint(Guest, 4);
  Back_.push_back({Guest, Host, sizeof(UINTN), true});
  return Host;
}

uint64_t PeiGuest::StandFor(const void* Host) {
  if (Host == nullptr) return 0;
  for (const Carried& C : Carried_)
    if (!C.Uintn && Host >= C.Host && Host < static_cast<const uint8_t*>(C.Host) + C.Size)
      return C.Guest + uint64_t(static_cast<const uint8_t*>(Host) - static_cast<const uint8_t*>(C.Host));
  auto It = Stands_.find(Host);
  if (It != Stands_.end()) return It->second;
  uint64_t Guest = M_.UnmappedAddress();
  StandsBack_[Guest] = Host;
  return Stands_[Host] = Guest;
}

const void* PeiGuest::HostPointer(uint64_t Guest, const char* What) {
  if (Guest == 0) return nullptr;
  for (const Carried& C : Carried_)
    if (!C.Uintn && Guest >= C.Guest && Guest < C.Guest + C.Size) return static_cast<uint8_t*>(C.Host) + (Guest - C.Guest);
  auto It = StandsBack_.find(Guest);
  if (It == StandsBack_.end())
    RaiseDefect(std::string(What) + " is " + Hex(Guest) + ", image memory that host code cannot be handed");
  return It->second;
}

const void* PeiGuest::PointerIn(CarryOut& Out, uint64_t Guest, size_t Size) {
  auto It = StandsBack_.find(Guest);
  return It != StandsBack_.end() ? It->second : Out.Bytes(Guest, Size);
}

// ---- The PCD PPI ----

// Each slot calls the host function with the arguments carried across: a GUID as the caller's
// own when the image hands on one it was given, a UINT64 from its two stack slots, a pointer the
// host returns as an address that stands for it.
uint64_t PeiGuest::PcdFace(void* Host) {
  const auto* Ppi = static_cast<const TypedPcdPpi*>(Host);
  const Layout& L = M_.L();
  GuestMachine& M = M_;
  uint64_t G = M.Allocate(L.PCD_PPI_Size);
  auto Slot = [&](uint32_t Offset, const char* Name, GuestMachine::StubHandler H, bool Wide = false) {
    M.WritePointer(G + Offset, M.AddStub(std::string("Pcd") + Name, std::move(H), Wide));
  };
  auto Guid = [this](CarryOut& O, uint64_t A) { return static_cast<const EFI_GUID*>(PointerIn(O, A, sizeof(EFI_GUID))); };
  auto U64 = [](const StubCall& C, unsigned I) { return C.Arg(I) | C.Arg(I + 1) << 32; };
  auto Callback = [this](uint64_t A) {
    if (A != 0 && StandsBack_.count(A) == 0)
      RaiseDefect("image mode does not model a PCD callback that an image registers (" + Hex(A) + ")");
    return reinterpret_cast<PcdCallback>(const_cast<void*>(HostPointer(A, "a PCD callback")));
  };
  // SetPtr's buffer holds *SizeOfBuffer bytes.
  auto Buffer = [this](CarryOut& O, UINTN* Size, uint64_t A) -> void* {
    UINTN Bytes = Size != nullptr ? *Size : 0;
    if (A != 0 && Bytes > LargestBuffer) RaiseDefect("SetPtr was given a buffer of " + std::to_string(Bytes) + " bytes");
    return A != 0 ? O.Bytes(A, Bytes) : nullptr;
  };
  Slot(L.PCD_PPI_SetSku, "SetSku", [Ppi](const StubCall& C) -> uint64_t { return Ppi->SetSku(C.Arg(0)), 0; });
  Slot(L.PCD_PPI_Get8, "Get8", [Ppi](const StubCall& C) -> uint64_t { return Ppi->Get8(C.Arg(0)); });
  Slot(L.PCD_PPI_Get16, "Get16", [Ppi](const StubCall& C) -> uint64_t { return Ppi->Get16(C.Arg(0)); });
  Slot(L.PCD_PPI_Get32, "Get32", [Ppi](const StubCall& C) -> uint64_t { return Ppi->Get32(C.Arg(0)); });
  Slot(L.PCD_PPI_Get64, "Get64", [Ppi](const StubCall& C) -> uint64_t { return Ppi->Get64(C.Arg(0)); }, true);
  Slot(L.PCD_PPI_GetPtr, "GetPtr", [this, Ppi](const StubCall& C) -> uint64_t { return StandFor(Ppi->GetPtr(C.Arg(0))); });
  Slot(L.PCD_PPI_GetBool, "GetBool", [Ppi](const StubCall& C) -> uint64_t { return Ppi->GetBool(C.Arg(0)); });
  Slot(L.PCD_PPI_GetSize, "GetSize", [Ppi](const StubCall& C) -> uint64_t { return Narrow(Ppi->GetSize(C.Arg(0)), "GetSize"); });
  Slot(L.PCD_PPI_Get8Ex, "Get8Ex", [this, Ppi, Guid](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Ppi->Get8Ex(Guid(O, C.Arg(0)), C.Arg(1));
  });
  Slot(L.PCD_PPI_Get16Ex, "Get16Ex", [this, Ppi, Guid](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Ppi->Get16Ex(Guid(O, C.Arg(0)), C.Arg(1));
  });
  Slot(L.PCD_PPI_Get32Ex, "Get32Ex", [this, Ppi, Guid](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Ppi->Get32Ex(Guid(O, C.Arg(0)), C.Arg(1));
  });
  Slot(L.PCD_PPI_Get64Ex, "Get64Ex", [this, Ppi, Guid](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Ppi->Get64Ex(Guid(O, C.Arg(0)), C.Arg(1));
  }, true);
  Slot(L.PCD_PPI_GetPtrEx, "GetPtrEx", [this, Ppi, Guid](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return StandFor(Ppi->GetPtrEx(Guid(O, C.Arg(0)), C.Arg(1)));
  });
  Slot(L.PCD_PPI_GetBoolEx, "GetBoolEx", [this, Ppi, Guid](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Ppi->GetBoolEx(Guid(O, C.Arg(0)), C.Arg(1));
  });
  Slot(L.PCD_PPI_GetSizeEx, "GetSizeEx", [this, Ppi, Guid](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Narrow(Ppi->GetSizeEx(Guid(O, C.Arg(0)), C.Arg(1)), "GetSizeEx");
  });
  Slot(L.PCD_PPI_Set8, "Set8", [Ppi](const StubCall& C) -> uint64_t { return Ppi->Set8(C.Arg(0), UINT8(C.Arg(1))); });
  Slot(L.PCD_PPI_Set16, "Set16", [Ppi](const StubCall& C) -> uint64_t { return Ppi->Set16(C.Arg(0), UINT16(C.Arg(1))); });
  Slot(L.PCD_PPI_Set32, "Set32", [Ppi](const StubCall& C) -> uint64_t { return Ppi->Set32(C.Arg(0), UINT32(C.Arg(1))); });
  Slot(L.PCD_PPI_Set64, "Set64", [Ppi, U64](const StubCall& C) -> uint64_t { return Ppi->Set64(C.Arg(0), U64(C, 1)); });
  Slot(L.PCD_PPI_SetPtr, "SetPtr", [this, Ppi, Buffer](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    UINTN* Size = O.Uintn(C.Arg(1));
    return Ppi->SetPtr(C.Arg(0), Size, Buffer(O, Size, C.Arg(2)));
  });
  Slot(L.PCD_PPI_SetBool, "SetBool", [Ppi](const StubCall& C) -> uint64_t { return Ppi->SetBool(C.Arg(0), BOOLEAN(C.Arg(1))); });
  Slot(L.PCD_PPI_Set8Ex, "Set8Ex", [this, Ppi, Guid](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Ppi->Set8Ex(Guid(O, C.Arg(0)), C.Arg(1), UINT8(C.Arg(2)));
  });
  Slot(L.PCD_PPI_Set16Ex, "Set16Ex", [this, Ppi, Guid](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Ppi->Set16Ex(Guid(O, C.Arg(0)), C.Arg(1), UINT16(C.Arg(2)));
  });
  Slot(L.PCD_PPI_Set32Ex, "Set32Ex", [this, Ppi, Guid](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Ppi->Set32Ex(Guid(O, C.Arg(0)), C.Arg(1), UINT32(C.Arg(2)));
  });
  Slot(L.PCD_PPI_Set64Ex, "Set64Ex", [this, Ppi, Guid, U64](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Ppi->Set64Ex(Guid(O, C.Arg(0)), C.Arg(1), U64(C, 2));
  });
  Slot(L.PCD_PPI_SetPtrEx, "SetPtrEx", [this, Ppi, Guid, Buffer](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    UINTN* Size = O.Uintn(C.Arg(2));
    return Ppi->SetPtrEx(Guid(O, C.Arg(0)), C.Arg(1), Size, Buffer(O, Size, C.Arg(3)));
  });
  Slot(L.PCD_PPI_SetBoolEx, "SetBoolEx", [this, Ppi, Guid](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Ppi->SetBoolEx(Guid(O, C.Arg(0)), C.Arg(1), BOOLEAN(C.Arg(2)));
  });
  Slot(L.PCD_PPI_CallbackOnSet, "CallbackOnSet", [this, Ppi, Guid, Callback](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Ppi->CallbackOnSet(Guid(O, C.Arg(0)), C.Arg(1), Callback(C.Arg(2)));
  });
  Slot(L.PCD_PPI_CancelCallback, "CancelCallback", [this, Ppi, Guid, Callback](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Ppi->CancelCallback(Guid(O, C.Arg(0)), C.Arg(1), Callback(C.Arg(2)));
  });
  Slot(L.PCD_PPI_GetNextToken, "GetNextToken", [this, Ppi, Guid](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    return Ppi->GetNextToken(Guid(O, C.Arg(0)), O.Uintn(C.Arg(1)));
  });
  // The cell holds a GUID pointer both ways: the host's answer goes back as the address that
  // stands for it, an unchanged one as the image's own.
  Slot(L.PCD_PPI_GetNextTokenSpace, "GetNextTokenSpace", [this, Ppi, Guid](const StubCall& C) -> uint64_t {
    CarryOut O(*this);
    uint64_t Cell = C.Arg(0);
    uint64_t Given = Cell != 0 ? M_.ReadPointer(Cell) : 0;
    const EFI_GUID* Before = Given != 0 ? Guid(O, Given) : nullptr;
    const EFI_GUID* Space = Before;
    EFI_STATUS S = Ppi->GetNextTokenSpace(Cell != 0 ? &Space : nullptr);
    if (Cell != 0 && Space != Before) M_.WritePointer(Cell, StandFor(Space));
    return S;
  });
  return G;
}

// ---- Host code calling the PCD PPI an image installed ----
//
// PCD functions take no `This`, so the stand-in's functions find the image's PPI here: one per
// platform, the image's PPI that the core holds.

namespace {

struct {
  PeiGuest* Guest = nullptr;
  uint64_t Ppi = 0;
} StandIn;

PeiGuest& Owner() {
  if (StandIn.Guest == nullptr) RaiseDefect("the PCD PPI of an image was called with no image platform running");
  return *StandIn.Guest;
}

uint64_t CallImage(uint32_t Offset, const std::vector<uint64_t>& Args, bool Wide = false) {
  GuestMachine& M = Owner().Machine();
  return M.Call(M.ReadPointer(StandIn.Ppi + Offset), Args, Wide);
}
EFI_STATUS CallImageStatus(uint32_t Offset, const std::vector<uint64_t>& Args) {
  return EFI_STATUS(WidenStatus(CallImage(Offset, Args), GuestArch::IA32));
}
uint64_t Token(UINTN T) { return Narrow(T, "a PCD token number"); }
uint64_t Low(UINT64 V) { return uint32_t(V); }
uint64_t High(UINT64 V) { return V >> 32; }

constexpr const Layout& L = IA32Layout;

VOID EFIAPI SSetSku(UINTN Sku) { CallImage(L.PCD_PPI_SetSku, {Narrow(Sku, "a SKU")}); }
UINT8 EFIAPI SGet8(UINTN T) { return UINT8(CallImage(L.PCD_PPI_Get8, {Token(T)})); }
UINT16 EFIAPI SGet16(UINTN T) { return UINT16(CallImage(L.PCD_PPI_Get16, {Token(T)})); }
UINT32 EFIAPI SGet32(UINTN T) { return UINT32(CallImage(L.PCD_PPI_Get32, {Token(T)})); }
UINT64 EFIAPI SGet64(UINTN T) { return CallImage(L.PCD_PPI_Get64, {Token(T)}, true); }
VOID* EFIAPI SGetPtr(UINTN T) {
  return const_cast<void*>(Owner().HostPointer(CallImage(L.PCD_PPI_GetPtr, {Token(T)}), "GetPtr's answer"));
}
BOOLEAN EFIAPI SGetBool(UINTN T) { return BOOLEAN(CallImage(L.PCD_PPI_GetBool, {Token(T)})); }
UINTN EFIAPI SGetSize(UINTN T) { return UINTN(CallImage(L.PCD_PPI_GetSize, {Token(T)})); }
#define STAND_IN_GET_EX(Type, Name, Wide)                                                  \
  Type EFIAPI S##Name(const EFI_GUID* G, UINTN T) {                                        \
    PeiGuest::CarryIn I(Owner());                                                          \
    return Type(CallImage(L.PCD_PPI_##Name, {I.Bytes(G, sizeof(EFI_GUID)), Token(T)}, Wide)); \
  }
STAND_IN_GET_EX(UINT8, Get8Ex, false)
STAND_IN_GET_EX(UINT16, Get16Ex, false)
STAND_IN_GET_EX(UINT32, Get32Ex, false)
STAND_IN_GET_EX(UINT64, Get64Ex, true)
STAND_IN_GET_EX(BOOLEAN, GetBoolEx, false)
STAND_IN_GET_EX(UINTN, GetSizeEx, false)
#undef STAND_IN_GET_EX
VOID* EFIAPI SGetPtrEx(const EFI_GUID* G, UINTN T) {
  PeiGuest::CarryIn I(Owner());
  uint64_t Answer = CallImage(L.PCD_PPI_GetPtrEx, {I.Bytes(G, sizeof(EFI_GUID)), Token(T)});
  return const_cast<void*>(Owner().HostPointer(Answer, "GetPtrEx's answer"));
}
EFI_STATUS EFIAPI SSet8(UINTN T, UINT8 V) { return CallImageStatus(L.PCD_PPI_Set8, {Token(T), V}); }
EFI_STATUS EFIAPI SSet16(UINTN T, UINT16 V) { return CallImageStatus(L.PCD_PPI_Set16, {Token(T), V}); }
EFI_STATUS EFIAPI SSet32(UINTN T, UINT32 V) { return CallImageStatus(L.PCD_PPI_Set32, {Token(T), V}); }
EFI_STATUS EFIAPI SSet64(UINTN T, UINT64 V) { return CallImageStatus(L.PCD_PPI_Set64, {Token(T), Low(V), High(V)}); }
EFI_STATUS EFIAPI SSetPtr(UINTN T, UINTN* Size, VOID* Buffer) {
  PeiGuest::CarryIn I(Owner());
  uint64_t GuestSize = I.Uintn(Size);
  return CallImageStatus(L.PCD_PPI_SetPtr, {Token(T), GuestSize, I.Bytes(Buffer, Size != nullptr ? *Size : 0)});
}
EFI_STATUS EFIAPI SSetBool(UINTN T, BOOLEAN V) { return CallImageStatus(L.PCD_PPI_SetBool, {Token(T), V}); }
#define STAND_IN_SET_EX(Type, Name)                                                            \
  EFI_STATUS EFIAPI S##Name(const EFI_GUID* G, UINTN T, Type V) {                              \
    PeiGuest::CarryIn I(Owner());                                                              \
    return CallImageStatus(L.PCD_PPI_##Name, {I.Bytes(G, sizeof(EFI_GUID)), Token(T), uint64_t(V)}); \
  }
STAND_IN_SET_EX(UINT8, Set8Ex)
STAND_IN_SET_EX(UINT16, Set16Ex)
STAND_IN_SET_EX(UINT32, Set32Ex)
STAND_IN_SET_EX(BOOLEAN, SetBoolEx)
#undef STAND_IN_SET_EX
EFI_STATUS EFIAPI SSet64Ex(const EFI_GUID* G, UINTN T, UINT64 V) {
  PeiGuest::CarryIn I(Owner());
  return CallImageStatus(L.PCD_PPI_Set64Ex, {I.Bytes(G, sizeof(EFI_GUID)), Token(T), Low(V), High(V)});
}
EFI_STATUS EFIAPI SSetPtrEx(const EFI_GUID* G, UINTN T, UINTN* Size, VOID* Buffer) {
  PeiGuest::CarryIn I(Owner());
  uint64_t GuestGuid = I.Bytes(G, sizeof(EFI_GUID)), GuestSize = I.Uintn(Size);
  return CallImageStatus(L.PCD_PPI_SetPtrEx,
                         {GuestGuid, Token(T), GuestSize, I.Bytes(Buffer, Size != nullptr ? *Size : 0)});
}
EFI_STATUS EFIAPI SCallbackOnSet(const EFI_GUID* G, UINTN T, PcdCallback F) {
  PeiGuest::CarryIn I(Owner());
  return CallImageStatus(L.PCD_PPI_CallbackOnSet,
                         {I.Bytes(G, sizeof(EFI_GUID)), Token(T), Owner().StandFor(reinterpret_cast<const void*>(F))});
}
EFI_STATUS EFIAPI SCancelCallback(const EFI_GUID* G, UINTN T, PcdCallback F) {
  PeiGuest::CarryIn I(Owner());
  return CallImageStatus(L.PCD_PPI_CancelCallback,
                         {I.Bytes(G, sizeof(EFI_GUID)), Token(T), Owner().StandFor(reinterpret_cast<const void*>(F))});
}
EFI_STATUS EFIAPI SGetNextToken(const EFI_GUID* G, UINTN* T) {
  PeiGuest::CarryIn I(Owner());
  uint64_t GuestGuid = I.Bytes(G, sizeof(EFI_GUID));
  return CallImageStatus(L.PCD_PPI_GetNextToken, {GuestGuid, I.Uintn(T)});
}
// The cell holds a GUID pointer: the caller's stands as an unmapped address, the image's answer
// comes back as the host pointer it stands for.
EFI_STATUS EFIAPI SGetNextTokenSpace(const EFI_GUID** G) {
  PeiGuest& P = Owner();
  uint32_t Cell = G != nullptr ? uint32_t(P.StandFor(*G)) : 0;
  PeiGuest::CarryIn I(P);
  uint64_t GuestCell = G != nullptr ? I.Bytes(&Cell, sizeof(Cell)) : 0;
  EFI_STATUS S = CallImageStatus(L.PCD_PPI_GetNextTokenSpace, {GuestCell});
  if (G != nullptr) *G = static_cast<const EFI_GUID*>(P.HostPointer(P.Machine().ReadUint(GuestCell, 4), "GetNextTokenSpace's answer"));
  return S;
}

const TypedPcdPpi StandInPcd = {
    SSetSku,  SGet8,     SGet16,     SGet32,         SGet64,          SGetPtr,       SGetBool,          SGetSize,
    SGet8Ex,  SGet16Ex,  SGet32Ex,   SGet64Ex,       SGetPtrEx,       SGetBoolEx,    SGetSizeEx,        SSet8,
    SSet16,   SSet32,    SSet64,     SSetPtr,        SSetBool,        SSet8Ex,       SSet16Ex,          SSet32Ex,
    SSet64Ex, SSetPtrEx, SSetBoolEx, SCallbackOnSet, SCancelCallback, SGetNextToken, SGetNextTokenSpace,
};

}  // namespace

void* PeiGuest::PcdStandIn(uint64_t GuestPpi) {
  if (StandIn.Guest != nullptr && (StandIn.Guest != this || StandIn.Ppi != GuestPpi))
    RaiseDefect("image mode models one PCD PPI installed by an image per platform; a second one came from " +
                Platform_.CurrentModule());
  StandIn.Guest = this;
  StandIn.Ppi = GuestPpi;
  return const_cast<TypedPcdPpi*>(&StandInPcd);
}

PeiGuest::~PeiGuest() {
  if (StandIn.Guest == this) StandIn = {};
}

// The guest face of a PPI that the platform or a double installed: the same slots at the image's
// layout, each a stub that calls the host function with the arguments carried across.
uint64_t PeiGuest::GuestPpi(const EFI_GUID& Guid, void* HostPpi) {
  auto It = GuestPpis_.find(HostPpi);
  if (It != GuestPpis_.end()) return It->second;
  const Layout& L = M_.L();
  const unsigned P = M_.PointerSize();
  GuestMachine& M = M_;
  auto Services = Platform_.Pei().Services();
  uint64_t G;
  auto Slot = [&](uint64_t Offset, const std::string& Name, GuestMachine::StubHandler H) {
    M.WritePointer(G + Offset, M.AddStub(Name, std::move(H)));
  };
  if (GuidEquals(Guid, gEfiPeiReadOnlyVariable2PpiGuid)) {
    auto* Ppi = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(HostPpi);
    G = M.Allocate(L.EFI_PEI_READ_ONLY_VARIABLE2_PPI_Size);
    Slot(L.EFI_PEI_READ_ONLY_VARIABLE2_PPI_GetVariable, "GetVariable", [&M, Ppi, P](const StubCall& C) -> uint64_t {
      std::u16string Name;
      if (C.Arg(1) != 0) Name = M.ReadString16(C.Arg(1));
      EFI_GUID VendorGuid{};
      if (C.Arg(2) != 0) M.Read(C.Arg(2), &VendorGuid, sizeof(VendorGuid));
      UINT32 Attributes = 0;
      UINTN Size = C.Arg(4) != 0 ? M.ReadUint(C.Arg(4), P) : 0;
      const UINTN Given = Size;
      // The buffer is carried across whole; a size no guest buffer can have is the image's fault.
      if (C.Arg(5) != 0 && Given > (UINTN(16) << 20))
        RaiseDefect("GetVariable was given a buffer of " + std::to_string(Given) + " bytes");
      std::vector<uint8_t> Data(Given);
      if (C.Arg(5) != 0) M.Read(C.Arg(5), Data.data(), Given);
      EFI_STATUS S = Ppi->GetVariable(Ppi, C.Arg(1) != 0 ? Name.c_str() : nullptr, C.Arg(2) != 0 ? &VendorGuid : nullptr,
                                      C.Arg(3) != 0 ? &Attributes : nullptr, C.Arg(4) != 0 ? &Size : nullptr,
                                      C.Arg(5) != 0 ? Data.data() : nullptr);
      if (C.Arg(3) != 0) M.WriteUint(C.Arg(3), 4, Attributes);
      if (C.Arg(4) != 0) M.WriteUint(C.Arg(4), P, Size);
      if (C.Arg(5) != 0) M.Write(C.Arg(5), Data.data(), Given);
      return S;
    });
    Slot(L.EFI_PEI_READ_ONLY_VARIABLE2_PPI_NextVariableName, "NextVariableName",
         [](const StubCall&) -> uint64_t { RaiseDefect("NextVariableName is not modelled"); });
  } else if (GuidEquals(Guid, gPcdPpiGuid)) {
    G = PcdFace(HostPpi);
  } else if (GuidEquals(Guid, gEfiPeiStallPpiGuid)) {
    auto* Ppi = static_cast<EFI_PEI_STALL_PPI*>(HostPpi);
    G = M.Allocate(L.EFI_PEI_STALL_PPI_Size);
    M.WriteUint(G + L.EFI_PEI_STALL_PPI_Resolution, P, Ppi->Resolution);
    Slot(L.EFI_PEI_STALL_PPI_Stall, "Stall", [this, Ppi, Services](const StubCall& C) -> uint64_t {
      CheckServices(C.Arg(0), "Stall");
      return Ppi->Stall(Services, Ppi, C.Arg(2));
    });
  } else if (GuidEquals(Guid, gMessageServicePpiGuid)) {
    auto* Ppi = static_cast<MessageServicePpi*>(HostPpi);
    G = M.Allocate(L.MessageServicePpi_Size);
    uint64_t Unmodelled = UnmodelledStub("an unmodelled function of MessageServicePpi was called");
    for (uint64_t Offset = 0; Offset + P <= L.MessageServicePpi_Size; Offset += P) M.WritePointer(G + Offset, Unmodelled);
    Slot(L.MessageServicePpi_SendMessage, "SendMessage", [&M, Ppi](const StubCall& C) -> uint64_t {
      uint32_t Size = uint32_t(C.Arg(5));
      std::vector<uint8_t> Message(Size);
      if (C.Arg(4) != 0) M.Read(C.Arg(4), Message.data(), Size);
      UINT8 Result = C.Arg(7) != 0 ? UINT8(M.ReadUint(C.Arg(7), 1)) : 0;
      EFI_STATUS S = Ppi->SendMessage(Ppi, UINT8(C.Arg(1)), UINT8(C.Arg(2)), UINT8(C.Arg(3)),
                                      C.Arg(4) != 0 ? Message.data() : nullptr, Size, uint32_t(C.Arg(6)),
                                      C.Arg(7) != 0 ? &Result : nullptr);
      if (C.Arg(4) != 0) M.Write(C.Arg(4), Message.data(), Size);
      if (C.Arg(7) != 0) M.WriteUint(C.Arg(7), 1, Result);
      return S;
    });
  } else if (GuidEquals(Guid, gByteStorePpiGuid)) {
    auto* Ppi = static_cast<ByteStorePpi*>(HostPpi);
    G = M.Allocate(L.ByteStorePpi_Size);
    uint64_t Unmodelled = UnmodelledStub("an unmodelled function of ByteStorePpi was called");
    for (uint64_t Offset = 0; Offset + P <= L.ByteStorePpi_Size; Offset += P) M.WritePointer(G + Offset, Unmodelled);
    Slot(L.ByteStorePpi_ReadByte, "ReadByte", [&M, Ppi](const StubCall& C) -> uint64_t {
      UINT8 Value = C.Arg(2) != 0 ? UINT8(M.ReadUint(C.Arg(2), 1)) : 0;
      EFI_STATUS S = Ppi->ReadByte(Ppi, C.Arg(1), C.Arg(2) != 0 ? &Value : nullptr);
      if (C.Arg(2) != 0) M.WriteUint(C.Arg(2), 1, Value);
      return S;
    });
    Slot(L.ByteStorePpi_WriteByte, "WriteByte",
         [Ppi](const StubCall& C) -> uint64_t { return Ppi->WriteByte(Ppi, C.Arg(1), UINT8(C.Arg(2))); });
  } else if (GuidEquals(Guid, gPadStepTriggerPpiGuid)) {
    G = M.Allocate(L.PadStepTriggerPpi_Size);
    M.WritePointer(G, UnmodelledStub("an unmodelled function of PadStepTriggerPpi was called"));
  } else {
    RaiseDefect("image mode has no guest face for " + GuidName(Guid));
  }
  return GuestPpis_[HostPpi] = G;
}

}  // namespace emu
