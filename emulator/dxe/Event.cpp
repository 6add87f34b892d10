// Events and task priority: CreateEvent(Ex) with groups, SignalEvent, CloseEvent, CheckEvent,
// RaiseTPL and RestoreTPL, and the notify queue that lowering the TPL drains.
#include "dxe/DxeServices.h"

#include <algorithm>

#include "core/Defect.h"
#include "core/Format.h"
#include "core/ModuleRunner.h"
#include "core/Trace.h"

namespace emu {

namespace {

DxeCore& Core() { return ActiveDxeCore(); }

constexpr uint64_t EventMagic = 0x544E455645ULL;  // "EVENT"

// An event at TPL_APPLICATION could not be dispatched, because DispatchAbove runs just those above
// a given level and no task runs below that one.
bool ValidNotifyTpl(EFI_TPL Tpl) { return Tpl == TPL_CALLBACK || Tpl == TPL_NOTIFY; }

EFI_TPL EFIAPI RaiseTplEntry(EFI_TPL NewTpl) { return Core().RaiseTpl(NewTpl); }
VOID EFIAPI RestoreTplEntry(EFI_TPL OldTpl) { Core().RestoreTpl(OldTpl); }
EFI_STATUS EFIAPI CreateEventEntry(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID* Context, EFI_EVENT* Event) {
  // The null group marks a plain CreateEvent. It also selects the service name used in the checks,
  // the fault plan and the trace.
  return Core().CreateEvent(Type, Tpl, Notify, Context, nullptr, Event);
}
EFI_STATUS EFIAPI SetTimerEntry(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { RaiseDefect("SetTimer is not modelled"); }
EFI_STATUS EFIAPI WaitForEventEntry(UINTN, EFI_EVENT*, UINTN*) {
  RaiseDefect("WaitForEvent is not modelled: nothing would ever wake the caller");
}
EFI_STATUS EFIAPI SignalEventEntry(EFI_EVENT Event) { return Core().SignalEvent(Event); }
EFI_STATUS EFIAPI CloseEventEntry(EFI_EVENT Event) { return Core().CloseEvent(Event); }
EFI_STATUS EFIAPI CheckEventEntry(EFI_EVENT Event) { return Core().CheckEvent(Event); }
EFI_STATUS EFIAPI CreateEventExEntry(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID* Context,
                                     const EFI_GUID* Group, EFI_EVENT* Event) {
  return Core().CreateEvent(Type, Tpl, Notify, Context, Group, Event);
}

}  // namespace

void FillEventServices(EFI_BOOT_SERVICES& S) {
  S.RaiseTPL = RaiseTplEntry;
  S.RestoreTPL = RestoreTplEntry;
  S.CreateEvent = CreateEventEntry;
  S.SetTimer = SetTimerEntry;
  S.WaitForEvent = WaitForEventEntry;
  S.SignalEvent = SignalEventEntry;
  S.CloseEvent = CloseEventEntry;
  S.CheckEvent = CheckEventEntry;
  S.CreateEventEx = CreateEventExEntry;
}

// The handle is compared with the known records and not dereferenced, so a stray pointer can be
// reported by its value. Closed records stay in Events_, which keeps their addresses from being
// reused and lets a use after closing be told from a pointer that was never an event. Callers need
// no null check, since both failures raise a defect.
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

EFI_TPL DxeCore::RaiseTpl(EFI_TPL NewTpl) {
  // Just the SMM check is made here and in RestoreTpl, so both still work after ExitBootServices.
  CheckNoSmmCallOut("RaiseTPL");
  // Raising to the current level is allowed. Nothing is dispatched on the way up; the returned
  // level is what the caller later hands to RestoreTpl.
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
  // Notifications run before the level drops to OldTpl. Going from 31 to 4 with events queued at 8
  // and 16 runs the one at 16, then the one at 8. Going from 31 to 8 leaves the event at 8 queued,
  // because 8 is not above 8.
  DispatchAbove(OldTpl);
  CurrentTpl_ = OldTpl;
}

void DxeCore::QueueNotify(EventRecord* E) {
  // An event sits in the queue at most once, so signalling it twice before it is dispatched gives
  // one notification. Events without EVT_NOTIFY_SIGNAL are not queued; their Signaled flag is left
  // for CheckEvent.
  if (E->Queued || (E->Type & EVT_NOTIFY_SIGNAL) == 0 || E->Notify == nullptr) return;
  E->Queued = true;
  NotifyQueue_.push_back(E);
}

// Runs queued notifications whose TPL is above Tpl, highest TPL first and in signal order within
// one TPL, each at its own TPL, as the core does when it lowers the TPL.
void DxeCore::DispatchAbove(EFI_TPL Tpl) {
  // The queue is searched afresh each round, since a notification can signal or close events and
  // so change it. No iterator is held across the call.
  for (;;) {
    auto Next = NotifyQueue_.end();
    // The strict comparison keeps the earliest of equal levels. With A at 8, then B and C at 16,
    // the order is B, C, A.
    for (auto It = NotifyQueue_.begin(); It != NotifyQueue_.end(); ++It)
      if ((*It)->Tpl > Tpl && (Next == NotifyQueue_.end() || (*It)->Tpl > (*Next)->Tpl)) Next = It;
    if (Next == NotifyQueue_.end()) return;
    EventRecord* E = *Next;
    NotifyQueue_.erase(Next);
    // Both flags are cleared before the call, so a notification can signal its own event again.
    // That signal is queued, and since the event's TPL is not above itself it waits for a later
    // round of this loop instead of nesting.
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
      Host_.Runner().CallEventNotify(E->Notify, E, E->Context);
    }
    // A notification may raise the TPL but has to restore it before it returns. E is still valid
    // here even if the notification closed its own event, because closing just marks the record.
    if (CurrentTpl_ != E->Tpl)
      RaiseDefect(E->Owner + " returned from the notification of event " + std::to_string(E->Id) + " at TPL " +
                  std::to_string(CurrentTpl_) + " instead of " + std::to_string(E->Tpl));
    CurrentTpl_ = Saved;
  }
}

EFI_STATUS DxeCore::CreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const void* Context,
                                const EFI_GUID* Group, EFI_EVENT* Event) {
  CheckBootService(Group != nullptr ? "CreateEventEx" : "CreateEvent");
  CheckMemoryMapMayChange(Group != nullptr ? "CreateEventEx" : "CreateEvent");
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  std::optional<EFI_GUID> EventGroup;
  // These two types imply their group, so a group given as well is rejected. The whole value is
  // compared, not single bits.
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (Group != nullptr) return EFI_INVALID_PARAMETER;
    EventGroup = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? gEfiEventExitBootServicesGuid : gEfiEventVirtualAddressChangeGuid;
  } else if (Group != nullptr) {
    EventGroup = *Group;
  }
  // The bare bits are parts of the two fixed types above: EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE is
  // 0x60000202, which is EVT_RUNTIME, 0x20000000, EVT_NOTIFY_SIGNAL and 0x2. Without them the mask
  // would reject those types.
  constexpr UINT32 Known = EVT_TIMER | EVT_RUNTIME | 0x20000000 | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | 0x3;
  if ((Type & ~Known) != 0) return EFI_INVALID_PARAMETER;
  if ((Type & EVT_NOTIFY_SIGNAL) && (Type & EVT_NOTIFY_WAIT)) return EFI_INVALID_PARAMETER;
  // An event with neither notify bit may have a null Notify and any TPL, as it is not put in the
  // queue.
  if (Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) {
    if (Notify == nullptr || !ValidNotifyTpl(Tpl)) return EFI_INVALID_PARAMETER;
  }
  if (Fail(Group != nullptr ? "CreateEventEx" : "CreateEvent")) return EFI_OUT_OF_RESOURCES;
  // The record's address becomes the caller's event handle. Each record is allocated on its own,
  // so growth of Events_ doesn't move it.
  auto E = std::make_unique<EventRecord>();
  E->Magic = EventMagic;
  E->Id = NextEventId_++;
  E->Type = Type;
  E->Tpl = Tpl;
  E->Notify = Notify;
  E->Context = const_cast<void*>(Context);
  E->Group = EventGroup;
  // The creator is remembered because the notification later runs in its name, whichever module
  // signals the event.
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
  // Signalling one member signals its whole group, the event itself included.
  if (E->Group) {
    QueueGroup(*E->Group);
  } else {
    E->Signaled = true;
    QueueNotify(E);
  }
  // Runs at once what lies above the caller's TPL. An event at 8 signalled from 4 is notified
  // before this returns; signalled from 16, it stays queued until RestoreTpl goes below 8.
  DispatchAbove(CurrentTpl_);
  return EFI_SUCCESS;
}

void DxeCore::SignalEventGroup(const EFI_GUID& Group) {
  Host_.GetTrace().Add({TraceKind::Event, Host_.CurrentModule(), "SignalEventGroup", 0, 0, 0, 1, GuidName(Group)});
  // The whole group is queued before anything runs, so TPL order holds across all members. It also
  // keeps QueueGroup's walk over Events_ valid, since a notification that creates an event may
  // reallocate that vector.
  QueueGroup(Group);
  DispatchAbove(CurrentTpl_);
}

// The core keeps its signal list newest first, so the members of a group that share a TPL run
// from the newest to the oldest.
void DxeCore::QueueGroup(const EFI_GUID& Group) {
  // New events are appended to Events_, so walking backwards gives newest first.
  for (auto It = Events_.rbegin(); It != Events_.rend(); ++It) {
    EventRecord* Member = It->get();
    if (!Member->Closed && Member->Group && GuidEquals(*Member->Group, Group)) {
      Member->Signaled = true;
      QueueNotify(Member);
    }
  }
}

EFI_STATUS DxeCore::CloseEvent(EFI_EVENT Handle) {
  CheckBootService("CloseEvent");
  CheckMemoryMapMayChange("CloseEvent");
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;  // the core checks for a null event
  EventRecord* E = Event(Handle, "CloseEvent");
  E->Closed = true;
  // A notification still waiting is dropped, so a closed event is not called back.
  NotifyQueue_.erase(std::remove(NotifyQueue_.begin(), NotifyQueue_.end(), E), NotifyQueue_.end());
  // Protocol registrations outlive their event and would otherwise keep referring to a closed one.
  for (auto& N : Notifies_)
    if (N->Event == E) N->Event = nullptr;
  Host_.GetTrace().Add({TraceKind::Event, Host_.CurrentModule(), "CloseEvent", 0, 0, E->Id});
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CheckEvent(EFI_EVENT Handle) {
  CheckBootService("CheckEvent");
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;  // the core checks for a null event
  EventRecord* E = Event(Handle, "CheckEvent");
  // Events that notify on signal can't be polled; DispatchAbove clears their state itself.
  if (E->Type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  if (!E->Signaled) return EFI_NOT_READY;
  // A successful check consumes the signal: after one SignalEvent the first check succeeds and the
  // next returns EFI_NOT_READY.
  E->Signaled = false;
  return EFI_SUCCESS;
}

std::vector<const EventRecord*> DxeCore::OpenEvents() const {
  std::vector<const EventRecord*> Out;
  for (const auto& E : Events_)
    if (!E->Closed) Out.push_back(E.get());
  return Out;
}

// Owner is compared with the module name stored at creation; the result is in creation order.
std::vector<const EventRecord*> DxeCore::OpenEventsOf(const std::string& Owner) const {
  std::vector<const EventRecord*> Out;
  for (const auto& E : Events_)
    if (!E->Closed && E->Owner == Owner) Out.push_back(E.get());
  return Out;
}

}  // namespace emu
