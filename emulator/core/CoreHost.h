// What the DXE, PEI and SMM cores need from the machine around them, and nothing more: the trace,
// who is running, whether a module's call is to fail, which module a code address belongs to, and
// how to call into a module. The host build (Platform) provides it by calling through host
// function pointers; image mode provides it by running the emulated CPU. Every call from a core
// into module code goes through one of the Call functions below, so a core never jumps into a
// module by itself.
#pragma once

#include <string>

#include "Pi/PiPeiServices.h"
#include "Pi/PiSmmCis.h"
#include "Protocol/DriverBinding.h"
#include "Uefi/UefiTables.h"

namespace emu {

class Trace;

using DxeEntryPoint = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
using PeimEntryPoint = EFI_STATUS(EFIAPI*)(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);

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

  // ---- Calls into modules. The caller has made the callee's module current. ----
  virtual EFI_STATUS CallDxeEntry(DxeEntryPoint Entry, EFI_HANDLE Image, EFI_SYSTEM_TABLE* SystemTable) = 0;
  virtual EFI_STATUS CallPeimEntry(PeimEntryPoint Entry, EFI_PEI_FILE_HANDLE File,
                                   const EFI_PEI_SERVICES** PeiServices) = 0;
  virtual void CallEventNotify(EFI_EVENT_NOTIFY Notify, EFI_EVENT Event, void* Context) = 0;
  virtual EFI_STATUS CallDriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL* Binding, EFI_HANDLE Controller,
                                           UINTN NumberOfChildren, EFI_HANDLE* Children) = 0;
  virtual EFI_STATUS CallPpiNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, const EFI_PEI_SERVICES** PeiServices,
                                   void* Ppi) = 0;
  virtual EFI_STATUS CallSmmNotify(EFI_SMM_NOTIFY_FN Notify, const EFI_GUID* Protocol, void* Interface,
                                   EFI_HANDLE Handle) = 0;
  virtual EFI_STATUS CallSmiHandler(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, EFI_HANDLE DispatchHandle,
                                    const void* Context, void* CommBuffer, UINTN* CommBufferSize) = 0;
};

}  // namespace emu
