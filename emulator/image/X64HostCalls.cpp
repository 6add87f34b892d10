// Calls between host code and an X64 image, both ways.
#include "image/GuestMachine.h"

#include <signal.h>
#include <ucontext.h>

#include "Uefi/UefiTypes.h"
#include "core/Defect.h"
#include "image/CpuHooks.h"

namespace emu {

using namespace guest;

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

void guest::EnterHostCallTrap(GuestMachine* M) {
  if (TrapMachine != nullptr) RaiseDefect("image mode: a second X64 machine while one is running");
  TrapMachine = M;
  struct sigaction A {};
  A.sa_sigaction = OnHostFault;
  A.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&A.sa_mask);
  sigaction(SIGSEGV, &A, &PreviousSegv);
}

void guest::LeaveHostCallTrap(GuestMachine* M) {
  if (TrapMachine != M) return;
  TrapMachine = nullptr;
  sigaction(SIGSEGV, &PreviousSegv, nullptr);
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

}  // namespace emu
