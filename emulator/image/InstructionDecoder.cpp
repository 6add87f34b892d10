/*
 * One capstone handle and one instruction record serve both queries. Each decode overwrites that
 * record, so its fields hold only until the next one.
 */
#include "image/InstructionDecoder.h"

#include <capstone/capstone.h>

#include "core/Defect.h"

namespace emu {

InstructionDecoder::InstructionDecoder(GuestArch Arch) {
  csh Handle = 0;
  if (cs_open(CS_ARCH_X86, Arch == GuestArch::IA32 ? CS_MODE_32 : CS_MODE_64, &Handle) != CS_ERR_OK)
    RaiseDefect("image mode: the instruction decoder does not start");
  Handle_ = Handle;
  // ExchangeWithMemoryLength reads the operand detail, which capstone leaves out by default. It is
  // switched on before the record is allocated.
  cs_option(Handle, CS_OPT_DETAIL, CS_OPT_ON);
  Insn_ = cs_malloc(Handle);
}

InstructionDecoder::~InstructionDecoder() {
  cs_free(Insn_, 1);
  csh Handle = Handle_;
  cs_close(&Handle);
}

size_t InstructionDecoder::ExchangeWithMemoryLength(const uint8_t* Code, size_t Room, uint64_t Address) {
  // An exchange between registers also gives 0: 87 03 (xchg [ebx], eax) gives 2, 87 D8 (xchg eax,
  // ebx) gives 0.
  if (!cs_disasm_iter(Handle_, &Code, &Room, &Address, Insn_) || Insn_->id != X86_INS_XCHG) return 0;
  const cs_x86& X86 = Insn_->detail->x86;
  for (uint8_t I = 0; I < X86.op_count; ++I)
    if (X86.operands[I].type == X86_OP_MEM) return Insn_->size;
  return 0;
}

unsigned InstructionDecoder::Count(const uint8_t* Code, size_t Size, uint64_t Address) {
  unsigned N = 0;
  while (Size != 0 && cs_disasm_iter(Handle_, &Code, &Size, &Address, Insn_)) ++N;
  // Bytes the decoder does not know still ran as (at least) one instruction.
  return N + (Size != 0 ? 1 : 0);
}

}  // namespace emu
