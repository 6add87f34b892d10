// The PEI core: the services table at its PI layout, the PPI database with notifications, and the
// PPIs the platform itself provides (read-only variables over the platform's store, PCD, stall).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Pi/PiHob.h"
#include "Pi/PiPeiServices.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/Stall.h"
#include "core/CoreHost.h"
#include "core/VariableStore.h"

namespace emu {

struct InstalledPpi {
  const EFI_PEI_PPI_DESCRIPTOR* Descriptor;
  std::string Owner;
};

struct RegisteredNotify {
  const EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor;
  std::string Owner;
};

class PeiCore {
 public:
  // Variables come from the platform's variable store, as through the read-only variable PPI.
  PeiCore(CoreHost& Host, VariableStore& Variables);
  ~PeiCore();
  PeiCore(const PeiCore&) = delete;
  PeiCore& operator=(const PeiCore&) = delete;

  const EFI_PEI_SERVICES** Services() { return &ServicesPointer_; }
  // The ReportStatusCode slot, empty until a status-code router fills it.
  void SetReportStatusCode(EFI_PEI_SERVICE Function) { Services_.ReportStatusCode = Function; }

  // The platform's own PPIs; installing them is not a fallible module call.
  void InstallVariablePpi();
  void InstallPcdPpi();
  void InstallStallPpi();
  // Installs a PPI as the platform (or a double) does: the descriptor must outlive the core.
  EFI_STATUS InstallAsPlatform(const EFI_PEI_PPI_DESCRIPTOR* List, const std::string& Owner);

  // PCD entries by token number. An entry the database does not hold is a defect when used.
  void DefineBool(UINTN Token, bool Value);
  bool Bool(UINTN Token) const;
  std::vector<std::pair<UINTN, bool>> BoolWrites;  // every SetBool, in order

  // The memory that holds the HOB list: whole pages at a fixed address below 4 GiB, so that image
  // mode maps it into an IA32 guest where a HOB's address means the same on both sides.
  void* HobMemory() const { return Hobs_; }
  static constexpr uint64_t HobMemoryAddress = 0x6F000000;
  static constexpr size_t HobMemorySize = 64 * 1024;

  uint64_t StalledMicroseconds() const { return Stalled_; }
  const std::vector<InstalledPpi>& Ppis() const { return Ppis_; }
  const std::vector<RegisteredNotify>& Notifies() const { return Notifies_; }

  // Asked by the PEI services and the doubles: fail this call of a module?
  bool Fail(const char* Service);

  // The service implementations behind the table.
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* List);
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* Old, const EFI_PEI_PPI_DESCRIPTOR* New);
  EFI_STATUS GetHobList(VOID** HobList);
  EFI_STATUS CreateHob(UINT16 Type, UINT16 Length, VOID** Hob);
  EFI_STATUS LocatePpi(const EFI_GUID* Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** Descriptor, VOID** Ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* List);
  EFI_STATUS GetVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
  BOOLEAN GetBool(UINTN Token);
  EFI_STATUS SetBool(UINTN Token, BOOLEAN Value);
  EFI_STATUS Stall(UINTN Microseconds);

 private:
  EFI_STATUS Install(const EFI_PEI_PPI_DESCRIPTOR* List, const std::string& Owner);
  void RunNotify(const RegisteredNotify& Notify, const EFI_PEI_PPI_DESCRIPTOR* Ppi);
  void TracePpi(const char* What, const EFI_GUID& Guid, EFI_STATUS Status);

  CoreHost& Host_;
  VariableStore& Variables_;
  EFI_PEI_SERVICES Services_{};
  const EFI_PEI_SERVICES* ServicesPointer_ = &Services_;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI VariablePpi_{};
  PCD_PPI PcdPpi_{};
  EFI_PEI_STALL_PPI StallPpi_{};
  EFI_PEI_PPI_DESCRIPTOR VariableDescriptor_{};
  EFI_PEI_PPI_DESCRIPTOR PcdDescriptor_{};
  EFI_PEI_PPI_DESCRIPTOR StallDescriptor_{};
  std::vector<InstalledPpi> Ppis_;
  std::vector<RegisteredNotify> Notifies_;
  std::map<UINTN, bool> Bools_;
  // The HOB list: one block that never moves, ended by an end-of-list HOB.
  void* Hobs_ = nullptr;
  size_t HobEnd_ = 0;  // bytes in use before the end-of-list HOB
  uint64_t Stalled_ = 0;
};

}  // namespace emu
