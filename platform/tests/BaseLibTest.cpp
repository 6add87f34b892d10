// The base library as modules see it, built for the host.
#include <gtest/gtest.h>

#include <string>

#include "Library/BaseLib.h"

namespace {

// Takes the size in bytes, 128 here, so results are cut to 63 characters; expected strings must
// stay shorter.
std::u16string Format(const CHAR16* Fmt, auto... Args) {
  CHAR16 Buffer[64];
  UnicodeSPrint(Buffer, sizeof(Buffer), Fmt, Args...);
  return Buffer;
}

TEST(BaseLibPrint, HexDigitsAreUpperCaseAndPadded) {
  EXPECT_EQ(Format(u"%02x", 0xabu), u"AB");
  EXPECT_EQ(Format(u"%02x", 0x5u), u"05");
  // The width is a minimum with zero fill: 0x1F becomes 001F, the form of boot option names.
  EXPECT_EQ(Format(u"Boot%04x", 0x1fu), u"Boot001F");
  // Lower-case x gives capitals too, as the lines above show.
  EXPECT_EQ(Format(u"%X", 0xdeadbeefu), u"DEADBEEF");
  // The l makes the conversion take a 64-bit argument.
  EXPECT_EQ(Format(u"%lx", 0x123456789abcdef0ULL), u"123456789ABCDEF0");
  EXPECT_EQ(Format(u"%02x%02x.bin", 0x0au, 0xffu), u"0AFF.bin");
}

TEST(BaseLibPrint, StringsNumbersAndTruncation) {
  EXPECT_EQ(Format(u"%s-%a", u"wide", "narrow"), u"wide-narrow");
  // The casts give each null its pointer type, which a bare nullptr passed through variadic
  // arguments would lack.
  EXPECT_EQ(Format(u"%s|%a", (const CHAR16*)nullptr, (const CHAR8*)nullptr), u"<null>|<null>");
  // Without a zero flag, width 5 pads 12 with three spaces. The closing %- names no conversion and
  // comes out as it stands.
  EXPECT_EQ(Format(u"%d %u %5d|%-", -42, 7u, 12), u"-42 7    12|%-");
  EXPECT_EQ(Format(u"%05d|%5d|%c", -42, -42, 'Z'), u"-0042|  -42|Z") << "the sign goes before zeros, after spaces";
  // 0x10000000000 is 2 to the 40th, whose low 32 bits are zero, so an argument cut to 32 bits
  // would print 0.
  EXPECT_EQ(Format(u"%lu %ld", 0x10000000000ULL, -0x10000000000LL), u"1099511627776 -1099511627776");
  EXPECT_EQ(Format(u"%p", (void*)0xABCDEF), u"0000000000ABCDEF");
  EXPECT_EQ(Format(u"100%%"), u"100%");
  EXPECT_EQ(Format(u"50%"), u"50") << "a lone % at the end";
  CHAR16 Small[4];
  // Four CHAR16 hold three digits and the terminator. The result counts the characters written, 3,
  // not the 5 that the full number needs.
  EXPECT_EQ(UnicodeSPrint(Small, sizeof(Small), u"%x", 0x12345u), 3u);
  EXPECT_EQ(std::u16string(Small), u"123") << "output is cut and still terminated";
  // A known non-zero character, so that the check below proves the terminator was really written.
  Small[0] = u'?';
  EXPECT_EQ(UnicodeSPrint(Small, sizeof(CHAR16), u"%x", 0x12345u), 0u);
  EXPECT_EQ(Small[0], 0) << "room for the terminator only";
  Small[0] = u'?';
  EXPECT_EQ(UnicodeSPrint(Small, 0, u"%x", 0x12345u), 0u);
  EXPECT_EQ(Small[0], u'?') << "no room at all: nothing is written";
}

TEST(BaseLibMemory, CopyHandlesOverlapAndCompareOrders) {
  UINT8 B[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The target starts inside the source, so copying upwards would read bytes already replaced and
  // give 1 2 1 2 1 2 1 8.
  CopyMem(B + 2, B, 5);
  EXPECT_EQ(std::basic_string<UINT8>(B, 8), (std::basic_string<UINT8>{1, 2, 1, 2, 3, 4, 5, 8}));
  // The opposite overlap: the target lies below the source, and copying downwards would spread the
  // 3 over the first four bytes.
  CopyMem(B, B + 1, 4);
  EXPECT_EQ(std::basic_string<UINT8>(B, 8), (std::basic_string<UINT8>{2, 1, 2, 3, 3, 4, 5, 8}));
  EXPECT_LT(CompareMem("\x01\x02", "\x01\x03", 2), 0);
  // As a signed byte 0x83 would be -125 and sort below 3.
  EXPECT_GT(CompareMem("\x01\x83", "\x01\x03", 2), 0) << "bytes compare unsigned";
  EXPECT_EQ(CompareMem("\x01\x02\x05", "\x01\x02\x06", 2), 0) << "only Length bytes";
  EXPECT_EQ(StrCmp(u"abc", u"abc"), 0);
  EXPECT_GT(StrCmp(u"abd", u"abc"), 0);
  EXPECT_LT(StrCmp(u"ab", u"abc"), 0);
  // Bytes with the terminator: (2 + 1) * 2 = 6. AsciiStrLen below counts characters without it.
  EXPECT_EQ(StrSize(u"ab"), 6u);
  EXPECT_EQ(AsciiStrLen("four"), 4u);
  UINT8 F[6] = {1, 1, 1, 1, 1, 1};
  // The length comes before the value, the reverse of the C library's memset.
  SetMem(F + 1, 3, 0xA5);
  EXPECT_EQ(std::basic_string<UINT8>(F, 6), (std::basic_string<UINT8>{1, 0xA5, 0xA5, 0xA5, 1, 1}));
  ZeroMem(F + 2, 3);
  EXPECT_EQ(std::basic_string<UINT8>(F, 6), (std::basic_string<UINT8>{1, 0xA5, 0, 0, 0, 1}));
  const EFI_GUID G = {0x4F1DA437, 0xD286, 0x4C22, {0x88, 0xCB, 0x44, 0x15, 0xE7, 0x99, 0x9F, 0x81}};
  EFI_GUID H = G;
  EXPECT_TRUE(CompareGuid(&G, &H));
  // Changes one bit of the last byte, so a comparison that stops early would still report
  // equality.
  H.Data4[7] ^= 1;
  EXPECT_FALSE(CompareGuid(&G, &H));
}

TEST(BaseLibMath, DivisionWithoutACompilerHelper) {
  UINT32 Rest = 0;
  // The dividend is 10 * 1844674407370955161 + 5, and the quotient does not fit in 32 bits.
  EXPECT_EQ(DivU64x32Remainder(0xFFFFFFFFFFFFFFFFULL, 10, &Rest), 1844674407370955161ULL);
  EXPECT_EQ(Rest, 5u);
  EXPECT_EQ(DivU64x32Remainder(7, 7, &Rest), 1u);
  EXPECT_EQ(Rest, 0u);
  EXPECT_EQ(DivU64x32Remainder(0x123456789ULL, 0xFFFFFFFFu, nullptr), 1u) << "no remainder wanted";
  // 2^64 - 1 is (2^32 - 1) * (2^32 + 1), so the largest divisor leaves no remainder and the
  // quotient has bits in both halves.
  EXPECT_EQ(DivU64x32Remainder(0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFu, &Rest), 0x100000001ULL);
  EXPECT_EQ(Rest, 0u);
}

}  // namespace
