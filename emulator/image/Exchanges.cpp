// Where the module-global helpers' exchanges with memory lie in an image's code.
#include "image/GuestMachine.h"

#include <capstone/capstone.h>

#include <vector>

#include "core/Defect.h"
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

// The instruction decoder: where an exchange with memory starts, and how long it is.
class Decoder {
 public:
  explicit Decoder(GuestArch Arch) {
    if (cs_open(CS_ARCH_X86, Arch == GuestArch::IA32 ? CS_MODE_32 : CS_MODE_64, &Handle_) != CS_ERR_OK)
      RaiseDefect("image mode: the instruction decoder does not start");
    cs_option(Handle_, CS_OPT_DETAIL, CS_OPT_ON);
    Insn_ = cs_malloc(Handle_);
  }
  ~Decoder() {
    cs_free(Insn_, 1);
    cs_close(&Handle_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The length of the instruction at Code when it is an XCHG with a memory operand, else 0.
  size_t ExchangeWithMemoryLength(const uint8_t* Code, size_t Room, uint64_t Address) {
    if (!cs_disasm_iter(Handle_, &Code, &Room, &Address, Insn_) || Insn_->id != X86_INS_XCHG) return 0;
    const cs_x86& X86 = Insn_->detail->x86;
    for (uint8_t I = 0; I < X86.op_count; ++I)
      if (X86.operands[I].type == X86_OP_MEM) return Insn_->size;
    return 0;
  }

 private:
  csh Handle_ = 0;
  cs_insn* Insn_ = nullptr;
};

}  // namespace

// The module-global helpers store with an exchange. Every place in the image's code where an
// exchange with memory could start gets a code hook that marks the next store as the helper's;
// where the bytes are really part of another instruction, the hook never fires. The mark ends
// with the store or at the instruction after the exchange, whichever comes first.
void GuestMachine::WatchExchanges(const GuestImage& Image) {
  Decoder Decode(Arch_);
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
