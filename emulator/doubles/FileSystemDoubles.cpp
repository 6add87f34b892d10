/*
 * Serves two UEFI protocols to the code under test: a simple file system read from a host
 * directory, and a firmware volume held in memory. The static callbacks get back to their C++
 * object through an Owner pointer stored beside the protocol table. Opening the volume yields a
 * root handle, further handles are opened relative to it, and reads and queries resolve a handle's
 * path under Root_. Files_ owns those handles until they are closed. The firmware volume keeps no
 * handles: a section is looked up by file GUID and copied into pool memory. Install publishes
 * either protocol.
 */
#include "doubles/FileSystemDoubles.h"

#include <cstring>
#include <fstream>

#include "Platform.h"
#include "core/Defect.h"
#include "core/Format.h"

namespace emu {

namespace fs = std::filesystem;

HostDirectoryFileSystem::HostDirectoryFileSystem(Platform& P, fs::path Root, std::string Name)
    : Platform_(P), Root_(std::move(Root)), Name_(std::move(Name)) {
  Volume_.Protocol = {0x00010000, OpenVolume};
  // OpenVolume casts the protocol pointer back to Volume, so Protocol must remain its first
  // member. Both this pointer and the installed interface refer into this object, which therefore
  // has to stay at its address while the protocol is in use.
  Volume_.Owner = this;
}

HostDirectoryFileSystem::~HostDirectoryFileSystem() = default;

EFI_STATUS HostDirectoryFileSystem::Install() {
  Platform::Scope S(Platform_, Name_);
  return Platform_.Dxe().BootServices()->InstallProtocolInterface(&Handle_, &gEfiSimpleFileSystemProtocolGuid,
                                                                  EFI_NATIVE_INTERFACE, &Volume_.Protocol);
}

// Path is relative to Root_, and an empty one means the root directory. Clearing the table first
// leaves the services not assigned here null, so a newly needed one has to be added to this list.
HostDirectoryFileSystem::File* HostDirectoryFileSystem::NewFile(fs::path Path, bool Directory) {
  auto F = std::make_unique<File>();
  std::memset(&F->Protocol, 0, sizeof(F->Protocol));
  F->Protocol.Revision = 0x00010000;
  F->Protocol.Open = Open;
  F->Protocol.Close = Close;
  F->Protocol.Read = Read;
  F->Protocol.GetInfo = GetInfo;
  F->Owner = this;
  F->Path = std::move(Path);
  F->Directory = Directory;
  F->Position = 0;
  // The raw pointer is taken before the move empties F. It serves as both the map key and the
  // handle given out.
  File* Raw = F.get();
  Files_[Raw] = std::move(F);
  return Raw;
}

HostDirectoryFileSystem::File* HostDirectoryFileSystem::Check(EFI_FILE_PROTOCOL* This, const char* Service) {
  CheckBootServicesProtocolCall(Service);
  auto* F = reinterpret_cast<File*>(This);
  if (F->Owner->Files_.count(F) == 0) RaiseDefect(std::string(Service) + " on a file handle that was closed");
  return F;
}

// A successful call creates a separate root handle, which stays in Files_ until it is closed.
EFI_STATUS EFIAPI HostDirectoryFileSystem::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root) {
  CheckBootServicesProtocolCall("EFI_SIMPLE_FILE_SYSTEM_PROTOCOL.OpenVolume");
  auto* Self = reinterpret_cast<Volume*>(This)->Owner;
  if (Self->FailOpenVolume) return EFI_DEVICE_ERROR;
  *Root = &Self->NewFile({}, true)->Protocol;
  return EFI_SUCCESS;
}

// A leading "\" starts at the volume root; otherwise the name is relative to the handle.
EFI_STATUS EFIAPI HostDirectoryFileSystem::Open(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** New, const CHAR16* Name,
                                                UINT64 Mode, UINT64) {
  File* F = Check(This, "EFI_FILE_PROTOCOL.Open");
  auto* Self = F->Owner;
  if (Mode != EFI_FILE_MODE_READ) RaiseDefect(Self->Name_ + ": a firmware file was opened for writing");
  std::string Text = Narrow(Name);
  // Recorded before the existence check, so names that turn out to be missing are listed too.
  Self->Opened.push_back(Text);
  fs::path Path = Text.rfind('\\', 0) == 0 ? fs::path() : F->Path;
  size_t Start = 0;
  // The bound includes Text.size() so that an empty name or a trailing backslash just gives one
  // more empty part, which is skipped. "\EFI\a.bin" splits into "", "EFI" and "a.bin", giving
  // EFI/a.bin.
  while (Start <= Text.size()) {
    size_t End = Text.find('\\', Start);
    if (End == std::string::npos) End = Text.size();
    std::string Part = Text.substr(Start, End - Start);
    if (Part == "..") {
      // The parent of an empty path is empty, so ".." at the root stays there.
      Path = Path.parent_path();
    } else if (!Part.empty() && Part != ".") {
      Path /= Part;
    }
    Start = End + 1;
  }
  fs::path Host = Self->Root_ / Path;
  // On this return *New is left untouched.
  if (!fs::exists(Host)) return EFI_NOT_FOUND;
  *New = &Self->NewFile(Path, fs::is_directory(Host))->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostDirectoryFileSystem::Close(EFI_FILE_PROTOCOL* This) {
  File* F = Check(This, "EFI_FILE_PROTOCOL.Close");
  // Erasing the entry destroys the File, so the caller's handle is dangling from here on.
  F->Owner->Files_.erase(F);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostDirectoryFileSystem::Read(EFI_FILE_PROTOCOL* This, UINTN* Size, VOID* Buffer) {
  File* F = Check(This, "EFI_FILE_PROTOCOL.Read");
  if (F->Directory) RaiseDefect("Read of a directory is not modelled");
  if (F->Owner->FailRead) return EFI_DEVICE_ERROR;
  // The host file is opened afresh for the call, so the handle's Position is what carries progress
  // from one read to the next.
  std::ifstream In(F->Owner->Root_ / F->Path, std::ios::binary);
  In.seekg((std::streamoff)F->Position);
  In.read(static_cast<char*>(Buffer), (std::streamsize)*Size);
  // A short read is a success: at position 96 of a 100-byte file, a request for 16 delivers 4, and
  // the next one delivers 0, which marks the end.
  UINTN Delivered = (UINTN)In.gcount();
  // Position advances by the true count. ReadOverReport inflates just the size reported to the
  // caller, so later reads still continue at the right byte.
  F->Position += Delivered;
  *Size = Delivered + F->Owner->ReadOverReport;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostDirectoryFileSystem::GetInfo(EFI_FILE_PROTOCOL* This, const EFI_GUID* Type, UINTN* Size,
                                                   VOID* Buffer) {
  File* F = Check(This, "EFI_FILE_PROTOCOL.GetInfo");
  if (!GuidEquals(*Type, gEfiFileInfoGuid)) return EFI_UNSUPPORTED;
  std::u16string Name = Wide(F->Path.filename().string());
  // The name is counted with its terminator, so "a.bin" adds 12 bytes to the fixed part. A caller
  // can pass a small size first, learn Needed from the failure and call again with a larger
  // buffer.
  UINTN Needed = __builtin_offsetof(EFI_FILE_INFO, FileName) + (Name.size() + 1) * sizeof(CHAR16);
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* Info = static_cast<EFI_FILE_INFO*>(Buffer);
  // Fields not filled in below, such as the timestamps, read as zero.
  std::memset(Info, 0, Needed);
  Info->Size = Needed;
  fs::path Host = F->Owner->Root_ / F->Path;
  // InfoOverstate makes the reported size larger than what Read can deliver; PhysicalSize repeats
  // the same figure.
  Info->FileSize = F->Directory ? 0 : fs::file_size(Host) + F->Owner->InfoOverstate;
  Info->PhysicalSize = Info->FileSize;
  Info->Attribute = F->Directory ? EFI_FILE_DIRECTORY : 0;
  std::memcpy(Info->FileName, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
  *Size = Needed;
  return EFI_SUCCESS;
}

FirmwareVolumeDouble::FirmwareVolumeDouble(Platform& P, std::vector<FirmwareFile> Files, std::string Name)
    : Platform_(P), Files_(std::move(Files)), Name_(std::move(Name)) {
  // ReadSection is the one service provided; the other members of the table stay null.
  std::memset(&Instance_.Protocol, 0, sizeof(Instance_.Protocol));
  Instance_.Protocol.ReadSection = ReadSection;
  Instance_.Owner = this;
}

EFI_STATUS FirmwareVolumeDouble::Install() {
  Platform::Scope S(Platform_, Name_);
  return Platform_.Dxe().BootServices()->InstallProtocolInterface(&Handle_, &gEfiFirmwareVolume2ProtocolGuid,
                                                                  EFI_NATIVE_INTERFACE, &Instance_.Protocol);
}

// The section buffer comes from boot-services pool on behalf of the caller, who frees it.
EFI_STATUS EFIAPI FirmwareVolumeDouble::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                                    EFI_SECTION_TYPE Type, UINTN Instance, VOID** Buffer, UINTN* Size,
                                                    UINT32* Authentication) {
  CheckBootServicesProtocolCall("EFI_FIRMWARE_VOLUME2_PROTOCOL.ReadSection");
  auto* Self = reinterpret_cast<const struct Instance*>(This)->Owner;
  if (*Buffer != nullptr) RaiseDefect("ReadSection into a caller's buffer is not modelled");
  for (const auto& F : Self->Files_) {
    // A non-zero Instance skips every file and ends in EFI_NOT_FOUND. Otherwise the first file
    // with this GUID decides the result, even if a later duplicate holds the wanted section.
    if (!GuidEquals(F.Name, *NameGuid) || Instance != 0) continue;
    std::vector<uint8_t> Data;
    if (Type == EFI_SECTION_USER_INTERFACE && !F.UserInterface.empty()) {
      const auto* Bytes = reinterpret_cast<const uint8_t*>(F.UserInterface.c_str());
      // The terminator is part of the section, so a two-character name yields 6 bytes.
      Data.assign(Bytes, Bytes + (F.UserInterface.size() + 1) * sizeof(char16_t));
    } else if (Type == EFI_SECTION_RAW && !F.Raw.empty()) {
      Data = F.Raw;
    } else {
      return EFI_NOT_FOUND;
    }
    void* Out = nullptr;
    EFI_STATUS Status = Self->Platform_.Dxe().BootServices()->AllocatePool(EfiBootServicesData, Data.size(), &Out);
    // *Buffer and *Size are written after this check, so a failed allocation leaves them as the
    // caller set them.
    if (EFI_ERROR(Status)) return Status;
    std::memcpy(Out, Data.data(), Data.size());
    *Buffer = Out;
    *Size = Data.size();
    if (Authentication != nullptr) *Authentication = 0;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace emu
