// The base library as modules see it, built for the host.
#include <gtest/gtest.h>

#include <string>

#include "Library/BaseLib.h"

namespace {

std::u16string Format(const CHAR16* Fmt, auto... Args) {
  CHAR16 Buffer[64];
  UnicodeSPrint(Buffer, sizeof(Buffer), Fmt, Args...);
  return Buffer;
}

TEST(BaseLibPrint, HexDigitsAreUpperCaseAndPadded) {
  EXPECT_EQ(Format(u"%02x", 0xabu), u"AB");
  EXPECT_EQ(Format(u"%02x", 0x5u), u"05");
  EXPECT_EQ(Format(u"Boot%04x", 0x1fu), u"Boot001F");
  EXPECT_EQ(Format(u"%X", 0xdeadbeefu), u"DEADBEEF");
  EXPECT_EQ(Format(u"%lx", 0x123456789abcdef0ULL), u"123456789ABCDEF0");
  EXPECT_EQ(Format(u"%02x%02x.bin", 0x0au, 0xffu), u"0AFF.bin");
}

TEST(BaseLibPrint, StringsNumbersAndTruncation) {
  EXPECT_EQ(Format(u"%s-%a", u"wide", "narrow"), u"wide-narrow");
  EXPECT_EQ(Format(u"%d %u %5d|%-", -42, 7u, 12), u"-42 7    12|%-");
  EXPECT_EQ(Format(u"100%%"), u"100%");
  CHAR16 Small[4];
  EXPECT_EQ(UnicodeSPrint(Small, sizeof(Small), u"%x", 0x12345u), 3u);
  EXPECT_EQ(std::u16string(Small), u"123") << "output is cut and still terminated";
}

TEST(BaseLibMemory, CopyHandlesOverlapAndCompareOrders) {
  UINT8 B[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CopyMem(B + 2, B, 5);
  EXPECT_EQ(std::basic_string<UINT8>(B, 8), (std::basic_string<UINT8>{1, 2, 1, 2, 3, 4, 5, 8}));
  CopyMem(B, B + 1, 4);
  EXPECT_EQ(std::basic_string<UINT8>(B, 8), (std::basic_string<UINT8>{2, 1, 2, 3, 3, 4, 5, 8}));
  EXPECT_LT(CompareMem("\x01\x02", "\x01\x03", 2), 0);
  EXPECT_EQ(StrCmp(u"abc", u"abc"), 0);
  EXPECT_GT(StrCmp(u"abd", u"abc"), 0);
  EXPECT_EQ(StrSize(u"ab"), 6u);
}

TEST(BaseLibMath, DivisionWithoutACompilerHelper) {
  UINT32 Rest = 0;
  EXPECT_EQ(DivU64x32Remainder(0xFFFFFFFFFFFFFFFFULL, 10, &Rest), 1844674407370955161ULL);
  EXPECT_EQ(Rest, 5u);
  EXPECT_EQ(DivU64x32Remainder(7, 7, &Rest), 1u);
  EXPECT_EQ(Rest, 0u);
}

}  // namespace
