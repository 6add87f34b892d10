// The image fuzz targets' edges and findings (ImageFuzz.h).
#include "ImageFuzz.h"

#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/RunOptions.h"
#include "image/ImageCoverage.h"

namespace imagefuzz {

namespace {

constexpr size_t EdgeSlots = 1 << 16;

// libFuzzer reads these after each input as features of their own, beside its instrumented code.
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t Edges[EdgeSlots];

Target TheTarget;
uint64_t Previous = 0;
std::bitset<EdgeSlots> EdgesSeen;
std::bitset<EdgeSlots> BlocksSeen;

uint64_t Mix(uint64_t V) {
  V ^= V >> 33;
  V *= 0xff51afd7ed558ccdull;
  V ^= V >> 33;
  return V;
}

void OnBlock(const std::string& Image, uint64_t Offset) {
  if (Image != TheTarget.Module) return;
  // The edge from the image's previous block to this one; the first block of an input comes from 0.
  const size_t Slot = Mix(Previous * 0x9E3779B97F4A7C15ull ^ Offset) % EdgeSlots;
  Previous = Offset + 1;
  if (Edges[Slot] != 0xFF) ++Edges[Slot];
  EdgesSeen.set(Slot);
  BlocksSeen.set(Mix(Offset) % EdgeSlots);
}

// How far the run got into the image, said once as the process ends (a campaign reads it).
void Report() {
  std::fprintf(stderr, "image fuzz: %s: %zu edges, %zu blocks of the image\n", TheTarget.Module.c_str(),
               EdgesSeen.count(), BlocksSeen.count());
}

}  // namespace

const Target& Setup(const char* DefaultModule) {
  static bool Done = false;
  if (!Done) {
    Done = true;
    const char* Dir = std::getenv("IMAGE_FUZZ_DIR");
    const char* Module = std::getenv("IMAGE_FUZZ_MODULE");
    TheTarget.Dir = Dir != nullptr ? Dir : IMAGE_DIR;
    TheTarget.Module = Module != nullptr ? Module : DefaultModule;
    emu::SetDefaultRunOptions(emu::RunOptionsFromEnvironment());
    emu::ImageCoverage::Listen(OnBlock);
    std::atexit(Report);
  }
  return TheTarget;
}

void Finding(const std::string& What) {
  std::fprintf(stderr, "==image fuzz finding== %s\n", What.c_str());
  std::fflush(stderr);
  std::abort();
}

void BeginInput() { Previous = 0; }

}  // namespace imagefuzz
