/*
 * Runs modules as host shared libraries and, after each PEI entry or notification, compares the
 * PEI libraries' writable data with a snapshot. Loading a PEI module takes that snapshot; a store
 * accepted through AcceptModuleGlobalStore updates it, so the later comparison finds only the
 * other changes. Drivers are loaded the same way but get no snapshot and no comparison.
 */
#include "loader/HostLibraries.h"

#include "core/Defect.h"
#include "core/Format.h"

namespace emu {

namespace {

EFI_STATUS EFIAPI UnmodelledPeiService() { RaiseDefect("a PEI service was called that this run does not model"); }

// The services a PEI module is run against when it is given none: every one of them a defect.
const EFI_PEI_SERVICES** UnmodelledServices() {
  // Static, because callers keep a pointer to a pointer to the table, and both must outlive this
  // call.
  static EFI_PEI_SERVICES Unmodelled = [] {
    EFI_PEI_SERVICES T{};
    void** Slots = reinterpret_cast<void**>(reinterpret_cast<char*>(&T) + sizeof(EFI_TABLE_HEADER));
    // Treats all that follows the header as pointer-sized slots, so each service is covered
    // without being named.
    for (size_t I = 0; I < (sizeof(T) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*); ++I)
      Slots[I] = reinterpret_cast<void*>(&UnmodelledPeiService);
    return T;
  }();
  static const EFI_PEI_SERVICES* UnmodelledPointer = &Unmodelled;
  return &UnmodelledPointer;
}

}  // namespace

HostLibraries::HostLibraries(std::string ModuleDir, const HostIoTable& Io) : ModuleDir_(std::move(ModuleDir)), Io_(Io) {}

// The drivers go first, then the PEI modules, as the platform let them go before.
HostLibraries::~HostLibraries() {
  Drivers_.clear();
  Peims_.clear();
}

// The reference stays valid as more modules load: the vector may move its unique_ptrs, but not the
// libraries they own.
const ModuleCode& HostLibraries::LoadDriver(const std::string& Name) {
  Drivers_.push_back(std::make_unique<ModuleLibrary>(ModuleLibraryPath(ModuleDir_, Name), Name, Io_));
  return *Drivers_.back();
}

const ModuleCode& HostLibraries::LoadPeim(const std::string& Name, const EFI_PEI_SERVICES**) {
  Peims_.push_back(std::make_unique<ModuleLibrary>(ModuleLibraryPath(ModuleDir_, Name), Name, Io_));
  // Taken after the constructor has run the host I/O installer, so whatever that stored belongs to
  // the baseline, and before the entry point can run.
  Peims_.back()->SnapshotWritableData();
  return *Peims_.back();
}

EFI_STATUS HostLibraries::StartPeim(const ModuleCode& Code, const EFI_PEI_SERVICES** Services) {
  return CallPeimEntry(reinterpret_cast<PeimEntryPoint>(Code.EntryPoint()), nullptr,
                       Services != nullptr ? Services : UnmodelledServices());
}

EFI_STATUS HostLibraries::CallPeimEntry(PeimEntryPoint Entry, EFI_PEI_FILE_HANDLE File,
                                        const EFI_PEI_SERVICES** PeiServices) {
  EFI_STATUS Status = ModuleRunner::CallPeimEntry(Entry, File, PeiServices);
  // Checks all loaded PEI libraries, since the entry may have called into another one. A defect
  // thrown by the call itself skips this.
  CheckPeiImagesUnchanged();
  return Status;
}

EFI_STATUS HostLibraries::CallPpiNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor,
                                        const EFI_PEI_SERVICES** PeiServices, void* Ppi) {
  EFI_STATUS Status = ModuleRunner::CallPpiNotify(Descriptor, PeiServices, Ppi);
  CheckPeiImagesUnchanged();
  return Status;
}

// A PEI module runs in place from flash: its image, globals included, is read-only.
void HostLibraries::CheckPeiImagesUnchanged() const {
  for (const auto& M : Peims_)
    if (auto Offset = M->FirstChangeSinceSnapshot())
      RaiseDefect(M->Name() + " stored into its own image at offset " + Hex(*Offset) +
                  "; a PEI module runs in place from flash, where its globals are read-only");
}

void HostLibraries::AcceptModuleGlobalStore(const void* Global, size_t Size) {
  // The store must already have happened, as the snapshot takes the bytes now in memory. Libraries
  // that don't hold the address ignore it.
  for (const auto& M : Peims_) M->AcceptStore(Global, Size);
}

}  // namespace emu
