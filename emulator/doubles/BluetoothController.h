// A USB Bluetooth controller behind EFI_BLUETOOTH_HC_PROTOCOL and EFI_USB_IO_PROTOCOL. In
// bootloader mode it answers the reset probe with a non-zero status and its version command
// 0xFC05 with nine version bytes; in operational mode the probe completes with status 0. Every
// packet is recorded and traced; knobs make it fail or answer badly.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Protocol/BluetoothHc.h"
#include "doubles/ControllerModel.h"
#include "Protocol/UsbIo.h"

namespace emu {

class Platform;

class BluetoothControllerDouble {
 public:
  enum class ControllerMode { Bootloader, Operational };
  struct Config {
    uint16_t Vendor = 0x8087;
    uint16_t Product = 0x0025;
    ControllerMode Mode = ControllerMode::Bootloader;
    std::array<uint8_t, 9> Version = {0x37, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    uint8_t ProbeStatus = 0x01;  // what the bootloader answers to the reset probe
  };
  struct Packet {
    bool ToController;
    std::string Kind;  // "command", "acl", "event", "acl-reply"
    std::vector<uint8_t> Bytes;
    // What the model reads in it: the version an event answering 0xFC05 states, whether a
    // command is the one after whose answer the download follows, and whether a reply ends it.
    std::optional<std::array<uint8_t, btmodel::VersionBytes>> Version;
    bool StartsDownload = false;
    bool CompletesDownload = false;  // an ACL reply that reports the download complete
  };

  BluetoothControllerDouble(Platform& Platform, Config Config, std::string Name = "BtController");
  BluetoothControllerDouble(const BluetoothControllerDouble&) = delete;
  BluetoothControllerDouble& operator=(const BluetoothControllerDouble&) = delete;

  // Installs both protocols on a new handle, as a USB bus driver would.
  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return Handle_; }
  const std::string& Name() const { return Name_; }

  // Knobs.
  std::function<EFI_STATUS(const std::vector<uint8_t>& Command)> SendAnswer;  // status of SendCommand
  std::map<size_t, EFI_STATUS> FailingAclSends;  // download packets (from 0) whose send fails so
  std::set<size_t> FailingReceives;            // receive calls (from 0) that fail with EFI_DEVICE_ERROR
  std::set<size_t> FailingAfterDelivery;       // receive calls (from 0) that deliver, then report EFI_DEVICE_ERROR
  std::vector<std::vector<uint8_t>> EventsBeforeProbeAnswer;  // queued ahead of the reset's completion
  size_t OverReport = 0;                        // reported event and ACL reply lengths exceed what was delivered by this
  bool FailDescriptor = false;

  std::map<uint16_t, std::vector<uint8_t>> AnswerFor;  // event answering a command, by opcode
  // The download: the reply to ACL packet number N (from 0) is the completion event.
  std::optional<size_t> CompleteAfterPacket;
  // The reply to ACL packet N (from 0) in place of the model's, delivered exactly as given.
  std::map<size_t, std::vector<uint8_t>> AclReplyFor;
  // A stalled download: from ACL packet N (from 0) on the controller takes the packets but no
  // reply comes, so every read of one fails.
  std::optional<size_t> SilentFromAclPacket;

  void QueueEvent(std::vector<uint8_t> Event) { Pending_.push_back({std::move(Event), "an event queued by the test"}); }
  // What arrived on the ACL path, reassembled: the header fragments (the 4 bytes the driver
  // skips read as zero) followed by the command records.
  std::vector<uint8_t> Downloaded() const;
  // Whether that equals a plain image, apart from the 4 skipped bytes and up to two stray
  // bytes after the last record.
  bool DownloadedEquals(const std::vector<uint8_t>& Plain) const;
  // Whether it is the beginning of a plain image (a download that ended before the image did).
  bool DownloadedBegins(const std::vector<uint8_t>& Plain) const;
  size_t AclPackets() const { return Model_.AclPackets(); }
  const std::vector<Packet>& Packets() const { return Packets_; }
  std::vector<std::vector<uint8_t>> Commands() const;  // commands received, without type byte
  size_t Receives() const { return Receives_; }
  size_t AclReceives() const { return AclReceives_; }  // ReceiveACLData calls, failed ones included
  // Every receive call in order (their numbers are the indices), with what it took or, had it not
  // failed, would have taken: "the answer to 0xFC05", "the reply to download packet 30", or
  // "nothing (none queued)".
  struct ReceiveCall {
    bool Acl;
    bool Failed;
    std::string Takes;
  };
  const std::vector<ReceiveCall>& ReceiveCalls() const { return ReceiveCalls_; }
  size_t AclRepliesUnread() const { return AclPending_.size(); }  // replies queued and never received

 private:
  struct HcInstance {
    EFI_BLUETOOTH_HC_PROTOCOL Protocol;
    BluetoothControllerDouble* Owner;
  };
  struct UsbInstance {
    EFI_USB_IO_PROTOCOL Protocol;
    BluetoothControllerDouble* Owner;
  };
  static EFI_STATUS EFIAPI SendCommand(EFI_BLUETOOTH_HC_PROTOCOL* This, UINTN* Size, VOID* Buffer, UINTN Timeout);
  static EFI_STATUS EFIAPI ReceiveEvent(EFI_BLUETOOTH_HC_PROTOCOL* This, UINTN* Size, VOID* Buffer, UINTN Timeout);
  static EFI_STATUS EFIAPI SendAclData(EFI_BLUETOOTH_HC_PROTOCOL* This, UINTN* Size, VOID* Buffer, UINTN Timeout);
  static EFI_STATUS EFIAPI ReceiveAclData(EFI_BLUETOOTH_HC_PROTOCOL* This, UINTN* Size, VOID* Buffer, UINTN Timeout);
  void CheckDownloadPacket(const std::vector<uint8_t>& Packet);
  static EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL* This, EFI_USB_DEVICE_DESCRIPTOR* Descriptor);
  void Record(bool ToController, const char* Kind, const std::vector<uint8_t>& Bytes);
  void Answer(const std::vector<uint8_t>& Command, const btmodel::Event& ModelAnswer);

  Platform& Platform_;
  Config Config_;
  std::string Name_;
  HcInstance Hc_;
  UsbInstance Usb_;
  EFI_HANDLE Handle_ = nullptr;
  // A queued event or download reply, and what it answers.
  struct Queued {
    std::vector<uint8_t> Bytes;
    std::string Answers;
  };
  std::deque<Queued> Pending_;
  std::vector<ReceiveCall> ReceiveCalls_;
  std::vector<Packet> Packets_;
  size_t Receives_ = 0;
  size_t AclReceives_ = 0;
  std::deque<Queued> AclPending_;
  // Answers, packet checks and the downloaded image come from the model that the real-firmware
  // double shares; the records it puts back together land here.
  std::vector<uint8_t> Records_;
  btmodel::ControllerModel Model_;
};

}  // namespace emu
