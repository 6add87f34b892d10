/*
 * Runs firmware modules on an emulated machine. The platform owns the register bus, the DXE and
 * PEI cores, an SMM core made on first use, and a runner that executes modules as host libraries
 * or as guest images. Loading gives an image a handle; starting it calls the entry point once,
 * inside a Scope that names the running module for the trace and for injected faults. A failed
 * entry marks the image unloaded, and events or protocols left pointing into it raise a defect.
 * Module code reaches the platform through one global pointer, so two cannot run at a time.
 */
#include "Platform.h"

#include <cstring>
#include <fstream>

#include "bus/HostBus.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "image/GuestImages.h"
#include "loader/HostLibraries.h"

namespace emu {

namespace {

// The host back end calls plain functions that carry no context, so they find their platform here;
// the constructor sets it and the destructor clears it last.
Platform* Active = nullptr;

// Module-global stores from the host back end of the platform layer.
void StoreModuleGlobal(void* Global, const void* Value, size_t Size, uint64_t Traced) {
  if (Active == nullptr) RaiseDefect("module-global store with no platform running");
  if (Active->ModuleGlobalsInFlash()) {
    Active->GetTrace().Add({TraceKind::Note, Active->CurrentModule(), "GlobalStoreDropped",
                            reinterpret_cast<uintptr_t>(Global), uint32_t(8 * Size), Traced, 1,
                            "module globals are in flash"});
    return;
  }
  std::memcpy(Global, Value, Size);
  Active->AcceptModuleGlobalStore(Global, Size);
}

void ModuleGlobalWrite8(uint8_t* Global, uint8_t Value) { StoreModuleGlobal(Global, &Value, sizeof(Value), Value); }

void ModuleGlobalWritePointer(void** Global, void* Value) {
  StoreModuleGlobal(Global, &Value, sizeof(Value), reinterpret_cast<uintptr_t>(Value));
}

// What the host back end of every module library (and of a program that links module code in)
// calls: the active platform's bus and its rule for module globals.
constexpr HostIoTable HostIo = {HostBusRead, HostBusWrite, ModuleGlobalWrite8, ModuleGlobalWritePointer};

}  // namespace

Platform::Platform() : Platform(DefaultRunOptions()) {}

// The order matters: the cores take references to what was made before them, and MakeRunner comes
// last because it dereferences Bus_ and Pei_. A second platform is refused before Active is
// touched, so the running one keeps working.
Platform::Platform(RunOptions Options) : Options_(std::move(Options)) {
  if (Active != nullptr) RaiseDefect("a second platform was created while one is running");
  Active = this;
  Bus_ = std::make_unique<RegisterBus>(Trace_, [this]() -> const std::string& { return CurrentModule(); });
  Dxe_ = std::make_unique<DxeCore>(*this);
  Pei_ = std::make_unique<PeiCore>(*this, *Dxe_);
  InstallHostIoInProgram(HostIo);
  Runner_ = MakeRunner();
}

std::unique_ptr<ModuleRunner> Platform::MakeRunner() {
  if (Options_.ImageDir.empty()) return std::make_unique<HostLibraries>(Options_.ModuleDir, HostIo);
  // The pools and the flash setting are passed as functions, so that each call sees the present
  // state: the SMM pool, for one, appears on the first call of Smm().
  GuestSurroundings Around{*this, *Bus_, *Pei_,
                           [this] {
                             std::vector<const Pool*> Pools{&Dxe_->BootPool()};
                             if (Smm_ != nullptr) Pools.push_back(&Smm_->Pool());
                             return Pools;
                           },
                           [this] { return GlobalsInFlash_; }};
  return std::make_unique<GuestImages>(std::move(Around), Options_);
}

void Platform::SetImageDir(std::string Dir) {
  // Naming the current folder again is accepted even after modules have loaded. A real change
  // replaces the runner, which would take loaded code with it, and the new runner has to be given
  // the budget again.
  if (Dir == Options_.ImageDir) return;
  if (Runner_->Loaded()) RaiseDefect("image mode is chosen before the first module loads");
  Options_.ImageDir = std::move(Dir);
  Runner_ = MakeRunner();
  if (ImageBudget_ != 0) Runner_->SetBudget(ImageBudget_);
}

// The innermost running module, or an empty name for the platform itself. The empty string is
// static because a reference to it is returned.
const std::string& Platform::CurrentModule() const {
  static const std::string Platform;
  return Running_.empty() ? Platform : Running_.back();
}

// The runner goes before the cores whose memory its machines map; the bus goes last.
Platform::~Platform() {
  WriteTraceForComparison();
  Runner_.reset();
  Smm_.reset();
  Pei_.reset();
  Dxe_.reset();
  Images_.clear();
  Bus_.reset();
  Active = nullptr;
}

Image& Platform::LoadDxeImage(const std::string& Name) {
  // On the heap, because the installed protocol and the callers keep pointers into the Image,
  // which must hold when Images_ grows.
  auto I = std::make_unique<Image>();
  I->ModuleName = Name;
  I->Code = &Runner_->LoadDriver(Name);
  I->LoadedImage.ImageBase = I->Code->ImageBase();
  I->LoadedImage.ImageSize = I->Code->ImageSize();
  I->LoadedImage.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  I->LoadedImage.SystemTable = Dxe_->SystemTable();
  I->LoadedImage.ImageCodeType = EfiBootServicesCode;
  I->LoadedImage.ImageDataType = EfiBootServicesData;
  {
    // The empty name charges this call to the platform itself, which ShouldFail exempts from
    // injected faults.
    Scope S(*this, "");
    EFI_STATUS Status = Dxe_->InstallProtocolInterface(&I->Handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE,
                                                       &I->LoadedImage);
    if (EFI_ERROR(Status)) RaiseDefect("cannot give image " + Name + " a handle: " + StatusName(Status));
  }
  Trace_.Add({TraceKind::Module, Name, "LoadImage", 0, 0, 0, 1, "DXE"});
  Images_.push_back(std::move(I));
  return *Images_.back();
}

EFI_STATUS Platform::StartDxeImage(Image& I) { return RunEntry(I, TPL_APPLICATION); }

EFI_STATUS Platform::RunEntry(Image& I, EFI_TPL EntryTpl) {
  if (I.Started) RaiseDefect("image " + I.Name() + " started twice");
  // Set before the call, so that a start from within the entry is refused too.
  I.Started = true;
  auto EntryPoint = reinterpret_cast<DxeEntryPoint>(I.EntryPoint());
  EFI_STATUS Status;
  {
    Scope S(*this, I.Name());
    Status = Runner_->CallDxeEntry(EntryPoint, I.Handle, Dxe_->SystemTable());
  }
  I.EntryStatus = Status;
  Trace_.Add({TraceKind::Module, I.Name(), "EntryReturned", 0, 0, Status, 1, StatusName(Status)});
  // An entry must return at the level it was called at: TPL_APPLICATION for a DXE driver,
  // TPL_CALLBACK for an SMM driver. Failed entries are checked as well.
  if (Dxe_->CurrentTpl() != EntryTpl)
    RaiseDefect(I.Name() + " returned from its entry point at TPL " + std::to_string(Dxe_->CurrentTpl()) +
                " instead of " + std::to_string(EntryTpl));
  // A warning is not an EFI_ERROR, so such an image stays loaded.
  if (EFI_ERROR(Status)) {
    I.Unloaded = true;
    CheckNothingPointsInto(I);
  }
  return Status;
}

SmmCore& Platform::Smm() {
  if (Smm_ == nullptr) {
    Smm_ = std::make_unique<SmmCore>(*this, *Dxe_, *Bus_);
    Runner_->PoolAdded(Smm_->Pool());
  }
  return *Smm_;
}

Image& Platform::LoadSmmImage(const std::string& Name) {
  Smm();
  Image& I = LoadDxeImage(Name);
  I.LoadedImage.ImageCodeType = EfiRuntimeServicesCode;
  I.LoadedImage.ImageDataType = EfiRuntimeServicesData;
  return I;
}

EFI_STATUS Platform::StartSmmImage(Image& I) {
  // A guard object, so that EndEntry runs even when an exception leaves the entry.
  struct EntryMark {
    SmmCore& Smm;
    EntryMark(SmmCore& S, const std::string& Module) : Smm(S) { Smm.BeginEntry(Module); }
    ~EntryMark() { Smm.EndEntry(); }
  } Mark(Smm(), I.Name());
  // The SMM IPL loads SMM drivers from a TPL_CALLBACK notification: boot-services notifications
  // that a driver's entry sets off run only after it returns.
  EFI_TPL Old;
  {
    Scope S(*this, "");
    Old = Dxe_->RaiseTpl(TPL_CALLBACK);
  }
  EFI_STATUS Status = RunEntry(I, TPL_CALLBACK);
  Scope S(*this, "");
  Dxe_->RestoreTpl(Old);
  return Status;
}

std::vector<PoolBlock> Platform::Leaks(const std::string& Module) {
  auto Out = Dxe_->BootPool().LiveBlocksOf(Module);
  if (Smm_ != nullptr)
    for (const auto& B : Smm_->Pool().LiveBlocksOf(Module)) Out.push_back(B);
  return Out;
}

EFI_STATUS Platform::RunPeim(const std::string& Name, const EFI_PEI_SERVICES** PeiServices) {
  const ModuleCode& Code = Runner_->LoadPeim(Name, PeiServices);
  // Listed before the start, so that IsModule knows the PEIM and its own calls can be failed.
  PeiModules_.push_back(Name);
  Trace_.Add({TraceKind::Module, Name, "LoadImage", 0, 0, 0, 1, "PEI"});
  EFI_STATUS Status;
  {
    Scope S(*this, Name);
    Status = Runner_->StartPeim(Code, PeiServices);
  }
  Trace_.Add({TraceKind::Module, Name, "EntryReturned", 0, 0, Status, 1, StatusName(Status)});
  return Status;
}

// With a trace folder among the options, each platform leaves its trace there, numbered in the
// order the platforms of a run were made, so that a run in each mode can be compared record by record.
void Platform::WriteTraceForComparison() const {
  if (Options_.TraceDir.empty()) return;
  // The number is taken on destruction, yet it follows creation order, since one platform has to
  // be gone before the next can be made.
  static unsigned Sequence = 0;
  std::ofstream Out(Options_.TraceDir + "/platform-" + std::to_string(Sequence++) + ".jsonl");
  Trace_.WriteJsonLines(Out);
}

const Image* Platform::ImageContaining(const void* Address) const {
  // Unloaded images stay in Images_, which lets CheckCallTarget recognise a call into one.
  for (const auto& I : Images_)
    if (I->Contains(Address)) return I.get();
  return nullptr;
}

bool Platform::ShouldFail(const char* Service) {
  const std::string& Module = CurrentModule();
  // The module test comes first, so calls by the platform itself never reach Faults_ and do not
  // count towards the numbered call to fail.
  return IsModule(Module) && Faults_.ShouldFail(Service, Module);
}

std::string Platform::ModuleOwning(const void* Code) const {
  const Image* I = ImageContaining(Code);
  return I == nullptr ? std::string() : I->Name();
}

bool Platform::IsModule(const std::string& Name) const {
  for (const auto& I : Images_)
    if (I->Name() == Name) return true;
  for (const auto& M : PeiModules_)
    if (M == Name) return true;
  for (const auto& D : Declared_)
    if (D == Name) return true;
  return false;
}

void Platform::CheckCallTarget(const void* Function, const std::string& What) const {
  const Image* I = ImageContaining(Function);
  if (I != nullptr && I->Unloaded) RaiseDefect(What + " calls into " + I->Name() + ", which has been unloaded");
}

void Platform::CheckNothingPointsInto(const Image& I) {
  for (const EventRecord* E : Dxe_->OpenEvents())
    if (I.Contains(reinterpret_cast<const void*>(E->Notify)))
      RaiseDefect(I.Name() + " failed its entry and was unloaded, but event " + std::to_string(E->Id) +
                  " still notifies into it");
  // The image's own loaded-image protocol is exempt: the platform installed it, so the driver does
  // not have to remove it.
  for (const auto& [HandleId, Interface] : Dxe_->AllInterfaces())
    if (Interface->Interface != &I.LoadedImage && I.Contains(Interface->Interface))
      RaiseDefect(I.Name() + " failed its entry and was unloaded, but its " + GuidName(Interface->Guid) +
                  " is still installed on handle " + std::to_string(HandleId));
  if (Smm_ != nullptr) Smm_->CheckNothingPointsInto(I.Name(), [&I](const void* A) { return I.Contains(A); });
}

}  // namespace emu
