// Vantrel on the emulated platform with the controllers, volumes, firmware volumes and managing
// drivers a case asks for: the module's tests and its image fuzz target share it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Platform.h"
#include "Protocol/DriverBinding.h"
#include "core/Format.h"
#include "doubles/BluetoothController.h"
#include "doubles/FileSystemDoubles.h"
#include "doubles/ManagingDriver.h"
#include "testing/Require.h"

namespace vantreltest {

using emu::BluetoothControllerDouble;
using Bytes = std::vector<uint8_t>;

// A firmware directory on the host, as a FAT volume's root.
struct Directory {
  std::filesystem::path Path;
  // mkdtemp overwrites the six X characters in place, so the template has to live in a writable
  // string rather than a literal.
  Directory() {
    std::string T = (std::filesystem::temp_directory_path() / "vantrel-fs-XXXXXX").string();
    Path = mkdtemp(T.data());
  }
  // Removes the whole tree, whatever was put there. A copy would name the same directory and
  // delete it when destroyed, so pass a Directory by reference.
  ~Directory() { std::filesystem::remove_all(Path); }
  // Name may contain subdirectories, since its parents are created first. Putting the same name
  // again replaces the earlier contents.
  void Put(const std::string& Name, const Bytes& Data) {
    std::filesystem::create_directories((Path / Name).parent_path());
    std::ofstream(Path / Name, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()), Data.size());
  }
};

// Doubles are built on P, so P is declared first: it is constructed before them and destroyed
// after them. The vectors hold pointers, so references handed out by the methods stay valid as
// more doubles are added.
struct VantrelBoot {
  emu::Platform P;
  std::vector<std::unique_ptr<emu::HostDirectoryFileSystem>> Volumes;
  std::vector<std::unique_ptr<emu::FirmwareVolumeDouble>> FirmwareVolumes;
  std::vector<std::unique_ptr<BluetoothControllerDouble>> Controllers;
  std::vector<std::unique_ptr<emu::ManagingDriverDouble>> Drivers;
  // Null until Start() runs; HeldBy() dereferences it and so may only be called afterwards.
  emu::Image* Image = nullptr;
  std::string Module = "Vantrel";  // the image started (another one for the fuzz target's own test)

  // Creates the double without installing it, for cases that install it later or not at all. The
  // number in the name is the count before insertion, so the first is BtController0.
  BluetoothControllerDouble& Add(BluetoothControllerDouble::Config C) {
    Controllers.push_back(std::make_unique<BluetoothControllerDouble>(P, C, "BtController" + std::to_string(Controllers.size())));
    return *Controllers.back();
  }
  BluetoothControllerDouble& Install(BluetoothControllerDouble::Config C) {
    auto& D = Add(C);
    emu::testing::Require(D.Install(), "installing a controller");
    return D;
  }
  // Image is set before the entry point runs, so it is available even when the returned status is
  // an error.
  EFI_STATUS Start() {
    Image = &P.LoadDxeImage(Module);
    return P.StartDxeImage(*Image);
  }
  struct Managed {
    emu::ManagingDriverDouble& Driver;
    EFI_STATUS OpenStatus;
  };
  Managed Manage(BluetoothControllerDouble& C, EFI_STATUS StopAnswer = EFI_SUCCESS,
                 uint32_t Attributes = EFI_OPEN_PROTOCOL_BY_DRIVER) {
    Drivers.push_back(std::make_unique<emu::ManagingDriverDouble>(P, "BluetoothStack" + std::to_string(Drivers.size())));
    // Both settings are made before Manage() below, so they are already in place when the driver
    // opens the controller.
    Drivers.back()->StopAnswer = StopAnswer;
    Drivers.back()->OpenAttributes = Attributes;
    return {*Drivers.back(), Drivers.back()->Manage(C.Handle())};
  }
  // The attributes with which Vantrel holds a controller's host-controller protocol (0: not at all).
  uint32_t HeldBy(const BluetoothControllerDouble& C) {
    for (const auto& I : P.Dxe().FindHandle(C.Handle())->Protocols)
      if (GuidEquals(I.Guid, gEfiBluetoothHcProtocolGuid))
        for (const auto& O : I.Opens)
          if (O.Agent == Image->Handle) return O.Attributes;
    return 0;
  }
  std::vector<const emu::EventRecord*> ReadyToBootHandlers() {
    std::vector<const emu::EventRecord*> Out;
    // Group is tested before it is dereferenced, because an event need not belong to a group.
    for (auto* E : P.Dxe().OpenEventsOf(Module))
      if (E->Group && GuidEquals(*E->Group, gEfiEventReadyToBootGuid)) Out.push_back(E);
    return Out;
  }
  // Makes Number the current boot option. For 0x001A, BootCurrent gets the bytes 1A 00 (low byte
  // first) and Option is stored under Boot001A.
  void BootOption(uint16_t Number, const Bytes& Option) {
    P.Dxe().SetVariable(u"BootCurrent", gEfiGlobalVariableGuid, {uint8_t(Number), uint8_t(Number >> 8)});
    const char16_t* Digits = u"0123456789ABCDEF";
    std::u16string N = u"Boot";
    // Takes the highest nibble first, giving four upper-case digits with leading zeros kept.
    for (int Shift = 12; Shift >= 0; Shift -= 4) N += Digits[(Number >> Shift) & 0xF];
    P.Dxe().SetVariable(N, gEfiGlobalVariableGuid, Option);
  }
  void ReadyToBoot() { P.Dxe().SignalEventGroup(gEfiEventReadyToBootGuid); }
  emu::HostDirectoryFileSystem& Volume(const Directory& D) {
    Volumes.push_back(std::make_unique<emu::HostDirectoryFileSystem>(P, D.Path, "Volume" + std::to_string(Volumes.size())));
    emu::testing::Require(Volumes.back()->Install(), "installing a volume");
    return *Volumes.back();
  }
  // Each call adds a separate volume holding one file. The file GUID is the same every time, so
  // only UiName and Raw tell the files apart.
  void FirmwareVolume(std::u16string UiName, Bytes Raw) {
    const EFI_GUID FirmwareFile = {0x4F1DA437, 0xD286, 0x4C22, {0x88, 0xCB, 0x44, 0x15, 0xE7, 0x99, 0x9F, 0x81}};
    FirmwareVolumes.push_back(std::make_unique<emu::FirmwareVolumeDouble>(
        P, std::vector<emu::FirmwareVolumeDouble::FirmwareFile>{{FirmwareFile, UiName, Raw}},
        "FirmwareVolume" + std::to_string(FirmwareVolumes.size())));
    emu::testing::Require(FirmwareVolumes.back()->Install(), "installing a firmware volume");
  }
  // Sums over the directory-backed volumes only; firmware volumes are not counted.
  size_t OpenFiles() const {
    size_t N = 0;
    for (const auto& V : Volumes) N += V->OpenHandles();
    return N;
  }
};

}  // namespace vantreltest
