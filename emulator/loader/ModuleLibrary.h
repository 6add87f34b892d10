// A module's host library, loaded the way firmware loads an image: every load is a fresh copy
// with its own globals. The only symbol taken from it is the image entry point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

class ModuleLibrary {
 public:
  ModuleLibrary(const std::string& Path, std::string Name);
  ~ModuleLibrary();
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  const std::string& Name() const { return Name_; }
  void* EntryPoint() const { return Entry_; }
  // Whether an address lies in this library's code or data (for dangling-reference checks).
  bool Contains(const void* Address) const;

  // The library's writable data (its globals) as it stands now; a later store into it shows in
  // FirstChangeSinceSnapshot as the offset from the image's base, unless AcceptStore took it in.
  void SnapshotWritableData();
  std::optional<uintptr_t> FirstChangeSinceSnapshot() const;
  void AcceptStore(const void* Address, size_t Size);

 private:
  std::string Name_;
  std::string CopyPath_;
  std::string CopyDir_;
  void* Handle_ = nullptr;
  void* Entry_ = nullptr;
  uintptr_t Base_ = 0;
  struct Segment {
    uintptr_t Start;
    std::vector<uint8_t> Bytes;
  };
  std::vector<Segment> Writable_;
};

// Where the host libraries of the modules are: FWSIM_MODULE_DIR, else the build's own folder.
std::string ModuleLibraryPath(const std::string& ModuleName);

}  // namespace emu
