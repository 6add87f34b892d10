// What the image fuzz targets share. Each runs a shipped image in image mode, with image mode's
// own sanitizer on, and feeds libFuzzer the edges of that image: the blocks its code entered, in
// pairs, hashed into libFuzzer's extra counters. A defect the emulator raises (a guest check, a
// leak, a wrong TPL, ...) is a finding: its message is printed and the run aborts.
//
// IMAGE_FUZZ_DIR and IMAGE_FUZZ_MODULE run a target on another image (the directory holds X64/);
// the targets' own test plants a fault that way.
#pragma once

#include <exception>
#include <string>

namespace imagefuzz {

struct Target {
  std::string Dir;     // the image directory: build/images unless IMAGE_FUZZ_DIR says
  std::string Module;  // the module whose edges count, and whose image is booted
};

// Read once, at the first call: the target and its listener on the emulated CPU's blocks.
const Target& Setup(const char* DefaultModule);

// A finding: the message, then abort, which libFuzzer keeps the input of.
[[noreturn]] void Finding(const std::string& What);

// The edges of a new input start from the image's entry, not from where the last one ended.
void BeginInput();

// One input: the edges start afresh, and whatever the body throws is a finding.
template <class Body>
void Run(Body&& B) {
  BeginInput();
  try {
    B();
  } catch (const std::exception& E) {
    Finding(E.what());
  }
}

}  // namespace imagefuzz
