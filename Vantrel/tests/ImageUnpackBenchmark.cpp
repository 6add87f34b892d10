// Peak boot-services pool and time of UnpackImage for images of 64 KiB to 16 MiB, packed by
// fwimage in blocks of several sizes, and packed as other tools do (one block, no sizes in its
// header, an 8 MiB dictionary). Not a test: run build/host/Vantrel/tests/ImageUnpackBenchmark and
// read the counters.
//   packed    the packed image (the loaded input)
//   peak      highest pool use during the unpacking, the loaded image included
//   beyond_io peak minus the loaded image and the output buffer: dictionary and decoder state
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "Library/MemoryAllocationLib.h"
#include "Library/UefiGlobals.h"
#include "PackedImage.h"
#include "Platform.h"
#include "Vantrel.h"

ProvisioningState State;

namespace {

using Bytes = std::vector<uint8_t>;

// Text-like data with a stretch of noise, so that both LZMA chunks and stored chunks occur.
Bytes Sample(size_t Size) {
  static const char* const Words[] = {"firmware ", "record ", "controller ", "vendor ", "fragment ",
                                      "0xFC09 ", "boot ", "image ", "packet ", "reply "};
  Bytes Out;
  uint32_t Seed = 1;
  while (Out.size() < Size) {
    Seed = Seed * 1103515245u + 12345u;
    if (Out.size() % 65536 < 4096) {
      Out.push_back(uint8_t(Seed >> 24));
      continue;
    }
    const char* W = Words[(Seed >> 16) % 10];
    Out.insert(Out.end(), W, W + std::strlen(W));
  }
  Out.resize(Size);
  return Out;
}

constexpr int64_t OtherTool = -1;  // block "size" of a stream packed as other tools pack

// Block size in KiB, 0 for the whole image in one block, OtherTool for one block without sizes in
// its header and an 8 MiB dictionary (liblzma's stream encoder at preset 6).
const Bytes& PackedImage(size_t Size, int64_t BlockKiB) {
  static std::map<std::pair<size_t, int64_t>, Bytes> Cache;
  Bytes& Packed = Cache[{Size, BlockKiB}];
  if (!Packed.empty()) return Packed;
  const Bytes Plain = Sample(Size);
  if (BlockKiB != OtherTool) {
    std::string Problem = fwimage::Pack(Plain, Packed, BlockKiB == 0 ? Size : size_t(BlockKiB) << 10);
    if (!Problem.empty()) throw std::runtime_error(Problem);
    return Packed;
  }
  lzma_options_lzma Options;
  lzma_lzma_preset(&Options, 6);
  lzma_filter Filters[] = {{LZMA_FILTER_LZMA2, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Packed.assign(4 + lzma_stream_buffer_bound(Size), 0);
  for (int I = 0; I < 4; ++I) Packed[I] = uint8_t(Size >> (8 * I));
  size_t Pos = 4;
  if (lzma_stream_buffer_encode(Filters, LZMA_CHECK_CRC32, nullptr, Plain.data(), Size, Packed.data(), &Pos,
                                Packed.size()) != LZMA_OK)
    throw std::runtime_error("liblzma could not pack the sample");
  Packed.resize(Pos);
  return Packed;
}

void Unpack(benchmark::State& Bench) {
  const size_t Size = size_t(Bench.range(0)) << 10;
  const Bytes& Packed = PackedImage(Size, Bench.range(1));
  emu::Platform P;
  P.DeclareModule("Vantrel");
  gBS = P.Dxe().BootServices();
  size_t Peak = 0;
  for (auto _ : Bench) {
    Bench.PauseTiming();
    State = ProvisioningState{};
    State.ImageCompressed = TRUE;
    void* Loaded = nullptr;
    P.Dxe().AllocatePool(EfiBootServicesData, Packed.size(), &Loaded);
    std::memcpy(Loaded, Packed.data(), Packed.size());
    State.LoadedImage = static_cast<UINT8*>(Loaded);
    State.LoadedImageSize = Packed.size();
    P.Dxe().BootPool().ResetHighWaterMark();
    Bench.ResumeTiming();

    {
      emu::Platform::Scope S(P, "Vantrel");
      UnpackImage();
    }

    Bench.PauseTiming();
    if (State.UnpackedImageSize != Size) Bench.SkipWithError("the image did not unpack");
    Peak = std::max(Peak, P.Dxe().BootPool().HighWaterMark());
    P.Dxe().FreePool(State.UnpackedImage);
    Bench.ResumeTiming();
  }
  Bench.SetBytesProcessed(int64_t(Bench.iterations()) * int64_t(Size));
  auto Bytes1024 = [](double Value) { return benchmark::Counter(Value, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024); };
  Bench.counters["packed"] = Bytes1024(double(Packed.size()));
  Bench.counters["peak"] = Bytes1024(double(Peak));
  Bench.counters["beyond_io"] = Bytes1024(double(Peak) - double(Packed.size()) - double(Size));
}

// Image sizes in KiB by block sizes in KiB (0: one block of the whole image; -1: another tool's
// stream).
BENCHMARK(Unpack)
    ->ArgNames({"KiB", "blockKiB"})
    ->ArgsProduct({{64, 1024, 4096, 16384}, {64, 256, 1024, 0, OtherTool}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
