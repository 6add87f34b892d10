/*
 * Acts out the controller's side of a firmware download on plain byte arrays. Commands are logged
 * and answered from fixed event layouts, while ACL packets are checked against their place in the
 * download, stored and acknowledged. That place is AclPackets_, which moves on when a packet is
 * accepted and picks both the expected header fragment and the completion reply. The header
 * buffers and the record buffer are joined back into one image by ByteAt, which the copy and
 * comparison methods read through. Init has to run first, because it clears everything and
 * supplies the record buffer.
 */
#include "doubles/ControllerModel.h"

namespace btmodel {

namespace {

void Copy(UINT8* To, const UINT8* From, UINTN Count) {
  for (UINTN I = 0; I < Count; ++I) To[I] = From[I];
}

void SetEvent(Event* Out, const UINT8* Bytes, UINTN Size) {
  Copy(Out->Bytes, Bytes, Size);
  Out->Size = Size;
}

struct HeaderShape {
  UINT8 Type;
  UINTN Bytes;
};
// The image's 644 header bytes go out first, in this order and these sizes.
constexpr HeaderShape Headers[HeaderFragmentCount] = {{0x00, 128}, {0x03, 252}, {0x03, 4}, {0x02, 252}, {0x02, 4}};
const char* const NotHeader[HeaderFragmentCount] = {"is not header fragment 0", "is not header fragment 1",
                                                    "is not header fragment 2", "is not header fragment 3",
                                                    "is not header fragment 4"};
constexpr UINTN MaxRecordParameters = 249;
constexpr UINTN NeverSentAt = 384;
constexpr UINTN NeverSentBytes = 4;

}  // namespace

// The whole object is reassigned, which also clears HasCompleteAfter and CompleteAfter, so a
// caller sets those after Init. The version bytes are copied, but Records is kept as a pointer and
// must stay valid while the model uses it.
void ControllerModel::Init(Mode M, const UINT8* Version, UINT8 ProbeStatus, UINT8* Records, UINTN RecordsCapacity) {
  *this = ControllerModel();
  Mode_ = M;
  Copy(Version_, Version, sizeof(Version_));
  ProbeStatus_ = ProbeStatus;
  Records_ = Records;
  RecordsCapacity_ = RecordsCapacity;
}

void ControllerModel::AnswerTo(const UINT8* Bytes, UINTN Size, Event* Out) const {
  Out->Size = 0;
  if (Size < 3) return;
  // Opcodes arrive low byte first: 03 0C is opcode 0x0C03.
  UINT8 Low = Bytes[0], High = Bytes[1];
  if (Low == 0x03 && High == 0x0C) {
    // The reset probe: only running firmware completes it cleanly.
    UINT8 Status = Mode_ == Mode::Operational ? 0x00 : ProbeStatus_;
    const UINT8 E[] = {0x0E, 0x04, 0x01, Low, High, Status};
    SetEvent(Out, E, sizeof(E));
  } else if (Low == 0x05 && High == 0xFC) {
    // The length 0x0D counts 0x01, two opcode bytes, the status and the nine version bytes (1 + 2
    // + 1 + 9 = 13), so the finished event is 15 bytes.
    const UINT8 E[] = {0x0E, 0x0D, 0x01, Low, High, 0x00};
    SetEvent(Out, E, sizeof(E));
    Copy(Out->Bytes + sizeof(E), Version_, sizeof(Version_));
    Out->Size += sizeof(Version_);
  } else {
    const UINT8 E[] = {0x0E, 0x04, 0x01, Low, High, 0x00};
    SetEvent(Out, E, sizeof(E));
  }
}

BOOLEAN ControllerModel::VersionAnswer(const UINT8* Bytes, UINTN Size, UINT8* Version) {
  if (Size < 6 + VersionBytes || Bytes[3] != 0x05 || Bytes[4] != 0xFC) return FALSE;
  Copy(Version, Bytes + 6, VersionBytes);
  return TRUE;
}

BOOLEAN ControllerModel::StartsDownload(const UINT8* Bytes, UINTN Size) {
  return Size >= 2 && Bytes[0] == 0x0D && Bytes[1] == 0xFC;
}

BOOLEAN ControllerModel::CompletesDownload(const UINT8* Bytes, UINTN Size) {
  return Size >= 3 && Bytes[0] == 0xFF && Bytes[1] == 0x06 && Bytes[2] != 0;
}

const char* ControllerModel::Command(const UINT8* Bytes, UINTN Size, Event* Out) {
  if (CommandCount_ < MaxCommands) {
    CommandRecord& R = Commands_[CommandCount_];
    R.Size = Size;
    R.AclPackets = AclPackets_;
    Copy(R.Bytes, Bytes, Size < KeptCommandBytes ? Size : KeptCommandBytes);
  }
  ++CommandCount_;
  AnswerTo(Bytes, Size, Out);
  // By now the command is already logged and answered; the fault is reported on top of that. A
  // command 05 FC 00 passes, as 0 + 3 equals its size.
  if (Size >= 3 && Size != UINTN(Bytes[2]) + 3) return "command length disagrees with its parameter length";
  return nullptr;
}

BOOLEAN ControllerModel::CommandIs(UINTN Index, const UINT8* Bytes, UINTN Size) const {
  // Both limits are needed, since CommandCount_ keeps rising after the log is full.
  if (Index >= CommandCount_ || Index >= MaxCommands) return FALSE;
  const CommandRecord& R = Commands_[Index];
  if (R.Size != Size) return FALSE;
  // Bytes past the kept 16 are not compared, so a 20-byte command matches on its size and first 16
  // bytes.
  for (UINTN I = 0; I < Size && I < KeptCommandBytes; ++I)
    if (R.Bytes[I] != Bytes[I]) return FALSE;
  return TRUE;
}

// Download packets are 0xFC09 commands: the header fragments in their order and sizes, then data
// packets of whole records.
const char* ControllerModel::AclData(const UINT8* P, UINTN Size, Event* Out) {
  Out->Size = 0;
  if (Size < 5 || P[0] != 0x09 || P[1] != 0xFC) return "is not a 0xFC09 command";
  if (Size != UINTN(P[2]) + 3) return "length disagrees with its parameter length";
  const UINT8* Data = P + 4;
  // The type byte P[3] counts as a parameter: a 252-byte fragment has P[2] = 253 and a Size of
  // 256.
  UINTN DataSize = Size - 4;
  if (AclPackets_ < HeaderFragmentCount) {
    // Matching the size against the table also bounds the copy below: the two type-3 fragments
    // append 252 + 4 bytes and exactly fill Header3_, as the type-2 pair does Header2_.
    if (P[3] != Headers[AclPackets_].Type || DataSize != Headers[AclPackets_].Bytes) return NotHeader[AclPackets_];
    UINT8* To = P[3] == 0 ? Header0_ + Header0Size_ : P[3] == 3 ? Header3_ + Header3Size_ : Header2_ + Header2Size_;
    UINTN& Kept = P[3] == 0 ? Header0Size_ : P[3] == 3 ? Header3Size_ : Header2Size_;
    Copy(To, Data, DataSize);
    Kept += DataSize;
  } else {
    if (P[3] != 0x01) return "after the header fragments is not a data packet";
    for (UINTN At = 0; At < DataSize;) {
      // A record is two opcode bytes, a length byte and its parameters, so a length of 4 takes 7
      // bytes. The first test must stay first, as it keeps Data[At + 2] inside the packet.
      if (DataSize - At < 3 || Data[At + 2] > MaxRecordParameters || DataSize - At < UINTN(3 + Data[At + 2]))
        return "does not hold whole records";
      At += 3 + Data[At + 2];
    }
    // This unsigned subtraction needs RecordsCapacity_ to be at least RecordsSize_, a rule that
    // buffers passed to MoveRecords must keep. A packet that does not fit is still counted and
    // acknowledged, but Overflowed_ makes later comparisons fail.
    UINTN Room = RecordsCapacity_ - RecordsSize_;
    if (DataSize > Room) Overflowed_ = TRUE;
    Copy(Records_ + RecordsSize_, Data, DataSize > Room ? Room : DataSize);
    RecordsSize_ += DataSize > Room ? Room : DataSize;
  }
  static const UINT8 Completion[] = {0xFF, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  static const UINT8 Accepted[] = {0x0E, 0x04, 0x01, 0x09, 0xFC, 0x00};
  // The count has not moved yet, so CompleteAfter = 5 selects the first data packet after the five
  // fragments.
  if (HasCompleteAfter && CompleteAfter == AclPackets_)
    SetEvent(Out, Completion, sizeof(Completion));
  else
    SetEvent(Out, Accepted, sizeof(Accepted));
  ++AclPackets_;
  return nullptr;
}

UINTN ControllerModel::DownloadedSize() const {
  UINTN Size = Header0Size_ + Header3Size_;
  if (Header2Size_ != 0) Size += NeverSentBytes + Header2Size_;
  return Size + RecordsSize_;
}

// Each region's size is subtracted in turn. With all fragments in, offset 390 becomes 262, then 6,
// then 2 past the gap, giving Header2_[2]. Offset must be below DownloadedSize(), because the
// final read has no check.
UINT8 ControllerModel::ByteAt(UINTN Offset) const {
  if (Offset < Header0Size_) return Header0_[Offset];
  Offset -= Header0Size_;
  if (Offset < Header3Size_) return Header3_[Offset];
  Offset -= Header3Size_;
  if (Header2Size_ != 0) {
    if (Offset < NeverSentBytes) return 0;
    Offset -= NeverSentBytes;
    if (Offset < Header2Size_) return Header2_[Offset];
    Offset -= Header2Size_;
  }
  return Records_[Offset];
}

UINTN ControllerModel::CopyDownloaded(UINT8* Out, UINTN Capacity) const {
  UINTN Size = DownloadedSize();
  if (Size > Capacity) Size = Capacity;
  for (UINTN I = 0; I < Size; ++I) Out[I] = ByteAt(I);
  return Size;
}

BOOLEAN ControllerModel::DownloadedBegins(const UINT8* Plain, UINTN Size) const {
  UINTN Got = DownloadedSize();
  if (Overflowed_ || Got > Size) return FALSE;
  for (UINTN I = 0; I < Got; ++I) {
    // The gap starts at 128 + 256 = 384, where ByteAt yields zeros whatever the plain image holds.
    UINT8 Expected = I >= NeverSentAt && I < NeverSentAt + NeverSentBytes ? 0 : Plain[I];
    if (ByteAt(I) != Expected) return FALSE;
  }
  return TRUE;
}

BOOLEAN ControllerModel::DownloadedEquals(const UINT8* Plain, UINTN Size) const {
  // DownloadedBegins has ruled out a download longer than Size, so the subtraction cannot wrap. A
  // 1000-byte image accepts 998 downloaded bytes but not 997.
  return DownloadedBegins(Plain, Size) && Size - DownloadedSize() <= 2;
}

}  // namespace btmodel
