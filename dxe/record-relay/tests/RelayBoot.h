// One boot of RecordRelayDxe on the emulated platform, with a HOB list, a record source and the
// mux as a case asks: the module's tests and its image fuzz target share it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Pi/PiHob.h"
#include "Platform.h"
#include "RecordRelayProtocol.h"
#include "core/Defect.h"
#include "doubles/RecordDoubles.h"
#include "dxe/HobList.h"
#include "testing/Require.h"

namespace relaytest {

using emu::HobRecordItem;
using emu::RecordSourceDouble;

inline std::vector<uint8_t> Bytes(uint8_t First, size_t Count) {
  std::vector<uint8_t> Out(Count);
  for (size_t I = 0; I < Count; ++I) Out[I] = uint8_t(First + I);
  return Out;
}

// A GUID HOB of another producer, shaped like a record list: the walk must pass it by name, and
// step over it by its length (its data starts like an end-of-list HOB).
constexpr EFI_GUID ForeignHobGuid = {0x5A2B453C, 0x9B4A, 0x3B4B, {0xB5, 0x12, 0x52, 0x9A, 0x42, 0xB4, 0x79, 0x24}};
inline std::vector<uint8_t> ForeignPayload() {
  std::vector<uint8_t> P = {0xFF, 0xFF, 0x08, 0x00};
  P.resize(32, 0xF0);
  return P;
}

struct Scenario {
  std::optional<std::vector<HobRecordItem>> Hob;  // RecordListHob contents, absent when empty
  bool MuxBeforeDriver = true;
  std::optional<std::vector<RecordSourceDouble::Entry>> Source;
  EFI_STATUS SourceEnd = EFI_NOT_FOUND;  // what the source answers past its last entry
  std::vector<uint8_t> RawHobData;  // used instead of Hob when set
  std::vector<uint8_t> HobList;     // a whole HOB list, used as it stands instead of the one built here
  std::string Module = "RecordRelayDxe";  // the image booted (another one for the fuzz target's own test)
};

// One boot of the driver on the emulated platform.
struct RelayBoot {
  emu::Platform P;
  emu::RecordMuxPublisher Mux{P};
  std::unique_ptr<RecordSourceDouble> Source;
  emu::Image* Image = nullptr;
  EFI_STATUS EntryStatus = EFI_NOT_STARTED;

  explicit RelayBoot(const Scenario& S, const std::string& ImageDir = "") {
    if (!ImageDir.empty()) P.SetImageDir(ImageDir);
    if (!S.HobList.empty()) {
      P.Dxe().InstallHobList(S.HobList);
    } else {
      emu::HobListBuilder Hobs;
      Hobs.AddHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48);  // a HOB the walk must step over
      Hobs.AddGuidHob(ForeignHobGuid, emu::RecordListHobData({{0, 0, ForeignPayload()}, {1, 0, Bytes(0xE0, 32)}}));
      if (!S.RawHobData.empty()) {
        Hobs.AddGuidHob(gRecordListHobGuid, S.RawHobData);
      } else if (S.Hob) {
        Hobs.AddGuidHob(gRecordListHobGuid, emu::RecordListHobData(*S.Hob));
      }
      P.Dxe().InstallHobList(Hobs.Build());
    }
    if (S.Source) {
      Source = std::make_unique<RecordSourceDouble>(P, *S.Source);
      Source->EndStatus = S.SourceEnd;
      emu::testing::Require(Source->Publish(), "publishing the record source");
    }
    if (S.MuxBeforeDriver) emu::testing::Require(Mux.Publish(), "publishing the mux");
    Image = &P.LoadDxeImage(S.Module);
    EntryStatus = P.StartDxeImage(*Image);
  }

  RecordRelayProtocol* Relay() {
    void* Interface = nullptr;
    emu::Platform::Scope S(P, "Caller");
    P.Dxe().BootServices()->LocateProtocol(&gRecordRelayProtocolGuid, nullptr, &Interface);
    return static_cast<RecordRelayProtocol*>(Interface);
  }

  EFI_STATUS RelayRecord(const void* Data, uint32_t Type) {
    RecordRelayProtocol* R = Relay();
    if (R == nullptr) throw emu::Defect("RecordRelayProtocol is not installed");
    emu::Platform::Scope S(P, "Caller");
    return R->RelayRecord(R, Data, Type);
  }
};

}  // namespace relaytest
