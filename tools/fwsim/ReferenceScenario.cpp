// The reference platform: an A300 hub, Setup asking for the flag actions and both pads, every PPI
// and protocol the modules look for, and a bootloader-mode controller whose packed firmware image
// lies at the root of a FAT volume. scenarios/reference.json describes the same platform.
#include <string>

#include "PackedImage.h"
#include "Scenario.h"
#include "core/Defect.h"

namespace fwsim {

namespace {

// 644 header bytes and command records of assorted lengths, as a controller image has them.
std::vector<uint8_t> ReferenceFirmwareImage() {
  std::vector<uint8_t> Image(644);
  for (size_t I = 0; I < Image.size(); ++I) Image[I] = uint8_t(I * 13 + 5);
  for (size_t R = 0; R < 120; ++R) {
    size_t N = 1 + 4 * ((R * 17) % 60);
    Image.push_back(uint8_t(0x20 + R % 64));
    Image.push_back(0xFC);
    Image.push_back(uint8_t(N));
    for (size_t I = 0; I < N; ++I) Image.push_back(uint8_t(R * 31 + I));
  }
  return Image;
}

std::vector<uint8_t> Pattern(uint8_t First, size_t Count) {
  std::vector<uint8_t> Out(Count);
  for (size_t I = 0; I < Count; ++I) Out[I] = uint8_t(First + I);
  return Out;
}

}  // namespace

std::vector<uint8_t> LoadOptionBytes(uint32_t Attributes, const std::string& Description,
                                     const std::vector<uint8_t>& DevicePath) {
  std::vector<uint8_t> Option = {uint8_t(Attributes), uint8_t(Attributes >> 8), uint8_t(Attributes >> 16),
                                 uint8_t(Attributes >> 24), uint8_t(DevicePath.size()), uint8_t(DevicePath.size() >> 8)};
  for (char C : Description) {
    Option.push_back(uint8_t(C));
    Option.push_back(0);
  }
  Option.push_back(0);
  Option.push_back(0);
  Option.insert(Option.end(), DevicePath.begin(), DevicePath.end());
  return Option;
}

Scenario ReferenceScenario() {
  Scenario S;
  S.Name = "reference platform";

  // Root ports 2, 9 and 17 qualify, port 20 is absent, 0:1:0 is present; the boot flag was left
  // set by the previous boot; pads GPP_H 19 and 20 are host-owned, 19 with its output locked.
  S.Hub.DeviceId = 0xA305;
  S.Hub.Device010Present = true;
  for (auto& R : S.Hub.RootPorts) R.Status5A = 0x0040;
  for (unsigned Port : {2u, 9u, 17u}) S.Hub.RootPorts[Port].Status5A = 0x0140;
  S.Hub.RootPorts[20].Present = false;
  S.Hub.FlagPort = 0x01;
  S.Hub.FlagStatus = 0x00004000;
  S.StatusRegister = 0x00000101;
  S.Pads = {{"GPP_H", 19, {.OutputLocked = true, .Config = 0x44000100}}, {"GPP_H", 20, {.Config = 0x44000101}}};

  // Setup asks for pad 19 high and pad 20 low, with the flag actions enabled.
  std::vector<uint8_t> Setup(0x126A, 0);
  Setup[0x1259] = 1;
  Setup[0x125A] = 0;
  Setup[0x1260] = 1;
  S.Setup = Setup;
  S.VariablePpi = S.PcdPpi = S.StallPpi = S.PadStepTrigger = true;
  S.MessageService = EFI_SUCCESS;
  S.ByteStore = std::map<UINTN, uint8_t>{};

  S.RecordListHob = std::vector<emu::HobRecordItem>{
      {1, 0, Pattern(0x10, 32)}, {0, 2, Pattern(0x30, 32)}, {7, 4, Pattern(0x50, 32)}, {0, 0xFFFF, {}}};
  S.RecordSource = std::vector<emu::RecordSourceDouble::Entry>{{0, Pattern(0x70, 9)}, {1, Pattern(0x90, 16)}};
  S.RecordMux = EFI_SUCCESS;

  ScenarioController C;
  C.Config = {.Vendor = 0x8087,
              .Mode = emu::BluetoothControllerDouble::ControllerMode::Bootloader,
              .Version = {0x37, 0x12, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
  S.Controllers.push_back(C);
  ImageFile Firmware{.Name = "371200010203040506.bin", .Plain = ReferenceFirmwareImage(), .Packed = true};
  std::string Problem = packedimage::Pack(Firmware.Plain, Firmware.Bytes);
  if (!Problem.empty()) emu::RaiseDefect("cannot pack the reference firmware image: " + Problem);
  S.FileSystems.push_back({"FAT volume", {Firmware}});

  S.BootCurrent = 1;
  S.BootOptions.push_back(
      {1, LoadOptionBytes(1, "Debian", {0x04, 0x04, 0x08, 0x00, 'e', 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00}), "Debian"});

  S.Providers = {{"ProviderA", EFI_SUCCESS, true}, {"ProviderB", EFI_NOT_FOUND, false}};
  S.ApmPort = APM_REQUEST_CODE;
  return S;
}

}  // namespace fwsim
