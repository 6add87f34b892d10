// Peak boot-services pool and time of UnpackImage for images of 64 KiB to 16 MiB, packed by
// fwimage and by the plain xz tool (one block, no sizes in its header, an 8 MiB dictionary), and
// the time of `xz -dc` on the same streams. Not a test: run
// build/host/Vantrel/tests/ImageUnpackBenchmark and read the counters.
//   packed    the packed image (the loaded input)
//   peak      highest pool use during the unpacking, the loaded image included
//   beyond_io peak minus the loaded image and the output buffer: the decoder's state
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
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

// How a sample is packed: by fwimage (its default, one block; or in blocks of 256 KiB, its old
// default, for comparison) or by the plain xz tool (one block, CRC32, its default preset).
enum Packer : int64_t { FwimageDefault = 0, Fwimage256KiB = 1, PlainXz = 2 };

std::string TempFile(const std::string& Suffix) {
  std::string Path = "/tmp/unpack-benchmark-" + std::to_string(getpid()) + Suffix;
  return Path;
}

void WriteAll(const std::string& Path, const uint8_t* Data, size_t Size) {
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char*>(Data), std::streamsize(Size));
  if (!Out) throw std::runtime_error("cannot write " + Path);
}

const Bytes& PackedImage(size_t Size, int64_t How) {
  static std::map<std::pair<size_t, int64_t>, Bytes> Cache;
  Bytes& Packed = Cache[{Size, How}];
  if (!Packed.empty()) return Packed;
  const Bytes Plain = Sample(Size);
  if (How != PlainXz) {
    std::string Problem = packedimage::Pack(Plain, Packed, How == Fwimage256KiB ? size_t(256) << 10 : packedimage::WholeImage);
    if (!Problem.empty()) throw std::runtime_error(Problem);
    return Packed;
  }
  const std::string In = TempFile(".plain"), Out = TempFile(".xz");
  WriteAll(In, Plain.data(), Plain.size());
  const std::string Command = std::string(XZ_PROGRAM) + " -q -c --check=crc32 " + In + " > " + Out;
  if (std::system(Command.c_str()) != 0) throw std::runtime_error("xz failed: " + Command);
  std::ifstream Stream(Out, std::ios::binary);
  Packed = {uint8_t(Size), uint8_t(Size >> 8), uint8_t(Size >> 16), uint8_t(Size >> 24)};
  Packed.insert(Packed.end(), std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
  std::remove(In.c_str());
  std::remove(Out.c_str());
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

double ChildCpuSeconds() {
  rusage Usage{};
  getrusage(RUSAGE_CHILDREN, &Usage);
  return double(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) + double(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

// The xz tool's own decoder on the same stream (without the size prefix), as a process:
// `xz -dc STREAM > /dev/null`. Its time is the CPU time of the processes the command starts (the
// shell's included), comparable to the CPU time of Unpack on a loaded machine.
void XzDc(benchmark::State& Bench) {
  const size_t Size = size_t(Bench.range(0)) << 10;
  const Bytes& Packed = PackedImage(Size, Bench.range(1));
  const std::string Stream = TempFile(".dc.xz");
  WriteAll(Stream, Packed.data() + 4, Packed.size() - 4);
  const std::string Command = std::string(XZ_PROGRAM) + " -dc " + Stream + " > /dev/null";
  for (auto _ : Bench) {
    const double Before = ChildCpuSeconds();
    if (std::system(Command.c_str()) != 0) Bench.SkipWithError("xz -dc failed");
    Bench.SetIterationTime(ChildCpuSeconds() - Before);
  }
  std::remove(Stream.c_str());
  Bench.SetBytesProcessed(int64_t(Bench.iterations()) * int64_t(Size));
}

// Image sizes in KiB by packer (0: fwimage's default, one block; 1: fwimage in 256 KiB blocks;
// 2: plain xz, one block).
BENCHMARK(Unpack)
    ->ArgNames({"KiB", "packer"})
    ->ArgsProduct({{64, 1024, 4096, 16384}, {FwimageDefault, Fwimage256KiB, PlainXz}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(XzDc)
    ->ArgNames({"KiB", "packer"})
    ->ArgsProduct({{64, 1024, 4096, 16384}, {FwimageDefault, PlainXz}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
