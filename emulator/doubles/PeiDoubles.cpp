/*
 * Stands in for three PEI components by installing PPIs whose functions record calls or serve
 * stored bytes. Each constructor wires a PPI and a descriptor inside the object, and Install hands
 * that descriptor to the PEI core. Slots that no module should use lead to a function that raises
 * a defect. The service functions find their double through the structure around the PPI.
 */
#include "doubles/PeiDoubles.h"

#include "Platform.h"
#include "core/Defect.h"
#include "core/Format.h"

namespace emu {

namespace {

// Each descriptor stands alone as a one-entry list, so it carries the terminate flag itself.
constexpr UINTN SinglePpi = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

void EFIAPI Uncalled() { RaiseDefect("a PPI function was called that no module of this system calls"); }
void* UncalledSlot() { return reinterpret_cast<void*>(&Uncalled); }

}  // namespace

MessageServiceDouble::MessageServiceDouble(Platform& P) : Platform_(P) {
  Instance_.Ppi = {UncalledSlot(), UncalledSlot(), UncalledSlot(), SendMessage};
  Instance_.Owner = this;
  // The descriptor points into this object, which must therefore stay at its address while the PPI
  // is in use.
  Descriptor_ = {SinglePpi, &gMessageServicePpiGuid, &Instance_.Ppi};
  NameGuid(gMessageServicePpiGuid, "MessageServicePpi");
}

EFI_STATUS MessageServiceDouble::Install() { return Platform_.Pei().InstallAsPlatform(&Descriptor_, "MessageService"); }

EFI_STATUS EFIAPI MessageServiceDouble::SendMessage(MessageServicePpi* This, UINT8 Channel, UINT8 Command,
                                                    UINT8 Subcommand, UINT8* Message, UINT32 Size, UINT32 Flags,
                                                    UINT8* Result) {
  // The cast from the PPI to Instance works only while Ppi is the first member.
  auto* Self = reinterpret_cast<Instance*>(This)->Owner;
  if (Message == nullptr || Result == nullptr) RaiseDefect("MessageServicePpi was sent a null message or result");
  // An injected failure leaves Messages and the caller's result byte untouched.
  if (Self->Platform_.Pei().Fail("MessageServicePpi.SendMessage")) return EFI_DEVICE_ERROR;
  // The bytes are copied, and the result byte is saved before it is cleared below. The clearing
  // happens even when Answer is an error.
  Self->Messages.push_back({Channel, Command, Subcommand, std::vector<uint8_t>(Message, Message + Size), Flags, *Result});
  Self->Platform_.GetTrace().Add({TraceKind::Note, "MessageService", "SendMessage", 0, 0, Size, 1,
                                  std::to_string(Size) + " bytes -> " + StatusName(Self->Answer)});
  *Result = 0;
  return Self->Answer;
}

ByteStoreDouble::ByteStoreDouble(Platform& P, ByteStoreContents& Contents) : Platform_(P), Contents_(Contents) {
  Instance_.Ppi = {UncalledSlot(), ReadByte, WriteByte};
  Instance_.Owner = this;
  Descriptor_ = {SinglePpi, &gByteStorePpiGuid, &Instance_.Ppi};
  NameGuid(gByteStorePpiGuid, "ByteStorePpi");
}

EFI_STATUS ByteStoreDouble::Install() { return Platform_.Pei().InstallAsPlatform(&Descriptor_, "ByteStore"); }

EFI_STATUS EFIAPI ByteStoreDouble::ReadByte(ByteStorePpi* This, UINTN Index, UINT8* Value) {
  auto* Self = reinterpret_cast<Instance*>(This)->Owner;
  if (Value == nullptr) RaiseDefect("ByteStorePpi read into a null byte");
  // A failed read is not counted and leaves the caller's byte as it was.
  if (Self->Platform_.Pei().Fail("ByteStorePpi.ReadByte")) return EFI_DEVICE_ERROR;
  ++Self->Contents_.Reads;
  // Looking up with find keeps a read from creating an entry: an unwritten index yields 0 and the
  // map stays unchanged.
  auto It = Self->Contents_.Bytes.find(Index);
  *Value = It == Self->Contents_.Bytes.end() ? 0 : It->second;
  Self->Platform_.GetTrace().Add({TraceKind::Note, "ByteStore", "ReadByte", Index, 8, *Value, 1,
                                  "index " + Hex(Index) + " -> " + Hex(*Value, 2)});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ByteStoreDouble::WriteByte(ByteStorePpi* This, UINTN Index, UINT8 Value) {
  auto* Self = reinterpret_cast<Instance*>(This)->Owner;
  // Failing first means that neither the write count nor the stored byte changes.
  if (Self->Platform_.Pei().Fail("ByteStorePpi.WriteByte")) return EFI_DEVICE_ERROR;
  ++Self->Contents_.Writes;
  Self->Contents_.Bytes[Index] = Value;
  Self->Platform_.GetTrace().Add({TraceKind::Note, "ByteStore", "WriteByte", Index, 8, Value, 1,
                                  "index " + Hex(Index) + " = " + Hex(Value, 2)});
  return EFI_SUCCESS;
}

PadStepTriggerDouble::PadStepTriggerDouble(Platform& P) : Platform_(P) {
  Ppi_ = {UncalledSlot()};
  Descriptor_ = {SinglePpi, &gPadStepTriggerPpiGuid, &Ppi_};
  NameGuid(gPadStepTriggerPpiGuid, "PadStepTriggerPpi");
}

EFI_STATUS PadStepTriggerDouble::Install() { return Platform_.Pei().InstallAsPlatform(&Descriptor_, "PadStepTrigger"); }

}  // namespace emu
