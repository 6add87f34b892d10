// One emulated machine: the register bus, the trace, the fault plan, the cores and the images
// loaded into them. Only one Platform exists at a time, as only one machine boots at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Pi/PiPeiServices.h"
#include "Protocol/LoadedImage.h"
#include "bus/RegisterBus.h"
#include "core/FaultPlan.h"
#include "core/Trace.h"
#include "dxe/DxeCore.h"
#include "loader/ModuleLibrary.h"
#include "smm/SmmCore.h"
#include "pei/PeiCore.h"

namespace emu {
class GuestMachine;
class PeiGuest;
}  // namespace emu

namespace emu {

struct Image {
  std::unique_ptr<ModuleLibrary> Library;
  EFI_HANDLE Handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage{};
  bool Started = false;
  bool Unloaded = false;
  EFI_STATUS EntryStatus = EFI_NOT_STARTED;
  const std::string& Name() const { return Library->Name(); }
};

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  Trace& GetTrace() { return Trace_; }
  const Trace& GetTrace() const { return Trace_; }
  FaultPlan& Faults() { return Faults_; }
  RegisterBus& Bus() { return *Bus_; }
  DxeCore& Dxe() { return *Dxe_; }
  // The SMM core comes up on first use, with its protocols in the boot-services database.
  SmmCore& Smm();
  bool HasSmm() const { return Smm_ != nullptr; }
  PeiCore& Pei() { return *Pei_; }

  // The module whose code is running now ("" when the platform itself acts).
  std::string CurrentModule() const { return CurrentModuleRef(); }
  const std::string& CurrentModuleRef() const;
  class Scope {
   public:
    Scope(Platform& P, std::string Module) : P_(P) { P_.Running_.push_back(std::move(Module)); }
    ~Scope() { P_.Running_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Platform& P_;
  };

  // A DXE image: loaded, given a handle with EFI_LOADED_IMAGE_PROTOCOL, then started. An image
  // whose entry fails is unloaded; anything it leaves pointing into itself is a defect.
  Image& LoadDxeImage(const std::string& Name);
  EFI_STATUS StartDxeImage(Image& Image);
  // An SMM driver: loaded like a DXE image, its entry point run with the SMM core telling it
  // that it runs in SMM.
  Image& LoadSmmImage(const std::string& Name);
  EFI_STATUS StartSmmImage(Image& Image);
  // A PEI module run once from its entry point with the given services table.
  EFI_STATUS RunPeim(const std::string& Name, const EFI_PEI_SERVICES** PeiServices = nullptr);
  // A PEI module run with the emulated PEI core's services.
  EFI_STATUS RunPeim(const std::string& Name, PeiCore& Core) { return RunPeim(Name, Core.Services()); }

  // Image mode: modules run as the shipped images under Dir (<Dir>/IA32/<Name>.te) on an emulated
  // CPU instead of as host builds. EMU_IMAGES in the environment sets it for a whole test run.
  void SetImageDir(std::string Dir) { ImageDir_ = std::move(Dir); }
  bool ImageMode() const { return !ImageDir_.empty(); }
  // Which build of a module RunPeim runs.
  std::string PeiImagePath(const std::string& Name) const { return ImageDir_ + "/IA32/" + Name + ".te"; }

  // Module globals held as flash holds them when a module runs in place: stores do not persist.
  void SetModuleGlobalsInFlash(bool InFlash) { GlobalsInFlash_ = InFlash; }
  bool ModuleGlobalsInFlash() const { return GlobalsInFlash_; }

  // Calls into an image that has been unloaded are defects; cores check through this.
  void CheckCallTarget(const void* Function, const std::string& What) const;
  const Image* ImageContaining(const void* Address) const;
  bool IsModule(const std::string& Name) const;
  // Code that a test runs as if it were a module (its calls can be failed and are owned by it).
  void DeclareModule(std::string Name) { Declared_.push_back(std::move(Name)); }
  // What a module holds in boot-services pool and, once SMM exists, in SMRAM pool.
  std::vector<PoolBlock> Leaks(const std::string& Module);

 private:
  void CheckNothingPointsInto(const Image& Image);
  EFI_STATUS RunPeimImage(const std::string& Name, const EFI_PEI_SERVICES** PeiServices);
  void WriteTraceForComparison() const;

  Trace Trace_;
  FaultPlan Faults_;
  std::vector<std::string> Running_;
  std::unique_ptr<RegisterBus> Bus_;
  std::unique_ptr<DxeCore> Dxe_;
  std::unique_ptr<SmmCore> Smm_;
  std::unique_ptr<PeiCore> Pei_;
  bool GlobalsInFlash_ = false;
  std::vector<std::unique_ptr<Image>> Images_;
  std::vector<std::unique_ptr<ModuleLibrary>> PeiModules_;
  std::vector<std::string> Declared_;
  std::string ImageDir_;
  std::unique_ptr<GuestMachine> Ia32_;
  std::unique_ptr<PeiGuest> PeiGuest_;
  std::vector<std::string> ImageModules_;
};

}  // namespace emu
