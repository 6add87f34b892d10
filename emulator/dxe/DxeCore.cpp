// The DXE core's tables and what belongs to no one service family: construction, the context
// checks every service makes, the configuration table, pool, ExitBootServices and the small
// services (Stall, CopyMem, CRC). Each family lives in its own file beside this one: Event.cpp
// (events and TPL), Handle.cpp (handles and protocols), DriverModel.cpp, Variable.cpp, Image.cpp.
#include "dxe/DxeCore.h"

#include <algorithm>
#include <cstring>

#include "core/Defect.h"
#include "core/Format.h"
#include "core/Trace.h"
#include "dxe/DxeServices.h"

namespace emu {

namespace {

// The table entries are plain function pointers with no argument for the core, so they reach it
// through this global. The constructor sets it and the destructor clears it, which limits the
// process to one core at a time.
DxeCore* ActiveCore = nullptr;

DxeCore& Core() { return ActiveDxeCore(); }

// ---- The tables' entries: each checks the caller's context, then hands over to the core. ----

EFI_STATUS EFIAPI AllocatePagesEntry(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*) {
  RaiseDefect("AllocatePages is not modelled");
}
EFI_STATUS EFIAPI FreePagesEntry(EFI_PHYSICAL_ADDRESS, UINTN) { RaiseDefect("FreePages is not modelled"); }
EFI_STATUS EFIAPI GetMemoryMapEntry(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*) {
  RaiseDefect("GetMemoryMap is not modelled");
}
EFI_STATUS EFIAPI AllocatePoolEntry(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  return Core().AllocatePool(Type, Size, Buffer);
}
EFI_STATUS EFIAPI FreePoolEntry(VOID* Buffer) { return Core().FreePool(Buffer); }
EFI_STATUS EFIAPI InstallConfigurationTableEntry(const EFI_GUID* Guid, VOID* Table) {
  return Core().InstallConfigurationTable(Guid, Table);
}
EFI_STATUS EFIAPI ExitBootServicesEntry(EFI_HANDLE Image, UINTN MapKey) { return Core().ExitBootServices(Image, MapKey); }
EFI_STATUS EFIAPI GetNextMonotonicCountEntry(UINT64* Count) {
  Core().CheckBootService("GetNextMonotonicCount", TPL_HIGH_LEVEL);
  // The context check comes before the argument check, so a call from a wrong context is a defect
  // even with a null Count. A rejected call uses up no count; the first accepted one gets 1,
  // because the counter is incremented before it is returned.
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = Core().NextMonotonicCount();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI StallEntry(UINTN Microseconds) {
  Core().Stall(Microseconds);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetWatchdogTimerEntry(UINTN, UINT64, UINTN, CHAR16*) {
  // The arguments are dropped and no timer is kept; the call has an effect only when its context
  // is wrong. The limit is TPL_CALLBACK, lower than the TPL_NOTIFY that CheckBootService assumes
  // by default.
  Core().CheckBootService("SetWatchdogTimer", TPL_CALLBACK);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32Entry(VOID* Data, UINTN Size, UINT32* Crc) {
  Core().CheckBootService("CalculateCrc32", TPL_HIGH_LEVEL);
  if (Data == nullptr || Size == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  uint32_t C = 0xFFFFFFFFu;
  for (UINTN I = 0; I < Size; ++I) {
    C ^= static_cast<const uint8_t*>(Data)[I];
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is mixed in just when a one bit is shifted out. With C = 1 the result is 0 ^ 0xEDB88320;
    // with C = 2 it is simply 1.
    for (int B = 0; B < 8; ++B) C = (C >> 1) ^ (0xEDB88320u & (0u - (C & 1u)));
  }
  *Crc = ~C;
  return EFI_SUCCESS;
}
VOID EFIAPI CopyMemEntry(VOID* Destination, const VOID* Source, UINTN Length) {
  Core().CheckBootService("CopyMem", TPL_HIGH_LEVEL);
  // The call is recorded before the copy and even when Length is 0. The record keeps addresses,
  // not bytes, so it can't show what the memory held at the time.
  Core().CopyMemCalls.push_back({Core().Host().CurrentModule(), Destination, Source, Length});
  // UEFI lets the two buffers overlap, hence memmove and not memcpy. The length test keeps null
  // pointers with a zero length away from memmove, where they would be undefined behaviour.
  if (Length != 0) std::memmove(Destination, Source, Length);
}
VOID EFIAPI SetMemEntry(VOID* Buffer, UINTN Size, UINT8 Value) {
  Core().CheckBootService("SetMem", TPL_HIGH_LEVEL);
  if (Size != 0) std::memset(Buffer, Value, Size);
}

// ---- Runtime services ----

EFI_STATUS EFIAPI GetTimeEntry(EFI_TIME*, VOID*) { RaiseDefect("GetTime is not modelled"); }
EFI_STATUS EFIAPI SetTimeEntry(EFI_TIME*) { RaiseDefect("SetTime is not modelled"); }
EFI_STATUS EFIAPI GetWakeupTimeEntry(BOOLEAN*, BOOLEAN*, EFI_TIME*) { RaiseDefect("GetWakeupTime is not modelled"); }
EFI_STATUS EFIAPI SetWakeupTimeEntry(BOOLEAN, EFI_TIME*) { RaiseDefect("SetWakeupTime is not modelled"); }
EFI_STATUS EFIAPI SetVirtualAddressMapEntry(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  RaiseDefect("SetVirtualAddressMap is not modelled");
}
EFI_STATUS EFIAPI ConvertPointerEntry(UINTN, VOID**) { RaiseDefect("ConvertPointer is not modelled"); }
EFI_STATUS EFIAPI GetNextHighMonotonicCountEntry(UINT32*) {
  RaiseDefect("GetNextHighMonotonicCount is not modelled");
}
VOID EFIAPI ResetSystemEntry(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) { RaiseDefect("ResetSystem is not modelled"); }
EFI_STATUS EFIAPI UpdateCapsuleEntry(VOID**, UINTN, EFI_PHYSICAL_ADDRESS) {
  RaiseDefect("UpdateCapsule is not modelled");
}
EFI_STATUS EFIAPI QueryCapsuleCapabilitiesEntry(VOID**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  RaiseDefect("QueryCapsuleCapabilities is not modelled");
}

}  // namespace

DxeCore& ActiveDxeCore() {
  // The dereference below relies on RaiseDefect not returning, as do the unmodelled entries that
  // have a result type but no return statement.
  if (ActiveCore == nullptr) RaiseDefect("a boot service was called with no DXE core running");
  return *ActiveCore;
}

// Pool blocks sit 8 bytes past a 16-byte boundary, as in real DXE pools behind their 24-byte
// header: UEFI promises 8-byte alignment, and a module that assumes more shows it.
DxeCore::DxeCore(CoreHost& Host) : Host_(Host), Pool_("BootServicesPool", Host.GetTrace(), nullptr, 8) {
  if (ActiveCore != nullptr) RaiseDefect("a second DXE core was created while one is running");
  ActiveCore = this;

  EFI_BOOT_SERVICES& B = BootServices_;
  B.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EfiRevision(2, 70), sizeof(EFI_BOOT_SERVICES), 0, 0};
  B.AllocatePages = AllocatePagesEntry;
  B.FreePages = FreePagesEntry;
  B.GetMemoryMap = GetMemoryMapEntry;
  B.AllocatePool = AllocatePoolEntry;
  B.FreePool = FreePoolEntry;
  B.InstallConfigurationTable = InstallConfigurationTableEntry;
  B.ExitBootServices = ExitBootServicesEntry;
  B.GetNextMonotonicCount = GetNextMonotonicCountEntry;
  B.Stall = StallEntry;
  B.SetWatchdogTimer = SetWatchdogTimerEntry;
  B.CalculateCrc32 = CalculateCrc32Entry;
  B.CopyMem = CopyMemEntry;
  B.SetMem = SetMemEntry;
  // Each family keeps its entries private to its own file and plugs them in here. The tables start
  // zeroed, so a service slot that neither this constructor nor a Fill function sets stays null.
  FillEventServices(B);
  FillProtocolServices(B);
  FillDriverModelServices(B);
  FillImageServices(B);

  EFI_RUNTIME_SERVICES& R = RuntimeServices_;
  R.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EfiRevision(2, 70), sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  R.GetTime = GetTimeEntry;
  R.SetTime = SetTimeEntry;
  R.GetWakeupTime = GetWakeupTimeEntry;
  R.SetWakeupTime = SetWakeupTimeEntry;
  R.SetVirtualAddressMap = SetVirtualAddressMapEntry;
  R.ConvertPointer = ConvertPointerEntry;
  R.GetNextHighMonotonicCount = GetNextHighMonotonicCountEntry;
  R.ResetSystem = ResetSystemEntry;
  R.UpdateCapsule = UpdateCapsuleEntry;
  R.QueryCapsuleCapabilities = QueryCapsuleCapabilitiesEntry;
  FillVariableServices(R);

  // The system table stores a bare pointer to this text, so the array is static and outlives the
  // constructor.
  static CHAR16 Vendor[] = u"Emulated platform";
  EFI_SYSTEM_TABLE& S = SystemTable_;
  S.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EfiRevision(2, 70), sizeof(EFI_SYSTEM_TABLE), 0, 0};
  S.FirmwareVendor = Vendor;
  S.FirmwareRevision = 0x10000;
  S.BootServices = &BootServices_;
  S.RuntimeServices = &RuntimeServices_;
  UpdateConfigurationPointers();
  CreateImageHandle();
}

DxeCore::~DxeCore() {
  // From here on, a table entry that looks up the core ends in the defect of ActiveDxeCore instead
  // of reaching a destroyed object.
  if (ActiveCore == this) ActiveCore = nullptr;
}

// Changes the system table's header alone; the boot and runtime services tables keep the revision
// that the constructor gave them.
void DxeCore::SetSystemTableRevision(UINT32 Revision) { SystemTable_.Hdr.Revision = Revision; }

// Has to run after each change to Configuration_: adding an entry can move the vector's storage,
// and the system table would keep pointing at the old block. An empty table is published as a null
// pointer with a count of 0.
void DxeCore::UpdateConfigurationPointers() {
  SystemTable_.NumberOfTableEntries = Configuration_.size();
  SystemTable_.ConfigurationTable = Configuration_.empty() ? nullptr : Configuration_.data();
}

void DxeCore::InstallHobList(std::vector<uint8_t> Hobs) {
  // Rounds the byte count up to whole 8-byte words, which gives the list its alignment. A list of
  // 13 bytes takes (13 + 7) / 8 = 2 words, and the last 3 bytes stay zero.
  HobStorage_.assign((Hobs.size() + 7) / 8, 0);
  std::memcpy(HobStorage_.data(), Hobs.data(), Hobs.size());
  // Bypasses the boot service, so neither the context checks nor a planned failure apply. A second
  // HOB list takes over the existing entry, which is pointed at the new storage.
  SetConfigurationTable(gEfiHobListGuid, HobStorage_.data());
}

// Keeps at most one entry per GUID: a known GUID gets its pointer replaced in place, a new one is
// appended. A null Table removes the entry, or changes nothing if the GUID is absent.
void DxeCore::SetConfigurationTable(const EFI_GUID& Guid, void* Table) {
  for (auto It = Configuration_.begin(); It != Configuration_.end(); ++It) {
    if (GuidEquals(It->VendorGuid, Guid)) {
      if (Table == nullptr)
        Configuration_.erase(It);
      else
        It->VendorTable = Table;
      UpdateConfigurationPointers();
      // The loop must end here, because the erase above invalidates the iterator.
      return;
    }
  }
  if (Table != nullptr) Configuration_.push_back({Guid, Table});
  UpdateConfigurationPointers();
}

EFI_STATUS DxeCore::InstallConfigurationTable(const EFI_GUID* Guid, void* Table) {
  CheckBootService("InstallConfigurationTable");
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  // Removing an entry needs no memory, so a planned failure is considered just for adding or
  // replacing. SetConfigurationTable ignores an unknown GUID silently, so the caller's
  // EFI_NOT_FOUND has to be decided here.
  if (Table == nullptr) {
    bool Found = std::any_of(Configuration_.begin(), Configuration_.end(),
                             [&](const EFI_CONFIGURATION_TABLE& E) { return GuidEquals(E.VendorGuid, *Guid); });
    if (!Found) return EFI_NOT_FOUND;
  } else if (Fail("InstallConfigurationTable")) {
    return EFI_OUT_OF_RESOURCES;
  }
  SetConfigurationTable(*Guid, Table);
  return EFI_SUCCESS;
}

// ---- Context checks ----

void CheckBootServicesProtocolCall(const char* Function) { Core().CheckNoSmmCallOut(Function); }

void DxeCore::CheckNoSmmCallOut(const char* Service) const {
  if (SmmCallOutGuard_)
    RaiseDefect("SMM call-out: " + Host_.CurrentModule() + " called " + Service +
                " from SMM after its entry point returned");
}

void DxeCore::CheckMemoryMapMayChange(const char* Service) const {
  // The flag is set just while ExitBootServicesNow signals its group. Pool calls and the creation
  // and closing of events make this check after CheckBootService.
  if (NotifyingExitBootServices_)
    RaiseDefect(Host_.CurrentModule() + " called " + Service +
                " in an ExitBootServices notification, where memory may be neither allocated nor freed");
}

void DxeCore::CheckBootService(const char* Service, EFI_TPL MaxTpl) {
  // The order decides which defect is reported when several apply: the SMM call-out first, then
  // the use after exit, then the TPL. For example, AllocatePool uses the default limit TPL_NOTIFY
  // (16), so a call at TPL_HIGH_LEVEL (31) fails the last test.
  CheckNoSmmCallOut(Service);
  if (BootServicesExited_) RaiseDefect(Host_.CurrentModule() + " called " + Service + " after ExitBootServices");
  if (CurrentTpl_ > MaxTpl)
    RaiseDefect(Host_.CurrentModule() + " called " + Service + " at TPL " + std::to_string(CurrentTpl_) +
                "; it may be called at TPL " + std::to_string(MaxTpl) + " or below");
}

// Only calls that a loaded module makes can be failed; the platform and its doubles always succeed.
bool DxeCore::Fail(const char* Service) {
  return Host_.ShouldFail(Service);
}

void DxeCore::TraceProtocol(const char* What, const EFI_GUID& Guid, EFI_HANDLE Handle, EFI_STATUS Status) {
  std::string Detail = GuidName(Guid) + " -> " + StatusName(Status);
  uint64_t Id = 0;
  // A null or unresolved handle is traced with id 0, which no real handle has since ids start at
  // 1. The parameter hides the member function of the same name, hence the explicit this.
  if (HandleRecord* H = Handle == nullptr ? nullptr : this->Handle(Handle)) Id = H->Id;
  Host_.GetTrace().Add({TraceKind::Protocol, Host_.CurrentModule(), What, 0, 0, Id, 1, Detail});
}

// ---- ExitBootServices and small services ----

EFI_STATUS DxeCore::ExitBootServices(EFI_HANDLE, UINTN) {
  // Any raised TPL is a defect here. The image handle and map key are ignored: GetMemoryMap is not
  // modelled, so there is no key to compare with.
  CheckBootService("ExitBootServices", TPL_APPLICATION);
  ExitBootServicesNow();
  return EFI_SUCCESS;
}

void DxeCore::ExitBootServicesNow() {
  // The flag covers exactly the notifications, which may still use boot services but not change
  // the memory map. The platform also calls this function directly, without the context check of
  // the service.
  NotifyingExitBootServices_ = true;
  SignalEventGroup(gEfiEventExitBootServicesGuid);
  NotifyingExitBootServices_ = false;
  // Set after the group is signalled; if it were set earlier, a notification that calls a boot
  // service would be reported as calling it after ExitBootServices.
  BootServicesExited_ = true;
  Host_.GetTrace().Add({TraceKind::Event, Host_.CurrentModule(), "ExitBootServices", 0, 0, 0});
}

void DxeCore::Stall(UINTN Microseconds) {
  CheckBootService("Stall", TPL_HIGH_LEVEL);
  // No time passes: the requested delay goes into the trace and the call returns at once.
  Host_.GetTrace().Add({TraceKind::Note, Host_.CurrentModule(), "Stall", 0, 0, Microseconds});
}

// ---- Pool ----

EFI_STATUS DxeCore::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer) {
  CheckBootService("AllocatePool");
  CheckMemoryMapMayChange("AllocatePool");
  if (Buffer == nullptr || Type >= EfiMaxMemoryType || Type == EfiConventionalMemory) return EFI_INVALID_PARAMETER;
  // Asked after the argument checks, so a bad argument gives EFI_INVALID_PARAMETER even where a
  // failure is planned. On both errors *Buffer is left as it was.
  if (Fail("AllocatePool")) return EFI_OUT_OF_RESOURCES;
  *Buffer = Pool_.Allocate(Size, Type, Host_.CurrentModule());
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::FreePool(void* Buffer) {
  CheckBootService("FreePool");
  CheckMemoryMapMayChange("FreePool");
  // A null pointer is treated as a defect of the calling module, not answered with an error
  // status.
  if (Buffer == nullptr) RaiseDefect(Host_.CurrentModule() + " freed a null pointer");
  Pool_.Free(Buffer, Host_.CurrentModule());
  return EFI_SUCCESS;
}

}  // namespace emu
