// The driver model: OpenProtocol with its agents, BY_DRIVER and EXCLUSIVE rules, CloseProtocol,
// OpenProtocolInformation and DisconnectController, which asks drivers to stop through their
// binding protocol.
#include "dxe/DxeServices.h"

#include <algorithm>

#include "Protocol/DriverBinding.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "core/ModuleRunner.h"
#include "core/Trace.h"

namespace emu {

namespace {

// The service table holds plain functions without an object, so each entry forwards to the core
// that is active at the time of the call.
DxeCore& Core() { return ActiveDxeCore(); }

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

}  // namespace

// Sets just the driver-model slots of the table and leaves the others as they are.
void FillDriverModelServices(EFI_BOOT_SERVICES& S) {
  S.ConnectController = ConnectControllerEntry;
  S.DisconnectController = DisconnectControllerEntry;
  S.OpenProtocol = OpenProtocolEntry;
  S.CloseProtocol = CloseProtocolEntry;
  S.OpenProtocolInformation = OpenProtocolInformationEntry;
}

// Validates the request by its attributes, settles conflicts with existing opens, and then records
// the open and returns the interface. The open records kept here are what CloseProtocol,
// OpenProtocolInformation and DisconnectController work on.
EFI_STATUS DxeCore::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface, EFI_HANDLE Agent,
                                 EFI_HANDLE Controller, UINT32 Attributes) {
  CheckBootService("OpenProtocol");
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  // Only a pure test may omit the output pointer, because it never writes an interface.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && Interface == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* H = this->Handle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  // The whole value is matched, not single bits: BY_DRIVER with EXCLUSIVE is the one combination
  // accepted, and any other mix is an invalid parameter.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child controller opening its parent's protocol must be a different handle from the
      // parent.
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
  // The output is cleared before the lookup, so an unsupported or denied open leaves null behind.
  if (Interface != nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = nullptr;
  if (I == nullptr) {
    TraceProtocol("OpenProtocol", *Protocol, Handle, EFI_UNSUPPORTED);
    return EFI_UNSUPPORTED;
  }
  // A test leaves no open record and is not subject to the injected failure below.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  if (Fail("OpenProtocol")) return EFI_OUT_OF_RESOURCES;

  const bool WantsDriver = Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER;
  const bool WantsExclusive = Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE;
  EFI_STATUS Status = EFI_SUCCESS;
  // Only driver and exclusive opens can conflict; the other kinds are recorded whatever is already
  // open.
  if (WantsDriver || WantsExclusive) {
    for (const OpenRecord& O : I->Opens) {
      bool Same = O.Agent == Agent;
      // An existing exclusive open blocks both kinds: the same agent gets already started, another
      // gets access denied.
      if ((O.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
        Status = Same ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
        break;
      }
      // A driver's open blocks only a plain BY_DRIVER request. If agent A holds BY_DRIVER and B
      // asks for BY_DRIVER, B is denied; if B adds EXCLUSIVE, the loop finds no conflict and A is
      // asked to stop below.
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && WantsDriver && !WantsExclusive) {
        Status = Same ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
        break;
      }
    }
    // Already started still delivers the interface, but adds no record and no count.
    if (Status == EFI_ALREADY_STARTED) *Interface = I->Interface;
    if (Status == EFI_SUCCESS && WantsExclusive) {
      // An exclusive open asks every driver that holds the protocol to let go first.
      std::vector<EFI_HANDLE> Drivers;
      // The agents are copied out first because a driver's Stop closes its open and so changes the
      // list being walked.
      for (const OpenRecord& O : I->Opens)
        if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && O.Agent != Agent) Drivers.push_back(O.Agent);
      // The returned status is not used; what decides is whether another driver's open remains
      // afterwards.
      for (EFI_HANDLE D : Drivers) DisconnectController(Handle, D, nullptr);
      // Stop functions may change the handle's protocols, so the interface record is looked up
      // afresh before it is used again.
      I = this->Interface(H, *Protocol);
      if (I == nullptr) return EFI_UNSUPPORTED;
      for (const OpenRecord& O : I->Opens)
        if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && O.Agent != Agent) Status = EFI_ACCESS_DENIED;
    }
  }
  if (Status == EFI_SUCCESS) {
    RecordOpen(I, Agent, Controller, Attributes);
    *Interface = I->Interface;
  }
  std::string What = "OpenProtocol(" + Hex(Attributes) + ")";
  TraceProtocol(What.c_str(), *Protocol, Handle, Status);
  return Status;
}

// An open by the same agent, controller and attributes counts up the existing record; any other
// is listed after those before it.
void DxeCore::RecordOpen(InterfaceRecord* I, EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  // All three fields must match. Opening twice with the same values gives one record with
  // OpenCount 2, while different attributes give a second record.
  auto Existing = std::find_if(I->Opens.begin(), I->Opens.end(), [&](const OpenRecord& O) {
    return O.Agent == Agent && O.Controller == Controller && O.Attributes == Attributes;
  });
  if (Existing != I->Opens.end())
    ++Existing->OpenCount;
  else
    I->Opens.push_back({Agent, Controller, Attributes, 1});
}

// Ends the opens that an agent made for a controller. A null Controller is allowed and matches
// records that were opened without one.
EFI_STATUS DxeCore::CloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  CheckBootService("CloseProtocol");
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* H = this->Handle(Handle);
  if (H == nullptr || this->Handle(Agent) == nullptr) return EFI_INVALID_PARAMETER;
  if (Controller != nullptr && this->Handle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRecord* I = this->Interface(H, *Protocol);
  if (I == nullptr) return EFI_NOT_FOUND;
  auto Before = I->Opens.size();
  // Attributes and OpenCount play no part: one close removes every record of this agent and
  // controller, even one opened several times.
  I->Opens.erase(std::remove_if(I->Opens.begin(), I->Opens.end(),
                                [&](const OpenRecord& O) { return O.Agent == Agent && O.Controller == Controller; }),
                 I->Opens.end());
  // An unchanged size means that nothing matched, which is reported as not found.
  EFI_STATUS Status = I->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
  TraceProtocol("CloseProtocol", *Protocol, Handle, Status);
  return Status;
}

// Returns a snapshot of the open records in pool memory; later opens and closes do not alter it.
EFI_STATUS DxeCore::OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** Entries, UINTN* Count) {
  CheckBootService("OpenProtocolInformation");
  CheckMemoryMapMayChange("OpenProtocolInformation");
  if (Protocol == nullptr || Entries == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* H = this->Handle(Handle);
  InterfaceRecord* I = H == nullptr ? nullptr : this->Interface(H, *Protocol);
  if (I == nullptr) return EFI_NOT_FOUND;
  if (Fail("OpenProtocolInformation")) return EFI_OUT_OF_RESOURCES;
  size_t N = I->Opens.size();
  // With no opens, room for one entry is still allocated, so the caller gets a real buffer with a
  // count of 0.
  auto* Out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(Pool_.Allocate(
      (N == 0 ? 1 : N) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), EfiBootServicesData, Host_.CurrentModule()));
  for (size_t K = 0; K < N; ++K)
    Out[K] = {I->Opens[K].Agent, I->Opens[K].Controller, I->Opens[K].Attributes, I->Opens[K].OpenCount};
  *Entries = Out;
  *Count = N;
  return EFI_SUCCESS;
}

// Finds the drivers that hold any protocol on the controller, calls each one's Stop, then checks
// that they really let go. A null Driver means all of them; if none qualifies, the result is
// success.
EFI_STATUS DxeCore::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child) {
  CheckBootService("DisconnectController", TPL_CALLBACK);
  HandleRecord* H = this->Handle(Controller);
  if (H == nullptr || (Driver != nullptr && this->Handle(Driver) == nullptr)) return EFI_INVALID_PARAMETER;
  if (Child != nullptr) RaiseDefect("DisconnectController of a single child is not modelled");
  // Agents are gathered before any Stop runs, since Stop edits these lists. Each is listed once,
  // so a driver holding two protocols on the controller is stopped once.
  std::vector<EFI_HANDLE> Drivers;
  for (const auto& I : H->Protocols)
    for (const auto& O : I.Opens)
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && (Driver == nullptr || O.Agent == Driver) &&
          std::find(Drivers.begin(), Drivers.end(), O.Agent) == Drivers.end())
        Drivers.push_back(O.Agent);
  EFI_STATUS Result = EFI_SUCCESS;
  for (EFI_HANDLE D : Drivers) {
    void* BindingInterface = InterfaceOn(D, gEfiDriverBindingProtocolGuid);
    // An agent without a binding protocol cannot be asked to stop. The error is kept for the end
    // and the remaining drivers still get their turn.
    if (BindingInterface == nullptr) {
      Result = EFI_DEVICE_ERROR;
      continue;
    }
    auto* Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(BindingInterface);
    std::string Owner = Host_.ModuleOwning(reinterpret_cast<const void*>(Binding->Stop));
    Host_.CheckCallTarget(reinterpret_cast<const void*>(Binding->Stop), "DisconnectController");
    EFI_STATUS Status;
    {
      // Stop runs under the name of the module that owns it, or under the driver's handle number
      // if no owner is found.
      CoreHost::Scope S(Host_, !Owner.empty() ? Owner : "driver " + std::to_string(this->Handle(D)->Id));
      Status = Host_.Runner().CallDriverBindingStop(Binding, Controller, 0, nullptr);
    }
    Host_.GetTrace().Add({TraceKind::Protocol, Host_.CurrentModule(), "DriverBinding.Stop", 0, 0, Status, 1,
                              StatusName(Status)});
    // The first refusal ends the call: drivers later in the list are not asked, and those already
    // stopped stay disconnected.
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

}  // namespace emu
