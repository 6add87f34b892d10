// A module's host library, loaded the way firmware loads an image: every load is a fresh copy
// with its own globals. The symbols taken from it are the image entry point and the installer of
// its host I/O table, which is given the table before anything else runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HostIo.h"
#include "core/ModuleRunner.h"

namespace emu {

class ModuleLibrary : public ModuleCode {
 public:
  ModuleLibrary(const std::string& Path, std::string Name, const HostIoTable& Io);
  ~ModuleLibrary() override;
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  const std::string& Name() const override { return Name_; }
  void* EntryPoint() const override { return Entry_; }
  bool Contains(const void* Address) const override;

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

// A module's host library in Dir, or in the build's own folder when Dir is "".
std::string ModuleLibraryPath(const std::string& Dir, const std::string& ModuleName);

// Installs Io in the copy of the host back end that the program itself carries, if it carries one
// (a test that links module code in).
void InstallHostIoInProgram(const HostIoTable& Io);

}  // namespace emu
