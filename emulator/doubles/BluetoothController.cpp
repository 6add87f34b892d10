/*
 * Plays a Bluetooth controller behind a USB I/O and a Bluetooth host controller protocol, checks
 * what a driver sends and lets a test inject failures. The static entry points find their double
 * through the Owner kept with the protocol, so Protocol has to sit at the start of its instance
 * struct. SendCommand queues answers in Pending_ for ReceiveEvent; SendAclData has
 * CheckDownloadPacket queue replies in AclPending_ for ReceiveAclData. Model_ judges the bytes and
 * makes the default answers, which the override members replace or withhold. Record keeps the
 * traffic in Packets_ and in the platform's trace.
 */
#include "doubles/BluetoothController.h"

#include <algorithm>
#include <cstring>

#include "Platform.h"
#include "core/Defect.h"
#include "core/Format.h"

namespace emu {

namespace {

// RaiseDefect does not return, so these stubs need no status.
EFI_STATUS EFIAPI UnmodelledTransfer(EFI_BLUETOOTH_HC_PROTOCOL*, UINTN*, VOID*, UINTN) {
  RaiseDefect("a Bluetooth transfer that the controller double does not model was called");
}
EFI_STATUS EFIAPI UnmodelledAsync(EFI_BLUETOOTH_HC_PROTOCOL*, BOOLEAN, UINTN, UINTN, EFI_BLUETOOTH_HC_ASYNC_FUNC_CALLBACK,
                                  VOID*) {
  RaiseDefect("an asynchronous Bluetooth transfer was called; the controller double models none");
}

// Room for the records of the largest image a scenario downloads; the buffer grows to it as
// records arrive, so that a controller that downloads nothing costs nothing.
constexpr size_t RecordsCapacity = 4u << 20;
constexpr size_t RecordsFirst = 4096;

std::vector<uint8_t> EventBytes(const btmodel::Event& E) { return std::vector<uint8_t>(E.Bytes, E.Bytes + E.Size); }

}  // namespace

BluetoothControllerDouble::BluetoothControllerDouble(Platform& P, Config C, std::string Name)
    : Platform_(P), Config_(C), Name_(std::move(Name)), Records_(RecordsFirst) {
  // The model works on Records_ through this pointer, so a resize has to be followed by
  // MoveRecords.
  Model_.Init(C.Mode == ControllerMode::Operational ? btmodel::ControllerModel::Mode::Operational
                                                    : btmodel::ControllerModel::Mode::Bootloader,
              C.Version.data(), C.ProbeStatus, Records_.data(), Records_.size());
  // Filled by position: the order must match the members of EFI_BLUETOOTH_HC_PROTOCOL.
  Hc_.Protocol = {SendCommand, ReceiveEvent, UnmodelledAsync, SendAclData, ReceiveAclData,
                  UnmodelledAsync, UnmodelledTransfer, UnmodelledTransfer, UnmodelledAsync};
  Hc_.Owner = this;
  // Only the device descriptor call is provided; the other members stay null.
  std::memset(&Usb_.Protocol, 0, sizeof(Usb_.Protocol));
  Usb_.Protocol.UsbGetDeviceDescriptor = GetDeviceDescriptor;
  Usb_.Owner = this;
}

EFI_STATUS BluetoothControllerDouble::Install() {
  Platform::Scope S(Platform_, Name_);
  EFI_BOOT_SERVICES* Bs = Platform_.Dxe().BootServices();
  // USB I/O goes in first, so whoever is notified of the host controller protocol already finds it
  // on the handle.
  EFI_STATUS Status = Bs->InstallProtocolInterface(&Handle_, &gEfiUsbIoProtocolGuid, EFI_NATIVE_INTERFACE, &Usb_.Protocol);
  if (EFI_ERROR(Status)) return Status;
  return Bs->InstallProtocolInterface(&Handle_, &gEfiBluetoothHcProtocolGuid, EFI_NATIVE_INTERFACE, &Hc_.Protocol);
}

std::vector<std::vector<uint8_t>> BluetoothControllerDouble::Commands() const {
  std::vector<std::vector<uint8_t>> Out;
  for (const auto& P : Packets_)
    if (P.ToController && P.Kind == "command") Out.push_back(P.Bytes);
  return Out;
}

void BluetoothControllerDouble::Record(bool ToController, const char* Kind, const std::vector<uint8_t>& Bytes) {
  Packet P{ToController, Kind, Bytes, std::nullopt, false, false};
  const bool Command = ToController && std::string(Kind) == "command";
  const bool Event = !ToController && std::string(Kind) == "event";
  std::array<uint8_t, btmodel::VersionBytes> Version;
  // The classification asks static functions of the model about these bytes, not Model_ about its
  // state.
  if (Event && btmodel::ControllerModel::VersionAnswer(Bytes.data(), Bytes.size(), Version.data())) P.Version = Version;
  P.StartsDownload = Command && btmodel::ControllerModel::StartsDownload(Bytes.data(), Bytes.size());
  P.CompletesDownload = !ToController && std::string(Kind) == "acl-reply" &&
                        btmodel::ControllerModel::CompletesDownload(Bytes.data(), Bytes.size());
  Packets_.push_back(std::move(P));
  // Value carries the packet length; address and width do not apply and stay 0.
  Platform_.GetTrace().Add({TraceKind::Hci, Name_, std::string(ToController ? "to controller " : "from controller ") + Kind,
                            0, 0, Bytes.size(), 1, "", Bytes});
}

void BluetoothControllerDouble::Answer(const std::vector<uint8_t>& Command, const btmodel::Event& ModelAnswer) {
  // Too short for the two opcode bytes and the length byte, so nothing is queued.
  if (Command.size() < 3) return;
  uint8_t Low = Command[0], High = Command[1];
  const std::string Opcode = Hex(uint16_t(Low | High << 8), 4);
  // The opcode arrives low byte first: the bytes 03 0C make 0x0C03. An override returns early, so
  // one for 0x0C03 also leaves EventsBeforeProbeAnswer waiting.
  auto Override = AnswerFor.find(uint16_t(Low | High << 8));
  if (Override != AnswerFor.end()) {
    Pending_.push_back({Override->second, "the answer to " + Opcode});
    return;
  }
  if (Low == 0x03 && High == 0x0C) {
    for (auto& E : EventsBeforeProbeAnswer) Pending_.push_back({E, "an event ahead of the answer to " + Opcode});
    // Emptied, so that the extra events come ahead of one answer and not of later ones too.
    EventsBeforeProbeAnswer.clear();
  }
  Pending_.push_back({EventBytes(ModelAnswer), "the answer to " + Opcode});
}

EFI_STATUS EFIAPI BluetoothControllerDouble::SendCommand(EFI_BLUETOOTH_HC_PROTOCOL* This, UINTN* Size, VOID* Buffer,
                                                         UINTN Timeout) {
  CheckBootServicesProtocolCall("EFI_BLUETOOTH_HC_PROTOCOL.SendCommand");
  auto* Self = reinterpret_cast<HcInstance*>(This)->Owner;
  // In this protocol a Timeout of 0 means waiting without limit; the double treats any other value
  // as a defect.
  if (Timeout != 0) RaiseDefect(Self->Name_ + " was sent a command with a time-out of its own");
  const auto* Bytes = static_cast<const uint8_t*>(Buffer);
  std::vector<uint8_t> Command(Bytes, Bytes + *Size);
  Self->Record(true, "command", Command);
  btmodel::Event ModelAnswer;
  if (Self->Model_.Command(Command.data(), Command.size(), &ModelAnswer) != nullptr)
    RaiseDefect(Self->Name_ + " got a command whose length " + std::to_string(Command.size()) +
                " disagrees with its parameter length " + std::to_string(Command[2]));
  // An error from SendAnswer keeps the answer from being queued, but by now the model has taken
  // the command and Packets_ shows it.
  EFI_STATUS Status = Self->SendAnswer ? Self->SendAnswer(Command) : EFI_SUCCESS;
  if (!EFI_ERROR(Status)) Self->Answer(Command, ModelAnswer);
  return Status;
}

EFI_STATUS EFIAPI BluetoothControllerDouble::SendAclData(EFI_BLUETOOTH_HC_PROTOCOL* This, UINTN* Size, VOID* Buffer,
                                                         UINTN Timeout) {
  CheckBootServicesProtocolCall("EFI_BLUETOOTH_HC_PROTOCOL.SendACLData");
  auto* Self = reinterpret_cast<HcInstance*>(This)->Owner;
  if (Timeout != 0) RaiseDefect(Self->Name_ + " was sent ACL data with a time-out of its own");
  const auto* Bytes = static_cast<const uint8_t*>(Buffer);
  std::vector<uint8_t> Packet(Bytes, Bytes + *Size);
  Self->Record(true, "acl", Packet);
  // An injected failure ends the call before CheckDownloadPacket: the packet is on record, but it
  // is not checked as a download packet and no reply is queued.
  if (auto Failing = Self->FailingAclSends.find(Self->AclPackets()); Failing != Self->FailingAclSends.end())
    return Failing->second;
  if (Self->SendAnswer) {
    EFI_STATUS Status = Self->SendAnswer(Packet);
    if (EFI_ERROR(Status)) return Status;
  }
  Self->CheckDownloadPacket(Packet);
  return EFI_SUCCESS;
}

// Download packets are 0xFC09 commands: the header fragments in their order and sizes, then data
// packets of whole records; the model checks them and answers.
void BluetoothControllerDouble::CheckDownloadPacket(const std::vector<uint8_t>& P) {
  // Read before the model takes the packet, so that it is this packet's own position.
  size_t Index = Model_.AclPackets();
  // Passed on with each packet, so a test can change CompleteAfterPacket during a download.
  Model_.HasCompleteAfter = CompleteAfterPacket.has_value();
  Model_.CompleteAfter = CompleteAfterPacket.value_or(0);
  // Room is made before the model takes the packet. With a 4096-byte buffer, 4000 bytes used and a
  // packet of 200, 4200 are needed and the buffer doubles to 8192. Growth ends at RecordsCapacity;
  // beyond that the overflow check below reports the image.
  if (size_t Needed = Model_.RecordsSize() + P.size(); Needed > Records_.size() && Records_.size() < RecordsCapacity) {
    Records_.resize(std::min(RecordsCapacity, std::max(Needed, 2 * Records_.size())));
    // The resize may have moved the storage, and the model would go on using the old address.
    Model_.MoveRecords(Records_.data(), Records_.size());
  }
  btmodel::Event Reply;
  if (const char* Why = Model_.AclData(P.data(), P.size(), &Reply))
    RaiseDefect(Name_ + ": download packet " + std::to_string(Index) + " " + Why);
  if (Model_.Overflowed()) RaiseDefect(Name_ + ": the downloaded image outgrew the double's buffer");
  // With a value of 2, packets 0 and 1 are answered, while packet 2 and later ones are checked but
  // get no reply.
  if (SilentFromAclPacket && Index >= *SilentFromAclPacket) return;
  auto Override = AclReplyFor.find(Index);
  AclPending_.push_back({Override != AclReplyFor.end() ? Override->second : EventBytes(Reply),
                         "the reply to download packet " + std::to_string(Index)});
}

EFI_STATUS EFIAPI BluetoothControllerDouble::ReceiveAclData(EFI_BLUETOOTH_HC_PROTOCOL* This, UINTN* Size, VOID* Buffer,
                                                            UINTN Timeout) {
  CheckBootServicesProtocolCall("EFI_BLUETOOTH_HC_PROTOCOL.ReceiveACLData");
  auto* Self = reinterpret_cast<HcInstance*>(This)->Owner;
  if (Timeout != 0) RaiseDefect(Self->Name_ + " was asked for ACL data with a time-out of its own");
  ++Self->AclReceives_;
  // Receives_ also counts ReceiveEvent calls, so the indexes in FailingReceives and
  // FailingAfterDelivery number both kinds of receive together.
  size_t Index = Self->Receives_++;
  // Every download packet gets one reply; a driver that waits for another would wait forever on a
  // real controller. A controller told to fall silent is what leaves replies missing: there the
  // transport gives up and reports the failure.
  if (Self->AclPending_.empty()) {
    // The silence rule of CheckDownloadPacket, put as a count: with a value of 2, a missing reply
    // is expected once three packets were taken.
    if (Self->SilentFromAclPacket && Self->Model_.AclPackets() > *Self->SilentFromAclPacket) {
      Self->ReceiveCalls_.push_back({true, true, "nothing (no reply queued)"});
      return EFI_DEVICE_ERROR;
    }
    RaiseDefect(Self->Name_ + " was asked for a download reply although every packet sent had been answered");
  }
  // The empty queue is dealt with first, so an injected failure does not hide a receive that had
  // no reply due.
  const bool Fails = Self->FailingReceives.count(Index) != 0 || Self->FailingAfterDelivery.count(Index) != 0;
  Self->ReceiveCalls_.push_back({true, Fails, Self->AclPending_.front().Answers});
  // The reply stays at the front of the queue, so the next receive can still get it.
  if (Self->FailingReceives.count(Index) != 0) return EFI_DEVICE_ERROR;
  std::vector<uint8_t> Reply = Self->AclPending_.front().Bytes;
  Self->AclPending_.pop_front();
  // A short buffer gets the start of the reply and the rest is lost, since the entry is already
  // popped. Size then reports the delivered count plus OverReport, which can claim more bytes than
  // were copied.
  size_t Delivered = std::min<size_t>(Reply.size(), *Size);
  if (Delivered != 0) std::memcpy(Buffer, Reply.data(), Delivered);
  Self->Record(false, "acl-reply", std::vector<uint8_t>(Reply.begin(), Reply.begin() + Delivered));
  *Size = Delivered + Self->OverReport;
  // In the failing case the caller holds the bytes and an error together, and the reply is gone
  // from the queue.
  return Self->FailingAfterDelivery.count(Index) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

std::vector<uint8_t> BluetoothControllerDouble::Downloaded() const {
  std::vector<uint8_t> Out(Model_.DownloadedSize());
  Model_.CopyDownloaded(Out.data(), Out.size());
  return Out;
}

bool BluetoothControllerDouble::DownloadedEquals(const std::vector<uint8_t>& Plain) const {
  return Model_.DownloadedEquals(Plain.data(), Plain.size());
}

bool BluetoothControllerDouble::DownloadedBegins(const std::vector<uint8_t>& Plain) const {
  return Model_.DownloadedBegins(Plain.data(), Plain.size());
}

EFI_STATUS EFIAPI BluetoothControllerDouble::ReceiveEvent(EFI_BLUETOOTH_HC_PROTOCOL* This, UINTN* Size, VOID* Buffer,
                                                          UINTN Timeout) {
  CheckBootServicesProtocolCall("EFI_BLUETOOTH_HC_PROTOCOL.ReceiveEvent");
  auto* Self = reinterpret_cast<HcInstance*>(This)->Owner;
  if (Timeout != 0) RaiseDefect(Self->Name_ + " was asked for an event with a time-out of its own");
  size_t Index = Self->Receives_++;
  const bool Fails = Self->FailingReceives.count(Index) != 0 || Self->FailingAfterDelivery.count(Index) != 0;
  // Logged before the early returns, with the answer that was due even when the call fails.
  Self->ReceiveCalls_.push_back(
      {false, Fails || Self->Pending_.empty(), Self->Pending_.empty() ? "nothing (no event queued)" : Self->Pending_.front().Answers});
  // An injected failure leaves a queued event in place for the next receive.
  if (Self->FailingReceives.count(Index) != 0) return EFI_DEVICE_ERROR;
  // With nothing to say a real controller would keep the caller waiting forever; the double
  // reports a transport error instead so that the scenario ends.
  if (Self->Pending_.empty()) return EFI_DEVICE_ERROR;
  std::vector<uint8_t> Event = Self->Pending_.front().Bytes;
  Self->Pending_.pop_front();
  size_t Delivered = std::min<size_t>(Event.size(), *Size);
  if (Delivered != 0) std::memcpy(Buffer, Event.data(), Delivered);
  // The record holds the bytes delivered, which a short buffer makes fewer than were queued.
  Self->Record(false, "event", std::vector<uint8_t>(Event.begin(), Event.begin() + Delivered));
  *Size = Delivered + Self->OverReport;
  return Self->FailingAfterDelivery.count(Index) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BluetoothControllerDouble::GetDeviceDescriptor(EFI_USB_IO_PROTOCOL* This,
                                                                 EFI_USB_DEVICE_DESCRIPTOR* Descriptor) {
  CheckBootServicesProtocolCall("EFI_USB_IO_PROTOCOL.UsbGetDeviceDescriptor");
  auto* Self = reinterpret_cast<UsbInstance*>(This)->Owner;
  if (Self->FailDescriptor) return EFI_DEVICE_ERROR;
  // Zeroed first, so the string indexes stay 0, which in USB means no string.
  EFI_USB_DEVICE_DESCRIPTOR D{};
  D.Length = sizeof(D);
  D.DescriptorType = 1;
  D.BcdUSB = 0x0200;
  D.DeviceClass = 0xE0;  // wireless controller
  // Under class 0xE0, subclass 1 with protocol 1 is the USB code for a Bluetooth controller.
  D.DeviceSubClass = 0x01;
  D.DeviceProtocol = 0x01;
  D.MaxPacketSize0 = 64;
  D.IdVendor = Self->Config_.Vendor;
  D.IdProduct = Self->Config_.Product;
  D.NumConfigurations = 1;
  *Descriptor = D;
  return EFI_SUCCESS;
}

}  // namespace emu
