// Where the module-global helpers' exchanges with memory lie in an image's code.
#include "image/GuestMachine.h"

#include <vector>

#include "image/CpuHooks.h"

namespace emu {

using namespace guest;

namespace {

void HookExchangeEnded(uc_engine*, uint64_t, uint32_t, void* M) { static_cast<GuestMachine*>(M)->OnExchangeEnded(); }
// The watch: the machine, and the instruction after the exchange.
void HookExchangeStarts(uc_engine*, uint64_t, uint32_t, void* W) {
  auto* Watch = static_cast<std::pair<GuestMachine*, uint64_t>*>(W);
  Watch->first->OnExchangeStarts(Watch->second);
}

// The length of XCHG r/m, r at Code (32-bit addressing) when its operand is memory, else 0.
size_t ExchangeWithMemoryLength(const uint8_t* Code, size_t Room) {
  size_t I = 0;
  while (I < Room && (Code[I] == 0xF0 || Code[I] == 0x66 || Code[I] == 0x2E || Code[I] == 0x36 || Code[I] == 0x3E ||
                      Code[I] == 0x26 || Code[I] == 0x64 || Code[I] == 0x65))
    ++I;
  if (I + 2 > Room || (Code[I] != 0x86 && Code[I] != 0x87)) return 0;
  uint8_t ModRm = Code[I + 1];
  unsigned Mod = ModRm >> 6, Rm = ModRm & 7;
  if (Mod == 3) return 0;
  size_t Length = I + 2;
  if (Rm == 4) {
    if (Length >= Room) return 0;
    if (Mod == 0 && (Code[Length] & 7) == 5) Length += 4;  // SIB without base: disp32
    ++Length;
  } else if (Mod == 0 && Rm == 5) {
    Length += 4;
  }
  Length += Mod == 1 ? 1 : Mod == 2 ? 4 : 0;
  return Length <= Room ? Length : 0;
}

}  // namespace

// The module-global helpers store with an exchange. Every place in the image's code where an
// exchange with memory could start gets a code hook that marks the next store as the helper's;
// where the bytes are really part of another instruction, the hook never fires. The mark ends
// with the store or at the instruction after the exchange, whichever comes first.
void GuestMachine::WatchExchanges(const GuestImage& Image) {
  for (const auto& [Start, End] : Image.Code) {
    std::vector<uint8_t> Code(End - Start);
    Read(Start, Code.data(), Code.size());
    for (size_t At = 0; At < Code.size(); ++At) {
      size_t Length = ExchangeWithMemoryLength(&Code[At], Code.size() - At);
      if (Length == 0) continue;
      Watches_.push_back({this, Start + At + Length});
      uc_hook H;
      Check(uc_hook_add(Uc_, &H, UC_HOOK_CODE, reinterpret_cast<void*>(&HookExchangeStarts), &Watches_.back(),
                        Start + At, Start + At),
            "hook exchanges");
      Check(uc_hook_add(Uc_, &H, UC_HOOK_CODE, reinterpret_cast<void*>(&HookExchangeEnded), this, Start + At + Length,
                        Start + At + Length),
            "hook exchanges");
    }
  }
}

}  // namespace emu
