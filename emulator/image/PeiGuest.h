// The PEI core as an IA32 image sees it: the services table, the descriptors and the PPIs in
// guest memory at the IA32 layout, the HOB list (the core's own memory, at the same address)
// and the services pointer below the interrupt descriptor table. Calls through them reach the
// emulated PEI core and the doubles' PPIs; notifications the image registers call back into it,
// and host code calls the PCD PPI an image installs through a host stand-in.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "Pi/PiPeiServices.h"
#include "image/GuestMachine.h"

namespace emu {

class CoreHost;
class PeiCore;

// What the guest's 32-bit UINTN holds; a larger host value cannot reach an IA32 image.
uint64_t NarrowUintn(UINTN Value, const char* What);
// Larger than any buffer an IA32 image can hand over.
constexpr UINTN LargestGuestBuffer = UINTN(16) << 20;

class PeiGuest {
 public:
  // Host: who runs now; Core: the emulated PEI core whose services and PPIs the images reach.
  PeiGuest(CoreHost& Host, PeiCore& Core, GuestMachine& Machine);
  ~PeiGuest();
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
  // The guest address at which images see a PPI the host holds (a face, or the image's own PPI
  // behind a stand-in); a defect when no image was ever given it.
  uint64_t GuestAddressOf(const void* HostPpi) const;

  // Pointers crossing between host callers and images (PeiPpiFaces.cpp). Host buffers handed to
  // an image for one call are copied into guest scratch memory and back (CarryIn); the PPI faces
  // hand such a buffer to the host function as the caller's own pointer, and image memory as a
  // host copy written back after the call (CarryOut). Host pointers an image only hands on (a
  // PCD pointer, a callback) stand as guest addresses where nothing is mapped.
  class CarryIn {
   public:
    explicit CarryIn(PeiGuest& G);
    ~CarryIn();
    CarryIn(const CarryIn&) = delete;
    CarryIn& operator=(const CarryIn&) = delete;
    uint64_t Bytes(const void* Host, size_t Size);
    uint64_t Uintn(UINTN* Host);

   private:
    PeiGuest& G_;
    size_t Carried_, Scratch_;
  };
  class CarryOut {
   public:
    explicit CarryOut(PeiGuest& G) : G_(G) {}
    ~CarryOut();
    CarryOut(const CarryOut&) = delete;
    CarryOut& operator=(const CarryOut&) = delete;
    void* Bytes(uint64_t Guest, size_t Size);
    UINTN* Uintn(uint64_t Guest);

   private:
    struct Back {
      uint64_t Guest;
      void* Host;
      size_t Size;
      bool Uintn;
    };
    PeiGuest& G_;
    std::deque<std::vector<uint8_t>> Copies_;
    std::deque<UINTN> Uintns_;
    std::vector<Back> Back_;
  };
  uint64_t StandFor(const void* Host);
  const void* HostPointer(uint64_t Guest, const char* What);
  const void* PointerIn(CarryOut& Out, uint64_t Guest, size_t Size);
  bool StandsForHost(uint64_t Guest) const { return StandsBack_.count(Guest) != 0; }
  GuestMachine& Machine() { return M_; }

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
  EFI_PEI_PPI_DESCRIPTOR HostDescriptor(uint64_t Guest);
  void* HostPpi(const EFI_GUID& Guid, uint64_t Ppi);
  uint64_t PcdFace(void* HostPpi);
  void* PcdStandIn(uint64_t GuestPpi);
  uint64_t GuestHob(void* Host);
  EFI_STATUS InstallPpi(uint64_t List);
  EFI_STATUS ReInstallPpi(uint64_t Old, uint64_t New);
  EFI_STATUS GetHobList(uint64_t List);
  EFI_STATUS CreateHob(uint64_t Type, uint64_t Length, uint64_t Hob);
  EFI_STATUS LocatePpi(uint64_t Guid, uint64_t Instance, uint64_t Descriptor, uint64_t Ppi);
  EFI_STATUS NotifyPpi(uint64_t List);
  EFI_STATUS ReportStatusCode(const StubCall& C);

  CoreHost& Host_;
  PeiCore& Core_;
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
  // A host buffer carried into guest scratch memory for the call that runs.
  struct Carried {
    uint64_t Guest;
    void* Host;
    size_t Size;
    bool Uintn;  // a UINTN cell: 8 bytes on the host, 4 in the guest
  };
  std::vector<Carried> Carried_;
  uint64_t ScratchBase_ = 0;
  size_t ScratchUsed_ = 0;
  std::map<const void*, uint64_t> Stands_;      // host pointer -> the unmapped guest address for it
  std::map<uint64_t, const void*> StandsBack_;  // and back
  uint64_t StandInPpi_ = 0;                     // the image's PCD PPI behind the host stand-in
};

}  // namespace emu
