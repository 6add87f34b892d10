#include "Platform.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "HostBus.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "image/GuestMachine.h"
#include "image/PeiGuest.h"

namespace emu {

namespace {

Platform* Active = nullptr;

EFI_STATUS EFIAPI UnmodelledPeiService() { RaiseDefect("a PEI service was called that this run does not model"); }

}  // namespace

Platform::Platform() {
  if (Active != nullptr) RaiseDefect("a second platform was created while one is running");
  Active = this;
  Bus_ = std::make_unique<RegisterBus>(Trace_, [this]() -> const std::string& { return CurrentModule(); });
  Dxe_ = std::make_unique<DxeCore>(*this);
  Pei_ = std::make_unique<PeiCore>(*this, *Dxe_);
  if (const char* Dir = std::getenv("EMU_IMAGES")) ImageDir_ = Dir;
}

const std::string& Platform::CurrentModule() const {
  static const std::string Platform;
  return Running_.empty() ? Platform : Running_.back();
}

Platform::~Platform() {
  WriteTraceForComparison();
  PeiGuest_.reset();
  Ia32_.reset();
  Smm_.reset();
  Pei_.reset();
  Dxe_.reset();
  Images_.clear();
  X64_.reset();
  PeiModules_.clear();
  Bus_.reset();
  Active = nullptr;
}

namespace {
std::vector<uint8_t> ReadImageFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary | std::ios::ate);
  if (!In) RaiseDefect("image mode: cannot open " + Path);
  std::vector<uint8_t> Bytes(size_t(In.tellg()));
  In.seekg(0);
  if (!In.read(reinterpret_cast<char*>(Bytes.data()), std::streamsize(Bytes.size())))
    RaiseDefect("image mode: cannot read " + Path);
  return Bytes;
}
}  // namespace

Image& Platform::LoadDxeImage(const std::string& Name) {
  auto I = std::make_unique<Image>();
  I->ModuleName = Name;
  if (ImageMode()) {
    if (X64_ == nullptr)
      X64_ = std::make_unique<GuestMachine>(
          GuestArch::X64, *Bus_, [this]() -> const std::string& { return CurrentModule(); },
          [](uint64_t, unsigned, uint64_t) { return true; });
    if (ImageBudget_ != 0) X64_->Checks().SetBudget(ImageBudget_);
    X64_->Checks().AddPool(&Dxe_->BootPool());
    if (Smm_ != nullptr) X64_->Checks().AddPool(&Smm_->Pool());
    const GuestImage& G = X64_->LoadPe(Name, ReadImageFile(DxeImagePath(Name)));
    I->GuestStart = G.Start, I->GuestEnd = G.End, I->GuestEntry = G.Entry;
    I->LoadedImage.ImageBase = reinterpret_cast<void*>(G.Base);
    I->LoadedImage.ImageSize = G.End - G.Start;
    ImageModules_.push_back(Name);
  } else {
    I->Library = std::make_unique<ModuleLibrary>(ModuleLibraryPath(Name), Name);
  }
  I->LoadedImage.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  I->LoadedImage.SystemTable = Dxe_->SystemTable();
  I->LoadedImage.ImageCodeType = EfiBootServicesCode;
  I->LoadedImage.ImageDataType = EfiBootServicesData;
  {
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
  I.Started = true;
  auto EntryPoint = reinterpret_cast<DxeEntryPoint>(I.EntryPoint());
  EFI_STATUS Status;
  {
    Scope S(*this, I.Name());
    Status = CallDxeEntry(EntryPoint, I.Handle, Dxe_->SystemTable());
  }
  I.EntryStatus = Status;
  Trace_.Add({TraceKind::Module, I.Name(), "EntryReturned", 0, 0, Status, 1, StatusName(Status)});
  if (Dxe_->CurrentTpl() != EntryTpl)
    RaiseDefect(I.Name() + " returned from its entry point at TPL " + std::to_string(Dxe_->CurrentTpl()) +
                " instead of " + std::to_string(EntryTpl));
  if (EFI_ERROR(Status)) {
    I.Unloaded = true;
    CheckNothingPointsInto(I);
  }
  return Status;
}

SmmCore& Platform::Smm() {
  if (Smm_ == nullptr) {
    Smm_ = std::make_unique<SmmCore>(*this, *Dxe_, *Bus_);
    if (X64_ != nullptr) X64_->Checks().AddPool(&Smm_->Pool());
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
  if (ImageMode()) return RunPeimImage(Name, PeiServices);
  static EFI_PEI_SERVICES Unmodelled = [] {
    EFI_PEI_SERVICES T{};
    void** Slots = reinterpret_cast<void**>(reinterpret_cast<char*>(&T) + sizeof(EFI_TABLE_HEADER));
    for (size_t I = 0; I < (sizeof(T) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*); ++I)
      Slots[I] = reinterpret_cast<void*>(&UnmodelledPeiService);
    return T;
  }();
  static const EFI_PEI_SERVICES* UnmodelledPointer = &Unmodelled;
  if (PeiServices == nullptr) PeiServices = &UnmodelledPointer;
  PeiModules_.push_back(std::make_unique<ModuleLibrary>(ModuleLibraryPath(Name), Name));
  PeiModules_.back()->SnapshotWritableData();
  auto EntryPoint = reinterpret_cast<PeimEntryPoint>(PeiModules_.back()->EntryPoint());
  Trace_.Add({TraceKind::Module, Name, "LoadImage", 0, 0, 0, 1, "PEI"});
  EFI_STATUS Status;
  {
    Scope S(*this, Name);
    Status = CallPeimEntry(EntryPoint, nullptr, PeiServices);
  }
  Trace_.Add({TraceKind::Module, Name, "EntryReturned", 0, 0, Status, 1, StatusName(Status)});
  return Status;
}

EFI_STATUS Platform::RunPeimImage(const std::string& Name, const EFI_PEI_SERVICES** PeiServices) {
  if (PeiServices != nullptr && PeiServices != Pei_->Services())
    RaiseDefect("image mode runs " + Name + " against the emulated PEI core or no services at all");
  std::vector<uint8_t> Bytes = ReadImageFile(PeiImagePath(Name));
  if (Ia32_ == nullptr) {
    // A store into a PEI image's data sticks unless the module runs from flash.
    Ia32_ = std::make_unique<GuestMachine>(
        GuestArch::IA32, *Bus_, [this]() -> const std::string& { return CurrentModule(); },
        [this](uint64_t Address, unsigned Size, uint64_t Value) {
          if (!GlobalsInFlash_) return true;
          Trace_.Add({TraceKind::Note, CurrentModule(), "GlobalStoreDropped", Address, Size * 8, Value, 1,
                      "module globals are in flash"});
          return false;
        });
    PeiGuest_ = std::make_unique<PeiGuest>(*this, *Ia32_);
    if (ImageBudget_ != 0) Ia32_->Checks().SetBudget(ImageBudget_);
  }
  const GuestImage& I = Ia32_->LoadTe(Name, Bytes);
  ImageModules_.push_back(Name);
  Trace_.Add({TraceKind::Module, Name, "LoadImage", 0, 0, 0, 1, "PEI"});
  EFI_STATUS Status;
  {
    Scope S(*this, Name);
    uint64_t Services = PeiServices != nullptr ? PeiGuest_->Services() : PeiGuest_->UnmodelledServices();
    Status = EFI_STATUS(WidenStatus(Ia32_->Call(I.Entry, {0, Services}), GuestArch::IA32));
  }
  Trace_.Add({TraceKind::Module, Name, "EntryReturned", 0, 0, Status, 1, StatusName(Status)});
  return Status;
}

void Platform::SetImageBudget(uint64_t Instructions) {
  ImageBudget_ = Instructions;
  for (GuestMachine* M : {Ia32_.get(), X64_.get()})
    if (M != nullptr && Instructions != 0) M->Checks().SetBudget(Instructions);
}

uint64_t Platform::PpiAsPeiModulesSeeIt(const void* Ppi) const {
  return PeiGuest_ != nullptr ? PeiGuest_->GuestAddressOf(Ppi) : reinterpret_cast<uint64_t>(Ppi);
}

// With EMU_TRACE_DIR set, each platform leaves its trace there, numbered in the order the
// platforms of a test run were made, so that a run in each mode can be compared record by record.
void Platform::WriteTraceForComparison() const {
  const char* Dir = std::getenv("EMU_TRACE_DIR");
  if (Dir == nullptr) return;
  static unsigned Sequence = 0;
  std::ofstream Out(std::string(Dir) + "/platform-" + std::to_string(Sequence++) + ".jsonl");
  Trace_.WriteJsonLines(Out);
}

const Image* Platform::ImageContaining(const void* Address) const {
  for (const auto& I : Images_)
    if (I->Contains(Address)) return I.get();
  return nullptr;
}

bool Platform::ShouldFail(const char* Service) {
  const std::string& Module = CurrentModule();
  return IsModule(Module) && Faults_.ShouldFail(Service, Module);
}

std::string Platform::ModuleOwning(const void* Code) const {
  const Image* I = ImageContaining(Code);
  return I == nullptr ? std::string() : I->Name();
}

// A call into code of a shipped X64 image runs on the emulated CPU; nothing when Function is host
// code, which the caller then calls itself.
std::optional<uint64_t> Platform::CallX64Image(const void* Function, std::initializer_list<const void*> Args) {
  auto Address = reinterpret_cast<uint64_t>(Function);
  if (X64_ == nullptr || X64_->ImageAt(Address) == nullptr) return std::nullopt;
  std::vector<uint64_t> Values;
  for (const void* A : Args) Values.push_back(reinterpret_cast<uint64_t>(A));
  return X64_->Call(Address, Values);
}

EFI_STATUS Platform::CallDxeEntry(DxeEntryPoint Entry, EFI_HANDLE Image, EFI_SYSTEM_TABLE* SystemTable) {
  if (auto Status = CallX64Image(reinterpret_cast<const void*>(Entry), {Image, SystemTable})) return *Status;
  return Entry(Image, SystemTable);
}

EFI_STATUS Platform::CallPeimEntry(PeimEntryPoint Entry, EFI_PEI_FILE_HANDLE File, const EFI_PEI_SERVICES** PeiServices) {
  EFI_STATUS Status = Entry(File, PeiServices);
  CheckPeiImagesUnchanged();
  return Status;
}

void Platform::CallEventNotify(EFI_EVENT_NOTIFY Notify, EFI_EVENT Event, void* Context) {
  if (!CallX64Image(reinterpret_cast<const void*>(Notify), {Event, Context})) Notify(Event, Context);
}

EFI_STATUS Platform::CallDriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL* Binding, EFI_HANDLE Controller,
                                           UINTN NumberOfChildren, EFI_HANDLE* Children) {
  if (auto Status = CallX64Image(reinterpret_cast<const void*>(Binding->Stop),
                                 {Binding, Controller, reinterpret_cast<const void*>(NumberOfChildren), Children}))
    return *Status;
  return Binding->Stop(Binding, Controller, NumberOfChildren, Children);
}

EFI_STATUS Platform::CallPpiNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, const EFI_PEI_SERVICES** PeiServices,
                                   void* Ppi) {
  if (PeiGuest_ != nullptr && PeiGuest_->Registered(Descriptor)) return PeiGuest_->Notify(Descriptor, Ppi);
  EFI_STATUS Status = Descriptor->Notify(PeiServices, const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(Descriptor), Ppi);
  CheckPeiImagesUnchanged();
  return Status;
}

// A PEI module runs in place from flash: its image, globals included, is read-only.
void Platform::CheckPeiImagesUnchanged() const {
  for (const auto& M : PeiModules_)
    if (auto Offset = M->FirstChangeSinceSnapshot())
      RaiseDefect(M->Name() + " stored into its own image at offset " + Hex(*Offset) +
                  "; a PEI module runs in place from flash, where its globals are read-only");
}

EFI_STATUS Platform::CallSmmNotify(EFI_SMM_NOTIFY_FN Notify, const EFI_GUID* Protocol, void* Interface,
                                   EFI_HANDLE Handle) {
  if (auto Status = CallX64Image(reinterpret_cast<const void*>(Notify), {Protocol, Interface, Handle})) return *Status;
  return Notify(Protocol, Interface, Handle);
}

EFI_STATUS Platform::CallSmiHandler(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, EFI_HANDLE DispatchHandle,
                                    const void* Context, void* CommBuffer, UINTN* CommBufferSize) {
  if (auto Status =
          CallX64Image(reinterpret_cast<const void*>(Handler), {DispatchHandle, Context, CommBuffer, CommBufferSize}))
    return *Status;
  return Handler(DispatchHandle, Context, CommBuffer, CommBufferSize);
}

void Platform::AcceptModuleGlobalStore(const void* Global, size_t Size) {
  for (const auto& M : PeiModules_) M->AcceptStore(Global, Size);
}

bool Platform::IsModule(const std::string& Name) const {
  for (const auto& I : Images_)
    if (I->Name() == Name) return true;
  for (const auto& M : PeiModules_)
    if (M->Name() == Name) return true;
  for (const auto& D : Declared_)
    if (D == Name) return true;
  for (const auto& M : ImageModules_)
    if (M == Name) return true;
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
  for (const auto& [HandleId, Interface] : Dxe_->AllInterfaces())
    if (Interface->Interface != &I.LoadedImage && I.Contains(Interface->Interface))
      RaiseDefect(I.Name() + " failed its entry and was unloaded, but its " + GuidName(Interface->Guid) +
                  " is still installed on handle " + std::to_string(HandleId));
  if (Smm_ != nullptr) Smm_->CheckNothingPointsInto(I.Name(), [&I](const void* A) { return I.Contains(A); });
}

}  // namespace emu

// Module-global stores from the host build of the platform layer.
namespace {
void StoreModuleGlobal(void* Global, const void* Value, size_t Size, uint64_t Traced) {
  if (emu::Active == nullptr) emu::RaiseDefect("module-global store with no platform running");
  if (emu::Active->ModuleGlobalsInFlash()) {
    emu::Active->GetTrace().Add({emu::TraceKind::Note, emu::Active->CurrentModule(), "GlobalStoreDropped",
                                 reinterpret_cast<uintptr_t>(Global), uint32_t(8 * Size), Traced, 1, "module globals are in flash"});
    return;
  }
  std::memcpy(Global, Value, Size);
  emu::Active->AcceptModuleGlobalStore(Global, Size);
}
}  // namespace

extern "C" void HostModuleGlobalWrite8(uint8_t* Global, uint8_t Value) {
  StoreModuleGlobal(Global, &Value, sizeof(Value), Value);
}

extern "C" void HostModuleGlobalWritePointer(void** Global, void* Value) {
  StoreModuleGlobal(Global, &Value, sizeof(Value), reinterpret_cast<uintptr_t>(Value));
}
