// RecordRelayDxe's shipped image, fed what reaches it from outside: the HOB list (RecordListHob's
// contents come from a producer outside this system), the records a record source serves and the
// records callers relay. The input:
//   byte 0   bit 0: the mux is published before the driver starts (else after it)
//            bit 1: a record source is published, bit 2: it ends with EFI_DEVICE_ERROR (else
//            EFI_NOT_FOUND); bits 4-6: how many records are relayed after the start
//   byte 1   the source's entry count (low 3 bits); each entry a type byte, a length byte (up to
//            16) and that many payload bytes
//   then     each relayed record: a type byte (0xFF: type 0xFFFFFFFF) and its 16 bytes
//   the rest the HOB list, as FuzzRecordListHob reads it (HobListInput.h)
// Beyond the emulator's own defects: a driver whose entry failed holds no pool.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "HobListInput.h"
#include "ImageFuzz.h"
#include "InputReader.h"
#include "RelayBoot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const imagefuzz::Target& T = imagefuzz::Setup("RecordRelayDxe");
  imagefuzz::Run([&] {
    imagefuzz::InputReader In{Data, Size};
    const uint8_t Flags = In.Byte();
    relaytest::Scenario S;
    S.Module = T.Module;
    S.MuxBeforeDriver = Flags & 1;
    if (Flags & 2) {
      std::vector<relaytest::RecordSourceDouble::Entry> Entries;
      for (unsigned N = In.Byte() & 7; N != 0; --N) {
        const uint8_t Type = In.Byte();
        Entries.push_back({Type, In.TakePadded(In.Byte() % 17)});
      }
      S.Source = Entries;
      S.SourceEnd = Flags & 4 ? EFI_DEVICE_ERROR : EFI_NOT_FOUND;
    }
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Relayed;
    for (unsigned N = (Flags >> 4) & 7; N != 0; --N) {
      const uint8_t Type = In.Byte();
      Relayed.push_back({Type == 0xFF ? 0xFFFFFFFFu : Type, In.TakePadded(16)});
    }
    S.HobList = BuildHobList(Data + std::min(In.At, Size), Size - std::min(In.At, Size));
    relaytest::RelayBoot B(S, T.Dir);
    if (EFI_ERROR(B.EntryStatus)) {
      if (!B.P.Leaks(T.Module).empty()) imagefuzz::Finding(T.Module + " failed its entry and kept pool");
      return;
    }
    if (!S.MuxBeforeDriver) emu::testing::Require(B.Mux.Publish(), "publishing the mux");
    // A relay that started has published its protocol (a test image run in its place may not).
    if (B.Relay() == nullptr && T.Module == "RecordRelayDxe") imagefuzz::Finding(T.Module + " started without its protocol");
    for (const auto& [Type, Bytes] : Relayed) {
      if (B.Relay() == nullptr) break;
      // In a block of its own size, so that a read past the record is seen.
      auto Record = std::make_unique<uint8_t[]>(Bytes.size());
      std::memcpy(Record.get(), Bytes.data(), Bytes.size());
      B.RelayRecord(Record.get(), Type);
    }
    B.P.Dxe().ExitBootServicesNow();
  });
  return 0;
}
