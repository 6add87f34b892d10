#include "Library/IoLib.h"

// Volatile accesses keep the compiler from merging, reordering or dropping register accesses.
UINT8 MmioRead8(UINTN A) { return *(volatile UINT8*)A; }
UINT16 MmioRead16(UINTN A) { return *(volatile UINT16*)A; }
UINT32 MmioRead32(UINTN A) { return *(volatile UINT32*)A; }
UINT8 MmioWrite8(UINTN A, UINT8 V) { *(volatile UINT8*)A = V; return V; }
UINT16 MmioWrite16(UINTN A, UINT16 V) { *(volatile UINT16*)A = V; return V; }
UINT32 MmioWrite32(UINTN A, UINT32 V) { *(volatile UINT32*)A = V; return V; }

UINT8 IoRead8(UINTN P) {
  UINT8 V;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(V) : "Nd"((UINT16)P));
  return V;
}
UINT16 IoRead16(UINTN P) {
  UINT16 V;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(V) : "Nd"((UINT16)P));
  return V;
}
UINT32 IoRead32(UINTN P) {
  UINT32 V;
  __asm__ __volatile__("inl %w1, %0" : "=a"(V) : "Nd"((UINT16)P));
  return V;
}
UINT8 IoWrite8(UINTN P, UINT8 V) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(V), "Nd"((UINT16)P));
  return V;
}
UINT16 IoWrite16(UINTN P, UINT16 V) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(V), "Nd"((UINT16)P));
  return V;
}
UINT32 IoWrite32(UINTN P, UINT32 V) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(V), "Nd"((UINT16)P));
  return V;
}

// The stores are exchanges: a PEI module may run in place, where any other store into its own
// image is a fault, and an exchange is a store that no plain assignment compiles to, so whoever
// runs the image (an emulator, a debugger watching the image) can tell these stores from stray ones
// by the instruction alone. Reads are volatile, so that the value is read back from where it
// lives rather than assumed.
VOID ModuleGlobalWrite8(UINT8* Global, UINT8 Value) {
  __asm__ __volatile__("xchgb %0, %1" : "+q"(Value), "+m"(*Global) : : "memory");
}
UINT8 ModuleGlobalRead8(const UINT8* Global) { return *(const volatile UINT8*)Global; }
VOID ModuleGlobalWritePointer(VOID** Global, VOID* Value) {
  __asm__ __volatile__("xchg %0, %1" : "+r"(Value), "+m"(*Global) : : "memory");
}
VOID* ModuleGlobalReadPointer(VOID* const* Global) { return *(VOID* const volatile*)Global; }
