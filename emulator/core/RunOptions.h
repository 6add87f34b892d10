// How a platform runs its modules and what it leaves behind. A program reads these once where it
// starts (its command line, the environment) and hands them down; nothing below reads the
// environment itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace emu {

struct RunOptions {
  // Where the modules' host libraries are (<ModuleDir>/<Name>.so); "" for the build's own folder.
  std::string ModuleDir;
  // Image mode: the modules run as the shipped images under this folder (<ImageDir>/IA32/<Name>.te
  // for PEI, <ImageDir>/X64/<Name>.efi for DXE and SMM) on the emulated CPU; "" runs the host
  // libraries.
  std::string ImageDir;
  // Image mode's own sanitizer (image/GuestChecks.h), on unless turned off.
  bool ImageChecks = true;
  // Image mode: the instructions any one call into an image may run; none keeps the default.
  std::optional<uint64_t> ImageBudget;
  // Image mode: the folder each guest machine leaves the blocks that ran in (image/ImageCoverage.h).
  std::string CoverageDir;
  // The folder each platform leaves its trace in, numbered in the order the platforms were made,
  // so that runs in the two modes can be compared record by record.
  std::string TraceDir;
};

// The settings a whole run is given through the environment: FWSIM_MODULE_DIR, EMU_IMAGES,
// EMU_IMAGE_CHECKS ("off" turns the checks off), EMU_IMAGE_BUDGET, EMU_IMAGE_COVERAGE and
// EMU_TRACE_DIR.
RunOptions RunOptionsFromEnvironment();

// What a platform made without options of its own runs with: set once where a program starts
// (the test main, a fuzz target's set-up); the defaults until then.
void SetDefaultRunOptions(RunOptions Options);
const RunOptions& DefaultRunOptions();

}  // namespace emu
