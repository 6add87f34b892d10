/*
 * Models the hub as a set of sideband ports, each with its own registers, plus PCI functions and
 * two flag registers. The Hub constructor creates them from the configuration and puts them on the
 * platform's bus. The sideband window and the message engine share one network, so both reach the
 * same port objects. GPIO registers hold no values of their own: reads and writes are translated
 * to per-pad state, which Hub::Pad also exposes.
 */
#include "hub/Hub.h"

#include <iterator>

#include "Platform.h"
#include "core/Defect.h"
#include "core/Format.h"

namespace emu {

namespace {

constexpr uint64_t SidebandBase = 0xFD000000;

}  // namespace

// ---- Ports ----

void RegisterPort::Write(uint16_t Offset, uint32_t Value, SidebandVia) {
  // The check comes first, so a refused write changes neither value nor count. at() throws for an
  // offset that was not set up, so a write can't create a register.
  if (ReadOnly_) RaiseDefect("write of " + Hex(Value) + " to read-only register " + Hex(Offset) + " of " + Name_);
  Registers.at(Offset) = Value;
  ++WriteCounts[Offset];
}

// Maps each register offset of this port's groups to a slot: the kind of register, the group and
// the first pad it covers. Two registers at one offset are a layout error and raise a defect.
GpioCommunity::GpioCommunity(uint8_t Port, const std::vector<GpioGroupLayout>& Layout) : Port_(Port) {
  auto Add = [this](uint16_t Offset, Slot S) {
    if (!Registers_.emplace(Offset, S).second)
      RaiseDefect("GPIO community " + Hex(Port_) + " layout puts two registers at " + Hex(Offset));
  };
  for (const auto& G : Layout) {
    if (G.Port != Port) continue;
    Pads_[G.Name].resize(G.Pads);
    // One register covers 8 pads, so pad 17 falls in the one at Ownership + 8, whose first pad is
    // 16.
    for (unsigned P = 0; P < G.Pads; P += 8) Add(uint16_t(G.Ownership + P / 8 * 4), {Kind::Ownership, G.Name, P});
    // One lock register covers 32 pads and the next lies 8 bytes on, so pad 40 is in the one at
    // ConfigLock + 8.
    for (unsigned P = 0; P < G.Pads; P += 32) {
      Add(uint16_t(G.ConfigLock + P / 32 * 8), {Kind::ConfigLock, G.Name, P});
      Add(uint16_t(G.OutputLock + P / 32 * 8), {Kind::OutputLock, G.Name, P});
    }
    for (unsigned P = 0; P < G.Pads; ++P) Add(uint16_t(G.PadConfig + P * 16), {Kind::PadConfig, G.Name, P});
  }
}

std::string GpioCommunity::Name() const { return "GPIO community " + Hex(Port_, 2); }

PadState& GpioCommunity::Pad(const std::string& Group, unsigned Number) {
  auto It = Pads_.find(Group);
  if (It == Pads_.end() || Number >= It->second.size()) RaiseDefect("no pad " + Group + " " + std::to_string(Number));
  return It->second[Number];
}

uint32_t GpioCommunity::Read(uint16_t Offset) {
  const Slot& S = Registers_.at(Offset);
  auto& Pads = Pads_.at(S.Group);
  uint32_t Value = 0;
  switch (S.What) {
    case Kind::Ownership:
      // Each pad has 4 bits, of which the owner uses the lower two: owner 2 on the fourth pad
      // gives 0x2000. The bound on Pads.size() leaves the bits of absent pads zero.
      for (unsigned I = 0; I < 8 && S.First + I < Pads.size(); ++I) Value |= uint32_t(Pads[S.First + I].Owner & 3) << (4 * I);
      break;
    case Kind::ConfigLock:
    case Kind::OutputLock:
      for (unsigned I = 0; I < 32 && S.First + I < Pads.size(); ++I) {
        bool Locked = S.What == Kind::ConfigLock ? Pads[S.First + I].ConfigLocked : Pads[S.First + I].OutputLocked;
        Value |= uint32_t(Locked) << I;
      }
      break;
    case Kind::PadConfig: Value = Pads[S.First].Config; break;
  }
  return Value;
}

void GpioCommunity::Write(uint16_t Offset, uint32_t Value, SidebandVia Via) {
  const Slot& S = Registers_.at(Offset);
  auto& Pads = Pads_.at(S.Group);
  switch (S.What) {
    case Kind::Ownership:
      RaiseDefect("write to pad ownership register " + Hex(Offset) + " of " + Name() + ", which is read-only");
    case Kind::ConfigLock:
    case Kind::OutputLock:
      if (Via != SidebandVia::Message)
        RaiseDefect("write to lock register " + Hex(Offset) + " of " + Name() + " through the window; locks take only sideband messages");
      for (unsigned I = 0; I < 32 && S.First + I < Pads.size(); ++I) {
        bool Bit = (Value >> I) & 1;
        (S.What == Kind::ConfigLock ? Pads[S.First + I].ConfigLocked : Pads[S.First + I].OutputLocked) = Bit;
      }
      break;
    case Kind::PadConfig: {
      PadState& Pad = Pads[S.First];
      // ConfigLocked keeps bits 31:1 and OutputLocked keeps bit 0. With only the first set,
      // writing 0x1 over 0x40000200 gives 0x40000201.
      uint32_t Kept = (Pad.ConfigLocked ? ~1u : 0) | (Pad.OutputLocked ? 1u : 0);  // locked bits stay as they are
      Pad.Config = (Pad.Config & Kept) | (Value & ~Kept);
      // Counts the attempt even if locks kept every bit.
      ++Pad.ConfigWrites;
      break;
    }
  }
}

SidebandPort* SidebandNetwork::Find(uint8_t Port) const {
  auto It = Ports_.find(Port);
  return It == Ports_.end() ? nullptr : It->second.get();
}

// ---- Sideband window ----

bool SidebandWindow::Claims(BusSpace Space, uint64_t Address) const {
  if (Space != BusSpace::Mmio || Address < SidebandBase || Address >= SidebandBase + 0x1000000) return false;
  // Bits 23:16 select the port and 15:0 the register: 0xFDBA4008 is register 0x4008 of port 0xBA.
  // The methods below use Find's result untested, so they need an address claimed here.
  SidebandPort* P = Network_->Find(uint8_t(Address >> 16));
  return P != nullptr && P->Has(uint16_t(Address));
}

std::string SidebandWindow::RegisterName(BusSpace, uint64_t Address) const {
  return Network_->Find(uint8_t(Address >> 16))->Name() + " " + Hex(Address & 0xFFFF);
}

uint64_t SidebandWindow::Read(BusSpace, uint64_t Address, uint32_t Width) {
  if (Width != 32) RaiseDefect(std::to_string(Width) + "-bit read of sideband register " + Hex(Address) + "; the window takes 32-bit accesses");
  return Network_->Find(uint8_t(Address >> 16))->Read(uint16_t(Address));
}

void SidebandWindow::Write(BusSpace, uint64_t Address, uint32_t Width, uint64_t Value) {
  if (Width != 32) RaiseDefect(std::to_string(Width) + "-bit write of sideband register " + Hex(Address) + "; the window takes 32-bit accesses");
  Network_->Find(uint8_t(Address >> 16))->Write(uint16_t(Address), uint32_t(Value), SidebandVia::Window);
}

// ---- The hub ----

Hub::Hub(Platform& P, const HubConfig& C) : Is9D80_((C.DeviceId & 0xFFE0) == 0x9D80) {
  Network_ = std::make_shared<SidebandNetwork>();
  Engine_ = std::make_shared<SidebandMessageEngine>(Network_);
  Pci_ = std::make_shared<PciExpressSpace>();

  for (const auto& G : Layout())
    if (!Communities_.count(G.Port)) {
      // Several groups can share a port, hence the count test; the community picks its own groups
      // from the full layout.
      Communities_[G.Port] = std::make_shared<GpioCommunity>(G.Port, Layout());
      Network_->Add(G.Port, Communities_[G.Port]);
    }

  Fabric_ = std::make_shared<RegisterPort>("fabric port 0xBA", false);
  // Bits 31:24 carry hardware bits the targets must keep; low bits hold stale values.
  Fabric_->Registers[0x4008] = 0xA5FFFFFF;
  Fabric_->Registers[0x4048] = 0x5A00C3FE;
  // Each target's number is in its low bits: N = 1 is at 0x407C with 0x3CEEEE01.
  for (uint16_t N = 0; N < FabricTargetCount; ++N) Fabric_->Registers[uint16_t(0x4078 + 4 * N)] = 0x3C000000u | 0xEEEE00u | N;
  Network_->Add(0xBA, Fabric_);

  const unsigned Rows = RootPortCount() / 4;
  // Two rows of four ports share a device, so ports 0 to 7 are functions of device 28.
  const unsigned RowDevice[] = {28, 28, 29, 29, 27, 27};
  for (unsigned Row = 0; Row < Rows; ++Row) {
    auto Controller = std::make_shared<RegisterPort>("root-port controller " + Hex(0x80 + Row, 2), true);
    Controller->Registers[0] = C.PortFunctionMaps[Row];
    Network_->Add(uint8_t(0x80 + Row), Controller);
  }
  // Every function of the root-port devices exists as a place; ports fill the ones their controller names.
  for (unsigned Row = 0; Row < 6; ++Row)
    for (unsigned F = 0; F < 8; ++F) {
      auto& Empty = Pci_->At(RowDevice[Row], F);
      Empty.Present = false;
      Empty.Registers[0x00] = {16, 0x8086};
      Empty.Registers[0x02] = {16, 0xA33C};
    }
  for (unsigned Port = 0; Port < RootPortCount(); ++Port) {
    unsigned Row = Port / 4;
    // Each port has a 4-bit field, of which three bits are the function: for port 5 and a row map
    // of 0x7654, the shift by 4 gives 0x765 and the mask 5.
    unsigned F = (C.PortFunctionMaps[Row] >> (4 * (Port % 4))) & 7;
    auto& Fn = Pci_->At(RowDevice[Row], F);
    Fn.Name = "root port " + std::to_string(Port) + " (0:" + std::to_string(RowDevice[Row]) + ":" + std::to_string(F) + ")";
    Fn.Present = C.RootPorts[Port].Present;
    Fn.Registers[0x5A] = {16, C.RootPorts[Port].Status5A};
  }

  auto& Lpc = Pci_->At(31, 0);
  Lpc.Registers[0x00] = {16, 0x8086};
  Lpc.Registers[0x02] = {16, C.DeviceId};
  auto& Engine = Pci_->At(31, 1);
  Engine.Present = C.SidebandDeviceAnswers;
  Engine.Registers[0x00] = {16, 0x8086};
  Engine.Registers[0x02] = {16, 0xA31F};
  // Follows the same setting as the PCI function's Present, so the two agree.
  Engine_->DevicePresent = C.SidebandDeviceAnswers;
  auto& Host010 = Pci_->At(1, 0);
  Host010.Present = C.Device010Present;
  Host010.Registers[0x00] = {16, 0x8086};
  Host010.Registers[0x02] = {16, 0x1901};

  // The engine answers first: its status register is read in tight loops.
  P.Bus().AddModel(Engine_);
  P.Bus().AddModel(Pci_);
  P.Bus().AddModel(std::make_shared<SidebandWindow>(Network_));
  P.Bus().AddRegister(BusSpace::Io, FlagPortAddress, 8, "BootFlagPort", C.FlagPort);
  P.Bus().AddRegister(BusSpace::Mmio, FlagStatusAddress, 32, "FlagStatus", C.FlagStatus, RegisterKind::ReadOnly);
}

// The constructor's mask drops the low five bits, so device ids 0x9D80 to 0x9D9F select the first
// layout and all others the second.
const std::vector<GpioGroupLayout>& Hub::Layout() const { return Is9D80_ ? GpioLayout9D80() : GpioLayoutA300(); }

PadState& Hub::Pad(const std::string& Group, unsigned Number) {
  for (const auto& G : Layout())
    if (G.Name == Group) return Communities_.at(G.Port)->Pad(Group, Number);
  RaiseDefect("this hub has no pad group " + Group);
}

}  // namespace emu
