// The register windows and I/O ports: each access goes to the register bus with its width.
#include "image/GuestMachine.h"

#include "bus/RegisterBus.h"
#include "image/CpuHooks.h"
#include "image/GuestAddressSpace.h"

namespace emu {

using namespace guest;

uint64_t guest::HookMmioRead(uc_engine*, uint64_t Offset, unsigned Size, void* M) {
  return static_cast<GuestMachine*>(M)->OnMmioRead(RegisterWindowBase + Offset, Size);
}
void guest::HookMmioWrite(uc_engine*, uint64_t Offset, unsigned Size, uint64_t Value, void* M) {
  static_cast<GuestMachine*>(M)->OnMmioWrite(RegisterWindowBase + Offset, Size, Value);
}
uint32_t guest::HookIn(uc_engine*, uint32_t Port, int Size, void* M) { return static_cast<GuestMachine*>(M)->OnPortIn(Port, Size); }
void guest::HookOut(uc_engine*, uint32_t Port, int Size, uint32_t Value, void* M) {
  static_cast<GuestMachine*>(M)->OnPortOut(Port, Size, Value);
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
