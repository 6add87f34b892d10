/*
 * Provides SMM record providers whose four protocol functions all pack their arguments into one
 * ProviderCall and pass it to Record. Record numbers, stores and traces the call, runs a pending
 * hook and returns the chosen answer. The numbering is shared by all providers, so calls to
 * different ones can be put in order.
 */
#include "doubles/SmmDoubles.h"

#include "Platform.h"
#include "core/Format.h"

namespace emu {

namespace {
uint64_t NextOrder = 0;
}

RecordProviderDouble::RecordProviderDouble(Platform& P, std::string Name) : Platform_(P), Name_(std::move(Name)) {
  Instance_.Protocol = {WriteRecord, Operation1, Operation2, Operation3};
  Instance_.Owner = this;
  NameGuid(gRecordProviderProtocolGuid, "RecordProviderProtocol");
}

EFI_STATUS RecordProviderDouble::Publish(bool WithInterface) {
  Platform::Scope S(Platform_, Name_);
  // Clearing the handle makes each Publish ask for a new one instead of adding to the last.
  Handle = nullptr;
  return Platform_.Smm().Smst()->SmmInstallProtocolInterface(&Handle, &gRecordProviderProtocolGuid,
                                                             EFI_NATIVE_INTERFACE,
                                                             WithInterface ? &Instance_.Protocol : nullptr);
}

EFI_STATUS RecordProviderDouble::Record(ProviderCall Call) {
  Call.Order = NextOrder++;
  Calls.push_back(Call);
  Platform_.GetTrace().Add({TraceKind::Note, Name_, "Provider.Slot" + std::to_string(Call.Slot), 0, 0,
                            uint64_t(uint32_t(Call.Type)), 1,
                            (Call.Slot == 0 ? "size " + std::to_string(Call.Values[1]) + " " : std::string()) + "-> " +
                                StatusName(Answer)});
  if (DuringNextCall) {
    // The hook is taken out and cleared before it runs, so it may call this provider again without
    // recursing, or set a hook for a later call. Such nested calls are logged after this one.
    auto Hook = std::move(DuringNextCall);
    DuringNextCall = nullptr;
    Hook();
  }
  // Answer is read after the hook, which can still change it; the trace shows the earlier value.
  return Answer;
}

EFI_STATUS EFIAPI RecordProviderDouble::WriteRecord(RecordMuxProtocol* This, UINT64 Buffer, RecordType Type, UINT8 Flag,
                                                    UINT64 Size, UINT64 Result) {
  // The final 0 is a placeholder for Order, which Record fills in. Size goes into Values[1], where
  // the trace text looks for it.
  return reinterpret_cast<Instance*>(This)->Owner->Record({0, Type, {Buffer, Size, Result}, Flag, 0});
}
EFI_STATUS EFIAPI RecordProviderDouble::Operation1(RecordMuxProtocol* This, UINT64 Value1, RecordType Type,
                                                   UINT64 Value2, UINT64 Value3) {
  return reinterpret_cast<Instance*>(This)->Owner->Record({1, Type, {Value1, Value2, Value3}, 0, 0});
}
EFI_STATUS EFIAPI RecordProviderDouble::Operation2(RecordMuxProtocol* This, RecordType Type, UINT64 Value) {
  return reinterpret_cast<Instance*>(This)->Owner->Record({2, Type, {Value, 0, 0}, 0, 0});
}
EFI_STATUS EFIAPI RecordProviderDouble::Operation3(RecordMuxProtocol* This, RecordType Type, UINT64 Value1,
                                                   UINT64 Value2) {
  return reinterpret_cast<Instance*>(This)->Owner->Record({3, Type, {Value1, Value2, 0}, 0, 0});
}

}  // namespace emu
