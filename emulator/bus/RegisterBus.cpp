/*
 * Resolves each access to a model or, failing that, to a register keyed by its exact start
 * address, then traces it and applies its effect. A read fetches its value before it is traced; a
 * write is traced before it takes effect. The C entry points at the end forward to the one live
 * bus, so a bus must exist before module code touches a register. Last_ lets repeated reads skip
 * the lookup, so whatever changes the registers or models has to invalidate it.
 */
#include "bus/RegisterBus.h"

#include "bus/HostBus.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "core/Trace.h"

namespace emu {

namespace {

RegisterBus* ActiveBus = nullptr;

// Width 64 needs its own case because shifting a 64-bit value by 64 is undefined; width 8 gives
// 0xFF.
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

// Adding at an address already in the map replaces that register's value, kind and callbacks. The
// returned reference stays good while other registers are added, since map nodes do not move.
Register& RegisterBus::AddRegister(BusSpace Space, uint64_t Address, uint32_t Width, std::string Name, uint64_t Initial,
                                   RegisterKind Kind, uint64_t ClearMask) {
  Register R{std::move(Name), Space, Address, Width, Initial & WidthMask(Width), Kind, ClearMask, nullptr, nullptr};
  auto [It, Added] = Registers_.insert_or_assign({Space, Address}, std::move(R));
  // A replacement may have another width, so the next read must go through Claimed again.
  Last_.Valid = false;
  return It->second;
}

void RegisterBus::AddPort(uint16_t Port, std::string Name, std::function<void(uint8_t)> OnWrite) {
  if (!OnWrite) {
    AddRegister(BusSpace::Io, Port, 8, std::move(Name), 0);
    return;
  }
  Register& R = AddRegister(BusSpace::Io, Port, 8, std::move(Name), 0, RegisterKind::Callback);
  R.OnWrite = [OnWrite = std::move(OnWrite)](Register& R, uint64_t Value) {
    // Stored before the callback runs, so a PeekPort from inside OnWrite sees the new value.
    R.Value = Value;
    OnWrite(uint8_t(Value));
  };
}

void RegisterBus::AddModel(std::shared_ptr<RegisterModel> Model) {
  Models_.push_back(std::move(Model));
  // The new model may claim an address whose last read went to a register. LastModel_ can stay:
  // models are searched in the order added, so a later one never displaces it.
  Last_.Valid = false;
}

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

// Returns only for a register that starts at Address and has this very width: an 8-bit access to a
// 32-bit register, or one to its second byte, raises a defect.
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
  // Polling loops read one register hundreds of millions of times. A read of the register the last
  // read was of, with nothing traced since and the same module running, skips the search for its
  // model and the trace's comparisons; when it also reads the same value it only counts. This path
  // keeps no locals that the sanitizer would guard; the rest is in Record.
  if (Last_.Valid && Last_.Address == Address && Last_.Space == Space && Last_.Width == Width &&
      Last_.Generation == Trace_.Generation()) {
    const uint64_t Value = ReadFrom(Last_.Model, Last_.Reg, Space, Address, Width);
    if (Value == Last_.Value) {
      Trace_.CountAgain();
      return Value;
    }
    // The value changed, so it needs tracing, but the model or register already found still
    // applies.
    return Record(Last_.Model, Last_.Reg, Space, Address, Width, Value);
  }
  RegisterModel* M = ModelFor(Space, Address);
  Register* R = M != nullptr ? nullptr : &Claimed(Space, Address, Width, "read");
  return Record(M, R, Space, Address, Width, ReadFrom(M, R, Space, Address, Width));
}

// A model takes precedence; R is null exactly when M is set. A Callback register without OnRead
// yields its stored value.
uint64_t RegisterBus::ReadFrom(RegisterModel* M, Register* R, BusSpace Space, uint64_t Address, uint32_t Width) {
  if (M != nullptr) return M->Read(Space, Address, Width) & WidthMask(Width);
  return ((R->Kind == RegisterKind::Callback && R->OnRead) ? R->OnRead(*R) : R->Value) & WidthMask(Width);
}

uint64_t RegisterBus::Record(RegisterModel* M, Register* R, BusSpace Space, uint64_t Address, uint32_t Width,
                             uint64_t Value) {
  const TraceKind Kind = Space == BusSpace::Mmio ? TraceKind::MmioRead : TraceKind::IoRead;
  const std::string& Module = CurrentModule_();
  if (!Trace_.FoldRead(Kind, Module, Address, Width, Value))
    Trace_.Add({Kind, Module, M != nullptr ? M->RegisterName(Space, Address) : R->Name, Address, Width, Value});
  // Taken last, so that Generation includes the record just folded or added; an earlier one could
  // keep the next read off the short path.
  Last_ = {true, Space, Address, Width, Value, M, R, Trace_.Generation()};
  return Value;
}

void RegisterBus::Write(BusSpace Space, uint64_t Address, uint32_t Width, uint64_t Value) {
  Value &= WidthMask(Width);
  std::string Name;
  if (RegisterModel* M = ModelFor(Space, Address)) {
    Name = M->RegisterName(Space, Address);
    // Traced ahead of the model's Write, so anything that call traces comes after its cause.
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
      // With Value 0xF3, ClearMask 0x0F and 0x51 written, bit 0 drops and bit 1 stays (0x02),
      // while the upper bits take the written 0x50: the result is 0x52.
      R.Value = (R.Value & R.ClearMask & ~Value) | (Value & ~R.ClearMask);
      break;
    case RegisterKind::Callback:
      // OnWrite must store the value itself if later reads are to return it.
      if (R.OnWrite) R.OnWrite(R, Value); else R.Value = Value;
      break;
  }
}

// Looks only at registers and their stored value: OnRead does not run, and an address that only a
// model claims raises a defect.
uint64_t RegisterBus::Peek(BusSpace Space, uint64_t Address) {
  Register* R = Find(Space, Address);
  if (R == nullptr) RaiseDefect("peek at unmodelled " + std::string(SpaceName(Space)) + " " + Hex(Address));
  return R->Value;
}

// Ignores the register's kind, so it can set a ReadOnly value or raise WriteOneToClear bits, and
// it runs no OnWrite.
void RegisterBus::Poke(BusSpace Space, uint64_t Address, uint64_t Value) {
  Register* R = Find(Space, Address);
  if (R == nullptr) RaiseDefect("poke at unmodelled " + std::string(SpaceName(Space)) + " " + Hex(Address));
  R->Value = Value & WidthMask(R->Width);
}

}  // namespace emu

// The host back end of the module libraries' register access lands here.
namespace {
// Kept out of line so the string building does not weigh on the accessors below.
[[noreturn, gnu::noinline, gnu::cold]] void NoPlatform(const char* Access) {
  emu::RaiseDefect(std::string("register ") + Access + " with no platform running");
}
}  // namespace

extern "C" uint64_t HostBusRead(uint32_t Space, uint64_t Address, uint32_t Width) {
  if (emu::ActiveBus == nullptr) NoPlatform("read");
  return emu::ActiveBus->Read(Space == HostBusIo ? emu::BusSpace::Io : emu::BusSpace::Mmio, Address, Width);
}

extern "C" void HostBusWrite(uint32_t Space, uint64_t Address, uint32_t Width, uint64_t Value) {
  if (emu::ActiveBus == nullptr) NoPlatform("write");
  emu::ActiveBus->Write(Space == HostBusIo ? emu::BusSpace::Io : emu::BusSpace::Mmio, Address, Width, Value);
}
