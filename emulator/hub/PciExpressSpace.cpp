// PCI Express configuration space of bus 0: present functions with their registers, absent ones
// that answer as absent functions do.
#include "core/Defect.h"
#include "core/Format.h"
#include "hub/Hub.h"

namespace emu {

namespace {

constexpr uint64_t PciBase = 0xE0000000;

}  // namespace

// Creates the function on first use, present and without registers. The key, device << 3 |
// function, equals address bits 19:12, which Find looks up: 0:31:1 gives 0xF9, the page at
// 0xE00F9000. FunctionNumber must stay below 8, or it spills into the device bits.
PciExpressSpace::Function& PciExpressSpace::At(unsigned Device, unsigned FunctionNumber) {
  Function& F = Functions_[Device << 3 | FunctionNumber];
  if (F.Name.empty()) F.Name = "PCI 0:" + std::to_string(Device) + ":" + std::to_string(FunctionNumber);
  return F;
}

const PciExpressSpace::Function* PciExpressSpace::Find(uint64_t Address) const {
  // 32 devices of 8 functions with 4 KiB each make 1 << 20 bytes.
  if (Address < PciBase || Address >= PciBase + (1u << 20)) return nullptr;  // bus 0 only
  auto It = Functions_.find(unsigned((Address - PciBase) >> 12));
  return It == Functions_.end() ? nullptr : &It->second;
}

// RegisterName, Read and Write use Find's result without a null check, so they may be called only
// for addresses claimed here. An absent function claims its whole page, which lets Read and Write
// report a wrong access by name; a present one claims only the exact offsets where its registers
// start.
bool PciExpressSpace::Claims(BusSpace Space, uint64_t Address) const {
  if (Space != BusSpace::Mmio) return false;
  const Function* F = Find(Address);
  if (F == nullptr) return false;
  return !F->Present || F->Registers.count(uint16_t(Address & 0xFFF)) != 0;
}

namespace {

std::string AbsentMisuse(const std::string& Access, const PciExpressSpace::Function& F, uint64_t Address) {
  return Access + " of " + Hex(Address & 0xFFF) + " of absent " + F.Name +
         ": an absent function answers only the reads a present one would, with all ones";
}

}  // namespace

std::string PciExpressSpace::RegisterName(BusSpace, uint64_t Address) const {
  return Find(Address)->Name + " " + Hex(Address & 0xFFF);
}

uint64_t PciExpressSpace::Read(BusSpace, uint64_t Address, uint32_t Width) {
  const Function* F = Find(Address);
  auto It = F->Registers.find(uint16_t(Address & 0xFFF));
  if (!F->Present) {
    // Nobody answers: the reads a present function would take come back as all ones.
    if (It == F->Registers.end() || It->second.first != Width)
      RaiseDefect(AbsentMisuse(std::to_string(Width) + "-bit read", *F, Address));
    return ~0ULL;
  }
  // The iterator is valid here because Claims accepts a present function's address only if the
  // offset is in its map.
  const auto& [RegisterWidth, Value] = It->second;
  if (RegisterWidth != Width)
    RaiseDefect(std::to_string(Width) + "-bit read of " + F->Name + " register " + Hex(Address & 0xFFF) + ", a " +
                std::to_string(RegisterWidth) + "-bit register");
  return Value;
}

void PciExpressSpace::Write(BusSpace, uint64_t Address, uint32_t Width, uint64_t Value) {
  const Function* F = Find(Address);
  // Both paths raise a defect, so register values change only through At.
  if (!F->Present) RaiseDefect(AbsentMisuse(std::to_string(Width) + "-bit write", *F, Address));
  RaiseDefect("write of " + Hex(Value) + " to " + F->Name + " register " + Hex(Address & 0xFFF) +
              ", which no module of this system writes");
}

}  // namespace emu
