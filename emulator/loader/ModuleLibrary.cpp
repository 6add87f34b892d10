/*
 * Loads one private copy of a module's shared library, finds its entry point and hands it the host
 * I/O table. For read-only images it also copies the writable segments, reports the first byte
 * that later differs, and folds permitted stores into that copy. The snapshot must be taken before
 * comparing: without one there are no segments, and no change is ever reported.
 */
#include "loader/ModuleLibrary.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>

#include "core/Defect.h"

namespace emu {

namespace fs = std::filesystem;

namespace {

using HostIoInstaller = void (*)(const HostIoTable*);

}  // namespace

ModuleLibrary::ModuleLibrary(const std::string& Path, std::string Name, const HostIoTable& Io) : Name_(std::move(Name)) {
  if (!fs::exists(Path)) RaiseDefect("module library " + Path + " does not exist");
  // dlopen hands back the same instance for a path it has open, so each load gets its own copy.
  std::string Template = (fs::temp_directory_path() / "emu-image-XXXXXX").string();
  // Replaces the X's in Template in place, so the folder's name is known only after this call.
  if (mkdtemp(Template.data()) == nullptr) RaiseDefect("cannot make a folder for " + Path);
  CopyDir_ = Template;
  CopyPath_ = (fs::path(CopyDir_) / fs::path(Path).filename()).string();
  fs::copy_file(Path, CopyPath_);
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a run; RTLD_LOCAL
  // keeps the same-named symbols of several modules apart.
  Handle_ = dlopen(CopyPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Handle_ == nullptr) RaiseDefect(std::string("cannot load ") + Path + ": " + dlerror());
  Entry_ = dlsym(Handle_, "_ModuleEntryPoint");
  if (Entry_ == nullptr) RaiseDefect(Path + " has no _ModuleEntryPoint");
  auto Install = reinterpret_cast<HostIoInstaller>(dlsym(Handle_, HOST_IO_INSTALL));
  if (Install == nullptr) RaiseDefect(Path + " has no " HOST_IO_INSTALL ": it was not built with the host back end");
  Install(&Io);
  Dl_info Info{};
  if (dladdr(Entry_, &Info) != 0) Base_ = (uintptr_t)Info.dli_fbase;
}

ModuleLibrary::~ModuleLibrary() {
  if (Handle_ != nullptr) dlclose(Handle_);
  std::error_code Ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(CopyDir_, Ignored);
}

bool ModuleLibrary::Contains(const void* Address) const {
  Dl_info Info{};
  if (Address == nullptr || dladdr(Address, &Info) == 0) return false;
  // Compares load bases, so code and globals of this copy match while another copy of the same
  // module does not.
  return (uintptr_t)Info.dli_fbase == Base_;
}

namespace {

// Globals carry redzones under AddressSanitizer; the comparison reads them byte by byte, unchecked.
__attribute__((no_sanitize("address"))) uint8_t ReadByte(uintptr_t Address) {
  return *reinterpret_cast<const volatile uint8_t*>(Address);
}

}  // namespace

void ModuleLibrary::SnapshotWritableData() {
  struct Search {
    const std::string* Path;
    std::vector<Segment>* Out;
  } S{&CopyPath_, &Writable_};
  Writable_.clear();
  dl_iterate_phdr(
      [](dl_phdr_info* Info, size_t, void* Data) -> int {
        auto* S = static_cast<Search*>(Data);
        // The copy's path is unique to this load, so it picks out this instance even when the
        // module is loaded twice.
        if (Info->dlpi_name == nullptr || *S->Path != Info->dlpi_name) return 0;
        for (int K = 0; K < Info->dlpi_phnum; ++K) {
          const ElfW(Phdr)& P = Info->dlpi_phdr[K];
          if (P.p_type != PT_LOAD || (P.p_flags & PF_W) == 0) continue;
          // p_memsz rather than p_filesz, so zero-initialised globals, which take no room in the
          // file, are watched too.
          Segment Seg{Info->dlpi_addr + P.p_vaddr, std::vector<uint8_t>(P.p_memsz)};
          for (size_t B = 0; B < P.p_memsz; ++B) Seg.Bytes[B] = ReadByte(Seg.Start + B);
          S->Out->push_back(std::move(Seg));
        }
        // A nonzero result ends the iteration, as the library has been found.
        return 1;
      },
      &S);
  if (Writable_.empty()) RaiseDefect("cannot find the writable data of " + Name_);
}

std::optional<uintptr_t> ModuleLibrary::FirstChangeSinceSnapshot() const {
  // The result is relative to the load base: a segment at Base_ + 0x4000 whose byte 0x10 changed
  // gives 0x4010.
  for (const Segment& Seg : Writable_)
    for (size_t B = 0; B < Seg.Bytes.size(); ++B)
      if (ReadByte(Seg.Start + B) != Seg.Bytes[B]) return Seg.Start + B - Base_;
  return std::nullopt;
}

void ModuleLibrary::AcceptStore(const void* Address, size_t Size) {
  const auto A = reinterpret_cast<uintptr_t>(Address);
  // Bytes outside a segment are skipped: with a 0x100-byte segment at 0x1000, a 4-byte store at
  // 0x10FE updates only snapshot bytes 0xFE and 0xFF.
  for (Segment& Seg : Writable_)
    for (size_t B = 0; B < Size; ++B)
      if (A + B >= Seg.Start && A + B < Seg.Start + Seg.Bytes.size()) Seg.Bytes[A + B - Seg.Start] = ReadByte(A + B);
}

std::string ModuleLibraryPath(const std::string& Dir, const std::string& ModuleName) {
  fs::path Base = !Dir.empty() ? fs::path(Dir) : fs::path(EMU_DEFAULT_MODULE_DIR);
  return (Base / (ModuleName + ".so")).string();
}

void InstallHostIoInProgram(const HostIoTable& Io) {
  // Looks in the running program's global scope, and does nothing if no installer is found there.
  if (auto Install = reinterpret_cast<HostIoInstaller>(dlsym(RTLD_DEFAULT, HOST_IO_INSTALL))) Install(&Io);
}

}  // namespace emu
