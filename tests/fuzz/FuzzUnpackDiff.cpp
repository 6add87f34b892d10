// The driver's unpacking against liblzma held to the same rules (Vantrel/tests/LzmaOracle.h): any
// bytes as a packed image get the same verdict from both and, when accepted, the same bytes.
// A refusal and an accepted empty stream look alike to the download (no bytes), and so here.
//
// The announced size is bounded as in FuzzUnpackImage: nothing of max_len bytes gets near a
// quarter of a megabyte of output without failing earlier.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Library/MemoryAllocationLib.h"
#include "LzmaOracle.h"
#include "Vantrel.h"

ProvisioningState State;

namespace {
constexpr uint32_t MaxAnnounced = 256 << 10;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::vector<uint8_t> Image(Data, Data + Size);
  if (Size >= 4) {
    uint32_t Announced = 0;
    std::memcpy(&Announced, Data, 4);
    Announced = std::min(Announced, MaxAnnounced);
    std::memcpy(Image.data(), &Announced, 4);
  }
  const oracle::Verdict Expected = oracle::UnpackWithLiblzma(Image.data(), Image.size());

  State = ProvisioningState{};
  State.ImageCompressed = TRUE;
  State.LoadedImage = static_cast<UINT8*>(AllocatePool(Size));
  if (Size != 0) std::memcpy(State.LoadedImage, Image.data(), Size);
  State.LoadedImageSize = Size;
  UnpackImage();
  const size_t Produced = State.UnpackedImageSize;
  const bool Same = Produced == Expected.Output.size() &&
                    (Produced == 0 || std::memcmp(State.UnpackedImage, Expected.Output.data(), Produced) == 0);
  if (!Same) {
    std::fprintf(stderr, "the driver unpacked %zu bytes; liblzma %s %zu bytes\n", Produced,
                 Expected.Accepted ? "accepted the stream with" : "refused it, which leaves", Expected.Output.size());
    __builtin_trap();
  }
  if (State.UnpackedImage != nullptr) FreePool(State.UnpackedImage);
  State = ProvisioningState{};
  return 0;
}
