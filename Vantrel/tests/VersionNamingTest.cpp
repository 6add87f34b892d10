// The judging of events and the file names, on the driver's own code built for the host. The
// names only become visible from outside once the image lookup uses them, so they are checked here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Library/UefiGlobals.h"
#include "Vantrel.h"

ProvisioningState State;

namespace {

struct Judged {
  BOOLEAN Result;
  std::u16string Bin, Sfi;
  bool Switched;
};

// Judges one event from a cleared state with the version script active, so that cases cannot
// influence each other, and copies out what the driver left in State.
Judged Judge(const std::vector<uint8_t>& Event, const ScriptEntry& Expected = VersionScript[1]) {
  State = {};
  State.ActiveScript = VersionScript;
  // The copy still holds the longest event a run sees before: a version response of other bytes.
  UINT8 Copy[EventCopySize];
  // Version bytes read from beyond a short event would come out as the digits A7 in a file name,
  // where 00 is expected.
  std::memset(Copy, 0xA7, sizeof(Copy));
  EventPacket Packet;
  DescribeEvent(Copy, Event.data(), Event.size(), &Packet);
  BOOLEAN R = CheckScriptEvent(&Expected, &Packet);
  return {R, State.BinFileName, State.SfiFileName, State.ActiveScript == ProvisioningScript};
}

// Builds an HCI Command Complete event: event code, parameter length, packet count, opcode low
// byte first (0xFC05 by default), status, version. The length byte stays 0x0D = 1 + 2 + 1 + 9
// whatever Version holds, so with two version bytes the event has 8 bytes although its header
// announces 13 parameters.
std::vector<uint8_t> VersionResponse(std::vector<uint8_t> Version, uint8_t Status = 0, uint8_t OpLow = 0x05,
                                     uint8_t OpHigh = 0xFC) {
  std::vector<uint8_t> E = {0x0E, 0x0D, 0x01, OpLow, OpHigh, Status};
  E.insert(E.end(), Version.begin(), Version.end());
  return E;
}

TEST(VantrelVersionNaming, VersionResponseNamesTheFirmwareFiles) {
  struct Case {
    std::vector<uint8_t> Event;
    std::u16string Digits;  // empty: no names
  };
  // Each version byte gives two upper-case hex digits in the order received, so nine bytes make 18
  // digits: 0x37, 0x12 and seven zeros become 3712 and fourteen zeros.
  const std::vector<Case> Cases = {
      {VersionResponse({0x37, 0x12, 0, 0, 0, 0, 0, 0, 0}), u"371200000000000000"},
      {VersionResponse({0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0x0A}), u"ABCDEF01234567890A"},
      // A short response: the missing version bytes are zeros, never what the copy held before.
      {VersionResponse({0x37, 0x11}), u"371100000000000000"},
  };
  for (const auto& C : Cases) {
    Judged J = Judge(C.Event);
    EXPECT_TRUE(J.Result);
    EXPECT_EQ(J.Bin, C.Digits + u".bin");
    EXPECT_EQ(J.Sfi, C.Digits + u".sfi");
    EXPECT_TRUE(J.Switched);
  }
}

TEST(VantrelVersionNaming, OnlyTheVersionResponseBuildsNames) {
  // Differs from VersionScript[1] in its mode alone: the same version response is then accepted,
  // yet builds no names and leaves the script where it was.
  ScriptEntry AnyEvent = VersionScript[1];
  AnyEvent.Mode = ScriptModeAnyEvent;
  // A Command Status event carries its status before the packet count, which puts the opcode at
  // bytes 4 and 5, one further on than in a Command Complete event.
  ScriptEntry StatusTemplate = {2, 3, {0x0F, 0x04, 0x00, 0x01, 0x05, 0xFC}};
  const ScriptEntry& ResetTemplate = ProvisioningScript[8];
  struct Case {
    const char* Name;
    std::vector<uint8_t> Event;
    const ScriptEntry* Expected;
    BOOLEAN Result;
  };
  // Near misses differ from an accepted event in one field, so a comparison that skipped either
  // opcode byte or the status would fail here. The TRUE rows matter as well: an accepted event
  // must still leave names and script alone.
  const std::vector<Case> Cases = {
      {"version with status 1", VersionResponse({0x37, 0x12}, 1), &VersionScript[1], FALSE},
      {"version without its status", {0x0E, 0x0D, 0x01, 0x05, 0xFC}, &VersionScript[1], FALSE},
      {"completion of another opcode", VersionResponse({0x37, 0x12}, 0, 0x03, 0x0C), &VersionScript[1], FALSE},
      {"completion of another opcode low byte", VersionResponse({0x37, 0x12}, 0, 0x06, 0xFC), &VersionScript[1], FALSE},
      {"completion of another opcode high byte", VersionResponse({0x37, 0x12}, 0, 0x05, 0xFD), &VersionScript[1], FALSE},
      {"completion that another template expects", {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, &ResetTemplate, TRUE},
      {"empty event", {}, &VersionScript[1], FALSE},
      {"any-event template", VersionResponse({0x37, 0x12}), &AnyEvent, TRUE},
      {"vendor event 06 00", {0xFF, 0x02, 0x06, 0x00}, &VersionScript[1], TRUE},
      {"vendor event 06 01", {0xFF, 0x02, 0x06, 0x01}, &VersionScript[1], FALSE},
      {"vendor event 05", {0xFF, 0x02, 0x05, 0x01}, &VersionScript[1], TRUE},
      {"command status matching", {0x0F, 0x04, 0x00, 0x01, 0x05, 0xFC}, &StatusTemplate, TRUE},
      {"command status other opcode", {0x0F, 0x04, 0x00, 0x01, 0x03, 0x0C}, &StatusTemplate, FALSE},
      {"command status other opcode low byte", {0x0F, 0x04, 0x00, 0x01, 0x06, 0xFC}, &StatusTemplate, FALSE},
      {"command status other opcode high byte", {0x0F, 0x04, 0x00, 0x01, 0x05, 0xFD}, &StatusTemplate, FALSE},
      {"command status with another status", {0x0F, 0x04, 0x01, 0x01, 0x05, 0xFC}, &StatusTemplate, FALSE},
      {"other event code", {0x05, 0x04, 0x00, 0x01, 0x00, 0x16}, &VersionScript[1], FALSE},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Judged J = Judge(C.Event, *C.Expected);
    EXPECT_EQ(J.Result, C.Result);
    EXPECT_TRUE(J.Bin.empty());
    EXPECT_TRUE(J.Sfi.empty());
    EXPECT_FALSE(J.Switched);
  }
}

}  // namespace
