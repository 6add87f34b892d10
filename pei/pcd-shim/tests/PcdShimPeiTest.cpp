/*
 * Boots the shim module on an emulated PEI platform over a fake PCD PPI, then calls the PPI as
 * another module would. The fake's functions append to the global BaseCalls and return
 * recognisable answers, so a test can tell whether a call stayed in the shim or reached the base
 * unchanged. ShimBoot does the setup in its constructor, then hands out the PPI now published and
 * the shim's state in its HOB. The tests cover takeover, refusal and forwarding, a run together
 * with SetupOptionsPei, and the failures that must leave the base PPI in place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../PcdShim.h"
#include "Platform.h"
#include "core/Defect.h"
#include "hub/Hub.h"

namespace {

using namespace emu;

constexpr UINTN Token = ShimTokenNumber;
// Stands for a token the shim does not own; it only has to differ from Token.
constexpr UINTN OtherToken = 0x1D;
// The tests compare this by address, not by content, so the shim must pass on the very pointer it
// was given.
constexpr EFI_GUID TokenSpace = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// The base's PCD PPI: every slot records its call and answers with a value of its own.
struct BaseCall {
  std::string Service;
  const EFI_GUID* Space;
  UINTN Token;
  // A setter's value widened to 64 bits, or the size for SetPtr and SetPtrEx; calls that carry no
  // value leave it 0.
  UINT64 Value;
};
// Global because the PPI's functions are plain function pointers with no context argument. It
// outlives a test, so it must be cleared before a check counts its entries.
std::vector<BaseCall> BaseCalls;
void Note(const char* S, const EFI_GUID* G, UINTN T, UINT64 V = 0) { BaseCalls.push_back({S, G, T, V}); }

// SetSku has no token, so its argument is logged in the Token field.
VOID EFIAPI BSetSku(UINTN Sku) { Note("SetSku", nullptr, Sku); }
// The comma operator logs first and then yields the answer. Answers differ between widths and
// between the plain and Ex forms (0x18 here, 0x81 in BGet8Ex), so a call routed to the wrong
// getter shows in the result.
UINT8 EFIAPI BGet8(UINTN T) { return Note("Get8", nullptr, T), 0x18; }
UINT16 EFIAPI BGet16(UINTN T) { return Note("Get16", nullptr, T), 0x1616; }
UINT32 EFIAPI BGet32(UINTN T) { return Note("Get32", nullptr, T), 0x32323232; }
UINT64 EFIAPI BGet64(UINTN T) { return Note("Get64", nullptr, T), 0x6464646464646464; }
UINT8 PtrTarget[8];  // SetPtr hands it on with a size of 3
VOID* EFIAPI BGetPtr(UINTN T) { return Note("GetPtr", nullptr, T), &PtrTarget; }
BOOLEAN EFIAPI BGetBool(UINTN T) { return Note("GetBool", nullptr, T), TRUE; }
// 77 and 78 (GetSizeEx) differ from each other and from sizeof(BOOLEAN), which the shim answers
// for its own token.
UINTN EFIAPI BGetSize(UINTN T) { return Note("GetSize", nullptr, T), 77; }
UINT8 EFIAPI BGet8Ex(const EFI_GUID* G, UINTN T) { return Note("Get8Ex", G, T), 0x81; }
UINT16 EFIAPI BGet16Ex(const EFI_GUID* G, UINTN T) { return Note("Get16Ex", G, T), 0x1661; }
UINT32 EFIAPI BGet32Ex(const EFI_GUID* G, UINTN T) { return Note("Get32Ex", G, T), 0x3223; }
UINT64 EFIAPI BGet64Ex(const EFI_GUID* G, UINTN T) { return Note("Get64Ex", G, T), 0x6446000000006446; }
VOID* EFIAPI BGetPtrEx(const EFI_GUID* G, UINTN T) { return Note("GetPtrEx", G, T), &PtrTarget; }
BOOLEAN EFIAPI BGetBoolEx(const EFI_GUID* G, UINTN T) { return Note("GetBoolEx", G, T), TRUE; }
UINTN EFIAPI BGetSizeEx(const EFI_GUID* G, UINTN T) { return Note("GetSizeEx", G, T), 78; }
// A warning is neither EFI_SUCCESS nor an error, so a shim that put a status of its own in place
// of the base's would be noticed. The setters share it and are told apart by the logged name and
// value.
EFI_STATUS EFIAPI BSet8(UINTN T, UINT8 V) { return Note("Set8", nullptr, T, V), EFI_WARN_BUFFER_TOO_SMALL; }
EFI_STATUS EFIAPI BSet16(UINTN T, UINT16 V) { return Note("Set16", nullptr, T, V), EFI_WARN_BUFFER_TOO_SMALL; }
EFI_STATUS EFIAPI BSet32(UINTN T, UINT32 V) { return Note("Set32", nullptr, T, V), EFI_WARN_BUFFER_TOO_SMALL; }
EFI_STATUS EFIAPI BSet64(UINTN T, UINT64 V) { return Note("Set64", nullptr, T, V), EFI_WARN_BUFFER_TOO_SMALL; }
// Reads the size through the pointer, so the caller must pass a valid one. The data pointer is not
// logged.
EFI_STATUS EFIAPI BSetPtr(UINTN T, UINTN* S, VOID*) { return Note("SetPtr", nullptr, T, *S), EFI_WARN_BUFFER_TOO_SMALL; }
EFI_STATUS EFIAPI BSetBool(UINTN T, BOOLEAN V) { return Note("SetBool", nullptr, T, V), EFI_WARN_BUFFER_TOO_SMALL; }
EFI_STATUS EFIAPI BSet8Ex(const EFI_GUID* G, UINTN T, UINT8 V) { return Note("Set8Ex", G, T, V), EFI_WARN_BUFFER_TOO_SMALL; }
EFI_STATUS EFIAPI BSet16Ex(const EFI_GUID* G, UINTN T, UINT16 V) { return Note("Set16Ex", G, T, V), EFI_WARN_BUFFER_TOO_SMALL; }
EFI_STATUS EFIAPI BSet32Ex(const EFI_GUID* G, UINTN T, UINT32 V) { return Note("Set32Ex", G, T, V), EFI_WARN_BUFFER_TOO_SMALL; }
EFI_STATUS EFIAPI BSet64Ex(const EFI_GUID* G, UINTN T, UINT64 V) { return Note("Set64Ex", G, T, V), EFI_WARN_BUFFER_TOO_SMALL; }
EFI_STATUS EFIAPI BSetPtrEx(const EFI_GUID* G, UINTN T, UINTN* S, VOID*) { return Note("SetPtrEx", G, T, *S), EFI_WARN_BUFFER_TOO_SMALL; }
EFI_STATUS EFIAPI BSetBoolEx(const EFI_GUID* G, UINTN T, BOOLEAN V) { return Note("SetBoolEx", G, T, V), EFI_WARN_BUFFER_TOO_SMALL; }
// The callback itself is neither logged nor called; the record shows just the space and token.
EFI_STATUS EFIAPI BCallbackOnSet(const EFI_GUID* G, UINTN T, PcdCallback) { return Note("CallbackOnSet", G, T), EFI_WARN_BUFFER_TOO_SMALL; }
EFI_STATUS EFIAPI BCancelCallback(const EFI_GUID* G, UINTN T, PcdCallback) { return Note("CancelCallback", G, T), EFI_WARN_BUFFER_TOO_SMALL; }
// The enumerations answer through their pointers too: the token after the one given, the space after.
constexpr EFI_GUID NextSpace = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};
// The post-increment logs the token as passed in and leaves the next one for the caller: 0x1D is
// logged and 0x1E comes back.
EFI_STATUS EFIAPI BGetNextToken(const EFI_GUID* G, UINTN* T) { return Note("GetNextToken", G, (*T)++), EFI_WARN_BUFFER_TOO_SMALL; }
// The incoming space has to be logged before the pointer is overwritten, or the record would show
// NextSpace.
EFI_STATUS EFIAPI BGetNextTokenSpace(const EFI_GUID** G) {
  Note("GetNextTokenSpace", *G, 0);
  *G = &NextSpace;
  return EFI_WARN_BUFFER_TOO_SMALL;
}

// Filled by position, so the order must follow the fields of TypedPcdPpi. Neighbours with the same
// signature, such as BCallbackOnSet and BCancelCallback, could be swapped without a compile error.
const TypedPcdPpi Base = {
    BSetSku,  BGet8,     BGet16,     BGet32,         BGet64,          BGetPtr,       BGetBool,          BGetSize,
    BGet8Ex,  BGet16Ex,  BGet32Ex,   BGet64Ex,       BGetPtrEx,       BGetBoolEx,    BGetSizeEx,        BSet8,
    BSet16,   BSet32,    BSet64,     BSetPtr,        BSetBool,        BSet8Ex,       BSet16Ex,          BSet32Ex,
    BSet64Ex, BSetPtrEx, BSetBoolEx, BCallbackOnSet, BCancelCallback, BGetNextToken, BGetNextTokenSpace,
};
const EFI_PEI_PPI_DESCRIPTOR BaseDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                               &gPcdPpiGuid, const_cast<TypedPcdPpi*>(&Base)};

// One boot of the shim on a fresh platform. The module has already run when the constructor
// returns, so anything that must influence it goes into Prepare.
struct ShimBoot {
  Platform P;
  EFI_STATUS EntryStatus = EFI_NOT_STARTED;

  // The order matters: the base PPI has to be there before the module looks for it, and Prepare
  // comes after that installation so that injected faults hit the module's calls and not the
  // setup.
  explicit ShimBoot(bool WithPcd = true, const std::function<void(ShimBoot&)>& Prepare = nullptr) {
    BaseCalls.clear();
    if (WithPcd) P.Pei().InstallAsPlatform(&BaseDescriptor, "PcdPeim");
    if (Prepare) Prepare(*this);
    EntryStatus = P.RunPeim("PcdShimPei", P.Pei());
  }

  // Locates the PPI by GUID as a PEI module does, so it returns the shim's table after a takeover
  // and &Base otherwise. A failed lookup is recorded as a test failure, so call it only where a
  // PCD PPI is installed.
  const TypedPcdPpi* Pcd() {
    VOID* Ppi = nullptr;
    EXPECT_EQ(P.Pei().LocatePpi(&gPcdPpiGuid, 0, nullptr, &Ppi), EFI_SUCCESS);
    return static_cast<const TypedPcdPpi*>(Ppi);
  }
  // Returns null when the shim left no state. The pointer leads into the HOB itself, so a test can
  // fetch it once and watch the counters move with later calls.
  PcdShimState* State() {
    VOID* List = nullptr;
    P.Pei().GetHobList(&List);
    UINT32 Size = 0;
    auto* S = static_cast<PcdShimState*>(FindGuidHobData(List, gPcdShimHobGuid, &Size));
    if (S != nullptr) {
      // At least, not exactly: HOB lengths are rounded up to a multiple of 8 bytes, so the data
      // may be longer than the struct.
      EXPECT_GE(Size, sizeof(PcdShimState));
    }
    return S;
  }
  // Counts by GUID value over the installed PPIs; each match adds 1.
  size_t PcdPpis() {
    size_t N = 0;
    for (const auto& I : P.Pei().Ppis()) N += GuidEquals(*I.Descriptor->Guid, gPcdPpiGuid);
    return N;
  }
};

TEST(PcdShimPei, TakesThePcdPpiOverAndServesTokenE0Itself) {
  ShimBoot B;
  ASSERT_EQ(B.EntryStatus, EFI_SUCCESS);
  const TypedPcdPpi* Pcd = B.Pcd();
  ASSERT_NE(Pcd, &Base);
  EXPECT_EQ(B.PcdPpis(), 1u);  // replaced, not added beside the base's
  PcdShimState* S = B.State();
  ASSERT_NE(S, nullptr);
  // The state holds the base's address in the form PEI modules use, so &Base is converted before
  // comparing.
  EXPECT_EQ(S->OriginalPpi, B.P.PpiAsPeiModulesSeeIt(&Base));
  EXPECT_EQ(S->ReinstallStatus, 0u);

  // The flag reads FALSE before anything has set it.
  EXPECT_EQ(Pcd->GetBool(Token), FALSE);
  EXPECT_EQ(Pcd->SetBool(Token, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Pcd->GetBool(Token), TRUE);
  // Checked while the flag is TRUE, before the next call sets it back.
  EXPECT_EQ(S->BootFlagWasSet, 1);
  EXPECT_EQ(Pcd->SetBool(Token, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Pcd->GetBool(Token), FALSE);
  EXPECT_EQ(Pcd->GetSize(Token), sizeof(BOOLEAN));
  // Two SetBool calls and three GetBool calls were made above; GetSize adds to neither counter.
  EXPECT_EQ(S->SetBoolCalls, 2u);
  EXPECT_EQ(S->GetBoolCalls, 3u);
  // The message is evaluated only on failure, when the list has an entry, so front() is never
  // called on an empty vector.
  EXPECT_TRUE(BaseCalls.empty()) << BaseCalls.front().Service << " reached the base";
}

// Every service, once for token 0xE0 and once for another token: the shim answers or refuses the
// first without the base, and hands the second to the base with its arguments and its answer.
TEST(PcdShimPei, RefusesWhatTokenE0CannotAnswerAndForwardsTheRest) {
  ShimBoot B;
  ASSERT_EQ(B.EntryStatus, EFI_SUCCESS);
  const TypedPcdPpi* Pcd = B.Pcd();
  PcdShimState* S = B.State();
  ASSERT_NE(S, nullptr);
  // Shared by the SetPtr and SetPtrEx rows; the fake logs the 3 it finds through the pointer.
  UINTN Size = 3;
  PcdCallback Callback = [](const EFI_GUID*, UINTN, VOID*, UINTN) EFIAPI {};
  struct Case {
    const char* Service;
    const EFI_GUID* Space;  // the token space named, for the base's record
    // Makes the call with the given token and widens the result to 64 bits, so one table can hold
    // services of different return types.
    std::function<UINT64(UINTN)> Call;
    // Unused, and set to 0, in rows where ForwardedForE0 is true.
    UINT64 Refused;         // the answer for 0xE0 when the shim refuses it
    bool ForwardedForE0;    // token-space services name another token 0xE0: the base's
    UINT64 Forwarded;       // the base's answer, passed back
    UINT64 Value = 0;       // the value the base must receive
  };
  // CallbackOnSet, CancelCallback and GetNextToken appear twice: with a null space the number is
  // the shim's own token and is refused, with TokenSpace it belongs to the base. GetBool, SetBool
  // and GetSize are missing because they succeed for 0xE0; they follow further down. The lambdas
  // capture by reference, so Pcd, Size and Callback must outlive the table.
  const std::vector<Case> Cases = {
      {"Get8", nullptr, [&](UINTN T) { return (UINT64)Pcd->Get8(T); }, 0, false, 0x18},
      {"Get16", nullptr, [&](UINTN T) { return (UINT64)Pcd->Get16(T); }, 0, false, 0x1616},
      {"Get32", nullptr, [&](UINTN T) { return (UINT64)Pcd->Get32(T); }, 0, false, 0x32323232},
      {"Get64", nullptr, [&](UINTN T) { return (UINT64)Pcd->Get64(T); }, 0, false, 0x6464646464646464},
      {"GetPtr", nullptr, [&](UINTN T) { return (UINT64)(UINTN)Pcd->GetPtr(T); }, 0, false, (UINT64)(UINTN)&PtrTarget},
      {"Set8", nullptr, [&](UINTN T) { return (UINT64)Pcd->Set8(T, 0x5A); }, EFI_INVALID_PARAMETER, false, EFI_WARN_BUFFER_TOO_SMALL, 0x5A},
      {"Set16", nullptr, [&](UINTN T) { return (UINT64)Pcd->Set16(T, 0x5A5B); }, EFI_INVALID_PARAMETER, false, EFI_WARN_BUFFER_TOO_SMALL, 0x5A5B},
      {"Set32", nullptr, [&](UINTN T) { return (UINT64)Pcd->Set32(T, 0x5A5B5C); }, EFI_INVALID_PARAMETER, false, EFI_WARN_BUFFER_TOO_SMALL, 0x5A5B5C},
      {"Set64", nullptr, [&](UINTN T) { return (UINT64)Pcd->Set64(T, 0x5A00000001); }, EFI_INVALID_PARAMETER, false, EFI_WARN_BUFFER_TOO_SMALL, 0x5A00000001},
      {"SetPtr", nullptr, [&](UINTN T) { return (UINT64)Pcd->SetPtr(T, &Size, &PtrTarget); }, EFI_INVALID_PARAMETER, false, EFI_WARN_BUFFER_TOO_SMALL, 3},
      {"CallbackOnSet", nullptr, [&](UINTN T) { return (UINT64)Pcd->CallbackOnSet(nullptr, T, Callback); }, EFI_NOT_FOUND, false, EFI_WARN_BUFFER_TOO_SMALL},
      {"CancelCallback", nullptr, [&](UINTN T) { return (UINT64)Pcd->CancelCallback(nullptr, T, Callback); }, EFI_NOT_FOUND, false, EFI_WARN_BUFFER_TOO_SMALL},
      {"GetNextToken", nullptr, [&](UINTN T) { UINTN N = T; return (UINT64)Pcd->GetNextToken(nullptr, &N); }, EFI_NOT_FOUND, false, EFI_WARN_BUFFER_TOO_SMALL},
      {"CallbackOnSet", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->CallbackOnSet(&TokenSpace, T, Callback); }, 0, true, EFI_WARN_BUFFER_TOO_SMALL},
      {"GetNextToken", &TokenSpace, [&](UINTN T) { UINTN N = T; return (UINT64)Pcd->GetNextToken(&TokenSpace, &N); }, 0, true, EFI_WARN_BUFFER_TOO_SMALL},
      {"CancelCallback", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->CancelCallback(&TokenSpace, T, Callback); }, 0, true, EFI_WARN_BUFFER_TOO_SMALL},
      {"Get8Ex", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->Get8Ex(&TokenSpace, T); }, 0, true, 0x81},
      {"Get16Ex", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->Get16Ex(&TokenSpace, T); }, 0, true, 0x1661},
      {"Get32Ex", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->Get32Ex(&TokenSpace, T); }, 0, true, 0x3223},
      {"Get64Ex", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->Get64Ex(&TokenSpace, T); }, 0, true, 0x6446000000006446},
      {"GetPtrEx", &TokenSpace, [&](UINTN T) { return (UINT64)(UINTN)Pcd->GetPtrEx(&TokenSpace, T); }, 0, true, (UINT64)(UINTN)&PtrTarget},
      {"GetBoolEx", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->GetBoolEx(&TokenSpace, T); }, 0, true, TRUE},
      {"GetSizeEx", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->GetSizeEx(&TokenSpace, T); }, 0, true, 78},
      {"SetBoolEx", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->SetBoolEx(&TokenSpace, T, TRUE); }, 0, true, EFI_WARN_BUFFER_TOO_SMALL, 1},
      {"Set8Ex", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->Set8Ex(&TokenSpace, T, 0x7A); }, 0, true, EFI_WARN_BUFFER_TOO_SMALL, 0x7A},
      {"Set16Ex", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->Set16Ex(&TokenSpace, T, 0x7A7B); }, 0, true, EFI_WARN_BUFFER_TOO_SMALL, 0x7A7B},
      {"Set32Ex", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->Set32Ex(&TokenSpace, T, 0x7A7B7C); }, 0, true, EFI_WARN_BUFFER_TOO_SMALL, 0x7A7B7C},
      {"Set64Ex", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->Set64Ex(&TokenSpace, T, 0x7700000077); }, 0, true, EFI_WARN_BUFFER_TOO_SMALL, 0x7700000077},
      {"SetPtrEx", &TokenSpace, [&](UINTN T) { return (UINT64)Pcd->SetPtrEx(&TokenSpace, T, &Size, &PtrTarget); }, 0, true, EFI_WARN_BUFFER_TOO_SMALL, 3},
  };
  // The shim's counter must rise by one with each refusal and reach 13, the number of rows that
  // are not forwarded for 0xE0. A forwarded call that counted too would upset the check at the
  // next refusal.
  UINT32 Refused = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Service) + (C.Space ? " with a token space" : ""));
    for (UINTN T : {Token, OtherToken}) {
      // Cleared for each call, so the size check below catches both a lost call and a doubled one.
      BaseCalls.clear();
      UINT64 Answer = C.Call(T);
      // The Get8 row gives false for 0xE0 and true for 0x1D; the Get8Ex row gives true for both.
      bool Forward = T != Token || C.ForwardedForE0;
      if (!Forward) {
        EXPECT_EQ(Answer, C.Refused);
        EXPECT_TRUE(BaseCalls.empty());
        EXPECT_EQ(S->Refused, ++Refused);
        continue;
      }
      EXPECT_EQ(Answer, C.Forwarded);
      ASSERT_EQ(BaseCalls.size(), 1u);
      EXPECT_EQ(BaseCalls[0].Service, C.Service);
      EXPECT_EQ(BaseCalls[0].Space, C.Space);
      EXPECT_EQ(BaseCalls[0].Token, T);
      EXPECT_EQ(BaseCalls[0].Value, C.Value);
    }
  }
  // SetSku names no token: always the base's.
  BaseCalls.clear();
  // It returns nothing, so the log is the only evidence; the fake keeps the 3 as Token.
  Pcd->SetSku(3);
  ASSERT_EQ(BaseCalls.size(), 1u);
  EXPECT_EQ(BaseCalls[0].Token, 3u);
  // What the base writes through a pointer reaches the caller.
  UINTN Next = OtherToken;
  // The table's GetNextToken rows drop their local copy, so the written-back token is checked
  // here: 0x1D becomes 0x1E.
  EXPECT_EQ(Pcd->GetNextToken(&TokenSpace, &Next), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Next, OtherToken + 1);
  BaseCalls.clear();
  const EFI_GUID* Space = &TokenSpace;
  EXPECT_EQ(Pcd->GetNextTokenSpace(&Space), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Space, &NextSpace);
  ASSERT_EQ(BaseCalls.size(), 1u);
  // The base also saw the caller's starting space, so the pointer works in both directions.
  EXPECT_EQ(BaseCalls[0].Space, &TokenSpace);
  // The services that serve 0xE0 themselves hand every other token to the base.
  struct ServedCase {
    const char* Service;
    std::function<UINT64()> Call;
    UINT64 Forwarded;
    UINT64 Value = 0;
  };
  // The expected answers differ from the shim's own: TRUE against a flag nobody set, 77 against
  // sizeof(BOOLEAN), a warning against EFI_SUCCESS.
  const std::vector<ServedCase> Served = {
      {"GetBool", [&] { return (UINT64)Pcd->GetBool(OtherToken); }, TRUE},
      {"GetSize", [&] { return (UINT64)Pcd->GetSize(OtherToken); }, 77},
      {"SetBool", [&] { return (UINT64)Pcd->SetBool(OtherToken, TRUE); }, EFI_WARN_BUFFER_TOO_SMALL, 1},
  };
  for (const auto& C : Served) {
    SCOPED_TRACE(C.Service);
    BaseCalls.clear();
    EXPECT_EQ(C.Call(), C.Forwarded);
    ASSERT_EQ(BaseCalls.size(), 1u);
    EXPECT_EQ(BaseCalls[0].Service, C.Service);
    EXPECT_EQ(BaseCalls[0].Token, OtherToken);
    EXPECT_EQ(BaseCalls[0].Value, C.Value);
  }
  // No plain GetBool or SetBool in this test named 0xE0, so forwarded calls must not have touched
  // either counter.
  EXPECT_EQ(S->GetBoolCalls + S->SetBoolCalls, 0u);
}

// The base's database here holds no token 0xE0 (using it is a defect): behind the shim,
// SetupOptionsPei's sample lands in the shim's state instead.
TEST(PcdShimPei, CarriesSetupOptionsPeiSampleOfTheBootFlag) {
  // Bit 0 of the port is the boot flag, so the two values cover clear and set.
  for (uint8_t Port : {0x00, 0x01}) {
    SCOPED_TRACE(Port);
    Platform P;
    HubConfig Config;
    Config.FlagPort = Port;
    Hub H(P, Config);
    P.Pei().InstallVariablePpi();
    P.Pei().InstallPcdPpi();
    // The shim has to run first, or SetupOptionsPei would find the base's PPI and write the token
    // there.
    ASSERT_EQ(P.RunPeim("PcdShimPei", P.Pei()), EFI_SUCCESS);
    ASSERT_EQ(P.RunPeim("SetupOptionsPei", P.Pei()), EFI_SUCCESS);
    VOID* List = nullptr;
    P.Pei().GetHobList(&List);
    auto* S = static_cast<PcdShimState*>(FindGuidHobData(List, gPcdShimHobGuid));
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(S->SetBoolCalls, 1u);
    EXPECT_EQ(S->BootFlagWasSet, Port & 1);
    // No boolean write got through to the base's database.
    EXPECT_TRUE(P.Pei().BoolWrites.empty());
  }
}

TEST(PcdShimPei, LeavesTheBasePpiWhenItCannotTakeOver) {
  struct Case {
    const char* Name;
    bool WithPcd;
    // The PEI service made to fail, or null for no fault.
    const char* FailedService;
    EFI_STATUS Status;
    bool StateLeft;
  };
  // The rows follow the module's steps: find the PPI, create the state HOB, replace the PPI. In
  // the last row the HOB already exists when the step fails, so the state stays behind.
  const std::vector<Case> Cases = {
      {"no PCD PPI", false, nullptr, EFI_NOT_FOUND, false},
      {"no room for the state", true, "CreateHob", EFI_OUT_OF_RESOURCES, false},
      {"ReInstallPpi fails", true, "ReInstallPpi", EFI_OUT_OF_RESOURCES, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    ShimBoot B(C.WithPcd, [&](ShimBoot& S) {
      if (C.FailedService)
        S.P.Faults().FailWhen([&](const FallibleCall& F) { return F.Service == C.FailedService; });
    });
    EXPECT_EQ(B.EntryStatus, C.Status);
    // Without a base PPI the lookup inside Pcd() would itself count as a failure.
    if (C.WithPcd) {
      EXPECT_EQ(B.Pcd(), &Base);
      EXPECT_EQ(B.PcdPpis(), 1u);
    }
    PcdShimState* S = B.State();
    EXPECT_EQ(S != nullptr, C.StateLeft);
    if (S != nullptr) {
      // On a 64-bit host the error bit is bit 63 and the cast drops it: EFI_OUT_OF_RESOURCES
      // becomes 9, and the state must hold 0x80000009.
      EXPECT_EQ(S->ReinstallStatus, (UINT32)C.Status | 0x80000000u);  // an error, its bit at bit 31
    }
  }
}

}  // namespace
