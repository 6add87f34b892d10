// The emulated CPU's callbacks into the machine that registered them, defined beside what they
// call, and the host's fault handler that catches host calls into X64 images.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace emu {

class GuestMachine;

namespace guest {

// An error of the emulated CPU is a defect of the emulator.
void Check(uc_err E, const char* What);

void HookInterrupt(uc_engine*, uint32_t Number, void* M);
bool HookInvalid(uc_engine*, uc_mem_type Type, uint64_t Address, int Size, int64_t Value, void* M);
void HookImageWrite(uc_engine*, uc_mem_type, uint64_t Address, int Size, int64_t Value, void* M);
void HookImageRead(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* M);
uint64_t HookMmioRead(uc_engine*, uint64_t Offset, unsigned Size, void* M);
void HookMmioWrite(uc_engine*, uint64_t Offset, unsigned Size, uint64_t Value, void* M);
uint32_t HookIn(uc_engine*, uint32_t Port, int Size, void* M);
void HookOut(uc_engine*, uint32_t Port, int Size, uint32_t Value, void* M);

// While an X64 machine lives, host code that calls into one of its images runs the image.
void EnterHostCallTrap(GuestMachine* M);
void LeaveHostCallTrap(GuestMachine* M);

}  // namespace guest
}  // namespace emu
