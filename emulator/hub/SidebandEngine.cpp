// The sideband message engine of PCI function 0:31:1: messages to the ports of the sideband network.
#include "core/Defect.h"
#include "core/Format.h"
#include "hub/Hub.h"

namespace emu {

namespace {

constexpr uint64_t PciBase = 0xE0000000;
// 0xE0000000 + 0xF8000 + 0x1000 = 0xE00F9000, so SbAddress lies at 0xE00F90D0.
constexpr uint64_t EngineBase = PciBase + (31u << 15) + (1u << 12);  // 0:31:1

struct EngineRegister {
  uint16_t Offset;
  uint32_t Width;
  const char* Name;
};
// An entry's index is also its bit in Written_, so a fully loaded message has all five bits set,
// 0x1F.
constexpr EngineRegister EngineRegisters[] = {
    {0xD0, 32, "SbAddress"}, {0xD4, 32, "SbData"}, {0xD8, 16, "SbStatus"}, {0xDA, 16, "SbRouting"}, {0xDC, 32, "SbExtAddress"}};

// Matches only the first byte of a register: 0xD9 is claimed by the engine but gives null here,
// which Read and Write turn into a defect.
const EngineRegister* EngineRegisterAt(uint64_t Address) {
  for (const auto& R : EngineRegisters)
    if (Address == EngineBase + R.Offset) return &R;
  return nullptr;
}

// The status register is polled hundreds of millions of times: the defects' messages are built
// out of line, so that the read itself keeps no strings on its stack.
[[noreturn, gnu::noinline, gnu::cold]] void NotAnEngineRegister(const char* Access, uint64_t Address, uint32_t Width) {
  RaiseDefect(std::to_string(Width) + "-bit " + Access + " of " + Hex(Address) +
              ", not a register of the sideband message engine");
}

[[noreturn, gnu::noinline, gnu::cold]] void EngineAbsent(const EngineRegister& R, const char* Access) {
  RaiseDefect(std::string(R.Name) + " " + Access + ", but PCI 0:31:1 does not answer");
}

}  // namespace

bool SidebandMessageEngine::Claims(BusSpace Space, uint64_t Address) const {
  return Space == BusSpace::Mmio && Address >= EngineBase + 0xD0 && Address < EngineBase + 0xE0;
}

std::string SidebandMessageEngine::RegisterName(BusSpace, uint64_t Address) const {
  const EngineRegister* R = EngineRegisterAt(Address);
  return R ? R->Name : "SidebandMessageEngine";
}

// IdleBusyReads is not covered here; Read and Write test it themselves. Started_ is never cleared,
// so with AfterStart the first message leaves the engine busy for good.
bool SidebandMessageEngine::IsBusy() const {
  return Busy == BusyMode::Always || (Busy == BusyMode::AfterStart && Started_) || Countdown_ > 0;
}

uint64_t SidebandMessageEngine::Read(BusSpace, uint64_t Address, uint32_t Width) {
  const EngineRegister* R = EngineRegisterAt(Address);
  if (R == nullptr || R->Width != Width) NotAnEngineRegister("read", Address, Width);
  if (!DevicePresent) EngineAbsent(*R, "read");
  switch (R->Offset) {
    case 0xD0: return Address_;
    case 0xD4: return Data_;
    case 0xDA: return Routing_;
    case 0xDC: return ExtAddress_;
    default: break;
  }
  ++StatusReads;
  // These busy reads are used up only before the first message. Each status read takes one: with
  // IdleBusyReads at 2, two reads show busy and the third can show idle.
  if (!Started_ && IdleBusyReads > 0) {
    --IdleBusyReads;
    return Status | 1;
  }
  if (IsBusy()) {
    // Only status reads move the countdown, so the engine becomes idle by being polled, not by
    // time passing.
    if (Countdown_ > 0) --Countdown_;
    return Status | 1;
  }
  return Status & ~1u;
}

void SidebandMessageEngine::Write(BusSpace, uint64_t Address, uint32_t Width, uint64_t Value) {
  const EngineRegister* R = EngineRegisterAt(Address);
  if (R == nullptr || R->Width != Width) NotAnEngineRegister("write", Address, Width);
  if (!DevicePresent) EngineAbsent(*R, "written");
  if (IsBusy() || (!Started_ && IdleBusyReads > 0))
    RaiseDefect(std::string(R->Name) + " written while the sideband message engine is busy");
  // The start bit does not count as the write of the status register's operation code.
  if (R->Offset != 0xD8 || (Value & 1) == 0) Written_ |= 1u << (R - EngineRegisters);
  switch (R->Offset) {
    case 0xD0:
      if (Value & 0x00FF0000) RaiseDefect("SbAddress written with reserved bits 23:16 set: " + Hex(Value));
      Address_ = uint32_t(Value);
      return;
    case 0xD4: Data_ = uint32_t(Value); return;
    case 0xDA:
      if (Value != 0xF000) RaiseDefect("SbRouting written with " + Hex(Value) + "; messages are routed with 0xF000");
      Routing_ = uint16_t(Value);
      return;
    case 0xDC: ExtAddress_ = uint32_t(Value); return;
    default: break;
  }
  if (Value & 0x80) RaiseDefect("SbStatus written with reserved bit 7 set: " + Hex(Value));
  // The start write replaces the status too, so it must carry the operation code again: 0x1300
  // stores the code, then 0x1301 starts the message with it.
  Status = uint16_t(Value & ~1u);
  if ((Value & 1) == 0) return;
  // Each message is loaded whole: a register left from the last message may not be what was meant.
  for (unsigned I = 0; I < std::size(EngineRegisters); ++I)
    if ((Written_ & (1u << I)) == 0)
      RaiseDefect(std::string("sideband message started without writing ") + EngineRegisters[I].Name + " for it");
  Written_ = 0;
  // SbAddress 0xBA000040 with SbExtAddress 0 means port 0xBA, offset 0x40. With SbExtAddress 1 the
  // offset becomes 0x10040.
  Message M{uint8_t(Status >> 8), uint8_t(Address_ >> 24), (ExtAddress_ << 16) | (Address_ & 0xFFFF), Data_, Routing_,
            (Address_ >> 16) & 0xFF};
  // Recorded before the response is looked at, so failed messages are listed as well.
  Messages.push_back(M);
  Started_ = true;
  Countdown_ = CompletionBusyReads;
  // The response goes into bits 2:1 and the operation code stays: 0x1300 with response 1 becomes
  // 0x1302.
  Status = uint16_t((Status & ~0x6u) | ((Response & 3) << 1));
  // Messages with other operation codes are recorded and get their response, but reach no port.
  if (Response != 0 || M.Opcode != 0x13) return;
  // The range test must come before the cast to 16 bits, or offset 0x10040 would pass as 0x40.
  SidebandPort* Target = Network_->Find(M.Port);
  if (Target == nullptr || M.Offset > 0xFFFF || !Target->Has(uint16_t(M.Offset)))
    RaiseDefect("sideband message to unmodelled register " + Hex(M.Offset) + " of port " + Hex(M.Port));
  // The port changes during the start write itself, before the busy reads are over.
  Target->Write(uint16_t(M.Offset), M.Data, SidebandVia::Message);
}

}  // namespace emu
