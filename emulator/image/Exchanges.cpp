// Where the module-global helpers' exchanges with memory lie in an image's code.
#include "image/GuestMachine.h"

#include <vector>

#include "core/Defect.h"
#include "image/CpuHooks.h"
#include "image/InstructionDecoder.h"

namespace emu {

using namespace guest;

namespace {

void HookExchangeEnded(uc_engine*, uint64_t, uint32_t, void* M) { static_cast<GuestMachine*>(M)->OnExchangeEnded(); }
// The watch: the machine, and the instruction after the exchange.
void HookExchangeStarts(uc_engine*, uint64_t, uint32_t, void* W) {
  auto* Watch = static_cast<std::pair<GuestMachine*, uint64_t>*>(W);
  Watch->first->OnExchangeStarts(Watch->second);
}

}  // namespace

// The module-global helpers store with an exchange. Every place in the image's code where an
// exchange with memory could start gets a code hook that marks the next store as the helper's;
// where the bytes are really part of another instruction, the hook never fires. The mark ends
// with the store or at the instruction after the exchange, whichever comes first.
void GuestMachine::WatchExchanges(const GuestImage& Image) {
  InstructionDecoder Decode(Arch_);
  for (const auto& [Start, End] : Image.Code) {
    std::vector<uint8_t> Code(End - Start);
    Read(Start, Code.data(), Code.size());
    for (size_t At = 0; At < Code.size(); ++At) {
      size_t Length = Decode.ExchangeWithMemoryLength(&Code[At], Code.size() - At, Start + At);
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
