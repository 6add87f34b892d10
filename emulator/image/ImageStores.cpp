// Stores into an image's own bytes.
#include "image/GuestMachine.h"

#include <vector>

#include "core/Format.h"
#include "image/CpuHooks.h"

namespace emu {

using namespace guest;

void guest::HookImageWrite(uc_engine*, uc_mem_type, uint64_t Address, int Size, int64_t Value, void* M) {
  static_cast<GuestMachine*>(M)->OnImageWrite(Address, Size, Value);
}
void guest::HookImageRead(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* M) {
  static_cast<GuestMachine*>(M)->RestoreUnstored();
}

// A store into an image: into its code it is a defect; into a PEI image's data it is one too
// unless it is a module-global helper's exchange, which lands, and when it must not stick (flash)
// the old bytes come back before anything reads them.
void GuestMachine::OnImageWrite(uint64_t Address, int Size, int64_t Value) {
  const GuestImage* I = ImageAt(Address);
  if (I == nullptr) return;
  for (const auto& [Start, End] : I->Code)
    if (Address < End && Address + Size > Start) {
      Fault_ = "a write into the code of " + I->Name + " at +" + Hex(Address - I->Base);
      Stop_ = Stop::Fault;
      uc_emu_stop(Uc_);
      return;
    }
  if (Arch_ == GuestArch::IA32 && ExchangeEndsAt_ == 0) {
    Fault_ = I->Name + " stored into its own image at offset " + Hex(Address - I->Base) +
             "; a PEI module runs in place from flash, where its globals are read-only";
    Stop_ = Stop::Fault;
    uc_emu_stop(Uc_);
    return;
  }
  ExchangeEndsAt_ = 0;  // an exchange stores once
  try {
    uint64_t Masked = Size == 8 ? uint64_t(Value) : uint64_t(Value) & ((uint64_t(1) << (8 * Size)) - 1);
    if (ImageStore_(Address, unsigned(Size), Masked)) return;
    std::vector<uint8_t> Old(Size);
    Read(Address, Old.data(), Old.size());
    Unstored_.push_back({Address, std::move(Old)});
  } catch (...) {
    Keep(std::current_exception());
  }
}

void GuestMachine::RestoreUnstored() {
  // Newest first, so that the oldest bytes, what flash holds, are what remains.
  for (auto It = Unstored_.rbegin(); It != Unstored_.rend(); ++It) {
    if (Arch_ == GuestArch::X64)
      CopyUnchecked(reinterpret_cast<void*>(It->first), It->second.data(), It->second.size());
    else
      uc_mem_write(Uc_, It->first, It->second.data(), It->second.size());
  }
  Unstored_.clear();
}

}  // namespace emu
