// Calls between the emulator and an image: into an image by its calling convention, and from an
// image to the emulator's stubs, with the convention's rules checked on the way back.
#include "image/GuestMachine.h"

#include <string>
#include <vector>

#include "core/Defect.h"
#include "core/Format.h"
#include "image/CpuHooks.h"
#include "image/GuestAddressSpace.h"

namespace emu {

using namespace guest;

namespace {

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

void guest::HookInterrupt(uc_engine*, uint32_t Number, void* M) { static_cast<GuestMachine*>(M)->OnInterrupt(Number); }

uint64_t StubCall::Arg(unsigned Index) const { return M_.StubArg(Index); }

uint64_t GuestMachine::AddStub(std::string Name, StubHandler Handler, bool Wide) {
  if (Stubs_.size() == StubSize) RaiseDefect("image mode: out of stubs");
  Stubs_.push_back({std::move(Name), std::move(Handler), Wide});
  return StubBase + Stubs_.size() - 1;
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
    FaultPc_ = 0;
    Pending_ = nullptr;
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
        } else {
          Result = NarrowStatus(Result, Arch_);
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

}  // namespace emu
