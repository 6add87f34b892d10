#include "doubles/BluetoothController.h"

#include <algorithm>
#include <cstring>

#include "Platform.h"
#include "core/Defect.h"

namespace emu {

namespace {

EFI_STATUS EFIAPI UnmodelledTransfer(EFI_BLUETOOTH_HC_PROTOCOL*, UINTN*, VOID*, UINTN) {
  RaiseDefect("a Bluetooth transfer that the controller double does not model was called");
}
EFI_STATUS EFIAPI UnmodelledAsync(EFI_BLUETOOTH_HC_PROTOCOL*, BOOLEAN, UINTN, UINTN, EFI_BLUETOOTH_HC_ASYNC_FUNC_CALLBACK,
                                  VOID*) {
  RaiseDefect("an asynchronous Bluetooth transfer was called; the controller double models none");
}

}  // namespace

BluetoothControllerDouble::BluetoothControllerDouble(Platform& P, Config C, std::string Name)
    : Platform_(P), Config_(C), Name_(std::move(Name)) {
  Hc_.Protocol = {SendCommand, ReceiveEvent, UnmodelledAsync, SendAclData, ReceiveAclData,
                  UnmodelledAsync, UnmodelledTransfer, UnmodelledTransfer, UnmodelledAsync};
  Hc_.Owner = this;
  std::memset(&Usb_.Protocol, 0, sizeof(Usb_.Protocol));
  Usb_.Protocol.UsbGetDeviceDescriptor = GetDeviceDescriptor;
  Usb_.Owner = this;
}

EFI_STATUS BluetoothControllerDouble::Install() {
  Platform::Scope S(Platform_, Name_);
  EFI_BOOT_SERVICES* Bs = Platform_.Dxe().BootServices();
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
  Packets_.push_back({ToController, Kind, Bytes});
  Platform_.GetTrace().Add({TraceKind::Hci, Name_, std::string(ToController ? "to controller " : "from controller ") + Kind,
                            0, 0, Bytes.size(), 1, "", Bytes});
}

void BluetoothControllerDouble::Answer(const std::vector<uint8_t>& Command) {
  if (Command.size() < 3) return;
  uint8_t Low = Command[0], High = Command[1];
  auto Override = AnswerFor.find(uint16_t(Low | High << 8));
  if (Override != AnswerFor.end()) {
    Pending_.push_back(Override->second);
  } else if (Low == 0x03 && High == 0x0C) {
    for (auto& E : EventsBeforeProbeAnswer) Pending_.push_back(E);
    EventsBeforeProbeAnswer.clear();
    uint8_t Status = Config_.Mode == ControllerMode::Operational ? 0x00 : Config_.ProbeStatus;
    Pending_.push_back({0x0E, 0x04, 0x01, Low, High, Status});
  } else if (Low == 0x05 && High == 0xFC) {
    std::vector<uint8_t> E = {0x0E, 0x0D, 0x01, Low, High, 0x00};
    E.insert(E.end(), Config_.Version.begin(), Config_.Version.end());
    Pending_.push_back(E);
  } else {
    Pending_.push_back({0x0E, 0x04, 0x01, Low, High, 0x00});
  }
}

EFI_STATUS EFIAPI BluetoothControllerDouble::SendCommand(EFI_BLUETOOTH_HC_PROTOCOL* This, UINTN* Size, VOID* Buffer,
                                                         UINTN Timeout) {
  auto* Self = reinterpret_cast<HcInstance*>(This)->Owner;
  if (Timeout != 0) RaiseDefect(Self->Name_ + " was sent a command with a time-out of its own");
  const auto* Bytes = static_cast<const uint8_t*>(Buffer);
  std::vector<uint8_t> Command(Bytes, Bytes + *Size);
  Self->Record(true, "command", Command);
  if (Command.size() >= 3 && Command.size() != size_t(Command[2]) + 3)
    RaiseDefect(Self->Name_ + " got a command whose length " + std::to_string(Command.size()) +
                " disagrees with its parameter length " + std::to_string(Command[2]));
  EFI_STATUS Status = Self->SendAnswer ? Self->SendAnswer(Command) : EFI_SUCCESS;
  if (!EFI_ERROR(Status)) Self->Answer(Command);
  return Status;
}

EFI_STATUS EFIAPI BluetoothControllerDouble::SendAclData(EFI_BLUETOOTH_HC_PROTOCOL* This, UINTN* Size, VOID* Buffer,
                                                         UINTN Timeout) {
  auto* Self = reinterpret_cast<HcInstance*>(This)->Owner;
  if (Timeout != 0) RaiseDefect(Self->Name_ + " was sent ACL data with a time-out of its own");
  const auto* Bytes = static_cast<const uint8_t*>(Buffer);
  std::vector<uint8_t> Packet(Bytes, Bytes + *Size);
  Self->Record(true, "acl", Packet);
  if (Self->SendAnswer) {
    EFI_STATUS Status = Self->SendAnswer(Packet);
    if (EFI_ERROR(Status)) return Status;
  }
  Self->CheckDownloadPacket(Packet);
  bool Complete = Self->CompleteAfterPacket && *Self->CompleteAfterPacket == Self->AclPackets_;
  ++Self->AclPackets_;
  if (Complete)
    Self->AclPending_.push_back({0xFF, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
  else
    Self->AclPending_.push_back({0x0E, 0x04, 0x01, 0x09, 0xFC, 0x00});
  return EFI_SUCCESS;
}

// Download packets are 0xFC09 commands: the header fragments in their order and sizes, then data
// packets of whole records.
void BluetoothControllerDouble::CheckDownloadPacket(const std::vector<uint8_t>& P) {
  auto Fail = [&](const std::string& Why) {
    RaiseDefect(Name_ + ": download packet " + std::to_string(AclPackets_) + " " + Why);
  };
  if (P.size() < 5 || P[0] != 0x09 || P[1] != 0xFC) Fail("is not a 0xFC09 command");
  if (P.size() != size_t(P[2]) + 3) Fail("length disagrees with its parameter length");
  static const struct { uint8_t Type; size_t Bytes; } Headers[5] = {{0x00, 128}, {0x03, 252}, {0x03, 4}, {0x02, 252}, {0x02, 4}};
  std::vector<uint8_t> Data(P.begin() + 4, P.end());
  if (AclPackets_ < 5) {
    if (P[3] != Headers[AclPackets_].Type || Data.size() != Headers[AclPackets_].Bytes)
      Fail("is not header fragment " + std::to_string(AclPackets_));
    auto& F = Fragments_[P[3] == 0 ? 0 : P[3]];
    F.insert(F.end(), Data.begin(), Data.end());
    return;
  }
  if (P[3] != 0x01) Fail("after the header fragments is not a data packet");
  for (size_t At = 0; At < Data.size();) {
    if (Data.size() - At < 3 || Data[At + 2] > 249 || Data.size() - At < size_t(3 + Data[At + 2]))
      Fail("does not hold whole records");
    At += 3 + Data[At + 2];
  }
  Records_.insert(Records_.end(), Data.begin(), Data.end());
}

EFI_STATUS EFIAPI BluetoothControllerDouble::ReceiveAclData(EFI_BLUETOOTH_HC_PROTOCOL* This, UINTN* Size, VOID* Buffer,
                                                            UINTN Timeout) {
  auto* Self = reinterpret_cast<HcInstance*>(This)->Owner;
  if (Timeout != 0) RaiseDefect(Self->Name_ + " was asked for ACL data with a time-out of its own");
  size_t Index = Self->Receives_++;
  if (Self->FailingReceives.count(Index) != 0 || Self->AclPending_.empty()) return EFI_DEVICE_ERROR;
  std::vector<uint8_t> Reply = Self->AclPending_.front();
  Self->AclPending_.pop_front();
  size_t Delivered = std::min<size_t>(Reply.size(), *Size);
  std::memcpy(Buffer, Reply.data(), Delivered);
  Self->Record(false, "acl-reply", std::vector<uint8_t>(Reply.begin(), Reply.begin() + Delivered));
  *Size = Delivered;
  return EFI_SUCCESS;
}

std::vector<uint8_t> BluetoothControllerDouble::Downloaded() const {
  std::vector<uint8_t> Out = Fragments_[0];
  Out.insert(Out.end(), Fragments_[3].begin(), Fragments_[3].end());
  if (!Fragments_[2].empty()) {
    Out.resize(Out.size() + 4, 0);
    Out.insert(Out.end(), Fragments_[2].begin(), Fragments_[2].end());
  }
  Out.insert(Out.end(), Records_.begin(), Records_.end());
  return Out;
}

bool BluetoothControllerDouble::DownloadedEquals(const std::vector<uint8_t>& Plain) const {
  std::vector<uint8_t> Expected = Plain;
  if (Expected.size() >= 388) std::fill(Expected.begin() + 384, Expected.begin() + 388, 0);
  std::vector<uint8_t> Got = Downloaded();
  if (Got.size() > Expected.size() || Expected.size() - Got.size() > 2) return false;
  return std::equal(Got.begin(), Got.end(), Expected.begin());
}

EFI_STATUS EFIAPI BluetoothControllerDouble::ReceiveEvent(EFI_BLUETOOTH_HC_PROTOCOL* This, UINTN* Size, VOID* Buffer,
                                                          UINTN Timeout) {
  auto* Self = reinterpret_cast<HcInstance*>(This)->Owner;
  if (Timeout != 0) RaiseDefect(Self->Name_ + " was asked for an event with a time-out of its own");
  size_t Index = Self->Receives_++;
  if (Self->FailingReceives.count(Index) != 0) return EFI_DEVICE_ERROR;
  // With nothing to say a real controller would keep the caller waiting forever; the double
  // reports a transport error instead so that the scenario ends.
  if (Self->Pending_.empty()) return EFI_DEVICE_ERROR;
  std::vector<uint8_t> Event = Self->Pending_.front();
  Self->Pending_.pop_front();
  size_t Delivered = std::min<size_t>(Event.size(), *Size);
  std::memcpy(Buffer, Event.data(), Delivered);
  Self->Record(false, "event", std::vector<uint8_t>(Event.begin(), Event.begin() + Delivered));
  *Size = Delivered + Self->OverReport;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BluetoothControllerDouble::GetDeviceDescriptor(EFI_USB_IO_PROTOCOL* This,
                                                                 EFI_USB_DEVICE_DESCRIPTOR* Descriptor) {
  auto* Self = reinterpret_cast<UsbInstance*>(This)->Owner;
  if (Self->FailDescriptor) return EFI_DEVICE_ERROR;
  EFI_USB_DEVICE_DESCRIPTOR D{};
  D.Length = sizeof(D);
  D.DescriptorType = 1;
  D.BcdUSB = 0x0200;
  D.DeviceClass = 0xE0;  // wireless controller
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
