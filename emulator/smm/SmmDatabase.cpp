// The SMM core's databases: the protocol database with its synchronous notifications, and the
// software-SMI dispatcher's registrations.
#include <algorithm>

#include "core/Defect.h"
#include "core/Format.h"
#include "core/ModuleRunner.h"
#include "core/Trace.h"
#include "smm/SmmCodeScope.h"
#include "smm/SmmCore.h"

namespace emu {

namespace {

// The magic values mark the three kinds of record whose addresses are handed out as opaque handles
// or registrations. The lookups here compare addresses and do not read Magic.
constexpr uint64_t HandleMagic = 0x4C444E48534DULL;  // "MSHNDL"
constexpr uint64_t NotifyMagic = 0x59544F4E534DULL;  // "MSNOTY"
constexpr uint64_t SwMagic = 0x4957534D53ULL;        // "SMSWI"

}  // namespace

// A null H is traced as id 0, which no handle has, since ids start at 1.
void SmmCore::TraceProtocol(const char* What, const EFI_GUID& Guid, const SmmHandleRecord* H, EFI_STATUS Status) {
  Host_.GetTrace().Add({TraceKind::Protocol, Host_.CurrentModule(), What, 0, 0, H == nullptr ? 0 : H->Id, 1,
                            GuidName(Guid) + " -> " + StatusName(Status)});
}

// Retired records keep their old pointers, so each of the three walks tests Live first. Without
// that, an image that had properly withdrawn everything would still be reported.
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

// Compares the caller's value with the addresses of known records and never dereferences it, so a
// foreign pointer gives null instead of being read. A retired record stays in Handles_, which
// keeps its address from being reused: a stale handle cannot pass for a newer one.
SmmHandleRecord* SmmCore::Handle(EFI_HANDLE Handle) const {
  for (const auto& H : Handles_)
    if (H.get() == Handle) return H->Live ? H.get() : nullptr;
  return nullptr;
}

// H must not be null; callers resolve the handle first.
void* SmmCore::Interface(const SmmHandleRecord* H, const EFI_GUID& Guid) const {
  for (const SmmInterfaceRecord& I : H->Protocols)
    if (GuidEquals(I.Guid, Guid)) return I.Interface;
  return nullptr;
}

// The core keeps each protocol's instances in the order they were installed, whatever the age of
// their handles; an interface uninstalled and installed again comes last.
std::vector<EFI_HANDLE> SmmCore::HandlesWith(const EFI_GUID& Guid) const {
  // Handles_ is in creation order, so the install stamp travels with each handle for sorting. Say
  // handle 1 carries the protocol with stamp 1 and another with stamp 2, and handle 2 carries it
  // with stamp 3. Reinstalled on handle 1 it gets stamp 4: the walk yields 4, 3 and the sort puts
  // handle 2 first.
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

// SwRegister relies on this count to keep one live handler per value; a retired handler no longer
// blocks its value.
size_t SmmCore::LiveSwHandlers(uint8_t Value) const {
  return std::count_if(SwHandlers_.begin(), SwHandlers_.end(),
                       [&](const auto& H) { return H->Live && H->Context.SwSmiInputValue == Value; });
}

// ---- SMM protocol database ----

EFI_STATUS SmmCore::InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type,
                                             void* Interface) {
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  SmmHandleRecord* H = nullptr;
  if (*Handle != nullptr) {
    // Only a null *Handle asks for a new handle. A non-null one must name a live record, so a
    // handle that lost its last protocol cannot be revived.
    H = this->Handle(*Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    if (this->Interface(H, *Protocol) != nullptr) {
      TraceProtocol("SmmInstallProtocolInterface", *Protocol, H, EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
  }
  // Asked after the argument checks but before anything changes, so a failed install leaves both
  // the database and *Handle as they were.
  if (Fail("SmmInstallProtocolInterface")) {
    TraceProtocol("SmmInstallProtocolInterface", *Protocol, H, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  // The record's address is the handle. It is owned through unique_ptr, so it stays put when the
  // vector grows.
  if (H == nullptr) {
    auto New = std::make_unique<SmmHandleRecord>();
    New->Magic = HandleMagic;
    New->Id = NextHandleId_++;
    H = New.get();
    Handles_.push_back(std::move(New));
    *Handle = H;
  }
  // The interface is in the database before any notification runs, so a notification can already
  // locate it.
  H->Protocols.push_back({*Protocol, Interface, NextInstall_++});
  TraceProtocol("SmmInstallProtocolInterface", *Protocol, H, EFI_SUCCESS);
  // Notifications run at once, before the install returns; ones registered meanwhile wait for the next.
  std::vector<SmmNotifyRecord*> Matching;
  // A notification may register others and so reallocate Notifies_. The snapshot holds record
  // addresses, which survive that, and fixes who is called for this install.
  for (const auto& N : Notifies_)
    if (N->Live && GuidEquals(N->Guid, *Protocol)) Matching.push_back(N.get());
  // A copy, because a notification may change or release the memory Protocol points to.
  const EFI_GUID Guid = *Protocol;
  for (SmmNotifyRecord* N : Matching) {
    // An earlier notification of this round may have withdrawn this one after the snapshot was
    // taken.
    if (!N->Live) continue;
    Host_.CheckCallTarget(reinterpret_cast<const void*>(N->Function), "SMM notification for " + GuidName(Guid));
    Host_.GetTrace().Add({TraceKind::Protocol, N->Owner, "SmmNotify", 0, 0, H->Id, 1, GuidName(Guid)});
    // The notification runs under its registrant's name, not the installer's. If driver A installs
    // from its entry point and driver B's notification fires, B's entry is normally long over, so
    // B gets no boot services even though A still may use them. The scope ends with each
    // iteration.
    CodeScope S(*this, N->Owner, !EntryRunningFor(reinterpret_cast<const void*>(N->Function)));
    // The function's result is not looked at: the install succeeds whatever a notification
    // returns.
    Host_.Runner().CallSmmNotify(N->Function, &Guid, Interface, H);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  SmmHandleRecord* H = this->Handle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  // Both GUID and pointer must match, so a caller cannot remove an interface by naming its
  // protocol alone.
  auto It = std::find_if(H->Protocols.begin(), H->Protocols.end(),
                         [&](const auto& P) { return GuidEquals(P.Guid, *Protocol) && P.Interface == Interface; });
  if (It == H->Protocols.end()) return EFI_NOT_FOUND;
  H->Protocols.erase(It);
  TraceProtocol("SmmUninstallProtocolInterface", *Protocol, H, EFI_SUCCESS);
  // A handle lives only as long as it carries a protocol. The record is flagged, not erased,
  // because Handle() and an install still running its notifications may hold its address.
  if (H->Protocols.empty()) H->Live = false;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  // The output is already null here, so the failure paths below never leave a stale pointer with
  // the caller.
  SmmHandleRecord* H = this->Handle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  if (Fail("SmmHandleProtocol")) return EFI_UNSUPPORTED;
  // Searches for the record itself rather than calling Interface(), so presence does not depend on
  // the pointer being non-null.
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
        // Flagged rather than erased: an install in progress may have this record in its snapshot.
        N->Live = false;
        return EFI_SUCCESS;
      }
    return EFI_NOT_FOUND;
  }
  if (Fail("SmmRegisterProtocolNotify")) {
    TraceProtocol("SmmRegisterProtocolNotify", *Protocol, nullptr, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  // Instances already installed are not reported to Function; it is called for later installs
  // only. The owner is taken now, while the registering module is current, because at notification
  // time another module may be.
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
  // An empty result is settled first, so *BufferSize is left untouched and Fail is not asked.
  EFI_STATUS Status = Found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
  if (Status == EFI_SUCCESS && Fail("SmmLocateHandle")) Status = EFI_NOT_FOUND;
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  // The size test precedes the null test, so the usual sizing call with size 0 and a null Buffer
  // learns the size needed. With three handles of 8 bytes and a size of 8, *BufferSize becomes 24
  // and nothing is copied. A null Buffer with a sufficient size is an invalid parameter.
  if (Status == EFI_SUCCESS && *BufferSize < Needed) {
    *BufferSize = Needed;
    Status = EFI_BUFFER_TOO_SMALL;
  } else if (Status == EFI_SUCCESS && Buffer == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Status == EFI_SUCCESS) {
    std::copy(Found.begin(), Found.end(), Buffer);
    *BufferSize = Needed;
  }
  // A search for all handles may come without a protocol, and then there is no GUID to trace.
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
  // With several instances the one installed earliest wins. It is traced even when Fail turned the
  // result into not found.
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
  // The range test comes first, so a value above the maximum is refused before it is narrowed to 8
  // bits.
  if (Value > SwDispatch_.MaximumSwiValue || LiveSwHandlers(uint8_t(Value)) != 0)
    Status = EFI_INVALID_PARAMETER;  // one handler per value
  else if (Fail("SmmSwDispatch2.Register"))
    Status = EFI_OUT_OF_RESOURCES;
  // Traced before the early return, so refused registrations show up too.
  Host_.GetTrace().Add({TraceKind::Protocol, Host_.CurrentModule(), "SmmSwDispatch2.Register", 0, 0, Value, 1,
                            "software SMI " + Hex(Value, 2) + " -> " + StatusName(Status)});
  if (EFI_ERROR(Status)) return Status;
  auto H = std::make_unique<SwHandlerRecord>();
  H->Magic = SwMagic;
  H->Id = NextSwId_++;
  H->Function = Function;
  // Copied, so the caller's context may be a local variable that is gone when the SMI arrives.
  H->Context = *Context;
  H->Owner = Host_.CurrentModule();
  *DispatchHandle = H.get();
  SwHandlers_.push_back(std::move(H));
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::SwUnRegister(EFI_HANDLE DispatchHandle) {
  for (auto& H : SwHandlers_)
    if (H.get() == DispatchHandle && H->Live) {
      // Frees the value for a new registration. Unregistering the same handle again finds no live
      // record and is an invalid parameter.
      H->Live = false;
      return EFI_SUCCESS;
    }
  return EFI_INVALID_PARAMETER;
}

}  // namespace emu
