// The driver's own download (Vantrel/Download.cpp, through Vantrel/ImageDownload.h), compiled
// into the tool and run against a host-controller protocol of the tool's that records every
// packet and answers each with a Command Complete, as a controller that never ends the download
// early would.
#include "ModuleDownload.h"

#include <cstring>

#include "ImageDownload.h"

namespace fwimage {

namespace {

DownloadPlan* Current = nullptr;

EFI_STATUS EFIAPI SendAcl(EFI_BLUETOOTH_HC_PROTOCOL*, UINTN* Size, VOID* Buffer, UINTN) {
  const auto* B = static_cast<const uint8_t*>(Buffer);
  Current->Packets.emplace_back(B, B + *Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReceiveAcl(EFI_BLUETOOTH_HC_PROTOCOL*, UINTN* Size, VOID* Buffer, UINTN) {
  static const uint8_t Reply[] = {0x0E, 0x04, 0x01, 0x09, 0xFC, 0x00};
  size_t N = *Size < sizeof(Reply) ? *Size : sizeof(Reply);
  std::memcpy(Buffer, Reply, N);
  *Size = N;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Refuse(EFI_BLUETOOTH_HC_PROTOCOL*, UINTN*, VOID*, UINTN) { return EFI_UNSUPPORTED; }

}  // namespace

DownloadPlan PlanDownload(const Bytes& Plain) {
  DownloadPlan Plan;
  Current = &Plan;
  EFI_BLUETOOTH_HC_PROTOCOL Hc{};
  Hc.SendCommand = Refuse;
  Hc.ReceiveEvent = Refuse;
  Hc.SendACLData = SendAcl;
  Hc.ReceiveACLData = ReceiveAcl;

  EFI_STATUS Status = DownloadPlainImage(&Hc, Plain.data(), Plain.size());
  for (size_t I = 5; I < Plan.Packets.size(); ++I) Plan.RecordBytesSent += Plan.Packets[I].size() - 4;
  Plan.Accepted = Status == EFI_SUCCESS;
  if (Plan.Accepted) Plan.UnsentBytes = Plain.size() - packedimage::PlainHeaderBytes - Plan.RecordBytesSent;
  if (Status == EFI_DEVICE_ERROR) Plan.Refusal = "the image ends inside its 644 header bytes";
  if (Status == EFI_UNSUPPORTED)
    Plan.Refusal = "a record does not fit in the data packet it would join: a data packet closes after the first "
                   "record that brings its record bytes to a multiple of 4, and holds at most 254 record bytes";
  Current = nullptr;
  return Plan;
}

}  // namespace fwimage
