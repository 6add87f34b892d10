// Image mode runs the bytes we ship: a changed constant of a built image changes the run, a fault
// that only the IA32 build carries is caught, and the CPU's misuse of memory is a defect that names
// the module and the offset in it.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../../pei/pcd-shim/PcdShim.h"
#include "Platform.h"
#include "TeImage.h"
#include "core/Defect.h"
#include "core/Format.h"
#include "testing/RegisterAccess.h"

namespace {

using namespace emu;
namespace fs = std::filesystem;

constexpr uint64_t StatusRegister = 0xFE001810;

std::vector<uint8_t> ReadFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  EXPECT_TRUE(In) << Path;
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// A copy of the shipped StatusClearPei, changed by Patch, in an image directory of its own.
struct PatchedImage {
  fs::path Dir = fs::temp_directory_path() / ("image-mode-" + std::to_string(::getpid()));
  PatchedImage(const std::function<void(std::vector<uint8_t>&, const te::TeImage&)>& Patch) {
    auto Bytes = ReadFile(fs::path(IMAGE_DIR) / "IA32" / "StatusClearPei.te");
    te::TeImage Te;
    EXPECT_EQ(te::ParseTe(Bytes, Te), "");
    Patch(Bytes, Te);
    fs::create_directories(Dir / "IA32");
    std::ofstream(Dir / "IA32" / "StatusClearPei.te", std::ios::binary)
        .write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
  }
  ~PatchedImage() { fs::remove_all(Dir); }
};

// Runs StatusClearPei with its status bit set, from Dir ("" for the host build); the defect, if any.
std::string RunStatusClear(const std::string& Dir, std::vector<Access>* Accesses = nullptr) {
  Platform P;
  P.SetImageDir(Dir);
  P.Bus().AddRegister(BusSpace::Mmio, StatusRegister, 32, "Status", 1, RegisterKind::WriteOneToClear, 1);
  try {
    EXPECT_EQ(P.RunPeim("StatusClearPei"), EFI_SUCCESS);
  } catch (const Defect& D) {
    return D.what();
  }
  if (Accesses != nullptr) *Accesses = AccessesSince(P.GetTrace());
  return "";
}

TEST(ImageMode, APatchedRegisterAddressChangesTheRunWhileTheHostBuildPasses) {
  std::vector<Access> Host, Shipped;
  EXPECT_EQ(RunStatusClear("", &Host), "");
  EXPECT_EQ(RunStatusClear(IMAGE_DIR, &Shipped), "");
  EXPECT_EQ(Shipped, Host);
  ASSERT_FALSE(Host.empty());

  // The register address is a constant in the code; every copy of it moves by four.
  PatchedImage Patched([](std::vector<uint8_t>& Bytes, const te::TeImage&) {
    const uint8_t Address[] = {0x10, 0x18, 0x00, 0xFE};
    size_t Found = 0;
    for (size_t I = 0; I + 4 <= Bytes.size(); ++I)
      if (std::memcmp(&Bytes[I], Address, 4) == 0) ++Found, Bytes[I] = 0x14;
    ASSERT_GE(Found, 1u);
  });
  std::string Defect = RunStatusClear(Patched.Dir.string());
  EXPECT_NE(Defect.find("StatusClearPei made a 32-bit read of unmodelled"), std::string::npos) << Defect;
  EXPECT_NE(Defect.find("FE001814"), std::string::npos) << Defect;
}

TEST(ImageMode, ACallbackWithoutTheFirmwareConventionIsCaughtOnlyInTheImage) {
  for (bool Image : {false, true}) {
    SCOPED_TRACE(Image ? "image" : "host");
    Platform P;
    P.SetImageDir(Image ? TEST_IMAGE_DIR : "");
    P.Pei().InstallStallPpi();
    if (!Image) {
      EXPECT_EQ(P.RunPeim("WrongConventionPei", P.Pei()), EFI_SUCCESS);
      continue;
    }
    try {
      P.RunPeim("WrongConventionPei", P.Pei());
      ADD_FAILURE() << "the stdcall callback went unnoticed";
    } catch (const Defect& D) {
      std::string Message = D.what();
      EXPECT_NE(Message.find("WrongConventionPei"), std::string::npos) << Message;
      EXPECT_NE(Message.find("stack pointer moved by 12 bytes"), std::string::npos) << Message;
    }
  }
}

// The entry point of a copy of StatusClearPei replaced by a few instructions; each misuse stops
// the run with a defect naming the module and where in it.
TEST(ImageMode, MisuseByTheCpuIsADefectNamingTheModuleAndOffset) {
  struct Case {
    const char* Name;
    std::function<std::vector<uint8_t>(uint32_t EntryAddress)> Code;
    const char* Expected;
    std::string Where = "StatusClearPei+";  // a fetch outside is named by where it went
  };
  auto Le = [](uint32_t V) { return std::vector<uint8_t>{uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)}; };
  const std::vector<Case> Cases = {
      {"invalid instruction", [](uint32_t) { return std::vector<uint8_t>{0x0F, 0x0B}; }, "an invalid instruction"},
      {"write into its code",
       [&](uint32_t Entry) {
         std::vector<uint8_t> C = {0xC7, 0x05};  // mov dword [Entry + 16], 0
         for (uint8_t B : Le(Entry + 16)) C.push_back(B);
         for (uint8_t B : Le(0)) C.push_back(B);
         return C;
       },
       "a write into the code of StatusClearPei"},
      {"jump out of the image", [](uint32_t) { return std::vector<uint8_t>{0xB8, 0x00, 0x00, 0x10, 0x00, 0xFF, 0xE0}; },
       "a fetch outside the image", "0x100000"},
      {"stack overflow", [](uint32_t) { return std::vector<uint8_t>{0x50, 0xEB, 0xFD}; }, "a stack overflow"},
      {"EBX lost", [](uint32_t) { return std::vector<uint8_t>{0x31, 0xDB, 0x31, 0xC0, 0xC3}; }, "the function returned without preserving EBX"},
      {"read of nothing", [](uint32_t) { return std::vector<uint8_t>{0xA1, 0x00, 0x00, 0x00, 0x40, 0xC3}; },
       "a 32-bit read of 0x40000000, where nothing is mapped"},
      // The arena's first bytes are the red zone before the first object the emulator built there.
      {"read between the emulator's objects", [](uint32_t) { return std::vector<uint8_t>{0xA1, 0x00, 0x00, 0x10, 0x00, 0xC3}; },
       "a 4-byte read at 0x100000, memory nobody handed out"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    uint32_t EntryRva = 0;
    PatchedImage Patched([&](std::vector<uint8_t>& Bytes, const te::TeImage& Te) {
      EntryRva = Te.Header.AddressOfEntryPoint;
      // Image mode loads the first image of a platform at 0x01000000, where the TE header starts.
      uint32_t Entry = uint32_t(0x01000000 + sizeof(te::TeHeader) - Te.Header.StrippedSize + EntryRva);
      auto Code = C.Code(Entry);
      std::copy(Code.begin(), Code.end(), Bytes.begin() + long(Te.FileOffset(EntryRva)));
    });
    std::string Defect = RunStatusClear(Patched.Dir.string());
    EXPECT_NE(Defect.find(C.Expected), std::string::npos) << Defect;
    EXPECT_NE(Defect.find("StatusClearPei (image mode, at " + C.Where), std::string::npos) << Defect;
  }
}

// A PEI image may run in place from flash: a store into it is a defect unless it is the
// module-global helper's exchange, which lands, or is dropped while globals are held in flash.
TEST(ImageMode, OnlyTheHelpersExchangeStoresIntoAPeiImage) {
  auto Le = [](uint32_t V) { return std::vector<uint8_t>{uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)}; };
  // A byte of the section table, past the TE header: the image's, and not its code.
  const uint32_t Target = 0x01000000 + sizeof(te::TeHeader) + 8;
  auto Code = [&](std::vector<uint8_t> Store) {
    std::vector<uint8_t> C = {0xB0, 0x01};  // mov al, 1
    C.insert(C.end(), Store.begin(), Store.end());
    for (uint8_t B : Le(Target)) C.push_back(B);
    C.insert(C.end(), {0x31, 0xC0, 0xC3});  // xor eax, eax; ret
    return C;
  };
  struct Case {
    const char* Name;
    std::vector<uint8_t> Store;
    bool InFlash;
    const char* Defect;  // "" when the store is allowed
  };
  const std::vector<Case> Cases = {
      {"mov", {0xA2}, false, "stored into its own image at offset"},
      {"mov while in flash", {0xA2}, true, "stored into its own image at offset"},
      {"exchange", {0x86, 0x05}, false, ""},
      {"locked exchange", {0xF0, 0x86, 0x05}, false, ""},
      {"exchange while in flash", {0x86, 0x05}, true, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    PatchedImage Patched([&](std::vector<uint8_t>& Bytes, const te::TeImage& Te) {
      auto Bytes2 = Code(C.Store);
      std::copy(Bytes2.begin(), Bytes2.end(), Bytes.begin() + long(Te.FileOffset(Te.Header.AddressOfEntryPoint)));
    });
    Platform P;
    P.SetImageDir(Patched.Dir.string());
    P.SetModuleGlobalsInFlash(C.InFlash);
    std::string Defect;
    try {
      EXPECT_EQ(P.RunPeim("StatusClearPei"), EFI_SUCCESS);
    } catch (const emu::Defect& D) {
      Defect = D.what();
    }
    if (*C.Defect != 0) {
      EXPECT_NE(Defect.find(C.Defect), std::string::npos) << Defect;
      continue;
    }
    EXPECT_EQ(Defect, "");
    size_t Dropped = 0;
    for (const auto& R : P.GetTrace().Records()) Dropped += R.What == "GlobalStoreDropped";
    EXPECT_EQ(Dropped, C.InFlash ? 1u : 0u);
  }
}

// PcdShimPei run from flash keeps no pointer to its state: each PCD call finds the PEI services
// below the interrupt descriptor table and walks the HOB list, the core's own memory as the image
// sees it. (The host build has no such table to read; its table runs with the pointer kept.)
TEST(ImageMode, APeiImageRunFromFlashFindsItsHobThroughTheServicesBelowTheIdt) {
  Platform P;
  P.SetImageDir(IMAGE_DIR);
  P.SetModuleGlobalsInFlash(true);
  P.Pei().InstallPcdPpi();
  P.Pei().DefineBool(0x1D, true);
  VOID* Other = nullptr;  // a GUID HOB of another name ahead of the shim's, which the walk passes
  ASSERT_EQ(P.Pei().CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + 8, &Other), EFI_SUCCESS);
  static_cast<EFI_HOB_GUID_TYPE*>(Other)->Name = gPcdPpiGuid;
  ASSERT_EQ(P.RunPeim("PcdShimPei", P.Pei()), EFI_SUCCESS);
  VOID* Ppi = nullptr;
  ASSERT_EQ(P.Pei().LocatePpi(&gPcdPpiGuid, 0, nullptr, &Ppi), EFI_SUCCESS);
  auto* Pcd = static_cast<const PCD_PPI*>(Ppi);
  EXPECT_EQ(Pcd->SetBool(ShimTokenNumber, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Pcd->GetBool(ShimTokenNumber), TRUE);
  EXPECT_EQ(Pcd->GetBool(0x1D), TRUE);  // forwarded to the PPI the state names
  VOID* List = nullptr;
  P.Pei().GetHobList(&List);
  auto* S = static_cast<PcdShimState*>(FindGuidHobData(List, gPcdShimHobGuid));
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(S->BootFlagWasSet, 1);
  EXPECT_EQ(S->SetBoolCalls, 1u);
  EXPECT_EQ(S->GetBoolCalls, 1u);
  size_t Dropped = 0;
  for (const auto& R : P.GetTrace().Records()) Dropped += R.What == "GlobalStoreDropped";
  EXPECT_EQ(Dropped, 1u);  // the pointer to the state did not stick

  // The state gone from the list (its HOB renamed): no slot has an original to forward to, each
  // gives its answer for that, and nothing reaches the core's PPI (0x1D would read TRUE there).
  (reinterpret_cast<EFI_HOB_GUID_TYPE*>(S) - 1)->Name = gPcdPpiGuid;
  const auto* T = static_cast<const TypedPcdPpi*>(Ppi);
  const EFI_GUID Space = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  const EFI_GUID* Spaces = &Space;
  UINTN Size = 1, Next = 0x1D, NextE0 = ShimTokenNumber;
  UINT8 Byte = 0;
  T->SetSku(1);
  const std::vector<std::pair<const char*, std::function<UINT64()>>> Zero = {
      {"GetBool 0xE0", [&] { return T->GetBool(ShimTokenNumber); }},
      {"GetBool", [&] { return T->GetBool(0x1D); }},
      {"GetSize", [&] { return T->GetSize(0x1D); }},
      {"Get8Ex", [&] { return T->Get8Ex(&Space, 1); }},
      {"Get16Ex", [&] { return T->Get16Ex(&Space, 1); }},
      {"Get32Ex", [&] { return T->Get32Ex(&Space, 1); }},
      {"Get64Ex", [&] { return T->Get64Ex(&Space, 1); }},
      {"GetPtrEx", [&] { return (UINT64)(UINTN)T->GetPtrEx(&Space, 1); }},
      {"GetBoolEx", [&] { return T->GetBoolEx(&Space, 1); }},
      {"GetSizeEx", [&] { return T->GetSizeEx(&Space, 1); }},
  };
  for (const auto& [Name, Call] : Zero) EXPECT_EQ(Call(), 0u) << Name;
  const std::vector<std::pair<const char*, std::function<EFI_STATUS()>>> NotReady = {
      {"SetBool 0xE0", [&] { return T->SetBool(ShimTokenNumber, TRUE); }},
      {"Set8Ex", [&] { return T->Set8Ex(&Space, 1, 1); }},
      {"Set16Ex", [&] { return T->Set16Ex(&Space, 1, 1); }},
      {"Set32Ex", [&] { return T->Set32Ex(&Space, 1, 1); }},
      {"Set64Ex", [&] { return T->Set64Ex(&Space, 1, 1); }},
      {"SetPtrEx", [&] { return T->SetPtrEx(&Space, 1, &Size, &Byte); }},
      {"SetBoolEx", [&] { return T->SetBoolEx(&Space, 1, TRUE); }},
      {"GetNextToken", [&] { return T->GetNextToken(&Space, &Next); }},
      {"GetNextTokenSpace", [&] { return T->GetNextTokenSpace(&Spaces); }},
  };
  for (const auto& [Name, Call] : NotReady) EXPECT_EQ(Call(), EFI_NOT_READY) << Name;
  EXPECT_EQ(T->GetNextToken(nullptr, &NextE0), EFI_NOT_FOUND);  // 0xE0 is refused, state or not
  EXPECT_EQ(S->GetBoolCalls + S->SetBoolCalls, 2u);
}

// ---- X64 images ----

// A copy of the shipped X64 image Module, changed by Patch, in an image directory of its own.
struct PatchedX64Image {
  fs::path Dir = fs::temp_directory_path() / ("image-mode-x64-" + std::to_string(::getpid()));
  PatchedX64Image(const std::string& Module, const std::function<void(std::vector<uint8_t>&)>& Patch) {
    auto Bytes = ReadFile(fs::path(IMAGE_DIR) / "X64" / (Module + ".efi"));
    Patch(Bytes);
    fs::create_directories(Dir / "X64");
    std::ofstream(Dir / "X64" / (Module + ".efi"), std::ios::binary)
        .write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
  }
  ~PatchedX64Image() { fs::remove_all(Dir); }
};

uint32_t Le32(const std::vector<uint8_t>& B, size_t At) {
  uint32_t V;
  std::memcpy(&V, &B[At], 4);
  return V;
}

// Where a PE32+ image's entry point lies in the file.
size_t EntryFileOffset(const std::vector<uint8_t>& Pe) {
  size_t Header = Le32(Pe, 0x3C), Optional = Header + 24;
  size_t Sections = Pe[Header + 6] | Pe[Header + 7] << 8, OptionalSize = Pe[Header + 20] | Pe[Header + 21] << 8;
  uint32_t Entry = Le32(Pe, Optional + 16);
  for (size_t S = 0, At = Optional + OptionalSize; S < Sections; ++S, At += 40) {
    uint32_t Rva = Le32(Pe, At + 12), Size = Le32(Pe, At + 8), Raw = Le32(Pe, At + 20);
    if (Entry >= Rva && Entry < Rva + Size) return Raw + (Entry - Rva);
  }
  ADD_FAILURE() << "the entry point lies in no section";
  return 0;
}

// ApmSwSmiSmm started from Dir ("" for the host build), then software SMI 0xE0 raised with the
// request code in port 0xB3: what the port holds afterwards, or the defect.
std::string RunApm(const std::string& Dir, uint8_t* PortAfter = nullptr) {
  Platform P;
  P.SetImageDir(Dir);
  try {
    if (P.StartSmmImage(P.LoadSmmImage("ApmSwSmiSmm")) != EFI_SUCCESS) return "entry failed";
    P.Bus().Poke(BusSpace::Io, ApmStatusPort, APM_REQUEST_CODE);
    P.Smm().RaiseSwSmi(0xE0);
  } catch (const Defect& D) {
    return D.what();
  }
  if (PortAfter != nullptr) *PortAfter = uint8_t(P.Bus().Peek(BusSpace::Io, ApmStatusPort));
  return "";
}

TEST(ImageMode, APatchedConstantOfAnX64ImageChangesTheRunWhileTheHostBuildPasses) {
  uint8_t Host = 0, Shipped = 0, Patched = 0;
  EXPECT_EQ(RunApm("", &Host), "");
  EXPECT_EQ(RunApm(IMAGE_DIR, &Shipped), "");
  EXPECT_EQ(Host, APM_ANSWER_CODE);
  EXPECT_EQ(Shipped, APM_ANSWER_CODE);
  // The answer is an immediate operand (mov dl, imm8): one byte of the code.
  PatchedX64Image Image("ApmSwSmiSmm", [](std::vector<uint8_t>& Bytes) {
    size_t Found = 0;
    for (size_t I = 0; I + 2 <= Bytes.size(); ++I)
      if (Bytes[I] == 0xB2 && Bytes[I + 1] == APM_ANSWER_CODE) ++Found, Bytes[I + 1] ^= 0x01;
    ASSERT_EQ(Found, 1u);
  });
  EXPECT_EQ(RunApm(Image.Dir.string(), &Patched), "");
  EXPECT_EQ(Patched, APM_ANSWER_CODE ^ 0x01);
}

// The entry point of a copy of ApmSwSmiSmm replaced by a few instructions (64-bit code); each
// misuse stops the run with a defect naming the module and where in it.
TEST(ImageMode, MisuseByAnX64ImageIsADefectNamingTheModuleAndOffset) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Code;
    const char* Expected;
    std::string Where = "ApmSwSmiSmm+";
  };
  const std::vector<Case> Cases = {
      {"invalid instruction", {0x0F, 0x0B}, "an invalid instruction"},
      // mov dword [rip+6], 0: the word 16 bytes past the entry
      {"write into its code", {0xC7, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "a write into the code of ApmSwSmiSmm"},
      // mov eax, 0x40000000; jmp rax
      {"jump out of the image", {0xB8, 0x00, 0x00, 0x00, 0x40, 0xFF, 0xE0}, "a fetch outside the image", "0x40000000"},
      {"stack overflow", {0x50, 0xEB, 0xFD}, "a stack overflow"},
      {"RBX lost", {0x31, 0xDB, 0x31, 0xC0, 0xC3}, "the function returned without preserving RBX"},
      {"R12 lost", {0x45, 0x31, 0xE4, 0x31, 0xC0, 0xC3}, "the function returned without preserving R12"},
      // mov rax, [0x40000000]
      {"read of nothing", {0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x40, 0xC3}, "a 64-bit read of 0x40000000, where nothing is mapped"},
      // mov rax, [rdx+0x60] (the boot services); call [rax+0x40] (AllocatePool) straight from the
      // entry, whose stack is 8 bytes off the alignment a call must keep
      {"misaligned call", {0x48, 0x8B, 0x42, 0x60, 0xFF, 0x50, 0x40, 0xC3}, "with the stack pointer not 16-byte aligned"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    PatchedX64Image Image("ApmSwSmiSmm", [&](std::vector<uint8_t>& Bytes) {
      std::copy(C.Code.begin(), C.Code.end(), Bytes.begin() + long(EntryFileOffset(Bytes)));
    });
    std::string Defect = RunApm(Image.Dir.string());
    EXPECT_NE(Defect.find(C.Expected), std::string::npos) << Defect;
    EXPECT_NE(Defect.find("ApmSwSmiSmm (image mode, at " + C.Where), std::string::npos) << Defect;
  }
}

// While an X64 image is loaded, the host's own faults stay the host's: the handler that turns a
// host call into an image into an emulated call passes any other fault on, and the sanitizer
// reports it as usual (rather than the handler swallowing it, or the host spinning on it).
TEST(ImageModeDeathTest, AHostFaultOutsideTheImagesStaysTheHosts) {
  EXPECT_DEATH(
      {
        Platform P;
        P.SetImageDir(IMAGE_DIR);
        P.LoadSmmImage("ApmSwSmiSmm");
        void* Page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(Page) = 1;
      },
      "SEGV");
}

// ---- Image mode's own sanitizer ----

// A test driver (tests/image-mode) loaded from Dir ("" for the host build) and started; the defect,
// or how its entry failed.
std::string RunFaultImage(const std::string& Dir, const std::string& Module, uint64_t Budget = 0) {
  Platform P;
  P.SetImageDir(Dir);
  P.SetImageBudget(Budget);
  try {
    bool Smm = Module.ends_with("Smm");
    Image& I = Smm ? P.LoadSmmImage(Module) : P.LoadDxeImage(Module);
    EFI_STATUS Status = Smm ? P.StartSmmImage(I) : P.StartDxeImage(I);
    if (Status != EFI_SUCCESS) return "its entry returned " + StatusName(Status);
  } catch (const Defect& D) {
    return D.what();
  }
  return "";
}

// One test driver per fault of memory or control: each is stopped on the emulated CPU with a defect
// naming the module, the place in its image and the fault.
TEST(ImageMode, EachFaultOfMemoryOrControlIsStoppedNamingTheModuleOffsetAndFault) {
  struct Case {
    const char* Module;
    std::vector<std::string> Expected;
  };
  const std::vector<Case> Cases = {
      {"PoolOverflowDxe", {"a 1-byte write at offset 0x9 of a 9-byte pool block", "allocated by PoolOverflowDxe",
                           "an overflow past its end by 1 bytes"}},
      {"UseAfterFreeDxe", {"a 1-byte write at offset 0x0 of a pool block", "after it was freed: a use after free"}},
      {"UnownedReadSmm", {"a 1-byte read at ", "memory nobody handed out"}},
      {"DeepFrameDxe", {"a stack overflow: the stack pointer lies 0x"}},
      {"UnpublishedCallDxe", {"a call to host code at 0x", "which was never published to it"}},
      {"EndlessLoopDxe", {"ran past its budget of 100000 instructions without returning: it loops here"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Module);
    std::string Defect = RunFaultImage(TEST_IMAGE_DIR, C.Module, 100000);
    EXPECT_NE(Defect.find(std::string(C.Module) + " (image mode, at " + C.Module + "+0x"), std::string::npos) << Defect;
    for (const auto& E : C.Expected) EXPECT_NE(Defect.find(E), std::string::npos) << Defect;
  }
}

// The same drivers' host builds, as the host's sanitizers judge them: the pool faults stop there
// too; a frame deeper than a firmware stack fits the host's. (The endless loop would hang the host
// build and the stray call jumps into the middle of a host function: neither is run there.)
TEST(ImageModeDeathTest, TheHostBuildsOfTheFaultDriversRunAsTheHostsSanitizersDecide) {
  for (const char* Module : {"PoolOverflowDxe", "UseAfterFreeDxe", "UnownedReadSmm"}) {
    SCOPED_TRACE(Module);
    EXPECT_DEATH(RunFaultImage("", Module), "AddressSanitizer");
  }
  EXPECT_EQ(RunFaultImage("", "DeepFrameDxe"), "");
}

// A module global handed to LocatePpi as its out-parameter: the service stores into the PEI image.
// The host build finds the changed image after the entry; image mode at the store, naming the service.
TEST(ImageMode, AServiceStoringIntoAPeiImageOnItsBehalfIsTheModulesOwnStore) {
  for (bool Image : {false, true}) {
    SCOPED_TRACE(Image ? "image" : "host");
    Platform P;
    P.SetImageDir(Image ? TEST_IMAGE_DIR : "");
    P.Pei().InstallStallPpi();
    std::string Defect;
    try {
      P.RunPeim("ServiceStorePei", P.Pei());
    } catch (const emu::Defect& D) {
      Defect = D.what();
    }
    EXPECT_NE(Defect.find("ServiceStorePei stored into its own image at offset"), std::string::npos) << Defect;
    if (Image) {
      EXPECT_NE(Defect.find("ServiceStorePei (image mode, at ServiceStorePei+0x"), std::string::npos) << Defect;
      EXPECT_NE(Defect.find("LocatePpi wrote its result there on the module's behalf"), std::string::npos) << Defect;
    }
  }
}

}  // namespace
