// Vantrel's shipped image, fed what reaches it from outside: the controller's answers and the
// firmware file it downloads. The input:
//   byte 0     bit 0: the file is a plain image (.sfi), else a packed one (.bin); bit 1: the
//              controller runs its operational firmware (else its bootloader); bit 2: it arrives
//              before the driver starts; bit 3: a second controller (a bootloader that answers as
//              the model does) arrives after it; bit 4: ready-to-boot is signalled at the end
//   byte 1     how many bytes more than delivered the controller reports for each event (low 4 bits)
//   bytes 2-10 the controller's version bytes, which name the file the driver looks for
//   byte 11    the bootloader's answer to the reset probe
//   bytes 12-13 the file's length (little endian), then the file: a packed file is
//              FuzzUnpackImage's format, its announced size bounded as there; no file when 0
//   the rest   answers, each a kind byte, a length byte and that many bytes: kind bit 7 makes it the
//              reply to download packet (kind & 0x7F), else the event answering command
//              Commands[kind % 6]
// Beyond the emulator's own defects (and the controller double's checks of every packet sent): the
// driver holds no pool at the end.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ImageFuzz.h"
#include "InputReader.h"
#include "VantrelBoot.h"

namespace {

constexpr uint16_t Commands[6] = {0x0C03, 0xFC05, 0xFC0D, 0xFC01, 0xFC8C, 0xFC09};
constexpr uint32_t MaxAnnounced = 256 << 10;
// Calls into the image end within this many instructions, or it loops: the heaviest test table
// passes with 2 million, and unpacking the largest file an input can announce (256 KiB) takes a
// few tens of millions at most.
constexpr uint64_t Budget = 100'000'000;

// The load option the shell's boot entry has: a file-path node and the end node.
std::vector<uint8_t> ShellOption() {
  std::vector<uint8_t> Out = {1, 0, 0, 0, 12, 0};
  for (char C : std::string("Internal EDK Shell")) Out.insert(Out.end(), {uint8_t(C), 0});
  Out.insert(Out.end(), {0, 0, 0x04, 0x04, 0x08, 0x00, 'a', 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00});
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const imagefuzz::Target& T = imagefuzz::Setup("Vantrel");
  imagefuzz::Run([&] {
    imagefuzz::InputReader In{Data, Size};
    const uint8_t Flags = In.Byte();
    using Controller = emu::BluetoothControllerDouble;
    Controller::Config Config;
    Config.Mode = Flags & 2 ? Controller::ControllerMode::Operational : Controller::ControllerMode::Bootloader;
    const size_t OverReport = In.Byte() & 15;
    for (auto& V : Config.Version) V = In.Byte();
    Config.ProbeStatus = In.Byte();
    const size_t Length = In.Byte() | size_t(In.Byte()) << 8;
    std::vector<uint8_t> File = In.Take(Length);
    if (!(Flags & 1) && File.size() >= 4) {
      uint32_t Announced;
      std::memcpy(&Announced, File.data(), 4);
      Announced = std::min(Announced, MaxAnnounced);
      std::memcpy(File.data(), &Announced, 4);
    }

    vantreltest::VantrelBoot B;
    B.P.SetImageDir(T.Dir);
    B.P.SetImageBudget(Budget);
    B.Module = T.Module;
    if (!File.empty()) {
      char Name[19];
      for (size_t I = 0; I < 9; ++I) std::snprintf(Name + 2 * I, 3, "%02x", Config.Version[I]);
      std::u16string UiName(Name, Name + 18);
      UiName += Flags & 1 ? u".sfi" : u".bin";
      B.FirmwareVolume(UiName, File);
    }
    Controller& C = B.Add(Config);
    C.OverReport = OverReport;
    while (!In.Done()) {
      const uint8_t Kind = In.Byte();
      std::vector<uint8_t> Answer = In.Take(In.Byte());
      if (Kind & 0x80)
        C.AclReplyFor[Kind & 0x7F] = std::move(Answer);
      else
        C.AnswerFor[Commands[Kind % 6]] = std::move(Answer);
    }
    if (Flags & 4) emu::testing::Require(C.Install(), "installing the controller");
    if (EFI_ERROR(B.Start())) {
      if (!B.P.Leaks(T.Module).empty()) imagefuzz::Finding(T.Module + " failed its entry and kept pool");
      return;
    }
    if (!(Flags & 4)) emu::testing::Require(C.Install(), "installing the controller");
    if (Flags & 8) B.Install({});
    if (Flags & 16) {
      B.BootOption(1, ShellOption());
      B.ReadyToBoot();
    }
    if (!B.P.Leaks(T.Module).empty()) imagefuzz::Finding(T.Module + " kept pool after its runs");
  });
  return 0;
}
