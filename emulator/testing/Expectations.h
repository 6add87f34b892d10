// What module and emulator tests share: expecting a defect, and sweeping failures over every
// fallible service call of a scenario.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/Defect.h"

namespace emu::testing {

// The misuse must stop with a defect whose message contains Message.
inline void ExpectDefect(const std::function<void()>& Misuse, const std::string& Message) {
  try {
    Misuse();
    ADD_FAILURE() << "no defect reported";
  } catch (const Defect& D) {
    EXPECT_NE(std::string(D.what()).find(Message), std::string::npos) << D.what();
  }
}

// Runs the scenario once without faults to count its fallible calls, then once more for each of
// them with that call failed. The scenario returns how many fallible calls it made and checks
// its own invariants (no crash, no leak, no defect).
inline void SweepFallibleCalls(const std::function<uint64_t(std::optional<uint64_t> FailAt)>& Scenario,
                               uint64_t AtLeast) {
  uint64_t Total = Scenario(std::nullopt);
  ASSERT_GE(Total, AtLeast) << "the scenario makes fewer fallible calls than it should";
  for (uint64_t I = 0; I < Total; ++I) {
    SCOPED_TRACE("failing fallible call " + std::to_string(I));
    Scenario(I);
  }
}

}  // namespace emu::testing
