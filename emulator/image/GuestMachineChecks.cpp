// The machine's side of image mode's own sanitizer (GuestChecks.h): what the CPU's hooks hand it,
// and the stores the emulator makes into a PEI image on the image's behalf.
#include <unicorn/unicorn.h>

#include <algorithm>

#include "core/Format.h"
#include "image/CpuHooks.h"
#include "image/GuestAddressSpace.h"
#include "image/GuestMachine.h"
#include "image/InstructionDecoder.h"

namespace emu {

using namespace guest;

namespace {

void HookAccess(uc_engine*, uc_mem_type Type, uint64_t Address, int Size, int64_t, void* M) {
  static_cast<GuestMachine*>(M)->OnAccess(Type, Address, Size);
}
constexpr int AccessHookTypes = UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;

void HookBlock(uc_engine*, uint64_t Address, uint32_t Size, void* M) {
  static_cast<GuestMachine*>(M)->OnBlock(Address, Size);
}

}  // namespace

// Every access an X64 image makes outside its own sections and its stack is judged (host memory
// outside the register window); an IA32 image's only where the emulator's objects lie, as the rest
// of its guest is its own or unmapped. Every block of code counts against the call's budget.
void GuestMachine::AddCheckHooks() {
  if (!Checks_.Enabled()) return;
  uc_hook H;
  if (Arch_ == GuestArch::IA32)
    Check(uc_hook_add(Uc_, &H, AccessHookTypes, reinterpret_cast<void*>(&HookAccess), this, ArenaBase,
                      ArenaBase + ArenaSize - 1),
          "hook");
  else
    CoverAccessHooks();
  Check(uc_hook_add(Uc_, &H, UC_HOOK_BLOCK, reinterpret_cast<void*>(&HookBlock), this, 1, 0), "hook");
}

// The X64 access hooks span the gaps between what the image may always touch: the stack, the images
// and the register window. Most of an image's accesses fall in the first two and so never call
// back; laid again whenever an image is loaded.
void GuestMachine::CoverAccessHooks() {
  if (Arch_ != GuestArch::X64 || !Checks_.Enabled()) return;
  for (size_t H : AccessHooks_) Check(uc_hook_del(Uc_, H), "unhook");
  AccessHooks_.clear();
  std::vector<std::pair<uint64_t, uint64_t>> Own = {{StackBase_, StackBase_ + StackSize_},
                                                    {RegisterWindowBase, RegisterWindowBase + RegisterWindowSize}};
  for (const GuestImage& I : Images_) Own.push_back({I.Start, I.End});
  std::sort(Own.begin(), Own.end());
  uint64_t From = 0;
  auto Cover = [&](uint64_t To) {  // [From, To), To == 0 meaning the top of memory
    if (To != 0 && To <= From) return;
    uc_hook H;
    Check(uc_hook_add(Uc_, &H, AccessHookTypes, reinterpret_cast<void*>(&HookAccess), this, From, To - 1), "hook");
    AccessHooks_.push_back(H);
  };
  for (const auto& [Start, End] : Own) {
    Cover(Start);
    From = std::max(From, End);
  }
  Cover(0);
}

// X64 guest memory is host memory at the same address, and a faulty access lands where the host's
// sanitizer would object: its bytes are kept and put back without the sanitizer's checks.
__attribute__((no_sanitize("address"))) void CopyUnchecked(void* To, const void* From, size_t Size) {
  auto* T = static_cast<volatile uint8_t*>(To);
  auto* F = static_cast<const volatile uint8_t*>(From);
  for (size_t I = 0; I < Size; ++I) T[I] = F[I];
}

// An access outside the image's own memory and its stack, judged: any access while the stack
// pointer lies below the stack's limit, or to memory the image was not given, is a fault.
void GuestMachine::OnAccess(int Type, uint64_t Address, int Size) {
  uint64_t StackPointer = Sp();
  if (StackPointer >= StackBase_ && Checks_.Allows(Address, unsigned(Size))) {
    if (Type != UC_MEM_WRITE && Arch_ == GuestArch::X64) Checks_.SawRead(Address, unsigned(Size));
    return;
  }
  if (!Checks_.Enabled()) return;
  OnFaultyAccess(Type == UC_MEM_WRITE, Address, Size, StackPointer);
}

// A faulty write still lands before the CPU stops (the hook sees it first), so its old bytes are
// kept and put back.
__attribute__((noinline)) void GuestMachine::OnFaultyAccess(bool Write, uint64_t Address, int Size, uint64_t StackPointer) {
  if (Write) {
    std::vector<uint8_t> Old(Size);
    if (Arch_ == GuestArch::IA32) {
      Read(Address, Old.data(), Old.size());
      Unstored_.push_back({Address, std::move(Old)});
    } else {
      // Only memory the machine has mapped holds bytes; a write anywhere else faults before it lands.
      auto It = Mapped_.upper_bound(Address);
      bool Guard = Address >= StackGuard_ && Address < StackBase_;
      if (It != Mapped_.begin() && Address + Size <= std::prev(It)->second && !Guard) {
        CopyUnchecked(Old.data(), reinterpret_cast<const void*>(Address), Old.size());
        Unstored_.push_back({Address, std::move(Old)});
      }
    }
  }
  if (Stop_ == Stop::Fault) return;  // the first fault is the one reported
  Fault_ = Checks_.Describe(Address, unsigned(Size), Write, StackPointer, StackBase_);
  FaultPc_ = Pc();
  Stop_ = Stop::Fault;
  uc_emu_stop(Uc_);
}

void GuestMachine::OnBlock(uint64_t Address, uint32_t Size) {
  LastBlock_ = Address;
  if (Checks_.Spend(InstructionsIn(Address, Size)) || Stop_ == Stop::Fault) return;
  Fault_ = "the call ran past its budget of " + std::to_string(Checks_.Budget()) +
           " instructions without returning: it loops here";
  FaultPc_ = Address;
  Stop_ = Stop::Fault;
  uc_emu_stop(Uc_);
}

// How many instructions the block of code at Address holds, decoded once and remembered.
unsigned GuestMachine::InstructionsIn(uint64_t Address, uint32_t Size) {
  if (BlockCounts_.empty()) BlockCounts_.resize(4096);
  BlockCount& Known = BlockCounts_[(Address ^ (Address >> 12)) % BlockCounts_.size()];
  if (Known.Address == Address && Known.Size == Size) return Known.Count;
  return CountInstructions(Known, Address, Size);
}

// Apart, so that the common case above has no frame for the host's sanitizer to poison.
__attribute__((noinline)) unsigned GuestMachine::CountInstructions(BlockCount& Known, uint64_t Address, uint32_t Size) {
  if (Counter_ == nullptr) Counter_ = std::make_unique<InstructionDecoder>(Arch_);
  std::vector<uint8_t> Code(Size);
  if (uc_mem_read(Uc_, Address, Code.data(), Code.size()) != UC_ERR_OK) return 1;
  Known = {Address, Size, Counter_->Count(Code.data(), Code.size(), Address)};
  return Known.Count;
}

// Faults the CPU's invalid-memory hook reports before the machine maps host memory or calls a
// host function: "" when none.
std::string GuestMachine::RefuseAccess(int Type, uint64_t Address, int Size) {
  if (!Checks_.Enabled()) return "";
  bool Write = Type == UC_MEM_WRITE_UNMAPPED || Type == UC_MEM_WRITE_PROT;
  if (Sp() < StackBase_)
    return "a stack overflow: the stack pointer lies " + Hex(StackBase_ - Sp()) + " bytes below the stack's limit (a " +
           std::to_string(Size) + "-byte " + (Type == UC_MEM_FETCH_UNMAPPED ? "fetch" : Write ? "write" : "read") +
           " at " + Hex(Address) + ")";
  if (Arch_ != GuestArch::X64) return "";
  if (Type == UC_MEM_FETCH_UNMAPPED && Checks_.Executable(Address) && !Checks_.Published(Address)) {
    // Named after the block of the image that made the call (or jump): the host function is none of
    // its own.
    FaultPc_ = LastBlock_;
    return "a call to host code at " + Hex(Address) +
           ", which was never published to it (no table or interface it was handed holds that address)";
  }
  if ((Type == UC_MEM_READ_UNMAPPED || Type == UC_MEM_WRITE_UNMAPPED) && GuestChecks::InSanitizerShadow(Address))
    return "a " + std::to_string(Size) + "-byte " + (Write ? "write" : "read") + " at " + Hex(Address) +
           ", the host sanitizer's shadow: memory nobody handed out";
  return "";
}

// A store the emulator makes into a PEI image for the image (a service's result, a buffer carried
// back) is the same defect as the image's own store: the image may run in place from flash. A write
// that leaves the bytes as they were changes nothing there.
void GuestMachine::CheckImageStore(uint64_t Address, const void* Bytes, size_t Size) {
  const GuestImage* I = ImageAt(Address);
  if (I == nullptr || !Checks_.Enabled()) return;
  std::vector<uint8_t> Now(Size);
  if (uc_mem_read(Uc_, Address, Now.data(), Size) != UC_ERR_OK) return;
  auto* New = static_cast<const uint8_t*>(Bytes);
  size_t First = size_t(std::mismatch(Now.begin(), Now.end(), New).first - Now.begin());
  if (First == Size) return;
  std::string By = RunningStub_ != nullptr ? *RunningStub_ : std::string("the emulator");
  FailAt(RunningStub_ != nullptr ? ReadPointer(Sp()) : Pc(),
         I->Name + " stored into its own image at offset " + Hex(Address + First - I->Base) +
             "; a PEI module runs in place from flash, where its globals are read-only (" + By +
             " wrote its result there on the module's behalf)");
}

}  // namespace emu
