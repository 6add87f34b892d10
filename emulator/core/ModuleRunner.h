// Running a module's code, one way per platform: the host build's libraries
// (loader/HostLibraries.h) or the shipped images on the emulated CPU (image/GuestImages.h). The
// platform makes one when it is made and never asks again which one it has; the cores reach it
// through CoreHost::Runner.
//
// A runner owns the code it loads until it ends: the libraries, or the guest machines with the
// images in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Pi/PiPeiServices.h"
#include "Pi/PiSmmCis.h"
#include "Protocol/DriverBinding.h"
#include "Uefi/UefiTables.h"

namespace emu {

class Pool;

using DxeEntryPoint = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
using PeimEntryPoint = EFI_STATUS(EFIAPI*)(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);

// One module's code, loaded.
class ModuleCode {
 public:
  virtual ~ModuleCode() = default;
  virtual const std::string& Name() const = 0;
  // Whether an address lies in this module's code or data (for dangling-reference checks).
  virtual bool Contains(const void* Address) const = 0;
  virtual void* EntryPoint() const = 0;
  // Where the image lies, as EFI_LOADED_IMAGE_PROTOCOL tells it: a shipped image's base and size;
  // nothing for a host library.
  virtual void* ImageBase() const { return nullptr; }
  virtual uint64_t ImageSize() const { return 0; }
};

class ModuleRunner {
 public:
  virtual ~ModuleRunner() = default;

  // A DXE or SMM driver's code, loaded.
  virtual const ModuleCode& LoadDriver(const std::string& Name) = 0;
  // A PEI module's code, loaded to run against Services (nullptr: a table whose every service is
  // a defect), and the call of its entry point. The caller makes the module current for the call.
  virtual const ModuleCode& LoadPeim(const std::string& Name, const EFI_PEI_SERVICES** Services) = 0;
  virtual EFI_STATUS StartPeim(const ModuleCode& Code, const EFI_PEI_SERVICES** Services) = 0;
  // Whether any module's code was loaded yet.
  virtual bool Loaded() const = 0;

  // The address at which PEI modules see a PPI the core holds.
  virtual uint64_t PpiAsPeiModulesSeeIt(const void* Ppi) const { return reinterpret_cast<uint64_t>(Ppi); }
  // The instructions any one call into an image may run (0 keeps the default); host code has no budget.
  virtual void SetBudget(uint64_t) {}
  // A pool came up whose blocks modules are handed (SMRAM pool, once SMM exists).
  virtual void PoolAdded(const Pool&) {}
  // A store into a PEI module's globals that the module-global helper let land.
  virtual void AcceptModuleGlobalStore(const void*, size_t) {}

  // ---- Calls into module code, the callee's module made current by the caller: host code (a
  // double's callback, a host library's function) is called directly; a runner calls its own
  // code its own way. ----
  virtual EFI_STATUS CallDxeEntry(DxeEntryPoint Entry, EFI_HANDLE Image, EFI_SYSTEM_TABLE* SystemTable) {
    return Entry(Image, SystemTable);
  }
  virtual EFI_STATUS CallPeimEntry(PeimEntryPoint Entry, EFI_PEI_FILE_HANDLE File,
                                   const EFI_PEI_SERVICES** PeiServices) {
    return Entry(File, PeiServices);
  }
  virtual void CallEventNotify(EFI_EVENT_NOTIFY Notify, EFI_EVENT Event, void* Context) { Notify(Event, Context); }
  virtual EFI_STATUS CallDriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL* Binding, EFI_HANDLE Controller,
                                           UINTN NumberOfChildren, EFI_HANDLE* Children) {
    return Binding->Stop(Binding, Controller, NumberOfChildren, Children);
  }
  virtual EFI_STATUS CallPpiNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, const EFI_PEI_SERVICES** PeiServices,
                                   void* Ppi) {
    return Descriptor->Notify(PeiServices, const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(Descriptor), Ppi);
  }
  virtual EFI_STATUS CallSmmNotify(EFI_SMM_NOTIFY_FN Notify, const EFI_GUID* Protocol, void* Interface,
                                   EFI_HANDLE Handle) {
    return Notify(Protocol, Interface, Handle);
  }
  virtual EFI_STATUS CallSmiHandler(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, EFI_HANDLE DispatchHandle,
                                    const void* Context, void* CommBuffer, UINTN* CommBufferSize) {
    return Handler(DispatchHandle, Context, CommBuffer, CommBufferSize);
  }
};

}  // namespace emu
