// The status-code router, fed by the modules' own report library (compiled in as module "Probe")
// and by hand-made reports for what the library never sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Platform.h"
#include "status/StatusCodeRouter.h"
#include "testing/Expectations.h"

#include "../../platform/report/DebugReportLine.h"

namespace {

using emu::Platform;
using emu::StatusCodeRouter;

// Sends reports through the PEI, DXE and SMM status-code services and checks what the router makes
// of them. Debug reports become lines with a phase, a module and a text, where the module comes
// from the prefix of the text; other codes are only counted. The router must exist before the
// first report is sent. Malformed reports are made by spoiling a valid record in one place, and
// must raise a defect and leave no line.
TEST(EmulatorStatusCode, PeiReportsArriveAsLinesOfTheirModule) {
  Platform P;
  P.DeclareModule("Probe");
  StatusCodeRouter Router(P);
  const UINT8 Bytes[] = {0x01, 0xAB, 0xFF};
  {
    Platform::Scope S(P, "Probe");
    DebugReportPei(P.Pei().Services(), nullptr, 0, "flag %a, %u targets, status 0x%08x", "set", 4u, 0x101u);
    // The bytes are appended to the formatted text as two-digit hexadecimal, each after a space,
    // so 0x01 appears as 01.
    DebugReportPei(P.Pei().Services(), Bytes, sizeof(Bytes), "sent -> %a:", DebugStatusName(EFI_NOT_FOUND));
  }
  ASSERT_EQ(Router.Lines().size(), 2u);
  EXPECT_EQ(Router.Lines()[0].Phase, "PEI");
  EXPECT_EQ(Router.Lines()[0].Module, "Probe");
  EXPECT_EQ(Router.Lines()[0].Text, "Probe: flag set, 4 targets, status 0x00000101");
  EXPECT_EQ(Router.Lines()[1].Text, "Probe: sent -> EFI_NOT_FOUND: 01 AB FF");
  EXPECT_EQ(Router.LinesOf("Probe").size(), 2u);
}

// A line longer than the library's line is cut, and still ends within the data it announces (the
// router checks that).
TEST(EmulatorStatusCode, LongLinesAreCutWithinTheirData) {
  Platform P;
  P.DeclareModule("Probe");
  StatusCodeRouter Router(P);
  // At three characters a byte, 150 bytes need 450 characters after the 13 of the prefix and
  // label, more than a line holds.
  UINT8 Bytes[150];
  std::memset(Bytes, 0xEE, sizeof(Bytes));
  {
    Platform::Scope S(P, "Probe");
    DebugReportPei(P.Pei().Services(), Bytes, sizeof(Bytes), "bytes:");
  }
  ASSERT_EQ(Router.Lines().size(), 1u);
  const std::string& Text = Router.Lines()[0].Text;
  // One place of the line is taken by the terminator, so a cut line has one character less than
  // the line size.
  EXPECT_EQ(Text.size(), DebugReportLineSize - 1);
  EXPECT_EQ(Text.substr(0, 16), "Probe: bytes: EE");
}

// Builds a well-formed report by hand, as the base for the direct protocol calls and for the
// spoiled variants.
DebugReportRecord Record(const char* Text) {
  DebugReportRecord R{};
  R.Data.DataHeader.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  R.Data.DataHeader.Type = gEfiStatusCodeDataTypeStringGuid;
  R.Data.StringType = EfiStringAscii;
  std::strncpy(R.Text, Text, sizeof(R.Text) - 1);
  R.Data.String.Ascii = R.Text;
  // The size leaves out the header but includes the string's terminator: a text of 27 characters
  // adds 28 to the fixed part. One byte less and the string no longer ends within its data.
  R.Data.DataHeader.Size = UINT16(sizeof(EFI_STATUS_CODE_STRING_DATA) - sizeof(EFI_STATUS_CODE_DATA) + std::strlen(Text) + 1);
  return R;
}

TEST(EmulatorStatusCode, DxeAndSmmProtocolsRouteTooAndOtherCodesAreOnlyCounted) {
  Platform P;
  P.DeclareModule("Probe");
  StatusCodeRouter Router(P);
  Platform::Scope S(P, "Probe");
  void* Found = nullptr;
  ASSERT_EQ(P.Dxe().BootServices()->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, &Found), EFI_SUCCESS);
  auto R = Record("Probe: from DXE");
  static_cast<EFI_STATUS_CODE_PROTOCOL*>(Found)->ReportStatusCode(EFI_DEBUG_CODE, 0, 0, nullptr, &R.Data.DataHeader);
  // A progress code may come without data. It produces no line and accounts for the single report
  // counted at the end.
  static_cast<EFI_STATUS_CODE_PROTOCOL*>(Found)->ReportStatusCode(EFI_PROGRESS_CODE, 0, 0, nullptr, nullptr);
  ASSERT_EQ(P.Smm().Smst()->SmmLocateProtocol(&gEfiMmStatusCodeProtocolGuid, nullptr, &Found), EFI_SUCCESS);
  auto* Mm = static_cast<EFI_MM_STATUS_CODE_PROTOCOL*>(Found);
  auto M = Record("Probe: from SMM");
  Mm->ReportStatusCode(Mm, EFI_DEBUG_CODE, 0, 0, nullptr, &M.Data.DataHeader);
  ASSERT_EQ(Router.Lines().size(), 2u);
  EXPECT_EQ(Router.Lines()[0].Phase, "DXE");
  EXPECT_EQ(Router.Lines()[0].Text, "Probe: from DXE");
  EXPECT_EQ(Router.Lines()[1].Phase, "SMM");
  EXPECT_EQ(Router.OtherReports(), 1u);
}

TEST(EmulatorStatusCode, MalformedReportsStopTheBoot) {
  struct Case {
    const char* Name;
    // Changes one thing in a report that is otherwise valid, so the expected message can come only
    // from the check under test.
    void (*Spoil)(DebugReportRecord&);
    const char* Message;
  };
  // The last two rows swap the text but keep the announced size. Both texts are shorter than the
  // original, so they still end within the data and fail on the module name alone. The string
  // placed elsewhere does begin with a loaded module, so only its location is at fault.
  const Case Cases[] = {
      {"header size", [](DebugReportRecord& R) { R.Data.DataHeader.HeaderSize = 16; }, "data header size 16"},
      {"data type", [](DebugReportRecord& R) { R.Data.DataHeader.Type.Data1 ^= 1; }, "not string data"},
      {"string type", [](DebugReportRecord& R) { R.Data.StringType = EfiStringUnicode; }, "not ASCII"},
      {"size one short", [](DebugReportRecord& R) { R.Data.DataHeader.Size -= 1; }, "does not end within"},
      {"too small", [](DebugReportRecord& R) { R.Data.DataHeader.Size = 4; }, "string data of 4 bytes"},
      {"null string", [](DebugReportRecord& R) { R.Data.String.Ascii = nullptr; }, "null string"},
      {"string elsewhere", [](DebugReportRecord& R) { R.Data.String.Ascii = "Probe: elsewhere"; }, "outside the announced data"},
      {"no module", [](DebugReportRecord& R) { std::strcpy(R.Text, "nobody said this"); }, "does not begin with a loaded module"},
      {"unknown module", [](DebugReportRecord& R) { std::strcpy(R.Text, "Other: x"); }, "does not begin with a loaded module"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Platform P;
    P.DeclareModule("Probe");
    StatusCodeRouter Router(P);
    Platform::Scope S(P, "Probe");
    auto R = Record("Probe: a report of 28 bytes");
    C.Spoil(R);
    auto Report = reinterpret_cast<EFI_PEI_REPORT_STATUS_CODE>((*P.Pei().Services())->ReportStatusCode);
    emu::testing::ExpectDefect(
        [&] { Report(P.Pei().Services(), EFI_DEBUG_CODE, 0, 0, nullptr, &R.Data.DataHeader); }, C.Message);
    // A refused report must not be recorded before its checks have failed.
    EXPECT_TRUE(Router.Lines().empty());
  }
}

}  // namespace
