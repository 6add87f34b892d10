// The run's settings as a program's main reads them from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/RunOptions.h"

namespace {

// Checks how environment variables become the fields of RunOptions: the defaults when none is set,
// each variable reaching its own field, and the values that leave the image checks on. The cases
// change the real process environment, so each holds an Environment object that restores it
// afterwards.
constexpr const char* Variables[] = {"FWSIM_MODULE_DIR", "EMU_IMAGES",         "EMU_IMAGE_CHECKS",
                                     "EMU_IMAGE_BUDGET", "EMU_IMAGE_COVERAGE", "EMU_TRACE_DIR"};

// Sets the variables a case names and clears the others; puts back what was there.
class Environment {
 public:
  // Values are copied into strings before anything is unset, since a pointer from getenv need not
  // survive a change to the environment.
  Environment() {
    for (const char* V : Variables)
      if (const char* Value = std::getenv(V)) Saved_.emplace_back(V, Value);
    for (const char* V : Variables) ::unsetenv(V);
  }
  ~Environment() {
    // Clearing first also removes variables that the case set but that did not exist before.
    for (const char* V : Variables) ::unsetenv(V);
    for (const auto& [Name, Value] : Saved_) ::setenv(Name.c_str(), Value.c_str(), 1);
  }
  void Set(const char* Name, const char* Value) { ::setenv(Name, Value, 1); }

 private:
  std::vector<std::pair<std::string, std::string>> Saved_;
};

TEST(RunOptions, EachVariableSetsItsOwnSetting) {
  {
    Environment E;
    emu::RunOptions O = emu::RunOptionsFromEnvironment();
    EXPECT_EQ(O.ModuleDir, "");
    EXPECT_EQ(O.ImageDir, "");
    EXPECT_TRUE(O.ImageChecks);
    EXPECT_FALSE(O.ImageBudget.has_value());
    EXPECT_EQ(O.CoverageDir, "");
    EXPECT_EQ(O.TraceDir, "");
  }
  Environment E;
  E.Set("FWSIM_MODULE_DIR", "/m");
  E.Set("EMU_IMAGES", "/i");
  E.Set("EMU_IMAGE_CHECKS", "off");
  E.Set("EMU_IMAGE_BUDGET", "0x100");
  E.Set("EMU_IMAGE_COVERAGE", "/c");
  E.Set("EMU_TRACE_DIR", "/t");
  emu::RunOptions O = emu::RunOptionsFromEnvironment();
  EXPECT_EQ(O.ModuleDir, "/m");
  EXPECT_EQ(O.ImageDir, "/i");
  EXPECT_FALSE(O.ImageChecks);
  // The budget accepts hexadecimal: 0x100 is 256.
  EXPECT_EQ(O.ImageBudget, 256u);
  EXPECT_EQ(O.CoverageDir, "/c");
  EXPECT_EQ(O.TraceDir, "/t");
}

TEST(RunOptions, OnlyOffTurnsTheImageChecksOff) {
  // The comparison is exact and case-sensitive, so OFF leaves the checks on.
  for (const char* Value : {"on", "1", "", "OFF"}) {
    Environment E;
    E.Set("EMU_IMAGE_CHECKS", Value);
    EXPECT_TRUE(emu::RunOptionsFromEnvironment().ImageChecks) << Value;
  }
}

}  // namespace
