// The behaviour of a vendor-0x8087 USB Bluetooth controller, free of the host library so that
// the emulator's double and a real-firmware driver answer alike: the answer to each command, the
// ACL reply to each download packet with its shape checked, the image put back together from
// the packets, and a record of the commands received. It allocates nothing: the records of the
// image go into a buffer the caller owns.
#pragma once

#include "Uefi/UefiTypes.h"

namespace btmodel {

constexpr UINTN MaxEvent = 257;           // event code, length byte and 255 parameter bytes
constexpr UINTN MaxCommands = 64;          // commands kept in the record; later ones are only counted
constexpr UINTN KeptCommandBytes = 16;     // of each recorded command
constexpr UINTN HeaderFragmentCount = 5;
constexpr UINTN VersionBytes = 9;           // in the answer to 0xFC05

struct Event {
  UINT8 Bytes[MaxEvent];
  UINTN Size;
};

struct CommandRecord {
  UINT8 Bytes[KeptCommandBytes];
  UINTN Size;          // the whole command's size, which may exceed what is kept
  UINTN AclPackets;    // download packets that had arrived before it
};

class ControllerModel {
 public:
  enum class Mode { Bootloader, Operational };

  // Version: nine bytes. Records: where the command records of the download go.
  void Init(Mode M, const UINT8* Version, UINT8 ProbeStatus, UINT8* Records, UINTN RecordsCapacity);

  // Records the command and writes the event that answers it to *Out (nothing for a command
  // shorter than its opcode and length byte). Returns a fault, or nullptr when the command's
  // length agrees with its parameter length.
  const char* Command(const UINT8* Bytes, UINTN Size, Event* Out);
  // The answer alone, as Command gives it, without recording.
  void AnswerTo(const UINT8* Bytes, UINTN Size, Event* Out) const;

  // What a packet means to the provisioning exchange, for a report of it. Whether an event (code,
  // length, parameters) completes the version command 0xFC05 with all nine version bytes, which it
  // copies to Version.
  static BOOLEAN VersionAnswer(const UINT8* Bytes, UINTN Size, UINT8* Version);
  // Whether a command (opcode, length, parameters) is 0xFC0D, after whose answer the download
  // runs on the ACL path.
  static BOOLEAN StartsDownload(const UINT8* Bytes, UINTN Size);
  // Whether an ACL reply is the vendor event that reports the download complete.
  static BOOLEAN CompletesDownload(const UINT8* Bytes, UINTN Size);

  // A download packet: checks its shape, keeps its data and writes the ACL reply to *Out, the
  // completion event when this is packet CompleteAfter (from 0) and HasCompleteAfter is set.
  // Returns a fault description, or nullptr; a faulty packet is not kept.
  const char* AclData(const UINT8* Bytes, UINTN Size, Event* Out);
  BOOLEAN HasCompleteAfter = FALSE;
  UINTN CompleteAfter = 0;

  UINTN AclPackets() const { return AclPackets_; }
  UINTN CommandCount() const { return CommandCount_; }
  const CommandRecord& CommandAt(UINTN Index) const { return Commands_[Index]; }  // Index < MaxCommands
  BOOLEAN CommandIs(UINTN Index, const UINT8* Bytes, UINTN Size) const;
  // More records arrived than the buffer holds; what did not fit is lost.
  BOOLEAN Overflowed() const { return Overflowed_; }
  // The records kept so far, and a larger buffer for them that already holds them (a host double
  // grows its buffer with the download rather than reserving the largest image for each controller).
  UINTN RecordsSize() const { return RecordsSize_; }
  void MoveRecords(UINT8* Records, UINTN RecordsCapacity) {
    Records_ = Records;
    RecordsCapacity_ = RecordsCapacity;
  }

  // The image as downloaded: 128 header bytes of fragment type 0, 256 of type 3, the 4 bytes the
  // driver never sends (as zeros, only when type-2 data arrived), the 256 of type 2, then the
  // records. Size() says how long it is; CopyDownloaded writes at most Capacity bytes of it.
  UINTN DownloadedSize() const;
  UINTN CopyDownloaded(UINT8* Out, UINTN Capacity) const;
  // Whether the download equals a plain image, apart from the 4 bytes at 384 that are never sent
  // and up to two stray bytes after the last record, which cannot form a record.
  BOOLEAN DownloadedEquals(const UINT8* Plain, UINTN Size) const;
  // Whether what arrived so far is the beginning of a plain image (the same 4 bytes apart): a
  // download that ended before the image did, on purpose or not.
  BOOLEAN DownloadedBegins(const UINT8* Plain, UINTN Size) const;

 private:
  UINT8 ByteAt(UINTN Offset) const;

  Mode Mode_ = Mode::Bootloader;
  UINT8 Version_[9] = {};
  UINT8 ProbeStatus_ = 1;
  UINT8 Header0_[128] = {};
  UINT8 Header3_[256] = {};
  UINT8 Header2_[256] = {};
  UINTN Header0Size_ = 0, Header3Size_ = 0, Header2Size_ = 0;
  UINT8* Records_ = nullptr;
  UINTN RecordsCapacity_ = 0;
  UINTN RecordsSize_ = 0;
  BOOLEAN Overflowed_ = FALSE;
  UINTN AclPackets_ = 0;
  CommandRecord Commands_[MaxCommands] = {};
  UINTN CommandCount_ = 0;
};

}  // namespace btmodel
