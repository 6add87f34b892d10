// The controller model on its own: what the OVMF check trusts it for (the command record, the
// image put back together, the packet checks) without a driver in between.
#include <gtest/gtest.h>

#include <vector>

#include "doubles/ControllerModel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using btmodel::ControllerModel;
const uint8_t Version[9] = {0x37, 0x10, 0x5A, 0x0B, 0x00, 0xC3, 0x7E, 0x01, 0x22};

// Wraps Size bytes as one packet: opcode 0xFC09 low byte first, a length byte that also covers the
// type byte, the type, then the data. The length is a single byte, so Size can be at most 254; the
// 252-byte fragments get 253.
Bytes Fragment(uint8_t Type, const uint8_t* Data, size_t Size) {
  Bytes P = {0x09, 0xFC, uint8_t(Size + 1), Type};
  P.insert(P.end(), Data, Data + Size);
  return P;
}

// The packets a driver sends for Plain: the header fragments (bytes 384..387 skipped) and one
// data packet per record.
std::vector<Bytes> DownloadPackets(const Bytes& Plain) {
  const uint8_t* H = Plain.data();
  std::vector<Bytes> Packets = {Fragment(0, H, 128), Fragment(3, H + 128, 252), Fragment(3, H + 380, 4),
                                Fragment(2, H + 388, 252), Fragment(2, H + 640, 4)};
  // Each record is two opcode bytes, a parameter count and that many parameters, so the count at
  // At + 2 gives the step to the next one. A tail of fewer than three bytes has no count to read
  // and ends the loop.
  for (size_t At = 644; At + 3 <= Plain.size(); At += 3 + Plain[At + 2])
    Packets.push_back(Fragment(1, H + At, 3 + Plain[At + 2]));
  return Packets;
}

// Builds a 644-byte header and four records of 4, 252, 8 and 3 bytes, 911 bytes in all. The
// parameter counts include 0 and 249, the latter making a record as long as the largest header
// fragment.
Bytes PlainImage() {
  Bytes Plain(644);
  for (size_t I = 0; I < Plain.size(); ++I) Plain[I] = uint8_t(I * 7 + 1);
  for (uint8_t N : {1, 249, 5, 0}) {
    Plain.insert(Plain.end(), {0x20, 0xFC, N});
    for (uint8_t I = 0; I < N; ++I) Plain.push_back(uint8_t(N + I));
  }
  return Plain;
}

// Holds a model together with the buffer it records into. Records is filled in the initializer
// list, so it has its full size before Init takes its address.
struct Model {
  explicit Model(size_t Capacity = 4096) : Records(Capacity + 1, 0xEE) {
    M.Init(ControllerModel::Mode::Bootloader, Version, 0x01, Records.data(), Capacity);
  }
  // Sends a packet that has to be accepted: AclData answers null for that and something else for a
  // refusal. The event starts out zeroed, so an answer that was not written shows as size 0.
  btmodel::Event Send(const Bytes& P) {
    btmodel::Event E{};
    EXPECT_EQ(M.AclData(P.data(), P.size(), &E), nullptr);
    return E;
  }
  ControllerModel M;
  Bytes Records;  // one guard byte past the capacity
};

TEST(VantrelControllerModel, DownloadComparesWithThePlainImage) {
  const Bytes Plain = PlainImage();
  Model C;
  for (const Bytes& P : DownloadPackets(Plain)) C.Send(P);
  // Five header fragments and four records.
  EXPECT_EQ(C.M.AclPackets(), 9u);
  ASSERT_EQ(C.M.DownloadedSize(), Plain.size());
  // None is offset 0 as well, so the table cannot ask for a change to the image's first byte.
  constexpr size_t None = 0, Last = ~size_t(0);
  struct Case {
    const char* What;
    size_t Flip;    // byte changed: an offset, Last or None
    size_t Append;  // bytes added after the image
    bool Equal;
    // Equal and Begins part only when the other image goes on past what arrived. Two extra bytes
    // are too few for a record's three-byte start and leave both true; a third makes the image a
    // longer one.
    bool Begins;  // what arrived is the image's beginning
  } Cases[] = {{"itself", None, 0, true, true},
               {"never-sent byte 384", 384, 0, true, true},
               {"never-sent byte 387", 387, 0, true, true},
               {"header byte 383", 383, 0, false, false},
               {"header byte 388", 388, 0, false, false},
               {"last record byte", Last, 0, false, false},
               {"two stray bytes", None, 2, true, true},
               {"three stray bytes", None, 3, false, true}};
  for (const Case& K : Cases) {
    Bytes Other = Plain;
    if (K.Flip != None) Other[K.Flip == Last ? Other.size() - 1 : K.Flip] ^= 1;
    Other.insert(Other.end(), K.Append, 0x5A);
    EXPECT_EQ(C.M.DownloadedEquals(Other.data(), Other.size()), K.Equal) << K.What;
    EXPECT_EQ(C.M.DownloadedBegins(Other.data(), Other.size()), K.Begins) << K.What;
  }
  // The byte dropped is the parameter count of the last, empty record, so 910 bytes are compared
  // with the 911 that arrived.
  Bytes Shorter(Plain.begin(), Plain.end() - 1);
  EXPECT_FALSE(C.M.DownloadedBegins(Shorter.data(), Shorter.size())) << "an image shorter than what arrived";
  Bytes Copy(C.M.DownloadedSize());
  C.M.CopyDownloaded(Copy.data(), Copy.size());
  Bytes Expected = Plain;
  // The four bytes that were never sent come back as zeros. PlainImage has 129, 136, 143 and 150
  // there, so copying the plain image would not match.
  std::fill(Expected.begin() + 384, Expected.begin() + 388, 0);
  EXPECT_EQ(Copy, Expected);
}

// A download that ends early (the controller reported completion, or a packet failed) is the
// image's beginning: a byte past what arrived does not count, a byte within it does.
TEST(VantrelControllerModel, ADownloadEndedEarlyIsTheImagesBeginning) {
  const Bytes Plain = PlainImage();
  const std::vector<Bytes> Packets = DownloadPackets(Plain);
  Model C;
  // Six packets are the whole header and the first record, which has 4 bytes.
  for (size_t I = 0; I < 6; ++I) C.Send(Packets[I]);
  // The fragments carry only 640 header bytes; the size counts the skipped four too, so that it
  // stays an offset into the image.
  ASSERT_EQ(C.M.DownloadedSize(), 644u + 4);
  EXPECT_FALSE(C.M.DownloadedEquals(Plain.data(), Plain.size()));
  EXPECT_TRUE(C.M.DownloadedBegins(Plain.data(), Plain.size()));
  Bytes Other = Plain;
  Other[648] ^= 1;  // the first byte not sent
  EXPECT_TRUE(C.M.DownloadedBegins(Other.data(), Other.size()));
  Other[647] ^= 1;  // the last byte sent
  EXPECT_FALSE(C.M.DownloadedBegins(Other.data(), Other.size()));
}

TEST(VantrelControllerModel, RecordsBeyondTheBufferAreLostAndSaidSo) {
  const Bytes Plain = PlainImage();
  // The records need 267 bytes. The first one, with 4, fits in 100 and the second, with 252, does
  // not. Send still expects every packet to be accepted, so the loss shows only in Overflowed and
  // in both comparisons failing.
  Model C(100);
  for (const Bytes& P : DownloadPackets(Plain)) C.Send(P);
  EXPECT_TRUE(C.M.Overflowed());
  EXPECT_EQ(C.Records[100], 0xEE);
  EXPECT_FALSE(C.M.DownloadedEquals(Plain.data(), Plain.size()));
  EXPECT_FALSE(C.M.DownloadedBegins(Plain.data(), Plain.size()));
}

TEST(VantrelControllerModel, MisshapenPacketsAreRefusedAndNotCounted) {
  const Bytes Plain = PlainImage();
  const std::vector<Bytes> Good = DownloadPackets(Plain);
  // The unnamed bytes are zero, so this is a complete record of 253 bytes whose only oddity is its
  // count of 250. The packet's own length byte, 254, still holds.
  uint8_t Long[253] = {0x20, 0xFC, 250};
  struct Case {
    const char* What;
    // The count picks the state the model is in: 1 to 4 stop inside the header, where one type and
    // size is due next, and 5 stops where the records begin.
    size_t After;  // good packets sent first
    Bytes Packet;
  } Cases[] = {
      {"not 0xFC09", 0, {0x0A, 0xFC, 0x02, 0x00, 0x00}},
      {"length disagrees", 0, {0x09, 0xFC, 0x05, 0x00, 0x00}},
      {"header fragment of the wrong type", 1, Fragment(2, Plain.data(), 252)},
      {"header fragment of the wrong size", 2, Fragment(3, Plain.data(), 5)},
      {"data type before the header ends", 4, Fragment(1, Plain.data() + 644, 4)},
      {"wrong type after the header", 5, Fragment(2, Plain.data() + 644, 4)},
      {"part of a record", 5, Fragment(1, Plain.data() + 644, 3)},
      {"record with 250 parameters", 5, Fragment(1, Long, sizeof(Long))},
  };
  for (const Case& K : Cases) {
    // A fresh model for each case, so that one refusal cannot affect the next and the packet count
    // is exactly K.After.
    Model C;
    for (size_t I = 0; I < K.After; ++I) C.Send(Good[I]);
    btmodel::Event E{};
    EXPECT_NE(C.M.AclData(K.Packet.data(), K.Packet.size(), &E), nullptr) << K.What;
    EXPECT_EQ(C.M.AclPackets(), K.After) << K.What;
  }
}

TEST(VantrelControllerModel, CompletionAnswersTheChosenPacket) {
  const std::vector<Bytes> Packets = DownloadPackets(PlainImage());
  Model C;
  C.M.HasCompleteAfter = TRUE;
  // The index counts from 0 over header and data packets together: 5 is the first record, so 6 is
  // the record with 249 parameters. Packets after it get the ordinary answer again.
  C.M.CompleteAfter = 6;
  for (size_t I = 0; I < Packets.size(); ++I) {
    btmodel::Event E = C.Send(Packets[I]);
    ASSERT_GE(E.Size, 3u);
    EXPECT_EQ(E.Bytes[0], I == 6 ? 0xFF : 0x0E) << I;
  }
}

TEST(VantrelControllerModel, CommandsAreAnsweredAndRecordedInOrder) {
  Model C;
  auto Command = [&](const Bytes& B) {
    btmodel::Event E{};
    C.M.Command(B.data(), B.size(), &E);
    return Bytes(E.Bytes, E.Bytes + E.Size);
  };
  // In bootloader mode Reset is answered with a Command Complete event whose last byte, the
  // status, is 1. The operational model below answers the same command with 0.
  EXPECT_EQ(Command({0x03, 0x0C, 0x00}), (Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x01}));
  // The length 0x0D is 13: one byte for the packet count, two for the opcode, one for the status
  // and the nine version bytes.
  Bytes VersionAnswer = {0x0E, 0x0D, 0x01, 0x05, 0xFC, 0x00};
  VersionAnswer.insert(VersionAnswer.end(), Version, Version + 9);
  EXPECT_EQ(Command({0x05, 0xFC, 0x00}), VersionAnswer);
  EXPECT_EQ(Command({0x8C, 0xFC, 0x02, 0x8A, 0x01}), (Bytes{0x0E, 0x04, 0x01, 0x8C, 0xFC, 0x00}));
  for (const Bytes& P : DownloadPackets(PlainImage())) C.Send(P);
  const Bytes Closing = {0x01, 0xFC, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x04, 0x00};
  Command(Closing);
  btmodel::Event E{};
  // The command announces eight parameters and brings one. It is refused, yet it takes a place in
  // the record, which makes the count below five.
  const Bytes Short = {0x01, 0xFC, 0x08, 0x00};
  EXPECT_NE(C.M.Command(Short.data(), Short.size(), &E), nullptr);

  ASSERT_EQ(C.M.CommandCount(), 5u);
  EXPECT_EQ(C.M.CommandAt(2).AclPackets, 0u);
  // Each command remembers how many data packets came before it, which places the closing command
  // after the whole download.
  EXPECT_EQ(C.M.CommandAt(3).AclPackets, 9u);
  EXPECT_TRUE(C.M.CommandIs(3, Closing.data(), Closing.size()));
  Bytes Other = Closing;
  Other[9] = 0x05;
  EXPECT_FALSE(C.M.CommandIs(3, Other.data(), Other.size()));
  EXPECT_FALSE(C.M.CommandIs(3, Closing.data(), Closing.size() - 1));
  // Index 5 is one past the last command and compares as false.
  EXPECT_FALSE(C.M.CommandIs(5, Closing.data(), Closing.size()));

  Model Operational;
  // Init is called a second time on the same object and buffer, now in the other mode and with a
  // capacity of 16.
  Operational.M.Init(ControllerModel::Mode::Operational, Version, 0x01, Operational.Records.data(), 16);
  const Bytes Reset = {0x03, 0x0C, 0x00};
  Operational.M.Command(Reset.data(), Reset.size(), &E);
  EXPECT_EQ(Bytes(E.Bytes, E.Bytes + E.Size), (Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
}

}  // namespace
