// The guest machine's CPU: its address space and hooks, and how a defect names where it stopped.
#include "image/GuestMachine.h"

#include <sys/mman.h>

#include "core/Defect.h"
#include "core/Format.h"
#include "image/CpuHooks.h"
#include "image/GuestAddressSpace.h"
#include "image/InstructionDecoder.h"

namespace emu {

using namespace guest;

// Turns a Unicorn error into a defect; What names the step that failed.
void guest::Check(uc_err E, const char* What) {
  if (E != UC_ERR_OK) RaiseDefect(std::string("emulated CPU: ") + What + ": " + uc_strerror(E));
}

GuestMachine::GuestMachine(GuestArch Arch, RegisterBus& Bus, std::function<const std::string&()> CurrentModule,
                           std::function<bool(uint64_t, unsigned, uint64_t)> ImageStore, const RunOptions& Options)
    : Arch_(Arch), Bus_(Bus), CurrentModule_(std::move(CurrentModule)), ImageStore_(std::move(ImageStore)),
      ArenaNext_(ArenaBase), ImageNext_(ImagesBase), UnmappedNext_(UnmappedBase),
      Checks_(Options.ImageChecks, Options.ImageBudget), Coverage_(Options.CoverageDir) {
  Check(uc_open(UC_ARCH_X86, Arch == GuestArch::IA32 ? UC_MODE_32 : UC_MODE_64, &Uc_), "open");
  Check(uc_mem_map(Uc_, StubBase, StubSize, UC_PROT_READ | UC_PROT_EXEC), "map stubs");
  // Filling the page with int3 makes each byte a stub of its own. A call to StubBase + 5 traps
  // with the program counter one further on, and OnInterrupt subtracts that one to find stub 5.
  std::vector<uint8_t> Int3(StubSize, 0xCC);
  Check(uc_mem_write(Uc_, StubBase, Int3.data(), Int3.size()), "fill stubs");
  Check(uc_mem_map(Uc_, ArenaBase, ArenaSize, UC_PROT_READ | UC_PROT_WRITE), "map arena");
  if (Arch == GuestArch::IA32) {
    // The guard page of the IA32 stack is simply left out of the mapping: 0x7FF000 plus one page
    // is 0x800000, where the stack starts.
    StackGuard_ = StackGuard, StackBase_ = StackBase, StackSize_ = StackSize;
    Check(uc_mem_map(Uc_, StackBase_, StackSize_, UC_PROT_READ | UC_PROT_WRITE), "map stack");
  } else {
    // The stack is host memory too (host services are handed pointers into it), with a page
    // below that neither side may touch.
    void* Host = mmap(nullptr, X64StackSize + Page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Host == MAP_FAILED) RaiseDefect("image mode: no host memory for the X64 stack");
    // Recorded with the guard page included, so the destructor unmaps the whole reservation.
    HostMappings_.push_back({Host, X64StackSize + Page});
    StackGuard_ = reinterpret_cast<uint64_t>(Host);
    StackBase_ = StackGuard_ + Page, StackSize_ = X64StackSize;
    // The reservation starts out inaccessible, and only the part above the guard is opened, so
    // host code that runs off the stack faults as well.
    if (mprotect(reinterpret_cast<void*>(StackBase_), StackSize_, PROT_READ | PROT_WRITE) != 0)
      RaiseDefect("image mode: cannot make the X64 stack writable");
    // Guest and host address are the same here, so a pointer into the stack means the same on both
    // sides.
    Check(uc_mem_map_ptr(Uc_, StackBase_, StackSize_, UC_PROT_READ | UC_PROT_WRITE, reinterpret_cast<void*>(StackBase_)),
          "map stack");
    Mapped_[StackGuard_] = StackBase_ + StackSize_;  // the guard is never mapped on demand
    // The fixed guest ranges are entered like the stack, as start and end, so that they too count
    // as mapped.
    Mapped_[ArenaBase] = ArenaBase + ArenaSize;
    Mapped_[StubBase] = StubBase + StubSize;
    Mapped_[RegisterWindowBase] = RegisterWindowBase + RegisterWindowSize;
    EnterHostCallTrap(this);
  }
  Check(uc_mmio_map(Uc_, RegisterWindowBase, RegisterWindowSize, HookMmioRead, this, HookMmioWrite, this),
        "map register window");
  // Extra carries the instruction for UC_HOOK_INSN, which Unicorn takes as a trailing argument;
  // the other hooks leave it at -1 and pass none.
  auto Add = [&](int Type, void* Callback, uint64_t Begin, uint64_t End, int Extra = -1) {
    uc_hook H;
    uc_err E = Extra < 0 ? uc_hook_add(Uc_, &H, Type, Callback, this, Begin, End)
                         : uc_hook_add(Uc_, &H, Type, Callback, this, Begin, End, Extra);
    Check(E, "hook");
  };
  // A begin above the end, here 1 and 0, is Unicorn's way to hook every address.
  Add(UC_HOOK_INTR, reinterpret_cast<void*>(&HookInterrupt), 1, 0);
  Add(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&HookInvalid), 1, 0);
  Add(UC_HOOK_INSN, reinterpret_cast<void*>(&HookIn), 1, 0, UC_X86_INS_IN);
  Add(UC_HOOK_INSN, reinterpret_cast<void*>(&HookOut), 1, 0, UC_X86_INS_OUT);
  // An X64 machine sets no arena, so its bounds stay at zero, InArena is false for every address,
  // and accesses are judged by the pools.
  if (Arch == GuestArch::IA32) Checks_.SetArena(ArenaBase, ArenaSize);
  AddCheckHooks();
  AddCoverageHook();
  // Stub 0 is where calls into images return to.
  AddStub("return from an image", [](const StubCall&) -> uint64_t { return 0; });
}

GuestMachine::~GuestMachine() {
  Coverage_.Write();
  // The engine is closed before the host memory goes, because it maps the X64 stack by pointer.
  if (Uc_ != nullptr) uc_close(Uc_);
  for (auto [Address, Size] : HostMappings_) munmap(Address, Size);
  LeaveHostCallTrap(this);
}

// On x86 the limit is the table's size in bytes less one: 256 IA32 gates of 8 bytes give 0x7FF.
void GuestMachine::SetInterruptTable(uint64_t Base, uint32_t Limit) {
  uc_x86_mmr Idtr{};
  Idtr.base = Base;
  Idtr.limit = Limit;
  Check(uc_reg_write(Uc_, UC_X86_REG_IDTR, &Idtr), "set IDTR");
}

const GuestImage* GuestMachine::ImageAt(uint64_t Address) const {
  for (const auto& I : Images_)
    if (Address >= I.Start && Address < I.End) return &I;
  return nullptr;
}

std::string GuestMachine::Where(uint64_t Address) const {
  // The offset counts from the image's base, not from Start. An address in no image is named after
  // its stub, or else given as a bare number.
  if (const GuestImage* I = ImageAt(Address)) return I->Name + "+" + Hex(Address - I->Base);
  if (Address >= StubBase && Address < StubBase + Stubs_.size()) return "stub of " + Stubs_[Address - StubBase].Name;
  return Hex(Address);
}

uint64_t GuestMachine::Pc() {
  uint64_t V = 0;
  uc_reg_read(Uc_, Arch_ == GuestArch::IA32 ? UC_X86_REG_EIP : UC_X86_REG_RIP, &V);
  // On IA32 only the low 32 bits are the register.
  return Arch_ == GuestArch::IA32 ? uint32_t(V) : V;
}

uint64_t GuestMachine::Sp() {
  uint64_t V = 0;
  uc_reg_read(Uc_, Arch_ == GuestArch::IA32 ? UC_X86_REG_ESP : UC_X86_REG_RSP, &V);
  return Arch_ == GuestArch::IA32 ? uint32_t(V) : V;
}

void GuestMachine::Fail(const std::string& What) { FailAt(Pc(), What); }

// Blames the module that is running now, which may differ from the image Address lies in; an empty
// name stands for the platform.
void GuestMachine::FailAt(uint64_t Address, const std::string& What) {
  std::string Module = CurrentModule_();
  RaiseDefect((Module.empty() ? std::string("the platform") : Module) + " (image mode, at " + Where(Address) + "): " + What);
}

// Holds an exception raised inside a Unicorn callback, since it must not unwind through the
// engine's C frames. Run throws it again once uc_emu_start has returned, before it looks at Stop_.
void GuestMachine::Keep(std::exception_ptr E) {
  // The first exception wins; later ones may only follow from it.
  if (!Pending_) Pending_ = E;
  Stop_ = Stop::Fault;
  uc_emu_stop(Uc_);
}

}  // namespace emu
