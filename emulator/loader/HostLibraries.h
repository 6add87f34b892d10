// The host build's way of running modules: each module's host library, loaded afresh for every
// load and called through host function pointers. A PEI module's image is read-only, as flash is:
// a store into a PEI library's globals other than through the module-global helpers is a defect,
// found when its entry point or a notification of it returns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "HostIo.h"
#include "core/ModuleRunner.h"
#include "loader/ModuleLibrary.h"

namespace emu {

class HostLibraries : public ModuleRunner {
 public:
  // Libraries come from ModuleDir ("" for the build's own folder); each is given Io.
  HostLibraries(std::string ModuleDir, const HostIoTable& Io);
  ~HostLibraries() override;

  const ModuleCode& LoadDriver(const std::string& Name) override;
  const ModuleCode& LoadPeim(const std::string& Name, const EFI_PEI_SERVICES** Services) override;
  EFI_STATUS StartPeim(const ModuleCode& Code, const EFI_PEI_SERVICES** Services) override;
  bool Loaded() const override { return !Drivers_.empty() || !Peims_.empty(); }
  void AcceptModuleGlobalStore(const void* Global, size_t Size) override;

  EFI_STATUS CallPeimEntry(PeimEntryPoint Entry, EFI_PEI_FILE_HANDLE File,
                           const EFI_PEI_SERVICES** PeiServices) override;
  EFI_STATUS CallPpiNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, const EFI_PEI_SERVICES** PeiServices,
                           void* Ppi) override;

 private:
  void CheckPeiImagesUnchanged() const;

  std::string ModuleDir_;
  const HostIoTable& Io_;
  std::vector<std::unique_ptr<ModuleLibrary>> Drivers_;
  std::vector<std::unique_ptr<ModuleLibrary>> Peims_;
};

}  // namespace emu
