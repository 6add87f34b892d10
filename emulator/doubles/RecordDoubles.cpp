/*
 * Supplies the neighbours of the record relay: a mux that logs each record written to it, a source
 * that hands out entries by index, and a builder for HOB record data. The two protocol doubles are
 * published through boot services, and their static functions get back to the object through the
 * structure that holds the protocol. Tests can then read the logged calls and indices and choose
 * the returned statuses.
 */
#include "doubles/RecordDoubles.h"

#include <cstring>

#include "Platform.h"
#include "core/Defect.h"
#include "core/Format.h"

namespace emu {

RecordMuxPublisher::RecordMuxPublisher(Platform& P, std::string Name) : Platform_(P), Name_(std::move(Name)) {
  Instance_.Protocol = {WriteRecord, Unexpected1, Unexpected2, Unexpected3};
  Instance_.Owner = this;
}

EFI_STATUS RecordMuxPublisher::Publish() {
  Platform::Scope S(Platform_, Name_);
  return Platform_.Dxe().BootServices()->InstallProtocolInterface(&Handle_, &gRecordMuxProtocolGuid,
                                                                  EFI_NATIVE_INTERFACE, &Instance_.Protocol);
}

EFI_STATUS EFIAPI RecordMuxPublisher::WriteRecord(RecordMuxProtocol* This, UINT64 Buffer, RecordType Type, UINT8 Flag,
                                                  UINT64 Size, UINT64 Result) {
  CheckBootServicesProtocolCall("RecordMuxProtocol.WriteRecord");
  auto* Self = reinterpret_cast<Instance*>(This)->Owner;
  // ResultValue starts at 0 and stays so when Result is 0.
  WriteRecordCall Call{Buffer, Type, Flag, Size, Result, 0, {}};
  if (Result != 0) std::memcpy(&Call.ResultValue, reinterpret_cast<const void*>(Result), sizeof(uint64_t));
  // Bytes are copied during the call, as the caller may reuse its buffer afterwards. Above 4096
  // bytes nothing is copied: a Size of 5000 is logged with empty Bytes.
  if (Buffer != 0 && Size <= 4096) {
    const auto* Bytes = reinterpret_cast<const uint8_t*>(Buffer);
    Call.Bytes.assign(Bytes, Bytes + Size);
  }
  Self->Calls.push_back(Call);
  // The record's size and bytes are in the trace, so that two runs that wrote different records differ.
  TraceRecord Record{TraceKind::Note, Self->Name_, "WriteRecord", Buffer, 0, Size, 1,
                     "type " + std::to_string(Type) + " flag " + std::to_string(Flag) + " size " + std::to_string(Size) +
                         " -> " + StatusName(Self->Answer)};
  Record.Bytes = Call.Bytes;
  Self->Platform_.GetTrace().Add(std::move(Record));
  return Self->Answer;
}

EFI_STATUS EFIAPI RecordMuxPublisher::Unexpected1(RecordMuxProtocol*, UINT64, RecordType, UINT64, UINT64) {
  RaiseDefect("Operation1 of the boot-services RecordMuxProtocol was called; nothing here uses it");
}
EFI_STATUS EFIAPI RecordMuxPublisher::Unexpected2(RecordMuxProtocol*, RecordType, UINT64) {
  RaiseDefect("Operation2 of the boot-services RecordMuxProtocol was called; nothing here uses it");
}
EFI_STATUS EFIAPI RecordMuxPublisher::Unexpected3(RecordMuxProtocol*, RecordType, UINT64, UINT64) {
  RaiseDefect("Operation3 of the boot-services RecordMuxProtocol was called; nothing here uses it");
}

RecordSourceDouble::RecordSourceDouble(Platform& P, std::vector<Entry> Entries) : Platform_(P) {
  for (const auto& E : Entries) {
    SourceEntry S{};
    // The fill must come before the fields are set, since it overwrites the whole structure.
    std::memset(&S, 0xA5, sizeof(S));  // bytes the relay must not read carry a pattern
    S.Type = E.Type;
    if (E.Payload.size() > sizeof(S.Payload)) RaiseDefect("source entry payload longer than 16 bytes");
    // Clearing the payload first pads a short one with zeros: 3 bytes given leave 13 zero bytes
    // rather than the pattern.
    std::memset(S.Payload, 0, sizeof(S.Payload));
    if (!E.Payload.empty()) std::memcpy(S.Payload, E.Payload.data(), E.Payload.size());
    Entries_.push_back(S);
  }
  Instance_.Protocol = {nullptr, GetEntry};
  Instance_.Owner = this;
}

EFI_STATUS RecordSourceDouble::Publish() {
  Platform::Scope S(Platform_, "RecordSource");
  return Platform_.Dxe().BootServices()->InstallProtocolInterface(&Handle_, &gRecordSourceProtocolGuid,
                                                                  EFI_NATIVE_INTERFACE, &Instance_.Protocol);
}

EFI_STATUS EFIAPI RecordSourceDouble::GetEntry(RecordSourceProtocol* This, UINT64* Index, SourceEntry** Entry) {
  CheckBootServicesProtocolCall("RecordSourceProtocol.GetEntry");
  auto* Self = reinterpret_cast<Instance*>(This)->Owner;
  // The index is logged before the range check, so the request that ends a walk is seen too.
  Self->IndicesSeen.push_back(*Index);
  // Indices count from 1. With 3 entries, index 3 gives Entries_[2], while 0 and 4 return
  // EndStatus and leave *Entry alone. The pointer handed out refers to this double's own storage,
  // and *Index is not advanced here.
  if (*Index == 0 || *Index > Self->Entries_.size()) return Self->EndStatus;
  *Entry = &Self->Entries_[*Index - 1];
  return EFI_SUCCESS;
}

std::vector<uint8_t> RecordListHobData(const std::vector<HobRecordItem>& Items) {
  std::vector<uint8_t> Out;
  for (const auto& Item : Items) {
    // Zero initialisation pads short payloads and clears fields not set below.
    HobRecord R{};
    if (Item.Payload.size() > sizeof(R.Payload)) RaiseDefect("HOB record payload longer than 32 bytes");
    if (!Item.Payload.empty()) std::memcpy(R.Payload, Item.Payload.data(), Item.Payload.size());
    R.Type = Item.Type;
    R.Category = Item.Category;
    const auto* Bytes = reinterpret_cast<const uint8_t*>(&R);
    // Records are appended back to back in item order, so two items give 80 bytes; no items give
    // an empty vector.
    Out.insert(Out.end(), Bytes, Bytes + sizeof(R));
  }
  return Out;
}

}  // namespace emu
