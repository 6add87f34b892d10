/*
 * Keeps the records in order, folds repeated reads and writes the result as JSON lines. Add either
 * appends or counts a read into the last record; FoldRead gives a caller the same fold without
 * building a record first. The two compare the same fields, so a change to one belongs in the
 * other. Select copies the matching records in their stored order and serves OfKind and
 * RegisterAccesses.
 */
#include "core/Trace.h"

#include <nlohmann/json.hpp>

#include "core/Format.h"

namespace emu {

const char* TraceKindName(TraceKind Kind) {
  switch (Kind) {
    case TraceKind::MmioRead: return "mmio-read";
    case TraceKind::MmioWrite: return "mmio-write";
    case TraceKind::IoRead: return "io-read";
    case TraceKind::IoWrite: return "io-write";
    case TraceKind::Module: return "module";
    case TraceKind::Protocol: return "protocol";
    case TraceKind::Event: return "event";
    case TraceKind::Variable: return "variable";
    case TraceKind::Pool: return "pool";
    case TraceKind::Hci: return "hci";
    case TraceKind::Note: return "note";
  }
  return "?";
}

namespace {

// Add folds only these kinds; two equal writes in a row stay two records.
bool IsRead(TraceKind Kind) { return Kind == TraceKind::MmioRead || Kind == TraceKind::IoRead; }

}  // namespace

void Trace::Add(TraceRecord Record) {
  // Rises on a fold too, so a generation remembered by a caller is out of date after any Add.
  ++Generation_;
  if (IsRead(Record.Kind) && !Records_.empty()) {
    TraceRecord& Last = Records_.back();
    if (Last.Kind == Record.Kind && Last.Address == Record.Address && Last.Width == Record.Width &&
        Last.Value == Record.Value && Last.Module == Record.Module) {
      // The incoming What, Detail and Bytes are dropped; they play no part in the match.
      Last.Count += Record.Count;
      return;
    }
  }
  Records_.push_back(std::move(Record));
}

// False means nothing was counted and the read still has to go through Add. A hit leaves
// Generation_ as it is, because the last record is still the same one.
bool Trace::FoldRead(TraceKind Kind, const std::string& Module, uint64_t Address, uint32_t Width, uint64_t Value) {
  if (Records_.empty()) return false;
  TraceRecord& Last = Records_.back();
  if (Last.Kind != Kind || Last.Address != Address || Last.Width != Width || Last.Value != Value || Last.Module != Module)
    return false;
  ++Last.Count;
  return true;
}

std::vector<TraceRecord> Trace::Select(const std::function<bool(const TraceRecord&)>& Keep) const {
  std::vector<TraceRecord> Out;
  for (const auto& R : Records_)
    if (Keep(R)) Out.push_back(R);
  return Out;
}

std::vector<TraceRecord> Trace::OfKind(TraceKind Kind) const {
  return Select([Kind](const TraceRecord& R) { return R.Kind == Kind; });
}

std::vector<TraceRecord> Trace::RegisterAccesses() const {
  return Select([](const TraceRecord& R) {
    return R.Kind == TraceKind::MmioRead || R.Kind == TraceKind::MmioWrite || R.Kind == TraceKind::IoRead ||
           R.Kind == TraceKind::IoWrite;
  });
}

void Trace::WriteJsonLines(std::ostream& Out) const {
  uint64_t Sequence = 0;
  for (const auto& R : Records_) {
    // ordered_json writes the keys in the order set here; plain json would sort them.
    nlohmann::ordered_json J;
    J["seq"] = Sequence++;
    J["kind"] = TraceKindName(R.Kind);
    if (!R.Module.empty()) J["module"] = R.Module;
    J["what"] = R.What;
    // Other kinds omit the fields below, so a pool record's address and size do not reach the
    // output.
    bool Register = R.Kind == TraceKind::MmioRead || R.Kind == TraceKind::MmioWrite || R.Kind == TraceKind::IoRead ||
                    R.Kind == TraceKind::IoWrite;
    if (Register) {
      J["address"] = Hex(R.Address);
      J["width"] = R.Width;
      J["value"] = Hex(R.Value);
      if (R.Count != 1) J["count"] = R.Count;
    }
    if (!R.Detail.empty()) J["detail"] = R.Detail;
    if (!R.Bytes.empty()) {
      std::string HexBytes;
      static const char* Digits = "0123456789ABCDEF";
      for (uint8_t B : R.Bytes) {
        // High nibble first: 0x3F becomes "3F".
        HexBytes += Digits[B >> 4];
        HexBytes += Digits[B & 15];
      }
      J["bytes"] = HexBytes;
    }
    Out << J.dump() << '\n';
  }
}

}  // namespace emu
