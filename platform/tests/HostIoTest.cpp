// The host back end of register access, linked with nothing of the emulator: every access goes
// through the table its runner installed, with its space, address, width and value.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "HostIo.h"
#include "Library/IoLib.h"

namespace {

// One recorded bus call. The defaulted comparison covers every field, which lets whole sequences
// be compared at once.
struct Access {
  bool Write;
  uint32_t Space;
  uint64_t Address;
  uint32_t Width;
  uint64_t Value;
  bool operator==(const Access&) const = default;
};

// The table holds plain functions without a context argument, so they record into globals. These
// outlive a test, which is why each test clears the one it checks.
std::vector<Access> Seen;
std::vector<uint64_t> GlobalStores;

uint64_t Read(uint32_t Space, uint64_t Address, uint32_t Width) {
  Seen.push_back({false, Space, Address, Width, 0});
  // Every byte differs, so the expected values show which part of the result was kept: 0x88,
  // 0x7788 or 0x55667788.
  return 0x1122334455667788ull;
}
void Write(uint32_t Space, uint64_t Address, uint32_t Width, uint64_t Value) {
  // The value has been widened to 64 bits by now; Width tells how much of it counts.
  Seen.push_back({true, Space, Address, Width, Value});
}
// The runner here drops every store, as flash would: the global keeps its value.
void Global8(uint8_t*, uint8_t Value) { GlobalStores.push_back(Value); }
// Stores the address as a number, so that both kinds of store fit one list.
void GlobalPointer(void**, void* Value) { GlobalStores.push_back(reinterpret_cast<uintptr_t>(Value)); }

constexpr HostIoTable Recording = {Read, Write, Global8, GlobalPointer};

TEST(HostIo, EveryRegisterAccessGoesThroughTheInstalledTable) {
  // The installed table stays in place between tests, so each test installs its own and does not
  // depend on the order they run in.
  HostIoInstall(&Recording);
  Seen.clear();
  EXPECT_EQ(MmioRead8(0xFE000010), 0x88u);
  EXPECT_EQ(MmioRead16(0xFE000012), 0x7788u);
  EXPECT_EQ(MmioRead32(0xFE000014), 0x55667788u);
  EXPECT_EQ(IoRead8(0xB2), 0x88u);
  EXPECT_EQ(IoRead16(0xCFC), 0x7788u);
  EXPECT_EQ(IoRead32(0xCF8), 0x55667788u);
  // A write returns its argument; Write above has no result that could be passed on.
  EXPECT_EQ(MmioWrite8(0xFE000020, 0xA1), 0xA1u);
  EXPECT_EQ(MmioWrite16(0xFE000022, 0xA1B2), 0xA1B2u);
  EXPECT_EQ(MmioWrite32(0xFE000024, 0xA1B2C3D4), 0xA1B2C3D4u);
  EXPECT_EQ(IoWrite8(0xB3, 0x5A), 0x5Au);
  EXPECT_EQ(IoWrite16(0x402, 0x1234), 0x1234u);
  EXPECT_EQ(IoWrite32(0xCF8, 0x80000000), 0x80000000u);
  const std::vector<Access> Expected = {
      {false, HostBusMmio, 0xFE000010, 8, 0},          {false, HostBusMmio, 0xFE000012, 16, 0},
      {false, HostBusMmio, 0xFE000014, 32, 0},         {false, HostBusIo, 0xB2, 8, 0},
      {false, HostBusIo, 0xCFC, 16, 0},                {false, HostBusIo, 0xCF8, 32, 0},
      {true, HostBusMmio, 0xFE000020, 8, 0xA1},        {true, HostBusMmio, 0xFE000022, 16, 0xA1B2},
      {true, HostBusMmio, 0xFE000024, 32, 0xA1B2C3D4}, {true, HostBusIo, 0xB3, 8, 0x5A},
      {true, HostBusIo, 0x402, 16, 0x1234},            {true, HostBusIo, 0xCF8, 32, 0x80000000},
  };
  // Compares order and count too, so an extra, lost or swapped access fails.
  EXPECT_EQ(Seen, Expected);
}

TEST(HostIo, ModuleGlobalStoresAreTheRunnersToMake) {
  HostIoInstall(&Recording);
  GlobalStores.clear();
  // Starts at a value other than the one stored below, so a store that landed would show.
  UINT8 Flag = 1;
  VOID* Pointer = nullptr;
  ModuleGlobalWrite8(&Flag, 7);
  ModuleGlobalWritePointer(&Pointer, &Flag);
  // Reads take the variable's real memory, so 1 rather than 7 proves that the back end did not
  // store on its own.
  EXPECT_EQ(ModuleGlobalRead8(&Flag), 1u) << "the runner dropped the store";
  EXPECT_EQ(ModuleGlobalReadPointer(&Pointer), nullptr);
  // Both stores reached the runner in call order, although neither changed its variable.
  EXPECT_EQ(GlobalStores, (std::vector<uint64_t>{7, reinterpret_cast<uintptr_t>(&Flag)}));
}

TEST(HostIoDeathTest, AnAccessWithNoTableInstalledStopsWithAMessage) {
  // The block runs in a child process, so taking the table away there does not affect the other
  // tests. The text is matched against what the child prints to stderr before it aborts.
  EXPECT_DEATH(
      {
        HostIoInstall(nullptr);
        MmioRead32(0xFE000010);
      },
      "before its runner installed the I/O table");
}

}  // namespace
