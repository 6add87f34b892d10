// Misuse of the platform by a module. The emulator stops the scenario the way a debug build
// of real firmware would stop at a failed assertion: a Defect propagates to the test or to
// fwsim, which report its message.
#pragma once

#include <stdexcept>
#include <string>

namespace emu {

class Defect : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void RaiseDefect(const std::string& Message);

}  // namespace emu
