// Image mode's way of running modules: the shipped images on the emulated CPU, IA32 TE images of
// PEI modules in a machine of their own with the PEI core's guest face (PeiGuest), X64 PE32+
// images of DXE and SMM drivers in a machine that shares the host's address space. Calls into
// host code (the doubles' callbacks) are made directly.
//
// Each machine is made once, on first use (MakeIa32, MakeX64); what the loads put into it comes
// after. The machine's construction and its state after loading stay apart.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreHost.h"
#include "core/ModuleRunner.h"
#include "core/RunOptions.h"

namespace emu {

class GuestMachine;
class PeiCore;
class PeiGuest;
class RegisterBus;

// What the images need of the platform around them: who runs and the trace (Host), the registers
// (Bus), the PEI core the IA32 images call, the pools whose blocks X64 images are handed (boot
// services first) and whether module globals are held as flash holds them.
struct GuestSurroundings {
  CoreHost& Host;
  RegisterBus& Bus;
  PeiCore& Pei;
  std::function<std::vector<const Pool*>()> Pools;
  std::function<bool()> GlobalsInFlash;
};

class GuestImages : public ModuleRunner {
 public:
  // Images come from Options.ImageDir (<ImageDir>/IA32/<Name>.te, <ImageDir>/X64/<Name>.efi).
  GuestImages(GuestSurroundings Around, RunOptions Options);
  ~GuestImages() override;

  const ModuleCode& LoadDriver(const std::string& Name) override;
  const ModuleCode& LoadPeim(const std::string& Name, const EFI_PEI_SERVICES** Services) override;
  EFI_STATUS StartPeim(const ModuleCode& Code, const EFI_PEI_SERVICES** Services) override;
  bool Loaded() const override { return !Code_.empty(); }
  uint64_t PpiAsPeiModulesSeeIt(const void* Ppi) const override;
  void SetBudget(uint64_t Instructions) override;
  void PoolAdded(const Pool& P) override;

  EFI_STATUS CallDxeEntry(DxeEntryPoint Entry, EFI_HANDLE Image, EFI_SYSTEM_TABLE* SystemTable) override;
  void CallEventNotify(EFI_EVENT_NOTIFY Notify, EFI_EVENT Event, void* Context) override;
  EFI_STATUS CallDriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL* Binding, EFI_HANDLE Controller,
                                   UINTN NumberOfChildren, EFI_HANDLE* Children) override;
  EFI_STATUS CallPpiNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, const EFI_PEI_SERVICES** PeiServices,
                           void* Ppi) override;
  EFI_STATUS CallSmmNotify(EFI_SMM_NOTIFY_FN Notify, const EFI_GUID* Protocol, void* Interface,
                           EFI_HANDLE Handle) override;
  EFI_STATUS CallSmiHandler(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, EFI_HANDLE DispatchHandle, const void* Context,
                            void* CommBuffer, UINTN* CommBufferSize) override;

 private:
  class Code;
  void MakeIa32();
  void MakeX64();
  // A call into code of an X64 image runs on the emulated CPU; nothing when Function is host code,
  // which the caller then calls itself.
  std::optional<uint64_t> CallX64Image(const void* Function, std::initializer_list<const void*> Args);

  GuestSurroundings Around_;
  RunOptions Options_;
  uint64_t Budget_ = 0;
  std::unique_ptr<GuestMachine> Ia32_;
  std::unique_ptr<PeiGuest> PeiGuest_;
  std::unique_ptr<GuestMachine> X64_;
  std::vector<std::unique_ptr<Code>> Code_;
};

}  // namespace emu
