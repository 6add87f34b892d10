// HCI traffic of a trace in the btsnoop format (H4 framing) that Wireshark, tshark and btmon read.
#pragma once

#include <string>

#include "core/Trace.h"

namespace emu {

// Writes every HCI record of the trace, in order; false when the file cannot be written.
// Commands and download packets go out as H4 commands and ACL data; events, and the replies the
// controller sends on the ACL path (which are events), come back as H4 events.
bool WriteBtsnoop(const Trace& Trace, const std::string& Path, size_t* Packets = nullptr);

}  // namespace emu
