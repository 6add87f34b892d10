// Peak boot-services pool and time of UnpackImage for a few image sizes and stream dictionaries.
// Not a test: run build/host/Vantrel/tests/ImageUnpackBenchmark and read the counters.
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

// The packed image: 32-bit size, then one stream with LZMA2 of the given dictionary and CRC32.
const Bytes& PackedImage(size_t Size, uint32_t Dictionary) {
  static std::map<std::pair<size_t, uint32_t>, Bytes> Cache;
  Bytes& Packed = Cache[{Size, Dictionary}];
  if (!Packed.empty()) return Packed;
  Bytes Plain = Sample(Size);
  lzma_options_lzma Options;
  lzma_lzma_preset(&Options, 6);
  Options.dict_size = Dictionary;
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
  const uint32_t Dictionary = uint32_t(Bench.range(1)) << 20;
  const Bytes& Packed = PackedImage(Size, Dictionary);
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
  Bench.counters["peak"] = Bytes1024(double(Peak));
  Bench.counters["input"] = Bytes1024(double(Packed.size()));
  Bench.counters["output"] = Bytes1024(double(Size));
  Bench.counters["beyond_io"] = Bytes1024(double(Peak) - double(Packed.size()) - double(Size));
}

// Image sizes in KiB by stream dictionaries in MiB.
BENCHMARK(Unpack)
    ->ArgNames({"KiB", "dictMiB"})
    ->ArgsProduct({{64, 1024, 4096}, {8, 64}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
