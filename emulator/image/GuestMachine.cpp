#include "image/GuestMachine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "bus/RegisterBus.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "TeImage.h"

namespace emu {

namespace {

// The guest address space. Everything the emulator builds for images lives in the arena; the
// page below the stack stays unmapped so that an overflow faults there.
constexpr uint64_t StubBase = 0x00001000, StubSize = 0x1000;  // int3 bytes: one per stub
constexpr uint64_t ArenaBase = 0x00100000, ArenaSize = 0x00400000;
constexpr uint64_t StackGuard = 0x007FF000, StackBase = 0x00800000, StackSize = 0x00010000;
constexpr uint64_t ImagesBase = 0x01000000, ImagesSize = 0x01000000;
constexpr uint64_t RegisterWindowBase = 0xE0000000, RegisterWindowSize = 0x20000000;
constexpr uint64_t Page = 0x1000;
constexpr uint64_t NeverReached = StubBase + StubSize;

uint64_t AlignUp(uint64_t V, uint64_t A) { return (V + A - 1) & ~(A - 1); }

void Check(uc_err E, const char* What) {
  if (E != UC_ERR_OK) RaiseDefect(std::string("emulated CPU: ") + What + ": " + uc_strerror(E));
}

void HookInterrupt(uc_engine*, uint32_t Number, void* M) { static_cast<GuestMachine*>(M)->OnInterrupt(Number); }
bool HookInvalid(uc_engine*, uc_mem_type Type, uint64_t Address, int Size, int64_t Value, void* M) {
  return static_cast<GuestMachine*>(M)->OnInvalidMemory(Type, Address, Size, Value);
}
void HookImageWrite(uc_engine*, uc_mem_type, uint64_t Address, int Size, int64_t Value, void* M) {
  static_cast<GuestMachine*>(M)->OnImageWrite(Address, Size, Value);
}
void HookImageRead(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* M) {
  static_cast<GuestMachine*>(M)->RestoreUnstored();
}
uint64_t HookMmioRead(uc_engine*, uint64_t Offset, unsigned Size, void* M) {
  return static_cast<GuestMachine*>(M)->OnMmioRead(RegisterWindowBase + Offset, Size);
}
void HookMmioWrite(uc_engine*, uint64_t Offset, unsigned Size, uint64_t Value, void* M) {
  static_cast<GuestMachine*>(M)->OnMmioWrite(RegisterWindowBase + Offset, Size, Value);
}
uint32_t HookIn(uc_engine*, uint32_t Port, int Size, void* M) { return static_cast<GuestMachine*>(M)->OnPortIn(Port, Size); }
void HookOut(uc_engine*, uint32_t Port, int Size, uint32_t Value, void* M) {
  static_cast<GuestMachine*>(M)->OnPortOut(Port, Size, Value);
}

// The registers a callee must give back as it found them, by convention.
const std::vector<int>& NonVolatile(GuestArch Arch) {
  static const std::vector<int> Ia32 = {UC_X86_REG_EBX, UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP};
  static const std::vector<int> X64 = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
                                       UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
  return Arch == GuestArch::IA32 ? Ia32 : X64;
}

const char* RegisterName(int Reg) {
  switch (Reg) {
    case UC_X86_REG_EBX: return "EBX";
    case UC_X86_REG_ESI: return "ESI";
    case UC_X86_REG_EDI: return "EDI";
    case UC_X86_REG_EBP: return "EBP";
    case UC_X86_REG_RBX: return "RBX";
    case UC_X86_REG_RBP: return "RBP";
    case UC_X86_REG_RSI: return "RSI";
    case UC_X86_REG_RDI: return "RDI";
    case UC_X86_REG_R12: return "R12";
    case UC_X86_REG_R13: return "R13";
    case UC_X86_REG_R14: return "R14";
    default: return "R15";
  }
}

}  // namespace

uint64_t StubCall::Arg(unsigned Index) const { return M_.StubArg(Index); }

GuestMachine::GuestMachine(GuestArch Arch, RegisterBus& Bus, std::function<const std::string&()> CurrentModule,
                           std::function<bool(uint64_t, unsigned, uint64_t)> ImageStore)
    : Arch_(Arch), Bus_(Bus), CurrentModule_(std::move(CurrentModule)), ImageStore_(std::move(ImageStore)),
      ArenaNext_(ArenaBase), ImageNext_(ImagesBase) {
  Check(uc_open(UC_ARCH_X86, Arch == GuestArch::IA32 ? UC_MODE_32 : UC_MODE_64, &Uc_), "open");
  Check(uc_mem_map(Uc_, StubBase, StubSize, UC_PROT_READ | UC_PROT_EXEC), "map stubs");
  std::vector<uint8_t> Int3(StubSize, 0xCC);
  Check(uc_mem_write(Uc_, StubBase, Int3.data(), Int3.size()), "fill stubs");
  Check(uc_mem_map(Uc_, ArenaBase, ArenaSize, UC_PROT_READ | UC_PROT_WRITE), "map arena");
  Check(uc_mem_map(Uc_, StackBase, StackSize, UC_PROT_READ | UC_PROT_WRITE), "map stack");
  Check(uc_mmio_map(Uc_, RegisterWindowBase, RegisterWindowSize, HookMmioRead, this, HookMmioWrite, this),
        "map register window");
  auto Add = [&](int Type, void* Callback, uint64_t Begin, uint64_t End, int Extra = -1) {
    uc_hook H;
    uc_err E = Extra < 0 ? uc_hook_add(Uc_, &H, Type, Callback, this, Begin, End)
                         : uc_hook_add(Uc_, &H, Type, Callback, this, Begin, End, Extra);
    Check(E, "hook");
  };
  Add(UC_HOOK_INTR, reinterpret_cast<void*>(&HookInterrupt), 1, 0);
  Add(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&HookInvalid), 1, 0);
  Add(UC_HOOK_INSN, reinterpret_cast<void*>(&HookIn), 1, 0, UC_X86_INS_IN);
  Add(UC_HOOK_INSN, reinterpret_cast<void*>(&HookOut), 1, 0, UC_X86_INS_OUT);
  // Stub 0 is where calls into images return to.
  AddStub("return from an image", [](const StubCall&) -> uint64_t { return 0; });
}

GuestMachine::~GuestMachine() {
  if (Uc_ != nullptr) uc_close(Uc_);
}

uint64_t GuestMachine::Allocate(size_t Size, size_t Align) {
  uint64_t At = AlignUp(ArenaNext_, Align);
  if (At + Size > ArenaBase + ArenaSize) RaiseDefect("image mode: the guest arena is full");
  ArenaNext_ = At + Size;
  std::vector<uint8_t> Zero(Size, 0);
  Write(At, Zero.data(), Size);
  return At;
}

uint64_t GuestMachine::AllocateCopy(const void* Bytes, size_t Size) {
  uint64_t At = Allocate(Size);
  Write(At, Bytes, Size);
  return At;
}

void GuestMachine::Read(uint64_t Address, void* Out, size_t Size) {
  if (Size != 0 && uc_mem_read(Uc_, Address, Out, Size) != UC_ERR_OK)
    Fail("the emulator was handed " + Hex(Address) + " (" + std::to_string(Size) + " bytes), which is not guest memory");
}

void GuestMachine::Write(uint64_t Address, const void* Bytes, size_t Size) {
  if (Size != 0 && uc_mem_write(Uc_, Address, Bytes, Size) != UC_ERR_OK)
    Fail("the emulator was handed " + Hex(Address) + " (" + std::to_string(Size) + " bytes) to write, which is not writable guest memory");
}

uint64_t GuestMachine::ReadUint(uint64_t Address, unsigned Size) {
  uint64_t V = 0;
  Read(Address, &V, Size);
  return V;
}

void GuestMachine::WriteUint(uint64_t Address, unsigned Size, uint64_t Value) { Write(Address, &Value, Size); }

std::u16string GuestMachine::ReadString16(uint64_t Address, size_t Longest) {
  std::u16string S;
  for (size_t I = 0; I < Longest; ++I) {
    char16_t C = char16_t(ReadUint(Address + 2 * I, 2));
    if (C == 0) return S;
    S.push_back(C);
  }
  Fail("a string at " + Hex(Address) + " has no terminator within " + std::to_string(Longest) + " characters");
}

uint64_t GuestMachine::AddStub(std::string Name, StubHandler Handler) {
  if (Stubs_.size() == StubSize) RaiseDefect("image mode: out of stubs");
  Stubs_.push_back({std::move(Name), std::move(Handler)});
  return StubBase + Stubs_.size() - 1;
}

const GuestImage& GuestMachine::LoadTe(const std::string& Name, const std::vector<uint8_t>& Bytes) {
  te::TeImage Te;
  std::string Error = te::ParseTe(Bytes, Te);
  if (!Error.empty()) RaiseDefect(Name + ": not a TE image: " + Error);
  if (Te.Header.Machine != te::MachineI386 || Arch_ != GuestArch::IA32)
    RaiseDefect(Name + ": a TE image for machine " + Hex(Te.Header.Machine) + " cannot run here");
  GuestImage I;
  I.Name = Name;
  I.Start = ImageNext_;
  I.Base = I.Start + sizeof(te::TeHeader) - Te.Header.StrippedSize;
  uint64_t Extent = Bytes.size();
  for (const auto& S : Te.Sections) {
    uint64_t End = Te.FileOffset(S.VirtualAddress) + std::max(S.VirtualSize, S.SizeOfRawData);
    Extent = std::max(Extent, End);
    if (S.Characteristics & 0x20000000)  // IMAGE_SCN_MEM_EXECUTE
      I.Code.push_back({I.Base + S.VirtualAddress, I.Base + S.VirtualAddress + S.VirtualSize});
  }
  I.End = I.Start + Extent;
  uint64_t Mapped = AlignUp(Extent, Page);
  if (I.Start + Mapped > ImagesBase + ImagesSize) RaiseDefect("image mode: no room for " + Name);
  ImageNext_ = AlignUp(I.Start + Mapped + Page, 0x10000);
  Check(uc_mem_map(Uc_, I.Start, Mapped, UC_PROT_ALL), "map image");
  // Every store into an image is looked at; a read of it first puts back what flash kept.
  uc_hook H;
  Check(uc_hook_add(Uc_, &H, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&HookImageWrite), this, I.Start, I.End - 1),
        "hook image stores");
  Check(uc_hook_add(Uc_, &H, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&HookImageRead), this, I.Start, I.End - 1),
        "hook image reads");
  std::vector<uint8_t> Loaded(Bytes);
  Loaded.resize(Extent, 0);
  uint64_t Delta = I.Base - Te.Header.ImageBase;
  for (const auto& R : Te.Relocations) {
    uint64_t At = Te.FileOffset(R.Rva);
    if (R.Type == 0) continue;
    unsigned Size = R.Type == 3 ? 4 : 8;
    if (At + Size > Loaded.size()) RaiseDefect(Name + ": relocation at RVA " + Hex(R.Rva) + " lies outside the image");
    uint64_t V = 0;
    std::memcpy(&V, &Loaded[At], Size);
    V += Delta;
    std::memcpy(&Loaded[At], &V, Size);
  }
  Check(uc_mem_write(Uc_, I.Start, Loaded.data(), Loaded.size()), "load image");
  I.Entry = I.Base + Te.Header.AddressOfEntryPoint;
  Images_.push_back(I);
  return Images_.back();
}

const GuestImage* GuestMachine::ImageAt(uint64_t Address) const {
  for (const auto& I : Images_)
    if (Address >= I.Start && Address < I.End) return &I;
  return nullptr;
}

std::string GuestMachine::Where(uint64_t Address) const {
  if (const GuestImage* I = ImageAt(Address)) return I->Name + "+" + Hex(Address - I->Base);
  if (Address >= StubBase && Address < StubBase + Stubs_.size()) return "stub of " + Stubs_[Address - StubBase].first;
  return Hex(Address);
}

uint64_t GuestMachine::Pc() {
  uint64_t V = 0;
  uc_reg_read(Uc_, Arch_ == GuestArch::IA32 ? UC_X86_REG_EIP : UC_X86_REG_RIP, &V);
  return Arch_ == GuestArch::IA32 ? uint32_t(V) : V;
}

uint64_t GuestMachine::Sp() {
  uint64_t V = 0;
  uc_reg_read(Uc_, Arch_ == GuestArch::IA32 ? UC_X86_REG_ESP : UC_X86_REG_RSP, &V);
  return Arch_ == GuestArch::IA32 ? uint32_t(V) : V;
}

void GuestMachine::Fail(const std::string& What) { FailAt(Pc(), What); }

void GuestMachine::FailAt(uint64_t Address, const std::string& What) {
  std::string Module = CurrentModule_();
  RaiseDefect((Module.empty() ? std::string("the platform") : Module) + " (image mode, at " + Where(Address) + "): " + What);
}

void GuestMachine::Keep(std::exception_ptr E) {
  if (!Pending_) Pending_ = E;
  Stop_ = Stop::Fault;
  uc_emu_stop(Uc_);
}

uint64_t GuestMachine::StubArg(unsigned Index) {
  uint64_t Sp = this->Sp();
  if (Arch_ == GuestArch::IA32) return ReadUint(Sp + 4 + 4 * Index, 4);  // past the return address
  static const int Registers[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
  if (Index < 4) {
    uint64_t V = 0;
    uc_reg_read(Uc_, Registers[Index], &V);
    return V;
  }
  return ReadUint(Sp + 8 + 32 + 8 * (Index - 4), 8);  // past the return address and the shadow space
}

uint64_t GuestMachine::Call(uint64_t Function, const std::vector<uint64_t>& Args) {
  if (Depth_ > 16) Fail("calls between the emulator and images nest too deep");
  uc_context* Saved = nullptr;
  Check(uc_context_alloc(Uc_, &Saved), "context");
  struct Free {
    uc_context* C;
    ~Free() { uc_context_free(C); }
  } F{Saved};
  Check(uc_context_save(Uc_, Saved), "save context");
  // A call from the top starts on a fresh stack; a nested one goes below the caller's frame.
  uint64_t Sp = Depth_ == 0 ? StackBase + StackSize - 64 : (this->Sp() - 256) & ~uint64_t(15);
  const unsigned P = PointerSize();
  uint64_t Entry;
  if (Arch_ == GuestArch::IA32) {
    Sp -= 4 * Args.size();
    Sp &= ~uint64_t(15);
    for (size_t I = 0; I < Args.size(); ++I) WriteUint(Sp + 4 * I, 4, Args[I]);
    Sp -= 4;
    WriteUint(Sp, 4, StubBase);
    uc_reg_write(Uc_, UC_X86_REG_ESP, &Sp);
  } else {
    static const int Registers[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    size_t Slots = std::max<size_t>(4, Args.size());
    Sp -= 8 * Slots;
    Sp &= ~uint64_t(15);  // 16-byte aligned at the call, so RSP+8 is aligned at the callee's entry
    for (size_t I = 0; I < Args.size(); ++I) {
      WriteUint(Sp + 8 * I, 8, Args[I]);
      if (I < 4) uc_reg_write(Uc_, Registers[I], &Args[I]);
    }
    Sp -= 8;
    WriteUint(Sp, 8, StubBase);
    uc_reg_write(Uc_, UC_X86_REG_RSP, &Sp);
  }
  (void)P;
  Entry = Function;
  // Poison the non-volatile registers so that a callee that loses one is seen.
  std::vector<uint64_t> Before;
  uint64_t Poison = 0x5A5A0000;
  for (int R : NonVolatile(Arch_)) {
    uint64_t V = Poison++;
    uc_reg_write(Uc_, R, &V);
    Before.push_back(V);
  }
  ++Depth_;
  struct Leave {
    unsigned& D;
    ~Leave() { --D; }
  } L{Depth_};
  Run(Entry);
  uint64_t Result = 0;
  uc_reg_read(Uc_, Arch_ == GuestArch::IA32 ? UC_X86_REG_EAX : UC_X86_REG_RAX, &Result);
  if (Arch_ == GuestArch::IA32) Result = uint32_t(Result);
  for (size_t I = 0; I < Before.size(); ++I) {
    uint64_t V = 0;
    uc_reg_read(Uc_, NonVolatile(Arch_)[I], &V);
    if (Arch_ == GuestArch::IA32) V = uint32_t(V);
    if (V != Before[I])
      FailAt(Function, std::string("the function returned without preserving ") + RegisterName(NonVolatile(Arch_)[I]) +
                           ", which its calling convention keeps");
  }
  if (this->Sp() != Sp + P)
    FailAt(Function, "the function returned with the stack pointer moved by " +
                         std::to_string(int64_t(this->Sp() - (Sp + P))) +
                         " bytes: it does not follow the firmware calling convention");
  Check(uc_context_restore(Uc_, Saved), "restore context");
  return Result;
}

void GuestMachine::Run(uint64_t Pc) {
  for (;;) {
    Stop_ = Stop::None;
    Pending_ = nullptr;
    uc_err E = uc_emu_start(Uc_, Pc, NeverReached, 0, 0);
    RestoreUnstored();
    if (Pending_) std::rethrow_exception(Pending_);
    if (Stop_ == Stop::Stub) {
      uint64_t Index = StopAddress_ - StubBase;
      if (Index == 0) return;
      if (Index >= Stubs_.size()) Fail("a call reached " + Hex(StopAddress_) + ", which is no function");
      uint64_t Result = Stubs_[Index].second(StubCall(*this));
      // Return to the caller as its `ret` would; IA32 callers pop their own arguments.
      uint64_t Sp = this->Sp();
      uint64_t Back = ReadPointer(Sp);
      Sp += PointerSize();
      if (Arch_ == GuestArch::IA32) {
        // Statuses come back at the image's width: the error bit moves from bit 63 to bit 31.
        if (Result >> 63) Result = (Result & 0x7FFFFFFFu) | 0x80000000u;
        uint64_t Eax = uint32_t(Result);
        uc_reg_write(Uc_, UC_X86_REG_EAX, &Eax);
        uc_reg_write(Uc_, UC_X86_REG_ESP, &Sp);
      } else {
        uc_reg_write(Uc_, UC_X86_REG_RAX, &Result);
        uc_reg_write(Uc_, UC_X86_REG_RSP, &Sp);
      }
      Pc = Back;
      continue;
    }
    if (Stop_ == Stop::Fault) Fail(Fault_);
    if (E == UC_ERR_INSN_INVALID) Fail("an invalid instruction");
    if (E != UC_ERR_OK) Fail(std::string("the CPU stopped: ") + uc_strerror(E));
    Fail("the CPU stopped without returning");
  }
}

// A store into an image: into its code it is a defect; into its data it lands, and when it must
// not stick (flash) the old bytes come back before anything reads them.
void GuestMachine::OnImageWrite(uint64_t Address, int Size, int64_t Value) {
  const GuestImage* I = ImageAt(Address);
  if (I == nullptr) return;
  for (const auto& [Start, End] : I->Code)
    if (Address < End && Address + Size > Start) {
      Fault_ = "a write into the code of " + I->Name + " at +" + Hex(Address - I->Base);
      Stop_ = Stop::Fault;
      uc_emu_stop(Uc_);
      return;
    }
  try {
    uint64_t Masked = Size == 8 ? uint64_t(Value) : uint64_t(Value) & ((uint64_t(1) << (8 * Size)) - 1);
    if (ImageStore_(Address, unsigned(Size), Masked)) return;
    std::vector<uint8_t> Old(Size);
    Read(Address, Old.data(), Old.size());
    Unstored_.push_back({Address, std::move(Old)});
  } catch (...) {
    Keep(std::current_exception());
  }
}

void GuestMachine::RestoreUnstored() {
  // Newest first, so that the oldest bytes, what flash holds, are what remains.
  for (auto It = Unstored_.rbegin(); It != Unstored_.rend(); ++It) uc_mem_write(Uc_, It->first, It->second.data(), It->second.size());
  Unstored_.clear();
}

void GuestMachine::OnInterrupt(uint32_t Number) {
  if (Number == 3) {
    uint64_t At = Pc() - 1;  // past the int3
    if (At >= StubBase && At < StubBase + StubSize) {
      Stop_ = Stop::Stub;
      StopAddress_ = At;
      uc_emu_stop(Uc_);
      return;
    }
  }
  Fault_ = "interrupt " + std::to_string(Number) + ", which nothing here handles";
  Stop_ = Stop::Fault;
  uc_emu_stop(Uc_);
}

bool GuestMachine::OnInvalidMemory(int Type, uint64_t Address, int Size, int64_t) {
  bool Fetch = Type == UC_MEM_FETCH_UNMAPPED || Type == UC_MEM_FETCH_PROT;
  bool Write = Type == UC_MEM_WRITE_UNMAPPED || Type == UC_MEM_WRITE_PROT;
  if (Fetch)
    Fault_ = "a fetch outside the image, at " + Where(Address);
  else if (Address >= StackGuard && Address < StackBase)
    Fault_ = "a stack overflow (" + std::string(Write ? "write" : "read") + " at " + Hex(Address) + ")";
  else
    Fault_ = "a " + std::to_string(Size * 8) + "-bit " + (Write ? "write to " : "read of ") + Hex(Address) +
             ", where nothing is mapped";
  Stop_ = Stop::Fault;
  return false;
}

uint64_t GuestMachine::OnMmioRead(uint64_t Address, unsigned Size) {
  try {
    return Bus_.Read(BusSpace::Mmio, Address, Size * 8);
  } catch (...) {
    Keep(std::current_exception());
    return 0;
  }
}

void GuestMachine::OnMmioWrite(uint64_t Address, unsigned Size, uint64_t Value) {
  try {
    Bus_.Write(BusSpace::Mmio, Address, Size * 8, Value);
  } catch (...) {
    Keep(std::current_exception());
  }
}

uint32_t GuestMachine::OnPortIn(uint32_t Port, int Size) {
  try {
    return uint32_t(Bus_.Read(BusSpace::Io, Port, Size * 8));
  } catch (...) {
    Keep(std::current_exception());
    return 0;
  }
}

void GuestMachine::OnPortOut(uint32_t Port, int Size, uint32_t Value) {
  try {
    Bus_.Write(BusSpace::Io, Port, Size * 8, Value);
  } catch (...) {
    Keep(std::current_exception());
  }
}

}  // namespace emu
