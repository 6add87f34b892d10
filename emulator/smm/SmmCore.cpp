#include "smm/SmmCore.h"

#include <algorithm>

#include "bus/RegisterBus.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "core/Trace.h"
#include "dxe/DxeCore.h"

namespace emu {

namespace {

constexpr uint64_t HandleMagic = 0x4C444E48534DULL;  // "MSHNDL"
constexpr uint64_t NotifyMagic = 0x59544F4E534DULL;  // "MSNOTY"
constexpr uint64_t SwMagic = 0x4957534D53ULL;        // "SMSWI"

SmmCore* ActiveSmm = nullptr;

SmmCore& Core() {
  if (ActiveSmm == nullptr) RaiseDefect("an SMM service was called with no SMM core running");
  return *ActiveSmm;
}

// ---- The tables' entries ----

EFI_STATUS EFIAPI InstallConfigurationTableEntry(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID*, VOID*, UINTN) {
  RaiseDefect("SmmInstallConfigurationTable is not modelled");
}
EFI_STATUS EFIAPI CpuIoEntry(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID*) {
  RaiseDefect("SmmIo is not modelled; drivers here reach ports directly");
}
EFI_STATUS EFIAPI AllocatePoolEntry(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  return Core().AllocatePool(Type, Size, Buffer);
}
EFI_STATUS EFIAPI FreePoolEntry(VOID* Buffer) { return Core().FreePool(Buffer); }
EFI_STATUS EFIAPI AllocatePagesEntry(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*) {
  RaiseDefect("SmmAllocatePages is not modelled");
}
EFI_STATUS EFIAPI FreePagesEntry(EFI_PHYSICAL_ADDRESS, UINTN) { RaiseDefect("SmmFreePages is not modelled"); }
EFI_STATUS EFIAPI StartupThisApEntry(EFI_AP_PROCEDURE, UINTN, VOID*) {
  RaiseDefect("SmmStartupThisAp is not modelled: the platform has one processor");
}
EFI_STATUS EFIAPI InstallProtocolInterfaceEntry(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type,
                                                VOID* Interface) {
  return Core().InstallProtocolInterface(Handle, Protocol, Type, Interface);
}
EFI_STATUS EFIAPI UninstallProtocolInterfaceEntry(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
  return Core().UninstallProtocolInterface(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI HandleProtocolEntry(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  return Core().HandleProtocol(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI RegisterProtocolNotifyEntry(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                              VOID** Registration) {
  return Core().RegisterProtocolNotify(Protocol, Function, Registration);
}
EFI_STATUS EFIAPI LocateHandleEntry(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID* Protocol, VOID* Key,
                                    UINTN* BufferSize, EFI_HANDLE* Buffer) {
  return Core().LocateHandle(Search, Protocol, Key, BufferSize, Buffer);
}
EFI_STATUS EFIAPI LocateProtocolEntry(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  return Core().LocateProtocol(Protocol, Registration, Interface);
}
EFI_STATUS EFIAPI SmiManageEntry(const EFI_GUID*, const VOID*, VOID*, UINTN*) {
  RaiseDefect("SmiManage is not modelled");
}
EFI_STATUS EFIAPI SmiHandlerRegisterEntry(EFI_SMM_HANDLER_ENTRY_POINT2, const EFI_GUID*, EFI_HANDLE*) {
  RaiseDefect("SmiHandlerRegister is not modelled");
}
EFI_STATUS EFIAPI SmiHandlerUnRegisterEntry(EFI_HANDLE) { RaiseDefect("SmiHandlerUnRegister is not modelled"); }

EFI_STATUS EFIAPI SwRegisterEntry(const EFI_SMM_SW_DISPATCH2_PROTOCOL*, EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                                  EFI_SMM_SW_REGISTER_CONTEXT* Context, EFI_HANDLE* DispatchHandle) {
  return Core().SwRegister(Function, Context, DispatchHandle);
}
EFI_STATUS EFIAPI SwUnRegisterEntry(const EFI_SMM_SW_DISPATCH2_PROTOCOL*, EFI_HANDLE DispatchHandle) {
  return Core().SwUnRegister(DispatchHandle);
}

EFI_STATUS EFIAPI InSmmEntry(const EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* InSmram) {
  CheckBootServicesProtocolCall("EFI_SMM_BASE2_PROTOCOL.InSmm");
  if (InSmram == nullptr) return EFI_INVALID_PARAMETER;
  *InSmram = Core().InSmm() ? TRUE : FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetSmstLocationEntry(const EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** Smst) {
  CheckBootServicesProtocolCall("EFI_SMM_BASE2_PROTOCOL.GetSmstLocation");
  return Core().GetSmstLocation(Smst);
}

// The SMM base and access protocols live in the boot-services database, outside SMRAM.
EFI_STATUS EFIAPI AccessOpenEntry(EFI_SMM_ACCESS2_PROTOCOL* This) {
  CheckBootServicesProtocolCall("EFI_SMM_ACCESS2_PROTOCOL.Open");
  if (This->LockState) return EFI_ACCESS_DENIED;
  This->OpenState = TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AccessCloseEntry(EFI_SMM_ACCESS2_PROTOCOL* This) {
  CheckBootServicesProtocolCall("EFI_SMM_ACCESS2_PROTOCOL.Close");
  if (This->LockState) return EFI_ACCESS_DENIED;
  This->OpenState = FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AccessLockEntry(EFI_SMM_ACCESS2_PROTOCOL* This) {
  CheckBootServicesProtocolCall("EFI_SMM_ACCESS2_PROTOCOL.Lock");
  This->LockState = TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetCapabilitiesEntry(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* Size, EFI_SMRAM_DESCRIPTOR* Map) {
  CheckBootServicesProtocolCall("EFI_SMM_ACCESS2_PROTOCOL.GetCapabilities");
  return Core().GetCapabilities(Size, Map);
}

}  // namespace

// SMM code running under the core: the module's name for traces and faults, and the call-out
// guard on the boot services unless the code belongs to an entry point still running.
class SmmCore::CodeScope {
 public:
  CodeScope(SmmCore& C, std::string Module, bool ForbidCallOut) : C_(C), Scope_(C.Host_, std::move(Module)) {
    ++C_.SmmDepth_;
    Old_ = C_.Dxe_.SetSmmCallOutGuard(ForbidCallOut);
  }
  ~CodeScope() {
    C_.Dxe_.SetSmmCallOutGuard(Old_);
    --C_.SmmDepth_;
  }
  CodeScope(const CodeScope&) = delete;
  CodeScope& operator=(const CodeScope&) = delete;

 private:
  SmmCore& C_;
  CoreHost::Scope Scope_;
  bool Old_ = false;
};

SmmCore::SmmCore(CoreHost& Host, DxeCore& Dxe, RegisterBus& Bus)
    : Host_(Host), Dxe_(Dxe), Bus_(Bus), Pool_(Host.GetTrace()) {
  if (ActiveSmm != nullptr) RaiseDefect("a second SMM core was created while one is running");
  ActiveSmm = this;

  // Two ranges: the SMM core's own image, then the pool. A driver must consult every range, by
  // the address the processor uses (CpuStart): the memory controller places SMRAM elsewhere.
  Ranges_.push_back({Pool_.Base() + SmramPhysicalOffset, Pool_.Base(), SmramPool::ReservedSize,
                     EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED});
  Ranges_.push_back({Pool_.PoolBase() + SmramPhysicalOffset, Pool_.PoolBase(), Pool_.Size() - SmramPool::ReservedSize,
                     EFI_SMRAM_CLOSED | EFI_CACHEABLE});

  static CHAR16 Vendor[] = u"Emulated platform";
  EFI_SMM_SYSTEM_TABLE2& S = Smst_;
  S.Hdr = {SMM_SMST_SIGNATURE, EfiRevision(1, 70), sizeof(EFI_SMM_SYSTEM_TABLE2), 0, 0};
  S.SmmFirmwareVendor = Vendor;
  S.SmmFirmwareRevision = 0x10000;
  S.SmmInstallConfigurationTable = InstallConfigurationTableEntry;
  S.SmmIo = {{CpuIoEntry, CpuIoEntry}, {CpuIoEntry, CpuIoEntry}};
  S.SmmAllocatePool = AllocatePoolEntry;
  S.SmmFreePool = FreePoolEntry;
  S.SmmAllocatePages = AllocatePagesEntry;
  S.SmmFreePages = FreePagesEntry;
  S.SmmStartupThisAp = StartupThisApEntry;
  S.CurrentlyExecutingCpu = 0;
  S.NumberOfCpus = 1;
  S.SmmInstallProtocolInterface = InstallProtocolInterfaceEntry;
  S.SmmUninstallProtocolInterface = UninstallProtocolInterfaceEntry;
  S.SmmHandleProtocol = HandleProtocolEntry;
  S.SmmRegisterProtocolNotify = RegisterProtocolNotifyEntry;
  S.SmmLocateHandle = LocateHandleEntry;
  S.SmmLocateProtocol = LocateProtocolEntry;
  S.SmiManage = SmiManageEntry;
  S.SmiHandlerRegister = SmiHandlerRegisterEntry;
  S.SmiHandlerUnRegister = SmiHandlerUnRegisterEntry;

  Base2_ = {InSmmEntry, GetSmstLocationEntry};
  Access2_ = {AccessOpenEntry, AccessCloseEntry, AccessLockEntry, GetCapabilitiesEntry, FALSE, FALSE};
  SwDispatch_ = {SwRegisterEntry, SwUnRegisterEntry, 0xFF};

  NameGuid(gEfiSmmBase2ProtocolGuid, "EFI_SMM_BASE2_PROTOCOL");
  NameGuid(gEfiSmmAccess2ProtocolGuid, "EFI_SMM_ACCESS2_PROTOCOL");
  NameGuid(gEfiSmmSwDispatch2ProtocolGuid, "EFI_SMM_SW_DISPATCH2_PROTOCOL");

  CoreHost::Scope Own(Host_, "");
  EFI_BOOT_SERVICES* Bs = Dxe_.BootServices();
  if (EFI_ERROR(Bs->InstallProtocolInterface(&Base2Handle_, &gEfiSmmBase2ProtocolGuid, EFI_NATIVE_INTERFACE, &Base2_)) ||
      EFI_ERROR(Bs->InstallProtocolInterface(&Access2Handle_, &gEfiSmmAccess2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &Access2_)) ||
      EFI_ERROR(InstallProtocolInterface(&SwDispatchHandle_, &gEfiSmmSwDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &SwDispatch_)))
    RaiseDefect("the SMM core cannot publish its protocols");

  // The APM ports: a write of the control port raises a software SMI; the status port is plain.
  Register& Control = Bus_.AddRegister(BusSpace::Io, ApmControlPort, 8, "ApmControl", 0, RegisterKind::Callback);
  Control.OnWrite = [this](Register& R, uint64_t Value) {
    R.Value = Value;
    DispatchSwSmi(uint8_t(Value));
  };
  Bus_.AddRegister(BusSpace::Io, ApmStatusPort, 8, "ApmStatus", 0);
}

SmmCore::~SmmCore() {
  if (ActiveSmm == this) ActiveSmm = nullptr;
}

// ---- Running SMM code ----

bool SmmCore::EntryRunningFor(const void* Function) const {
  std::string Module = Host_.ModuleOwning(Function);
  return !Module.empty() && std::find(EntriesRunning_.begin(), EntriesRunning_.end(), Module) != EntriesRunning_.end();
}

void SmmCore::RunInSmm(const std::string& Module, const std::function<void()>& Body) {
  CodeScope S(*this, Module, true);
  Body();
}

void SmmCore::RaiseSwSmi(uint8_t Value, const std::string& Source) {
  CoreHost::Scope S(Host_, Source);
  Bus_.Write(BusSpace::Io, ApmControlPort, 8, Value);
}

void SmmCore::DispatchSwSmi(uint8_t Value) {
  Host_.GetTrace().Add({TraceKind::Note, Host_.CurrentModule(), "SwSmi", ApmControlPort, 8, Value});
  std::vector<SwHandlerRecord*> Matching;
  for (const auto& H : SwHandlers_)
    if (H->Live && H->Context.SwSmiInputValue == Value) Matching.push_back(H.get());
  EFI_SMM_SW_CONTEXT SwContext{0, Value, uint8_t(Bus_.Peek(BusSpace::Io, ApmStatusPort))};
  for (SwHandlerRecord* H : Matching) {
    if (!H->Live) continue;  // unregistered by an earlier handler of this SMI
    Host_.CheckCallTarget(reinterpret_cast<const void*>(H->Function), "software SMI " + Hex(Value, 2));
    UINTN Size = sizeof(SwContext);
    EFI_STATUS Status;
    {
      CodeScope S(*this, H->Owner, !EntryRunningFor(reinterpret_cast<const void*>(H->Function)));
      Status = Host_.CallSmiHandler(H->Function, H, &H->Context, &SwContext, &Size);
    }
    Dispatches_.push_back({Value, H->Owner, Status});
    Host_.GetTrace().Add({TraceKind::Note, H->Owner, "SwSmiHandler", ApmControlPort, 8, Value, 1,
                              "-> " + StatusName(Status)});
  }
}

EFI_STATUS SmmCore::RunSwHandlerWith(uint8_t Value, const EFI_SMM_SW_REGISTER_CONTEXT& Context) {
  for (const auto& H : SwHandlers_) {
    if (!H->Live || H->Context.SwSmiInputValue != Value) continue;
    Host_.CheckCallTarget(reinterpret_cast<const void*>(H->Function), "software SMI " + Hex(Value, 2));
    EFI_SMM_SW_REGISTER_CONTEXT Given = Context;
    EFI_SMM_SW_CONTEXT SwContext{0, Value, uint8_t(Bus_.Peek(BusSpace::Io, ApmStatusPort))};
    UINTN Size = sizeof(SwContext);
    CodeScope S(*this, H->Owner, !EntryRunningFor(reinterpret_cast<const void*>(H->Function)));
    return Host_.CallSmiHandler(H->Function, H.get(), &Given, &SwContext, &Size);
  }
  RaiseDefect("no handler is registered for software SMI " + Hex(Value, 2));
}

// ---- Checks ----

bool SmmCore::Fail(const char* Service) {
  return Host_.ShouldFail(Service);
}

void SmmCore::TraceProtocol(const char* What, const EFI_GUID& Guid, const SmmHandleRecord* H, EFI_STATUS Status) {
  Host_.GetTrace().Add({TraceKind::Protocol, Host_.CurrentModule(), What, 0, 0, H == nullptr ? 0 : H->Id, 1,
                            GuidName(Guid) + " -> " + StatusName(Status)});
}

void SmmCore::CheckNothingPointsInto(const std::string& Name, const std::function<bool(const void*)>& InImage) const {
  for (const auto& H : Handles_)
    if (H->Live)
      for (const SmmInterfaceRecord& I : H->Protocols)
        if (InImage(I.Interface))
          RaiseDefect(Name + " failed its entry and was unloaded, but its " + GuidName(I.Guid) +
                      " is still installed on SMM handle " + std::to_string(H->Id));
  for (const auto& N : Notifies_)
    if (N->Live && InImage(reinterpret_cast<const void*>(N->Function)))
      RaiseDefect(Name + " failed its entry and was unloaded, but its SMM notification for " +
                  GuidName(N->Guid) + " is still registered");
  for (const auto& S : SwHandlers_)
    if (S->Live && InImage(reinterpret_cast<const void*>(S->Function)))
      RaiseDefect(Name + " failed its entry and was unloaded, but its handler for software SMI " +
                  Hex(S->Context.SwSmiInputValue, 2) + " is still registered");
}

SmmHandleRecord* SmmCore::Handle(EFI_HANDLE Handle) const {
  for (const auto& H : Handles_)
    if (H.get() == Handle) return H->Live ? H.get() : nullptr;
  return nullptr;
}

void* SmmCore::Interface(const SmmHandleRecord* H, const EFI_GUID& Guid) const {
  for (const SmmInterfaceRecord& I : H->Protocols)
    if (GuidEquals(I.Guid, Guid)) return I.Interface;
  return nullptr;
}

// The core keeps each protocol's instances in the order they were installed, whatever the age of
// their handles; an interface uninstalled and installed again comes last.
std::vector<EFI_HANDLE> SmmCore::HandlesWith(const EFI_GUID& Guid) const {
  std::vector<std::pair<uint64_t, EFI_HANDLE>> Ordered;
  for (const auto& H : Handles_)
    if (H->Live)
      for (const SmmInterfaceRecord& I : H->Protocols)
        if (GuidEquals(I.Guid, Guid)) Ordered.emplace_back(I.Installed, H.get());
  std::sort(Ordered.begin(), Ordered.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
  std::vector<EFI_HANDLE> Out;
  for (const auto& [Installed, H] : Ordered) Out.push_back(H);
  return Out;
}

void* SmmCore::InterfaceOn(EFI_HANDLE Handle, const EFI_GUID& Guid) const {
  SmmHandleRecord* H = this->Handle(Handle);
  return H == nullptr ? nullptr : Interface(H, Guid);
}

size_t SmmCore::LiveNotifies(const EFI_GUID& Guid) const {
  return std::count_if(Notifies_.begin(), Notifies_.end(),
                       [&](const auto& N) { return N->Live && GuidEquals(N->Guid, Guid); });
}

size_t SmmCore::LiveSwHandlers(uint8_t Value) const {
  return std::count_if(SwHandlers_.begin(), SwHandlers_.end(),
                       [&](const auto& H) { return H->Live && H->Context.SwSmiInputValue == Value; });
}

// ---- SMRAM pool ----

EFI_STATUS SmmCore::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer) {
  if (Buffer == nullptr || (Type != EfiRuntimeServicesCode && Type != EfiRuntimeServicesData))
    return EFI_INVALID_PARAMETER;
  if (Fail("SmmAllocatePool")) return EFI_OUT_OF_RESOURCES;
  void* Address = Pool_.Allocate(Size, Type, Host_.CurrentModule());
  if (Address == nullptr) return EFI_OUT_OF_RESOURCES;
  *Buffer = Address;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::FreePool(void* Buffer) {
  if (Buffer == nullptr) RaiseDefect(Host_.CurrentModule() + " freed a null pointer to SMRAM pool");
  Pool_.Free(Buffer, Host_.CurrentModule());
  return EFI_SUCCESS;
}

// ---- SMM protocol database ----

EFI_STATUS SmmCore::InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type,
                                             void* Interface) {
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  SmmHandleRecord* H = nullptr;
  if (*Handle != nullptr) {
    H = this->Handle(*Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    if (this->Interface(H, *Protocol) != nullptr) {
      TraceProtocol("SmmInstallProtocolInterface", *Protocol, H, EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
  }
  if (Fail("SmmInstallProtocolInterface")) {
    TraceProtocol("SmmInstallProtocolInterface", *Protocol, H, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  if (H == nullptr) {
    auto New = std::make_unique<SmmHandleRecord>();
    New->Magic = HandleMagic;
    New->Id = NextHandleId_++;
    H = New.get();
    Handles_.push_back(std::move(New));
    *Handle = H;
  }
  H->Protocols.push_back({*Protocol, Interface, NextInstall_++});
  TraceProtocol("SmmInstallProtocolInterface", *Protocol, H, EFI_SUCCESS);
  // Notifications run at once, before the install returns; ones registered meanwhile wait for the next.
  std::vector<SmmNotifyRecord*> Matching;
  for (const auto& N : Notifies_)
    if (N->Live && GuidEquals(N->Guid, *Protocol)) Matching.push_back(N.get());
  const EFI_GUID Guid = *Protocol;
  for (SmmNotifyRecord* N : Matching) {
    if (!N->Live) continue;
    Host_.CheckCallTarget(reinterpret_cast<const void*>(N->Function), "SMM notification for " + GuidName(Guid));
    Host_.GetTrace().Add({TraceKind::Protocol, N->Owner, "SmmNotify", 0, 0, H->Id, 1, GuidName(Guid)});
    CodeScope S(*this, N->Owner, !EntryRunningFor(reinterpret_cast<const void*>(N->Function)));
    Host_.CallSmmNotify(N->Function, &Guid, Interface, H);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  SmmHandleRecord* H = this->Handle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  auto It = std::find_if(H->Protocols.begin(), H->Protocols.end(),
                         [&](const auto& P) { return GuidEquals(P.Guid, *Protocol) && P.Interface == Interface; });
  if (It == H->Protocols.end()) return EFI_NOT_FOUND;
  H->Protocols.erase(It);
  TraceProtocol("SmmUninstallProtocolInterface", *Protocol, H, EFI_SUCCESS);
  if (H->Protocols.empty()) H->Live = false;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  SmmHandleRecord* H = this->Handle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  if (Fail("SmmHandleProtocol")) return EFI_UNSUPPORTED;
  auto It = std::find_if(H->Protocols.begin(), H->Protocols.end(),
                         [&](const auto& P) { return GuidEquals(P.Guid, *Protocol); });
  if (It == H->Protocols.end()) return EFI_UNSUPPORTED;
  *Interface = It->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function, void** Registration) {
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  if (Function == nullptr) {
    // A null function takes back the registration it names.
    for (auto& N : Notifies_)
      if (N.get() == *Registration && N->Live && GuidEquals(N->Guid, *Protocol)) {
        N->Live = false;
        return EFI_SUCCESS;
      }
    return EFI_NOT_FOUND;
  }
  if (Fail("SmmRegisterProtocolNotify")) {
    TraceProtocol("SmmRegisterProtocolNotify", *Protocol, nullptr, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  auto N = std::make_unique<SmmNotifyRecord>();
  N->Magic = NotifyMagic;
  N->Guid = *Protocol;
  N->Function = Function;
  N->Owner = Host_.CurrentModule();
  *Registration = N.get();
  TraceProtocol("SmmRegisterProtocolNotify", *Protocol, nullptr, EFI_SUCCESS);
  Notifies_.push_back(std::move(N));
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::LocateHandle(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID* Protocol, void* Key,
                                 UINTN* BufferSize, EFI_HANDLE* Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  if (Search == AllHandles) {
    for (const auto& H : Handles_)
      if (H->Live) Found.push_back(H.get());
  } else if (Search == ByProtocol) {
    if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
    Found = HandlesWith(*Protocol);
  } else if (Search == ByRegisterNotify) {
    RaiseDefect("SmmLocateHandle ByRegisterNotify is not modelled");
  } else {
    return EFI_INVALID_PARAMETER;
  }
  (void)Key;
  EFI_STATUS Status = Found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
  if (Status == EFI_SUCCESS && Fail("SmmLocateHandle")) Status = EFI_NOT_FOUND;
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  if (Status == EFI_SUCCESS && *BufferSize < Needed) {
    *BufferSize = Needed;
    Status = EFI_BUFFER_TOO_SMALL;
  } else if (Status == EFI_SUCCESS && Buffer == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Status == EFI_SUCCESS) {
    std::copy(Found.begin(), Found.end(), Buffer);
    *BufferSize = Needed;
  }
  if (Protocol != nullptr) TraceProtocol("SmmLocateHandle", *Protocol, nullptr, Status);
  return Status;
}

EFI_STATUS SmmCore::LocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  if (Registration != nullptr) RaiseDefect("SmmLocateProtocol with a registration is not modelled");
  *Interface = nullptr;
  auto Found = HandlesWith(*Protocol);
  EFI_STATUS Status = Found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
  if (Status == EFI_SUCCESS && Fail("SmmLocateProtocol")) Status = EFI_NOT_FOUND;
  TraceProtocol("SmmLocateProtocol", *Protocol, Found.empty() ? nullptr : this->Handle(Found.front()), Status);
  if (Status == EFI_SUCCESS) *Interface = this->Interface(this->Handle(Found.front()), *Protocol);
  return Status;
}

// ---- Software-SMI dispatcher ----

EFI_STATUS SmmCore::SwRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Function, EFI_SMM_SW_REGISTER_CONTEXT* Context,
                               EFI_HANDLE* DispatchHandle) {
  if (Function == nullptr || Context == nullptr || DispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN Value = Context->SwSmiInputValue;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Value > SwDispatch_.MaximumSwiValue || LiveSwHandlers(uint8_t(Value)) != 0)
    Status = EFI_INVALID_PARAMETER;  // one handler per value
  else if (Fail("SmmSwDispatch2.Register"))
    Status = EFI_OUT_OF_RESOURCES;
  Host_.GetTrace().Add({TraceKind::Protocol, Host_.CurrentModule(), "SmmSwDispatch2.Register", 0, 0, Value, 1,
                            "software SMI " + Hex(Value, 2) + " -> " + StatusName(Status)});
  if (EFI_ERROR(Status)) return Status;
  auto H = std::make_unique<SwHandlerRecord>();
  H->Magic = SwMagic;
  H->Id = NextSwId_++;
  H->Function = Function;
  H->Context = *Context;
  H->Owner = Host_.CurrentModule();
  *DispatchHandle = H.get();
  SwHandlers_.push_back(std::move(H));
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::SwUnRegister(EFI_HANDLE DispatchHandle) {
  for (auto& H : SwHandlers_)
    if (H.get() == DispatchHandle && H->Live) {
      H->Live = false;
      return EFI_SUCCESS;
    }
  return EFI_INVALID_PARAMETER;
}

// ---- SMM base and access ----

EFI_STATUS SmmCore::GetSmstLocation(EFI_SMM_SYSTEM_TABLE2** Smst) {
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  if (!InSmm()) return EFI_UNSUPPORTED;
  if (Fail("GetSmstLocation")) return EFI_UNSUPPORTED;
  *Smst = &Smst_;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::GetCapabilities(UINTN* Size, EFI_SMRAM_DESCRIPTOR* Map) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Needed = Ranges_.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr) return EFI_INVALID_PARAMETER;
  std::copy(Ranges_.begin(), Ranges_.end(), Map);
  *Size = Needed;
  return EFI_SUCCESS;
}

}  // namespace emu
