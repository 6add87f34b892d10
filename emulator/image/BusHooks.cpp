// The register windows and I/O ports: each access goes to the register bus with its width.
#include "image/GuestMachine.h"

#include "bus/RegisterBus.h"
#include "image/CpuHooks.h"
#include "image/GuestAddressSpace.h"

namespace emu {

using namespace guest;

// The emulated CPU passes an offset into the mapped window; adding the base gives the address the
// bus models compare against. M must be the GuestMachine.
uint64_t guest::HookMmioRead(uc_engine*, uint64_t Offset, unsigned Size, void* M) {
  return static_cast<GuestMachine*>(M)->OnBusRead(BusSpace::Mmio, RegisterWindowBase + Offset, Size);
}
void guest::HookMmioWrite(uc_engine*, uint64_t Offset, unsigned Size, uint64_t Value, void* M) {
  static_cast<GuestMachine*>(M)->OnBusWrite(BusSpace::Mmio, RegisterWindowBase + Offset, Size, Value);
}
uint32_t guest::HookIn(uc_engine*, uint32_t Port, int Size, void* M) {
  return uint32_t(static_cast<GuestMachine*>(M)->OnBusRead(BusSpace::Io, Port, unsigned(Size)));
}
void guest::HookOut(uc_engine*, uint32_t Port, int Size, uint32_t Value, void* M) {
  static_cast<GuestMachine*>(M)->OnBusWrite(BusSpace::Io, Port, unsigned(Size), Value);
}

// Sizes arrive in bytes and the bus takes bits, so 4 becomes 32. The exception is caught here
// because it must not unwind through the CPU library's C frames; Keep gets it, and the image reads
// 0.
uint64_t GuestMachine::OnBusRead(BusSpace Space, uint64_t Address, unsigned Bytes) {
  try {
    return Bus_.Read(Space, Address, Bytes * 8);
  } catch (...) {
    Keep(std::current_exception());
    return 0;
  }
}

void GuestMachine::OnBusWrite(BusSpace Space, uint64_t Address, unsigned Bytes, uint64_t Value) {
  try {
    Bus_.Write(Space, Address, Bytes * 8, Value);
  } catch (...) {
    // A defect raised by a model's Write ends up here too, and the hook returns normally.
    Keep(std::current_exception());
  }
}

}  // namespace emu
