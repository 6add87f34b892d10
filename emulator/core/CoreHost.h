// What the DXE, PEI and SMM cores need from the machine around them, and nothing more: the trace,
// who is running, whether a module's call is to fail, which module a code address belongs to, and
// the runner that calls into modules (core/ModuleRunner.h: the host libraries, or the shipped
// images on the emulated CPU). Every call from a core into module code goes through the runner's
// Call functions, so a core never jumps into a module by itself. The platform (Platform.h)
// provides it.
#pragma once

#include <string>

namespace emu {

class ModuleRunner;
class Trace;

class CoreHost {
 public:
  virtual ~CoreHost() = default;

  virtual Trace& GetTrace() = 0;

  // The module whose code is running now ("" when the platform itself acts). Every record, pool
  // block and fault is charged to it.
  virtual const std::string& CurrentModule() const = 0;
  virtual void EnterModule(std::string Module) = 0;
  virtual void LeaveModule() = 0;
  // Marks Module as running for the lifetime of the scope.
  class Scope {
   public:
    Scope(CoreHost& Host, std::string Module) : Host_(Host) { Host_.EnterModule(std::move(Module)); }
    ~Scope() { Host_.LeaveModule(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CoreHost& Host_;
  };

  // Whether this call of Service by the running module is to fail. Only loaded (or declared)
  // modules are failed; the platform and its doubles always succeed.
  virtual bool ShouldFail(const char* Service) = 0;

  // The name of the loaded module whose image holds Code, "" when none does.
  virtual std::string ModuleOwning(const void* Code) const = 0;
  // A call into a module that has been unloaded is a defect; What names the caller.
  virtual void CheckCallTarget(const void* Code, const std::string& What) const = 0;

  // What calls into module code. The caller has made the callee's module current.
  virtual ModuleRunner& Runner() = 0;
};

}  // namespace emu
