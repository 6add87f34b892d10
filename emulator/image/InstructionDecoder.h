// The x86 instruction decoder image mode reads an image's code with (Debian's capstone).
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/GuestMachine.h"

struct cs_insn;

namespace emu {

class InstructionDecoder {
 public:
  explicit InstructionDecoder(GuestArch Arch);
  ~InstructionDecoder();
  InstructionDecoder(const InstructionDecoder&) = delete;
  InstructionDecoder& operator=(const InstructionDecoder&) = delete;

  // The length of the instruction at Code when it is an XCHG with a memory operand, else 0.
  size_t ExchangeWithMemoryLength(const uint8_t* Code, size_t Room, uint64_t Address);
  // How many instructions the Size bytes at Code hold (a block the CPU ran: whole instructions).
  unsigned Count(const uint8_t* Code, size_t Size, uint64_t Address);

 private:
  size_t Handle_ = 0;
  cs_insn* Insn_ = nullptr;
};

}  // namespace emu
