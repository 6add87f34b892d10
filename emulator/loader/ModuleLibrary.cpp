#include "loader/ModuleLibrary.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "core/Defect.h"

namespace emu {

namespace fs = std::filesystem;

ModuleLibrary::ModuleLibrary(const std::string& Path, std::string Name) : Name_(std::move(Name)) {
  if (!fs::exists(Path)) RaiseDefect("module library " + Path + " does not exist");
  // dlopen hands back the same instance for a path it has open, so each load gets its own copy.
  std::string Template = (fs::temp_directory_path() / "emu-image-XXXXXX").string();
  if (mkdtemp(Template.data()) == nullptr) RaiseDefect("cannot make a folder for " + Path);
  CopyDir_ = Template;
  CopyPath_ = (fs::path(CopyDir_) / fs::path(Path).filename()).string();
  fs::copy_file(Path, CopyPath_);
  Handle_ = dlopen(CopyPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Handle_ == nullptr) RaiseDefect(std::string("cannot load ") + Path + ": " + dlerror());
  Entry_ = dlsym(Handle_, "_ModuleEntryPoint");
  if (Entry_ == nullptr) RaiseDefect(Path + " has no _ModuleEntryPoint");
  Dl_info Info{};
  if (dladdr(Entry_, &Info) != 0) Base_ = (uintptr_t)Info.dli_fbase;
}

ModuleLibrary::~ModuleLibrary() {
  if (Handle_ != nullptr) dlclose(Handle_);
  std::error_code Ignored;
  fs::remove_all(CopyDir_, Ignored);
}

bool ModuleLibrary::Contains(const void* Address) const {
  Dl_info Info{};
  if (Address == nullptr || dladdr(Address, &Info) == 0) return false;
  return (uintptr_t)Info.dli_fbase == Base_;
}

std::string ModuleLibraryPath(const std::string& ModuleName) {
  const char* Dir = std::getenv("FWSIM_MODULE_DIR");
  fs::path Base = Dir != nullptr ? fs::path(Dir) : fs::path(EMU_DEFAULT_MODULE_DIR);
  return (Base / (ModuleName + ".so")).string();
}

}  // namespace emu
