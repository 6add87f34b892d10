// Handles and protocol interfaces: install, reinstall and uninstall (one interface or many),
// HandleProtocol, ProtocolsPerHandle, protocol notifications and the LocateHandle family.
#include "dxe/DxeServices.h"

#include <algorithm>

#include "core/Defect.h"
#include "core/Format.h"
#include "core/Trace.h"

namespace emu {

namespace {

// Service-table functions carry no object argument, so each adapter below asks for the active core
// at the time of the call instead of holding a pointer to one.
DxeCore& Core() { return ActiveDxeCore(); }

// The low byte comes first in little-endian memory, so the bytes 48 41 4E 44 4C 45 read as the
// text in a dump.
constexpr uint64_t HandleMagic = 0x454C444E4148ULL;  // "HANDLE"
constexpr uint64_t NotifyMagic = 0x5946544F4EULL;    // "NOTFY"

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
// There is no return statement, so this body relies on RaiseDefect not coming back.
EFI_STATUS EFIAPI LocateDevicePathEntry(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*) {
  RaiseDefect("LocateDevicePath is not modelled");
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
    // The GUID is fetched and tested before its interface is read, because the terminating null
    // has no partner argument. The list G1, I1, G2, I2, null gives two pairs, and a lone null
    // gives none.
    const EFI_GUID* Guid = __builtin_va_arg(Args, const EFI_GUID*);
    if (Guid == nullptr) return Pairs;
    Pairs.emplace_back(Guid, __builtin_va_arg(Args, void*));
  }
}

// Reads the whole argument list before touching a handle, then installs the pairs in order through
// InstallProtocolInterface. All pairs go on one handle: if *Handle starts as null, the first
// install creates the handle and writes it back for the next ones.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesEntry(EFI_HANDLE* Handle, ...) {
  DxeCore& C = Core();
  // Checked here under the outer service's name; the inner calls check again under their own.
  C.CheckBootService("InstallMultipleProtocolInterfaces");
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  auto Pairs = GuidInterfacePairs(Args);
  __builtin_ms_va_end(Args);
  // Kept so that a failed call gives the caller back the value it passed in, which is null if the
  // first pair created the handle.
  EFI_HANDLE Original = *Handle;
  for (size_t I = 0; I < Pairs.size(); ++I) {
    EFI_STATUS Status = C.InstallProtocolInterface(Handle, Pairs[I].first, EFI_NATIVE_INTERFACE, Pairs[I].second);
    // Earlier pairs are undone newest first. If index 2 fails, the post-decrement loop uninstalls
    // 1 and then 0; if index 0 fails, there is nothing to undo.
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
      // The caller gets this status whatever the inner uninstall returned, so EFI_NOT_FOUND and
      // EFI_ACCESS_DENIED can't be told apart here.
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

// Sets just the handle and protocol entries of the table and leaves its other fields as they are.
// Modules reach the DxeCore methods below through these pointers.
void FillProtocolServices(EFI_BOOT_SERVICES& S) {
  S.InstallProtocolInterface = InstallProtocolInterfaceEntry;
  S.ReinstallProtocolInterface = ReinstallProtocolInterfaceEntry;
  S.UninstallProtocolInterface = UninstallProtocolInterfaceEntry;
  S.HandleProtocol = HandleProtocolEntry;
  S.RegisterProtocolNotify = RegisterProtocolNotifyEntry;
  S.LocateHandle = LocateHandleEntry;
  S.LocateDevicePath = LocateDevicePathEntry;
  S.ProtocolsPerHandle = ProtocolsPerHandleEntry;
  S.LocateHandleBuffer = LocateHandleBufferEntry;
  S.LocateProtocol = LocateProtocolEntry;
  S.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfacesEntry;
  S.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfacesEntry;
}

// Real cores run as an image of their own, with a handle that carries EFI_LOADED_IMAGE_PROTOCOL;
// it gets id 0 so that the ids of the platform's and modules' handles stay as they were.
void DxeCore::CreateImageHandle() {
  Image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Image_.SystemTable = &SystemTable_;
  Image_.ImageCodeType = EfiBootServicesCode;
  Image_.ImageDataType = EfiBootServicesData;
  // The record is built by hand and not through InstallProtocolInterface, so no event is
  // signalled, nothing is traced and NextHandleId_ isn't used up. It still takes an install
  // number, which gives it a place in ByInstallOrder.
  auto Self = std::make_unique<HandleRecord>();
  Self->Magic = HandleMagic;
  Self->Id = 0;
  Self->Protocols.push_back({gEfiLoadedImageProtocolGuid, &Image_, {}, NextInstall_++});
  // The raw pointer is taken before the move. Moving the unique_ptr leaves the record where it is,
  // so ImageHandle_ stays valid; HandleProtocol later uses it as the agent of its opens.
  ImageHandle_ = Self.get();
  Handles_.push_back(std::move(Self));
}

// Turns a caller's handle into its record by comparing addresses with the known records. The
// incoming pointer is never dereferenced, so a null, foreign or stale value simply gives null. A
// handle whose last protocol was uninstalled also gives null, although its record is still in
// Handles_.
HandleRecord* DxeCore::Handle(EFI_HANDLE Handle) const {
  for (const auto& H : Handles_)
    if (H.get() == Handle) return H->Live ? H.get() : nullptr;
  return nullptr;
}

const HandleRecord* DxeCore::FindHandle(EFI_HANDLE Handle) const { return this->Handle(Handle); }

// At most one record can match, because InstallProtocolInterface refuses a GUID the handle already
// carries. The result points into H->Protocols, so adding or erasing a protocol on that handle
// invalidates it; look it up again after such a change.
InterfaceRecord* DxeCore::Interface(HandleRecord* H, const EFI_GUID& Guid) const {
  for (auto& P : H->Protocols)
    if (GuidEquals(P.Guid, Guid)) return &P;
  return nullptr;
}

// Queues the handle on each registration for this GUID and signals its event. It only queues the
// notification: the install and reinstall paths call DispatchAbove afterwards. A handle can be
// pending more than once, as each reinstall adds it again.
void DxeCore::NotifyInstalled(HandleRecord* H, const EFI_GUID& Guid) {
  for (auto& N : Notifies_) {
    if (N->Event == nullptr || !GuidEquals(N->Guid, Guid)) continue;
    N->Pending.push_back(H);
    N->Event->Signaled = true;
    QueueNotify(N->Event);
  }
}

// Adds a protocol to an existing handle, or to a new one when *Handle is null. All checks,
// including the Fail test, come before the first change, so a refused call leaves the handle list
// and *Handle untouched.
EFI_STATUS DxeCore::InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type,
                                             void* Interface) {
  CheckBootService("InstallProtocolInterface");
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  HandleRecord* H = nullptr;
  if (*Handle != nullptr) {
    H = this->Handle(*Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    // One handle carries a GUID once at most; Interface and the lookups built on it depend on
    // this.
    if (this->Interface(H, *Protocol) != nullptr) {
      TraceProtocol("InstallProtocolInterface", *Protocol, *Handle, EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
  }
  if (Fail("InstallProtocolInterface")) {
    TraceProtocol("InstallProtocolInterface", *Protocol, *Handle, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  // The handle is created only now, after the last point of failure, so no handle without
  // protocols is left behind.
  if (H == nullptr) {
    auto New = std::make_unique<HandleRecord>();
    New->Magic = HandleMagic;
    New->Id = NextHandleId_++;
    H = New.get();
    Handles_.push_back(std::move(New));
    *Handle = H;
  }
  // The new record starts with no opens and takes the next install number, which puts it last in
  // ByInstallOrder.
  H->Protocols.push_back({*Protocol, Interface, {}, NextInstall_++});
  TraceProtocol("InstallProtocolInterface", *Protocol, H, EFI_SUCCESS);
  // Notification follows the push, so a callback that searches by its registration finds the
  // interface in place. DispatchAbove comes last, so whatever it runs sees the completed install.
  NotifyInstalled(H, *Protocol);
  DispatchAbove(CurrentTpl_);
  return EFI_SUCCESS;
}

// Swaps the interface pointer of an installed protocol and announces it like a new install, even
// when Old and New are equal. Old must be the pointer now installed, otherwise the result is
// EFI_NOT_FOUND.
EFI_STATUS DxeCore::ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Old, void* New) {
  CheckBootService("ReinstallProtocolInterface");
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* H = this->Handle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRecord* I = Interface(H, *Protocol);
  if (I == nullptr || I->Interface != Old) return EFI_NOT_FOUND;
  // A driver or child that holds the interface keeps it; opens that bind nothing (HandleProtocol's,
  // GET_PROTOCOL) are closed, as the core closes them.
  if (std::any_of(I->Opens.begin(), I->Opens.end(), [](const OpenRecord& O) {
        // One open with one of these three attributes is enough to refuse the swap, and the check
        // runs before the record is changed.
        return O.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE |
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      }))
    return EFI_ACCESS_DENIED;
  I->Opens.clear();
  I->Interface = New;
  // The reinstalled interface moves to the end of the protocol's instances.
  I->Installed = NextInstall_++;
  TraceProtocol("ReinstallProtocolInterface", *Protocol, H, EFI_SUCCESS);
  NotifyInstalled(H, *Protocol);
  DispatchAbove(CurrentTpl_);
  return EFI_SUCCESS;
}

// Removes one protocol from a handle, provided Interface is the pointer now installed. Opens made
// by a driver are first given a chance to go away through DisconnectController; if one remains,
// the protocol stays and the caller gets EFI_ACCESS_DENIED.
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
  // Only BY_DRIVER opens lead to a disconnect. An open that is merely EXCLUSIVE goes straight to
  // the refusal below.
  if (Driven) DisconnectController(Handle, nullptr, nullptr);
  // Disconnecting can run driver code that changes H->Protocols, so the earlier pointer can't be
  // relied on and the record is looked up again.
  I = this->Interface(H, *Protocol);
  // Child-controller opens don't count here, unlike in ReinstallProtocolInterface. They and the
  // opens HandleProtocol records vanish with the record.
  bool StillDriven = std::any_of(I->Opens.begin(), I->Opens.end(), [](const OpenRecord& O) {
    return O.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  });
  if (StillDriven) return EFI_ACCESS_DENIED;
  H->Protocols.erase(H->Protocols.begin() + (I - H->Protocols.data()));
  TraceProtocol("UninstallProtocolInterface", *Protocol, H, EFI_SUCCESS);
  // A handle without protocols is dead, but its record stays in Handles_. Pending queues hold raw
  // pointers to it, and Search reads Live through them to pass it over.
  if (H->Protocols.empty()) H->Live = false;
  return EFI_SUCCESS;
}

// Returns the interface of one protocol on one handle. Once the arguments pass the null check,
// *Interface is cleared, so later failures leave it null. The open it records blocks neither a
// reinstall nor an uninstall, since its attribute is in neither mask.
EFI_STATUS DxeCore::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface) {
  CheckBootService("HandleProtocol");
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  HandleRecord* H = this->Handle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  // A forced failure returns the same status as a protocol that isn't there.
  if (Fail("HandleProtocol")) return EFI_UNSUPPORTED;
  InterfaceRecord* I = this->Interface(H, *Protocol);
  if (I == nullptr) return EFI_UNSUPPORTED;
  // HandleProtocol is OpenProtocol BY_HANDLE_PROTOCOL with the core as the agent: the open is
  // recorded and listed by OpenProtocolInformation, ahead of any later open.
  RecordOpen(I, ImageHandle_, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  *Interface = I->Interface;
  return EFI_SUCCESS;
}

// Returns an array of pointers to the handle's GUIDs. The array is a pool allocation for the
// caller, but the GUIDs are not copied: the entries point into H->Protocols and hold only until
// that list changes.
EFI_STATUS DxeCore::ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** Buffer, UINTN* Count) {
  CheckBootService("ProtocolsPerHandle");
  // The result comes from the pool, and a pool allocation can change the memory map.
  CheckMemoryMapMayChange("ProtocolsPerHandle");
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

// Creates a registration that remembers which handles its owner has yet to see. Handles that
// already carry the protocol are queued, but the event is not signalled for them; that happens on
// later installs and reinstalls.
EFI_STATUS DxeCore::RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, void** Registration) {
  CheckBootService("RegisterProtocolNotify");
  if (Protocol == nullptr || Event == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  EventRecord* E = this->Event(Event, "RegisterProtocolNotify");
  if (Fail("RegisterProtocolNotify")) return EFI_OUT_OF_RESOURCES;
  // The record's address doubles as the registration key given to the caller. Search accepts a key
  // only if it equals the address of a record in Notifies_, and moving the unique_ptr there keeps
  // that address.
  auto N = std::make_unique<NotifyRecord>();
  N->Magic = NotifyMagic;
  N->Guid = *Protocol;
  N->Event = E;
  // A registration starts at the head of the protocol's instances, as the core keeps them: the
  // first lookups by it return the handles that already carry the protocol.
  for (HandleRecord* H : ByInstallOrder(*Protocol)) N->Pending.push_back(H);
  *Registration = N.get();
  TraceProtocol("RegisterProtocolNotify", *Protocol, nullptr, EFI_SUCCESS);
  Notifies_.push_back(std::move(N));
  return EFI_SUCCESS;
}

// The handles that carry a protocol in the order its interfaces were installed (a reinstall
// moves one last), which is the order in which the core keeps a protocol's instances.
std::vector<HandleRecord*> DxeCore::ByInstallOrder(const EFI_GUID& Guid) const {
  std::vector<std::pair<uint64_t, HandleRecord*>> Ordered;
  for (const auto& H : Handles_)
    if (H->Live)
      if (const InterfaceRecord* I = Interface(H.get(), Guid)) Ordered.emplace_back(I->Installed, H.get());
  // Install numbers come from one counter and don't repeat, so the pointer half of the pair never
  // decides the order. With A at 1 and B at 2, reinstalling on A makes it 3 and the order becomes
  // B, A.
  std::sort(Ordered.begin(), Ordered.end());
  std::vector<HandleRecord*> Out;
  for (const auto& [Installed, H] : Ordered) Out.push_back(H);
  return Out;
}

// The common lookup behind LocateHandle, LocateHandleBuffer and LocateProtocol. For a registration
// it returns the head of the queue without removing it and sets *Notify; the caller pops the head
// once it is sure to succeed, so a failed call can be repeated without losing a handle.
std::vector<HandleRecord*> DxeCore::Search(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID* Protocol, void* Key,
                                           EFI_STATUS* Status, NotifyRecord** Notify) const {
  std::vector<HandleRecord*> Found;
  *Status = EFI_SUCCESS;
  *Notify = nullptr;
  switch (Search) {
    case AllHandles:
      // This walk follows creation order, whereas ByProtocol follows install order.
      for (const auto& H : Handles_)
        if (H->Live) Found.push_back(H.get());
      break;
    case ByProtocol:
      if (Protocol == nullptr) {
        *Status = EFI_INVALID_PARAMETER;
        break;
      }
      Found = ByInstallOrder(*Protocol);
      break;
    case ByRegisterNotify: {
      // The key is only compared, not dereferenced, so an arbitrary pointer ends in
      // EFI_INVALID_PARAMETER.
      auto It = std::find_if(Notifies_.begin(), Notifies_.end(), [Key](const auto& N) { return N.get() == Key; });
      if (Key == nullptr || It == Notifies_.end()) {
        *Status = EFI_INVALID_PARAMETER;
        break;
      }
      NotifyRecord* N = It->get();
      // Handles whose protocol went away since are passed over.
      while (!N->Pending.empty() && (!N->Pending.front()->Live || !Interface(N->Pending.front(), N->Guid)))
        N->Pending.pop_front();
      // A registration lookup gives one handle per call, however many are pending.
      if (!N->Pending.empty()) Found.push_back(N->Pending.front());
      *Notify = N;
      break;
    }
    default:
      *Status = EFI_INVALID_PARAMETER;
  }
  // Success therefore means at least one handle, and with *Notify set, a queue that isn't empty.
  // The callers' front() and pop_front() calls rest on this.
  if (*Status == EFI_SUCCESS && Found.empty()) *Status = EFI_NOT_FOUND;
  return Found;
}

// Copies the found handles into the caller's buffer. The usual use is two calls, the first to
// learn the size: with three handles of 8 bytes and *BufferSize at 16, it sets 24 and returns
// EFI_BUFFER_TOO_SMALL.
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
  // Tested after the size, so a size query may pass a null Buffer with *BufferSize at 0.
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t I = 0; I < Found.size(); ++I) Buffer[I] = Found[I];
  *BufferSize = Needed;
  // Reached only when the handle has been delivered; the too-small return above leaves it queued
  // for the second call.
  if (Notify != nullptr) Notify->Pending.pop_front();
  if (Protocol) TraceProtocol("LocateHandle", *Protocol, nullptr, EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Like LocateHandle, but the array is allocated here and belongs to the caller. Count and Buffer
// are cleared before the search, so a failed search leaves 0 and null.
EFI_STATUS DxeCore::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* Key,
                                       UINTN* Count, EFI_HANDLE** Buffer) {
  CheckBootService("LocateHandleBuffer");
  CheckMemoryMapMayChange("LocateHandleBuffer");
  if (Count == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  *Buffer = nullptr;
  EFI_STATUS Status;
  NotifyRecord* Notify;
  auto Found = Search(SearchType, Protocol, Key, &Status, &Notify);
  // A forced failure looks like a failed allocation here, while LocateHandle reports
  // EFI_NOT_FOUND.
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

// Returns one interface: without a registration, that of the earliest install still present; with
// one, that of the next pending handle. Calling again with the same registration moves on by one
// handle until EFI_NOT_FOUND.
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
  // Consumes the pending handle; Found still holds its pointer for the lookup that follows.
  if (Notify != nullptr) Notify->Pending.pop_front();
  *Interface = this->Interface(Found.front(), *Protocol)->Interface;
  return EFI_SUCCESS;
}

// Lists the interfaces of live handles with the handle's id. The pointers lead into the handles'
// own protocol lists, so use them before anything is installed or uninstalled.
std::vector<std::pair<uint64_t, const InterfaceRecord*>> DxeCore::AllInterfaces() const {
  std::vector<std::pair<uint64_t, const InterfaceRecord*>> Out;
  for (const auto& H : Handles_)
    if (H->Live)
      for (const auto& I : H->Protocols) Out.emplace_back(H->Id, &I);
  return Out;
}

// Gives handles in creation order, not the install order that the locate services use for a
// protocol.
std::vector<EFI_HANDLE> DxeCore::HandlesWith(const EFI_GUID& Guid) const {
  std::vector<EFI_HANDLE> Out;
  for (const auto& H : Handles_)
    if (H->Live && Interface(H.get(), Guid) != nullptr) Out.push_back(H.get());
  return Out;
}

// A lookup for the emulator's own use: unlike HandleProtocol it records no open and makes no
// boot-service check. Null can mean a dead or unknown handle, a missing protocol, or a protocol
// installed with a null interface.
void* DxeCore::InterfaceOn(EFI_HANDLE Handle, const EFI_GUID& Guid) const {
  HandleRecord* H = this->Handle(Handle);
  InterfaceRecord* I = H == nullptr ? nullptr : Interface(H, Guid);
  return I == nullptr ? nullptr : I->Interface;
}

}  // namespace emu
