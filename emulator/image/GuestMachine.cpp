#include "image/GuestMachine.h"

#include <unicorn/unicorn.h>

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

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
constexpr uint64_t X64StackSize = 0x00020000;  // what DXE cores give their drivers, 128 KiB
constexpr uint64_t ImagesBase = 0x01000000, ImagesSize = 0x01000000;
constexpr uint64_t UnmappedBase = 0x0A000000, UnmappedSize = 0x01000000;  // never mapped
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

static void HookAccess(uc_engine*, uc_mem_type Type, uint64_t Address, int Size, int64_t, void* M) {
  static_cast<GuestMachine*>(M)->OnAccess(Type, Address, Size);
}
static void HookBlock(uc_engine*, uint64_t Address, uint32_t, void* M) { static_cast<GuestMachine*>(M)->OnBlock(Address); }

// Every access an X64 image makes is judged (host memory outside the register window); an IA32
// image's only where the emulator's objects lie, as the rest of its guest is its own or unmapped.
// Every block of code counts against the call's budget.
void GuestMachine::AddCheckHooks() {
  if (!Checks_.Enabled()) return;
  uc_hook H;
  const int Access = UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
  if (Arch_ == GuestArch::IA32) {
    Check(uc_hook_add(Uc_, &H, Access, reinterpret_cast<void*>(&HookAccess), this, ArenaBase, ArenaBase + ArenaSize - 1), "hook");
  } else {
    Check(uc_hook_add(Uc_, &H, Access, reinterpret_cast<void*>(&HookAccess), this, 0, RegisterWindowBase - 1), "hook");
    Check(uc_hook_add(Uc_, &H, Access, reinterpret_cast<void*>(&HookAccess), this, RegisterWindowBase + RegisterWindowSize,
                      ~uint64_t(0)),
          "hook");
  }
  Check(uc_hook_add(Uc_, &H, UC_HOOK_BLOCK, reinterpret_cast<void*>(&HookBlock), this, 1, 0), "hook");
}

void EnterHostCallTrap(GuestMachine* M);
void LeaveHostCallTrap(GuestMachine* M);

uint64_t StubCall::Arg(unsigned Index) const { return M_.StubArg(Index); }

GuestMachine::GuestMachine(GuestArch Arch, RegisterBus& Bus, std::function<const std::string&()> CurrentModule,
                           std::function<bool(uint64_t, unsigned, uint64_t)> ImageStore)
    : Arch_(Arch), Bus_(Bus), CurrentModule_(std::move(CurrentModule)), ImageStore_(std::move(ImageStore)),
      ArenaNext_(ArenaBase), ImageNext_(ImagesBase), UnmappedNext_(UnmappedBase) {
  Check(uc_open(UC_ARCH_X86, Arch == GuestArch::IA32 ? UC_MODE_32 : UC_MODE_64, &Uc_), "open");
  Check(uc_mem_map(Uc_, StubBase, StubSize, UC_PROT_READ | UC_PROT_EXEC), "map stubs");
  std::vector<uint8_t> Int3(StubSize, 0xCC);
  Check(uc_mem_write(Uc_, StubBase, Int3.data(), Int3.size()), "fill stubs");
  Check(uc_mem_map(Uc_, ArenaBase, ArenaSize, UC_PROT_READ | UC_PROT_WRITE), "map arena");
  if (Arch == GuestArch::IA32) {
    StackGuard_ = StackGuard, StackBase_ = StackBase, StackSize_ = StackSize;
    Check(uc_mem_map(Uc_, StackBase_, StackSize_, UC_PROT_READ | UC_PROT_WRITE), "map stack");
  } else {
    // The stack is host memory too (host services are handed pointers into it), with a page
    // below that neither side may touch.
    void* Host = mmap(nullptr, X64StackSize + Page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Host == MAP_FAILED) RaiseDefect("image mode: no host memory for the X64 stack");
    HostMappings_.push_back({Host, X64StackSize + Page});
    StackGuard_ = reinterpret_cast<uint64_t>(Host);
    StackBase_ = StackGuard_ + Page, StackSize_ = X64StackSize;
    if (mprotect(reinterpret_cast<void*>(StackBase_), StackSize_, PROT_READ | PROT_WRITE) != 0)
      RaiseDefect("image mode: cannot make the X64 stack writable");
    Check(uc_mem_map_ptr(Uc_, StackBase_, StackSize_, UC_PROT_READ | UC_PROT_WRITE, reinterpret_cast<void*>(StackBase_)),
          "map stack");
    Mapped_[StackGuard_] = StackBase_ + StackSize_;  // the guard is never mapped on demand
    Mapped_[ArenaBase] = ArenaBase + ArenaSize;
    Mapped_[StubBase] = StubBase + StubSize;
    Mapped_[RegisterWindowBase] = RegisterWindowBase + RegisterWindowSize;
    EnterHostCallTrap(this);
  }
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
  if (Arch == GuestArch::IA32) Checks_.SetArena(ArenaBase, ArenaSize);
  AddCheckHooks();
  // Stub 0 is where calls into images return to.
  AddStub("return from an image", [](const StubCall&) -> uint64_t { return 0; });
}

GuestMachine::~GuestMachine() {
  if (Uc_ != nullptr) uc_close(Uc_);
  for (auto [Address, Size] : HostMappings_) munmap(Address, Size);
  LeaveHostCallTrap(this);
}

// ---- X64: host code calling into an image ----
//
// An X64 image's bytes are host memory without execute permission, so host code that calls a
// function pointer into an image (a double calling a protocol the image installed, a test calling
// it) faults on the first instruction. The fault handler sends the host to HostCallsImage with
// the caller's registers and stack untouched, which is exactly a call to it with the same
// arguments; it runs the function on the emulated CPU and returns its result.

namespace {

GuestMachine* TrapMachine = nullptr;
uint64_t TrappedTarget = 0;
struct sigaction PreviousSegv;

using HostFunction = uint64_t(EFIAPI*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
constexpr unsigned CarriedArguments = 24;

uint64_t EFIAPI HostCallsImage(uint64_t A0, uint64_t A1, uint64_t A2, uint64_t A3, uint64_t A4, uint64_t A5,
                               uint64_t A6, uint64_t A7, uint64_t A8, uint64_t A9, uint64_t A10, uint64_t A11,
                               uint64_t A12, uint64_t A13, uint64_t A14, uint64_t A15) {
  uint64_t Target = TrappedTarget;
  return TrapMachine->Call(Target, {A0, A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11, A12, A13, A14, A15});
}

void OnHostFault(int Signal, siginfo_t* Info, void* Context) {
  auto* U = static_cast<ucontext_t*>(Context);
  uint64_t Rip = uint64_t(U->uc_mcontext.gregs[REG_RIP]);
  if (TrapMachine != nullptr && uint64_t(Info->si_addr) == Rip) {
    const GuestImage* I = TrapMachine->ImageAt(Rip);
    if (I != nullptr) {
      TrappedTarget = Rip;
      U->uc_mcontext.gregs[REG_RIP] = greg_t(reinterpret_cast<uintptr_t>(&HostCallsImage));
      return;
    }
  }
  // Not a call into an image: the fault is the host's own, for whoever handled it before.
  sigaction(Signal, &PreviousSegv, nullptr);
}

}  // namespace

void EnterHostCallTrap(GuestMachine* M) {
  if (TrapMachine != nullptr) RaiseDefect("image mode: a second X64 machine while one is running");
  TrapMachine = M;
  struct sigaction A {};
  A.sa_sigaction = OnHostFault;
  A.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&A.sa_mask);
  sigaction(SIGSEGV, &A, &PreviousSegv);
}

void LeaveHostCallTrap(GuestMachine* M) {
  if (TrapMachine != M) return;
  TrapMachine = nullptr;
  sigaction(SIGSEGV, &PreviousSegv, nullptr);
}

uint64_t GuestMachine::Allocate(size_t Size, size_t Align) {
  // Sixteen bytes of red zone before each object: an image reading past one is seen.
  uint64_t At = AlignUp(ArenaNext_ + 16, Align);
  if (At + Size > ArenaBase + ArenaSize) RaiseDefect("image mode: the guest arena is full");
  ArenaNext_ = At + Size;
  Checks_.AddObject(At, Size);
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
  if (Arch_ == GuestArch::IA32) CheckImageStore(Address, Bytes, Size);
  // The X64 stack is host memory that holds no code: written in place, it costs the CPU no
  // invalidation of translated code, as a write through the emulator would.
  if (Arch_ == GuestArch::X64 && Address >= StackBase_ && Address + Size <= StackBase_ + StackSize_) {
    std::memcpy(reinterpret_cast<void*>(Address), Bytes, Size);
    return;
  }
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

uint64_t GuestMachine::AddStub(std::string Name, StubHandler Handler, bool Wide) {
  if (Stubs_.size() == StubSize) RaiseDefect("image mode: out of stubs");
  Stubs_.push_back({std::move(Name), std::move(Handler), Wide});
  return StubBase + Stubs_.size() - 1;
}

void GuestMachine::ShareHostMemory(void* Host, size_t Size) {
  const uint64_t At = reinterpret_cast<uint64_t>(Host);
  if (Arch_ != GuestArch::IA32) RaiseDefect("image mode: X64 images see host memory at its own address");
  if ((At & (Page - 1)) != 0 || (Size & (Page - 1)) != 0) RaiseDefect("image mode: shared host memory must be whole pages");
  auto Overlaps = [&](uint64_t Base, uint64_t Length) { return At < Base + Length && Base < At + Size; };
  if (At + Size > RegisterWindowBase || Overlaps(0, ImagesBase + ImagesSize) || Overlaps(UnmappedBase, UnmappedSize))
    RaiseDefect("image mode: host memory at " + Hex(At) + " cannot be shared: the IA32 guest uses that address");
  Check(uc_mem_map_ptr(Uc_, At, Size, UC_PROT_READ | UC_PROT_WRITE, Host), "map shared memory");
}

uint64_t GuestMachine::UnmappedAddress() {
  if (UnmappedNext_ >= UnmappedBase + UnmappedSize) RaiseDefect("image mode: out of unmapped addresses");
  uint64_t At = UnmappedNext_;
  UnmappedNext_ += 16;
  return At;
}

void GuestMachine::SetInterruptTable(uint64_t Base, uint32_t Limit) {
  uc_x86_mmr Idtr{};
  Idtr.base = Base;
  Idtr.limit = Limit;
  Check(uc_reg_write(Uc_, UC_X86_REG_IDTR, &Idtr), "set IDTR");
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
  WatchExchanges(I);
  Images_.push_back(I);
  return Images_.back();
}

const GuestImage& GuestMachine::LoadPe(const std::string& Name, const std::vector<uint8_t>& Bytes) {
  if (Arch_ != GuestArch::X64) RaiseDefect(Name + ": a PE32+ image cannot run on the IA32 machine");
  te::PeHeaders P;
  std::string Error = te::ParsePeHeaders(Bytes, P);
  if (!Error.empty()) RaiseDefect(Name + ": " + Error);
  if (P.Machine != te::MachineX64) RaiseDefect(Name + ": a PE image for machine " + Hex(P.Machine) + " cannot run here");
  if (!P.Plus) RaiseDefect(Name + ": not a PE32+ image");
  const uint64_t SizeOfImage = P.SizeOfImage, ImageBase = P.ImageBase;
  const uint64_t RelocRva = P.BaseRelocation.VirtualAddress, RelocSize = P.BaseRelocation.Size;
  if (SizeOfImage == 0 || SizeOfImage > (64u << 20) || P.SizeOfHeaders > SizeOfImage || P.SizeOfHeaders > Bytes.size() ||
      P.SectionTable + uint64_t(P.NumberOfSections) * sizeof(te::SectionHeader) > Bytes.size())
    RaiseDefect(Name + ": the image's sizes make no sense");
  uint64_t Mapped = AlignUp(SizeOfImage, Page);
  void* Host = mmap(nullptr, Mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Host == MAP_FAILED) RaiseDefect("image mode: no host memory for " + Name);
  HostMappings_.push_back({Host, Mapped});
  auto* Loaded = static_cast<uint8_t*>(Host);
  GuestImage I;
  I.Name = Name;
  I.Start = I.Base = reinterpret_cast<uint64_t>(Host);
  I.End = I.Start + SizeOfImage;
  I.Entry = I.Base + P.AddressOfEntryPoint;
  std::memcpy(Loaded, Bytes.data(), P.SizeOfHeaders);
  for (size_t N = 0; N < P.NumberOfSections; ++N) {
    te::SectionHeader S;
    std::memcpy(&S, Bytes.data() + P.SectionTable + N * sizeof(S), sizeof(S));
    uint64_t Copied = std::min(S.VirtualSize, S.SizeOfRawData);
    if (uint64_t(S.VirtualAddress) + std::max<uint64_t>(S.VirtualSize, Copied) > SizeOfImage ||
        uint64_t(S.PointerToRawData) + Copied > Bytes.size())
      RaiseDefect(Name + ": section " + std::to_string(N) + " lies outside the image or the file");
    std::memcpy(Loaded + S.VirtualAddress, Bytes.data() + S.PointerToRawData, Copied);
    if (S.Characteristics & 0x20000000)  // IMAGE_SCN_MEM_EXECUTE
      I.Code.push_back({I.Base + S.VirtualAddress, I.Base + S.VirtualAddress + S.VirtualSize});
  }
  uint64_t Delta = I.Base - ImageBase;
  for (uint64_t Block = RelocRva; Block + 8 <= RelocRva + RelocSize;) {
    if (Block + 8 > SizeOfImage) RaiseDefect(Name + ": a relocation block lies outside the image");
    uint32_t Page, BlockSize;
    std::memcpy(&Page, Loaded + Block, 4);
    std::memcpy(&BlockSize, Loaded + Block + 4, 4);
    if (BlockSize < 8 || Block + BlockSize > SizeOfImage) RaiseDefect(Name + ": a relocation block of a bad size");
    for (uint64_t E = Block + 8; E + 2 <= Block + BlockSize; E += 2) {
      uint16_t Entry16;
      std::memcpy(&Entry16, Loaded + E, 2);
      unsigned Type = Entry16 >> 12;
      uint64_t At = Page + (Entry16 & 0xFFF);
      if (Type == 0) continue;
      if (Type != 10) RaiseDefect(Name + ": relocation type " + std::to_string(Type) + " at RVA " + Hex(At) + " cannot be applied");
      if (At + 8 > SizeOfImage) RaiseDefect(Name + ": relocation at RVA " + Hex(At) + " lies outside the image");
      uint64_t V;
      std::memcpy(&V, Loaded + At, 8);
      V += Delta;
      std::memcpy(Loaded + At, &V, 8);
    }
    Block += BlockSize;
  }
  Check(uc_mem_map_ptr(Uc_, I.Start, Mapped, UC_PROT_ALL, Host), "map image");
  Mapped_[I.Start] = I.Start + Mapped;
  for (const auto& [Start, End] : I.Code) {
    uc_hook H;
    Check(uc_hook_add(Uc_, &H, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&HookImageWrite), this, Start, End - 1),
          "hook image stores");
  }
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
  if (Address >= StubBase && Address < StubBase + Stubs_.size()) return "stub of " + Stubs_[Address - StubBase].Name;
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

uint64_t GuestMachine::Call(uint64_t Function, const std::vector<uint64_t>& Args, bool Wide) {
  if (Depth_ > 16) Fail("calls between the emulator and images nest too deep");
  uc_context* Saved = nullptr;
  Check(uc_context_alloc(Uc_, &Saved), "context");
  struct Free {
    uc_context* C;
    ~Free() { uc_context_free(C); }
  } F{Saved};
  Check(uc_context_save(Uc_, Saved), "save context");
  // A call from the top starts on a fresh stack; a nested one goes below the caller's frame.
  uint64_t Sp = Depth_ == 0 ? StackBase_ + StackSize_ - 64 : (this->Sp() - 256) & ~uint64_t(15);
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
  if (Depth_ == 0) Checks_.StartCall();
  ++Depth_;
  struct Leave {
    unsigned& D;
    ~Leave() { --D; }
  } L{Depth_};
  Run(Entry);
  uint64_t Result = 0;
  uc_reg_read(Uc_, Arch_ == GuestArch::IA32 ? UC_X86_REG_EAX : UC_X86_REG_RAX, &Result);
  if (Arch_ == GuestArch::IA32) {
    Result = uint32_t(Result);
    if (Wide) {
      uint64_t Edx = 0;
      uc_reg_read(Uc_, UC_X86_REG_EDX, &Edx);
      Result |= uint64_t(uint32_t(Edx)) << 32;
    }
  }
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
    FaultPc_ = 0;
    uc_err E = uc_emu_start(Uc_, Pc, NeverReached, 0, 0);
    RestoreUnstored();
    if (Pending_) std::rethrow_exception(Pending_);
    if (Stop_ == Stop::Stub || Stop_ == Stop::HostCall) {
      // A call the emulator answers: a stub, or (X64) a host function the image called.
      uint64_t Result;
      bool Wide = false;
      if (Stop_ == Stop::HostCall) {
        Result = CallHost(StopAddress_);
      } else {
        uint64_t Index = StopAddress_ - StubBase;
        if (Index == 0) return;
        if (Index >= Stubs_.size()) Fail("a call reached " + Hex(StopAddress_) + ", which is no function");
        Wide = Stubs_[Index].Wide;
        struct Running {
          const std::string*& Stub;
          ~Running() { Stub = nullptr; }
        } R{RunningStub_ = &Stubs_[Index].Name};
        Result = Stubs_[Index].Handler(StubCall(*this));
      }
      // Return to the caller as its `ret` would; IA32 callers pop their own arguments.
      uint64_t Sp = this->Sp();
      uint64_t Back = ReadPointer(Sp);
      Sp += PointerSize();
      if (Arch_ == GuestArch::IA32) {
        // Statuses come back at the image's width: the error bit moves from bit 63 to bit 31.
        // A 64-bit value comes back in EDX:EAX.
        if (Wide) {
          uint64_t Edx = Result >> 32;
          uc_reg_write(Uc_, UC_X86_REG_EDX, &Edx);
        } else if (Result >> 63) {
          Result = (Result & 0x7FFFFFFFu) | 0x80000000u;
        }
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
    if (Stop_ == Stop::Fault) FailAt(FaultPc_ != 0 ? FaultPc_ : this->Pc(), Fault_);
    if (E == UC_ERR_INSN_INVALID) Fail("an invalid instruction");
    if (E != UC_ERR_OK) Fail(std::string("the CPU stopped: ") + uc_strerror(E));
    Fail("the CPU stopped without returning");
  }
}

// A store into an image: into its code it is a defect; into a PEI image's data it is one too
// unless it is a module-global helper's exchange, which lands, and when it must not stick (flash)
// the old bytes come back before anything reads them.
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
  if (Arch_ == GuestArch::IA32 && ExchangeEndsAt_ == 0) {
    Fault_ = I->Name + " stored into its own image at offset " + Hex(Address - I->Base) +
             "; a PEI module runs in place from flash, where its globals are read-only";
    Stop_ = Stop::Fault;
    uc_emu_stop(Uc_);
    return;
  }
  ExchangeEndsAt_ = 0;  // an exchange stores once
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

namespace {

void HookExchangeEnded(uc_engine*, uint64_t, uint32_t, void* M) { static_cast<GuestMachine*>(M)->OnExchangeEnded(); }
// The watch: the machine, and the instruction after the exchange.
void HookExchangeStarts(uc_engine*, uint64_t, uint32_t, void* W) {
  auto* Watch = static_cast<std::pair<GuestMachine*, uint64_t>*>(W);
  Watch->first->OnExchangeStarts(Watch->second);
}

// The length of XCHG r/m, r at Code (32-bit addressing) when its operand is memory, else 0.
size_t ExchangeWithMemoryLength(const uint8_t* Code, size_t Room) {
  size_t I = 0;
  while (I < Room && (Code[I] == 0xF0 || Code[I] == 0x66 || Code[I] == 0x2E || Code[I] == 0x36 || Code[I] == 0x3E ||
                      Code[I] == 0x26 || Code[I] == 0x64 || Code[I] == 0x65))
    ++I;
  if (I + 2 > Room || (Code[I] != 0x86 && Code[I] != 0x87)) return 0;
  uint8_t ModRm = Code[I + 1];
  unsigned Mod = ModRm >> 6, Rm = ModRm & 7;
  if (Mod == 3) return 0;
  size_t Length = I + 2;
  if (Rm == 4) {
    if (Length >= Room) return 0;
    if (Mod == 0 && (Code[Length] & 7) == 5) Length += 4;  // SIB without base: disp32
    ++Length;
  } else if (Mod == 0 && Rm == 5) {
    Length += 4;
  }
  Length += Mod == 1 ? 1 : Mod == 2 ? 4 : 0;
  return Length <= Room ? Length : 0;
}

}  // namespace

// The module-global helpers store with an exchange. Every place in the image's code where an
// exchange with memory could start gets a code hook that marks the next store as the helper's;
// where the bytes are really part of another instruction, the hook never fires. The mark ends
// with the store or at the instruction after the exchange, whichever comes first.
void GuestMachine::WatchExchanges(const GuestImage& Image) {
  for (const auto& [Start, End] : Image.Code) {
    std::vector<uint8_t> Code(End - Start);
    Read(Start, Code.data(), Code.size());
    for (size_t At = 0; At < Code.size(); ++At) {
      size_t Length = ExchangeWithMemoryLength(&Code[At], Code.size() - At);
      if (Length == 0) continue;
      Watches_.push_back({this, Start + At + Length});
      uc_hook H;
      Check(uc_hook_add(Uc_, &H, UC_HOOK_CODE, reinterpret_cast<void*>(&HookExchangeStarts), &Watches_.back(),
                        Start + At, Start + At),
            "hook exchanges");
      Check(uc_hook_add(Uc_, &H, UC_HOOK_CODE, reinterpret_cast<void*>(&HookExchangeEnded), this, Start + At + Length,
                        Start + At + Length),
            "hook exchanges");
    }
  }
}

void GuestMachine::RestoreUnstored() {
  // Newest first, so that the oldest bytes, what flash holds, are what remains.
  for (auto It = Unstored_.rbegin(); It != Unstored_.rend(); ++It) {
    if (Arch_ == GuestArch::X64)
      CopyUnchecked(reinterpret_cast<void*>(It->first), It->second.data(), It->second.size());
    else
      uc_mem_write(Uc_, It->first, It->second.data(), It->second.size());
  }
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

// A call from an X64 image to a host function: the image read its address from a table or an
// interface the host build filled. It runs with the arguments the image passed (Microsoft x64:
// four in registers, the rest above the shadow space; passing more than it takes is harmless in
// that convention) and its result goes back in RAX.
uint64_t GuestMachine::CallHost(uint64_t Function) {
  // The caller keeps RSP 16-byte aligned at the call, so the callee finds it 8 off.
  // The defect names the call's return address, in the image, rather than the host function.
  if ((Sp() & 15) != 8)
    FailAt(ReadPointer(Sp()), "a call to a host service (returning here) with the stack pointer not 16-byte aligned");
  uint64_t A[CarriedArguments] = {};
  for (unsigned I = 0; I < 4; ++I) A[I] = StubArg(I);
  // Stack arguments past the caller's frame may lie beyond the stack's top: they are unused.
  uint64_t Stack = Sp() + 8 + 32;
  for (unsigned I = 4; I < CarriedArguments && Stack + 8 * (I - 4) + 8 <= StackBase_ + StackSize_; ++I)
    A[I] = ReadUint(Stack + 8 * (I - 4), 8);
  // The 32 bytes above the return address are the callee's to use; a caller that keeps anything
  // there (no shadow space) finds it gone, as it would after a real callee.
  const uint8_t Spent[32] = {0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD,
                             0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD};
  Write(Sp() + 8, Spent, sizeof(Spent));
  auto F = reinterpret_cast<HostFunction>(Function);
  return F(A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11], A[12], A[13], A[14], A[15], A[16],
           A[17], A[18], A[19], A[20], A[21], A[22], A[23]);
}

namespace {

struct HostRange {
  uint64_t Start = 0, End = 0;
  bool Read = false, Write = false, Execute = false;
};

// The host's mappings as the kernel lists them. The list is read again whenever it does not
// allow what is asked: the host maps more as it goes, and its allocator commits reserved memory
// by changing permissions.
std::vector<HostRange> ReadHostMappings() {
  std::vector<HostRange> Out;
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    unsigned long long Start = 0, End = 0;
    char Perms[5] = {};
    if (std::sscanf(Line.c_str(), "%llx-%llx %4s", &Start, &End, Perms) != 3) continue;
    Out.push_back({Start, End, Perms[0] == 'r', Perms[1] == 'w', Perms[2] == 'x'});
  }
  return Out;
}

HostRange HostMappingOf(uint64_t Address, const std::function<bool(const HostRange&)>& Enough) {
  static std::vector<HostRange> Known;
  HostRange Found;
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    auto It = std::upper_bound(Known.begin(), Known.end(), Address,
                               [](uint64_t A, const HostRange& R) { return A < R.Start; });
    Found = It != Known.begin() && Address < std::prev(It)->End ? *std::prev(It) : HostRange{};
    if (Enough(Found)) return Found;
    if (Attempt == 0) Known = ReadHostMappings();
  }
  return Found;
}

}  // namespace

// Host memory an X64 image reaches (a service table, a double's interface, a pool block, a
// variable on a host caller's stack) becomes guest memory at the same address, with the host's
// own permissions, in pieces of up to 1 MiB. Host code is never data for an image.
bool GuestMachine::MapHostMemory(uint64_t Address, bool Write) {
  HostRange R = HostMappingOf(Address, [Write](const HostRange& M) { return M.Read && !M.Execute && (M.Write || !Write); });
  if (!R.Read || R.Execute || (Write && !R.Write)) return false;
  uint64_t Start = std::max(R.Start, Address & ~uint64_t(0xFFFFF));
  uint64_t End = std::min(R.End, (Address | 0xFFFFF) + 1);
  auto Next = Mapped_.upper_bound(Address);
  if (Next != Mapped_.end()) End = std::min(End, Next->first);
  if (Next != Mapped_.begin()) {
    auto Before = std::prev(Next);
    if (Before->second > Address) return false;
    Start = std::max(Start, Before->second);
  }
  uint32_t Perms = UC_PROT_READ | (R.Write ? UC_PROT_WRITE : 0);
  if (uc_mem_map_ptr(Uc_, Start, End - Start, Perms, reinterpret_cast<void*>(Start)) != UC_ERR_OK) return false;
  Mapped_[Start] = End;
  return true;
}

bool GuestMachine::OnInvalidMemory(int Type, uint64_t Address, int Size, int64_t) {
  bool Fetch = Type == UC_MEM_FETCH_UNMAPPED || Type == UC_MEM_FETCH_PROT;
  bool Write = Type == UC_MEM_WRITE_UNMAPPED || Type == UC_MEM_WRITE_PROT;
  std::string Refused = RefuseAccess(Type, Address, Size);
  if (!Refused.empty()) {
    Fault_ = Refused;
    Stop_ = Stop::Fault;
    return false;
  }
  if (Arch_ == GuestArch::X64 && Type == UC_MEM_FETCH_UNMAPPED &&
      HostMappingOf(Address, [](const HostRange& M) { return M.Execute; }).Execute) {
    Stop_ = Stop::HostCall;
    StopAddress_ = Address;
    return false;
  }
  if (Arch_ == GuestArch::X64 && (Type == UC_MEM_READ_UNMAPPED || Type == UC_MEM_WRITE_UNMAPPED) &&
      !(Address >= StackGuard_ && Address < StackBase_) && MapHostMemory(Address, Write))
    return true;
  if (Fetch)
    Fault_ = "a fetch outside the image, at " + Where(Address);
  else if (Address >= StackGuard_ && Address < StackBase_)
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
