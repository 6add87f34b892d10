// Memory-mapped registers and I/O ports as the modules see them. Every access is traced; an
// access that no register or model claims is a defect, as is one of the wrong width.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/IoPorts.h"

namespace emu {

class Trace;

enum class BusSpace { Mmio, Io };

enum class RegisterKind {
  Plain,            // reads return what was last written
  ReadOnly,         // a write is a defect: the hardware would drop it
  WriteOneToClear,  // bits in the clear mask drop when written as 1; the rest are plain
  Callback,         // behaviour supplied by the model that added it
};

struct Register {
  std::string Name;
  BusSpace Space;
  uint64_t Address;
  uint32_t Width;
  uint64_t Value;
  RegisterKind Kind = RegisterKind::Plain;
  uint64_t ClearMask = 0;
  std::function<uint64_t(Register&)> OnRead;               // Callback registers
  std::function<void(Register&, uint64_t)> OnWrite;        // Callback registers
};

// A piece of hardware that answers a range of addresses with its own logic.
class RegisterModel {
 public:
  virtual ~RegisterModel() = default;
  virtual std::string Name() const = 0;
  // What the trace calls the register at Address; the model's name unless it says better.
  virtual std::string RegisterName(BusSpace, uint64_t) const { return Name(); }
  // Which addresses a model claims is fixed once it is on the bus.
  virtual bool Claims(BusSpace Space, uint64_t Address) const = 0;
  virtual uint64_t Read(BusSpace Space, uint64_t Address, uint32_t Width) = 0;
  virtual void Write(BusSpace Space, uint64_t Address, uint32_t Width, uint64_t Value) = 0;
};

class RegisterBus : public IoPorts {
 public:
  RegisterBus(Trace& Trace, std::function<const std::string&()> CurrentModule);
  ~RegisterBus() override;
  RegisterBus(const RegisterBus&) = delete;
  RegisterBus& operator=(const RegisterBus&) = delete;

  Register& AddRegister(BusSpace Space, uint64_t Address, uint32_t Width, std::string Name, uint64_t Initial,
                        RegisterKind Kind = RegisterKind::Plain, uint64_t ClearMask = 0);
  void AddModel(std::shared_ptr<RegisterModel> Model);
  Register* Find(BusSpace Space, uint64_t Address);

  // Traced accesses, as a module makes them.
  uint64_t Read(BusSpace Space, uint64_t Address, uint32_t Width);
  void Write(BusSpace Space, uint64_t Address, uint32_t Width, uint64_t Value);

  // The running module changed: the next read is not a repeat of the last.
  void ModuleChanged() { Last_.Valid = false; }

  // The byte-wide ports of a core.
  void AddPort(uint16_t Port, std::string Name, std::function<void(uint8_t)> OnWrite = nullptr) override;
  void WritePort(uint16_t Port, uint8_t Value) override { Write(BusSpace::Io, Port, 8, Value); }
  uint8_t PeekPort(uint16_t Port) override { return uint8_t(Peek(BusSpace::Io, Port)); }

  // Untraced, for tests and scenarios that set up or look at hardware state.
  uint64_t Peek(BusSpace Space, uint64_t Address);
  void Poke(BusSpace Space, uint64_t Address, uint64_t Value);

 private:
  RegisterModel* ModelFor(BusSpace Space, uint64_t Address);
  Register& Claimed(BusSpace Space, uint64_t Address, uint32_t Width, const char* Access);
  // A read's value from its model or register, and its trace record (which Last_ then names).
  static uint64_t ReadFrom(RegisterModel* M, Register* R, BusSpace Space, uint64_t Address, uint32_t Width);
  [[gnu::noinline]] uint64_t Record(RegisterModel* M, Register* R, BusSpace Space, uint64_t Address, uint32_t Width,
                                    uint64_t Value);

  Trace& Trace_;
  std::function<const std::string&()> CurrentModule_;
  std::map<std::pair<BusSpace, uint64_t>, Register> Registers_;
  std::vector<std::shared_ptr<RegisterModel>> Models_;
  RegisterModel* LastModel_ = nullptr;
  BusSpace LastSpace_ = BusSpace::Mmio;
  uint64_t LastAddress_ = 0;
  // The last read, while its trace record is still the last one: a polling loop's next read of
  // the same register by the same module goes straight to the model or register, and only counts
  // when it reads the same value.
  struct LastRead {
    bool Valid = false;
    BusSpace Space = BusSpace::Mmio;
    uint64_t Address = 0;
    uint32_t Width = 0;
    uint64_t Value = 0;
    RegisterModel* Model = nullptr;
    Register* Reg = nullptr;
    uint64_t Generation = 0;
  } Last_;
};

}  // namespace emu
