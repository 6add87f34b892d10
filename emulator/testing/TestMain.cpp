// The main of the emulator's test programs: the run's settings come from the environment, read
// here once, and every platform a test makes runs with them.
#include <gtest/gtest.h>

#include "core/RunOptions.h"

int main(int Argc, char** Argv) {
  ::testing::InitGoogleTest(&Argc, Argv);
  emu::SetDefaultRunOptions(emu::RunOptionsFromEnvironment());
  return RUN_ALL_TESTS();
}
