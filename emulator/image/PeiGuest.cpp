/*
 * Carries PEI services, PPIs and notifications between the core, which works on host structures,
 * and images, whose structures lie in guest memory. A service stub reads the image's arguments,
 * hands the core host copies and writes its answer back as a guest address; Notify goes the other
 * way and runs an image's function for the core. Maps keyed by host address remember what each
 * host copy stands for, so a descriptor or PPI that crossed once returns as the image's own. The
 * copies must therefore stay at their addresses while the core or a map refers to them.
 */
#include "image/PeiGuest.h"

#include <cstring>

#include "Ppi/Pcd.h"
#include "Ppi/PlatformServicePpis.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/Stall.h"
#include "Pi/PiStatusCode.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "pei/PeiCore.h"

namespace emu {

namespace {

// Bounds the walk over a list in guest memory, so that one with no ending entry cannot run on
// through memory.
constexpr size_t LongestDescriptorList = 64;
// Written little-endian, so the low byte 0x50 puts the P first in memory.
constexpr uint64_t PeiServicesSignature = 0x5652455320494550ULL;  // "PEI SERV"
// The standard table header: an 8-byte signature, then revision, header size, CRC and a reserved
// word of 4 bytes each. The service slots start after it.
constexpr unsigned TableHeaderSize = 24;

// The Notify slot of a descriptor an image registered: the image's function lives in guest memory,
// so the platform runs it through Notify below; a direct call means something bypassed that.
EFI_STATUS EFIAPI ImageNotify(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  RaiseDefect("a notification into an image was called as host code");
}

}  // namespace

// The HOB list is the core's own memory, which the image reads and writes in place: its headers
// must be laid out alike on both sides.
static_assert(IA32Layout.EFI_HOB_GENERIC_HEADER_Size == sizeof(EFI_HOB_GENERIC_HEADER));
static_assert(IA32Layout.EFI_HOB_GUID_TYPE_Size == sizeof(EFI_HOB_GUID_TYPE));

// An image is handed the address of a cell that holds the table's address, so each table gets its
// own cell. In the second table every service slot raises a defect.
PeiGuest::PeiGuest(CoreHost& Host, PeiCore& Core, GuestMachine& M) : Host_(Host), Core_(Core), M_(M) {
  ServicesPointer_ = M_.Allocate(M_.PointerSize());
  M_.WritePointer(ServicesPointer_, ServicesTable(true));
  UnmodelledPointer_ = M_.Allocate(M_.PointerSize());
  M_.WritePointer(UnmodelledPointer_, ServicesTable(false));
  // The PEI core keeps the services pointer just below the interrupt descriptor table, where
  // code that is not handed it (a PPI function) finds it.
  constexpr uint32_t IdtSize = 256 * 8;
  // The 8 extra bytes make room for the pointer below the table. If the allocation is at 0x1000,
  // Idt is 0x1008 and an IA32 pointer goes to 0x1004.
  uint64_t Idt = M_.Allocate(8 + IdtSize, 8) + 8;
  M_.WritePointer(Idt - M_.PointerSize(), ServicesPointer_);
  // The limit is the offset of the last valid byte: 2048 bytes give 2047.
  M_.SetInterruptTable(Idt, IdtSize - 1);
  M_.ShareHostMemory(Core_.HobMemory(), PeiCore::HobMemorySize);
}

// The HOB list is at the same address on both sides.
uint64_t PeiGuest::GuestHob(void* Host) {
  auto Offset = static_cast<uint8_t*>(Host) - static_cast<uint8_t*>(Core_.HobMemory());
  // The sign is tested first, since a negative offset cast to size_t would become a huge number.
  if (Offset < 0 || size_t(Offset) >= PeiCore::HobMemorySize) RaiseDefect("image mode: a HOB outside the core's HOB list");
  return reinterpret_cast<uint64_t>(Host);
}

uint64_t PeiGuest::UnmodelledStub(const std::string& What) {
  // The text is captured by value because the stub is called long after this function has
  // returned.
  return M_.AddStub(What, [What](const StubCall&) -> uint64_t { RaiseDefect(What); });
}

uint64_t PeiGuest::ServicesTable(bool Modelled) {
  const Layout& L = M_.L();
  const unsigned P = M_.PointerSize();
  uint64_t T = M_.Allocate(L.EFI_PEI_SERVICES_Size);
  M_.WriteUint(T, 8, PeiServicesSignature);
  // The size of the whole table, services included, not the 24 bytes of the header.
  M_.WriteUint(T + 12, 4, L.EFI_PEI_SERVICES_Size);  // HeaderSize
  uint64_t Unmodelled = UnmodelledStub("a PEI service was called that this run does not model");
  // Every slot gets the defect stub first and the modelled services overwrite theirs afterwards;
  // filling later would wipe them out. The step is the guest's pointer size, so IA32 slots lie at
  // 24, 28, 32 and so on.
  for (uint64_t Slot = TableHeaderSize; Slot + P <= L.EFI_PEI_SERVICES_Size; Slot += P) M_.WritePointer(T + Slot, Unmodelled);
  if (!Modelled) return T;
  M_.WritePointer(T + L.EFI_PEI_SERVICES_InstallPpi, M_.AddStub("InstallPpi", [this](const StubCall& C) -> uint64_t {
    CheckServices(C.Arg(0), "InstallPpi");
    return InstallPpi(C.Arg(1));
  }));
  M_.WritePointer(T + L.EFI_PEI_SERVICES_ReInstallPpi, M_.AddStub("ReInstallPpi", [this](const StubCall& C) -> uint64_t {
    CheckServices(C.Arg(0), "ReInstallPpi");
    return ReInstallPpi(C.Arg(1), C.Arg(2));
  }));
  M_.WritePointer(T + L.EFI_PEI_SERVICES_GetHobList, M_.AddStub("GetHobList", [this](const StubCall& C) -> uint64_t {
    CheckServices(C.Arg(0), "GetHobList");
    return GetHobList(C.Arg(1));
  }));
  M_.WritePointer(T + L.EFI_PEI_SERVICES_CreateHob, M_.AddStub("CreateHob", [this](const StubCall& C) -> uint64_t {
    CheckServices(C.Arg(0), "CreateHob");
    return CreateHob(C.Arg(1), C.Arg(2), C.Arg(3));
  }));
  M_.WritePointer(T + L.EFI_PEI_SERVICES_LocatePpi, M_.AddStub("LocatePpi", [this](const StubCall& C) -> uint64_t {
    CheckServices(C.Arg(0), "LocatePpi");
    return LocatePpi(C.Arg(1), C.Arg(2), C.Arg(3), C.Arg(4));
  }));
  M_.WritePointer(T + L.EFI_PEI_SERVICES_NotifyPpi, M_.AddStub("NotifyPpi", [this](const StubCall& C) -> uint64_t {
    CheckServices(C.Arg(0), "NotifyPpi");
    return NotifyPpi(C.Arg(1));
  }));
  M_.WritePointer(T + L.EFI_PEI_SERVICES_ReportStatusCode, M_.AddStub("ReportStatusCode", [this](const StubCall& C) -> uint64_t {
    CheckServices(C.Arg(0), "ReportStatusCode");
    return ReportStatusCode(C);
  }));
  return T;
}

void PeiGuest::CheckServices(uint64_t Services, const char* Service) {
  // Compares the address of the cell, not the table in it, so a call that passes
  // UnmodelledPointer_ is refused as well.
  if (Services != ServicesPointer_) RaiseDefect(std::string(Service) + " was called with a foreign PEI services pointer");
}

EFI_GUID PeiGuest::ReadGuid(uint64_t Address) {
  EFI_GUID G;
  M_.Read(Address, &G, sizeof(G));
  return G;
}

const EFI_GUID* PeiGuest::HostGuid(uint64_t Address) {
  if (Address == 0) return nullptr;
  // Each call adds a new copy, even for an address seen before. Descriptors keep the returned
  // pointer, so Guids_ must not move its elements as it grows.
  Guids_.push_back(ReadGuid(Address));
  return &Guids_.back();
}

uint64_t PeiGuest::GuestGuid(const EFI_GUID& Guid) {
  // The key is the host GUID's address, not its value: equal GUIDs at two addresses get two guest
  // copies, and the same one always gets the same copy.
  auto Key = reinterpret_cast<uint64_t>(&Guid);
  auto It = GuestGuids_.find(Key);
  if (It != GuestGuids_.end()) return It->second;
  return GuestGuids_[Key] = M_.AllocateCopy(&Guid, sizeof(Guid));
}

// The host's copy of a descriptor an image installs.
EFI_PEI_PPI_DESCRIPTOR PeiGuest::HostDescriptor(uint64_t D) {
  const Layout& L = M_.L();
  EFI_PEI_PPI_DESCRIPTOR H{};
  // Flags is a UINTN, so it is read at the guest's width: 4 bytes on IA32, 8 on X64.
  H.Flags = M_.ReadUint(D + L.EFI_PEI_PPI_DESCRIPTOR_Flags, M_.PointerSize());
  H.Guid = const_cast<EFI_GUID*>(HostGuid(M_.ReadPointer(D + L.EFI_PEI_PPI_DESCRIPTOR_Guid)));
  uint64_t Ppi = M_.ReadPointer(D + L.EFI_PEI_PPI_DESCRIPTOR_Ppi);
  H.Ppi = H.Guid != nullptr ? HostPpi(*H.Guid, Ppi) : nullptr;
  return H;
}

// The host's side of a PPI an image installs. The PCD PPI gets a stand-in that host code can call;
// any other stays the image's: only images call it, through its guest address.
void* PeiGuest::HostPpi(const EFI_GUID& Guid, uint64_t Ppi) {
  void* Host;
  if (GuidEquals(Guid, gPcdPpiGuid) && Ppi != 0) {
    Host = PcdStandIn(Ppi);
  } else {
    // The address of this element serves as the host pointer. It is unique and never null, even
    // when two installs name the same guest PPI or Ppi is 0.
    ImagePpis_.push_back(Ppi);
    Host = &ImagePpis_.back();
  }
  GuestPpis_[Host] = Ppi;
  return Host;
}

uint64_t PeiGuest::GuestAddressOf(const void* HostPpi) const {
  auto It = GuestPpis_.find(HostPpi);
  // Only a PPI already recorded has a guest address; the lookup does not create one.
  if (It == GuestPpis_.end()) RaiseDefect("image mode: no image was given the PPI at " + Hex(reinterpret_cast<uint64_t>(HostPpi)));
  return It->second;
}

EFI_STATUS PeiGuest::InstallPpi(uint64_t List) {
  if (List == 0) return Core_.InstallPpi(nullptr);
  const Layout& L = M_.L();
  std::vector<EFI_PEI_PPI_DESCRIPTOR> Host;
  for (uint64_t D = List; Host.size() < LongestDescriptorList; D += L.EFI_PEI_PPI_DESCRIPTOR_Size) {
    EFI_PEI_PPI_DESCRIPTOR H = HostDescriptor(D);
    // The entry is added before the tests, so the one that ends the list, even a malformed one,
    // also reaches the core, which decides the status.
    Host.push_back(H);
    if ((H.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || H.Guid == nullptr ||
        (H.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0)
      break;
  }
  InstalledLists_.push_back(std::move(Host));
  std::vector<EFI_PEI_PPI_DESCRIPTOR>& Stable = InstalledLists_.back();
  // Keys are element addresses, so they are taken only after the list has moved to its final
  // place. With IA32 descriptors of 12 bytes, a list at 0x1000 maps its second entry to 0x100C.
  // Recording comes before the core's call so that a lookup during the install succeeds.
  for (size_t I = 0; I < Stable.size(); ++I) GuestDescriptors_[&Stable[I]] = List + I * L.EFI_PEI_PPI_DESCRIPTOR_Size;
  return Core_.InstallPpi(Stable.data());
}

// The old descriptor is the one the image located (its guest copy) or one it installed; the new
// one is carried across as InstallPpi carries a list's.
EFI_STATUS PeiGuest::ReInstallPpi(uint64_t Old, uint64_t New) {
  static const EFI_PEI_PPI_DESCRIPTOR Unknown{};  // an old descriptor the core cannot hold
  // An address that matches no known descriptor goes to the core as a non-null pointer, so it is
  // answered as an unknown descriptor and not as a missing argument.
  const EFI_PEI_PPI_DESCRIPTOR* HostOld = Old != 0 ? &Unknown : nullptr;
  // The map is keyed by host address, so finding a guest address takes a walk through it.
  for (const auto& [H, G] : GuestDescriptors_)
    if (G == Old && Old != 0) HostOld = static_cast<const EFI_PEI_PPI_DESCRIPTOR*>(H);
  if (New == 0) return Core_.ReInstallPpi(HostOld, nullptr);
  InstalledLists_.push_back({HostDescriptor(New)});
  EFI_PEI_PPI_DESCRIPTOR* Stable = &InstalledLists_.back()[0];
  GuestDescriptors_[Stable] = New;
  return Core_.ReInstallPpi(HostOld, Stable);
}

EFI_STATUS PeiGuest::GetHobList(uint64_t List) {
  if (List == 0) return Core_.GetHobList(nullptr);
  VOID* Host = nullptr;
  EFI_STATUS Status = Core_.GetHobList(&Host);
  if (!EFI_ERROR(Status)) M_.WritePointer(List, GuestHob(Host));
  return Status;
}

EFI_STATUS PeiGuest::CreateHob(uint64_t Type, uint64_t Length, uint64_t Hob) {
  VOID* Host = nullptr;
  // Type and Length are UINT16 values in wider argument slots; the upper bits are dropped, so
  // 0x10004 counts as 4.
  EFI_STATUS Status = Core_.CreateHob(UINT16(Type), UINT16(Length), Hob != 0 ? &Host : nullptr);
  if (!EFI_ERROR(Status)) M_.WritePointer(Hob, GuestHob(Host));
  return Status;
}

EFI_STATUS PeiGuest::LocatePpi(uint64_t Guid, uint64_t Instance, uint64_t Descriptor, uint64_t Ppi) {
  EFI_PEI_PPI_DESCRIPTOR* FoundDescriptor = nullptr;
  VOID* Found = nullptr;
  EFI_GUID G{};
  if (Guid != 0) G = ReadGuid(Guid);
  EFI_STATUS Status = Core_.LocatePpi(Guid != 0 ? &G : nullptr, Instance,
                                                Descriptor != 0 ? &FoundDescriptor : nullptr, Ppi != 0 ? &Found : nullptr);
  // On an error nothing is written to the image's cells. Past this point Ppi is written without a
  // null test, so the core must have refused a null one; Descriptor is optional.
  if (EFI_ERROR(Status)) return Status;
  M_.WritePointer(Ppi, GuestPpi(G, Found));
  if (Descriptor != 0) M_.WritePointer(Descriptor, GuestDescriptor(FoundDescriptor));
  return Status;
}

EFI_STATUS PeiGuest::NotifyPpi(uint64_t List) {
  if (List == 0) return Core_.NotifyPpi(nullptr);
  const Layout& L = M_.L();
  const unsigned P = M_.PointerSize();
  std::vector<EFI_PEI_NOTIFY_DESCRIPTOR> Host;
  std::vector<GuestNotify> Guest;
  for (uint64_t D = List; Host.size() < LongestDescriptorList; D += L.EFI_PEI_NOTIFY_DESCRIPTOR_Size) {
    EFI_PEI_NOTIFY_DESCRIPTOR H{};
    H.Flags = M_.ReadUint(D + L.EFI_PEI_NOTIFY_DESCRIPTOR_Flags, P);
    H.Guid = const_cast<EFI_GUID*>(HostGuid(M_.ReadPointer(D + L.EFI_PEI_NOTIFY_DESCRIPTOR_Guid)));
    uint64_t Function = M_.ReadPointer(D + L.EFI_PEI_NOTIFY_DESCRIPTOR_Notify);
    // The core sees a non-null placeholder, while the image's function goes into Guest at the same
    // index. A null function stays null so that the core can judge it.
    H.Notify = Function != 0 ? ImageNotify : nullptr;
    Host.push_back(H);
    Guest.push_back({D, Function});
    if ((H.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || H.Guid == nullptr || H.Notify == nullptr ||
        (H.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0)
      break;
  }
  NotifyLists_.push_back(std::move(Host));
  std::vector<EFI_PEI_NOTIFY_DESCRIPTOR>& Stable = NotifyLists_.back();
  for (size_t I = 0; I < Stable.size(); ++I) Notifies_[&Stable[I]] = Guest[I];
  return Core_.NotifyPpi(Stable.data());
}

bool PeiGuest::Registered(const EFI_PEI_NOTIFY_DESCRIPTOR* Host) const { return Notifies_.count(Host) != 0; }

EFI_STATUS PeiGuest::Notify(const EFI_PEI_NOTIFY_DESCRIPTOR* Host, void* Ppi) {
  auto It = Notifies_.find(Host);
  if (It == Notifies_.end()) RaiseDefect("a notification for a descriptor no image registered");
  // The descriptor's GUID says which kind of PPI this is, and so how it gets its guest address.
  uint64_t GuestPpiAddress = GuestPpi(*Host->Guid, Ppi);
  return EFI_STATUS(
      WidenStatus(M_.Call(It->second.Function, {ServicesPointer_, It->second.Descriptor, GuestPpiAddress}), M_.Arch()));
}

uint64_t PeiGuest::GuestDescriptor(const EFI_PEI_PPI_DESCRIPTOR* Host) {
  auto It = GuestDescriptors_.find(Host);
  // A descriptor an image installed goes back as that image's own address, not as a copy.
  if (It != GuestDescriptors_.end()) return It->second;
  const Layout& L = M_.L();
  uint64_t D = M_.Allocate(L.EFI_PEI_PPI_DESCRIPTOR_Size);
  M_.WriteUint(D + L.EFI_PEI_PPI_DESCRIPTOR_Flags, M_.PointerSize(), Host->Flags);
  M_.WritePointer(D + L.EFI_PEI_PPI_DESCRIPTOR_Guid, GuestGuid(*Host->Guid));
  M_.WritePointer(D + L.EFI_PEI_PPI_DESCRIPTOR_Ppi, GuestPpi(*Host->Guid, Host->Ppi));
  // Remembered so that the next lookup returns the same copy and ReInstallPpi can trace it back to
  // the host descriptor. The copy is made once; later changes to Host do not reach it.
  return GuestDescriptors_[Host] = D;
}

}  // namespace emu
