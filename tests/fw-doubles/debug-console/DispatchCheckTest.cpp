// The judgement behind the debug image's report of modules that never ran, on expressions as
// fwvol compiles them into our FFS files: whether each holds with what is installed, which GUIDs
// were missing, and the line the console prints.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "Depex.h"
#include "DispatchCheck.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"

namespace {

struct Case {
  const char* Expression;
  fwvol::Phase Phase;
  std::set<std::string> Installed;  // GUIDs in registry form
  const char* Line;                 // what the console prints; empty when the expression holds
};

std::string Text(const EFI_GUID& G) {
  std::string Out;
  dispatch::WriteGuid(G, [&](CHAR8 C) { Out += C; });
  return Out;
}

TEST(DispatchCheck, NamesTheGuidsAModuleThatNeverRanLacked) {
  const std::string Variable = Text(gEfiPeiReadOnlyVariable2PpiGuid), Pcd = Text(gPcdPpiGuid);
  const std::string Other = "11111111-2222-4333-8444-555555555555";
  const std::string SetupOptions = "EFI_PEI_READ_ONLY_VARIABLE2_PPI AND PCD_PPI";
  const Case Cases[] = {
      // SetupOptionsPei on a base without the read-only variable PPI.
      {SetupOptions.c_str(), fwvol::Phase::Pei, {Pcd},
       "Dispatch: M did not run: its dependency lacks 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4\r\n"},
      {SetupOptions.c_str(), fwvol::Phase::Pei, {},
       "Dispatch: M did not run: its dependency lacks 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4 06E81C58-4AD7-44BC-8390-F10265F72480\r\n"},
      {SetupOptions.c_str(), fwvol::Phase::Pei, {Pcd, Variable}, ""},
      {"TRUE", fwvol::Phase::Pei, {}, ""},
      {"PCD_PPI OR 11111111-2222-4333-8444-555555555555", fwvol::Phase::Pei, {Other}, ""},
      {"NOT PCD_PPI", fwvol::Phase::Pei, {Pcd},
       "Dispatch: M did not run: its dependency expression does not hold though every GUID in it is installed\r\n"},
      // Ordering and the schedule-on-request bit hold once dispatching is over.
      {"BEFORE 11111111-2222-4333-8444-555555555555", fwvol::Phase::Dxe, {}, ""},
      {"SOR 11111111-2222-4333-8444-555555555555", fwvol::Phase::Dxe, {},
       "Dispatch: M did not run: its dependency lacks 11111111-2222-4333-8444-555555555555\r\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Expression);
    fwvol::Bytes Depex = fwvol::CompileDepex(C.Expression, C.Phase);
    auto V = dispatch::Evaluate(Depex.data(), Depex.size(), [&](const EFI_GUID& G) { return C.Installed.count(Text(G)) != 0; });
    EXPECT_TRUE(V.Readable);
    EXPECT_EQ(V.Holds, std::string(C.Line).empty());
    std::string Line;
    if (!V.Holds) dispatch::WriteNotRun("Dispatch", "M", V, [&](CHAR8 Ch) { Line += Ch; });
    EXPECT_EQ(Line, C.Line);
  }
}

TEST(DispatchCheck, AnExpressionThatCannotBeReadIsSaidSo) {
  const UINT8 Push[] = {dispatch::OpPush, 1, 2, 3};  // a GUID cut short
  const UINT8 AndAlone[] = {dispatch::OpTrue, dispatch::OpAnd, dispatch::OpEnd};
  const UINT8 NoEnd[] = {dispatch::OpTrue};
  const UINT8 Trailing[] = {dispatch::OpTrue, dispatch::OpEnd, dispatch::OpTrue};
  const UINT8 SorLater[] = {dispatch::OpTrue, dispatch::OpSor, dispatch::OpEnd};
  const UINT8 TwoLeft[] = {dispatch::OpTrue, dispatch::OpTrue, dispatch::OpEnd};
  const std::pair<const UINT8*, size_t> Cases[] = {{Push, sizeof Push},       {AndAlone, sizeof AndAlone},
                                                   {NoEnd, sizeof NoEnd},     {Trailing, sizeof Trailing},
                                                   {SorLater, sizeof SorLater}, {TwoLeft, sizeof TwoLeft}};
  for (const auto& [Bytes, Size] : Cases) {
    auto V = dispatch::Evaluate(Bytes, Size, [](const EFI_GUID&) { return true; });
    EXPECT_FALSE(V.Readable) << Size;
    std::string Line;
    dispatch::WriteNotRun("Dispatch", "M", V, [&](CHAR8 Ch) { Line += Ch; });
    EXPECT_EQ(Line, "Dispatch: M did not run: its dependency expression cannot be read\r\n");
  }
}

}  // namespace
