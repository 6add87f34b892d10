/*
 * Runs SMM code against an emulated SMM system table, and delivers software SMIs to the handlers
 * registered for them. Calls through the tables reach free functions that forward to the SmmCore
 * in ActiveSmm. A write to the APM control port, whether from a driver or from RaiseSwSmi, lands
 * in DispatchSwSmi, which runs the matching handlers one after another, each inside a CodeScope
 * that sets the module name, the SMM depth and the call-out guard. The constructor builds the
 * tables before it publishes the protocols that lead to them, and only one core may exist at a
 * time.
 */
#include "smm/SmmCore.h"

#include <algorithm>

#include "core/Defect.h"
#include "core/Format.h"
#include "core/ModuleRunner.h"
#include "core/Trace.h"
#include "smm/SmmCodeScope.h"

namespace emu {

namespace {

// Table entries get no pointer to the SmmCore object, so they reach it through this variable,
// which is set for the lifetime of the core.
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
  // The check comes before the argument test, here and in the entries below, so a call with a null
  // pointer is checked as well.
  Core().CheckBootServicesProtocolCall("EFI_SMM_BASE2_PROTOCOL.InSmm");
  if (InSmram == nullptr) return EFI_INVALID_PARAMETER;
  *InSmram = Core().InSmm() ? TRUE : FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetSmstLocationEntry(const EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** Smst) {
  Core().CheckBootServicesProtocolCall("EFI_SMM_BASE2_PROTOCOL.GetSmstLocation");
  return Core().GetSmstLocation(Smst);
}

// The SMM base and access protocols live in the boot-services database, outside SMRAM.
EFI_STATUS EFIAPI AccessOpenEntry(EFI_SMM_ACCESS2_PROTOCOL* This) {
  Core().CheckBootServicesProtocolCall("EFI_SMM_ACCESS2_PROTOCOL.Open");
  // Once locked, the state is frozen: Open and Close both refuse and leave OpenState as it was.
  if (This->LockState) return EFI_ACCESS_DENIED;
  This->OpenState = TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AccessCloseEntry(EFI_SMM_ACCESS2_PROTOCOL* This) {
  Core().CheckBootServicesProtocolCall("EFI_SMM_ACCESS2_PROTOCOL.Close");
  if (This->LockState) return EFI_ACCESS_DENIED;
  This->OpenState = FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AccessLockEntry(EFI_SMM_ACCESS2_PROTOCOL* This) {
  Core().CheckBootServicesProtocolCall("EFI_SMM_ACCESS2_PROTOCOL.Lock");
  // No entry here clears LockState again, so a lock holds for the life of the core. Locking a
  // second time succeeds and changes nothing.
  This->LockState = TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetCapabilitiesEntry(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* Size, EFI_SMRAM_DESCRIPTOR* Map) {
  Core().CheckBootServicesProtocolCall("EFI_SMM_ACCESS2_PROTOCOL.GetCapabilities");
  return Core().GetCapabilities(Size, Map);
}

}  // namespace

SmmCore::SmmCore(CoreHost& Host, SmmBootServices& Dxe, IoPorts& Ports)
    : Host_(Host), Dxe_(Dxe), Ports_(Ports), Pool_(Host.GetTrace()) {
  if (ActiveSmm != nullptr) RaiseDefect("a second SMM core was created while one is running");
  // Set before the protocols are published at the end of the constructor, because a notification
  // on one of them can call straight back into an entry that needs the core.
  ActiveSmm = this;

  // Two ranges: the SMM core's own image, then the pool. A driver must consult every range, by
  // the address the processor uses (CpuStart): the memory controller places SMRAM elsewhere.
  Ranges_.push_back({Pool_.Base() + SmramPhysicalOffset, Pool_.Base(), SmramPool::ReservedSize,
                     EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED});
  // Together the two sizes make up Pool_.Size(). Only the first range is marked EFI_ALLOCATED,
  // which is how a driver can tell the part already in use from this one.
  Ranges_.push_back({Pool_.PoolBase() + SmramPhysicalOffset, Pool_.PoolBase(), Pool_.Size() - SmramPool::ReservedSize,
                     EFI_SMRAM_CLOSED | EFI_CACHEABLE});

  // Static because the system table keeps a pointer to it. A local array would be gone once the
  // constructor returns.
  static CHAR16 Vendor[] = u"Emulated platform";
  EFI_SMM_SYSTEM_TABLE2& S = Smst_;
  S.Hdr = {SMM_SMST_SIGNATURE, EfiRevision(1, 70), sizeof(EFI_SMM_SYSTEM_TABLE2), 0, 0};
  S.SmmFirmwareVendor = Vendor;
  S.SmmFirmwareRevision = 0x10000;
  S.SmmInstallConfigurationTable = InstallConfigurationTableEntry;
  // The memory pair comes first and the I/O pair second, each with a read and a write. All four
  // lead to the same entry, which raises a defect.
  S.SmmIo = {{CpuIoEntry, CpuIoEntry}, {CpuIoEntry, CpuIoEntry}};
  S.SmmAllocatePool = AllocatePoolEntry;
  S.SmmFreePool = FreePoolEntry;
  S.SmmAllocatePages = AllocatePagesEntry;
  S.SmmFreePages = FreePagesEntry;
  S.SmmStartupThisAp = StartupThisApEntry;
  // One processor with index 0. It agrees with the CPU index 0 that the software SMI contexts
  // carry, and with StartupThisApEntry, which has no second processor to start.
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
  // The two trailing values are LockState and OpenState, so SMRAM starts out unlocked and closed.
  Access2_ = {AccessOpenEntry, AccessCloseEntry, AccessLockEntry, GetCapabilitiesEntry, FALSE, FALSE};
  // The last member is the highest software SMI value on offer. The control port takes one byte,
  // so 0xFF is the largest that can be written to it.
  SwDispatch_ = {SwRegisterEntry, SwUnRegisterEntry, 0xFF};

  NameGuid(gEfiSmmBase2ProtocolGuid, "EFI_SMM_BASE2_PROTOCOL");
  NameGuid(gEfiSmmAccess2ProtocolGuid, "EFI_SMM_ACCESS2_PROTOCOL");
  NameGuid(gEfiSmmSwDispatch2ProtocolGuid, "EFI_SMM_SW_DISPATCH2_PROTOCOL");

  // The scope lasts until the constructor ends, so the installations below do not run under
  // whatever module happens to be current.
  CoreHost::Scope Own(Host_, "");
  EFI_BOOT_SERVICES* Bs = Dxe_.BootServices();
  // The base and access protocols go into the boot services database, where a driver looks before
  // it has the SMM system table. The dispatch protocol goes through this class's own
  // InstallProtocolInterface and is found through that table. The first error ends the chain and
  // raises the defect.
  if (EFI_ERROR(Bs->InstallProtocolInterface(&Base2Handle_, &gEfiSmmBase2ProtocolGuid, EFI_NATIVE_INTERFACE, &Base2_)) ||
      EFI_ERROR(Bs->InstallProtocolInterface(&Access2Handle_, &gEfiSmmAccess2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &Access2_)) ||
      EFI_ERROR(InstallProtocolInterface(&SwDispatchHandle_, &gEfiSmmSwDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &SwDispatch_)))
    RaiseDefect("the SMM core cannot publish its protocols");

  // The APM ports: a write of the control port raises a software SMI; the status port is plain.
  Ports_.AddPort(ApmControlPort, "ApmControl", [this](uint8_t Value) { DispatchSwSmi(Value); });
  Ports_.AddPort(ApmStatusPort, "ApmStatus");
}

SmmCore::~SmmCore() {
  if (ActiveSmm == this) ActiveSmm = nullptr;
}

// ---- Running SMM code ----

bool SmmCore::EntryRunningFor(const void* Function) const {
  // Finds the module that holds the function's code and looks it up among the entry points still
  // running. If A's entry point writes the control port, a handler in A gets true and one in B
  // gets false. Code that belongs to no module gets false, so the call-out guard stays on for it.
  std::string Module = Host_.ModuleOwning(Function);
  return !Module.empty() && std::find(EntriesRunning_.begin(), EntriesRunning_.end(), Module) != EntriesRunning_.end();
}

void SmmCore::RunInSmm(const std::string& Module, const std::function<void()>& Body) {
  // The guard is always on here, unlike in DispatchSwSmi, which decides for each handler. The
  // scope puts back the previous guard and depth when Body ends, also if it leaves by an
  // exception, so these runs can be nested.
  CodeScope S(*this, Module, true);
  Body();
}

void SmmCore::RaiseSwSmi(uint8_t Value, const std::string& Source) {
  // The SMI goes through the port just as a driver's own write would, so it takes the same path
  // into DispatchSwSmi. Source is the current module during the write, and the SwSmi trace record
  // is made under it.
  CoreHost::Scope S(Host_, Source);
  Ports_.WritePort(ApmControlPort, Value);
}

void SmmCore::DispatchSwSmi(uint8_t Value) {
  // Recorded before the handlers are looked up, so an SMI that nobody handles still shows in the
  // trace.
  Host_.GetTrace().Add({TraceKind::Note, Host_.CurrentModule(), "SwSmi", ApmControlPort, 8, Value});
  // The matches are gathered before any of them runs, so a handler registered during this SMI has
  // to wait for the next one. SwHandlers_ holds smart pointers, so the raw pointers kept here stay
  // good when a handler makes that vector grow.
  std::vector<SwHandlerRecord*> Matching;
  for (const auto& H : SwHandlers_)
    if (H->Live && H->Context.SwSmiInputValue == Value) Matching.push_back(H.get());
  // Holds the CPU index, the command byte and the status port's byte. It is built once per SMI, so
  // a handler that writes the status port does not change what the next handler is given.
  EFI_SMM_SW_CONTEXT SwContext{0, Value, Ports_.PeekPort(ApmStatusPort)};
  for (SwHandlerRecord* H : Matching) {
    if (!H->Live) continue;  // unregistered by an earlier handler of this SMI
    Host_.CheckCallTarget(reinterpret_cast<const void*>(H->Function), "software SMI " + Hex(Value, 2));
    // Set anew for each handler, since a handler gets its address and may write to it.
    UINTN Size = sizeof(SwContext);
    EFI_STATUS Status;
    {
      // The inner block ends the scope before the result is recorded, so the guard and depth are
      // back to their former values by then. The guard is left off only for a handler whose own
      // module is still in its entry point.
      CodeScope S(*this, H->Owner, !EntryRunningFor(reinterpret_cast<const void*>(H->Function)));
      Status = Host_.Runner().CallSmiHandler(H->Function, H, &H->Context, &SwContext, &Size);
    }
    // The status is only recorded. Whatever a handler returns, the remaining matches still run.
    Dispatches_.push_back({Value, H->Owner, Status});
    Host_.GetTrace().Add({TraceKind::Note, H->Owner, "SwSmiHandler", ApmControlPort, 8, Value, 1,
                              "-> " + StatusName(Status)});
  }
}

EFI_STATUS SmmCore::RunSwHandlerWith(uint8_t Value, const EFI_SMM_SW_REGISTER_CONTEXT& Context) {
  for (const auto& H : SwHandlers_) {
    // The handler is chosen by the value it registered with, not by the one in Context. With Value
    // 0x40 and a Context that says 0x41, the handler registered for 0x40 runs and is shown 0x41.
    if (!H->Live || H->Context.SwSmiInputValue != Value) continue;
    Host_.CheckCallTarget(reinterpret_cast<const void*>(H->Function), "software SMI " + Hex(Value, 2));
    // A handler takes a context it can write to, so it gets a copy. Neither the caller's Context
    // nor the registered one changes.
    EFI_SMM_SW_REGISTER_CONTEXT Given = Context;
    EFI_SMM_SW_CONTEXT SwContext{0, Value, Ports_.PeekPort(ApmStatusPort)};
    UINTN Size = sizeof(SwContext);
    CodeScope S(*this, H->Owner, !EntryRunningFor(reinterpret_cast<const void*>(H->Function)));
    // Only the first live match runs, and no entry is added to Dispatches_. Returning at once also
    // keeps the loop sound, since the handler may register others and move the storage of
    // SwHandlers_.
    return Host_.Runner().CallSmiHandler(H->Function, H.get(), &Given, &SwContext, &Size);
  }
  // A missing handler is a defect here, whereas DispatchSwSmi lets an SMI without one pass.
  RaiseDefect("no handler is registered for software SMI " + Hex(Value, 2));
}

// ---- Checks ----

bool SmmCore::Fail(const char* Service) {
  return Host_.ShouldFail(Service);
}

// ---- SMRAM pool ----

EFI_STATUS SmmCore::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer) {
  // Just the two runtime types are accepted, so a request for EfiBootServicesData is refused. This
  // comes before Fail, so a malformed request does not use up a question to the host.
  if (Buffer == nullptr || (Type != EfiRuntimeServicesCode && Type != EfiRuntimeServicesData))
    return EFI_INVALID_PARAMETER;
  if (Fail("SmmAllocatePool")) return EFI_OUT_OF_RESOURCES;
  void* Address = Pool_.Allocate(Size, Type, Host_.CurrentModule());
  // A pool with no room gives the same status as a requested failure, and in both cases *Buffer is
  // not written.
  if (Address == nullptr) return EFI_OUT_OF_RESOURCES;
  *Buffer = Address;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::FreePool(void* Buffer) {
  // A null pointer is treated as an error in the module and raises a defect. The module gets no
  // status it could ignore.
  if (Buffer == nullptr) RaiseDefect(Host_.CurrentModule() + " freed a null pointer to SMRAM pool");
  Pool_.Free(Buffer, Host_.CurrentModule());
  return EFI_SUCCESS;
}

// ---- SMM base and access ----

EFI_STATUS SmmCore::GetSmstLocation(EFI_SMM_SYSTEM_TABLE2** Smst) {
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  // The table is handed out only while SMM code is running or an entry counts as such through
  // InSmm. A requested failure below returns the same EFI_UNSUPPORTED, so the caller cannot tell
  // the two apart.
  if (!InSmm()) return EFI_UNSUPPORTED;
  if (Fail("GetSmstLocation")) return EFI_UNSUPPORTED;
  *Smst = &Smst_;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::GetCapabilities(UINTN* Size, EFI_SMRAM_DESCRIPTOR* Map) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  // With the two ranges from the constructor and 32 bytes per descriptor this is 64. A caller that
  // offers 32 gets EFI_BUFFER_TOO_SMALL and finds 64 in *Size; no partial map is written.
  UINTN Needed = Ranges_.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested only after the size, because the usual first call passes a size of 0 and a null Map
  // just to learn how much is needed.
  if (Map == nullptr) return EFI_INVALID_PARAMETER;
  std::copy(Ranges_.begin(), Ranges_.end(), Map);
  *Size = Needed;
  return EFI_SUCCESS;
}

}  // namespace emu
