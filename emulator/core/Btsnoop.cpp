/*
 * Turns the trace's HCI records into a btsnoop file: a header, then for each packet a fixed record
 * header, the H4 type byte and the payload.
 */
#include "core/Btsnoop.h"

#include <cstdint>
#include <fstream>

namespace emu {

namespace {

constexpr uint32_t DatalinkH4 = 1002;
// Microseconds from year 0 to 2000-01-01, where the records' clock starts.
constexpr uint64_t Epoch2000 = 0x00E03AB44A676000ULL;

// Most significant byte first, whatever the host's byte order.
void Put32(std::ostream& Out, uint32_t V) {
  char B[4] = {char(V >> 24), char(V >> 16), char(V >> 8), char(V)};
  Out.write(B, 4);
}

void Put64(std::ostream& Out, uint64_t V) {
  Put32(Out, uint32_t(V >> 32));
  Put32(Out, uint32_t(V));
}

}  // namespace

bool WriteBtsnoop(const Trace& Trace, const std::string& Path, size_t* Packets) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write("btsnoop\0", 8);
  Put32(Out, 1);
  Put32(Out, DatalinkH4);
  size_t Count = 0;
  for (const auto& R : Trace.Records()) {
    if (R.Kind != TraceKind::Hci) continue;
    bool ToController = R.What.rfind("to controller", 0) == 0;
    bool Acl = R.What == "to controller acl";
    uint8_t Type = ToController ? (Acl ? 0x02 : 0x01) : 0x04;
    // Bit 0 marks received, bit 1 command or event: a command gets 2, ACL data 0, an event 3.
    uint32_t Flags = (ToController ? 0 : 1) | (Acl ? 0 : 2);
    // One more than the payload, for the H4 type byte.
    uint32_t Length = uint32_t(R.Bytes.size() + 1);
    Put32(Out, Length);
    Put32(Out, Length);
    Put32(Out, Flags);
    Put32(Out, 0);
    // Timestamps are synthetic, one millisecond apart in trace order.
    Put64(Out, Epoch2000 + Count * 1000);
    Out.put(char(Type));
    Out.write(reinterpret_cast<const char*>(R.Bytes.data()), (std::streamsize)R.Bytes.size());
    ++Count;
  }
  if (Packets != nullptr) *Packets = Count;
  return bool(Out);
}

}  // namespace emu
