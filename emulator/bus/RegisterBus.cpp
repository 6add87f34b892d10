#include "bus/RegisterBus.h"

#include "HostBus.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "core/Trace.h"

namespace emu {

namespace {

RegisterBus* ActiveBus = nullptr;

uint64_t WidthMask(uint32_t Width) { return Width >= 64 ? ~0ULL : (1ULL << Width) - 1; }

const char* SpaceName(BusSpace Space) { return Space == BusSpace::Mmio ? "MMIO" : "I/O port"; }

}  // namespace

RegisterBus::RegisterBus(Trace& Trace, std::function<const std::string&()> CurrentModule)
    : Trace_(Trace), CurrentModule_(std::move(CurrentModule)) {
  if (ActiveBus != nullptr) RaiseDefect("a second register bus was created while one is active");
  ActiveBus = this;
}

RegisterBus::~RegisterBus() {
  if (ActiveBus == this) ActiveBus = nullptr;
}

Register& RegisterBus::AddRegister(BusSpace Space, uint64_t Address, uint32_t Width, std::string Name, uint64_t Initial,
                                   RegisterKind Kind, uint64_t ClearMask) {
  Register R{std::move(Name), Space, Address, Width, Initial & WidthMask(Width), Kind, ClearMask, nullptr, nullptr};
  auto [It, Added] = Registers_.insert_or_assign({Space, Address}, std::move(R));
  return It->second;
}

void RegisterBus::AddModel(std::shared_ptr<RegisterModel> Model) { Models_.push_back(std::move(Model)); }

Register* RegisterBus::Find(BusSpace Space, uint64_t Address) {
  auto It = Registers_.find({Space, Address});
  return It == Registers_.end() ? nullptr : &It->second;
}

RegisterModel* RegisterBus::ModelFor(BusSpace Space, uint64_t Address) {
  // A polled register is asked for again and again; the model that claimed it last still does.
  if (LastModel_ != nullptr && LastSpace_ == Space && LastAddress_ == Address) return LastModel_;
  for (auto& M : Models_)
    if (M->Claims(Space, Address)) {
      LastModel_ = M.get();
      LastSpace_ = Space;
      LastAddress_ = Address;
      return M.get();
    }
  return nullptr;
}

Register& RegisterBus::Claimed(BusSpace Space, uint64_t Address, uint32_t Width, const char* Access) {
  Register* R = Find(Space, Address);
  if (R == nullptr)
    RaiseDefect(CurrentModule_() + " made a " + std::to_string(Width) + "-bit " + Access + " of unmodelled " +
                SpaceName(Space) + " " + Hex(Address));
  if (R->Width != Width)
    RaiseDefect(CurrentModule_() + " made a " + std::to_string(Width) + "-bit " + Access + " of " + R->Name + " (" +
                Hex(Address) + "), a " + std::to_string(R->Width) + "-bit register");
  return *R;
}

uint64_t RegisterBus::Read(BusSpace Space, uint64_t Address, uint32_t Width) {
  const TraceKind Kind = Space == BusSpace::Mmio ? TraceKind::MmioRead : TraceKind::IoRead;
  const std::string& Module = CurrentModule_();
  uint64_t Value;
  if (RegisterModel* M = ModelFor(Space, Address)) {
    Value = M->Read(Space, Address, Width) & WidthMask(Width);
    // Polling loops read one register millions of times; a repeat only counts, and stays cheap.
    if (Trace_.FoldRead(Kind, Module, Address, Width, Value)) return Value;
    Trace_.Add({Kind, Module, M->RegisterName(Space, Address), Address, Width, Value});
    return Value;
  }
  Register& R = Claimed(Space, Address, Width, "read");
  Value = (R.Kind == RegisterKind::Callback && R.OnRead) ? R.OnRead(R) : R.Value;
  Value &= WidthMask(Width);
  if (Trace_.FoldRead(Kind, Module, Address, Width, Value)) return Value;
  Trace_.Add({Kind, Module, R.Name, Address, Width, Value});
  return Value;
}

void RegisterBus::Write(BusSpace Space, uint64_t Address, uint32_t Width, uint64_t Value) {
  Value &= WidthMask(Width);
  std::string Name;
  if (RegisterModel* M = ModelFor(Space, Address)) {
    Name = M->RegisterName(Space, Address);
    Trace_.Add({Space == BusSpace::Mmio ? TraceKind::MmioWrite : TraceKind::IoWrite, CurrentModule_(), Name, Address,
                Width, Value});
    M->Write(Space, Address, Width, Value);
    return;
  }
  Register& R = Claimed(Space, Address, Width, "write");
  Trace_.Add({Space == BusSpace::Mmio ? TraceKind::MmioWrite : TraceKind::IoWrite, CurrentModule_(), R.Name, Address,
              Width, Value});
  switch (R.Kind) {
    case RegisterKind::Plain: R.Value = Value; break;
    case RegisterKind::ReadOnly:
      RaiseDefect(CurrentModule_() + " wrote " + Hex(Value) + " to " + R.Name + " (" + Hex(Address) +
                  "), a read-only register");
    case RegisterKind::WriteOneToClear:
      R.Value = (R.Value & R.ClearMask & ~Value) | (Value & ~R.ClearMask);
      break;
    case RegisterKind::Callback:
      if (R.OnWrite) R.OnWrite(R, Value); else R.Value = Value;
      break;
  }
}

uint64_t RegisterBus::Peek(BusSpace Space, uint64_t Address) {
  Register* R = Find(Space, Address);
  if (R == nullptr) RaiseDefect("peek at unmodelled " + std::string(SpaceName(Space)) + " " + Hex(Address));
  return R->Value;
}

void RegisterBus::Poke(BusSpace Space, uint64_t Address, uint64_t Value) {
  Register* R = Find(Space, Address);
  if (R == nullptr) RaiseDefect("poke at unmodelled " + std::string(SpaceName(Space)) + " " + Hex(Address));
  R->Value = Value & WidthMask(R->Width);
}

}  // namespace emu

// The host back end of the module libraries' register access lands here.
extern "C" uint64_t HostBusRead(uint32_t Space, uint64_t Address, uint32_t Width) {
  if (emu::ActiveBus == nullptr) emu::RaiseDefect("register read with no platform running");
  return emu::ActiveBus->Read(Space == HostBusIo ? emu::BusSpace::Io : emu::BusSpace::Mmio, Address, Width);
}

extern "C" void HostBusWrite(uint32_t Space, uint64_t Address, uint32_t Width, uint64_t Value) {
  if (emu::ActiveBus == nullptr) emu::RaiseDefect("register write with no platform running");
  emu::ActiveBus->Write(Space == HostBusIo ? emu::BusSpace::Io : emu::BusSpace::Mmio, Address, Width, Value);
}
