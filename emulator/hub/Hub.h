// The platform controller hub as the PEI modules see it: PCI Express configuration space, the
// sideband register window, the sideband message engine of 0:31:1, GPIO communities, the fabric
// port 0xBA, the root-port controllers, port 0x406 and the register at 0xFE001020. Each model
// answers only the registers it has; anything else stays an unmodelled access.
//
// By file: Hub.cpp, the sideband ports and window and the hub that puts the models on the bus;
// SidebandEngine.cpp, the message engine; PciExpressSpace.cpp, configuration space.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/RegisterBus.h"

namespace emu {

class Platform;

// ---- Sideband network ----

enum class SidebandVia { Window, Message };

class SidebandPort {
 public:
  virtual ~SidebandPort() = default;
  virtual std::string Name() const = 0;
  virtual bool Has(uint16_t Offset) const = 0;
  virtual uint32_t Read(uint16_t Offset) = 0;
  virtual void Write(uint16_t Offset, uint32_t Value, SidebandVia Via) = 0;
};

// A port of plain 32-bit registers (the fabric) or read-only ones (root-port controllers).
class RegisterPort : public SidebandPort {
 public:
  RegisterPort(std::string Name, bool ReadOnly) : Name_(std::move(Name)), ReadOnly_(ReadOnly) {}
  std::string Name() const override { return Name_; }
  bool Has(uint16_t Offset) const override { return Registers.count(Offset) != 0; }
  uint32_t Read(uint16_t Offset) override { return Registers.at(Offset); }
  void Write(uint16_t Offset, uint32_t Value, SidebandVia Via) override;
  std::map<uint16_t, uint32_t> Registers;
  std::map<uint16_t, unsigned> WriteCounts;

 private:
  std::string Name_;
  bool ReadOnly_;
};

// One group of pads as the hardware lays it out in its community.
struct GpioGroupLayout {
  const char* Name;
  uint8_t Port;
  uint16_t Ownership, ConfigLock, OutputLock, PadConfig, Pads;
};
const std::vector<GpioGroupLayout>& GpioLayoutA300();
const std::vector<GpioGroupLayout>& GpioLayout9D80();

struct PadState {
  uint8_t Owner = 0;  // 0: the host
  bool ConfigLocked = false;
  bool OutputLocked = false;
  uint32_t Config = 0;  // first configuration dword; bit 0 is the output level
  unsigned ConfigWrites = 0;
};

// A GPIO community: ownership, lock pairs and pad configuration of its groups. Lock registers
// take writes only as sideband messages; an output lock keeps the output level as it is.
class GpioCommunity : public SidebandPort {
 public:
  GpioCommunity(uint8_t Port, const std::vector<GpioGroupLayout>& Layout);
  std::string Name() const override;
  bool Has(uint16_t Offset) const override { return Registers_.count(Offset) != 0; }
  uint32_t Read(uint16_t Offset) override;
  void Write(uint16_t Offset, uint32_t Value, SidebandVia Via) override;
  PadState& Pad(const std::string& Group, unsigned Number);

 private:
  enum class Kind { Ownership, ConfigLock, OutputLock, PadConfig };
  struct Slot {
    Kind What;
    std::string Group;
    unsigned First;  // first pad this register covers
  };
  uint8_t Port_;
  std::map<uint16_t, Slot> Registers_;
  std::map<std::string, std::vector<PadState>> Pads_;
};

class SidebandNetwork {
 public:
  void Add(uint8_t Port, std::shared_ptr<SidebandPort> P) { Ports_[Port] = std::move(P); }
  SidebandPort* Find(uint8_t Port) const;

 private:
  std::map<uint8_t, std::shared_ptr<SidebandPort>> Ports_;
};

// 0xFD000000 | port << 16 | offset: 32-bit accesses of the registers the ports have.
class SidebandWindow : public RegisterModel {
 public:
  explicit SidebandWindow(std::shared_ptr<SidebandNetwork> Network) : Network_(std::move(Network)) {}
  std::string Name() const override { return "SidebandWindow"; }
  std::string RegisterName(BusSpace Space, uint64_t Address) const override;
  bool Claims(BusSpace Space, uint64_t Address) const override;
  uint64_t Read(BusSpace Space, uint64_t Address, uint32_t Width) override;
  void Write(BusSpace Space, uint64_t Address, uint32_t Width, uint64_t Value) override;

 private:
  std::shared_ptr<SidebandNetwork> Network_;
};

// The message registers of 0:31:1 (0xD0 to 0xDF) and the engine behind them.
class SidebandMessageEngine : public RegisterModel {
 public:
  enum class BusyMode { Normal, Always, AfterStart };
  struct Message {
    uint8_t Opcode, Port;
    uint32_t Offset, Data;
    uint16_t Routing;
    uint32_t AddressBits23To16;
  };
  explicit SidebandMessageEngine(std::shared_ptr<SidebandNetwork> Network) : Network_(std::move(Network)) {}
  std::string Name() const override { return "SidebandMessageEngine"; }
  std::string RegisterName(BusSpace Space, uint64_t Address) const override;
  bool Claims(BusSpace Space, uint64_t Address) const override;
  uint64_t Read(BusSpace Space, uint64_t Address, uint32_t Width) override;
  void Write(BusSpace Space, uint64_t Address, uint32_t Width, uint64_t Value) override;

  // How the engine behaves: busy reads before it is first idle, busy reads after each start,
  // stuck busy, and the response (0 success, 1 to 3 failures; a failed message changes nothing).
  unsigned IdleBusyReads = 0;
  unsigned CompletionBusyReads = 0;
  BusyMode Busy = BusyMode::Normal;
  uint8_t Response = 0;
  uint16_t Status = 0;  // bits other than busy, as the engine last left them
  std::vector<Message> Messages;
  uint64_t StatusReads = 0;
  bool DevicePresent = true;  // 0:31:1 answers; when it does not, its message registers are not there

 private:
  bool IsBusy() const;
  std::shared_ptr<SidebandNetwork> Network_;
  uint32_t Address_ = 0, Data_ = 0, ExtAddress_ = 0;
  uint16_t Routing_ = 0;
  unsigned Written_ = 0;  // engine registers written since the last start, one bit each
  bool Started_ = false;
  unsigned Countdown_ = 0;
};

// Bus 0 of the configuration window: the functions the hub has, each with its registers. A
// function that is not there answers the reads a present one would take (its registers, at their
// widths) with all ones; any other access of it is a defect.
class PciExpressSpace : public RegisterModel {
 public:
  struct Function {
    std::string Name;
    bool Present = true;
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> Registers;  // offset -> (width, value)
  };
  std::string Name() const override { return "PciExpress"; }
  std::string RegisterName(BusSpace Space, uint64_t Address) const override;
  bool Claims(BusSpace Space, uint64_t Address) const override;
  uint64_t Read(BusSpace Space, uint64_t Address, uint32_t Width) override;
  void Write(BusSpace Space, uint64_t Address, uint32_t Width, uint64_t Value) override;
  Function& At(unsigned Device, unsigned FunctionNumber);

 private:
  const Function* Find(uint64_t Address) const;
  std::map<unsigned, Function> Functions_;  // device << 3 | function
};

// ---- The hub ----

struct RootPortState {
  bool Present = true;
  uint16_t Status5A = 0;  // configuration register 0x5A
};

struct HubConfig {
  uint16_t DeviceId = 0xA305;               // 0:31:0; 0xFFE0-masked 0x9D80 or 0xA300 name the type
  bool SidebandDeviceAnswers = true;        // 0:31:1 vendor id, else 0xFFFF
  bool Device010Present = false;            // PCI 0:1:0
  std::array<RootPortState, 24> RootPorts{};  // only the first 16 exist on a 9D80 hub
  std::array<uint32_t, 6> PortFunctionMaps = {0x3210, 0x7654, 0x3210, 0x7654, 0x3210, 0x7654};
  uint8_t FlagPort = 0x00;                  // I/O port 0x406
  uint32_t FlagStatus = 0x00000000;         // 0xFE001020
};

class Hub {
 public:
  Hub(Platform& Platform, const HubConfig& Config);
  bool Is9D80() const { return Is9D80_; }
  unsigned RootPortCount() const { return Is9D80_ ? 16 : 24; }
  const std::vector<GpioGroupLayout>& Layout() const;
  PadState& Pad(const std::string& Group, unsigned Number);
  SidebandMessageEngine& Engine() { return *Engine_; }
  RegisterPort& Fabric() { return *Fabric_; }
  PciExpressSpace& Pci() { return *Pci_; }

 private:
  bool Is9D80_;
  std::shared_ptr<SidebandNetwork> Network_;
  std::shared_ptr<SidebandMessageEngine> Engine_;
  std::shared_ptr<PciExpressSpace> Pci_;
  std::shared_ptr<RegisterPort> Fabric_;
  std::map<uint8_t, std::shared_ptr<GpioCommunity>> Communities_;
};

constexpr uint64_t FlagPortAddress = 0x406;
constexpr uint64_t FlagStatusAddress = 0xFE001020;
constexpr uint16_t FabricTargetCount = 32;  // target registers the fabric has

}  // namespace emu
