// The guest faces of the PPIs that the platform and the doubles install (the PCD PPI's, both ways,
// in PcdPpiFaces.cpp): what crosses between host code and IA32 images through a PPI, with the
// pointers it carries.
#include <cstddef>
#include <cstring>

#include "Ppi/PlatformServicePpis.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/Stall.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "image/PeiGuest.h"
#include "pei/PeiCore.h"

namespace emu {

namespace {

// One 64 KiB guest block serves the CarryIn objects of a PeiGuest together. Each takes its buffers
// from ScratchUsed_ upwards and its destructor puts the mark back, so nested calls between host
// and image share the block like a stack.
constexpr size_t ScratchSize = 64 * 1024;
}  // namespace

// What begins the defect message. 0xFFFFFFFF still passes; 0x100000000 raises the defect instead
// of being cut to 0.
uint64_t NarrowUintn(UINTN Value, const char* What) {
  if (Value > 0xFFFFFFFFu) RaiseDefect(std::string(What) + " carries " + Hex(Value) + ", which no IA32 image can hold");
  return Value;
}

// ---- Pointers across ----

PeiGuest::CarryIn::CarryIn(PeiGuest& G) : G_(G), Carried_(G.Carried_.size()), Scratch_(G.ScratchUsed_) {
  // Base 0 means that no block exists yet. The first CarryIn allocates it and later ones reuse it,
  // so the guest address stays the same for the life of the PeiGuest.
  if (G_.ScratchBase_ == 0) G_.ScratchBase_ = G_.M_.Allocate(ScratchSize);
}

// The call is over: what the image wrote into a carried buffer reaches the host caller's. A
// buffer that came back unchanged is left alone (it may be the caller's constant).
PeiGuest::CarryIn::~CarryIn() {
  GuestMachine& M = G_.M_;
  // While an exception unwinds, the image's call did not finish, so its half-written buffers are
  // not copied to the host caller. The marks below are restored either way.
  if (std::uncaught_exceptions() == 0) {
    for (size_t I = Carried_; I < G_.Carried_.size(); ++I) {
      const Carried& C = G_.Carried_[I];
      if (C.Uintn) {
        // The guest cell is 4 bytes and the host's is 8. Assigning the widened value sets the
        // whole host cell, so its upper half becomes zero.
        UINTN V = M.ReadUint(C.Guest, 4);
        if (*static_cast<UINTN*>(C.Host) != V) *static_cast<UINTN*>(C.Host) = V;
        continue;
      }
      std::vector<uint8_t> Now(C.Size);
      M.Read(C.Guest, Now.data(), C.Size);
      if (std::memcmp(C.Host, Now.data(), C.Size) != 0) std::memcpy(C.Host, Now.data(), C.Size);
    }
  }
  // Dropping back to the sizes noted at construction releases this object's buffers alone and
  // keeps those of the outer calls. This holds only if CarryIn objects end in the reverse order of
  // their construction.
  G_.Carried_.resize(Carried_);
  G_.ScratchUsed_ = Scratch_;
}

uint64_t PeiGuest::CarryIn::Bytes(const void* Host, size_t Size) {
  if (Host == nullptr) return 0;
  // Subtracting the used part from the block size, rather than adding Size to it, keeps a huge
  // Size from wrapping past the check.
  if (Size > ScratchSize - G_.ScratchUsed_) RaiseDefect("image mode: a buffer of " + std::to_string(Size) + " bytes does not fit the guest's scratch memory");
  uint64_t Guest = G_.ScratchBase_ + G_.ScratchUsed_;
  // The mark moves to the next multiple of 8, so every buffer starts 8-aligned within the block:
  // 13 bytes at mark 0 leave it at (0 + 13 + 7) & ~7 = 16.
  G_.ScratchUsed_ = (G_.ScratchUsed_ + Size + 7) & ~size_t(7);
  G_.M_.Write(Guest, Host, Size);
  G_.Carried_.push_back({Guest, const_cast<void*>(Host), Size, false});
  return Guest;
}

uint64_t PeiGuest::CarryIn::Uintn(UINTN* Host) {
  if (Host == nullptr) return 0;
  // Bytes reserves the 4-byte cell and records it as a plain buffer. The record is then marked as
  // a UINTN, so that the copy back widens it instead of comparing raw bytes, and the checked value
  // is written over the raw copy.
  uint64_t Guest = Bytes(Host, 4);
  G_.Carried_.back().Uintn = true;
  G_.M_.WriteUint(Guest, 4, NarrowUintn(*Host, "a UINTN handed to an image"));
  return Guest;
}

// Image memory reaches the host as a copy; after the call the host's changes go back, to a
// carried buffer as much as to the image's own memory.
PeiGuest::CarryOut::~CarryOut() {
  if (std::uncaught_exceptions() != 0) return;
  // Entries go back in the order in which the arguments were taken, so where two ranges overlap
  // the later one wins.
  for (const Back& B : Back_) {
    if (B.Uintn)
      G_.M_.WriteUint(B.Guest, 4, NarrowUintn(*static_cast<UINTN*>(B.Host), "a UINTN handed back to an image"));
    else
      G_.M_.Write(B.Guest, B.Host, B.Size);
  }
}

// A guest pointer to Size bytes, as the host function takes it: the host caller's own buffer when
// the image hands on one it was given, else a copy of the image's memory.
void* PeiGuest::CarryOut::Bytes(uint64_t Guest, size_t Size) {
  if (Guest == 0) return nullptr;
  // The whole range must lie inside one carried buffer; a range that runs past its end is treated
  // as the image's own memory and copied. UINTN cells are left out because their host and guest
  // widths differ.
  for (const Carried& C : G_.Carried_)
    if (!C.Uintn && Guest >= C.Guest && Guest + Size <= C.Guest + C.Size) {
      // The image may have changed the buffer since it was carried in, so the host's copy is first
      // brought up to date, over the full buffer and not just the part asked for. Equal contents
      // are not written, since the host buffer may be constant.
      std::vector<uint8_t> Now(C.Size);
      G_.M_.Read(C.Guest, Now.data(), C.Size);
      if (std::memcmp(C.Host, Now.data(), C.Size) != 0) std::memcpy(C.Host, Now.data(), C.Size);
      void* Host = static_cast<uint8_t*>(C.Host) + (Guest - C.Guest);
      Back_.push_back({Guest, Host, Size, false});
      return Host;
    }
  // The deque keeps earlier copies in place as more are added, so pointers already given to the
  // host function stay valid until this object ends.
  auto& Copy = Copies_.emplace_back(Size);
  G_.M_.Read(Guest, Copy.data(), Size);
  Back_.push_back({Guest, Copy.data(), Size, false});
  return Copy.data();
}

UINTN* PeiGuest::CarryOut::Uintn(uint64_t Guest) {
  if (Guest == 0) return nullptr;
  UINTN* Host = nullptr;
  // Only the exact address of a carried cell leads back to the host caller's UINTN. Any other
  // address gets a fresh 8-byte cell, filled from the 4 guest bytes.
  for (const Carried& C : G_.Carried_)
    if (C.Uintn && C.Guest == Guest) Host = static_cast<UINTN*>(C.Host);
  if (Host == nullptr) Host = &Uintns_.emplace_back();
  *Host = G_.M_.ReadUint(Guest, 4);
  Back_.push_back({Guest, Host, sizeof(UINTN), true});
  return Host;
}

// A pointer into a carried buffer becomes the matching scratch address: 0x10 bytes into the host
// buffer gives C.Guest + 0x10. Any other pointer gets an unmapped address, the same one each time,
// so an image that compares two such values sees equal pointers as equal.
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

// The guest face of a PPI that the platform or a double installed: the same slots at the image's
// layout, each a stub that calls the host function with the arguments carried across.
uint64_t PeiGuest::GuestPpi(const EFI_GUID& Guid, void* HostPpi) {
  // The host interface's address is the key, so asking again returns the same face and adds no new
  // stubs.
  auto It = GuestPpis_.find(HostPpi);
  if (It != GuestPpis_.end()) return It->second;
  const Layout& L = M_.L();
  const unsigned P = M_.PointerSize();
  GuestMachine& M = M_;
  auto Services = Core_.Services();
  uint64_t G;
  // Slot writes relative to G, so each branch has to set G before its first use. The handlers run
  // long after this function returns, so they capture the host PPI by value and not the locals of
  // this call.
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
      // The host may replace Size with the length it needs, so the length of the guest's buffer is
      // kept apart. With a 16-byte buffer and a 40-byte variable, the guest's size cell receives
      // 40 but only 16 bytes are copied back.
      const UINTN Given = Size;
      // The buffer is carried across whole; a size no guest buffer can have is the image's fault.
      if (C.Arg(5) != 0 && Given > LargestGuestBuffer)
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
    // Resolution is data, not a function, so it is copied once here; a later change in the host
    // PPI does not reach the face.
    M.WriteUint(G + L.EFI_PEI_STALL_PPI_Resolution, P, Ppi->Resolution);
    Slot(L.EFI_PEI_STALL_PPI_Stall, "Stall", [this, Ppi, Services](const StubCall& C) -> uint64_t {
      CheckServices(C.Arg(0), "Stall");
      // The guest's services and PPI pointers mean nothing to host code, so the host's own are
      // passed in their place.
      return Ppi->Stall(Services, Ppi, C.Arg(2));
    });
  } else if (GuidEquals(Guid, gMessageServicePpiGuid)) {
    auto* Ppi = static_cast<MessageServicePpi*>(HostPpi);
    G = M.Allocate(L.MessageServicePpi_Size);
    uint64_t Unmodelled = UnmodelledStub("an unmodelled function of MessageServicePpi was called");
    // Every pointer slot first gets the stub that reports an unmodelled call, and the modelled
    // function then replaces its own. In the other order the loop would wipe it out.
    for (uint64_t Offset = 0; Offset + P <= L.MessageServicePpi_Size; Offset += P) M.WritePointer(G + Offset, Unmodelled);
    Slot(L.MessageServicePpi_SendMessage, "SendMessage", [&M, Ppi](const StubCall& C) -> uint64_t {
      uint32_t Size = uint32_t(C.Arg(5));
      std::vector<uint8_t> Message(Size);
      if (C.Arg(4) != 0) M.Read(C.Arg(4), Message.data(), Size);
      // The result starts as the guest's present byte, so a host function that leaves it alone
      // writes the same value back.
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
    // G has no value on this path, so control must not go on to the return below.
    RaiseDefect("image mode has no guest face for " + GuidName(Guid));
  }
  return GuestPpis_[HostPpi] = G;
}

}  // namespace emu
