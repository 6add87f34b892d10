// The PEI core as an IA32 image sees it: the services table, the descriptors and the PPIs in
// guest memory at the IA32 layout. Calls through them reach the emulated PEI core and the
// doubles' PPIs; notifications the image registers call back into it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "Pi/PiPeiServices.h"
#include "image/GuestMachine.h"

namespace emu {

class Platform;

class PeiGuest {
 public:
  PeiGuest(Platform& Platform, GuestMachine& Machine);
  PeiGuest(const PeiGuest&) = delete;
  PeiGuest& operator=(const PeiGuest&) = delete;

  // The guest's `const EFI_PEI_SERVICES**` for the emulated core, and one whose every service is
  // unmodelled.
  uint64_t Services() const { return ServicesPointer_; }
  uint64_t UnmodelledServices() const { return UnmodelledPointer_; }

  // Whether an image registered this descriptor (the core holds its host copy), and the call of
  // its notification with the announced PPI's guest face.
  bool Registered(const EFI_PEI_NOTIFY_DESCRIPTOR* Host) const;
  EFI_STATUS Notify(const EFI_PEI_NOTIFY_DESCRIPTOR* Host, void* Ppi);

 private:
  struct GuestNotify {
    uint64_t Descriptor;
    uint64_t Function;
  };
  uint64_t ServicesTable(bool Modelled);
  EFI_GUID ReadGuid(uint64_t Address);
  const EFI_GUID* HostGuid(uint64_t Address);
  uint64_t GuestGuid(const EFI_GUID& Guid);
  uint64_t GuestPpi(const EFI_GUID& Guid, void* HostPpi);
  uint64_t GuestDescriptor(const EFI_PEI_PPI_DESCRIPTOR* Host);
  uint64_t UnmodelledStub(const std::string& What);
  void CheckServices(uint64_t Services, const char* Service);
  EFI_STATUS InstallPpi(uint64_t List);
  EFI_STATUS LocatePpi(uint64_t Guid, uint64_t Instance, uint64_t Descriptor, uint64_t Ppi);
  EFI_STATUS NotifyPpi(uint64_t List);
  EFI_STATUS ReportStatusCode(const StubCall& C);

  Platform& Platform_;
  GuestMachine& M_;
  uint64_t ServicesPointer_ = 0, UnmodelledPointer_ = 0;
  std::deque<EFI_GUID> Guids_;
  std::map<const void*, uint64_t> GuestPpis_;          // host interface -> its guest face
  std::map<const void*, uint64_t> GuestDescriptors_;   // host descriptor -> its guest copy
  std::map<uint64_t, uint64_t> GuestGuids_;            // host GUID address -> guest GUID
  std::deque<std::vector<EFI_PEI_PPI_DESCRIPTOR>> InstalledLists_;
  std::deque<std::vector<EFI_PEI_NOTIFY_DESCRIPTOR>> NotifyLists_;
  std::deque<uint64_t> ImagePpis_;  // host stand-ins for PPIs that images installed
  std::map<const void*, GuestNotify> Notifies_;
};

}  // namespace emu
