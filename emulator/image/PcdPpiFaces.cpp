// The PCD PPI across the IA32 boundary, both ways, from one table of its slots: the guest face of
// a host PCD PPI (each slot a stub that calls the host function) and the host stand-in for the PCD
// PPI an image installs (each slot calls the image's). An argument's type says how it crosses:
//   integer        one stack slot; UINT64 two (low, high), except that the first integer of every
//                  slot is the token number (or the SKU), a UINTN;
//   const EFI_GUID*  the caller's own when the image hands on one it was given, else a copy;
//   UINTN*         a cell carried across and back; the VOID* after it is a buffer of that size;
//   PcdCallback    a host function stands as an unmapped guest address;
//   const EFI_GUID**  a cell holding a GUID pointer, both ways.
// A pointer that comes back stands as the address for it; a status comes back at the caller's width.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "Ppi/Pcd.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "image/PeiGuest.h"
#include "pei/PeiCore.h"

namespace emu {

namespace {

// What a slot returns, where the type does not say: its value, a size, or a status (all UINTN).
enum class Returns { Value, Size, Status };

// The PPI's slots in order.
#define PCD_PPI_SLOTS(X)                                                                                      \
  X(SetSku, Value) X(Get8, Value) X(Get16, Value) X(Get32, Value) X(Get64, Value) X(GetPtr, Value)          \
  X(GetBool, Value) X(GetSize, Size) X(Get8Ex, Value) X(Get16Ex, Value) X(Get32Ex, Value) X(Get64Ex, Value) \
  X(GetPtrEx, Value) X(GetBoolEx, Value) X(GetSizeEx, Size) X(Set8, Status) X(Set16, Status)                \
  X(Set32, Status) X(Set64, Status) X(SetPtr, Status) X(SetBool, Status) X(Set8Ex, Status)                  \
  X(Set16Ex, Status) X(Set32Ex, Status) X(Set64Ex, Status) X(SetPtrEx, Status) X(SetBoolEx, Status)        \
  X(CallbackOnSet, Status) X(CancelCallback, Status) X(GetNextToken, Status) X(GetNextTokenSpace, Status)

template <typename T>
constexpr bool IsWide = std::is_same_v<T, UINT64>;  // and UINTN, on the host

// A slot's name, as a template argument.
template <size_t N>
struct Text {
  char S[N];
  constexpr Text(const char (&V)[N]) { std::copy_n(V, N, S); }
};

// ---- The guest face: an image calls a host PCD PPI ----

// The arguments of one stub call, taken in order for the host function.
struct FromImage {
  PeiGuest& G;
  PeiGuest::CarryOut& O;
  const StubCall& C;
  unsigned Next = 0;         // the next argument slot
  bool TokenTaken = false;
  UINTN* Size = nullptr;     // the last UINTN* cell, which sizes the buffer after it
  uint64_t Cell = 0;         // a GUID-pointer cell: its guest address, the pointer handed in, the answer
  const EFI_GUID* Before = nullptr;
  const EFI_GUID* Space = nullptr;

  const EFI_GUID* Guid(uint64_t A) { return static_cast<const EFI_GUID*>(G.PointerIn(O, A, sizeof(EFI_GUID))); }

  template <typename T>
  T Take() {
    if constexpr (IsWide<T>) {
      if (!TokenTaken) return TokenTaken = true, C.Arg(Next++);
      uint64_t V = C.Arg(Next) | C.Arg(Next + 1) << 32;
      Next += 2;
      return V;
    } else if constexpr (std::is_integral_v<T>) {
      return T(C.Arg(Next++));
    } else if constexpr (std::is_same_v<T, const EFI_GUID*>) {
      return Guid(C.Arg(Next++));
    } else if constexpr (std::is_same_v<T, UINTN*>) {
      return Size = O.Uintn(C.Arg(Next++));
    } else if constexpr (std::is_same_v<T, VOID*>) {
      uint64_t A = C.Arg(Next++);
      UINTN Bytes = Size != nullptr ? *Size : 0;
      if (A != 0 && Bytes > LargestGuestBuffer) RaiseDefect("SetPtr was given a buffer of " + std::to_string(Bytes) + " bytes");
      return A != 0 ? O.Bytes(A, Bytes) : nullptr;
    } else if constexpr (std::is_same_v<T, PcdCallback>) {
      uint64_t A = C.Arg(Next++);
      if (A != 0 && !G.StandsForHost(A))
        RaiseDefect("image mode does not model a PCD callback that an image registers (" + Hex(A) + ")");
      return reinterpret_cast<PcdCallback>(const_cast<void*>(G.HostPointer(A, "a PCD callback")));
    } else {
      static_assert(std::is_same_v<T, const EFI_GUID**>, "no way across for this argument");
      Cell = C.Arg(Next++);
      uint64_t Given = Cell != 0 ? G.Machine().ReadPointer(Cell) : 0;
      Space = Before = Given != 0 ? Guid(Given) : nullptr;
      return Cell != 0 ? &Space : nullptr;
    }
  }

  // After the call: the host's answer in a GUID-pointer cell goes back as the address that stands
  // for it, an unchanged one as the image's own.
  void Finish() {
    if (Cell != 0 && Space != Before) G.Machine().WritePointer(Cell, G.StandFor(Space));
  }
};

template <auto Member, auto Offset, Returns Kind, Text Name, typename F>
struct Face;
template <auto Member, auto Offset, Returns Kind, Text Name, typename R, typename... A>
struct Face<Member, Offset, Kind, Name, R(EFIAPI*)(A...)> {
  static void Add(PeiGuest& G, uint64_t Guest, const TypedPcdPpi* Ppi) {
    GuestMachine& M = G.Machine();
    auto Handler = [&G, Ppi](const StubCall& C) -> uint64_t {
      PeiGuest::CarryOut O(G);
      FromImage In{G, O, C};
      std::tuple<A...> Args{In.template Take<A>()...};  // in order: a buffer follows its size
      if constexpr (std::is_void_v<R>) {
        std::apply(Ppi->*Member, Args);
        In.Finish();
        return 0;
      } else {
        R Out = std::apply(Ppi->*Member, Args);
        In.Finish();
        if constexpr (std::is_pointer_v<R>) return G.StandFor(Out);
        else if constexpr (Kind == Returns::Size) return NarrowUintn(Out, Name.S);
        else return Out;
      }
    };
    M.WritePointer(Guest + M.L().*Offset,
                   M.AddStub(std::string("Pcd") + Name.S, Handler, Kind == Returns::Value && IsWide<R>));
  }
};

// ---- The host stand-in: host code calls the PCD PPI an image installed ----
//
// PCD functions take no `This`, so the stand-in's functions find the image's PPI here: one per
// platform, the image's PPI that the core holds.

struct {
  PeiGuest* Guest = nullptr;
  uint64_t Ppi = 0;
} StandIn;

PeiGuest& Owner() {
  if (StandIn.Guest == nullptr) RaiseDefect("the PCD PPI of an image was called with no image platform running");
  return *StandIn.Guest;
}

// The arguments of one call, put in order into the image's argument slots.
struct ToImage {
  PeiGuest& P;
  const char* TokenIs;
  std::optional<PeiGuest::CarryIn>* In = nullptr;
  std::vector<uint64_t> Args;
  bool TokenPut = false;
  UINTN* Size = nullptr;
  const EFI_GUID** Space = nullptr;  // a GUID-pointer cell: the caller's, and the guest copy
  uint32_t Cell = 0;
  uint64_t GuestCell = 0;

  template <typename T>
  void Put(T V) {
    if constexpr (IsWide<T>) {
      if (!TokenPut) {
        TokenPut = true;
        Args.push_back(NarrowUintn(V, TokenIs));
      } else {
        Args.push_back(uint32_t(V));
        Args.push_back(V >> 32);
      }
    } else if constexpr (std::is_integral_v<T>) {
      Args.push_back(V);
    } else if constexpr (std::is_same_v<T, const EFI_GUID*>) {
      Args.push_back((*In)->Bytes(V, sizeof(EFI_GUID)));
    } else if constexpr (std::is_same_v<T, UINTN*>) {
      Size = V;
      Args.push_back((*In)->Uintn(V));
    } else if constexpr (std::is_same_v<T, VOID*>) {
      Args.push_back((*In)->Bytes(V, Size != nullptr ? *Size : 0));
    } else if constexpr (std::is_same_v<T, PcdCallback>) {
      Args.push_back(P.StandFor(reinterpret_cast<const void*>(V)));
    } else {
      static_assert(std::is_same_v<T, const EFI_GUID**>, "no way across for this argument");
      // The caller's GUID pointer stands as an unmapped address; the image's answer comes back as
      // the host pointer it stands for.
      Space = V;
      Cell = V != nullptr ? uint32_t(P.StandFor(*V)) : 0;
      GuestCell = V != nullptr ? (*In)->Bytes(&Cell, sizeof(Cell)) : 0;
      Args.push_back(GuestCell);
    }
  }

  void Finish() {
    if (Space != nullptr)
      *Space = static_cast<const EFI_GUID*>(P.HostPointer(P.Machine().ReadUint(GuestCell, 4), "GetNextTokenSpace's answer"));
  }
};

template <typename T>
constexpr bool NeedsCarrying = std::is_pointer_v<T> && !std::is_same_v<T, PcdCallback>;

template <auto Member, auto Offset, Returns Kind, Text Name, typename F>
struct Stand;
template <auto Member, auto Offset, Returns Kind, Text Name, typename R, typename... A>
struct Stand<Member, Offset, Kind, Name, R(EFIAPI*)(A...)> {
  static R EFIAPI Call(A... Values) {
    PeiGuest& P = Owner();
    ToImage Out{P, std::string_view(Name.S) == "SetSku" ? "a SKU" : "a PCD token number"};
    std::optional<PeiGuest::CarryIn> In;  // after Out: what it carries goes back first
    if constexpr ((NeedsCarrying<A> || ...)) In.emplace(P);
    Out.In = &In;
    (Out.Put(Values), ...);
    GuestMachine& M = P.Machine();
    uint64_t Raw = M.Call(M.ReadPointer(StandIn.Ppi + IA32Layout.*Offset), Out.Args, Kind == Returns::Value && IsWide<R>);
    Out.Finish();
    if constexpr (std::is_void_v<R>) return;
    else if constexpr (std::is_pointer_v<R>)
      return static_cast<R>(const_cast<void*>(P.HostPointer(Raw, (std::string(Name.S) + "'s answer").c_str())));
    else if constexpr (Kind == Returns::Status) return EFI_STATUS(WidenStatus(Raw, GuestArch::IA32));
    else return R(Raw);
  }
};

#define PCD_STAND_IN(Name, Kind) \
  .Name = Stand<&TypedPcdPpi::Name, &Layout::PCD_PPI_##Name, Returns::Kind, Text(#Name), decltype(TypedPcdPpi::Name)>::Call,
const TypedPcdPpi StandInPcd = {PCD_PPI_SLOTS(PCD_STAND_IN)};
#undef PCD_STAND_IN

}  // namespace

uint64_t PeiGuest::PcdFace(void* Host) {
  const auto* Ppi = static_cast<const TypedPcdPpi*>(Host);
  uint64_t G = M_.Allocate(M_.L().PCD_PPI_Size);
#define PCD_FACE(Name, Kind) \
  Face<&TypedPcdPpi::Name, &Layout::PCD_PPI_##Name, Returns::Kind, Text(#Name), decltype(TypedPcdPpi::Name)>::Add(*this, G, Ppi);
  PCD_PPI_SLOTS(PCD_FACE)
#undef PCD_FACE
  return G;
}

void* PeiGuest::PcdStandIn(uint64_t GuestPpi) {
  if (StandIn.Guest != nullptr && (StandIn.Guest != this || StandIn.Ppi != GuestPpi))
    RaiseDefect("image mode models one PCD PPI installed by an image per platform; a second one came from " +
                Host_.CurrentModule());
  StandIn.Guest = this;
  StandIn.Ppi = GuestPpi;
  return const_cast<TypedPcdPpi*>(&StandInPcd);
}

PeiGuest::~PeiGuest() {
  if (StandIn.Guest == this) StandIn = {};
}

}  // namespace emu
