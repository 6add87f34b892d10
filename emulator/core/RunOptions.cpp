/*
 * Reads a run's settings from the environment into a RunOptions and holds one process-wide set of
 * defaults. Reading leaves the defaults alone; they change only through SetDefaultRunOptions.
 */
#include "core/RunOptions.h"

#include <cstdlib>
#include <cstring>

namespace emu {

namespace {

RunOptions& Defaults() {
  static RunOptions Options;
  return Options;
}

std::string Variable(const char* Name) {
  const char* Value = std::getenv(Name);
  return Value != nullptr ? Value : "";
}

}  // namespace

RunOptions RunOptionsFromEnvironment() {
  RunOptions O;
  O.ModuleDir = Variable("FWSIM_MODULE_DIR");
  O.ImageDir = Variable("EMU_IMAGES");
  if (const char* Checks = std::getenv("EMU_IMAGE_CHECKS")) O.ImageChecks = std::strcmp(Checks, "off") != 0;
  // Base 0 takes decimal, 0x hex and leading-zero octal; text that does not start with a number
  // gives 0.
  if (const char* Budget = std::getenv("EMU_IMAGE_BUDGET")) O.ImageBudget = std::strtoull(Budget, nullptr, 0);
  O.CoverageDir = Variable("EMU_IMAGE_COVERAGE");
  O.TraceDir = Variable("EMU_TRACE_DIR");
  return O;
}

void SetDefaultRunOptions(RunOptions Options) { Defaults() = std::move(Options); }

const RunOptions& DefaultRunOptions() { return Defaults(); }

}  // namespace emu
