// The scope of SMM code that the SMM core runs (SmmCore.cpp, SmmDatabase.cpp).
#pragma once

#include <string>

#include "smm/SmmCore.h"

namespace emu {

// SMM code running under the core: the module's name for traces and faults, and the call-out
// guard on the boot services unless the code belongs to an entry point still running.
class SmmCore::CodeScope {
 public:
  CodeScope(SmmCore& C, std::string Module, bool ForbidCallOut) : C_(C), Scope_(C.Host_, std::move(Module)) {
    ++C_.SmmDepth_;
    Old_ = C_.Dxe_.SetSmmCallOutGuard(ForbidCallOut);
  }
  ~CodeScope() {
    C_.Dxe_.SetSmmCallOutGuard(Old_);
    --C_.SmmDepth_;
  }
  CodeScope(const CodeScope&) = delete;
  CodeScope& operator=(const CodeScope&) = delete;

 private:
  SmmCore& C_;
  CoreHost::Scope Scope_;
  bool Old_ = false;
};

}  // namespace emu
