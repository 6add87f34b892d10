#include "dxe/DxeCore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Protocol/DriverBinding.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "core/Trace.h"

namespace emu {

namespace {

constexpr uint64_t HandleMagic = 0x454C444E4148ULL;  // "HANDLE"
constexpr uint64_t EventMagic = 0x544E455645ULL;     // "EVENT"
constexpr uint64_t NotifyMagic = 0x5946544F4EULL;    // "NOTFY"

DxeCore* ActiveCore = nullptr;

DxeCore& Core() {
  if (ActiveCore == nullptr) RaiseDefect("a boot service was called with no DXE core running");
  return *ActiveCore;
}

// ---- The tables' entries: each checks the caller's context, then hands over to the core. ----

EFI_TPL EFIAPI RaiseTplEntry(EFI_TPL NewTpl) { return Core().RaiseTpl(NewTpl); }
VOID EFIAPI RestoreTplEntry(EFI_TPL OldTpl) { Core().RestoreTpl(OldTpl); }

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
EFI_STATUS EFIAPI CreateEventEntry(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID* Context, EFI_EVENT* Event) {
  return Core().CreateEvent(Type, Tpl, Notify, Context, nullptr, Event);
}
EFI_STATUS EFIAPI SetTimerEntry(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { RaiseDefect("SetTimer is not modelled"); }
EFI_STATUS EFIAPI WaitForEventEntry(UINTN, EFI_EVENT*, UINTN*) {
  RaiseDefect("WaitForEvent is not modelled: nothing would ever wake the caller");
}
EFI_STATUS EFIAPI SignalEventEntry(EFI_EVENT Event) { return Core().SignalEvent(Event); }
EFI_STATUS EFIAPI CloseEventEntry(EFI_EVENT Event) { return Core().CloseEvent(Event); }
EFI_STATUS EFIAPI CheckEventEntry(EFI_EVENT Event) { return Core().CheckEvent(Event); }
EFI_STATUS EFIAPI InstallProtocolInterfaceEntry(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type,
                                                VOID* Interface) {
  return Core().InstallProtocolInterface(Handle, Protocol, Type, Interface);
}
EFI_STATUS EFIAPI ReinstallProtocolInterfaceEntry(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Old, VOID* New) {
  return Core().ReinstallProtocolInterface(Handle, Protocol, Old, New);
}
EFI_STATUS EFIAPI UninstallProtocolInterfaceEntry(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
  return Core().UninstallProtocolInterface(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI HandleProtocolEntry(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  return Core().HandleProtocol(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI RegisterProtocolNotifyEntry(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  return Core().RegisterProtocolNotify(Protocol, Event, Registration);
}
EFI_STATUS EFIAPI LocateHandleEntry(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID* Protocol, VOID* Key,
                                    UINTN* BufferSize, EFI_HANDLE* Buffer) {
  return Core().LocateHandle(Search, Protocol, Key, BufferSize, Buffer);
}
EFI_STATUS EFIAPI LocateDevicePathEntry(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*) {
  RaiseDefect("LocateDevicePath is not modelled");
}
EFI_STATUS EFIAPI InstallConfigurationTableEntry(const EFI_GUID* Guid, VOID* Table) {
  return Core().InstallConfigurationTable(Guid, Table);
}
EFI_STATUS EFIAPI LoadImageEntry(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*) {
  RaiseDefect("LoadImage is not modelled");
}
EFI_STATUS EFIAPI StartImageEntry(EFI_HANDLE, UINTN*, CHAR16**) { RaiseDefect("StartImage is not modelled"); }
EFI_STATUS EFIAPI ExitEntry(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) { RaiseDefect("Exit is not modelled"); }
EFI_STATUS EFIAPI UnloadImageEntry(EFI_HANDLE) { RaiseDefect("UnloadImage is not modelled"); }
EFI_STATUS EFIAPI ExitBootServicesEntry(EFI_HANDLE Image, UINTN MapKey) { return Core().ExitBootServices(Image, MapKey); }
EFI_STATUS EFIAPI GetNextMonotonicCountEntry(UINT64* Count) {
  Core().CheckBootService("GetNextMonotonicCount", TPL_HIGH_LEVEL);
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = Core().NextMonotonicCount();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI StallEntry(UINTN Microseconds) {
  Core().Stall(Microseconds);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetWatchdogTimerEntry(UINTN, UINT64, UINTN, CHAR16*) {
  Core().CheckBootService("SetWatchdogTimer", TPL_CALLBACK);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ConnectControllerEntry(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
  RaiseDefect("ConnectController is not modelled");
}
EFI_STATUS EFIAPI DisconnectControllerEntry(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child) {
  return Core().DisconnectController(Controller, Driver, Child);
}
EFI_STATUS EFIAPI OpenProtocolEntry(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE Agent,
                                    EFI_HANDLE Controller, UINT32 Attributes) {
  return Core().OpenProtocol(Handle, Protocol, Interface, Agent, Controller, Attributes);
}
EFI_STATUS EFIAPI CloseProtocolEntry(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE Agent,
                                     EFI_HANDLE Controller) {
  return Core().CloseProtocol(Handle, Protocol, Agent, Controller);
}
EFI_STATUS EFIAPI OpenProtocolInformationEntry(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                               EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** Entries, UINTN* Count) {
  return Core().OpenProtocolInformation(Handle, Protocol, Entries, Count);
}
EFI_STATUS EFIAPI ProtocolsPerHandleEntry(EFI_HANDLE Handle, EFI_GUID*** Buffer, UINTN* Count) {
  return Core().ProtocolsPerHandle(Handle, Buffer, Count);
}
EFI_STATUS EFIAPI LocateHandleBufferEntry(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID* Protocol, VOID* Key,
                                          UINTN* Count, EFI_HANDLE** Buffer) {
  return Core().LocateHandleBuffer(Search, Protocol, Key, Count, Buffer);
}
EFI_STATUS EFIAPI LocateProtocolEntry(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  return Core().LocateProtocol(Protocol, Registration, Interface);
}
// The (GUID, interface) pairs of the multiple-interface services, up to the null GUID.
std::vector<std::pair<const EFI_GUID*, void*>> GuidInterfacePairs(__builtin_ms_va_list& Args) {
  std::vector<std::pair<const EFI_GUID*, void*>> Pairs;
  for (;;) {
    const EFI_GUID* Guid = __builtin_va_arg(Args, const EFI_GUID*);
    if (Guid == nullptr) return Pairs;
    Pairs.emplace_back(Guid, __builtin_va_arg(Args, void*));
  }
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesEntry(EFI_HANDLE* Handle, ...) {
  DxeCore& C = Core();
  C.CheckBootService("InstallMultipleProtocolInterfaces");
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  auto Pairs = GuidInterfacePairs(Args);
  __builtin_ms_va_end(Args);
  EFI_HANDLE Original = *Handle;
  for (size_t I = 0; I < Pairs.size(); ++I) {
    EFI_STATUS Status = C.InstallProtocolInterface(Handle, Pairs[I].first, EFI_NATIVE_INTERFACE, Pairs[I].second);
    if (EFI_ERROR(Status)) {
      while (I-- > 0) C.UninstallProtocolInterface(*Handle, Pairs[I].first, Pairs[I].second);
      *Handle = Original;
      return Status;
    }
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesEntry(EFI_HANDLE Handle, ...) {
  DxeCore& C = Core();
  C.CheckBootService("UninstallMultipleProtocolInterfaces");
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  auto Pairs = GuidInterfacePairs(Args);
  __builtin_ms_va_end(Args);
  for (size_t I = 0; I < Pairs.size(); ++I) {
    EFI_STATUS Status = C.UninstallProtocolInterface(Handle, Pairs[I].first, Pairs[I].second);
    if (EFI_ERROR(Status)) {
      while (I-- > 0) C.InstallProtocolInterface(&Handle, Pairs[I].first, EFI_NATIVE_INTERFACE, Pairs[I].second);
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CalculateCrc32Entry(VOID* Data, UINTN Size, UINT32* Crc) {
  Core().CheckBootService("CalculateCrc32", TPL_HIGH_LEVEL);
  if (Data == nullptr || Size == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  uint32_t C = 0xFFFFFFFFu;
  for (UINTN I = 0; I < Size; ++I) {
    C ^= static_cast<const uint8_t*>(Data)[I];
    for (int B = 0; B < 8; ++B) C = (C >> 1) ^ (0xEDB88320u & (0u - (C & 1u)));
  }
  *Crc = ~C;
  return EFI_SUCCESS;
}
VOID EFIAPI CopyMemEntry(VOID* Destination, const VOID* Source, UINTN Length) {
  Core().CheckBootService("CopyMem", TPL_HIGH_LEVEL);
  Core().CopyMemCalls.push_back({Core().Host().CurrentModule(), Destination, Source, Length});
  if (Length != 0) std::memmove(Destination, Source, Length);
}
VOID EFIAPI SetMemEntry(VOID* Buffer, UINTN Size, UINT8 Value) {
  Core().CheckBootService("SetMem", TPL_HIGH_LEVEL);
  if (Size != 0) std::memset(Buffer, Value, Size);
}
EFI_STATUS EFIAPI CreateEventExEntry(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID* Context,
                                     const EFI_GUID* Group, EFI_EVENT* Event) {
  return Core().CreateEvent(Type, Tpl, Notify, Context, Group, Event);
}

// ---- Runtime services ----

EFI_STATUS EFIAPI GetVariableEntry(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                   VOID* Data) {
  return Core().GetVariable(Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI GetNextVariableNameEntry(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid) {
  return Core().GetNextVariableName(NameSize, Name, Guid);
}
EFI_STATUS EFIAPI SetVariableEntry(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                   const VOID* Data) {
  return Core().SetVariableService(Name, Guid, Attributes, DataSize, Data);
}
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
EFI_STATUS EFIAPI QueryVariableInfoEntry(UINT32, UINT64*, UINT64*, UINT64*) {
  RaiseDefect("QueryVariableInfo is not modelled");
}

std::string VariableKey(const EFI_GUID& Guid) { return GuidText(Guid); }

bool ValidNotifyTpl(EFI_TPL Tpl) { return Tpl == TPL_CALLBACK || Tpl == TPL_NOTIFY; }

}  // namespace

DxeCore::DxeCore(CoreHost& Host) : Host_(Host), Pool_("BootServicesPool", Host.GetTrace()) {
  if (ActiveCore != nullptr) RaiseDefect("a second DXE core was created while one is running");
  ActiveCore = this;

  EFI_BOOT_SERVICES& B = BootServices_;
  B.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EfiRevision(2, 70), sizeof(EFI_BOOT_SERVICES), 0, 0};
  B.RaiseTPL = RaiseTplEntry;
  B.RestoreTPL = RestoreTplEntry;
  B.AllocatePages = AllocatePagesEntry;
  B.FreePages = FreePagesEntry;
  B.GetMemoryMap = GetMemoryMapEntry;
  B.AllocatePool = AllocatePoolEntry;
  B.FreePool = FreePoolEntry;
  B.CreateEvent = CreateEventEntry;
  B.SetTimer = SetTimerEntry;
  B.WaitForEvent = WaitForEventEntry;
  B.SignalEvent = SignalEventEntry;
  B.CloseEvent = CloseEventEntry;
  B.CheckEvent = CheckEventEntry;
  B.InstallProtocolInterface = InstallProtocolInterfaceEntry;
  B.ReinstallProtocolInterface = ReinstallProtocolInterfaceEntry;
  B.UninstallProtocolInterface = UninstallProtocolInterfaceEntry;
  B.HandleProtocol = HandleProtocolEntry;
  B.RegisterProtocolNotify = RegisterProtocolNotifyEntry;
  B.LocateHandle = LocateHandleEntry;
  B.LocateDevicePath = LocateDevicePathEntry;
  B.InstallConfigurationTable = InstallConfigurationTableEntry;
  B.LoadImage = LoadImageEntry;
  B.StartImage = StartImageEntry;
  B.Exit = ExitEntry;
  B.UnloadImage = UnloadImageEntry;
  B.ExitBootServices = ExitBootServicesEntry;
  B.GetNextMonotonicCount = GetNextMonotonicCountEntry;
  B.Stall = StallEntry;
  B.SetWatchdogTimer = SetWatchdogTimerEntry;
  B.ConnectController = ConnectControllerEntry;
  B.DisconnectController = DisconnectControllerEntry;
  B.OpenProtocol = OpenProtocolEntry;
  B.CloseProtocol = CloseProtocolEntry;
  B.OpenProtocolInformation = OpenProtocolInformationEntry;
  B.ProtocolsPerHandle = ProtocolsPerHandleEntry;
  B.LocateHandleBuffer = LocateHandleBufferEntry;
  B.LocateProtocol = LocateProtocolEntry;
  B.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfacesEntry;
  B.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfacesEntry;
  B.CalculateCrc32 = CalculateCrc32Entry;
  B.CopyMem = CopyMemEntry;
  B.SetMem = SetMemEntry;
  B.CreateEventEx = CreateEventExEntry;

  EFI_RUNTIME_SERVICES& R = RuntimeServices_;
  R.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EfiRevision(2, 70), sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  R.GetTime = GetTimeEntry;
  R.SetTime = SetTimeEntry;
  R.GetWakeupTime = GetWakeupTimeEntry;
  R.SetWakeupTime = SetWakeupTimeEntry;
  R.SetVirtualAddressMap = SetVirtualAddressMapEntry;
  R.ConvertPointer = ConvertPointerEntry;
  R.GetVariable = GetVariableEntry;
  R.GetNextVariableName = GetNextVariableNameEntry;
  R.SetVariable = SetVariableEntry;
  R.GetNextHighMonotonicCount = GetNextHighMonotonicCountEntry;
  R.ResetSystem = ResetSystemEntry;
  R.UpdateCapsule = UpdateCapsuleEntry;
  R.QueryCapsuleCapabilities = QueryCapsuleCapabilitiesEntry;
  R.QueryVariableInfo = QueryVariableInfoEntry;

  static CHAR16 Vendor[] = u"Emulated platform";
  EFI_SYSTEM_TABLE& S = SystemTable_;
  S.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EfiRevision(2, 70), sizeof(EFI_SYSTEM_TABLE), 0, 0};
  S.FirmwareVendor = Vendor;
  S.FirmwareRevision = 0x10000;
  S.BootServices = &BootServices_;
  S.RuntimeServices = &RuntimeServices_;
  UpdateConfigurationPointers();
}

DxeCore::~DxeCore() {
  if (ActiveCore == this) ActiveCore = nullptr;
}

void DxeCore::SetSystemTableRevision(UINT32 Revision) { SystemTable_.Hdr.Revision = Revision; }

void DxeCore::UpdateConfigurationPointers() {
  SystemTable_.NumberOfTableEntries = Configuration_.size();
  SystemTable_.ConfigurationTable = Configuration_.empty() ? nullptr : Configuration_.data();
}

void DxeCore::InstallHobList(std::vector<uint8_t> Hobs) {
  HobStorage_.assign((Hobs.size() + 7) / 8, 0);
  std::memcpy(HobStorage_.data(), Hobs.data(), Hobs.size());
  SetConfigurationTable(gEfiHobListGuid, HobStorage_.data());
}

void DxeCore::SetConfigurationTable(const EFI_GUID& Guid, void* Table) {
  for (auto It = Configuration_.begin(); It != Configuration_.end(); ++It) {
    if (GuidEquals(It->VendorGuid, Guid)) {
      if (Table == nullptr)
        Configuration_.erase(It);
      else
        It->VendorTable = Table;
      UpdateConfigurationPointers();
      return;
    }
  }
  if (Table != nullptr) Configuration_.push_back({Guid, Table});
  UpdateConfigurationPointers();
}

EFI_STATUS DxeCore::InstallConfigurationTable(const EFI_GUID* Guid, void* Table) {
  CheckBootService("InstallConfigurationTable");
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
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

void DxeCore::CheckBootService(const char* Service, EFI_TPL MaxTpl) {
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
  if (HandleRecord* H = Handle == nullptr ? nullptr : this->Handle(Handle)) Id = H->Id;
  Host_.GetTrace().Add({TraceKind::Protocol, Host_.CurrentModule(), What, 0, 0, Id, 1, Detail});
}

HandleRecord* DxeCore::Handle(EFI_HANDLE Handle) const {
  for (const auto& H : Handles_)
    if (H.get() == Handle) return H->Live ? H.get() : nullptr;
  return nullptr;
}

const HandleRecord* DxeCore::FindHandle(EFI_HANDLE Handle) const { return this->Handle(Handle); }

EventRecord* DxeCore::Event(EFI_EVENT Event, const char* Service) const {
  for (const auto& E : Events_) {
    if (E.get() == Event) {
      if (E->Closed)
        RaiseDefect(Host_.CurrentModule() + " passed event " + std::to_string(E->Id) + " to " + Service +
                    " after closing it");
      return E.get();
    }
  }
  RaiseDefect(Host_.CurrentModule() + " passed " + Hex((uintptr_t)Event) + ", which is no event, to " + Service);
}

InterfaceRecord* DxeCore::Interface(HandleRecord* H, const EFI_GUID& Guid) const {
  for (auto& P : H->Protocols)
    if (GuidEquals(P.Guid, Guid)) return &P;
  return nullptr;
}

// ---- Task priority and notifications ----

EFI_TPL DxeCore::RaiseTpl(EFI_TPL NewTpl) {
  CheckNoSmmCallOut("RaiseTPL");
  if (NewTpl < CurrentTpl_)
    RaiseDefect(Host_.CurrentModule() + " raised the TPL from " + std::to_string(CurrentTpl_) + " to the lower " +
                std::to_string(NewTpl));
  if (NewTpl > TPL_HIGH_LEVEL) RaiseDefect(Host_.CurrentModule() + " raised the TPL to " + std::to_string(NewTpl));
  EFI_TPL Old = CurrentTpl_;
  CurrentTpl_ = NewTpl;
  return Old;
}

void DxeCore::RestoreTpl(EFI_TPL OldTpl) {
  CheckNoSmmCallOut("RestoreTPL");
  if (OldTpl > CurrentTpl_)
    RaiseDefect(Host_.CurrentModule() + " restored the TPL from " + std::to_string(CurrentTpl_) + " to the higher " +
                std::to_string(OldTpl));
  DispatchAbove(OldTpl);
  CurrentTpl_ = OldTpl;
}

void DxeCore::QueueNotify(EventRecord* E) {
  if (E->Queued || (E->Type & EVT_NOTIFY_SIGNAL) == 0 || E->Notify == nullptr) return;
  E->Queued = true;
  NotifyQueue_.push_back(E);
}

// Runs queued notifications whose TPL is above Tpl, highest TPL first and in signal order within
// one TPL, each at its own TPL, as the core does when it lowers the TPL.
void DxeCore::DispatchAbove(EFI_TPL Tpl) {
  for (;;) {
    auto Next = NotifyQueue_.end();
    for (auto It = NotifyQueue_.begin(); It != NotifyQueue_.end(); ++It)
      if ((*It)->Tpl > Tpl && (Next == NotifyQueue_.end() || (*It)->Tpl > (*Next)->Tpl)) Next = It;
    if (Next == NotifyQueue_.end()) return;
    EventRecord* E = *Next;
    NotifyQueue_.erase(Next);
    E->Queued = false;
    E->Signaled = false;
    EFI_TPL Saved = CurrentTpl_;
    CurrentTpl_ = E->Tpl;
    Host_.CheckCallTarget(reinterpret_cast<const void*>(E->Notify), "event " + std::to_string(E->Id));
    Host_.GetTrace().Add({TraceKind::Event, E->Owner, "Notify", 0, 0, E->Id, 1,
                              E->Group ? GuidName(*E->Group) : std::string()});
    ++E->NotifyCount;
    {
      CoreHost::Scope S(Host_, E->Owner);
      Host_.CallEventNotify(E->Notify, E, E->Context);
    }
    if (CurrentTpl_ != E->Tpl)
      RaiseDefect(E->Owner + " returned from the notification of event " + std::to_string(E->Id) + " at TPL " +
                  std::to_string(CurrentTpl_) + " instead of " + std::to_string(E->Tpl));
    CurrentTpl_ = Saved;
  }
}

EFI_STATUS DxeCore::CreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const void* Context,
                                const EFI_GUID* Group, EFI_EVENT* Event) {
  CheckBootService(Group != nullptr ? "CreateEventEx" : "CreateEvent");
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  std::optional<EFI_GUID> EventGroup;
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (Group != nullptr) return EFI_INVALID_PARAMETER;
    EventGroup = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? gEfiEventExitBootServicesGuid : gEfiEventVirtualAddressChangeGuid;
  } else if (Group != nullptr) {
    EventGroup = *Group;
  }
  constexpr UINT32 Known = EVT_TIMER | EVT_RUNTIME | 0x20000000 | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | 0x3;
  if ((Type & ~Known) != 0) return EFI_INVALID_PARAMETER;
  if ((Type & EVT_NOTIFY_SIGNAL) && (Type & EVT_NOTIFY_WAIT)) return EFI_INVALID_PARAMETER;
  if (Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) {
    if (Notify == nullptr || !ValidNotifyTpl(Tpl)) return EFI_INVALID_PARAMETER;
  }
  if (Fail(Group != nullptr ? "CreateEventEx" : "CreateEvent")) return EFI_OUT_OF_RESOURCES;
  auto E = std::make_unique<EventRecord>();
  E->Magic = EventMagic;
  E->Id = NextEventId_++;
  E->Type = Type;
  E->Tpl = Tpl;
  E->Notify = Notify;
  E->Context = const_cast<void*>(Context);
  E->Group = EventGroup;
  E->Owner = Host_.CurrentModule();
  *Event = E.get();
  Host_.GetTrace().Add({TraceKind::Event, E->Owner, Group != nullptr ? "CreateEventEx" : "CreateEvent", 0, 0, E->Id,
                            1, EventGroup ? GuidName(*EventGroup) : std::string()});
  Events_.push_back(std::move(E));
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::SignalEvent(EFI_EVENT Handle) {
  CheckBootService("SignalEvent", TPL_HIGH_LEVEL);
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;  // the core checks for a null event
  EventRecord* E = Event(Handle, "SignalEvent");
  Host_.GetTrace().Add({TraceKind::Event, Host_.CurrentModule(), "SignalEvent", 0, 0, E->Id});
  if (E->Group) {
    for (const auto& Member : Events_)
      if (!Member->Closed && Member->Group && GuidEquals(*Member->Group, *E->Group)) {
        Member->Signaled = true;
        QueueNotify(Member.get());
      }
  } else {
    E->Signaled = true;
    QueueNotify(E);
  }
  DispatchAbove(CurrentTpl_);
  return EFI_SUCCESS;
}

void DxeCore::SignalEventGroup(const EFI_GUID& Group) {
  Host_.GetTrace().Add({TraceKind::Event, Host_.CurrentModule(), "SignalEventGroup", 0, 0, 0, 1, GuidName(Group)});
  for (const auto& Member : Events_)
    if (!Member->Closed && Member->Group && GuidEquals(*Member->Group, Group)) {
      Member->Signaled = true;
      QueueNotify(Member.get());
    }
  DispatchAbove(CurrentTpl_);
}

EFI_STATUS DxeCore::CloseEvent(EFI_EVENT Handle) {
  CheckBootService("CloseEvent");
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;  // the core checks for a null event
  EventRecord* E = Event(Handle, "CloseEvent");
  E->Closed = true;
  NotifyQueue_.erase(std::remove(NotifyQueue_.begin(), NotifyQueue_.end(), E), NotifyQueue_.end());
  for (auto& N : Notifies_)
    if (N->Event == E) N->Event = nullptr;
  Host_.GetTrace().Add({TraceKind::Event, Host_.CurrentModule(), "CloseEvent", 0, 0, E->Id});
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CheckEvent(EFI_EVENT Handle) {
  CheckBootService("CheckEvent");
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;  // the core checks for a null event
  EventRecord* E = Event(Handle, "CheckEvent");
  if (E->Type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  if (!E->Signaled) return EFI_NOT_READY;
  E->Signaled = false;
  return EFI_SUCCESS;
}

std::vector<const EventRecord*> DxeCore::OpenEvents() const {
  std::vector<const EventRecord*> Out;
  for (const auto& E : Events_)
    if (!E->Closed) Out.push_back(E.get());
  return Out;
}

std::vector<const EventRecord*> DxeCore::OpenEventsOf(const std::string& Owner) const {
  std::vector<const EventRecord*> Out;
  for (const auto& E : Events_)
    if (!E->Closed && E->Owner == Owner) Out.push_back(E.get());
  return Out;
}

EFI_STATUS DxeCore::ExitBootServices(EFI_HANDLE, UINTN) {
  CheckBootService("ExitBootServices", TPL_APPLICATION);
  ExitBootServicesNow();
  return EFI_SUCCESS;
}

void DxeCore::ExitBootServicesNow() {
  SignalEventGroup(gEfiEventExitBootServicesGuid);
  BootServicesExited_ = true;
  Host_.GetTrace().Add({TraceKind::Event, Host_.CurrentModule(), "ExitBootServices", 0, 0, 0});
}

void DxeCore::Stall(UINTN Microseconds) {
  CheckBootService("Stall", TPL_HIGH_LEVEL);
  Host_.GetTrace().Add({TraceKind::Note, Host_.CurrentModule(), "Stall", 0, 0, Microseconds});
}

// ---- Pool ----

EFI_STATUS DxeCore::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer) {
  CheckBootService("AllocatePool");
  if (Buffer == nullptr || Type >= EfiMaxMemoryType || Type == EfiConventionalMemory) return EFI_INVALID_PARAMETER;
  if (Fail("AllocatePool")) return EFI_OUT_OF_RESOURCES;
  *Buffer = Pool_.Allocate(Size, Type, Host_.CurrentModule());
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::FreePool(void* Buffer) {
  CheckBootService("FreePool");
  if (Buffer == nullptr) RaiseDefect(Host_.CurrentModule() + " freed a null pointer");
  Pool_.Free(Buffer, Host_.CurrentModule());
  return EFI_SUCCESS;
}

// ---- Protocols ----

void DxeCore::NotifyInstalled(HandleRecord* H, const EFI_GUID& Guid) {
  for (auto& N : Notifies_) {
    if (N->Event == nullptr || !GuidEquals(N->Guid, Guid)) continue;
    N->Pending.push_back(H);
    N->Event->Signaled = true;
    QueueNotify(N->Event);
  }
}

EFI_STATUS DxeCore::InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type,
                                             void* Interface) {
  CheckBootService("InstallProtocolInterface");
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  HandleRecord* H = nullptr;
  if (*Handle != nullptr) {
    H = this->Handle(*Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    if (this->Interface(H, *Protocol) != nullptr) {
      TraceProtocol("InstallProtocolInterface", *Protocol, *Handle, EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
  }
  if (Fail("InstallProtocolInterface")) {
    TraceProtocol("InstallProtocolInterface", *Protocol, *Handle, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  if (H == nullptr) {
    auto New = std::make_unique<HandleRecord>();
    New->Magic = HandleMagic;
    New->Id = NextHandleId_++;
    H = New.get();
    Handles_.push_back(std::move(New));
    *Handle = H;
  }
  H->Protocols.push_back({*Protocol, Interface, {}});
  TraceProtocol("InstallProtocolInterface", *Protocol, H, EFI_SUCCESS);
  NotifyInstalled(H, *Protocol);
  DispatchAbove(CurrentTpl_);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Old, void* New) {
  CheckBootService("ReinstallProtocolInterface");
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* H = this->Handle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRecord* I = Interface(H, *Protocol);
  if (I == nullptr || I->Interface != Old) return EFI_NOT_FOUND;
  if (!I->Opens.empty()) return EFI_ACCESS_DENIED;
  I->Interface = New;
  TraceProtocol("ReinstallProtocolInterface", *Protocol, H, EFI_SUCCESS);
  NotifyInstalled(H, *Protocol);
  DispatchAbove(CurrentTpl_);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface) {
  CheckBootService("UninstallProtocolInterface");
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* H = this->Handle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRecord* I = this->Interface(H, *Protocol);
  if (I == nullptr || I->Interface != Interface) return EFI_NOT_FOUND;
  // Drivers that manage the handle are asked to stop first.
  bool Driven = std::any_of(I->Opens.begin(), I->Opens.end(),
                            [](const OpenRecord& O) { return O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER; });
  if (Driven) DisconnectController(Handle, nullptr, nullptr);
  I = this->Interface(H, *Protocol);
  bool StillDriven = std::any_of(I->Opens.begin(), I->Opens.end(), [](const OpenRecord& O) {
    return O.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  });
  if (StillDriven) return EFI_ACCESS_DENIED;
  H->Protocols.erase(H->Protocols.begin() + (I - H->Protocols.data()));
  TraceProtocol("UninstallProtocolInterface", *Protocol, H, EFI_SUCCESS);
  if (H->Protocols.empty()) H->Live = false;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface) {
  CheckBootService("HandleProtocol");
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  HandleRecord* H = this->Handle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  if (Fail("HandleProtocol")) return EFI_UNSUPPORTED;
  InterfaceRecord* I = this->Interface(H, *Protocol);
  if (I == nullptr) return EFI_UNSUPPORTED;
  *Interface = I->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, void** Registration) {
  CheckBootService("RegisterProtocolNotify");
  if (Protocol == nullptr || Event == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  EventRecord* E = this->Event(Event, "RegisterProtocolNotify");
  if (Fail("RegisterProtocolNotify")) return EFI_OUT_OF_RESOURCES;
  auto N = std::make_unique<NotifyRecord>();
  N->Magic = NotifyMagic;
  N->Guid = *Protocol;
  N->Event = E;
  // A registration starts at the head of the protocol's instances, as the core keeps them: the
  // first lookups by it return the handles that already carry the protocol.
  for (const auto& H : Handles_)
    if (H->Live && Interface(H.get(), *Protocol) != nullptr) N->Pending.push_back(H.get());
  *Registration = N.get();
  TraceProtocol("RegisterProtocolNotify", *Protocol, nullptr, EFI_SUCCESS);
  Notifies_.push_back(std::move(N));
  return EFI_SUCCESS;
}

std::vector<HandleRecord*> DxeCore::Search(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID* Protocol, void* Key,
                                           EFI_STATUS* Status, NotifyRecord** Notify) const {
  std::vector<HandleRecord*> Found;
  *Status = EFI_SUCCESS;
  *Notify = nullptr;
  switch (Search) {
    case AllHandles:
      for (const auto& H : Handles_)
        if (H->Live) Found.push_back(H.get());
      break;
    case ByProtocol:
      if (Protocol == nullptr) {
        *Status = EFI_INVALID_PARAMETER;
        break;
      }
      for (const auto& H : Handles_)
        if (H->Live && Interface(H.get(), *Protocol) != nullptr) Found.push_back(H.get());
      break;
    case ByRegisterNotify: {
      auto It = std::find_if(Notifies_.begin(), Notifies_.end(), [Key](const auto& N) { return N.get() == Key; });
      if (Key == nullptr || It == Notifies_.end()) {
        *Status = EFI_INVALID_PARAMETER;
        break;
      }
      NotifyRecord* N = It->get();
      // Handles whose protocol went away since are passed over.
      while (!N->Pending.empty() && (!N->Pending.front()->Live || !Interface(N->Pending.front(), N->Guid)))
        N->Pending.pop_front();
      if (!N->Pending.empty()) Found.push_back(N->Pending.front());
      *Notify = N;
      break;
    }
    default:
      *Status = EFI_INVALID_PARAMETER;
  }
  if (*Status == EFI_SUCCESS && Found.empty()) *Status = EFI_NOT_FOUND;
  return Found;
}

EFI_STATUS DxeCore::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* Key,
                                 UINTN* BufferSize, EFI_HANDLE* Buffer) {
  CheckBootService("LocateHandle");
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status;
  NotifyRecord* Notify;
  auto Found = Search(SearchType, Protocol, Key, &Status, &Notify);
  if (Status == EFI_SUCCESS && Fail("LocateHandle")) Status = EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) {
    if (Protocol) TraceProtocol("LocateHandle", *Protocol, nullptr, Status);
    return Status;
  }
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t I = 0; I < Found.size(); ++I) Buffer[I] = Found[I];
  *BufferSize = Needed;
  if (Notify != nullptr) Notify->Pending.pop_front();
  if (Protocol) TraceProtocol("LocateHandle", *Protocol, nullptr, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* Key,
                                       UINTN* Count, EFI_HANDLE** Buffer) {
  CheckBootService("LocateHandleBuffer");
  if (Count == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  *Buffer = nullptr;
  EFI_STATUS Status;
  NotifyRecord* Notify;
  auto Found = Search(SearchType, Protocol, Key, &Status, &Notify);
  if (Status == EFI_SUCCESS && Fail("LocateHandleBuffer")) Status = EFI_OUT_OF_RESOURCES;
  if (Protocol) TraceProtocol("LocateHandleBuffer", *Protocol, nullptr, Status);
  if (EFI_ERROR(Status)) return Status;
  auto* Handles = static_cast<EFI_HANDLE*>(
      Pool_.Allocate(Found.size() * sizeof(EFI_HANDLE), EfiBootServicesData, Host_.CurrentModule()));
  for (size_t I = 0; I < Found.size(); ++I) Handles[I] = Found[I];
  if (Notify != nullptr) Notify->Pending.pop_front();
  *Count = Found.size();
  *Buffer = Handles;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface) {
  CheckBootService("LocateProtocol");
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  EFI_STATUS Status;
  NotifyRecord* Notify = nullptr;
  std::vector<HandleRecord*> Found;
  if (Registration != nullptr) {
    Found = Search(ByRegisterNotify, Protocol, Registration, &Status, &Notify);
  } else {
    Found = Search(ByProtocol, Protocol, nullptr, &Status, &Notify);
  }
  if (Status == EFI_SUCCESS && Fail("LocateProtocol")) Status = EFI_NOT_FOUND;
  TraceProtocol("LocateProtocol", *Protocol, Found.empty() ? nullptr : Found.front(), Status);
  if (EFI_ERROR(Status)) return Status == EFI_INVALID_PARAMETER ? Status : EFI_NOT_FOUND;
  if (Notify != nullptr) Notify->Pending.pop_front();
  *Interface = this->Interface(Found.front(), *Protocol)->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface, EFI_HANDLE Agent,
                                 EFI_HANDLE Controller, UINT32 Attributes) {
  CheckBootService("OpenProtocol");
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && Interface == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* H = this->Handle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (this->Handle(Agent) == nullptr || this->Handle(Controller) == nullptr || Controller == Handle)
        return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (this->Handle(Agent) == nullptr || this->Handle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (this->Handle(Agent) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  InterfaceRecord* I = this->Interface(H, *Protocol);
  if (Interface != nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = nullptr;
  if (I == nullptr) {
    TraceProtocol("OpenProtocol", *Protocol, Handle, EFI_UNSUPPORTED);
    return EFI_UNSUPPORTED;
  }
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  if (Fail("OpenProtocol")) return EFI_OUT_OF_RESOURCES;

  const bool WantsDriver = Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER;
  const bool WantsExclusive = Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE;
  EFI_STATUS Status = EFI_SUCCESS;
  if (WantsDriver || WantsExclusive) {
    for (const OpenRecord& O : I->Opens) {
      bool Same = O.Agent == Agent;
      if ((O.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
        Status = Same ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
        break;
      }
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && WantsDriver && !WantsExclusive) {
        Status = Same ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
        break;
      }
    }
    if (Status == EFI_ALREADY_STARTED) *Interface = I->Interface;
    if (Status == EFI_SUCCESS && WantsExclusive) {
      // An exclusive open asks every driver that holds the protocol to let go first.
      std::vector<EFI_HANDLE> Drivers;
      for (const OpenRecord& O : I->Opens)
        if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && O.Agent != Agent) Drivers.push_back(O.Agent);
      for (EFI_HANDLE D : Drivers) DisconnectController(Handle, D, nullptr);
      I = this->Interface(H, *Protocol);
      if (I == nullptr) return EFI_UNSUPPORTED;
      for (const OpenRecord& O : I->Opens)
        if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && O.Agent != Agent) Status = EFI_ACCESS_DENIED;
    }
  }
  if (Status == EFI_SUCCESS) {
    auto Existing = std::find_if(I->Opens.begin(), I->Opens.end(), [&](const OpenRecord& O) {
      return O.Agent == Agent && O.Controller == Controller && O.Attributes == Attributes;
    });
    if (Existing != I->Opens.end())
      ++Existing->OpenCount;
    else
      I->Opens.push_back({Agent, Controller, Attributes, 1});
    *Interface = I->Interface;
  }
  std::string What = "OpenProtocol(" + Hex(Attributes) + ")";
  TraceProtocol(What.c_str(), *Protocol, Handle, Status);
  return Status;
}

EFI_STATUS DxeCore::CloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  CheckBootService("CloseProtocol");
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* H = this->Handle(Handle);
  if (H == nullptr || this->Handle(Agent) == nullptr) return EFI_INVALID_PARAMETER;
  if (Controller != nullptr && this->Handle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRecord* I = this->Interface(H, *Protocol);
  if (I == nullptr) return EFI_NOT_FOUND;
  auto Before = I->Opens.size();
  I->Opens.erase(std::remove_if(I->Opens.begin(), I->Opens.end(),
                                [&](const OpenRecord& O) { return O.Agent == Agent && O.Controller == Controller; }),
                 I->Opens.end());
  EFI_STATUS Status = I->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
  TraceProtocol("CloseProtocol", *Protocol, Handle, Status);
  return Status;
}

EFI_STATUS DxeCore::OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** Entries, UINTN* Count) {
  CheckBootService("OpenProtocolInformation");
  if (Protocol == nullptr || Entries == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* H = this->Handle(Handle);
  InterfaceRecord* I = H == nullptr ? nullptr : this->Interface(H, *Protocol);
  if (I == nullptr) return EFI_NOT_FOUND;
  if (Fail("OpenProtocolInformation")) return EFI_OUT_OF_RESOURCES;
  size_t N = I->Opens.size();
  auto* Out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(Pool_.Allocate(
      (N == 0 ? 1 : N) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), EfiBootServicesData, Host_.CurrentModule()));
  for (size_t K = 0; K < N; ++K)
    Out[K] = {I->Opens[K].Agent, I->Opens[K].Controller, I->Opens[K].Attributes, I->Opens[K].OpenCount};
  *Entries = Out;
  *Count = N;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** Buffer, UINTN* Count) {
  CheckBootService("ProtocolsPerHandle");
  HandleRecord* H = this->Handle(Handle);
  if (H == nullptr || Buffer == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  if (Fail("ProtocolsPerHandle")) return EFI_OUT_OF_RESOURCES;
  auto* Out = static_cast<EFI_GUID**>(
      Pool_.Allocate(H->Protocols.size() * sizeof(EFI_GUID*), EfiBootServicesData, Host_.CurrentModule()));
  for (size_t K = 0; K < H->Protocols.size(); ++K) Out[K] = &H->Protocols[K].Guid;
  *Buffer = Out;
  *Count = H->Protocols.size();
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child) {
  CheckBootService("DisconnectController", TPL_CALLBACK);
  HandleRecord* H = this->Handle(Controller);
  if (H == nullptr || (Driver != nullptr && this->Handle(Driver) == nullptr)) return EFI_INVALID_PARAMETER;
  if (Child != nullptr) RaiseDefect("DisconnectController of a single child is not modelled");
  std::vector<EFI_HANDLE> Drivers;
  for (const auto& I : H->Protocols)
    for (const auto& O : I.Opens)
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && (Driver == nullptr || O.Agent == Driver) &&
          std::find(Drivers.begin(), Drivers.end(), O.Agent) == Drivers.end())
        Drivers.push_back(O.Agent);
  EFI_STATUS Result = EFI_SUCCESS;
  for (EFI_HANDLE D : Drivers) {
    void* BindingInterface = InterfaceOn(D, gEfiDriverBindingProtocolGuid);
    if (BindingInterface == nullptr) {
      Result = EFI_DEVICE_ERROR;
      continue;
    }
    auto* Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(BindingInterface);
    std::string Owner = Host_.ModuleOwning(reinterpret_cast<const void*>(Binding->Stop));
    Host_.CheckCallTarget(reinterpret_cast<const void*>(Binding->Stop), "DisconnectController");
    EFI_STATUS Status;
    {
      CoreHost::Scope S(Host_, !Owner.empty() ? Owner : "driver " + std::to_string(this->Handle(D)->Id));
      Status = Host_.CallDriverBindingStop(Binding, Controller, 0, nullptr);
    }
    Host_.GetTrace().Add({TraceKind::Protocol, Host_.CurrentModule(), "DriverBinding.Stop", 0, 0, Status, 1,
                              StatusName(Status)});
    if (EFI_ERROR(Status)) return Status;
  }
  // A driver that claims to have stopped but still holds the controller is reported as the core does.
  for (const auto& I : H->Protocols)
    for (const auto& O : I.Opens)
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) &&
          std::find(Drivers.begin(), Drivers.end(), O.Agent) != Drivers.end())
        Result = EFI_DEVICE_ERROR;
  return Result;
}

std::vector<std::pair<uint64_t, const InterfaceRecord*>> DxeCore::AllInterfaces() const {
  std::vector<std::pair<uint64_t, const InterfaceRecord*>> Out;
  for (const auto& H : Handles_)
    if (H->Live)
      for (const auto& I : H->Protocols) Out.emplace_back(H->Id, &I);
  return Out;
}

std::vector<EFI_HANDLE> DxeCore::HandlesWith(const EFI_GUID& Guid) const {
  std::vector<EFI_HANDLE> Out;
  for (const auto& H : Handles_)
    if (H->Live && Interface(H.get(), Guid) != nullptr) Out.push_back(H.get());
  return Out;
}

void* DxeCore::InterfaceOn(EFI_HANDLE Handle, const EFI_GUID& Guid) const {
  HandleRecord* H = this->Handle(Handle);
  InterfaceRecord* I = H == nullptr ? nullptr : Interface(H, Guid);
  return I == nullptr ? nullptr : I->Interface;
}

// ---- Variables ----

void DxeCore::SetVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t> Data,
                          UINT32 Attributes) {
  Variables_[{Name, VariableKey(Guid)}] = VariableRecord{Attributes, std::move(Data)};
}

const VariableRecord* DxeCore::FindVariable(const std::u16string& Name, const EFI_GUID& Guid) const {
  auto It = Variables_.find({Name, VariableKey(Guid)});
  return It == Variables_.end() ? nullptr : &It->second;
}

EFI_STATUS DxeCore::GetVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                void* Data) {
  CheckNoSmmCallOut("GetVariable");
  if (CurrentTpl_ > TPL_CALLBACK)
    RaiseDefect(Host_.CurrentModule() + " called GetVariable at TPL " + std::to_string(CurrentTpl_));
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  bool Failed = Fail("GetVariable");
  return AnswerGetVariable(Name, *Guid, Failed, Attributes, DataSize, Data, std::nullopt);
}

EFI_STATUS DxeCore::AnswerGetVariable(const CHAR16* Name, const EFI_GUID& Guid, bool Failed, UINT32* Attributes,
                                      UINTN* DataSize, void* Data, std::optional<uint8_t> Fill) {
  EFI_STATUS Status;
  const VariableRecord* V = FindVariable(std::u16string(Name), Guid);
  if (Failed) {
    Status = EFI_DEVICE_ERROR;
  } else if (V == nullptr) {
    Status = EFI_NOT_FOUND;
  } else if (*DataSize < V->Data.size()) {
    *DataSize = V->Data.size();
    Status = EFI_BUFFER_TOO_SMALL;
  } else if (Data == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    if (!V->Data.empty()) std::memcpy(Data, V->Data.data(), V->Data.size());
    if (Fill) std::memset(static_cast<uint8_t*>(Data) + V->Data.size(), *Fill, *DataSize - V->Data.size());
    *DataSize = V->Data.size();
    if (Attributes != nullptr) *Attributes = V->Attributes;
    Status = EFI_SUCCESS;
  }
  Host_.GetTrace().Add({TraceKind::Variable, Host_.CurrentModule(), "GetVariable", 0, 0, *DataSize, 1,
                            Narrow(Name) + " " + GuidName(Guid) + " -> " + StatusName(Status)});
  return Status;
}

EFI_STATUS DxeCore::GetNextVariableName(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid) {
  CheckNoSmmCallOut("GetNextVariableName");
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  auto It = Variables_.begin();
  if (Name[0] != 0) {
    It = Variables_.find({std::u16string(Name), VariableKey(*Guid)});
    if (It == Variables_.end()) return EFI_INVALID_PARAMETER;
    ++It;
  }
  if (It == Variables_.end()) return EFI_NOT_FOUND;
  UINTN Needed = (It->first.first.size() + 1) * sizeof(CHAR16);
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, It->first.first.c_str(), Needed);
  *NameSize = Needed;
  // The GUID is kept as text in the key; parse it back.
  unsigned D1, D2, D3, B[8];
  std::sscanf(It->first.second.c_str(), "%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X", &D1, &D2, &D3, &B[0], &B[1], &B[2],
              &B[3], &B[4], &B[5], &B[6], &B[7]);
  *Guid = EFI_GUID{D1, (UINT16)D2, (UINT16)D3, {(UINT8)B[0], (UINT8)B[1], (UINT8)B[2], (UINT8)B[3], (UINT8)B[4],
                                                (UINT8)B[5], (UINT8)B[6], (UINT8)B[7]}};
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::SetVariableService(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                       const void* Data) {
  CheckNoSmmCallOut("SetVariable");
  if (CurrentTpl_ > TPL_CALLBACK)
    RaiseDefect(Host_.CurrentModule() + " called SetVariable at TPL " + std::to_string(CurrentTpl_));
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr || (DataSize != 0 && Data == nullptr))
    return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_SUCCESS;
  std::pair<std::u16string, std::string> Key{Name, VariableKey(*Guid)};
  if (Fail("SetVariable")) {
    Status = EFI_DEVICE_ERROR;
  } else if (Attributes == 0 || DataSize == 0) {
    Status = Variables_.erase(Key) ? EFI_SUCCESS : EFI_NOT_FOUND;
  } else {
    const auto* Bytes = static_cast<const uint8_t*>(Data);
    Variables_[Key] = VariableRecord{Attributes, std::vector<uint8_t>(Bytes, Bytes + DataSize)};
  }
  Host_.GetTrace().Add({TraceKind::Variable, Host_.CurrentModule(), "SetVariable", 0, 0, DataSize, 1,
                            Narrow(Name) + " " + GuidName(*Guid) + " -> " + StatusName(Status)});
  return Status;
}

}  // namespace emu
