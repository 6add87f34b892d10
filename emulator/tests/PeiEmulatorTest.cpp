// The PEI core and the hub models: the behaviours PEI modules rely on, and the misuse they refuse.
#include <gtest/gtest.h>

#include <functional>

#include "bus/HostBus.h"
#include "Platform.h"
#include "core/Defect.h"
#include "testing/Expectations.h"
#include "hub/Hub.h"

namespace {

using emu::Platform;

// Drives the emulated PEI services table with the calls a PEI module makes, then the hub register
// models through the host bus. PPI notifications end in one shared list, which each PEI fixture
// empties before its test starts. Ordinary behaviour is checked by status codes and returned
// pointers. Misuse is checked by tables of cases, each run on its own platform, where the call has
// to throw a Defect whose text contains the given fragment.
constexpr EFI_GUID GuidA = {0xA, 0, 0, {0}}, GuidB = {0xB, 0, 0, {0}}, GuidC = {0xC, 0, 0, {0}};

struct Seen {
  EFI_GUID Guid;
  void* Ppi;
};
// Global because the notification callback is a plain function with no context argument, so it has
// no other way to hand its findings to the test.
std::vector<Seen> Notified;

// Copies the GUID out of the descriptor, so an entry stays readable after the descriptor, often a
// local of the test, is gone.
EFI_STATUS EFIAPI Record(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, VOID* Ppi) {
  Notified.push_back({*Descriptor->Guid, Ppi});
  return EFI_SUCCESS;
}

// Member order matters: the scope refers to the platform, so it must be built after it and
// destroyed before it. Calls made through Services count as made by module Probe for as long as
// the bench lives.
struct PeiBench {
  Platform P;
  Platform::Scope S{P, "Probe"};
  const EFI_PEI_SERVICES** Services = P.Pei().Services();
  PeiBench() {
    P.DeclareModule("Probe");
    // The list outlives a single test in the same process, so entries of an earlier test would
    // upset the counts.
    Notified.clear();
  }
};

TEST(EmulatorPeiCore, NotifyRunsAtOnceForAnInstalledPpiAndLaterOnInstallation) {
  PeiBench B;
  int PpiA = 1, PpiB = 2, PpiC = 3;
  const EFI_PEI_PPI_DESCRIPTOR InstallA = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidA, &PpiA};
  ASSERT_EQ((*B.Services)->InstallPpi(B.Services, &InstallA), EFI_SUCCESS);
  // The third entry lies beyond the terminate flag and must not be registered.
  const EFI_PEI_NOTIFY_DESCRIPTOR Notifies[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA, Record},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidB, Record},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidC, Record},
  };
  // GuidA is already installed, so its callback runs inside this call; GuidB is only registered.
  // That gives exactly one entry, with PpiA.
  ASSERT_EQ((*B.Services)->NotifyPpi(B.Services, Notifies), EFI_SUCCESS);
  ASSERT_EQ(Notified.size(), 1u);
  EXPECT_EQ(Notified[0].Ppi, &PpiA);
  // GuidC goes in ahead of GuidB. Had the entry behind the terminate flag been registered, the
  // list would hold three entries and PpiC would come before PpiB.
  const EFI_PEI_PPI_DESCRIPTOR InstallBC[] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &GuidC, &PpiC},
                                              {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidB, &PpiB}};
  ASSERT_EQ((*B.Services)->InstallPpi(B.Services, InstallBC), EFI_SUCCESS);
  ASSERT_EQ(Notified.size(), 2u);
  EXPECT_EQ(Notified[1].Ppi, &PpiB);
}

// ReInstallPpi puts the new descriptor in the old one's place (same instance number) and announces
// it; an old descriptor that is not installed is refused and changes nothing.
TEST(EmulatorPeiCore, ReInstallReplacesInPlaceAndNotifies) {
  PeiBench B;
  int First = 1, Second = 2, Replacement = 3;
  const EFI_PEI_PPI_DESCRIPTOR One = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidA, &First};
  const EFI_PEI_PPI_DESCRIPTOR Two = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidA, &Second};
  const EFI_PEI_PPI_DESCRIPTOR New = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidA,
                                      &Replacement};
  // Installation order gives the instance numbers: One becomes instance 0 of GuidA and Two
  // instance 1.
  ASSERT_EQ((*B.Services)->InstallPpi(B.Services, &One), EFI_SUCCESS);
  ASSERT_EQ((*B.Services)->InstallPpi(B.Services, &Two), EFI_SUCCESS);
  const EFI_PEI_NOTIFY_DESCRIPTOR Watch = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                           &GuidA, Record};
  ASSERT_EQ((*B.Services)->NotifyPpi(B.Services, &Watch), EFI_SUCCESS);
  // Registering the watch already reports what is installed under GuidA. Those entries are dropped
  // so that the counts below cover the reinstall alone.
  Notified.clear();
  // The old descriptor comes first, the new one second. Here they are swapped: New was never
  // installed, so the call must fail without a notification.
  EXPECT_EQ((*B.Services)->ReInstallPpi(B.Services, &New, &One), EFI_NOT_FOUND);
  EXPECT_TRUE(Notified.empty());
  ASSERT_EQ((*B.Services)->ReInstallPpi(B.Services, &One, &New), EFI_SUCCESS);
  ASSERT_EQ(Notified.size(), 1u);
  EXPECT_EQ(Notified[0].Ppi, &Replacement);
  void* Ppi = nullptr;
  // Instance 0 is now the replacement, instance 1 is still Second and there is no instance 2.
  // Removing the old descriptor and appending the new one would have given Second, Replacement
  // instead.
  ASSERT_EQ((*B.Services)->LocatePpi(B.Services, &GuidA, 0, nullptr, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Ppi, &Replacement);
  ASSERT_EQ((*B.Services)->LocatePpi(B.Services, &GuidA, 1, nullptr, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Ppi, &Second);
  EXPECT_EQ((*B.Services)->LocatePpi(B.Services, &GuidA, 2, nullptr, &Ppi), EFI_NOT_FOUND);
}

// HOBs go in front of the end-of-list HOB, in order, and the list start never moves.
TEST(EmulatorPeiCore, CreateHobAppendsBeforeTheEndOfTheList) {
  PeiBench B;
  VOID* List = nullptr;
  ASSERT_EQ((*B.Services)->GetHobList(B.Services, &List), EFI_SUCCESS);
  VOID *First = nullptr, *Second = nullptr, *Odd = nullptr;
  // Lengths 32 and 48 are multiples of 8 and are accepted; 20 is not and is refused rather than
  // rounded up.
  ASSERT_EQ((*B.Services)->CreateHob(B.Services, EFI_HOB_TYPE_GUID_EXTENSION, 32, &First), EFI_SUCCESS);
  ASSERT_EQ((*B.Services)->CreateHob(B.Services, EFI_HOB_TYPE_GUID_EXTENSION, 48, &Second), EFI_SUCCESS);
  EXPECT_EQ((*B.Services)->CreateHob(B.Services, EFI_HOB_TYPE_GUID_EXTENSION, 20, &Odd), EFI_INVALID_PARAMETER);
  // Before the first HOB is made the list holds nothing but its end marker, so the first HOB takes
  // the address where the list starts.
  EXPECT_EQ(First, List);
  auto* Bytes = static_cast<UINT8*>(List);
  EXPECT_EQ(Second, Bytes + 32);
  // 32 + 48 = 80, so the end marker must sit at offset 80. It would lie further on if the refused
  // request for 20 bytes had taken any room.
  auto* End = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Bytes + 80);
  EXPECT_EQ(End->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(static_cast<EFI_HOB_GENERIC_HEADER*>(Second)->HobLength, 48);
  VOID* Again = nullptr;
  (*B.Services)->GetHobList(B.Services, &Again);
  EXPECT_EQ(Again, List);
}

// Two descriptors of one list share a GUID and are told apart by the instance number, counted from
// 0. Lists whose flags name the wrong kind of descriptor are refused whole.
TEST(EmulatorPeiCore, LocateByInstanceAndRefuseBadDescriptors) {
  PeiBench B;
  int First = 1, Second = 2;
  const EFI_PEI_PPI_DESCRIPTOR Two[] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &GuidA, &First},
                                        {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidA, &Second}};
  ASSERT_EQ((*B.Services)->InstallPpi(B.Services, Two), EFI_SUCCESS);
  void* Ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* Descriptor = nullptr;
  EXPECT_EQ((*B.Services)->LocatePpi(B.Services, &GuidA, 1, &Descriptor, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Ppi, &Second);
  // The service returns the address of the caller's own descriptor, not of a copy, so an installed
  // descriptor must stay in place as long as it can be located.
  EXPECT_EQ(Descriptor, &Two[1]);
  EXPECT_EQ((*B.Services)->LocatePpi(B.Services, &GuidA, 2, nullptr, &Ppi), EFI_NOT_FOUND);
  EXPECT_EQ((*B.Services)->LocatePpi(B.Services, &GuidB, 0, nullptr, &Ppi), EFI_NOT_FOUND);

  // A notify flag in a PPI list and a PPI flag in a notify list are both invalid, even though each
  // list is properly terminated.
  const EFI_PEI_PPI_DESCRIPTOR NotAPpi = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidB, &First};
  EXPECT_EQ((*B.Services)->InstallPpi(B.Services, &NotAPpi), EFI_INVALID_PARAMETER);
  const EFI_PEI_NOTIFY_DESCRIPTOR NotANotify = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidB, Record};
  EXPECT_EQ((*B.Services)->NotifyPpi(B.Services, &NotANotify), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(B.P.Pei().Notifies().empty());

  // The count starts when the fault is armed: three lookups have gone before, yet index 0 hits the
  // next one. Instance 0 of GuidA is installed, so the failure can come from the injected fault
  // alone.
  B.P.Faults().FailNthOf("LocatePpi", 0);
  EXPECT_EQ((*B.Services)->LocatePpi(B.Services, &GuidA, 0, nullptr, &Ppi), EFI_NOT_FOUND);
}

// The variable is written on the DXE side and read through the PEI PPI, so both phases must see
// the same store. The PCD token has to be defined before it is used; an unknown one is a defect.
TEST(EmulatorPeiCore, VariableAndPcdPpis) {
  PeiBench B;
  B.P.Pei().InstallVariablePpi();
  B.P.Pei().InstallPcdPpi();
  B.P.Pei().DefineBool(0xE0, true);
  B.P.Dxe().SetVariable(u"Setup", GuidA, {1, 2, 3});
  void* Found = nullptr;
  ASSERT_EQ((*B.Services)->LocatePpi(B.Services, &gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, &Found), EFI_SUCCESS);
  auto* Variables = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(Found);
  uint8_t Data[4] = {};
  // Two bytes are too few for the three stored. The call fails but writes the needed size, 3, back
  // into Size.
  UINTN Size = 2;
  EXPECT_EQ(Variables->GetVariable(Variables, u"Setup", &GuidA, nullptr, &Size, Data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 3u);
  // Size is both input and output: it goes in as the capacity, 4, and comes back as the length of
  // the data, 3. It must be set again before each call that relies on the capacity.
  Size = sizeof(Data);
  EXPECT_EQ(Variables->GetVariable(Variables, u"Setup", &GuidA, nullptr, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(Size, 3u);
  EXPECT_EQ(Data[2], 3);
  // A variable is identified by name and GUID together, so the same name under GuidB is not found.
  EXPECT_EQ(Variables->GetVariable(Variables, u"Setup", &GuidB, nullptr, &Size, Data), EFI_NOT_FOUND);

  ASSERT_EQ((*B.Services)->LocatePpi(B.Services, &gPcdPpiGuid, 0, nullptr, &Found), EFI_SUCCESS);
  auto* Pcd = static_cast<PCD_PPI*>(Found);
  EXPECT_EQ(Pcd->GetBool(0xE0), TRUE);
  EXPECT_EQ(Pcd->SetBool(0xE0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Pcd->GetBool(0xE0), FALSE);
}

TEST(EmulatorPeiCore, MisuseIsADefect) {
  struct Case {
    const char* Name;
    const char* Message;
    std::function<void(Platform&, const EFI_PEI_SERVICES**)> Misuse;
  };
  const std::vector<Case> Cases = {
      {"list without terminate flag", "without a terminate flag", [](Platform&, const EFI_PEI_SERVICES** S) {
         static int Ppi;
         // None of the 100 entries carries the terminate flag, so the walk over the list has to
         // give up before it reaches the end of the vector. The static storage keeps the entries
         // valid after the lambda returns.
         static std::vector<EFI_PEI_PPI_DESCRIPTOR> Endless(100, {EFI_PEI_PPI_DESCRIPTOR_PPI, &GuidA, &Ppi});
         (*S)->InstallPpi(S, Endless.data());
       }},
      {"foreign services pointer", "foreign PEI services", [](Platform&, const EFI_PEI_SERVICES** S) {
         // The copy has the same contents at another address, and the call itself goes through the
         // genuine table. What is checked is therefore the identity of the pointer passed, not
         // what it points to.
         EFI_PEI_SERVICES Copy = **S;
         const EFI_PEI_SERVICES* Other = &Copy;
         void* Ppi;
         (*S)->LocatePpi(&Other, &GuidA, 0, nullptr, &Ppi);
       }},
      {"unmodelled service", "does not model", [](Platform&, const EFI_PEI_SERVICES** S) {
         EFI_BOOT_MODE Mode;
         (*S)->GetBootMode(S, &Mode);
       }},
      {"PCD token not in the database", "not in the PCD database", [](Platform& P, const EFI_PEI_SERVICES**) {
         P.Pei().GetBool(0x1234);
       }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Built anew for each case, so a half-finished misuse cannot affect the next one, and outside
    // the try block, so the platform is still alive while the defect is handled.
    PeiBench B;
    try {
      C.Misuse(B.P, B.Services);
      ADD_FAILURE() << "no defect reported";
    } catch (const emu::Defect& D) {
      EXPECT_NE(std::string(D.what()).find(C.Message), std::string::npos) << D.what();
    }
  }
}

// A PEI module runs in place from flash: a store into its own image is a defect, whether its entry
// point or a notification made it.
TEST(EmulatorPeiCore, StoreIntoAPeiModulesOwnImageIsADefect) {
  for (bool FromEntry : {true, false}) {
    SCOPED_TRACE(FromEntry ? "from the entry point" : "from a notification");
    Platform P;
    // With the stall PPI present the module finds it and stores from its entry point. Without it
    // the module only registers a notification, and the store happens when the PPI is installed
    // below.
    if (FromEntry) P.Pei().InstallStallPpi();
    // Both calls belong inside the lambda, because the defect surfaces in a different one on each
    // pass. The expected text stops before the offset, which depends on how the module was built.
    emu::testing::ExpectDefect(
        [&] {
          P.RunPeim("GlobalStorePei", P.Pei());
          if (!FromEntry) P.Pei().InstallStallPpi();
        },
        "GlobalStorePei stored into its own image at offset");
  }
}

// A whole message as the engine wants it: every register written for it, then the start bit.
void LoadAndStart(uint32_t Address, uint32_t Data) {
  // The address carries the port in its top byte and the register in its low 16 bits: 0x6B001234
  // is register 0x1234 of port 0x6B. Bits 23:16 must be zero.
  HostBusWrite(0, 0xE00F90D0, 32, Address);
  HostBusWrite(0, 0xE00F90DC, 32, 0);
  HostBusWrite(0, 0xE00F90D8, 16, 0x1300);
  HostBusWrite(0, 0xE00F90DA, 16, 0xF000);
  HostBusWrite(0, 0xE00F90D4, 32, Data);
  // The same value as the earlier status write with bit 0 added. This write sets the message off,
  // so it must come last.
  HostBusWrite(0, 0xE00F90D8, 16, 0x1301);
}

// Each hub model answers only its own registers, at their widths; an absent PCI function answers
// only the reads a present one would take; the message engine checks what it is given; read-only
// registers refuse writes.
TEST(EmulatorHub, AccessesOutsideTheModelsAreDefects) {
  struct Case {
    const char* Name;
    const char* Message;
    std::function<void(emu::Hub&)> Misuse;
    // Defaults for the hub's configuration; a row names these two only when its case needs another
    // hub.
    uint16_t DeviceId = 0xA305;
    bool SidebandAnswers = true;
  };
  // PCI addresses are 0xE0000000 plus device << 15, function << 12 and the register. 0xE00D805A is
  // thus device 27, function 0, register 0x5A. In the sideband window, 0xFD6B008C is register 0x8C
  // of port 0x6B, the one a message addresses as 0x6B00008C.
  const std::vector<Case> Cases = {
      {"unmodelled register of a present function", "unmodelled MMIO 0xE00F8010", [](emu::Hub&) { HostBusRead(0, 0xE00F8010, 32); }},
      {"function outside the hub", "unmodelled MMIO 0xE0010000", [](emu::Hub&) { HostBusRead(0, 0xE0010000, 16); }},
      {"config register at the wrong width", "a 16-bit register", [](emu::Hub&) { HostBusRead(0, 0xE00F8002, 32); }},
      {"sideband register nobody has", "unmodelled MMIO 0xFD6B0FF0", [](emu::Hub&) { HostBusRead(0, 0xFD6B0FF0, 32); }},
      {"16-bit window access", "32-bit accesses", [](emu::Hub&) { HostBusRead(0, 0xFD6B0034, 16); }},
      {"lock written through the window", "only sideband messages", [](emu::Hub&) { HostBusWrite(0, 0xFD6B008C, 32, 0); }},
      {"ownership written", "read-only", [](emu::Hub&) { HostBusWrite(0, 0xFD6B0034, 32, 0); }},
      {"controller map written", "read-only register", [](emu::Hub&) { HostBusWrite(0, 0xFD800000, 32, 0); }},
      {"message to a register nobody has", "unmodelled register 0x1234 of port 0x6B",
       [](emu::Hub&) { LoadAndStart(0x6B001234, 0); }},
      {"other register of an absent function", "absent PCI 0:1:0", [](emu::Hub&) { HostBusRead(0, 0xE0008010, 32); }},
      {"identifier of an absent function at another width", "absent PCI 0:1:0",
       [](emu::Hub&) { HostBusRead(0, 0xE0008000, 32); }},
      {"write to an absent function", "absent PCI 0:1:0", [](emu::Hub&) { HostBusWrite(0, 0xE0008004, 16, 6); }},
      {"function no controller names read like a root port", "absent PCI 0:27:0",
       [](emu::Hub&) { HostBusRead(0, 0xE00D805A, 16); }, 0x9D84},
      {"message registers of a sideband device that does not answer", "does not answer",
       [](emu::Hub&) { HostBusRead(0, 0xE00F90D8, 16); }, 0xA305, false},
      {"message routed otherwise", "routed with 0xF000", [](emu::Hub&) { HostBusWrite(0, 0xE00F90DA, 16, 0x0000); }},
      {"message address with reserved bits", "reserved bits 23:16",
       [](emu::Hub&) { HostBusWrite(0, 0xE00F90D0, 32, 0x6B01008C); }},
      {"status with reserved bit 7", "reserved bit 7", [](emu::Hub&) { HostBusWrite(0, 0xE00F90D8, 16, 0x1380); }},
      {"second message on the first one's registers", "without writing SbAddress", [](emu::Hub&) {
         // The first message is complete and must be accepted. The second renews only data and
         // start, and is refused because values left over from an earlier message do not count.
         LoadAndStart(0x6B00008C, 1u << 19);
         HostBusWrite(0, 0xE00F90D4, 32, 0);
         HostBusWrite(0, 0xE00F90D8, 16, 0x1301);
       }},
      {"message started with the operation code only in the start write", "without writing SbStatus", [](emu::Hub&) {
         HostBusWrite(0, 0xE00F90D0, 32, 0x6B00008C);
         HostBusWrite(0, 0xE00F90DC, 32, 0);
         HostBusWrite(0, 0xE00F90DA, 16, 0xF000);
         HostBusWrite(0, 0xE00F90D4, 32, 0);
         HostBusWrite(0, 0xE00F90D8, 16, 0x1301);
       }},
      {"read-only status register written", "a read-only register", [](emu::Hub&) { HostBusWrite(0, 0xFE001020, 32, 0); }},
      {"message register written while busy", "while the sideband message engine is busy", [](emu::Hub& H) {
         H.Engine().Busy = emu::SidebandMessageEngine::BusyMode::Always;
         HostBusWrite(0, 0xE00F90D4, 32, 0);
       }},
      {"controller of a root port a 9D80 hub does not have", "unmodelled MMIO 0xFD840000",
       [](emu::Hub&) { HostBusRead(0, 0xFD840000, 32); }, 0x9D84},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Platform P;
    Platform::Scope S(P, "Probe");
    emu::HubConfig Config;
    Config.DeviceId = C.DeviceId;
    Config.SidebandDeviceAnswers = C.SidebandAnswers;
    // The bus functions take no hub argument, so the hub must exist before the case runs and stay
    // alive until it ends. The configuration is filled in before it is built.
    emu::Hub H(P, Config);
    try {
      C.Misuse(H);
      ADD_FAILURE() << "no defect reported";
    } catch (const emu::Defect& D) {
      EXPECT_NE(std::string(D.what()).find(C.Message), std::string::npos) << D.what();
    }
  }
}

// What an absent function does answer: the reads a present one would take, as all ones.
TEST(EmulatorHub, AbsentFunctionAnswersItsIdentifiersWithAllOnes) {
  Platform P;
  Platform::Scope S(P, "Probe");
  emu::HubConfig Config;
  Config.RootPorts[5].Present = false;
  emu::Hub H(P, Config);
  // Device 1 is absent in the default configuration. Registers 0 and 2 are the vendor and device
  // identifiers, and 16 bits is the width they answer at; the 32-bit read of the same address is a
  // defect above.
  EXPECT_EQ(HostBusRead(0, 0xE0008000, 16), 0xFFFFu);
  EXPECT_EQ(HostBusRead(0, 0xE0008002, 16), 0xFFFFu);
  EXPECT_EQ(HostBusRead(0, 0xE00E505A, 16), 0xFFFFu) << "root port 5 is function 5 of device 28";
}

}  // namespace
