// One platform with SMM, SmmProviderMux and the record providers a case asks for: the module's
// tests and its image fuzz target share it.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform.h"
#include "core/Defect.h"
#include "doubles/SmmDoubles.h"
#include "testing/Require.h"

namespace muxtest {

using emu::RecordProviderDouble;

struct MuxBoot {
  emu::Platform P;
  std::vector<std::unique_ptr<RecordProviderDouble>> Providers;
  emu::Image* Image = nullptr;
  EFI_STATUS EntryStatus = EFI_NOT_STARTED;
  std::string Module = "SmmProviderMux";  // the image started (another one for the fuzz target's own test)

  MuxBoot() { P.Smm(); }

  RecordProviderDouble& Provider(EFI_STATUS Answer, bool WithInterface = true) {
    Providers.push_back(std::make_unique<RecordProviderDouble>(P, "Provider" + std::to_string(Providers.size())));
    Providers.back()->Answer = Answer;
    emu::testing::Require(Providers.back()->Publish(WithInterface), "publishing a provider");
    return *Providers.back();
  }

  EFI_STATUS Start() {
    Image = &P.LoadSmmImage(Module);
    EntryStatus = P.StartSmmImage(*Image);
    return EntryStatus;
  }

  RecordMuxProtocol* Mux() {
    auto Handles = P.Smm().HandlesWith(gRecordMuxProtocolGuid);
    if (Handles.size() != 1) throw emu::Defect("expected one RecordMuxProtocol in SMM");
    return static_cast<RecordMuxProtocol*>(P.Smm().InterfaceOn(Handles[0], gRecordMuxProtocolGuid));
  }

  // One operation of the given slot, called by SMM code after every entry point has returned.
  EFI_STATUS Call(int Slot, RecordType Type, uint64_t A, uint64_t B, uint64_t C, uint8_t Flag) {
    EFI_STATUS Status = EFI_NOT_STARTED;
    RecordMuxProtocol* M = Mux();
    P.Smm().RunInSmm("RecordCaller", [&] {
      switch (Slot) {
        case 0: Status = M->WriteRecord(M, A, Type, Flag, B, C); break;
        case 1: Status = M->Operation1(M, A, Type, B, C); break;
        case 2: Status = M->Operation2(M, Type, A); break;
        default: Status = M->Operation3(M, Type, A, B); break;
      }
    });
    return Status;
  }
  // With arguments that tell the slots apart.
  EFI_STATUS Call(int Slot, RecordType Type) {
    switch (Slot) {
      case 0: return Call(0, Type, 0x1000, 0x20, 0x3000, 0xAB);
      case 1: return Call(1, Type, 0x4000, 0x5000, 0x6000, 0);
      case 2: return Call(2, Type, 0x7000, 0, 0, 0);
      default: return Call(3, Type, 0x8000, 0x9000, 0, 0);
    }
  }

  // The providers called, by index into Providers, in call order.
  std::vector<size_t> CallOrder() const {
    std::vector<std::pair<uint64_t, size_t>> All;
    for (size_t I = 0; I < Providers.size(); ++I)
      for (const auto& C : Providers[I]->Calls) All.emplace_back(C.Order, I);
    std::sort(All.begin(), All.end());
    std::vector<size_t> Out;
    for (const auto& [Order, I] : All) Out.push_back(I);
    return Out;
  }
  void ClearCalls() {
    for (auto& Pr : Providers) Pr->Calls.clear();
  }
};

}  // namespace muxtest
