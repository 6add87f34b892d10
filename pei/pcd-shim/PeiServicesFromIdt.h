// The PEI services pointer for code that is not handed it (the PCD services, PPI functions).
#pragma once

#include "Pi/PiPeiServices.h"

// On IA-32 the PEI core keeps the services pointer in the four bytes below the interrupt
// descriptor table. Elsewhere (the host build) there is none to find.
inline const EFI_PEI_SERVICES** PeiServicesFromIdt() {
#if defined(__i386__)
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINT32 Base;
  } Idtr;
  __asm__ volatile("sidt %0" : "=m"(Idtr));
  return *reinterpret_cast<const EFI_PEI_SERVICES***>(Idtr.Base - sizeof(UINTN));
#else
  return nullptr;
#endif
}
