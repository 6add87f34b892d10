// The DXE pool wrappers over boot-services pool that hands out filled blocks.
#include "FilledPool.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiGlobals.h"

// The boot-services globals are the entry glue's own (platform/entry/DxeGlobals.cpp).

namespace {

// Boot services get no context argument, so the two functions below find the current test's pool
// through this pointer.
FilledPool* Pool = nullptr;
EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) { return Pool->Allocate(Type, Size, Buffer); }
EFI_STATUS EFIAPI BsFreePool(VOID* Buffer) { return Pool->Free(Buffer); }

struct BaseLibDxePool : ::testing::Test {
  FilledPool P;
  // Zeroed, so services other than the two set in SetUp are null, and a wrapper that called one
  // would fail at once.
  EFI_BOOT_SERVICES Bs{};
  void SetUp() override {
    Pool = &P;
    Bs.AllocatePool = BsAllocatePool;
    Bs.FreePool = BsFreePool;
    gBS = &Bs;
  }
  void TearDown() override {
    // Bs and P die with the fixture, so neither global may keep pointing at them.
    gBS = nullptr;
    Pool = nullptr;
  }
};

TEST_F(BaseLibDxePool, ZeroPoolIsZeroedAndBothComeFromBootServicesData) {
  for (UINTN Size : {UINTN(1), UINTN(7), UINTN(4096)}) {
    SCOPED_TRACE(Size);
    auto* Zeroed = static_cast<UINT8*>(AllocateZeroPool(Size));
    ASSERT_NE(Zeroed, nullptr);
    EXPECT_TRUE(AllZero(Zeroed, Size));
    EXPECT_EQ(P.LastType, EfiBootServicesData);
    // Overwrites the type left by the first allocation, so that the later check can only pass on
    // what AllocatePool itself asked for.
    P.LastType = EfiMaxMemoryType;
    auto* Plain = static_cast<UINT8*>(AllocatePool(Size));
    ASSERT_NE(Plain, nullptr);
    EXPECT_EQ(Plain[Size - 1], FilledPool::Fill) << "AllocatePool hands the block on as it came";
    EXPECT_EQ(P.LastType, EfiBootServicesData);
    FreePool(Zeroed);
    FreePool(Plain);
  }
  EXPECT_TRUE(P.Live.empty()) << "FreePool returns each buffer to boot-services pool";
}

TEST_F(BaseLibDxePool, ExhaustedPoolGivesNoBuffer) {
  // The pool leaves the output pointer untouched on this path. AllocateZeroPool must notice the
  // failure before it clears anything.
  P.Exhausted = true;
  EXPECT_EQ(AllocatePool(16), nullptr);
  EXPECT_EQ(AllocateZeroPool(16), nullptr);
}

}  // namespace
