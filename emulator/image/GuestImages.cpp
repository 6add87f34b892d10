/*
 * Loads image files into two emulated machines and sends each call to the side its target lives
 * on. A load reads the file, makes the machine if there is none yet, and keeps a Code record of
 * where the image landed. Most Call overrides try CallX64Image first and fall back to ModuleRunner
 * when the function is not in an X64 image; PEI notifications are told apart by their descriptor
 * instead. LoadPeim has to come before StartPeim, which uses the IA32 machine and its PEI face
 * without testing for them.
 */
#include "image/GuestImages.h"

#include <fstream>

#include "core/Defect.h"
#include "core/Trace.h"
#include "image/GuestMachine.h"
#include "image/PeiGuest.h"
#include "pei/PeiCore.h"

namespace emu {

// A loaded image: the bytes it occupies on its machine.
class GuestImages::Code : public ModuleCode {
 public:
  // The fields are copied, so the record does not depend on where the machine keeps its
  // GuestImage.
  explicit Code(const GuestImage& G) : Name_(G.Name), Start_(G.Start), End_(G.End), Base_(G.Base), Entry_(G.Entry) {}
  const std::string& Name() const override { return Name_; }
  bool Contains(const void* Address) const override {
    auto A = reinterpret_cast<uint64_t>(Address);
    return A >= Start_ && A < End_;
  }
  // For an IA32 image this pointer carries a guest address, which the host must not follow;
  // StartPeim turns it back into a number.
  void* EntryPoint() const override { return reinterpret_cast<void*>(Entry_); }
  void* ImageBase() const override { return reinterpret_cast<void*>(Base_); }
  // The size runs from Start_ to End_. Base_ is held separately, so ImageBase plus this size need
  // not be the image's end.
  uint64_t ImageSize() const override { return End_ - Start_; }

 private:
  std::string Name_;
  uint64_t Start_, End_, Base_, Entry_;
};

namespace {

std::vector<uint8_t> ReadImageFile(const std::string& Path) {
  // Opening at the end makes tellg give the file's size; the seek back to the start is then needed
  // before reading.
  std::ifstream In(Path, std::ios::binary | std::ios::ate);
  if (!In) RaiseDefect("image mode: cannot open " + Path);
  std::vector<uint8_t> Bytes(size_t(In.tellg()));
  In.seekg(0);
  if (!In.read(reinterpret_cast<char*>(Bytes.data()), std::streamsize(Bytes.size())))
    RaiseDefect("image mode: cannot read " + Path);
  return Bytes;
}

}  // namespace

GuestImages::GuestImages(GuestSurroundings Around, RunOptions Options)
    : Around_(std::move(Around)), Options_(std::move(Options)) {}

// The IA32 machine and its PEI face go first: the machine maps the PEI core's HOB memory.
GuestImages::~GuestImages() {
  // PeiGuest_ was built on a reference to the IA32 machine, so it goes before it. Member order
  // alone would destroy X64_ ahead of both.
  PeiGuest_.reset();
  Ia32_.reset();
  X64_.reset();
}

void GuestImages::MakeIa32() {
  // A store into a PEI image's data sticks unless the module runs from flash.
  Ia32_ = std::make_unique<GuestMachine>(
      GuestArch::IA32, Around_.Bus, [this]() -> const std::string& { return Around_.Host.CurrentModule(); },
      [this](uint64_t Address, unsigned Size, uint64_t Value) {
        // Asked at each store, not once at creation, so the answer may change while the machine
        // lives.
        if (!Around_.GlobalsInFlash()) return true;
        Around_.Host.GetTrace().Add({TraceKind::Note, Around_.Host.CurrentModule(), "GlobalStoreDropped", Address,
                                     Size * 8, Value, 1, "module globals are in flash"});
        return false;
      },
      Options_);
  PeiGuest_ = std::make_unique<PeiGuest>(Around_.Host, Around_.Pei, *Ia32_);
  // A budget set before the machine existed reaches it here.
  if (Budget_ != 0) Ia32_->Checks().SetBudget(Budget_);
}

void GuestImages::MakeX64() {
  X64_ = std::make_unique<GuestMachine>(
      GuestArch::X64, Around_.Bus, [this]() -> const std::string& { return Around_.Host.CurrentModule(); },
      [](uint64_t, unsigned, uint64_t) { return true; }, Options_);
}

const ModuleCode& GuestImages::LoadDriver(const std::string& Name) {
  if (X64_ == nullptr) MakeX64();
  if (Budget_ != 0) X64_->Checks().SetBudget(Budget_);
  // These are the pools known at load time; ones made later arrive through PoolAdded.
  for (const Pool* P : Around_.Pools()) X64_->Checks().AddPool(P);
  const GuestImage& G = X64_->LoadPe(Name, ReadImageFile(Options_.ImageDir + "/X64/" + Name + ".efi"));
  // Code_ holds pointers, so the returned reference stays valid when later loads make the vector
  // grow.
  Code_.push_back(std::make_unique<Code>(G));
  return *Code_.back();
}

const ModuleCode& GuestImages::LoadPeim(const std::string& Name, const EFI_PEI_SERVICES** Services) {
  // Null services are accepted; StartPeim then hands the image the table from UnmodelledServices.
  if (Services != nullptr && Services != Around_.Pei.Services())
    RaiseDefect("image mode runs " + Name + " against the emulated PEI core or no services at all");
  // The file is read first, so a missing one fails before a machine is made.
  std::vector<uint8_t> Bytes = ReadImageFile(Options_.ImageDir + "/IA32/" + Name + ".te");
  if (Ia32_ == nullptr) MakeIa32();
  Code_.push_back(std::make_unique<Code>(Ia32_->LoadTe(Name, Bytes)));
  return *Code_.back();
}

// A PEIM's entry takes a file handle and the services pointer. The handle is passed as 0, and the
// services as the guest's own table, since IA32 code cannot use the host's pointer. An IA32 status
// has its error bit at bit 31 and the host's at bit 63, hence the widening.
EFI_STATUS GuestImages::StartPeim(const ModuleCode& Image, const EFI_PEI_SERVICES** Services) {
  uint64_t Guest = Services != nullptr ? PeiGuest_->Services() : PeiGuest_->UnmodelledServices();
  uint64_t Entry = reinterpret_cast<uint64_t>(Image.EntryPoint());
  return EFI_STATUS(WidenStatus(Ia32_->Call(Entry, {0, Guest}), GuestArch::IA32));
}

void GuestImages::SetBudget(uint64_t Instructions) {
  // Kept for machines not made yet. Zero means no override: it is not passed on, and a machine
  // keeps the budget it has.
  Budget_ = Instructions;
  for (GuestMachine* M : {Ia32_.get(), X64_.get()})
    if (M != nullptr && Instructions != 0) M->Checks().SetBudget(Instructions);
}

void GuestImages::PoolAdded(const Pool& P) {
  // Without an X64 machine there is nothing to tell, as LoadDriver collects the pools itself.
  if (X64_ != nullptr) X64_->Checks().AddPool(&P);
}

uint64_t GuestImages::PpiAsPeiModulesSeeIt(const void* Ppi) const {
  // Before the PEI face exists no guest address can exist either, so the host's address is
  // returned.
  return PeiGuest_ != nullptr ? PeiGuest_->GuestAddressOf(Ppi) : reinterpret_cast<uint64_t>(Ppi);
}

// An empty result means the call was not made, which differs from a call that returned 0. Callers
// therefore test for presence, and a successful status of 0 does not lead to a second call on the
// host.
std::optional<uint64_t> GuestImages::CallX64Image(const void* Function, std::initializer_list<const void*> Args) {
  auto Address = reinterpret_cast<uint64_t>(Function);
  if (X64_ == nullptr || X64_->ImageAt(Address) == nullptr) return std::nullopt;
  std::vector<uint64_t> Values;
  for (const void* A : Args) Values.push_back(reinterpret_cast<uint64_t>(A));
  return X64_->Call(Address, Values);
}

EFI_STATUS GuestImages::CallDxeEntry(DxeEntryPoint Entry, EFI_HANDLE Image, EFI_SYSTEM_TABLE* SystemTable) {
  if (auto Status = CallX64Image(reinterpret_cast<const void*>(Entry), {Image, SystemTable})) return *Status;
  return ModuleRunner::CallDxeEntry(Entry, Image, SystemTable);
}

void GuestImages::CallEventNotify(EFI_EVENT_NOTIFY Notify, EFI_EVENT Event, void* Context) {
  // The notification returns nothing, so only whether the call was made matters here.
  if (!CallX64Image(reinterpret_cast<const void*>(Notify), {Event, Context}))
    ModuleRunner::CallEventNotify(Notify, Event, Context);
}

EFI_STATUS GuestImages::CallDriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL* Binding, EFI_HANDLE Controller,
                                              UINTN NumberOfChildren, EFI_HANDLE* Children) {
  // NumberOfChildren is a count, cast to a pointer only to fit the argument list; the image
  // receives the same 64-bit value.
  if (auto Status = CallX64Image(reinterpret_cast<const void*>(Binding->Stop),
                                 {Binding, Controller, reinterpret_cast<const void*>(NumberOfChildren), Children}))
    return *Status;
  return ModuleRunner::CallDriverBindingStop(Binding, Controller, NumberOfChildren, Children);
}

EFI_STATUS GuestImages::CallPpiNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor,
                                      const EFI_PEI_SERVICES** PeiServices, void* Ppi) {
  // PeiServices is not passed on: the guest face gets only the descriptor and the PPI, as a host
  // pointer to the services means nothing to IA32 code.
  if (PeiGuest_ != nullptr && PeiGuest_->Registered(Descriptor)) return PeiGuest_->Notify(Descriptor, Ppi);
  return ModuleRunner::CallPpiNotify(Descriptor, PeiServices, Ppi);
}

EFI_STATUS GuestImages::CallSmmNotify(EFI_SMM_NOTIFY_FN Notify, const EFI_GUID* Protocol, void* Interface,
                                      EFI_HANDLE Handle) {
  if (auto Status = CallX64Image(reinterpret_cast<const void*>(Notify), {Protocol, Interface, Handle})) return *Status;
  return ModuleRunner::CallSmmNotify(Notify, Protocol, Interface, Handle);
}

EFI_STATUS GuestImages::CallSmiHandler(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, EFI_HANDLE DispatchHandle,
                                       const void* Context, void* CommBuffer, UINTN* CommBufferSize) {
  // The arguments keep the handler's own order, since Call places them by position; these four all
  // travel in registers.
  if (auto Status =
          CallX64Image(reinterpret_cast<const void*>(Handler), {DispatchHandle, Context, CommBuffer, CommBufferSize}))
    return *Status;
  return ModuleRunner::CallSmiHandler(Handler, DispatchHandle, Context, CommBuffer, CommBufferSize);
}

}  // namespace emu
