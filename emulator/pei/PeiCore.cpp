/*
 * Answers the PEI services that a module calls, with the PPIs, notifications, HOBs and boolean
 * PCDs held in one running PeiCore. A call enters through a free function in a service table,
 * which checks the services pointer where it is given one and forwards to the core that Active
 * points at. The method behind it validates the arguments, may ask Fail whether to refuse, changes
 * the state and in many cases leaves a trace record. InstallPpi and NotifyPpi meet in RunNotify:
 * whichever of a PPI and its notification arrives second sets off the callback, and that callback
 * can call back into these services.
 */
#include "pei/PeiCore.h"

#include <sys/mman.h>

#include <cstring>

#include "core/Defect.h"
#include "core/Format.h"
#include "core/ModuleRunner.h"
#include "core/Trace.h"

namespace emu {

namespace {

// The table entries are plain functions with no argument that leads back to the C++ object, so
// they find it here. The constructor and the destructor are the only places that change it.
PeiCore* Active = nullptr;
constexpr size_t LongestDescriptorList = 64;  // a list this long has lost its terminate flag

PeiCore& Core() {
  if (Active == nullptr) RaiseDefect("a PEI service was called with no PEI core running");
  return *Active;
}

// The address compared is that of the core's own ServicesPointer_, not of the table. A module that
// keeps the table pointer in a variable of its own and passes that variable's address is stopped
// here, even though it leads to the same table.
void CheckServices(const EFI_PEI_SERVICES** PeiServices, const char* Service) {
  if (PeiServices != Core().Services()) RaiseDefect(std::string(Service) + " was called with a foreign PEI services pointer");
}

EFI_STATUS EFIAPI UnmodelledService() { RaiseDefect("a PEI service was called that this run does not model"); }
void EFIAPI UnmodelledPcdService() { RaiseDefect("a PCD service was called that this run does not model"); }

EFI_STATUS EFIAPI InstallPpiEntry(const EFI_PEI_SERVICES** S, const EFI_PEI_PPI_DESCRIPTOR* List) {
  CheckServices(S, "InstallPpi");
  return Core().InstallPpi(List);
}
EFI_STATUS EFIAPI ReInstallPpiEntry(const EFI_PEI_SERVICES** S, const EFI_PEI_PPI_DESCRIPTOR* Old,
                                   const EFI_PEI_PPI_DESCRIPTOR* New) {
  CheckServices(S, "ReInstallPpi");
  return Core().ReInstallPpi(Old, New);
}
EFI_STATUS EFIAPI GetHobListEntry(const EFI_PEI_SERVICES** S, VOID** HobList) {
  CheckServices(S, "GetHobList");
  return Core().GetHobList(HobList);
}
EFI_STATUS EFIAPI CreateHobEntry(const EFI_PEI_SERVICES** S, UINT16 Type, UINT16 Length, VOID** Hob) {
  CheckServices(S, "CreateHob");
  return Core().CreateHob(Type, Length, Hob);
}
EFI_STATUS EFIAPI LocatePpiEntry(const EFI_PEI_SERVICES** S, const EFI_GUID* Guid, UINTN Instance,
                                 EFI_PEI_PPI_DESCRIPTOR** Descriptor, VOID** Ppi) {
  CheckServices(S, "LocatePpi");
  return Core().LocatePpi(Guid, Instance, Descriptor, Ppi);
}
EFI_STATUS EFIAPI NotifyPpiEntry(const EFI_PEI_SERVICES** S, const EFI_PEI_NOTIFY_DESCRIPTOR* List) {
  CheckServices(S, "NotifyPpi");
  return Core().NotifyPpi(List);
}
// This PPI passes its own interface pointer and no services pointer, so there is nothing for
// CheckServices to compare. The PCD entries below are in the same position.
EFI_STATUS EFIAPI GetVariableEntry(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, const CHAR16* Name, const EFI_GUID* Guid,
                                   UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  return Core().GetVariable(Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI NextVariableNameEntry(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, UINTN*, CHAR16*, EFI_GUID*) {
  RaiseDefect("NextVariableName is not modelled");
}
BOOLEAN EFIAPI GetBoolEntry(UINTN Token) { return Core().GetBool(Token); }
EFI_STATUS EFIAPI SetBoolEntry(UINTN Token, BOOLEAN Value) { return Core().SetBool(Token, Value); }
EFI_STATUS EFIAPI StallEntry(const EFI_PEI_SERVICES** S, const EFI_PEI_STALL_PPI*, UINTN Microseconds) {
  CheckServices(S, "Stall");
  return Core().Stall(Microseconds);
}

// Points every slot of a table of function pointers at one function.
template <typename Table>
void FillSlots(Table& T, size_t Skip, void* Function) {
  // Skip is in bytes and keeps a leading header intact. For the services table the header is 24
  // bytes, so with 8-byte pointers the filling starts at the fourth slot. What follows Skip must
  // be pointer-sized slots throughout.
  void** Slots = reinterpret_cast<void**>(reinterpret_cast<char*>(&T) + Skip);
  for (size_t I = 0; I < (sizeof(T) - Skip) / sizeof(void*); ++I) Slots[I] = Function;
}

}  // namespace

PeiCore::PeiCore(CoreHost& Host, VariableStore& Variables) : Host_(Host), Variables_(Variables) {
  if (Active != nullptr) RaiseDefect("a second PEI core was created while one is running");
  // One platform runs at a time, so the address is free again for each PEI core.
  Hobs_ = mmap(reinterpret_cast<void*>(HobMemoryAddress), HobMemorySize, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map
  // elsewhere, so the result is compared with the wanted address and not just with MAP_FAILED. A
  // stray mapping is released here because the destructor does not run for an object whose
  // constructor did not finish.
  if (Hobs_ != reinterpret_cast<void*>(HobMemoryAddress)) {
    if (Hobs_ != MAP_FAILED) munmap(Hobs_, HobMemorySize);
    Hobs_ = nullptr;
    RaiseDefect("the PEI core cannot place its HOB list at " + Hex(HobMemoryAddress));
  }
  // Set only once the mapping has succeeded, so a failed construction leaves Active null and does
  // not block the next core.
  Active = this;
  // The filling has to come before the assignments below, which it would otherwise overwrite. A
  // slot that is not assigned afterwards, ReportStatusCode among them until SetReportStatusCode is
  // called, raises a defect when it is called.
  FillSlots(Services_, sizeof(EFI_TABLE_HEADER), reinterpret_cast<void*>(&UnmodelledService));
  Services_.Hdr.Signature = 0x5652455320494550ULL;  // "PEI SERV"
  Services_.Hdr.HeaderSize = sizeof(Services_);
  Services_.InstallPpi = InstallPpiEntry;
  Services_.LocatePpi = LocatePpiEntry;
  Services_.ReInstallPpi = ReInstallPpiEntry;
  Services_.GetHobList = GetHobListEntry;
  Services_.CreateHob = CreateHobEntry;
  // An empty list is still a valid one: with HobEnd_ at 0 the end-of-list HOB sits at the very
  // start, so a module can walk the list before the first CreateHob.
  auto* End = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Hobs_);
  *End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  Services_.NotifyPpi = NotifyPpiEntry;
  VariablePpi_ = {GetVariableEntry, NextVariableNameEntry};
  FillSlots(PcdPpi_, 0, reinterpret_cast<void*>(&UnmodelledPcdService));
  PcdPpi_.GetBool = GetBoolEntry;
  PcdPpi_.SetBool = SetBoolEntry;
  StallPpi_ = {1, StallEntry};
  // Each platform descriptor is a complete list of one. Without the terminate bit Install would
  // read on into whatever member follows it.
  const UINTN Single = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  VariableDescriptor_ = {Single, &gEfiPeiReadOnlyVariable2PpiGuid, &VariablePpi_};
  PcdDescriptor_ = {Single, &gPcdPpiGuid, &PcdPpi_};
  StallDescriptor_ = {Single, &gEfiPeiStallPpiGuid, &StallPpi_};
  NameGuid(gEfiPeiReadOnlyVariable2PpiGuid, "EFI_PEI_READ_ONLY_VARIABLE2_PPI");
  NameGuid(gPcdPpiGuid, "PCD_PPI");
  NameGuid(gEfiPeiStallPpiGuid, "EFI_PEI_STALL_PPI");
}

PeiCore::~PeiCore() {
  if (Hobs_ != nullptr) munmap(Hobs_, HobMemorySize);
  if (Active == this) Active = nullptr;
}

void PeiCore::InstallVariablePpi() { InstallAsPlatform(&VariableDescriptor_, ""); }
void PeiCore::InstallPcdPpi() { InstallAsPlatform(&PcdDescriptor_, ""); }
void PeiCore::InstallStallPpi() { InstallAsPlatform(&StallDescriptor_, ""); }

// Goes straight to Install, so Fail is not asked and the owner is the one given here. The scope
// also puts that owner in place while the installation and the notifications it sets off are
// running.
EFI_STATUS PeiCore::InstallAsPlatform(const EFI_PEI_PPI_DESCRIPTOR* List, const std::string& Owner) {
  CoreHost::Scope S(Host_, Owner);
  return Install(List, Owner);
}

// The services ask only after their null checks, so a call refused for a null argument does not
// reach the host. GetHobList and GetBool do not ask at all and cannot be made to fail this way.
bool PeiCore::Fail(const char* Service) {
  return Host_.ShouldFail(Service);
}

void PeiCore::TracePpi(const char* What, const EFI_GUID& Guid, EFI_STATUS Status) {
  Host_.GetTrace().Add({TraceKind::Protocol, Host_.CurrentModule(), What, 0, 0, Status, 1,
                            GuidName(Guid) + " -> " + StatusName(Status)});
}

EFI_STATUS PeiCore::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* List) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  if (Fail("InstallPpi")) {
    TracePpi("InstallPpi", *List->Guid, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  return Install(List, Host_.CurrentModule());
}

EFI_STATUS PeiCore::Install(const EFI_PEI_PPI_DESCRIPTOR* List, const std::string& Owner) {
  // The list is walked twice: this first pass only validates and collects. If the second of three
  // descriptors has no GUID, the call returns EFI_INVALID_PARAMETER and the first one is not
  // installed either.
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> Added;
  for (const EFI_PEI_PPI_DESCRIPTOR* D = List;; ++D) {
    // Tested before the next descriptor is read. A list of 64 whose last entry carries the
    // terminate flag passes; without that flag the defect is raised before a 65th entry is
    // touched.
    if (Added.size() == LongestDescriptorList) RaiseDefect(Owner + " installed a PPI list without a terminate flag");
    if ((D->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || D->Guid == nullptr) {
      TracePpi("InstallPpi", D->Guid ? *D->Guid : EFI_GUID{}, EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
    Added.push_back(D);
    if (D->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  for (const auto* D : Added) {
    // Only the pointer is stored, so a module's descriptor must stay in place for as long as the
    // core can hand it out. A GUID that is already present is simply added again, and LocatePpi
    // tells the two apart by instance.
    Ppis_.push_back({D, Owner});
    TracePpi("InstallPpi", *D->Guid, EFI_SUCCESS);
  }
  // Notifications run after the whole list is in; a callback may install or notify in turn.
  for (const auto* D : Added) {
    // A copy, because a callback that calls NotifyPpi grows Notifies_ and would invalidate an
    // iterator over it. A notification registered that way is missing from this copy, but
    // NotifyPpi itself announces the PPIs that are already in.
    std::vector<RegisteredNotify> Waiting = Notifies_;
    for (const auto& N : Waiting)
      if (GuidEquals(*N.Descriptor->Guid, *D->Guid)) RunNotify(N, D);
  }
  // The status a callback returns is traced by RunNotify and does not change this result.
  return EFI_SUCCESS;
}

// The new descriptor takes the old one's place; notifications for its GUID run again.
EFI_STATUS PeiCore::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* Old, const EFI_PEI_PPI_DESCRIPTOR* New) {
  if (Old == nullptr || New == nullptr) return EFI_INVALID_PARAMETER;
  if ((New->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || New->Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (Fail("ReInstallPpi")) {
    TracePpi("ReInstallPpi", *New->Guid, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  // The old entry is found by the address of its descriptor, not by its GUID, so the caller must
  // pass the same pointer it installed. Just one descriptor is replaced, and the terminate flag of
  // New is not looked at.
  for (auto& I : Ppis_) {
    if (I.Descriptor != Old) continue;
    // Overwriting in place keeps the instance order: if two PPIs share a GUID and the first is
    // replaced, the new one is still instance 0. It is done before the callbacks, so one that
    // locates the PPI gets the new interface.
    I = {New, Host_.CurrentModule()};
    TracePpi("ReInstallPpi", *New->Guid, EFI_SUCCESS);
    std::vector<RegisteredNotify> Waiting = Notifies_;
    for (const auto& N : Waiting)
      if (GuidEquals(*N.Descriptor->Guid, *New->Guid)) RunNotify(N, New);
    return EFI_SUCCESS;
  }
  TracePpi("ReInstallPpi", *New->Guid, EFI_NOT_FOUND);
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiCore::GetHobList(VOID** HobList) {
  if (HobList == nullptr) return EFI_INVALID_PARAMETER;
  *HobList = Hobs_;
  return EFI_SUCCESS;
}

// HOBs are appended in front of the end-of-list HOB, 8-byte aligned as the list requires.
EFI_STATUS PeiCore::CreateHob(UINT16 Type, UINT16 Length, VOID** Hob) {
  // The length includes the header and is not rounded up for the caller: 24 is accepted, while 20
  // is refused because 20 & 7 is 4.
  if (Hob == nullptr || Length < sizeof(EFI_HOB_GENERIC_HEADER) || (Length & 7) != 0) return EFI_INVALID_PARAMETER;
  auto* Base = static_cast<uint8_t*>(Hobs_);
  // Room for the end-of-list HOB is counted as well. With an empty list a Length of 65528 just
  // fits, as 0 + 65528 + 8 equals the 65536 bytes available. A full list and a requested failure
  // give the caller the same status.
  if (Fail("CreateHob") || HobEnd_ + Length + sizeof(EFI_HOB_GENERIC_HEADER) > HobMemorySize) {
    Host_.GetTrace().Add({TraceKind::Note, Host_.CurrentModule(), "CreateHob", Type, Length,
                              EFI_OUT_OF_RESOURCES, 1, "-> EFI_OUT_OF_RESOURCES"});
    return EFI_OUT_OF_RESOURCES;
  }
  auto* Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Base + HobEnd_);
  // This overwrites the old end-of-list HOB, whose place the new HOB takes. Until the new end is
  // written below, the list has no end marker.
  std::memset(Header, 0xAF, Length);  // like pool: a HOB's contents are the creator's to set
  *Header = {Type, Length, 0};
  // Moved before the end marker is written, as that marker goes to the new offset. After a first
  // HOB of 24 bytes, HobEnd_ is 24 and the marker lies at offset 24.
  HobEnd_ += Length;
  *reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Base + HobEnd_) = {EFI_HOB_TYPE_END_OF_HOB_LIST,
                                                                sizeof(EFI_HOB_GENERIC_HEADER), 0};
  *Hob = Header;
  Host_.GetTrace().Add({TraceKind::Note, Host_.CurrentModule(), "CreateHob", Type, Length, EFI_SUCCESS, 1,
                            "-> EFI_SUCCESS"});
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::LocatePpi(const EFI_GUID* Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** Descriptor, VOID** Ppi) {
  if (Guid == nullptr || Ppi == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_NOT_FOUND;
  // A requested failure looks just like a PPI that is not there: EFI_NOT_FOUND, with the output
  // pointers left as they were.
  if (!Fail("LocatePpi")) {
    UINTN Seen = 0;
    for (const auto& I : Ppis_) {
      // Seen goes up only on a GUID match, because the left side of the || is tested first. With
      // entries A, B, A and Instance 1, the first A raises Seen to 1, B is passed over and the
      // second A is returned.
      if (!GuidEquals(*I.Descriptor->Guid, *Guid) || Seen++ != Instance) continue;
      if (Descriptor != nullptr) *Descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(I.Descriptor);
      *Ppi = I.Descriptor->Ppi;
      Status = EFI_SUCCESS;
      break;
    }
  }
  TracePpi("LocatePpi", *Guid, Status);
  return Status;
}

EFI_STATUS PeiCore::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* List) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  // The name is kept with the notification, since the callback may run much later, while another
  // module is current.
  std::string Owner = Host_.CurrentModule();
  if (Fail("NotifyPpi")) {
    TracePpi("NotifyPpi", *List->Guid, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  std::vector<RegisteredNotify> Added;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* D = List;; ++D) {
    if (Added.size() == LongestDescriptorList) RaiseDefect(Owner + " registered a notify list without a terminate flag");
    if ((D->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || D->Guid == nullptr || D->Notify == nullptr) {
      TracePpi("NotifyPpi", D->Guid ? *D->Guid : EFI_GUID{}, EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
    // Such a notification also passes the test of the type bits above, so it needs a check of its
    // own.
    if (D->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH)
      RaiseDefect(Owner + " registered a dispatch notification, which this core does not model");
    Added.push_back({D, Owner});
    if (D->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  // As in Install, nothing is registered until the whole list has been accepted. All of it is
  // registered before the first callback runs, so a callback that installs a PPI reaches the later
  // entries too.
  for (const auto& N : Added) {
    Notifies_.push_back(N);
    TracePpi("NotifyPpi", *N.Descriptor->Guid, EFI_SUCCESS);
  }
  // A PPI that is already there is announced at once.
  for (const auto& N : Added) {
    // Copied because a callback may install PPIs and so move the storage of Ppis_.
    std::vector<InstalledPpi> Present = Ppis_;
    for (const auto& I : Present)
      if (GuidEquals(*I.Descriptor->Guid, *N.Descriptor->Guid)) RunNotify(N, I.Descriptor);
  }
  return EFI_SUCCESS;
}

// The callback runs under the module that registered it, not the one that installed the PPI. N
// must refer to an element of a caller's local copy, never of Notifies_ itself, because it is read
// again after the callback, which can grow that vector.
void PeiCore::RunNotify(const RegisteredNotify& N, const EFI_PEI_PPI_DESCRIPTOR* Ppi) {
  CoreHost::Scope S(Host_, N.Owner);
  Host_.GetTrace().Add({TraceKind::Event, N.Owner, "PpiNotify", 0, 0, 0, 1, GuidName(*Ppi->Guid)});
  EFI_STATUS Status = Host_.Runner().CallPpiNotify(N.Descriptor, Services(), Ppi->Ppi);
  Host_.GetTrace().Add({TraceKind::Event, N.Owner, "PpiNotifyReturned", 0, 0, Status, 1, StatusName(Status)});
}

EFI_STATUS PeiCore::GetVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                VOID* Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  // The rest of the caller's buffer is filled with 1s, which every Setup option reads as "act":
  // a caller that uses bytes the variable does not hold shows it.
  bool Failed = Fail("GetVariable");
  // A requested failure is passed on and not returned here, so the reply comes from the store in
  // both cases. Attributes and Data may still be null at this point.
  return Variables_.AnswerGetVariable(Name, *Guid, Failed, Attributes, DataSize, Data, uint8_t(0x01));
}

// Setting a token again replaces its value. Nothing is added to BoolWrites, which therefore holds
// what went through SetBool and not the platform's own setup.
void PeiCore::DefineBool(UINTN Token, bool Value) { Bools_[Token] = Value; }

bool PeiCore::Bool(UINTN Token) const {
  auto It = Bools_.find(Token);
  if (It == Bools_.end()) RaiseDefect("PCD token " + Hex(Token) + " is not in the PCD database");
  return It->second;
}

// The module's way to read a token, which leaves a trace record. Bool gives the same value without
// one.
BOOLEAN PeiCore::GetBool(UINTN Token) {
  bool Value = Bool(Token);
  Host_.GetTrace().Add({TraceKind::Note, Host_.CurrentModule(), "PcdGetBool", Token, 0, Value, 1,
                            "token " + Hex(Token) + " -> " + (Value ? "TRUE" : "FALSE")});
  return Value ? TRUE : FALSE;
}

EFI_STATUS PeiCore::SetBool(UINTN Token, BOOLEAN Value) {
  // Called only for its check: an unknown token raises a defect here, before the assignment below
  // could create an entry for it.
  Bool(Token);
  // BOOLEAN is a whole byte, so a module can pass 2, which would otherwise be stored as true
  // without anyone noticing.
  if (Value > 1) RaiseDefect(Host_.CurrentModule() + " set PCD token " + Hex(Token) + " to " + std::to_string(Value) + ", not a BOOLEAN");
  EFI_STATUS Status = EFI_SUCCESS;
  // A refused write leaves both the stored value and BoolWrites unchanged, but the trace record
  // below is still made and carries the failing status.
  if (Fail("PcdSetBool")) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    Bools_[Token] = Value != 0;
    BoolWrites.push_back({Token, Value != 0});
  }
  Host_.GetTrace().Add({TraceKind::Note, Host_.CurrentModule(), "PcdSetBool", Token, 0, Value, 1,
                            "token " + Hex(Token) + " = " + (Value ? "TRUE" : "FALSE") + " -> " + StatusName(Status)});
  return Status;
}

EFI_STATUS PeiCore::Stall(UINTN Microseconds) {
  // A refused stall adds nothing to the total. Accepted stalls of 10 and 50 microseconds leave 60.
  if (Fail("Stall")) return EFI_DEVICE_ERROR;
  Stalled_ += Microseconds;  // time is not spent, only counted
  return EFI_SUCCESS;
}

}  // namespace emu
