// SmmProviderMux's shipped image, fed the provider list it collects and the arguments of the
// operations its callers make. The input:
//   byte 0   bits 0-2: providers published before the driver starts, bits 3-5: after it
//   byte 1   0, or N: the driver's Nth fallible service call fails
//   then     a byte per provider: bits 0-2 its answer (Answers below), bit 3: a handle without
//            the interface, bit 4: it publishes one more provider from inside its next call
//   the rest operations, up to 16: a slot byte (low 2 bits), the record type (4 bytes, signed)
//            and three 64-bit arguments and a flag byte; zeros once the input runs out
// Beyond the emulator's own defects (SMM call-outs among them): a driver whose entry failed holds
// no SMRAM, and a type above the last one reaches no provider.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ImageFuzz.h"
#include "InputReader.h"
#include "MuxBoot.h"

namespace {

constexpr EFI_STATUS Answers[8] = {EFI_SUCCESS,          EFI_NOT_FOUND,         EFI_UNSUPPORTED, EFI_DEVICE_ERROR,
                                   EFI_WARN_WRITE_FAILURE, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED};
constexpr RecordType LastType = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const imagefuzz::Target& T = imagefuzz::Setup("SmmProviderMux");
  imagefuzz::Run([&] {
    imagefuzz::InputReader In{Data, Size};
    const uint8_t Counts = uint8_t(In.Number(1));
    const uint8_t FailAt = uint8_t(In.Number(1));
    std::vector<std::unique_ptr<emu::RecordProviderDouble>> Late;  // published from inside a call
    muxtest::MuxBoot B;
    B.P.SetImageDir(T.Dir);
    B.Module = T.Module;
    if (FailAt != 0) {
      auto Seen = std::make_shared<unsigned>(0);
      const std::string Module = T.Module;
      B.P.Faults().FailWhen([=](const emu::FallibleCall& C) { return C.Module == Module && ++*Seen == FailAt; });
    }
    auto Publish = [&] {
      const uint8_t How = uint8_t(In.Number(1));
      auto& Provider = B.Provider(Answers[How & 7], !(How & 8));
      if (How & 16)
        Provider.DuringNextCall = [&B, &Late] {
          Late.push_back(std::make_unique<emu::RecordProviderDouble>(B.P, "LateProvider" + std::to_string(Late.size())));
          Late.back()->Answer = EFI_SUCCESS;
          Late.back()->Publish();
        };
    };
    for (unsigned N = Counts & 7; N != 0; --N) Publish();
    if (EFI_ERROR(B.Start())) {
      if (!B.P.Leaks(T.Module).empty()) imagefuzz::Finding(T.Module + " failed its entry and kept SMRAM");
      return;
    }
    for (unsigned N = (Counts >> 3) & 7; N != 0; --N) Publish();
    for (int Calls = 0; Calls < 16 && !In.Done(); ++Calls) {
      const int Slot = int(In.Number(1) & 3);
      const auto Type = RecordType(int32_t(In.Number(4)));
      const uint64_t A = In.Number(8), Bv = In.Number(8), C = In.Number(8);
      const uint8_t Flag = uint8_t(In.Number(1));
      size_t Before = 0;
      for (const auto& P : B.Providers) Before += P->Calls.size();
      const EFI_STATUS Status = B.Call(Slot, Type, A, Bv, C, Flag);
      size_t After = 0;
      for (const auto& P : B.Providers) After += P->Calls.size();
      if (Type > LastType && (Status != EFI_INVALID_PARAMETER || After != Before))
        imagefuzz::Finding(T.Module + " forwarded record type " + std::to_string(Type) + ", above the last one");
    }
  });
  return 0;
}
