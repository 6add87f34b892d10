// What the SMM core sees of the DXE phase: the boot services through which it publishes its base
// and access protocols, as the SMM IPL does, and the guard that makes a boot or runtime service
// called by SMM code outside its entry point an SMM call-out. The DXE core provides both.
#pragma once

#include "Uefi/UefiTables.h"

namespace emu {

class SmmBootServices {
 public:
  virtual ~SmmBootServices() = default;
  virtual EFI_BOOT_SERVICES* BootServices() = 0;
  // Set while SMM code runs outside its entry point; returns the previous setting.
  virtual bool SetSmmCallOutGuard(bool On) = 0;
  // A defect when the guard is set: Service is a call-out.
  virtual void CheckNoSmmCallOut(const char* Service) const = 0;
};

}  // namespace emu
