/*
 * Tests OsPlatMultiByteToWideChar and OsPlatWideCharToMultiByte: how UTF-8 and UTF-16 replace
 * ill-formed input, how target sizes and bad arguments fail, how each listed code page round-trips
 * its characters, and how unmappable input is replaced. Most checks go through ToWide and
 * ToNarrow. Each helper first calls with a null target and size 0 to learn the length, then
 * converts into a buffer of exactly that length. Tests that check the error code clear it first
 * with OsPlatSetLastError, so the value read can only come from the call under test.
 */
#include "codepage.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lasterror.h"

namespace {

// Passes the string's size rather than -1 as the count, so no terminator is counted or written and
// the result holds only the converted units. For an empty string the count is 0, which fails with
// 0 in the bad-argument test, so the result is simply an empty string.
std::u16string ToWide(uint32_t a_u32CodePage, const std::string &a_str)
{
    size_t sizetNeed = OsPlatMultiByteToWideChar(a_u32CodePage, a_str.data(), static_cast<int32_t>(a_str.size()),
                                                 nullptr, 0);
    std::u16string wstr(sizetNeed, u'\0');
    size_t sizetDone = OsPlatMultiByteToWideChar(a_u32CodePage, a_str.data(), static_cast<int32_t>(a_str.size()),
                                                 wstr.data(), wstr.size());
    // If the query and the real conversion disagree, this check fails but the sized buffer is
    // still returned.
    EXPECT_EQ(sizetDone, sizetNeed);
    return wstr;
}

// Does what ToWide does in the other direction; the returned string's length is the byte count the
// query reported.
std::string ToNarrow(uint32_t a_u32CodePage, const std::u16string &a_wstr)
{
    size_t sizetNeed = OsPlatWideCharToMultiByte(a_u32CodePage, a_wstr.data(), static_cast<int32_t>(a_wstr.size()),
                                                 nullptr, 0);
    std::string str(sizetNeed, '\0');
    size_t sizetDone = OsPlatWideCharToMultiByte(a_u32CodePage, a_wstr.data(), static_cast<int32_t>(a_wstr.size()),
                                                 str.data(), str.size());
    EXPECT_EQ(sizetDone, sizetNeed);
    return str;
}

} // namespace

// Each maximal ill-formed part becomes one U+FFFD and the rest goes on.
TEST(CodePage, Utf8ToUtf16ReplacesEachBadSequence)
{
    // The expected outputs show the rule. A lead byte that can start no sequence, and each byte of
    // a sequence rejected at its second byte (overlong three, encoded surrogate, above U+10FFFF),
    // becomes its own U+FFFD. A valid prefix cut short by the end or by an ASCII byte becomes a
    // single U+FFFD, and decoding restarts at the byte that cut it.
    struct {
        const char *szName;
        std::string str;
        std::u16string wstrExpect;
    } acases[] = {
        {"ascii", "abc", u"abc"},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", u"\u00e9\u20ac\U0001F600"},
        {"largest", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
        {"overlong two", "a\xc0\x80z", u"a\ufffd\ufffdz"},
        {"overlong three", "\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},
        {"encoded surrogate", "\xed\xa0\x80x", u"\ufffd\ufffd\ufffdx"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
        {"stray continuation", "\x80" "a", u"\ufffda"},
        {"truncated at end", "a\xe2\x82", u"a\ufffd"},
        {"truncated before ascii", "\xf0\x9f\x98" "a", u"\ufffda"},
        {"invalid lead", "\xff\xfe", u"\ufffd\ufffd"},
    };
    for (const auto &c : acases) {
        EXPECT_EQ(ToWide(OS_PLAT_CP_UTF8, c.str), c.wstrExpect) << c.szName;
    }
}

// A high surrogate followed by a low one becomes one four-byte sequence. Every other surrogate,
// lone, last, or in reversed order, becomes one U+FFFD, three bytes in UTF-8, so the reversed pair
// yields two replacements.
TEST(CodePage, Utf16ToUtf8PairsSurrogatesAndReplacesLoneOnes)
{
    struct {
        const char *szName;
        std::u16string wstr;
        std::string strExpect;
    } acases[] = {
        {"bmp", u"a\u00e9\u20ac", "a\xc3\xa9\xe2\x82\xac"},
        {"pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
        {"lone high", std::u16string(u"a") + char16_t(0xD83D) + u"b", "a\xef\xbf\xbd" "b"},
        {"lone low", std::u16string(1, char16_t(0xDE00)), "\xef\xbf\xbd"},
        {"high at end", std::u16string(1, char16_t(0xD83D)), "\xef\xbf\xbd"},
        {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto &c : acases) {
        EXPECT_EQ(ToNarrow(OS_PLAT_CP_UTF8, c.wstr), c.strExpect) << c.szName;
    }
}

// A count of -1 converts the terminator too; a target must hold every unit.
TEST(CodePage, TargetMustHoldTheWholeResult)
{
    // Both the UTF-8 path and the single-byte table path must keep the same size rules.
    for (uint32_t u32CodePage : {OS_PLAT_CP_UTF8, 1252u}) {
        char16_t awch[4] = {u'x', u'x', u'x', u'x'};
        // With count -1 the source is read through its terminator, so "abc" needs 4 units and
        // awch[3] receives the terminator.
        EXPECT_EQ(OsPlatMultiByteToWideChar(u32CodePage, "abc", -1, awch, 4), 4u) << u32CodePage;
        EXPECT_EQ(std::u16string(awch, 4), std::u16string(u"abc\0", 4));
        char16_t awchShort[3] = {u'x', u'x', u'x'};
        OsPlatSetLastError(0);
        // A target one unit short fails with 0 and ERANGE. The next check shows all three units
        // left as 'x', so no partial result is written.
        EXPECT_EQ(OsPlatMultiByteToWideChar(u32CodePage, "abc", -1, awchShort, 3), 0u) << u32CodePage;
        EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(ERANGE));
        EXPECT_EQ(std::u16string(awchShort, 3), u"xxx");

        char ach[5] = "xxxx";
        // An explicit count of 3 converts no terminator, so ach[3] keeps its 'x' and ach[4] keeps
        // the original terminator, giving "abcx".
        EXPECT_EQ(OsPlatWideCharToMultiByte(u32CodePage, u"abc", 3, ach, 3), 3u) << u32CodePage;
        EXPECT_STREQ(ach, "abcx");
        // With -1 the result needs 4 bytes, so a 3-byte target fails; the null-target query on the
        // next line reports those 4.
        EXPECT_EQ(OsPlatWideCharToMultiByte(u32CodePage, u"abc", -1, ach, 3), 0u) << u32CodePage;
        EXPECT_EQ(OsPlatWideCharToMultiByte(u32CodePage, u"abc", -1, nullptr, 0), 4u) << u32CodePage;
    }
}

TEST(CodePage, BadArgumentsAndUnknownCodePagesFail)
{
    char16_t awch[8];
    char ach[8];
    // A braced list is evaluated left to right, so every call runs here in order, and the error
    // code read after the loop is the one set by the last case.
    struct {
        const char *szName;
        size_t sizetDone;
    } acases[] = {
        {"null source", OsPlatMultiByteToWideChar(OS_PLAT_CP_UTF8, nullptr, -1, awch, 8)},
        {"count 0", OsPlatMultiByteToWideChar(OS_PLAT_CP_UTF8, "a", 0, awch, 8)},
        {"count -2", OsPlatWideCharToMultiByte(OS_PLAT_CP_UTF8, u"a", -2, ach, 8)},
        {"null target with a size", OsPlatWideCharToMultiByte(OS_PLAT_CP_UTF8, u"a", -1, nullptr, 8)},
        {"code page 9999", OsPlatMultiByteToWideChar(9999, "a", -1, awch, 8)},
        {"code page 9999 back", OsPlatWideCharToMultiByte(9999, u"a", -1, ach, 8)},
    };
    for (const auto &c : acases) {
        EXPECT_EQ(c.sizetDone, 0u) << c.szName;
    }
    // Only the final case's error is checked: EINVAL from the unknown code page 9999 in the
    // wide-to-narrow direction. The cases above also show that a count below -1 and a null target
    // with a nonzero size are rejected rather than treated as queries.
    EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(EINVAL));
}

// The code pages of the language table: each one's own repertoire survives
// the way to UTF-16 and back, and each keeps its known letters where they
// belong. Single-byte pages are tried byte by byte (CP1258 would combine
// neighbours); the double-byte pages over their scripts' blocks.
TEST(CodePage, EveryTableCodePageRoundTripsItsRepertoire)
{
    // Both bounds are inclusive.
    struct Range {
        char16_t wchFirst;
        char16_t wchLast;
    };
    struct {
        uint32_t u32CodePage;
        std::vector<Range> aranges; // empty: a single-byte page
        // A lower bound on how many characters must convert, not an exact count.
        size_t sizetMinRepertoire;
        // A short sample with its expected bytes in this page, checked in both directions after
        // the repertoire pass.
        std::u16string wstrSample;
        std::string strSample;
    } acases[] = {
        {874, {}, 200, u"\u0e01\u0e3f", "\xa1\xdf"},
        {932, {{0x3000, 0x30FF}, {0x4E00, 0x9FA5}}, 6000, u"\u65e5\u672c", "\x93\xfa\x96\x7b"},
        {936, {{0x4E00, 0x9FA5}}, 20000, u"\u4e2d\u6587", "\xd6\xd0\xce\xc4"},
        {949, {{0xAC00, 0xD7A3}, {0x4E00, 0x9FA5}}, 15000, u"\ud55c\uad6d", "\xc7\xd1\xb1\xb9"},
        {950, {{0x4E00, 0x9FA5}}, 13000, u"\u4e2d\u6587", "\xa4\xa4\xa4\xe5"},
        {1250, {}, 240, u"\u0141\u0161", "\xa3\x9a"},
        {1251, {}, 250, u"\u0416\u044f", "\xc6\xff"},
        {1252, {}, 245, u"\u00e9\u20ac", "\xe9\x80"},
        {1253, {}, 230, u"\u0391\u03c9", "\xc1\xf9"},
        {1254, {}, 240, u"\u011e\u0131", "\xd0\xfd"},
        {1255, {}, 220, u"\u05d0\u05ea", "\xe0\xfa"},
        {1256, {}, 250, u"\u0627\u064a", "\xc7\xed"},
        {1257, {}, 230, u"\u0100\u017e", "\xc2\xfe"},
        {1258, {}, 240, u"\u0111\u20ab", "\xf0\xfe"},
    };
    for (const auto &c : acases) {
        size_t sizetRepertoire = 0;
        if (c.aranges.empty()) {
            // Byte 0 is skipped. Every other byte must decode to exactly one unit, so an undefined
            // byte shows up as U+FFFD rather than vanishing or merging.
            for (int lByte = 1; lByte < 256; ++lByte) {
                std::string strByte(1, static_cast<char>(lByte));
                std::u16string wstr = ToWide(c.u32CodePage, strByte);
                ASSERT_EQ(wstr.size(), 1u) << c.u32CodePage << " " << lByte;
                // Only defined bytes count toward the repertoire, and each must encode back to the
                // same single byte.
                if (wstr[0] != 0xFFFD) {
                    ++sizetRepertoire;
                    EXPECT_EQ(ToNarrow(c.u32CodePage, wstr), strByte) << c.u32CodePage << " " << lByte;
                }
            }
        } else {
            // All ranges are joined into one string and converted in a single call.
            std::u16string wstrTried;
            for (const Range &range : c.aranges) {
                // The counter is wider than char16_t, so the loop would still end if a range's
                // last value were 0xFFFF.
                for (char32_t ch = range.wchFirst; ch <= range.wchLast; ++ch) {
                    wstrTried.push_back(static_cast<char16_t>(ch));
                }
            }
            std::string strEncoded = ToNarrow(c.u32CodePage, wstrTried);
            // Counts every '?' byte in the output as one missing character. For 936 the range
            // holds 0x9FA5 - 0x4E00 + 1 = 20902 characters, so 10 '?' bytes would give a
            // repertoire of 20892.
            sizetRepertoire = wstrTried.size() - static_cast<size_t>(std::count(strEncoded.begin(), strEncoded.end(), '?'));
            // The encoded bytes, '?' replacements included, must decode and encode back to exactly
            // the same bytes.
            EXPECT_EQ(ToNarrow(c.u32CodePage, ToWide(c.u32CodePage, strEncoded)), strEncoded) << c.u32CodePage;
        }
        EXPECT_GE(sizetRepertoire, c.sizetMinRepertoire) << c.u32CodePage;
        EXPECT_EQ(ToNarrow(c.u32CodePage, c.wstrSample), c.strSample) << c.u32CodePage;
        EXPECT_EQ(ToWide(c.u32CodePage, c.strSample), c.wstrSample) << c.u32CodePage;
    }
}

TEST(CodePage, MissingCharactersAndUndefinedBytesAreReplaced)
{
    // A character the page lacks becomes one '?'. A surrogate pair counts as one character, so
    // U+0416 and U+1F600 give two '?' in total.
    EXPECT_EQ(ToNarrow(1252, u"a\u0416\U0001F600b"), "a??b");
    // A lone surrogate also becomes a single '?'.
    EXPECT_EQ(ToNarrow(1252, std::u16string(u"a") + char16_t(0xD800) + u"b"), "a?b");
    // A byte the page leaves undefined decodes to U+FFFD.
    EXPECT_EQ(ToWide(1252, "a\x81" "b"), u"a\ufffdb");
    // A lead byte at the end has no trail byte.
    EXPECT_EQ(ToWide(932, "a\x93"), u"a\ufffd");
}

// CP1258 holds a character back to combine it with what follows; the end
// of the conversion must let it out.
TEST(CodePage, Cp1258KeepsItsLastCharacter)
{
    // The literal is split so that "t" is a separate byte after the escape. The expected output
    // keeps U+00EA and 't' as two separate units.
    EXPECT_EQ(ToWide(1258, "Vi\xea" "t"), u"Vi\u00eat");
    EXPECT_EQ(ToWide(1258, "a"), u"a");
    char16_t awch[3] = {};
    // With -1 the result is 'a', the held-back 'b', then the terminator: 3 units, all written into
    // a target of exactly 3.
    EXPECT_EQ(OsPlatMultiByteToWideChar(1258, "ab", -1, awch, 3), 3u);
    EXPECT_EQ(std::u16string(awch, 2), u"ab");
}
