// The emulator's own strictness: what it must refuse, and the core behaviours modules rely on.
#include <gtest/gtest.h>

#include "bus/HostBus.h"
#include "Platform.h"
#include "testing/Expectations.h"
#include "Protocol/DriverBinding.h"
#include "core/Defect.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using emu::Platform;

EFI_BOOT_SERVICES* Bs(Platform& P) { return P.Dxe().BootServices(); }

// Notification functions that break the rule for ExitBootServices: no memory may change hands.
EFI_BOOT_SERVICES* ExitServices;
// A notification gets only its event and context, so the boot services come from ExitServices,
// which must be set before the event is signalled.
VOID EFIAPI AllocatesOnExit(EFI_EVENT, VOID*) {
  void* B = nullptr;
  ExitServices->AllocatePool(EfiBootServicesData, 8, &B);
}
VOID EFIAPI ClosesItselfOnExit(EFI_EVENT Event, VOID*) { ExitServices->CloseEvent(Event); }

// Each case is one misuse and a piece of the message it has to raise. Setup calls inside a case
// must succeed, since a defect raised earlier would carry another message.
TEST(EmulatorStrictness, MisuseIsADefectWithAClearMessage) {
  struct Case {
    const char* Name;
    const char* Message;
    std::function<void(Platform&)> Misuse;
  };
  const std::vector<Case> Cases = {
      {"double free", "freed 0x", [](Platform& P) {
         void* B = nullptr;
         Bs(P)->AllocatePool(EfiBootServicesData, 8, &B);
         Bs(P)->FreePool(B);
         // The first release is proper; the second names a block that is no longer live.
         Bs(P)->FreePool(B);
       }},
      {"foreign free", "never allocated", [](Platform& P) {
         // Static, so the address is that of a real object that outlives the call and came from no
         // pool.
         static int NotFromPool;
         Bs(P)->FreePool(&NotFromPool);
       }},
      {"unmodelled register", "unmodelled MMIO 0xFED00000", [](Platform&) {
         // The first argument selects the space, 0 for MMIO and 1 for I/O. No register was added
         // here, so there is nothing to answer the read.
         HostBusRead(0, 0xFED00000, 32);
       }},
      {"wrong width", "a 32-bit register", [](Platform& P) {
         P.Bus().AddRegister(emu::BusSpace::Io, 0xB2, 32, "Port", 0);
         // The register exists and the address is right; only the width, 8 against 32, is wrong.
         HostBusRead(1, 0xB2, 8);
       }},
      {"read-only register written", "a read-only register", [](Platform& P) {
         P.Bus().AddRegister(emu::BusSpace::Mmio, 0xFE001020, 32, "Status", 0x4000, emu::RegisterKind::ReadOnly);
         // Writes the value the register already holds: the write itself is the defect, whether or
         // not it would change anything.
         HostBusWrite(0, 0xFE001020, 32, 0x4000);
       }},
      {"TPL lowered by RaiseTPL", "to the lower", [](Platform& P) {
         Bs(P)->RaiseTPL(TPL_NOTIFY);
         // TPL_CALLBACK is 8 and the current level is 16. Going down is the work of RestoreTPL.
         Bs(P)->RaiseTPL(TPL_CALLBACK);
       }},
      {"pool at TPL_HIGH_LEVEL", "at TPL 31", [](Platform& P) {
         // TPL_HIGH_LEVEL is the 31 in the expected message.
         Bs(P)->RaiseTPL(TPL_HIGH_LEVEL);
         void* B;
         Bs(P)->AllocatePool(EfiBootServicesData, 8, &B);
       }},
      {"closed event signalled", "after closing it", [](Platform& P) {
         EFI_EVENT E;
         // Type 0 has no notification function, so signalling the event could have no other effect
         // that hides the misuse.
         Bs(P)->CreateEvent(0, 0, nullptr, nullptr, &E);
         Bs(P)->CloseEvent(E);
         Bs(P)->SignalEvent(E);
       }},
      {"pool in an ExitBootServices notification", "AllocatePool in an ExitBootServices notification",
       [](Platform& P) {
         // Set before ExitBootServices, which runs the notification that uses it. The next case
         // sets it again, because each case has its own platform.
         ExitServices = Bs(P);
         EFI_EVENT E;
         Bs(P)->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, AllocatesOnExit, nullptr, &E);
         Bs(P)->ExitBootServices(nullptr, 0);
       }},
      {"event closed in an ExitBootServices notification", "CloseEvent in an ExitBootServices notification",
       [](Platform& P) {
         ExitServices = Bs(P);
         EFI_EVENT E;
         Bs(P)->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, ClosesItselfOnExit, nullptr, &E);
         Bs(P)->ExitBootServices(nullptr, 0);
       }},
      {"boot service after ExitBootServices", "after ExitBootServices", [](Platform& P) {
         // This first exit has to go through, or the call after it would still be an ordinary one.
         Bs(P)->ExitBootServices(nullptr, 0);
         void* I;
         Bs(P)->LocateProtocol(&gEfiLoadedImageProtocolGuid, nullptr, &I);
       }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new platform for each case: some leave the TPL raised, a block released twice or boot
    // services ended. The scope then says which module the calls belong to.
    Platform P;
    Platform::Scope S(P, "Probe");
    emu::testing::ExpectDefect([&] { C.Misuse(P); }, C.Message);
  }
}

// Identical reads in a row fold into one record that counts them: a read by another module, of
// another value, or after anything else was traced starts a record of its own.
TEST(EmulatorBus, RepeatedReadsFoldOnlyWhileNothingElseHappens) {
  Platform P;
  P.Bus().AddRegister(emu::BusSpace::Mmio, 0xFE001020, 32, "Status", 5);
  P.Bus().AddRegister(emu::BusSpace::Mmio, 0xFE001024, 32, "Other", 0);
  // Reads the same register Times times at one width, so that the records can differ only by
  // module, value and what came between.
  auto Read = [](int Times) {
    for (int I = 0; I < Times; ++I) HostBusRead(0, 0xFE001020, 32);
  };
  {
    Platform::Scope A(P, "A");
    Read(3);
    {
      Platform::Scope B(P, "B");
      Read(2);
      // Changes the value without leaving a record of its own. The next read is split off because
      // it returns 6 instead of 5.
      P.Bus().Poke(emu::BusSpace::Mmio, 0xFE001020, 6);
      Read(1);
      // Ends the run even though Status keeps its value: the reads before and after it are both
      // B's and both return 6, yet they make two records.
      HostBusWrite(0, 0xFE001024, 32, 1);
      Read(2);
    }
    // Scope B has ended, so the reads are A's again. The value is still 6, and the change of
    // module alone starts a record.
    Read(1);
  }
  std::vector<std::string> Seen;
  for (const auto& R : P.GetTrace().RegisterAccesses())
    Seen.push_back(R.Module + " " + R.What + " " + std::to_string(R.Value) + " x" + std::to_string(R.Count));
  EXPECT_EQ(Seen, (std::vector<std::string>{"A Status 5 x3", "B Status 5 x2", "B Status 6 x1", "B Other 1 x1",
                                            "B Status 6 x2", "A Status 6 x1"}));
}

TEST(EmulatorPool, TracksOwnerHighWaterMarkAndInjectedFailures) {
  Platform P;
  void *A = nullptr, *B = nullptr, *C = nullptr;
  P.DeclareModule("ModuleA");
  {
    Platform::Scope S(P, "ModuleA");
    ASSERT_EQ(Bs(P)->AllocatePool(EfiBootServicesData, 100, &A), EFI_SUCCESS);
    ASSERT_EQ(Bs(P)->AllocatePool(EfiBootServicesData, 50, &B), EFI_SUCCESS);
    Bs(P)->FreePool(A);
    // The index counts from this call on, not from the platform's start: two allocations have
    // already been made, and 0 means the next one. Only that one fails, as the second attempt
    // shows.
    P.Faults().FailNthOf("AllocatePool", 0);
    EXPECT_EQ(Bs(P)->AllocatePool(EfiBootServicesData, 10, &C), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Bs(P)->AllocatePool(EfiBootServicesData, 10, &C), EFI_SUCCESS);
  }
  // The peak is 100 + 50, reached before A was released. Afterwards 50 and then 60 bytes are in
  // use, and the mark does not follow them down.
  EXPECT_EQ(P.Dxe().BootPool().HighWaterMark(), 150u);
  auto Leaks = P.Leaks("ModuleA");
  // B with 50 bytes and C with 10 are still held; the released A and the failed request are not
  // listed.
  ASSERT_EQ(Leaks.size(), 2u);
  EXPECT_EQ(Leaks[0].Owner, "ModuleA");
  EXPECT_EQ(P.Faults().Failed().size(), 1u);
}

// Fresh pool memory is not zero, and a released block serves the next request of its size
// class, filled again: a module that relies on zeroed or on untouched memory shows it.
TEST(EmulatorPool, FreshBlocksHoldTheFillPatternAndReleasedBlocksAreReused) {
  Platform P;
  Platform::Scope S(P, "Probe");
  // Gives both pools the same two operations, so that one test body can check them alike. The
  // functions refer to P and must not outlive it.
  struct Use {
    const char* Name;
    std::function<void*(size_t)> Allocate;
    std::function<void(void*)> Free;
  };
  const std::vector<Use> Pools = {
      {"boot-services pool",
       [&](size_t Size) {
         void* B = nullptr;
         EXPECT_EQ(Bs(P)->AllocatePool(EfiBootServicesData, Size, &B), EFI_SUCCESS);
         return B;
       },
       [&](void* B) { Bs(P)->FreePool(B); }},
      {"SMRAM pool",
       [&](size_t Size) {
         void* B = nullptr;
         EXPECT_EQ(P.Smm().Smst()->SmmAllocatePool(EfiRuntimeServicesData, Size, &B), EFI_SUCCESS);
         return B;
       },
       [&](void* B) { P.Smm().Smst()->SmmFreePool(B); }},
  };
  auto AllFill = [](const void* B, size_t Size) {
    const auto* Bytes = static_cast<const uint8_t*>(B);
    return std::all_of(Bytes, Bytes + Size, [](uint8_t V) { return V == emu::Pool::FillByte; });
  };
  for (const auto& U : Pools) {
    SCOPED_TRACE(U.Name);
    void* First = U.Allocate(40);
    EXPECT_TRUE(AllFill(First, 40));
    // Overwrites the pattern, so that finding it again after the reuse proves a new fill and not
    // merely untouched memory.
    std::memset(First, 0, 40);
    U.Free(First);
    void* Again = U.Allocate(64);  // the same size class as 40 bytes
    EXPECT_EQ(Again, First);
    // Checks all 64 bytes, not just the 40 that were cleared: the fill has to cover the new
    // request's size.
    EXPECT_TRUE(AllFill(Again, 64)) << "handed out again, the block is filled afresh";
    void* Larger = U.Allocate(65);
    EXPECT_NE(Larger, First);
    EXPECT_TRUE(AllFill(Larger, 65));
    // More than one 4096-byte page, to reach the pool's handling of large requests too.
    void* Page = U.Allocate(5000);
    EXPECT_TRUE(AllFill(Page, 5000));
    // First is left out because it is the same block as Again, and releasing it here would be a
    // double free.
    for (void* B : {Again, Larger, Page}) U.Free(B);
  }
}

// Boot-services pool hands out addresses 8 bytes past a 16-byte boundary, as real DXE pools do
// behind their header: UEFI promises 8-byte alignment and no more. A reused block keeps it.
TEST(EmulatorPool, BootServicesBlocksAreEightModuloSixteen) {
  Platform P;
  Platform::Scope S(P, "Probe");
  // The sizes include 0, which must still yield a block with the same alignment, and 4096 and
  // 5000, which fill a page or more.
  for (size_t Size : {0, 1, 8, 24, 40, 4096, 5000}) {
    SCOPED_TRACE(Size);
    void* B = nullptr;
    ASSERT_EQ(Bs(P)->AllocatePool(EfiBootServicesData, Size, &B), EFI_SUCCESS);
    // An address of this form is a multiple of 8 but never of 16, so code that counts on 16-byte
    // alignment cannot pass by luck.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(B) % 16, 8u);
    std::memset(B, 0x5A, Size);  // every byte asked for is there
    Bs(P)->FreePool(B);
    void* Again = nullptr;
    ASSERT_EQ(Bs(P)->AllocatePool(EfiBootServicesData, Size, &Again), EFI_SUCCESS);
    EXPECT_EQ(Again, B);
    Bs(P)->FreePool(Again);
  }
}

// Collects the names of the notifications in the order they ran.
struct NotifyLog {
  std::vector<std::string> Calls;
  EFI_BOOT_SERVICES* Bs;
  EFI_TPL TplSeen = 0;
};
// Points at a log on the running test's stack. A test that uses NotifyCallback must set it before
// its first event can fire, since the old value refers to a test that has ended.
NotifyLog* Log;
// The context must be a text, as it is turned into a string unchecked; each event is told apart by
// it.
VOID EFIAPI NotifyCallback(EFI_EVENT, VOID* Context) {
  Log->Calls.push_back(static_cast<const char*>(Context));
}

// Notifications run above the caller's TPL, highest first; at or below it they wait for
// RestoreTPL.
TEST(EmulatorEvents, NotificationsRunByTplWhenTheTplDrops) {
  Platform P;
  Platform::Scope S(P, "Probe");
  NotifyLog L{{}, Bs(P)};
  Log = &L;
  EFI_EVENT Callback, Notify;
  ASSERT_EQ(Bs(P)->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyCallback, (void*)"callback", &Callback), 0u);
  ASSERT_EQ(Bs(P)->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NotifyCallback, (void*)"notify", &Notify), 0u);
  // Neither event may run at this level: a notification needs a TPL above the current one, and
  // TPL_NOTIFY is only equal to it.
  EFI_TPL Old = Bs(P)->RaiseTPL(TPL_NOTIFY);
  Bs(P)->SignalEvent(Callback);
  Bs(P)->SignalEvent(Notify);
  EXPECT_TRUE(L.Calls.empty());
  // Both are released at once. Notify runs first though it was signalled second, so the level
  // decides before the order of signalling does.
  Bs(P)->RestoreTPL(Old);
  EXPECT_EQ(L.Calls, (std::vector<std::string>{"notify", "callback"}));
  // A notification at the application level could never interrupt anything, so creating one is
  // refused and the null context is never used.
  EXPECT_EQ(Bs(P)->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, NotifyCallback, nullptr, &Callback),
            EFI_INVALID_PARAMETER);
}

// The members of an event group run by TPL and, within one TPL, newest first, as real cores keep
// their signal list; events signalled one by one run in the order they were signalled.
TEST(EmulatorEvents, GroupMembersAtOneTplRunNewestFirst) {
  Platform P;
  Platform::Scope S(P, "Probe");
  NotifyLog L{{}, Bs(P)};
  Log = &L;
  const EFI_GUID Group = {0x5EC0A1D1, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EFI_EVENT Older, Notify, Newer;
  ASSERT_EQ(Bs(P)->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyCallback, "older", &Group, &Older), 0u);
  ASSERT_EQ(Bs(P)->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NotifyCallback, "notify", &Group, &Notify), 0u);
  ASSERT_EQ(Bs(P)->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyCallback, "newer", &Group, &Newer), 0u);
  const std::vector<std::string> GroupOrder = {"notify", "newer", "older"};
  // Signalling one member signals the whole group. Older is signalled here and still runs last,
  // after the higher level and after the newer event.
  Bs(P)->SignalEvent(Older);
  EXPECT_EQ(L.Calls, GroupOrder);
  L.Calls.clear();
  // The group can also be signalled by its GUID without naming a member, and the order is the
  // same.
  P.Dxe().SignalEventGroup(Group);
  EXPECT_EQ(L.Calls, GroupOrder);

  L.Calls.clear();
  EFI_EVENT First, Second;
  ASSERT_EQ(Bs(P)->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyCallback, (void*)"first", &First), 0u);
  ASSERT_EQ(Bs(P)->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyCallback, (void*)"second", &Second), 0u);
  // Holds both back until they are queued. Without this each would run inside its own SignalEvent
  // and the queue's order would not be seen.
  EFI_TPL Old = Bs(P)->RaiseTPL(TPL_NOTIFY);
  Bs(P)->SignalEvent(Second);
  Bs(P)->SignalEvent(First);
  Bs(P)->RestoreTPL(Old);
  // The events were created first, second and signalled the other way round; the order of
  // signalling is the one that counts.
  EXPECT_EQ(L.Calls, (std::vector<std::string>{"second", "first"}));
}

// LocateHandle by registration hands out one new handle per call, in installation order.
TEST(EmulatorProtocols, RegisterNotifyYieldsOneNewHandlePerCall) {
  Platform P;
  Platform::Scope S(P, "Probe");
  NotifyLog L{{}, Bs(P)};
  Log = &L;
  const EFI_GUID Guid = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EFI_EVENT E;
  void* Key = nullptr;
  ASSERT_EQ(Bs(P)->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyCallback, (void*)"arrived", &E), 0u);
  ASSERT_EQ(Bs(P)->RegisterProtocolNotify(&Guid, E, &Key), 0u);
  // Only the addresses matter: they serve as two distinct interfaces and their values are not
  // used.
  int A, B;
  // A null handle asks InstallProtocolInterface to make a new one, so the two installs end up on
  // two handles.
  EFI_HANDLE Ha = nullptr, Hb = nullptr;
  // Keeps the notification waiting over both installs, so that two arrivals meet a single pending
  // event.
  EFI_TPL Old = Bs(P)->RaiseTPL(TPL_NOTIFY);
  Bs(P)->InstallProtocolInterface(&Ha, &Guid, EFI_NATIVE_INTERFACE, &A);
  Bs(P)->InstallProtocolInterface(&Hb, &Guid, EFI_NATIVE_INTERFACE, &B);
  Bs(P)->RestoreTPL(Old);
  EXPECT_EQ(L.Calls.size(), 1u) << "one signal state, one notification";
  EFI_HANDLE Found[4];
  UINTN Size = sizeof(Found);
  // The key alone selects what is searched for. One notification can stand for several arrivals,
  // so a listener has to repeat this call until it answers EFI_NOT_FOUND.
  ASSERT_EQ(Bs(P)->LocateHandle(ByRegisterNotify, nullptr, Key, &Size, Found), EFI_SUCCESS);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  EXPECT_EQ(Found[0], Ha);
  // Size is both input and output: the call before left the size of one handle in it.
  Size = sizeof(Found);
  ASSERT_EQ(Bs(P)->LocateHandle(ByRegisterNotify, nullptr, Key, &Size, Found), EFI_SUCCESS);
  EXPECT_EQ(Found[0], Hb);
  Size = sizeof(Found);
  EXPECT_EQ(Bs(P)->LocateHandle(ByRegisterNotify, nullptr, Key, &Size, Found), EFI_NOT_FOUND);
  // Asking with no buffer is how a caller learns the size. The search by protocol still finds both
  // handles, although the registration has already handed them out.
  Size = 0;
  EXPECT_EQ(Bs(P)->LocateHandle(ByProtocol, &Guid, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
}

// Exclusive opens take the controller away from the driver that holds it by driver.
struct Binding {
  // Must stay the first member: StopDriver receives a pointer to it and converts that to the whole
  // Binding.
  EFI_DRIVER_BINDING_PROTOCOL Protocol;
  EFI_BOOT_SERVICES* Bs;
  EFI_GUID Guid;
  // What StopDriver returns; an error makes it keep the controller.
  EFI_STATUS StopAnswer;
  int Stops = 0;
};
// Plays the driver's side of a disconnect. On success it must close its open itself, with the same
// agent and controller it was opened with, or the interface would still be held. When it refuses,
// the open stays as it was.
EFI_STATUS EFIAPI StopDriver(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  auto* B = reinterpret_cast<Binding*>(This);
  ++B->Stops;
  if (EFI_ERROR(B->StopAnswer)) return B->StopAnswer;
  return B->Bs->CloseProtocol(Controller, &B->Guid, B->Protocol.DriverBindingHandle, Controller);
}

TEST(EmulatorProtocols, ExclusiveOpenDisconnectsTheManagingDriver) {
  for (EFI_STATUS StopAnswer : {EFI_SUCCESS, EFI_ACCESS_DENIED}) {
    Platform P;
    Platform::Scope S(P, "Probe");
    const EFI_GUID Guid = {0xABCDEF01, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    int Iface;
    EFI_HANDLE Controller = nullptr, DriverHandle = nullptr, Agent = nullptr;
    Bs(P)->InstallProtocolInterface(&Controller, &Guid, EFI_NATIVE_INTERFACE, &Iface);
    // Supported and Start are null, so the core may call only Stop on this driver.
    Binding B{{nullptr, nullptr, StopDriver, 1, nullptr, nullptr}, Bs(P), Guid, StopAnswer};
    Bs(P)->InstallProtocolInterface(&DriverHandle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &B.Protocol);
    // The handle exists only after the install above, and StopDriver needs it to name the agent
    // whose open it closes.
    B.Protocol.DriverBindingHandle = DriverHandle;
    // Gives the second agent a handle of its own; the interface behind it is only a placeholder
    // and is not read.
    Bs(P)->InstallProtocolInterface(&Agent, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &Iface);
    void* Out;
    ASSERT_EQ(Bs(P)->OpenProtocol(Controller, &Guid, &Out, DriverHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER), 0u);
    // A plain open by driver is refused and does not disturb the holder: the single stop counted
    // below belongs to the exclusive open.
    EXPECT_EQ(Bs(P)->OpenProtocol(Controller, &Guid, &Out, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_ACCESS_DENIED);
    // Adding the exclusive attribute makes the core ask the holder to let go. The open succeeds
    // only if the driver does; its refusal reaches the caller as EFI_ACCESS_DENIED.
    EFI_STATUS Status = Bs(P)->OpenProtocol(Controller, &Guid, &Out, Agent, Controller,
                                            EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
    EXPECT_EQ(B.Stops, 1);
    EXPECT_EQ(Status, StopAnswer == EFI_SUCCESS ? EFI_SUCCESS : EFI_ACCESS_DENIED);
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Info;
    UINTN Count;
    ASSERT_EQ(Bs(P)->OpenProtocolInformation(Controller, &Guid, &Info, &Count), EFI_SUCCESS);
    ASSERT_EQ(Count, 1u);
    // Exactly one open is left either way: the new agent's after a successful stop, or the
    // driver's own, unchanged, after a refusal.
    EXPECT_EQ(Info[0].AgentHandle, StopAnswer == EFI_SUCCESS ? Agent : DriverHandle);
    // The list is a pool block that the caller owns.
    Bs(P)->FreePool(Info);
  }
}

// HandleProtocol is OpenProtocol BY_HANDLE_PROTOCOL by the core itself: the open is listed, ahead
// of a driver's later BY_DRIVER open, and counted on each call. A reinstall closes such opens but
// is refused while a driver holds the interface.
TEST(EmulatorProtocols, HandleProtocolLeavesTheCoresOpenRecord) {
  Platform P;
  Platform::Scope S(P, "Probe");
  const EFI_GUID Guid = {0x0B1E0B1E, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  int Iface, AgentImage;
  EFI_HANDLE Controller = nullptr, Agent = nullptr;
  ASSERT_EQ(Bs(P)->InstallProtocolInterface(&Controller, &Guid, EFI_NATIVE_INTERFACE, &Iface), EFI_SUCCESS);
  ASSERT_EQ(Bs(P)->InstallProtocolInterface(&Agent, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &AgentImage),
            EFI_SUCCESS);
  void* Out = nullptr;
  // Takes a copy of the open list and then releases the core's block, so the result stays valid
  // while later calls change the opens.
  auto Opens = [&] {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Info = nullptr;
    UINTN Count = 0;
    EXPECT_EQ(Bs(P)->OpenProtocolInformation(Controller, &Guid, &Info, &Count), EFI_SUCCESS);
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Out(Info, Info + Count);
    Bs(P)->FreePool(Info);
    return Out;
  };
  ASSERT_EQ(Bs(P)->HandleProtocol(Controller, &Guid, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, &Iface);
  EXPECT_EQ(Opens().size(), 1u);
  // Old and new interface are the same pointer; it still counts as a reinstall and closes the
  // open.
  EXPECT_EQ(Bs(P)->ReinstallProtocolInterface(Controller, &Guid, &Iface, &Iface), EFI_SUCCESS);
  EXPECT_TRUE(Opens().empty()) << "the reinstall closes what HandleProtocol opened";

  ASSERT_EQ(Bs(P)->HandleProtocol(Controller, &Guid, &Out), EFI_SUCCESS);
  ASSERT_EQ(Bs(P)->OpenProtocol(Controller, &Guid, &Out, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  // The second call comes after the driver's open, yet it adds to the core's existing entry. The
  // list keeps two entries, the core's first, with a count of 2.
  ASSERT_EQ(Bs(P)->HandleProtocol(Controller, &Guid, &Out), EFI_SUCCESS);
  auto Listed = Opens();
  ASSERT_EQ(Listed.size(), 2u);
  EXPECT_EQ(Listed[0].AgentHandle, P.Dxe().ImageHandle());
  // HandleProtocol has no controller argument, so the entry names none.
  EXPECT_EQ(Listed[0].ControllerHandle, nullptr);
  EXPECT_EQ(Listed[0].Attributes, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  EXPECT_EQ(Listed[0].OpenCount, 2u);
  EXPECT_EQ(Listed[1].AgentHandle, Agent);
  EXPECT_EQ(Listed[1].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // The driver's open is what blocks this; the same call succeeded above when only the core had
  // the interface open.
  EXPECT_EQ(Bs(P)->ReinstallProtocolInterface(Controller, &Guid, &Iface, &Iface), EFI_ACCESS_DENIED);
  // The agent is a real image handle of the core's.
  EXPECT_EQ(Bs(P)->HandleProtocol(P.Dxe().ImageHandle(), &gEfiLoadedImageProtocolGuid, &Out), EFI_SUCCESS);
}

// LocateHandle ByProtocol, LocateProtocol and a new registration follow the order in which the
// protocol was installed, not the order in which the handles were made; a reinstall moves an
// interface last.
TEST(EmulatorProtocols, ByProtocolFollowsInstallationOrder) {
  Platform P;
  Platform::Scope S(P, "Probe");
  const EFI_GUID Guid = {0x0D0E0F10, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const EFI_GUID Other = {0x0D0E0F11, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  int OnOlder, OnNewer, Unrelated;
  EFI_HANDLE Older = nullptr, Newer = nullptr;
  // Makes the Older handle with an unrelated protocol, so that it exists before Newer but receives
  // Guid after it.
  ASSERT_EQ(Bs(P)->InstallProtocolInterface(&Older, &Other, EFI_NATIVE_INTERFACE, &Unrelated), EFI_SUCCESS);
  ASSERT_EQ(Bs(P)->InstallProtocolInterface(&Newer, &Guid, EFI_NATIVE_INTERFACE, &OnNewer), EFI_SUCCESS);
  ASSERT_EQ(Bs(P)->InstallProtocolInterface(&Older, &Guid, EFI_NATIVE_INTERFACE, &OnOlder), EFI_SUCCESS);
  // The buffer holds exactly two handles and the size is checked, so a missing or an extra handle
  // fails here as well as in the comparison.
  auto Located = [&] {
    EFI_HANDLE Found[2] = {};
    UINTN Size = sizeof(Found);
    EXPECT_EQ(Bs(P)->LocateHandle(ByProtocol, &Guid, nullptr, &Size, Found), EFI_SUCCESS);
    EXPECT_EQ(Size, sizeof(Found));
    return std::vector<EFI_HANDLE>(Found, Found + 2);
  };
  auto First = [&] {
    void* I = nullptr;
    EXPECT_EQ(Bs(P)->LocateProtocol(&Guid, nullptr, &I), EFI_SUCCESS);
    return I;
  };
  // Newer got the protocol first, so it leads although its handle was made second.
  EXPECT_EQ(Located(), (std::vector<EFI_HANDLE>{Newer, Older}));
  EXPECT_EQ(First(), &OnNewer);
  // Nothing changes but the position: the same interface is taken out and put back at the end.
  ASSERT_EQ(Bs(P)->ReinstallProtocolInterface(Newer, &Guid, &OnNewer, &OnNewer), EFI_SUCCESS);
  EXPECT_EQ(Located(), (std::vector<EFI_HANDLE>{Older, Newer}));
  EXPECT_EQ(First(), &OnOlder);

  NotifyLog L{{}, Bs(P)};
  Log = &L;
  EFI_EVENT E;
  void* Key = nullptr;
  // Registration needs an event, but the handles are fetched directly below and the test does not
  // wait for it to run.
  ASSERT_EQ(Bs(P)->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyCallback, (void*)"arrived", &E), 0u);
  ASSERT_EQ(Bs(P)->RegisterProtocolNotify(&Guid, E, &Key), 0u);
  // The registration comes after both installs and still hands out the handles already there, in
  // the order the reinstall left: Older, then Newer.
  for (EFI_HANDLE Expected : {Older, Newer}) {
    EFI_HANDLE Found = nullptr;
    UINTN Size = sizeof(Found);
    ASSERT_EQ(Bs(P)->LocateHandle(ByRegisterNotify, nullptr, Key, &Size, &Found), EFI_SUCCESS);
    EXPECT_EQ(Found, Expected);
  }
}

TEST(EmulatorVariables, GetVariableReportsSizeAndMissingVariables) {
  Platform P;
  Platform::Scope S(P, "Probe");
  const EFI_GUID Guid = {0x42780DD5, 0x9A7D, 0x404C, {0x80, 0xE4, 0x7F, 0x70, 0x94, 0x36, 0x03, 0x94}};
  P.Dxe().SetVariable(u"SADS", Guid, {0x00, 0x01, 0x02});
  uint8_t Buffer[2];
  UINTN Size = sizeof(Buffer);
  auto* Rt = P.Dxe().RuntimeServices();
  // Two bytes are offered for a three-byte variable. The call fails and Size then says how many
  // are needed. The attributes are optional, hence the null.
  EXPECT_EQ(Rt->GetVariable(u"SADS", &Guid, nullptr, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 3u);
  Size = 3;
  uint8_t Big[3];
  EXPECT_EQ(Rt->GetVariable(u"SADS", &Guid, nullptr, &Size, Big), EFI_SUCCESS);
  EXPECT_EQ(Big[2], 2);
  // The GUID is the same and only the name differs, so both have to match for a variable to be
  // found.
  EXPECT_EQ(Rt->GetVariable(u"Setup", &Guid, nullptr, &Size, Big), EFI_NOT_FOUND);
}

}  // namespace

namespace {

// Every load is a fresh image: two loads of one driver keep separate globals, so each installs
// its own interface record.
TEST(EmulatorLoader, EachLoadStartsFromFreshGlobals) {
  const EFI_GUID RelayGuid = {0x17DA10B0, 0x71CA, 0x4A5E, {0xA9, 0xB8, 0xCB, 0x55, 0xA5, 0x89, 0x40, 0x8A}};
  Platform P;
  auto& First = P.LoadDxeImage("RecordRelayDxe");
  // First is used after this second load, so the reference to it must stay valid when another
  // image is loaded.
  auto& Second = P.LoadDxeImage("RecordRelayDxe");
  ASSERT_EQ(P.StartDxeImage(First), EFI_SUCCESS);
  ASSERT_EQ(P.StartDxeImage(Second), EFI_SUCCESS);
  auto Handles = P.Dxe().HandlesWith(RelayGuid);
  ASSERT_EQ(Handles.size(), 2u);
  void* A = P.Dxe().InterfaceOn(Handles[0], RelayGuid);
  void* B = P.Dxe().InterfaceOn(Handles[1], RelayGuid);
  EXPECT_NE(A, B);
  // Each record lies inside the image that installed it, which ties the first handle to the first
  // driver started and shows that no global is shared.
  EXPECT_TRUE(P.ImageContaining(A) == &First && P.ImageContaining(B) == &Second);
}

}  // namespace

namespace {

// The variadic services read their pairs through the firmware calling convention and roll back
// what they did when one pair fails.
TEST(EmulatorProtocols, MultipleInterfacesInstallTogetherOrNotAtAll) {
  Platform P;
  Platform::Scope S(P, "Probe");
  const EFI_GUID G1 = {1, 1, 1, {1}}, G2 = {2, 2, 2, {2}};
  int A, B;
  EFI_HANDLE H = nullptr;
  // The pairs end at the null pointer, which must be there because the service has no other way to
  // know their number. The null handle is created once and receives both protocols.
  ASSERT_EQ(Bs(P)->InstallMultipleProtocolInterfaces(&H, &G1, &A, &G2, &B, nullptr), EFI_SUCCESS);
  EXPECT_EQ(P.Dxe().InterfaceOn(H, G1), &A);
  EXPECT_EQ(P.Dxe().InterfaceOn(H, G2), &B);
  EFI_HANDLE Other = nullptr;
  // Puts G2 on the handle in advance, so that the next call gets through its first pair and fails
  // on the second: a handle cannot carry one protocol twice.
  ASSERT_EQ(Bs(P)->InstallProtocolInterface(&Other, &G2, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);
  EXPECT_EQ(Bs(P)->InstallMultipleProtocolInterfaces(&Other, &G1, &A, &G2, &B, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P.Dxe().InterfaceOn(Other, G1), nullptr) << "the first pair is rolled back";
  ASSERT_EQ(Bs(P)->UninstallMultipleProtocolInterfaces(H, &G1, &A, &G2, &B, nullptr), EFI_SUCCESS);
  // No handle is left with G1, neither H after the uninstall nor Other, where the rollback had to
  // remove it.
  EXPECT_TRUE(P.Dxe().HandlesWith(G1).empty());
}

}  // namespace
