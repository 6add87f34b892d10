// Storage around the firmware-image lookup: a simple file system backed by a host directory and
// a firmware volume that serves user-interface and raw sections of its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/FirmwareVolume2.h"
#include "Protocol/SimpleFileSystem.h"

namespace emu {

class Platform;

// Paths are resolved against the host directory; "\" is its root. Every file handle the driver
// opens must be closed again: OpenHandles() says how many are left.
class HostDirectoryFileSystem {
 public:
  HostDirectoryFileSystem(Platform& Platform, std::filesystem::path Root, std::string Name = "FileSystem");
  ~HostDirectoryFileSystem();
  EFI_STATUS Install();
  size_t OpenHandles() const { return Files_.size(); }
  std::vector<std::string> Opened;  // paths opened, as the driver gave them
  bool FailOpenVolume = false;
  bool FailRead = false;  // Read reports a device error and delivers nothing
  uint64_t InfoOverstate = 0;   // GetInfo claims this many bytes more than the file holds
  uint64_t ReadOverReport = 0;  // Read reports this many bytes more than it wrote, even past the buffer

 private:
  struct Volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
    HostDirectoryFileSystem* Owner;
  };
  struct File {
    EFI_FILE_PROTOCOL Protocol;
    HostDirectoryFileSystem* Owner;
    std::filesystem::path Path;  // relative to the root; empty for the root itself
    bool Directory;
    uint64_t Position;
  };
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** New, const CHAR16* Name, UINT64 Mode,
                                UINT64 Attributes);
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL* This);
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL* This, UINTN* Size, VOID* Buffer);
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL* This, const EFI_GUID* Type, UINTN* Size, VOID* Buffer);
  File* NewFile(std::filesystem::path Path, bool Directory);
  static File* Check(EFI_FILE_PROTOCOL* This, const char* Service);

  Platform& Platform_;
  std::filesystem::path Root_;
  std::string Name_;
  Volume Volume_;
  EFI_HANDLE Handle_ = nullptr;
  std::map<File*, std::unique_ptr<File>> Files_;
};

class FirmwareVolumeDouble {
 public:
  struct FirmwareFile {
    EFI_GUID Name;
    std::u16string UserInterface;  // empty: the file has no user-interface section
    std::vector<uint8_t> Raw;      // empty: no raw section
  };
  FirmwareVolumeDouble(Platform& Platform, std::vector<FirmwareFile> Files, std::string Name = "FirmwareVolume");
  EFI_STATUS Install();

 private:
  struct Instance {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
    FirmwareVolumeDouble* Owner;
  };
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                       EFI_SECTION_TYPE Type, UINTN Instance, VOID** Buffer, UINTN* Size,
                                       UINT32* Authentication);

  Platform& Platform_;
  std::vector<FirmwareFile> Files_;
  std::string Name_;
  Instance Instance_;
  EFI_HANDLE Handle_ = nullptr;
};

}  // namespace emu
