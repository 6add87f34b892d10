// The SMM pool wrappers over SMRAM pool that hands out filled blocks, and the release of a buffer
// to the pool it came from.
#include "FilledPool.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmGlobals.h"
#include "SmmLibrary.h"

// The boot-services globals are the entry glue's own (platform/entry/DxeGlobals.cpp).
EFI_SMM_SYSTEM_TABLE2* gSmst = nullptr;

namespace {

FilledPool* Smram = nullptr;
FilledPool* BootServices = nullptr;
EFI_STATUS EFIAPI SmmAllocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) { return Smram->Allocate(Type, Size, Buffer); }
EFI_STATUS EFIAPI SmmFree(VOID* Buffer) { return Smram->Free(Buffer); }
EFI_STATUS EFIAPI BsAllocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  return BootServices->Allocate(Type, Size, Buffer);
}
EFI_STATUS EFIAPI BsFree(VOID* Buffer) { return BootServices->Free(Buffer); }

}  // namespace

// SMRAM is what the SMRAM pool handed out.
BOOLEAN IsInSmramRange(const VOID* Buffer) { return Smram->Live.count(const_cast<VOID*>(Buffer)) != 0; }

namespace {

struct BaseLibSmmPool : ::testing::Test {
  FilledPool S, B;
  EFI_SMM_SYSTEM_TABLE2 Smst{};
  EFI_BOOT_SERVICES Bs{};
  void SetUp() override {
    Smram = &S;
    BootServices = &B;
    Smst.SmmAllocatePool = SmmAllocate;
    Smst.SmmFreePool = SmmFree;
    Bs.AllocatePool = BsAllocate;
    Bs.FreePool = BsFree;
    gSmst = &Smst;
    gBS = &Bs;
  }
  void TearDown() override {
    gSmst = nullptr;
    gBS = nullptr;
  }
};

TEST_F(BaseLibSmmPool, ZeroPoolIsZeroedAndComesFromSmram) {
  for (UINTN Size : {UINTN(1), UINTN(7), UINTN(4096)}) {
    SCOPED_TRACE(Size);
    auto* Zeroed = static_cast<UINT8*>(AllocateZeroPool(Size));
    ASSERT_NE(Zeroed, nullptr);
    EXPECT_TRUE(AllZero(Zeroed, Size));
    EXPECT_EQ(S.LastType, EfiRuntimeServicesData);
    EXPECT_EQ(S.Live.count(Zeroed), 1u);
    FreePool(Zeroed);
  }
  EXPECT_TRUE(S.Live.empty());
  EXPECT_EQ(B.LastType, EfiMaxMemoryType) << "nothing comes from boot-services pool";
  S.Exhausted = true;
  EXPECT_EQ(AllocatePool(16), nullptr);
  EXPECT_EQ(AllocateZeroPool(16), nullptr);
}

// A buffer that boot services handed out (a handle buffer, say) goes back to boot-services pool.
TEST_F(BaseLibSmmPool, FreePoolReturnsEachBufferToItsPool) {
  VOID* FromSmram = AllocatePool(32);
  VOID* FromBootServices = nullptr;
  ASSERT_EQ(Bs.AllocatePool(EfiBootServicesData, 32, &FromBootServices), EFI_SUCCESS);
  FreePool(FromBootServices);
  FreePool(FromSmram);
  EXPECT_EQ(S.Frees, 1);
  EXPECT_EQ(B.Frees, 1);
  EXPECT_TRUE(S.Live.empty());
  EXPECT_TRUE(B.Live.empty());
}

}  // namespace
