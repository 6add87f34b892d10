#pragma once

#include <string>

#include "PackedImage.h"

namespace fwimage {

using packedimage::Bytes;
using packedimage::PlainHeaderBytes;

// What the driver's own download does with a plain image, run against a controller stand-in that
// answers every packet: the packets it sends (without the packet-type byte) and how it ends.
struct DownloadPlan {
  std::vector<Bytes> Packets;
  bool Accepted = false;        // the download ended with EFI_SUCCESS
  std::string Refusal;          // why not, when not
  uint64_t RecordBytesSent = 0; // record bytes carried by the data packets
  // Image bytes after what an accepted download sends (stray bytes, a record cut short, one that
  // announces too many parameter bytes, and all after it): the controller never gets them.
  uint64_t UnsentBytes = 0;
};
DownloadPlan PlanDownload(const Bytes& Plain);

}  // namespace fwimage
