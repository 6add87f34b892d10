// The ordered record of everything a boot did: register and port accesses, protocol and event
// traffic, variable reads, pool events, HCI packets. Tests assert on it; fwsim writes it out.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace emu {

enum class TraceKind {
  MmioRead,
  MmioWrite,
  IoRead,
  IoWrite,
  Module,    // image loaded, entry called, entry returned
  Protocol,  // install, uninstall, locate, open, close
  Event,     // create, signal, notify, close
  Variable,  // GetVariable, SetVariable
  Pool,      // allocate, free
  Hci,       // packets to and from a controller
  Note,      // anything a double or scenario wants to say
};

const char* TraceKindName(TraceKind Kind);

struct TraceRecord {
  TraceKind Kind;
  std::string Module;  // the module running when the record was made; empty for the platform
  std::string What;    // service, register or operation name
  uint64_t Address = 0;
  uint32_t Width = 0;
  uint64_t Value = 0;
  uint64_t Count = 1;  // identical consecutive register reads fold into one record
  std::string Detail;
  std::vector<uint8_t> Bytes;  // packet contents, for HCI records
};

class Trace {
 public:
  void Add(TraceRecord Record);
  // Counts a read into the last record when it repeats it exactly; false when it does not.
  bool FoldRead(TraceKind Kind, const std::string& Module, uint64_t Address, uint32_t Width, uint64_t Value);
  // Changes with every Add and Clear: while it stays, the last record is the one it was.
  uint64_t Generation() const { return Generation_; }
  // Counts one more of the last record, for a caller that has seen the generation stay and knows
  // its read repeats that record.
  void CountAgain() { ++Records_.back().Count; }
  const std::vector<TraceRecord>& Records() const { return Records_; }
  std::vector<TraceRecord> Select(const std::function<bool(const TraceRecord&)>& Keep) const;
  std::vector<TraceRecord> OfKind(TraceKind Kind) const;
  std::vector<TraceRecord> RegisterAccesses() const;  // MMIO and I/O, in order
  void Clear() {
    Records_.clear();
    ++Generation_;
  }
  void WriteJsonLines(std::ostream& Out) const;

 private:
  std::vector<TraceRecord> Records_;
  uint64_t Generation_ = 0;
};

}  // namespace emu
