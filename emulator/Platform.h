// One emulated machine: the register bus, the trace, the fault plan, the cores and the images
// loaded into them. Only one Platform exists at a time, as only one machine boots at a time.
// It is the cores' CoreHost. How a module's code runs (the host build's library, or the shipped
// image on the emulated CPU) is its ModuleRunner's business, chosen from the run's options before
// any module loads; every call into module code is handed to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Pi/PiPeiServices.h"
#include "Protocol/LoadedImage.h"
#include "bus/RegisterBus.h"
#include "core/CoreHost.h"
#include "core/FaultPlan.h"
#include "core/ModuleRunner.h"
#include "core/RunOptions.h"
#include "core/Trace.h"
#include "dxe/DxeCore.h"
#include "smm/SmmCore.h"
#include "pei/PeiCore.h"

namespace emu {

// A DXE or SMM image: its code (which the runner holds), its handle and what its entry did.
struct Image {
  std::string ModuleName;
  const ModuleCode* Code = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage{};
  bool Started = false;
  bool Unloaded = false;
  EFI_STATUS EntryStatus = EFI_NOT_STARTED;
  const std::string& Name() const { return ModuleName; }
  bool Contains(const void* Address) const { return Code->Contains(Address); }
  void* EntryPoint() const { return Code->EntryPoint(); }
};

class Platform : public CoreHost {
 public:
  // A platform with the options the program started with (DefaultRunOptions), or with its own.
  Platform();
  explicit Platform(RunOptions Options);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  Trace& GetTrace() override { return Trace_; }
  const Trace& GetTrace() const { return Trace_; }
  FaultPlan& Faults() { return Faults_; }
  RegisterBus& Bus() { return *Bus_; }
  DxeCore& Dxe() { return *Dxe_; }
  // The SMM core comes up on first use, with its protocols in the boot-services database.
  SmmCore& Smm();
  bool HasSmm() const { return Smm_ != nullptr; }
  PeiCore& Pei() { return *Pei_; }

  // The module whose code is running now ("" when the platform itself acts).
  const std::string& CurrentModule() const override;
  void EnterModule(std::string Module) override {
    Running_.push_back(std::move(Module));
    if (Bus_ != nullptr) Bus_->ModuleChanged();
  }
  void LeaveModule() override {
    Running_.pop_back();
    if (Bus_ != nullptr) Bus_->ModuleChanged();
  }
  using Scope = CoreHost::Scope;
  bool ShouldFail(const char* Service) override;
  std::string ModuleOwning(const void* Code) const override;

  ModuleRunner& Runner() override { return *Runner_; }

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

  // Image mode: modules run as the shipped images under Dir (<Dir>/IA32/<Name>.te for PEI,
  // <Dir>/X64/<Name>.efi for DXE and SMM) on an emulated CPU instead of as host builds ("" for
  // those). The run's options (EMU_IMAGES for a whole test run) set it; a platform may choose
  // otherwise only before its first module loads.
  void SetImageDir(std::string Dir);
  bool ImageMode() const { return !Options_.ImageDir.empty(); }
  // Image mode: every call into an image may run this many instructions (GuestChecks.h); past
  // them it is a defect naming where the image loops. 0 keeps the default.
  void SetImageBudget(uint64_t Instructions) { Runner_->SetBudget(ImageBudget_ = Instructions); }
  // The address at which PEI modules see a PPI the core holds: its own address for the host
  // build, the guest address an IA32 image was given in image mode.
  uint64_t PpiAsPeiModulesSeeIt(const void* Ppi) const { return Runner_->PpiAsPeiModulesSeeIt(Ppi); }

  // Module globals held as flash holds them when a module runs in place: stores through
  // ModuleGlobalWrite8 do not persist. Any other store into a PEI module's image is a defect,
  // found when the module's code returns (entry point, notification).
  void SetModuleGlobalsInFlash(bool InFlash) { GlobalsInFlash_ = InFlash; }
  bool ModuleGlobalsInFlash() const { return GlobalsInFlash_; }
  // A store the helper let land in RAM: not a store behind the platform's back.
  void AcceptModuleGlobalStore(const void* Global, size_t Size) { Runner_->AcceptModuleGlobalStore(Global, Size); }

  // Calls into an image that has been unloaded are defects; cores check through this.
  void CheckCallTarget(const void* Function, const std::string& What) const override;
  const Image* ImageContaining(const void* Address) const;
  bool IsModule(const std::string& Name) const;
  // Code that a test runs as if it were a module (its calls can be failed and are owned by it).
  void DeclareModule(std::string Name) { Declared_.push_back(std::move(Name)); }
  // What a module holds in boot-services pool and, once SMM exists, in SMRAM pool.
  std::vector<PoolBlock> Leaks(const std::string& Module);

 private:
  std::unique_ptr<ModuleRunner> MakeRunner();
  void CheckNothingPointsInto(const Image& Image);
  void WriteTraceForComparison() const;
  EFI_STATUS RunEntry(Image& Image, EFI_TPL EntryTpl);

  Trace Trace_;
  FaultPlan Faults_;
  std::vector<std::string> Running_;
  std::unique_ptr<RegisterBus> Bus_;
  std::unique_ptr<DxeCore> Dxe_;
  std::unique_ptr<SmmCore> Smm_;
  std::unique_ptr<PeiCore> Pei_;
  bool GlobalsInFlash_ = false;
  RunOptions Options_;
  uint64_t ImageBudget_ = 0;
  std::unique_ptr<ModuleRunner> Runner_;
  std::vector<std::unique_ptr<Image>> Images_;
  std::vector<std::string> PeiModules_;
  std::vector<std::string> Declared_;
};

}  // namespace emu
