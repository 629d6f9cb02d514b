/*
 * Checks the bounded string routines declared in os_cosstring.h: copying and appending, 8-bit and
 * wide formatting, tokens, number and hex text, searching, trimming and replacing, GUID and
 * version text, SHA-256 hex, encryption, console line input, and the log lines written on failure.
 * Most tests are tables of cases run in one loop. Each case writes into a Guarded buffer, and the
 * loop checks the return value, the resulting text and that no element past the stated size
 * changed. The wide tests reuse the ASCII tables through Widen and compare results through Utf8.
 * The fixtures create the global COsMem or COsLog in SetUp and delete them in TearDown, so each
 * test starts with fresh globals.
 */
#include "os_cosstring.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "lasterror.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_testconsole.h"
#include "os_testenv.h"

namespace {

// The fill value for the elements after the destination; GuardIntact checks that each of the
// GUARD_BYTES elements still holds it after a call.
constexpr char GUARD = '#';
constexpr size_t GUARD_BYTES = 8;

// A destination of a_sizetDst characters followed by guard characters that
// no call may touch.
template <typename T> class Guarded {
public:
    // The vector holds a_sizetDst + GUARD_BYTES elements, all GUARD at first. The initial text is
    // copied up to and including its terminator, or up to a_sizetDst elements, whichever comes
    // first. An initial text as long as the size, such as "abcdefgh" with size 8, therefore leaves
    // the destination full with no terminator, which is how the "onto unterminated" cases are
    // built.
    Guarded(size_t a_sizetDst, const T *a_pchInitial) : m_sizetDst(a_sizetDst), m_ach(a_sizetDst + GUARD_BYTES, GUARD)
    {
        // A null initial text copies nothing, and every destination element keeps the guard value.
        for (size_t sizetAt = 0; a_pchInitial != nullptr && sizetAt < a_sizetDst; ++sizetAt) {
            m_ach[sizetAt] = a_pchInitial[sizetAt];
            if (a_pchInitial[sizetAt] == 0) {
                break;
            }
        }
    }
    // Size reports only the destination part, so a routine under test is never told about the
    // guard elements.
    T *Data() { return m_ach.data(); }
    size_t Size() const { return m_sizetDst; }
    // Builds the string up to the first zero element, so it shows whatever terminated text the
    // call left.
    std::basic_string<T> Text() const { return std::basic_string<T>(m_ach.data()); }
    // Scans only the elements from m_sizetDst onward, so any write one element past the stated
    // size is caught.
    bool GuardIntact() const
    {
        for (size_t sizetAt = m_sizetDst; sizetAt < m_ach.size(); ++sizetAt) {
            if (m_ach[sizetAt] != static_cast<T>(GUARD)) {
                return false;
            }
        }
        return true;
    }

private:
    size_t m_sizetDst;
    std::vector<T> m_ach;
};

// Each byte becomes one char16_t of the same value. This matches the source text only for ASCII,
// which is all the tables that go through it hold.
std::u16string Widen(const char *a_szAscii)
{
    return std::u16string(a_szAscii, a_szAscii + strlen(a_szAscii));
}

// Converts through SWcsToUtf8 into a 512-byte stack buffer and copies the returned text, so
// expected and actual wide strings can be compared as std::string.
std::string Utf8(const std::u16string &a_wsz)
{
    char ach[512];
    return SWcsToUtf8(ach, sizeof(ach), a_wsz.c_str());
}

// ---- copy and append, 8-bit and wide, at their limits ----

enum class CopyOp { Cpy, Cat, Ncpy, Ncat };

// sizetCount is used only by the Ncpy and Ncat operations. lResult is the expected return value
// (0, ERANGE), and pszExpected is the destination text after the call.
struct CopyCase {
    const char *pszName;
    CopyOp op;
    const char *pszInitial;
    size_t sizetDst;
    const char *pszSrc;
    size_t sizetCount;
    int lResult;
    const char *pszExpected;
};

// Worked limits: "abcdefg" is 7 characters plus a terminator, which exactly fills 8. "abcdefgh"
// needs 9, so the call returns ERANGE and leaves the destination empty rather than keeping "old".
// For Cat, "abc" + "defg" fits 8, but "defgh" needs 9 and the old "abc" is lost too. Ncpy with
// count 4 into size 4 needs 5, so it fails even though the source is longer. A count past the
// source end stops at the source terminator.
const CopyCase COPY_CASES[] = {
    {"cpy exact fit", CopyOp::Cpy, "old", 8, "abcdefg", 0, 0, "abcdefg"},
    {"cpy one over empties", CopyOp::Cpy, "old", 8, "abcdefgh", 0, ERANGE, ""},
    {"cpy ten into eight", CopyOp::Cpy, "old", 8, "abcdefghij", 0, ERANGE, ""},
    {"cpy empty", CopyOp::Cpy, "old", 8, "", 0, 0, ""},
    {"cpy into size 1", CopyOp::Cpy, "", 1, "", 0, 0, ""},
    {"cat exact fit", CopyOp::Cat, "abc", 8, "defg", 0, 0, "abcdefg"},
    {"cat one over loses old text", CopyOp::Cat, "abc", 8, "defgh", 0, ERANGE, ""},
    {"cat empty onto empty", CopyOp::Cat, "", 1, "", 0, 0, ""},
    {"cat onto unterminated", CopyOp::Cat, "abcdefgh", 8, "x", 0, ERANGE, ""},
    {"ncpy count cuts", CopyOp::Ncpy, "old", 4, "abcdef", 3, 0, "abc"},
    {"ncpy count one over", CopyOp::Ncpy, "old", 4, "abcdef", 4, ERANGE, ""},
    {"ncpy count beyond source", CopyOp::Ncpy, "old", 4, "ab", 10, 0, "ab"},
    {"ncpy count 0", CopyOp::Ncpy, "old", 4, "ab", 0, 0, ""},
    {"ncat exact fit", CopyOp::Ncat, "ab", 5, "cdef", 2, 0, "abcd"},
    {"ncat one over loses old text", CopyOp::Ncat, "ab", 5, "cdef", 3, ERANGE, ""},
};

// The compile-time branch on sizeof(T) sends char to the SStr family and char16_t to the SWcs
// family, so one table drives both.
template <typename T> int RunCopy(CopyOp a_op, T *a_pchDst, size_t a_sizetDst, const T *a_pchSrc, size_t a_sizetCount)
{
    if constexpr (sizeof(T) == 1) {
        switch (a_op) {
        case CopyOp::Cpy:
            return SStrCpy(a_pchDst, a_sizetDst, a_pchSrc);
        case CopyOp::Cat:
            return SStrCat(a_pchDst, a_sizetDst, a_pchSrc);
        case CopyOp::Ncpy:
            return SStrNcpy(a_pchDst, a_sizetDst, a_pchSrc, a_sizetCount);
        case CopyOp::Ncat:
            return SStrNcat(a_pchDst, a_sizetDst, a_pchSrc, a_sizetCount);
        }
    } else {
        switch (a_op) {
        case CopyOp::Cpy:
            return SWcsCpy(a_pchDst, a_sizetDst, a_pchSrc);
        case CopyOp::Cat:
            return SWcsCat(a_pchDst, a_sizetDst, a_pchSrc);
        case CopyOp::Ncpy:
            return SWcsNcpy(a_pchDst, a_sizetDst, a_pchSrc, a_sizetCount);
        case CopyOp::Ncat:
            return SWcsNcat(a_pchDst, a_sizetDst, a_pchSrc, a_sizetCount);
        }
    }
    // Reached only for a CopyOp value outside the four enumerators.
    return -1;
}

// Each row runs on a fresh guarded buffer, and SCOPED_TRACE puts the row name into any failure
// message.
TEST(OsCosStringCopy, EightBitAtSizeLimits)
{
    for (const CopyCase &copycase : COPY_CASES) {
        SCOPED_TRACE(copycase.pszName);
        Guarded<char> dst(copycase.sizetDst, copycase.pszInitial);
        EXPECT_EQ(RunCopy(copycase.op, dst.Data(), dst.Size(), copycase.pszSrc, copycase.sizetCount),
                  copycase.lResult);
        EXPECT_EQ(dst.Text(), copycase.pszExpected);
        EXPECT_TRUE(dst.GuardIntact());
    }
}

// Same rows as the 8-bit test, with initial text, source and expectation widened. The sizes now
// count char16_t elements, not bytes.
TEST(OsCosStringCopy, WideAtSizeLimits)
{
    for (const CopyCase &copycase : COPY_CASES) {
        SCOPED_TRACE(copycase.pszName);
        std::u16string wszInitial = Widen(copycase.pszInitial);
        std::u16string wszSrc = Widen(copycase.pszSrc);
        Guarded<char16_t> dst(copycase.sizetDst, wszInitial.c_str());
        EXPECT_EQ(RunCopy(copycase.op, dst.Data(), dst.Size(), wszSrc.c_str(), copycase.sizetCount),
                  copycase.lResult);
        EXPECT_EQ(dst.Text(), Widen(copycase.pszExpected));
        EXPECT_TRUE(dst.GuardIntact());
    }
}

// The count limits how far the source is read, so a source without a terminator works as long as
// the count stays within it. Three of the four characters fit in size 4. Copying all four would
// need 5 elements, so the call returns ERANGE.
TEST(OsCosStringCopy, CountedSourceNeedNotBeTerminated)
{
    const char achSrc[4] = {'a', 'b', 'c', 'd'};
    char achDst[4] = "";
    EXPECT_EQ(SStrNcpy(achDst, sizeof(achDst), achSrc, 3), 0);
    EXPECT_STREQ(achDst, "abc");
    EXPECT_EQ(SStrNcpy(achDst, sizeof(achDst), achSrc, sizeof(achSrc)), ERANGE);
    const char16_t awchSrc[2] = {u'x', u'y'};
    char16_t awchDst[2] = u"";
    // Appending one unit onto an empty size-2 buffer uses one element for the unit and one for the
    // terminator.
    EXPECT_EQ(SWcsNcat(awchDst, 2, awchSrc, 1), 0);
    EXPECT_EQ(std::u16string(awchDst), u"x");
}

// Wraps the counted calls with a count of 1 so all five share one signature. Each call gets a null
// destination, a zero size and a null source, and every one must return EINVAL.
TEST(OsCosStringCopy, BadArgumentsChangeNothing)
{
    const std::vector<std::pair<const char *, std::function<int(char *, size_t, const char *)>>> aCalls = {
        {"SStrCpy", [](char *d, size_t s, const char *p) { return SStrCpy(d, s, p); }},
        {"SStrCat", [](char *d, size_t s, const char *p) { return SStrCat(d, s, p); }},
        {"SStrNcpy", [](char *d, size_t s, const char *p) { return SStrNcpy(d, s, p, 1); }},
        {"SStrNcat", [](char *d, size_t s, const char *p) { return SStrNcat(d, s, p, 1); }},
        {"SStrTrim", [](char *d, size_t s, const char *p) { return SStrTrim(d, s, p); }},
    };
    for (const auto &[pszName, fnCall] : aCalls) {
        SCOPED_TRACE(pszName);
        char achDst[8] = "keep";
        EXPECT_EQ(fnCall(nullptr, 8, "x"), EINVAL);
        EXPECT_EQ(fnCall(achDst, 0, "x"), EINVAL);
        EXPECT_EQ(fnCall(achDst, sizeof(achDst), nullptr), EINVAL);
        // achDst is checked only after all three bad calls, so none of them may have written to
        // it.
        EXPECT_STREQ(achDst, "keep");
    }
    // Spot-checks the wide family with one bad argument per call, all against the same untouched
    // buffer.
    char16_t awchDst[8] = u"keep";
    EXPECT_EQ(SWcsCpy(awchDst, 0, u"x"), EINVAL);
    EXPECT_EQ(SWcsCat(awchDst, 8, nullptr), EINVAL);
    EXPECT_EQ(SWcsNcpy(nullptr, 8, u"x", 1), EINVAL);
    EXPECT_EQ(std::u16string(awchDst), u"keep");
}

// ---- formatting ----

struct FormatCase {
    // fnFormat wraps one formatting call with its format and arguments fixed. lResult is the
    // character count it should return, or -1.
    const char *pszName;
    const char *pszInitial;
    size_t sizetDst;
    std::function<int(char *, size_t)> fnFormat;
    int lResult;
    const char *pszExpected;
};

// Gathers the variadic arguments into a va_list, so SStrVprintf can be tested through the same
// lambda table as the variadic formatters.
int VprintfOf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);
int VprintfOf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    int lResult = SStrVprintf(a_szDst, a_sizetDst, a_szFormat, valist);
    va_end(valist);
    return lResult;
}

TEST(OsCosStringFormat, ResultsAtSizeLimits)
{
    // Worked limits: "ab-12" is 5 characters, so size 6 returns 5 and size 5 returns -1 with the
    // destination emptied. SMbsPrintf counts bytes, so the three-byte text returns 3 and needs 4.
    // SStrCatf returns the total length of the whole string: "ab" + "12345" gives 7, and "ab" +
    // "1234567" gives 9, exactly filling 10. Unlike SStrCat, an overflowing SStrCatf keeps the old
    // "ab". An unterminated 10-character destination returns -1 and is emptied.
    const FormatCase aCases[] = {
        {"printf exact fit", "old", 6, [](char *d, size_t s) { return SStrPrintf(d, s, "%s-%d", "ab", 12); }, 5,
         "ab-12"},
        {"printf one over empties", "old", 5, [](char *d, size_t s) { return SStrPrintf(d, s, "%s-%d", "ab", 12); },
         -1, ""},
        {"printf empty", "old", 1, [](char *d, size_t s) { return SStrPrintf(d, s, "%s", ""); }, 0, ""},
        {"mbs exact fit", "", 4, [](char *d, size_t s) { return SMbsPrintf(d, s, "%s", "\xc3\xa9x"); }, 3,
         "\xc3\xa9x"},
        {"mbs one over", "old", 3, [](char *d, size_t s) { return SMbsPrintf(d, s, "%s", "\xc3\xa9x"); }, -1, ""},
        {"vprintf exact fit", "", 4, [](char *d, size_t s) { return VprintfOf(d, s, "%03u", 7u); }, 3, "007"},
        {"vprintf one over", "old", 3, [](char *d, size_t s) { return VprintfOf(d, s, "%03u", 7u); }, -1, ""},
        {"catf returns the new total", "ab", 10, [](char *d, size_t s) { return SStrCatf(d, s, "%d", 12345); }, 7,
         "ab12345"},
        {"catf exact fit", "ab", 10, [](char *d, size_t s) { return SStrCatf(d, s, "%s", "1234567"); }, 9,
         "ab1234567"},
        {"catf one over keeps old text", "ab", 10, [](char *d, size_t s) { return SStrCatf(d, s, "%s", "12345678"); },
         -1, "ab"},
        {"catf onto a full buffer", "abcdefghi", 10, [](char *d, size_t s) { return SStrCatf(d, s, "%s", ""); }, 9,
         "abcdefghi"},
        {"catf onto unterminated empties", "abcdefghij", 10, [](char *d, size_t s) { return SStrCatf(d, s, "x"); },
         -1, ""},
    };
    for (const FormatCase &formatcase : aCases) {
        SCOPED_TRACE(formatcase.pszName);
        Guarded<char> dst(formatcase.sizetDst, formatcase.pszInitial);
        EXPECT_EQ(formatcase.fnFormat(dst.Data(), dst.Size()), formatcase.lResult);
        EXPECT_EQ(dst.Text(), formatcase.pszExpected);
        EXPECT_TRUE(dst.GuardIntact());
    }
}

// The formatters report bad arguments as -1, while the copy family reports them as EINVAL. A zero
// size must leave the buffer unchanged.
TEST(OsCosStringFormat, BadArgumentsReturnMinusOne)
{
    char achDst[8] = "keep";
    EXPECT_EQ(SStrPrintf(nullptr, 8, "x"), -1);
    EXPECT_EQ(SStrCatf(achDst, 0, "x"), -1);
    EXPECT_EQ(SMbsPrintf(achDst, 0, "x"), -1);
    EXPECT_EQ(VprintfOf(achDst, 0, "x"), -1);
    EXPECT_STREQ(achDst, "keep");
}

// The last error is first set to 5 so the test can show that a failing call leaves it alone. Only
// the successful call resets it to 0.
TEST(OsCosStringFormat, PrintfClearsTheLastErrorOnlyOnSuccess)
{
    char achDst[4];
    OsPlatSetLastError(5);
    EXPECT_EQ(SStrPrintf(achDst, sizeof(achDst), "%s", "toolong"), -1);
    EXPECT_EQ(OsPlatGetLastError(), 5u);
    EXPECT_EQ(SStrPrintf(achDst, sizeof(achDst), "%d", 1), 1);
    EXPECT_EQ(OsPlatGetLastError(), 0u);
}

// ---- the wide formatter ----

struct WideFormatCase {
    // lResult counts char16_t units, not characters, so a surrogate pair counts 2.
    const char *pszName;
    size_t sizetDst;
    std::function<int(char16_t *, size_t)> fnFormat;
    int lResult;
    std::u16string wszExpected;
};

TEST(OsCosStringWideFormat, ConversionsFollowTheWideRule)
{
    // Here %s and %c take wide arguments, while %S and %C take narrow ones, with %S read as UTF-8.
    // The literal "a\xff" "b" is split so that b is not read as part of the hex escape. Worked:
    // "[%5d|%-5d|%05.1f|%+d]" gives "   42", "42   ", "002.2" and "+3", 22 units in all. A star
    // width of -4 left-justifies, and a precision of 2 takes "ab", giving "[ab  ]". Precision and
    // width count units, so a two-unit pair cannot fit in %.1S and nothing is printed.
    const WideFormatCase aCases[] = {
        {"%s is wide", 32, [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"<%s>", u"w\u00e9"); }, 4,
         u"<w\u00e9>"},
        {"%S is UTF-8", 32, [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"%S", "\xc3\xa9\xe2\x82\xac"); }, 2,
         u"\u00e9\u20ac"},
        {"%S beyond the BMP is a pair", 32,
         [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"%S", "\xf0\x9f\x98\x80"); }, 2, u"\U0001F600"},
        {"%S invalid bytes", 32, [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"%S", "a\xff" "b"); }, 3,
         u"a\uFFFDb"},
        {"%hs and %ls", 32, [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"%hs|%ls", "n", u"w"); }, 3,
         u"n|w"},
        {"%c wide and %C narrow", 32, [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"%c%C", u'\u00e9', 'x'); },
         2, u"\u00e9x"},
        {"widths and flags", 64,
         [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"[%5d|%-5d|%05.1f|%+d]", 42, 42, 2.25, 3); }, 22,
         u"[   42|42   |002.2|+3]"},
        {"radix conversions", 64,
         [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"%x %X %#o %u", 255u, 255u, 8u, 4000000000u); }, 20,
         u"ff FF 010 4000000000"},
        {"length modifiers", 64,
         [](char16_t *d, size_t s) {
             // %hhd narrows 300 to a signed char, which gives 44 (300 − 256). The whole output is
             // 19 units.
             return SWcsPrintf(d, s, u"%lld %zu %hhd %ld", -9000000000LL, static_cast<size_t>(7), 300, -1L);
         },
         19, u"-9000000000 7 44 -1"},
        {"star width and precision", 32,
         [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"[%*.*s]", -4, 2, u"abc"); }, 6, u"[ab  ]"},
        {"precision never splits a pair", 32,
         [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"[%.1S]", "\xf0\x9f\x98\x80"); }, 2, u"[]"},
        {"text padding counts units", 32, [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"[%3S]", "\xc3\xa9"); },
         5, u"[  \u00e9]"},
        {"null texts", 32,
         [](char16_t *d, size_t s) {
             // Each null is cast to the pointer type its conversion reads. Each null prints as
             // "(null)", giving 12 units for two.
             return SWcsPrintf(d, s, u"%s%S", static_cast<const char16_t *>(nullptr),
                               static_cast<const char *>(nullptr));
         },
         12, u"(null)(null)"},
        {"percent", 8, [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"100%%"); }, 4, u"100%"},
        {"exact fit", 4, [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"%d", 123); }, 3, u"123"},
        {"one over empties", 3, [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"%d", 123); }, -1, u""},
        {"one over in a text", 3, [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"%s", u"abc"); }, -1, u""},
        {"huge width fails cleanly", 16, [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"%999999999d", 1); },
         -1, u""},
        {"%n is refused", 16,
         [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"a%n", static_cast<int *>(nullptr)); }, -1, u""},
        {"dangling percent", 16, [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"a%"); }, -1, u""},
        {"Windows I64 is refused", 16, [](char16_t *d, size_t s) { return SWcsPrintf(d, s, u"%I64d", 1LL); }, -1, u""},
    };
    // Every destination starts as "old", so a failing row must actively empty it to match u"".
    // Comparing through Utf8 gives readable failure messages.
    for (const WideFormatCase &formatcase : aCases) {
        SCOPED_TRACE(formatcase.pszName);
        Guarded<char16_t> dst(formatcase.sizetDst, u"old");
        EXPECT_EQ(formatcase.fnFormat(dst.Data(), dst.Size()), formatcase.lResult);
        EXPECT_EQ(Utf8(dst.Text()), Utf8(formatcase.wszExpected));
        EXPECT_TRUE(dst.GuardIntact());
    }
}

// SWcsToUtf8 stops before a character whose full encoding does not fit. "a" plus a three-byte
// character needs 5 bytes with the terminator, so size 4 keeps only "a".
TEST(OsCosStringWideFormat, Utf8OfWideTextCutsAtWholeCharacters)
{
    char achDst[4];
    EXPECT_STREQ(SWcsToUtf8(achDst, sizeof(achDst), u"a\u20ac"), "a");
    // The lone surrogate becomes a three-byte sequence. The 'x' after it would need a fifth byte,
    // so it is left out.
    EXPECT_STREQ(SWcsToUtf8(achDst, sizeof(achDst), u"\xd800x"), "\xef\xbf\xbd");
    char achBig[8];
    EXPECT_STREQ(SWcsToUtf8(achBig, sizeof(achBig), u"\U0001F600"), "\xf0\x9f\x98\x80");
}

// ---- tokens ----

struct TokCase {
    // aszTokens is the expected token list, in order.
    const char *pszText;
    const char *pszDelimiters;
    std::vector<std::string> aszTokens;
};

// Runs of delimiters act as one, and leading or trailing delimiters produce nothing, so ",,," and
// "" give no tokens. The delimiter string is a set of characters, not a sequence: "\r\n" splits at
// each CR and each LF. An empty set returns the whole text as one token.
const TokCase TOK_CASES[] = {
    {"a,,b,", ",", {"a", "b"}},
    {",,,", ",", {}},
    {"", ",", {}},
    {"abc", ",", {"abc"}},
    {"\r\nx\r\n\r\ny", "\r\n", {"x", "y"}},
    {"a b\tc", " \t", {"a", "b", "c"}},
    {"ab", "", {"ab"}},
};

TEST(OsCosStringTok, EmptyFieldsGiveNoToken)
{
    for (const TokCase &tokcase : TOK_CASES) {
        SCOPED_TRACE(tokcase.pszText);
        // The tokenizer takes a writable buffer, so each case works on its own copy of the table
        // text.
        std::string szText = tokcase.pszText;
        std::vector<std::string> aszGot;
        char *pszContext = nullptr;
        for (char *psz = SStrTok(szText.data(), tokcase.pszDelimiters, &pszContext); psz != nullptr;
             psz = SStrTok(nullptr, tokcase.pszDelimiters, &pszContext)) {
            aszGot.emplace_back(psz);
        }
        EXPECT_EQ(aszGot, tokcase.aszTokens);
        // Once the tokens are used up, a further call with the same context must keep returning
        // null.
        EXPECT_EQ(SStrTok(nullptr, tokcase.pszDelimiters, &pszContext), nullptr);

        std::u16string wszText = Widen(tokcase.pszText);
        std::u16string wszDelimiters = Widen(tokcase.pszDelimiters);
        std::vector<std::string> aszWide;
        char16_t *pwszContext = nullptr;
        for (char16_t *pwsz = SWcsTok(wszText.data(), wszDelimiters.c_str(), &pwszContext); pwsz != nullptr;
             pwsz = SWcsTok(nullptr, wszDelimiters.c_str(), &pwszContext)) {
            // Wide tokens are converted to UTF-8 so they compare against the same expected list as
            // the 8-bit run.
            aszWide.push_back(Utf8(pwsz));
        }
        EXPECT_EQ(aszWide, tokcase.aszTokens);
        EXPECT_EQ(SWcsTok(nullptr, wszDelimiters.c_str(), &pwszContext), nullptr);
    }
}

// A null delimiter set, a null context pointer, or a null text with a context that holds nothing
// all give null.
TEST(OsCosStringTok, BadArgumentsGiveNull)
{
    char achText[] = "a,b";
    char *pszContext = nullptr;
    EXPECT_EQ(SStrTok(achText, nullptr, &pszContext), nullptr);
    EXPECT_EQ(SStrTok(achText, ",", nullptr), nullptr);
    EXPECT_EQ(SStrTok(nullptr, ",", &pszContext), nullptr);
    char16_t *pwszContext = nullptr;
    EXPECT_EQ(SWcsTok(nullptr, u",", &pwszContext), nullptr);
}

// ---- numbers ----

TEST(OsCosStringNumber, FromNumAtSizeLimits)
{
    // bl64 selects SStrFromNum64; otherwise the value is narrowed to int32_t for SStrFromNum. Only
    // decimal shows a minus sign. In radix 16, -1 prints as eight 'f's in 32 bits and sixteen in
    // 64 bits, and each needs one more element for the terminator. INT32_MIN in radix 2 is 32
    // digits, so it needs 33 elements. A radix of 1 or 37 empties the destination.
    struct {
        int64_t s64Value;
        bool bl64;
        int lRadix;
        size_t sizetDst;
        const char *pszExpected;
    } const aCases[] = {
        {123, false, 10, 4, "123"},
        {123, false, 10, 3, ""},
        {-5, false, 10, 3, "-5"},
        {-5, false, 10, 2, ""},
        {-1, false, 16, 9, "ffffffff"},
        {-1, false, 16, 8, ""},
        {INT32_MIN, false, 10, 12, "-2147483648"},
        {INT32_MIN, false, 2, 33, "10000000000000000000000000000000"},
        {0, false, 2, 2, "0"},
        {35, false, 36, 2, "z"},
        {35, false, 1, 8, ""},
        {35, false, 37, 8, ""},
        {-1, true, 16, 17, "ffffffffffffffff"},
        {INT64_MIN, true, 10, 21, "-9223372036854775808"},
        {INT64_MIN, true, 10, 20, ""},
        {INT64_MAX, true, 36, 14, "1y2p0ij32e8e7"},
    };
    for (const auto &numbercase : aCases) {
        SCOPED_TRACE(std::to_string(numbercase.s64Value) + " radix " + std::to_string(numbercase.lRadix));
        Guarded<char> dst(numbercase.sizetDst, "old");
        char *psz = numbercase.bl64 ? SStrFromNum64(numbercase.s64Value, dst.Data(), dst.Size(), numbercase.lRadix)
                                    : SStrFromNum(static_cast<int32_t>(numbercase.s64Value), dst.Data(), dst.Size(),
                                                  numbercase.lRadix);
        // The destination pointer is returned whether or not the text fit, so failure shows only
        // as an empty destination.
        EXPECT_EQ(psz, dst.Data());
        EXPECT_EQ(dst.Text(), numbercase.pszExpected);
        EXPECT_TRUE(dst.GuardIntact());
    }
    EXPECT_EQ(SStrFromNum(1, nullptr, 8, 10), nullptr);
}

TEST(OsCosStringNumber, HexParsing)
{
    // A count of SIZE_MAX marks rows for the uncounted parsers; the other rows go only to
    // StrHexToU32N, and their u64Expected is unused.
    struct {
        const char *pszText;
        // Parsing skips an optional 0x or 0X and stops at the first non-hex character, so "0x1fZ"
        // gives 31 and "0xg1" gives 0. Overlong input keeps only the low digits: "123456789" gives
        // 0x23456789 in 32 bits. In the counted rows the count limits the digits after the prefix,
        // so "0x12345" with 3 gives 0x123, and a count past the terminator stops at the
        // terminator.
        size_t sizetCount; // SIZE_MAX: no count
        uint32_t u32Expected;
        uint64_t u64Expected;
    } const aCases[] = {
        {"0x1fZ", SIZE_MAX, 31, 31},
        {"", SIZE_MAX, 0, 0},
        {"0X", SIZE_MAX, 0, 0},
        {"0xg1", SIZE_MAX, 0, 0},
        {"DeadBeef", SIZE_MAX, 0xdeadbeef, 0xdeadbeef},
        {"123456789", SIZE_MAX, 0x23456789, 0x123456789},
        {"1ffffffffffffffff", SIZE_MAX, 0xffffffff, 0xffffffffffffffff},
        {"\xff" "1", SIZE_MAX, 0, 0},
        {"0x12345", 3, 0x123, 0},
        {"abc", 0, 0, 0},
        {"ab", 8, 0xab, 0},
    };
    for (const auto &hexcase : aCases) {
        SCOPED_TRACE(hexcase.pszText);
        if (hexcase.sizetCount != SIZE_MAX) {
            EXPECT_EQ(StrHexToU32N(hexcase.pszText, hexcase.sizetCount), hexcase.u32Expected);
            continue;
        }
        EXPECT_EQ(StrHexToU32(hexcase.pszText), hexcase.u32Expected);
        EXPECT_EQ(StrHexToU64(hexcase.pszText), hexcase.u64Expected);
        // StrHexToPtr is expected to agree with the 64-bit parse on every uncounted row.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(StrHexToPtr(hexcase.pszText)), hexcase.u64Expected);
    }
    EXPECT_EQ(StrHexToU32(nullptr), 0u);
}

// PtrToStr writes 16 lower-case hex digits, zero-padded, and returns that count, so it needs 17
// elements. The text parses back through StrHexToPtr to the same value.
TEST(OsCosStringNumber, PtrToStrWritesTheFullPointerWidth)
{
    Guarded<char> dst(17, "");
    const void *pv = reinterpret_cast<const void *>(uintptr_t{0xdeadbeef});
    EXPECT_EQ(PtrToStr(pv, dst.Data(), dst.Size()), 16);
    EXPECT_EQ(dst.Text(), "00000000deadbeef");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(StrHexToPtr(dst.Data())), uintptr_t{0xdeadbeef});
    EXPECT_TRUE(dst.GuardIntact());

    // One element short: the call returns 0 and empties the destination rather than keeping "old".
    Guarded<char> small(16, "old");
    EXPECT_EQ(PtrToStr(pv, small.Data(), small.Size()), 0);
    EXPECT_EQ(small.Text(), "");
    EXPECT_TRUE(small.GuardIntact());
    EXPECT_EQ(PtrToStr(pv, nullptr, 17), 0);
}

// The empty string passes, and only ASCII 0 to 9 count. A leading space or a non-ASCII byte
// sequence fails, and so does null.
TEST(OsCosStringNumber, IsDigits)
{
    EXPECT_TRUE(StrIsDigits(""));
    EXPECT_TRUE(StrIsDigits("0123456789"));
    EXPECT_FALSE(StrIsDigits("12a"));
    EXPECT_FALSE(StrIsDigits(" 1"));
    EXPECT_FALSE(StrIsDigits("\xd9\xa1"));
    EXPECT_FALSE(StrIsDigits(nullptr));
}

// ---- text utilities ----

TEST(OsCosStringText, SStrLenFindsTheTerminatorWithinSize)
{
    // SStrLen returns the length only if a terminator lies within the given size. "abc" needs size
    // 4, and sizes 3 and 0 give -1. So do the full five-byte array with no terminator and a null
    // text.
    const char achFull[5] = {'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(SStrLen("abc", 4), 3);
    EXPECT_EQ(SStrLen("abc", 3), -1);
    EXPECT_EQ(SStrLen("", 1), 0);
    EXPECT_EQ(SStrLen("abc", 0), -1);
    EXPECT_EQ(SStrLen(achFull, sizeof(achFull)), -1);
    EXPECT_EQ(SStrLen(nullptr, 8), -1);
}

// Leading and trailing spaces, tabs and newlines go, inner spaces stay, and non-ASCII bytes are
// not treated as space. "ab c" needs 5 elements. With 4 the call returns ERANGE, and the
// destination keeps its earlier "o" instead of being emptied.
TEST(OsCosStringText, TrimAtSizeLimits)
{
    struct {
        const char *pszSrc;
        size_t sizetDst;
        int lResult;
        const char *pszExpected;
    } const aCases[] = {
        {"  ab c \t\n", 5, 0, "ab c"},
        {"  ab c \t\n", 4, ERANGE, "o"},
        {"   ", 4, 0, ""},
        {"", 1, 0, ""},
        {"ab", 3, 0, "ab"},
        {" \xc3\xa9 ", 3, 0, "\xc3\xa9"},
    };
    for (const auto &trimcase : aCases) {
        SCOPED_TRACE(trimcase.pszSrc);
        // Destinations larger than one element start as "o", so a failing row can show whether the
        // old text survived.
        Guarded<char> dst(trimcase.sizetDst, trimcase.sizetDst > 1 ? "o" : "");
        EXPECT_EQ(SStrTrim(dst.Data(), dst.Size(), trimcase.pszSrc), trimcase.lResult);
        EXPECT_EQ(dst.Text(), trimcase.pszExpected);
        EXPECT_TRUE(dst.GuardIntact());
    }
    // The source and destination are the same buffer; the trimmed text must still come out whole.
    char achInPlace[] = "  in place  ";
    EXPECT_EQ(SStrTrim(achInPlace, sizeof(achInPlace), achInPlace), 0);
    EXPECT_STREQ(achInPlace, "in place");
}

// Worked: "aXb" becomes "aYYYb", 5 characters, which needs 6. Size 5 fails and leaves "aXb" as it
// was. With "XXX" in size 6, two replacements give "YYYYX" (6 with terminator), and the third
// would need 7, so the call fails but keeps the first two. Searching resumes after each inserted
// text: "aaa" with "aa"→"a" gives "aa", and "X"→"XX" does not loop.
TEST(OsCosStringText, ReplaceInPlace)
{
    struct {
        const char *pszName;
        const char *pszText;
        size_t sizetText;
        const char *pszSearch;
        const char *pszReplace;
        bool blAll;
        EOSSTS eossts;
        const char *pszExpected;
    } const aCases[] = {
        {"every occurrence", "aXbXc", 16, "X", "YY", true, OS_STS_SUCCESS, "aYYbYYc"},
        {"first occurrence", "aXbXc", 16, "X", "YY", false, OS_STS_SUCCESS, "aYYbXc"},
        {"grows to exact fit", "aXb", 6, "X", "YYY", true, OS_STS_SUCCESS, "aYYYb"},
        {"grows one over", "aXb", 5, "X", "YYY", true, OS_STS_FAIL, "aXb"},
        {"overflow keeps earlier replacements", "XXX", 6, "X", "YY", true, OS_STS_FAIL, "YYYYX"},
        {"shrinks", "aXXbXX", 16, "XX", "", true, OS_STS_SUCCESS, "ab"},
        {"same length", "abab", 5, "ab", "cd", true, OS_STS_SUCCESS, "cdcd"},
        {"not found", "abc", 4, "x", "y", true, OS_STS_NOTFOUND, "abc"},
        {"replacement holding the search", "aXb", 16, "X", "XX", true, OS_STS_SUCCESS, "aXXb"},
        {"search goes on behind the replacement", "aaa", 16, "aa", "a", true, OS_STS_SUCCESS, "aa"},
        {"empty search is refused", "abc", 16, "", "y", true, OS_STS_FAIL, "abc"},
    };
    for (const auto &replacecase : aCases) {
        SCOPED_TRACE(replacecase.pszName);
        Guarded<char> text(replacecase.sizetText, replacecase.pszText);
        EXPECT_EQ(SStrReplace(text.Data(), text.Size(), replacecase.pszSearch, replacecase.pszReplace,
                              replacecase.blAll),
                  replacecase.eossts);
        EXPECT_EQ(text.Text(), replacecase.pszExpected);
        EXPECT_TRUE(text.GuardIntact());
    }
    // Each null pointer or a zero size must give OS_STS_FAIL.
    char achText[8] = "abc";
    EXPECT_EQ(SStrReplace(nullptr, 8, "a", "b", true), OS_STS_FAIL);
    EXPECT_EQ(SStrReplace(achText, 0, "a", "b", true), OS_STS_FAIL);
    EXPECT_EQ(SStrReplace(achText, 8, nullptr, "b", true), OS_STS_FAIL);
    EXPECT_EQ(SStrReplace(achText, 8, "a", nullptr, true), OS_STS_FAIL);
    // Text with no terminator within the given size is refused before anything is searched.
    char achUnterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(SStrReplace(achUnterminated, sizeof(achUnterminated), "b", "x", true), OS_STS_FAIL);
}

// StrIstr ignores case, while StrNstr keeps case and looks only within sizetLength characters.
// "cd" at offset 2 ends at 4, so length 4 finds it and length 3 does not. After a partial match
// such as "aa" in "aaab", the search still finds "aab" at 1. An empty search matches only empty
// text, and StrNstr also needs a length of at least 1 for that.
TEST(OsCosStringText, SearchesFindEveryOccurrence)
{
    struct {
        const char *pszText;
        const char *pszSearch;
        size_t sizetLength; // for StrNstr
        int lIstrAt;        // -1: not found
        int lNstrAt;
    } const aCases[] = {
        {"aaab", "aab", 4, 1, 1},
        {"abcabd", "abd", 6, 3, 3},
        {"Hello", "LL", 5, 2, -1},
        {"abcdef", "cd", 4, 2, 2},
        {"abcdef", "cd", 3, 2, -1},
        {"abc", "abcd", 10, -1, -1},
        {"", "", 1, 0, 0},
        {"", "", 0, 0, -1},
        {"a", "", 1, -1, -1},
        {"abc", "d", 3, -1, -1},
    };
    for (const auto &searchcase : aCases) {
        SCOPED_TRACE(std::string(searchcase.pszText) + " / " + searchcase.pszSearch);
        char *pszIstr = StrIstr(searchcase.pszText, searchcase.pszSearch);
        char *pszNstr = StrNstr(searchcase.pszText, searchcase.pszSearch, searchcase.sizetLength);
        EXPECT_EQ(pszIstr == nullptr ? -1 : static_cast<int>(pszIstr - searchcase.pszText), searchcase.lIstrAt);
        EXPECT_EQ(pszNstr == nullptr ? -1 : static_cast<int>(pszNstr - searchcase.pszText), searchcase.lNstrAt);
    }
    EXPECT_EQ(StrIstr(nullptr, "a"), nullptr);
    EXPECT_EQ(StrNstr("a", nullptr, 1), nullptr);
}

// The text has no terminator. A match must end within the length, and "dx" must not be read beyond
// it.
TEST(OsCosStringText, NstrStaysWithinTheLength)
{
    const char achText[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(StrNstr(achText, "cd", sizeof(achText)), achText + 2);
    EXPECT_EQ(StrNstr(achText, "dx", sizeof(achText)), nullptr);
    // With an effectively unlimited length, the text's own terminator still ends the search.
    EXPECT_EQ(StrNstr("ab", "abc", SIZE_MAX), nullptr);
}

// StrSkipSpace stops at offset 2, because the two-byte non-ASCII sequence there is not space.
// StrSkipToSpace from offset 2 stops at the space at 4. Text with no space ends at its terminator.
TEST(OsCosStringText, SkipSpace)
{
    const char *psz = " \t\xc3\xa9 x";
    EXPECT_EQ(StrSkipSpace(psz), psz + 2);
    EXPECT_EQ(StrSkipToSpace(psz + 2), psz + 4);
    const char *pszNoSpace = "ab";
    EXPECT_EQ(StrSkipToSpace(pszNoSpace), pszNoSpace + 2);
    EXPECT_EQ(StrSkipSpace(nullptr), nullptr);
    EXPECT_EQ(StrSkipToSpace(nullptr), nullptr);
}

// Counts the UTF-16 units the text would need, with four-byte sequences counting 2. Any invalid
// sequence makes the whole result 0, even after valid characters: overlong forms, surrogates,
// values past the highest, a bad lead byte, a cut sequence or a lone continuation byte.
TEST(OsCosStringText, Utf8WideLengthIsStrict)
{
    struct {
        const char *pszName;
        const char *pszText;
        size_t sizetUnits;
    } const aCases[] = {
        {"empty", "", 0},
        {"ascii", "abc", 3},
        {"two bytes", "\xc3\xa9", 1},
        {"three bytes", "\xe2\x82\xac", 1},
        {"last of the BMP", "\xef\xbf\xbf", 1},
        {"four bytes count two", "a\xf0\x9f\x98\x80", 3},
        {"highest value", "\xf4\x8f\xbf\xbf", 2},
        {"overlong two", "\xc0\xaf", 0},
        {"overlong three", "\xe0\x80\xaf", 0},
        {"overlong four", "\xf0\x8f\xbf\xbf", 0},
        {"surrogate", "\xed\xa0\x80", 0},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
        {"lead F5", "\xf5\x80\x80\x80", 0},
        {"cut short", "ab\xe2\x82", 0},
        {"lone continuation", "\x80", 0},
    };
    for (const auto &utf8case : aCases) {
        SCOPED_TRACE(utf8case.pszName);
        EXPECT_EQ(StrUtf8WideLength(utf8case.pszText), utf8case.sizetUnits);
    }
    EXPECT_EQ(StrUtf8WideLength(nullptr), 0u);
}

// The pattern must cover the whole text. * matches any run, including an empty one, and ? matches
// exactly one character, so "a*?" fails on "a". Matching keeps case.
TEST(OsCosStringText, WildcardMatch)
{
    struct {
        const char *pszPattern;
        const char *pszText;
        bool blMatch;
    } const aCases[] = {
        {"*.log", "a.log", true}, {"*.log", "a.txt", false}, {"a?c", "abc", true},  {"a?c", "ac", false},
        {"", "", true},           {"", "a", false},          {"*", "", true},       {"**", "abc", true},
        {"a*", "a", true},        {"a*b*c", "aXbYc", true},  {"a*b", "aXbXc", false}, {"*ab", "aab", true},
        {"*a*b", "xaxxb", true},  {"?", "", false},          {"A", "a", false},     {"a*?", "a", false},
        {"abc", "ab", false},     {"ab", "abc", false},      {"*?*", "x", true},    {"a**", "a", true},
    };
    for (const auto &wildcase : aCases) {
        SCOPED_TRACE(std::string(wildcase.pszPattern) + " ~ " + wildcase.pszText);
        // StrWildcardMatch returns 0 on a match; a null pattern gives a nonzero result.
        EXPECT_EQ(StrWildcardMatch(wildcase.pszPattern, wildcase.pszText) == 0, wildcase.blMatch);
    }
    EXPECT_NE(StrWildcardMatch(nullptr, "a"), 0);
}

// ---- GUIDs ----

const OsGuid GUID_SAMPLE = {0x12ab34cd, 0x5e6f, 0x7a8b, {0x9c, 0x0d, 0x1e, 0x2f, 0x3a, 0x4b, 0x5c, 0x6d}};

// The plain form is 36 characters and needs 37 elements. The braced form needs 39, so size 38
// returns false and leaves the destination empty.
TEST(OsCosStringGuid, TextAtSizeLimits)
{
    Guarded<char> plain(37, "");
    EXPECT_TRUE(GuidToStr(plain.Data(), plain.Size(), &GUID_SAMPLE, false));
    EXPECT_EQ(plain.Text(), "12ab34cd-5e6f-7a8b-9c0d-1e2f3a4b5c6d");
    EXPECT_TRUE(plain.GuardIntact());
    Guarded<char> braced(39, "");
    EXPECT_TRUE(GuidToStr(braced.Data(), braced.Size(), &GUID_SAMPLE, true));
    EXPECT_EQ(braced.Text(), "{12ab34cd-5e6f-7a8b-9c0d-1e2f3a4b5c6d}");

    Guarded<char> small(38, "");
    EXPECT_FALSE(GuidToStr(small.Data(), small.Size(), &GUID_SAMPLE, true));
    EXPECT_EQ(small.Text(), "");
    EXPECT_TRUE(small.GuardIntact());
    EXPECT_FALSE(GuidToStr(nullptr, 39, &GUID_SAMPLE, true));
    EXPECT_FALSE(GuidToStr(braced.Data(), braced.Size(), nullptr, true));
}

// The length must be exactly 36, or 38 when blBraces is set. Dashes sit at fixed positions, and
// hex digits may be any case. A 0x prefix inside a field is refused.
TEST(OsCosStringGuid, ParseAcceptsOnlyTheExactShape)
{
    struct {
        const char *pszName;
        const char *pszText;
        bool blBraces;
        bool blOk;
    } const aCases[] = {
        {"plain", "12ab34cd-5e6f-7a8b-9c0d-1e2f3a4b5c6d", false, true},
        {"upper case", "12AB34CD-5E6F-7A8B-9C0D-1E2F3A4B5C6D", false, true},
        {"braced", "{12ab34cd-5e6f-7a8b-9c0d-1e2f3a4b5c6d}", true, true},
        {"36 characters with braces wanted", "12ab34cd-5e6f-7a8b-9c0d-1e2f3a4b5c6d", true, false},
        {"braced without braces wanted", "{12ab34cd-5e6f-7a8b-9c0d-1e2f3a4b5c6d}", false, false},
        {"one short", "12ab34cd-5e6f-7a8b-9c0d-1e2f3a4b5c6", false, false},
        {"one long", "12ab34cd-5e6f-7a8b-9c0d-1e2f3a4b5c6d0", false, false},
        {"dash moved", "12ab34c-d5e6f-7a8b-9c0d-1e2f3a4b5c6d", false, false},
        {"not hex", "12ab34cd-5e6f-7a8b-9c0d-1e2f3a4b5c6g", false, false},
        {"0x inside", "0x2b34cd-5e6f-7a8b-9c0d-1e2f3a4b5c6d", false, false},
        {"closing brace missing", "{12ab34cd-5e6f-7a8b-9c0d-1e2f3a4b5c6d)", true, false},
        {"empty", "", false, false},
    };
    for (const auto &guidcase : aCases) {
        SCOPED_TRACE(guidcase.pszName);
        OsGuid guid;
        // The 0xff fill, checked against the all-zero OsGuid{}, proves that a failed parse
        // actively zeroes the output.
        memset(&guid, 0xff, sizeof(guid));
        EXPECT_EQ(StrToGuid(&guid, guidcase.pszText, guidcase.blBraces), guidcase.blOk);
        OsGuid guidWanted = guidcase.blOk ? GUID_SAMPLE : OsGuid{};
        EXPECT_EQ(memcmp(&guid, &guidWanted, sizeof(guid)), 0);
    }
    OsGuid guid;
    EXPECT_FALSE(StrToGuid(&guid, nullptr, false));
    EXPECT_FALSE(StrToGuid(nullptr, "12ab34cd-5e6f-7a8b-9c0d-1e2f3a4b5c6d", false));
}

// Checks the version nibble at text index 14 and the variant character at index 19. The text must
// parse back to the same binary GUID.
TEST(OsCosStringGuid, CreateGivesRandomVersion4Guids)
{
    OsGuid guidFirst;
    char achFirst[37];
    ASSERT_TRUE(OsGuidCreate(&guidFirst, achFirst, sizeof(achFirst), false));
    ASSERT_EQ(strlen(achFirst), 36u);
    EXPECT_EQ(achFirst[14], '4');
    EXPECT_NE(strchr("89ab", achFirst[19]), nullptr);
    OsGuid guidParsed;
    ASSERT_TRUE(StrToGuid(&guidParsed, achFirst, false));
    EXPECT_EQ(memcmp(&guidParsed, &guidFirst, sizeof(OsGuid)), 0);

    char achBraced[39];
    ASSERT_TRUE(OsGuidCreate(nullptr, achBraced, sizeof(achBraced), true));
    EXPECT_EQ(achBraced[0], '{');
    EXPECT_EQ(achBraced[37], '}');
    // A second call must give a different value.
    EXPECT_NE(memcmp(achBraced + 1, achFirst, 36), 0);

    // The text pointer may be null when the size is 0, so only the binary GUID is produced.
    OsGuid guidOnly;
    EXPECT_TRUE(OsGuidCreate(&guidOnly, nullptr, 0, false));
}

// ---- versions ----

TEST(OsCosStringVersion, Parse)
{
    // Eight digits with no dot split into four two-digit fields, but any other all-digit length is
    // a single field. Dotted text takes up to four fields; missing and empty fields are 0, and
    // large values clamp at INT32_MAX. A fifth field, a non-digit or a sign gives OS_STS_BADARG
    // with all fields zeroed.
    struct {
        const char *pszText;
        EOSSTS eossts;
        int32_t alFields[4];
    } const aCases[] = {
        {"01020304", OS_STS_SUCCESS, {1, 2, 3, 4}},
        {"12345678", OS_STS_SUCCESS, {12, 34, 56, 78}},
        {"1.2", OS_STS_SUCCESS, {1, 2, 0, 0}},
        {"12.2.0.0", OS_STS_SUCCESS, {12, 2, 0, 0}},
        {"1234567", OS_STS_SUCCESS, {1234567, 0, 0, 0}},
        {"123456789", OS_STS_SUCCESS, {123456789, 0, 0, 0}},
        {"1..3", OS_STS_SUCCESS, {1, 0, 3, 0}},
        {"", OS_STS_SUCCESS, {0, 0, 0, 0}},
        {"99999999999.1", OS_STS_SUCCESS, {INT32_MAX, 1, 0, 0}},
        {"1.2.3.4.5", OS_STS_BADARG, {0, 0, 0, 0}},
        {"1.a", OS_STS_BADARG, {0, 0, 0, 0}},
        {"-1.2", OS_STS_BADARG, {0, 0, 0, 0}},
        {"0102030a", OS_STS_BADARG, {0, 0, 0, 0}},
    };
    for (const auto &versioncase : aCases) {
        SCOPED_TRACE(versioncase.pszText);
        // Starting at -7 shows that the call writes all four fields on both success and failure.
        int32_t alGot[4] = {-7, -7, -7, -7};
        EXPECT_EQ(StrToVersion(versioncase.pszText, &alGot[0], &alGot[1], &alGot[2], &alGot[3]), versioncase.eossts);
        EXPECT_EQ(std::vector<int32_t>(alGot, alGot + 4),
                  std::vector<int32_t>(versioncase.alFields, versioncase.alFields + 4));
    }
    // A null text gives OS_STS_FAIL and still zeroes the outputs. A null field pointer fails too.
    int32_t alGot[4] = {-7, -7, -7, -7};
    EXPECT_EQ(StrToVersion(nullptr, &alGot[0], &alGot[1], &alGot[2], &alGot[3]), OS_STS_FAIL);
    EXPECT_EQ(alGot[0], 0);
    EXPECT_EQ(StrToVersion("1.2", &alGot[0], nullptr, &alGot[2], &alGot[3]), OS_STS_FAIL);
}

// Dotted output drops trailing zero fields but keeps at least two, and a zero between nonzero
// fields stays. Undotted output pads each field to two digits, and a wider field such as 100
// simply prints wider. "01020304" needs 9 elements; with 8 the call returns OS_STS_NOMEMORY and
// the destination is empty.
TEST(OsCosStringVersion, ToStrDropsZeroTailFields)
{
    struct {
        bool blDotted;
        int32_t alFields[4];
        size_t sizetDst;
        EOSSTS eossts;
        const char *pszExpected;
    } const aCases[] = {
        {true, {12, 2, 0, 0}, 16, OS_STS_SUCCESS, "12.2"},
        {false, {12, 2, 0, 0}, 16, OS_STS_SUCCESS, "12020000"},
        {true, {1, 2, 3, 0}, 16, OS_STS_SUCCESS, "1.2.3"},
        {true, {1, 2, 0, 4}, 16, OS_STS_SUCCESS, "1.2.0.4"},
        {true, {0, 0, 0, 0}, 16, OS_STS_SUCCESS, "0.0"},
        {false, {100, 1, 2, 3}, 16, OS_STS_SUCCESS, "100010203"},
        {false, {1, 2, 3, 4}, 9, OS_STS_SUCCESS, "01020304"},
        {false, {1, 2, 3, 4}, 8, OS_STS_NOMEMORY, ""},
    };
    for (const auto &versioncase : aCases) {
        SCOPED_TRACE(versioncase.pszExpected);
        Guarded<char> dst(versioncase.sizetDst, "old");
        EXPECT_EQ(VersionToStr(dst.Data(), dst.Size(), versioncase.blDotted, versioncase.alFields[0],
                               versioncase.alFields[1], versioncase.alFields[2], versioncase.alFields[3]),
                  versioncase.eossts);
        EXPECT_EQ(dst.Text(), versioncase.pszExpected);
        EXPECT_TRUE(dst.GuardIntact());
    }
    EXPECT_EQ(VersionToStr(nullptr, 8, true, 1, 2, 3, 4), OS_STS_BADARG);
}

// The text is parsed and printed again in the chosen form. When parsing fails, dotted output keeps
// the input text as it was, and undotted output writes "00000000".
TEST(OsCosStringVersion, FormatReshapesOrFallsBack)
{
    struct {
        const char *pszText;
        bool blDotted;
        EOSSTS eossts;
        const char *pszExpected;
    } const aCases[] = {
        {"1.2.3.0", true, OS_STS_SUCCESS, "1.2.3"},
        {"01020304", true, OS_STS_SUCCESS, "1.2.3.4"},
        {"1.2", false, OS_STS_SUCCESS, "01020000"},
        {"12.2.0.0", true, OS_STS_SUCCESS, "12.2"},
        {"v1.2", true, OS_STS_BADARG, "v1.2"},
        {"v1.2", false, OS_STS_BADARG, "00000000"},
        {"1.2.3.4.5", false, OS_STS_BADARG, "00000000"},
    };
    for (const auto &formatcase : aCases) {
        SCOPED_TRACE(formatcase.pszText);
        char achDst[32] = "old";
        EXPECT_EQ(StrVersionFormat(achDst, sizeof(achDst), formatcase.pszText, formatcase.blDotted),
                  formatcase.eossts);
        EXPECT_STREQ(achDst, formatcase.pszExpected);

        // Running the same buffer as source and destination must give the same status and text as
        // separate buffers.
        char achInPlace[32];
        strcpy(achInPlace, formatcase.pszText);
        EXPECT_EQ(StrVersionFormat(achInPlace, sizeof(achInPlace), achInPlace, formatcase.blDotted),
                  formatcase.eossts);
        EXPECT_STREQ(achInPlace, formatcase.pszExpected);
    }
}

// ---- digest ----

TEST(OsCosStringDigest, Sha256HexAtSizeLimits)
{
    // The 64 upper-case hex digits need 65 elements. A null input with length 0 is accepted and
    // hashed as empty input.
    Guarded<char> dst(65, "");
    EXPECT_EQ(StrSha256Hex("abc", 3, dst.Data(), dst.Size()), OS_STS_SUCCESS);
    EXPECT_EQ(dst.Text(), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_TRUE(dst.GuardIntact());
    EXPECT_EQ(StrSha256Hex(nullptr, 0, dst.Data(), dst.Size()), OS_STS_SUCCESS);
    EXPECT_EQ(dst.Text(), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");

    // One element short gives OS_STS_NOMEMORY and, unlike most routines here, leaves "old" in
    // place.
    Guarded<char> small(64, "old");
    EXPECT_EQ(StrSha256Hex("abc", 3, small.Data(), small.Size()), OS_STS_NOMEMORY);
    EXPECT_EQ(small.Text(), "old");
    EXPECT_TRUE(small.GuardIntact());
    // A null destination is also reported as OS_STS_NOMEMORY, while null data with a nonzero
    // length gives OS_STS_BADARG.
    EXPECT_EQ(StrSha256Hex("abc", 3, nullptr, 65), OS_STS_NOMEMORY);
    EXPECT_EQ(StrSha256Hex(nullptr, 3, dst.Data(), dst.Size()), OS_STS_BADARG);
}

// ---- with the memory manager ----

class OsCosStringMemTest : public OsTestEnv {
protected:
    // The result of new is not stored; constructing COsMem is expected to set g_posmem, and the
    // assert checks that.
    void SetUp() override
    {
        OsTestEnv::SetUp();
        new COsMem(1, 1);
        ASSERT_NE(g_posmem, nullptr);
    }
    // Deletes through the global and clears it, so the next test's SetUp starts from null.
    void TearDown() override
    {
        delete g_posmem;
        g_posmem = nullptr;
        OsTestEnv::TearDown();
    }
};

// OsStrDup allocates the text, its terminator and the requested extra bytes, all zeroed: 3 + 1 + 5
// = 9. Writing five characters after "abc" therefore still leaves the string terminated.
TEST_F(OsCosStringMemTest, StrDupCopiesWithZeroedExtraBytes)
{
    char *psz = OsStrDup("abc", 5, __FILE__, __LINE__);
    ASSERT_NE(psz, nullptr);
    EXPECT_STREQ(psz, "abc");
    for (size_t sizetAt = 3; sizetAt < 3 + 1 + 5; ++sizetAt) {
        EXPECT_EQ(psz[sizetAt], '\0');
    }
    memcpy(psz + 3, "defgh", 5);
    EXPECT_STREQ(psz, "abcdefgh");
    OsMemFree(psz, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_EQ(OsStrDup(nullptr, 5, __FILE__, __LINE__), nullptr);
    // 3 + 1 + (SIZE_MAX − 2) wraps around to 1, so the call must detect the overflow and return
    // null.
    EXPECT_EQ(OsStrDup("abc", SIZE_MAX - 2, __FILE__, __LINE__), nullptr);
}

// Every row matches (7 / block + 1) × block, where 7 is the six characters plus the terminator.
// Block 7 gives 14 and block 8 gives 8. Decryption returns the full padded length.
TEST_F(OsCosStringMemTest, CipherRoundTripsAndPadsToTheBlock)
{
    struct {
        size_t sizetBlock;
        size_t sizetCipher;
    } const aCases[] = {{1, 8}, {6, 12}, {7, 14}, {8, 8}, {16, 16}};
    for (const auto &blockcase : aCases) {
        SCOPED_TRACE(blockcase.sizetBlock);
        uint8_t *pu8Cipher = nullptr;
        size_t sizetCipher = 0;
        ASSERT_EQ(StrEncrypt(&pu8Cipher, &sizetCipher, "hello!", "pass phrase", blockcase.sizetBlock), 0);
        EXPECT_EQ(sizetCipher, blockcase.sizetCipher);
        // Bytes from index 7 to the end of the cipher text must be zero.
        for (size_t sizetAt = 7; sizetAt < sizetCipher; ++sizetAt) {
            EXPECT_EQ(pu8Cipher[sizetAt], 0);
        }
        char *pszPlain = nullptr;
        size_t sizetPlain = 0;
        ASSERT_EQ(StrDecrypt(&pszPlain, &sizetPlain, pu8Cipher, sizetCipher, blockcase.sizetBlock, "pass phrase"), 0);
        EXPECT_EQ(sizetPlain, sizetCipher);
        EXPECT_STREQ(pszPlain, "hello!");
        OsMemFree(pszPlain, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        OsMemFree(pu8Cipher, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
}

// Compares the first six cipher bytes against fixed expected bytes for this pass phrase.
TEST_F(OsCosStringMemTest, CipherTextIsRc4UnderTheMd5OfThePassPhrase)
{
    const uint8_t au8Known[] = {0xc6, 0xb3, 0xc9, 0x87, 0xe5, 0x62};
    uint8_t *pu8Cipher = nullptr;
    size_t sizetCipher = 0;
    ASSERT_EQ(StrEncrypt(&pu8Cipher, &sizetCipher, "hello", "pass phrase", 8), 0);
    ASSERT_EQ(sizetCipher, 8u);
    EXPECT_EQ(memcmp(pu8Cipher, au8Known, sizeof(au8Known)), 0);

    char *pszPlain = nullptr;
    size_t sizetPlain = 0;
    // Six cipher bytes with block 4 give 4 bytes of plain text, so the decrypted length is cut
    // down to whole blocks.
    ASSERT_EQ(StrDecrypt(&pszPlain, &sizetPlain, au8Known, sizeof(au8Known), 4, "pass phrase"), 0);
    EXPECT_EQ(sizetPlain, 4u);
    EXPECT_EQ(std::string(pszPlain, 4), "hell");
    OsMemFree(pszPlain, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    // A wrong pass phrase still returns 0; only the text differs.
    ASSERT_EQ(StrDecrypt(&pszPlain, &sizetPlain, pu8Cipher, sizetCipher, 8, "other phrase"), 0);
    EXPECT_STRNE(pszPlain, "hello");
    OsMemFree(pszPlain, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemFree(pu8Cipher, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

// Each bad input, such as empty text, an empty pass phrase, block 0 or a null output pointer,
// returns 1 and leaves the outputs at their starting values.
TEST_F(OsCosStringMemTest, CipherBadArgumentsLeaveOutputs)
{
    uint8_t *pu8Cipher = nullptr;
    size_t sizetCipher = 99;
    EXPECT_EQ(StrEncrypt(&pu8Cipher, &sizetCipher, "", "pass", 8), 1);
    EXPECT_EQ(StrEncrypt(&pu8Cipher, &sizetCipher, "text", "", 8), 1);
    EXPECT_EQ(StrEncrypt(&pu8Cipher, &sizetCipher, "text", "pass", 0), 1);
    EXPECT_EQ(StrEncrypt(nullptr, &sizetCipher, "text", "pass", 8), 1);
    EXPECT_EQ(pu8Cipher, nullptr);
    EXPECT_EQ(sizetCipher, 99u);
    const uint8_t au8Data[4] = {1, 2, 3, 4};
    char *pszPlain = nullptr;
    EXPECT_EQ(StrDecrypt(&pszPlain, &sizetCipher, au8Data, 0, 4, "pass"), 1);
    EXPECT_EQ(StrDecrypt(&pszPlain, &sizetCipher, au8Data, 4, 4, nullptr), 1);
    EXPECT_EQ(StrDecrypt(&pszPlain, &sizetCipher, nullptr, 4, 4, "pass"), 1);
    EXPECT_EQ(pszPlain, nullptr);
    EXPECT_EQ(sizetCipher, 99u);
}

// ---- console input ----

TEST(OsCosStringConsole, GetRemovesOnlyTheLineEnd)
{
    // Each entry in apszLines is one SStrGet call. "\n" and "\r\n" are removed, but a lone "\r"
    // stays. A line longer than size − 1 comes back in pieces: "abcdef\n" with size 4 gives "abc",
    // then "def", then "" for the newline left behind. A last line with no newline is still
    // returned.
    struct {
        const char *pszName;
        std::string szInput;
        size_t sizetDst;
        std::vector<const char *> apszLines; // nullptr: end of input
    } const aCases[] = {
        {"line feed", "abc\n", 8, {"abc", nullptr}},
        {"carriage return and line feed", "abc\r\n", 8, {"abc", nullptr}},
        {"last line without end keeps its characters", "abc\nde", 8, {"abc", "de", nullptr}},
        {"empty line", "\n\n", 8, {"", "", nullptr}},
        {"cut at the size keeps every character", "abcdef\n", 4, {"abc", "def", "", nullptr}},
        {"exact fit", "abc\n", 5, {"abc", nullptr}},
        {"lone carriage return stays", "a\rb\n", 8, {"a\rb", nullptr}},
        {"nothing", "", 8, {nullptr}},
    };
    for (const auto &getcase : aCases) {
        SCOPED_TRACE(getcase.pszName);
        // Makes the case's input the standard input for the rest of the loop body.
        PipedStdin stdinPiped(getcase.szInput);
        for (const char *pszLine : getcase.apszLines) {
            Guarded<char> dst(getcase.sizetDst, "");
            char *psz = SStrGet(dst.Data(), dst.Size());
            if (pszLine == nullptr) {
                EXPECT_EQ(psz, nullptr);
            } else {
                ASSERT_EQ(psz, dst.Data());
                EXPECT_EQ(dst.Text(), pszLine);
            }
            EXPECT_TRUE(dst.GuardIntact());
        }
    }
    EXPECT_EQ(SStrGet(nullptr, 8), nullptr);
}

// With a pipe as standard input, the key check returns false and consumes nothing, so the next
// line read still sees "y".
TEST(OsCosStringConsole, KeyPressedIsFalseWithoutATerminalAndTakesNothing)
{
    PipedStdin stdinPiped("y\n");
    EXPECT_FALSE(OsConsoleKeyPressed(nullptr, false));
    EXPECT_FALSE(OsConsoleKeyPressed("y", true));
    char achLine[8];
    ASSERT_NE(SStrGet(achLine, sizeof(achLine)), nullptr);
    EXPECT_STREQ(achLine, "y");
}

// A pseudo-terminal as standard input; the test types on its master side.
class OsCosStringTerminalTest : public OsTestTerminal {};

// Type writes keys to the master side, and WaitForPending waits until at least that many bytes are
// readable. A set with a pending key gives true, the empty set "" also gives true, and "yz" gives
// false. SStrGet later reads "xqyz", which shows that none of these checks removed input.
TEST_F(OsCosStringTerminalTest, KeyPressedLooksWithoutRemoving)
{
    EXPECT_FALSE(OsConsoleKeyPressed(nullptr, false));
    Type("xq");
    ASSERT_GE(WaitForPending(2).size(), 2u);
    EXPECT_TRUE(OsConsoleKeyPressed("q", true));
    EXPECT_TRUE(OsConsoleKeyPressed("", false));
    EXPECT_FALSE(OsConsoleKeyPressed("yz", false));
    Type("yz\n");
    char achLine[16];
    ASSERT_NE(SStrGet(achLine, sizeof(achLine)), nullptr);
    EXPECT_STREQ(achLine, "xqyz");
}

// "k" does not match "q", so with the flush flag it is thrown away, and the next check finds
// nothing. A null set with the flag returns true for "m" and also discards it. The final line read
// is only "line".
TEST_F(OsCosStringTerminalTest, FlushDiscardsBeforeFalseAndBeforeAnyKeyTrue)
{
    Type("k");
    ASSERT_GE(WaitForPending(1).size(), 1u);
    EXPECT_FALSE(OsConsoleKeyPressed("q", true));
    EXPECT_FALSE(OsConsoleKeyPressed(nullptr, false));

    Type("m");
    ASSERT_GE(WaitForPending(1).size(), 1u);
    EXPECT_TRUE(OsConsoleKeyPressed(nullptr, true));
    EXPECT_FALSE(OsConsoleKeyPressed(nullptr, false));

    Type("line\n");
    char achLine[16];
    ASSERT_NE(SStrGet(achLine, sizeof(achLine)), nullptr);
    EXPECT_STREQ(achLine, "line");
}

// ---- log lines ----

class OsCosStringLogTest : public OsTestEnv {
protected:
    // Each test gets a new COsLog writing to a file under the test environment path. TearDown
    // deletes it and clears the static log state.
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_szLog = PathOf("string.log");
        g_poslog = new COsLog("test", "", 0, nullptr);
        g_poslog->Configure(m_szLog.c_str(), 0, nullptr, nullptr);
    }
    void TearDown() override
    {
        delete g_poslog;
        g_poslog = nullptr;
        OsLogTerminateStatic();
        OsTestEnv::TearDown();
    }
    // Letter and text of every line written since the last call.
    std::vector<std::pair<char, std::string>> NewLines()
    {
        // The header fields have fixed widths; group 1 is the one-letter code after V, and group 2
        // is the message text. Lines whose text starts with "### " are skipped.
        static const std::regex regexLine(R"(^\d{5} \d{12} .{32} .{5} .{5} T\d{4,} S\d+ V(.) (.*)$)");
        std::string szData = OsTestReadFile(m_szLog);
        std::vector<std::pair<char, std::string>> alines;
        // The whole file is read on every call, but m_sizetRead moves past each CRLF-terminated
        // line, so only lines written since the last call are returned. A line without its CRLF
        // yet is left for the next call.
        for (size_t sizetEnd; (sizetEnd = szData.find("\r\n", m_sizetRead)) != std::string::npos;
             m_sizetRead = sizetEnd + 2) {
            std::string szLine = szData.substr(m_sizetRead, sizetEnd - m_sizetRead);
            std::smatch match;
            if (std::regex_match(szLine, match, regexLine) && match[2].str().rfind("### ", 0) != 0) {
                alines.emplace_back(match[1].str()[0], match[2].str());
            }
        }
        return alines;
    }

    std::string m_szLog;
    size_t m_sizetRead = 0;
};

// Formats a pointer with the C library's %p, matching how the failure lines show pointer
// arguments.
std::string PointerText(const void *a_pv)
{
    char ach[32];
    snprintf(ach, sizeof(ach), "%p", a_pv);
    return ach;
}

// Each case makes one call fail and checks the letter and text of the first new log line. The text
// in angle brackets is cut to the bounds the call was given: SStrNcpy shows 6 characters, SStrLen
// shows 5 within a size of 5 and at most 16 otherwise. Wide texts appear as UTF-8.
TEST_F(OsCosStringLogTest, FailuresWriteTheirLines)
{
    char achDst[8];
    const char *pszSrc = "abcdefghij";
    // No terminator, so the logged text can only end where the count or size does.
    const char achUnterminated[20] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j',
                                      'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't'};
    char16_t awchDst[3];
    // The buffer holds 6 elements but the calls pass 5, so "aXb" → "aYYYb" (needs 6) overflows.
    char achText[6] = "aXb";
    struct {
        const char *pszName;
        std::function<void()> fnCall;
        char chLetter;
        std::string szText;
    } const aCases[] = {
        {"copy overflow", [&] { SStrCpy(achDst, sizeof(achDst), pszSrc); }, 'A', "SStrCpy failed...<abcdefghij>"},
        {"copy bad argument", [&] { SStrCpy(nullptr, 8, pszSrc); }, 'A',
         "SStrCpy failed...(nil) 8 " + PointerText(pszSrc)},
        {"counted append prints the size as a pointer", [&] { SStrNcat(achDst, 0, pszSrc, 3); }, 'A',
         "SStrNcat failed..." + PointerText(achDst) + " (nil) " + PointerText(pszSrc) + " 3"},
        {"counted copy prints no more than the count", [&] { SStrNcpy(achDst, 4, achUnterminated, 6); }, 'A',
         "SStrNcpy failed...<abcdef>"},
        {"formatted append", [&] { SStrCatf(achDst, sizeof(achDst), "%s", pszSrc); }, 'A', "SStrCatf failed...<%s>"},
        {"length within a small size", [&] { SStrLen(achUnterminated, 5); }, 'A', "SStrLen failed...<abcde>"},
        {"length shows 16 characters", [&] { SStrLen(achUnterminated, 20); }, 'A',
         "SStrLen failed...<abcdefghijklmnop>"},
        {"wide text as UTF-8", [&] { SWcsCpy(awchDst, 3, u"\u00e9\u20acx"); }, 'A',
         "SWcsCpy failed...<\xc3\xa9\xe2\x82\xacx>"},
        {"wide format as UTF-8", [&] { SWcsPrintf(awchDst, 3, u"\u00e9%d", 123); }, 'A',
         "SWcsPrintf failed...<\xc3\xa9%d>"},
        {"invalid UTF-8", [&] { StrUtf8WideLength("a\xc0\xaf"); }, 'A', "MultiByteToWideChar failed <a\xc0\xaf>"},
        {"number does not fit", [&] { SStrFromNum(12345, achDst, 5, 10); }, 'A', "SStrFromNum failed...<12345>"},
        {"replacement does not fit", [&] { SStrReplace(achText, 5, "X", "YYY", true); }, 'E',
         "buffer overflow...<aXb> 5 <X> <YYY>"},
        {"empty search text", [&] { SStrReplace(achText, 5, "", "Y", true); }, 'E', "null argument..."},
        {"tokens without delimiters", [&] { SStrTok(achText, nullptr, nullptr); }, 'A', "SStrTok failed...(nil) (nil)"},
        {"pointer text too small", [&] { PtrToStr(achDst, achDst, sizeof(achDst)); }, 'A',
         "a_lValueSizeInBytes too small..."},
        {"version of nothing", [&] { StrVersionFormat(achDst, sizeof(achDst), nullptr, false); }, 'E',
         "invalid argument"},
    };
    for (const auto &logcase : aCases) {
        SCOPED_TRACE(logcase.pszName);
        logcase.fnCall();
        std::vector<std::pair<char, std::string>> alines = NewLines();
        ASSERT_FALSE(alines.empty());
        EXPECT_EQ(alines.front().first, logcase.chLetter);
        EXPECT_EQ(alines.front().second, logcase.szText);
    }
}

// With debugging off, failed GUID and version parses write nothing. After SetDebug(1), each writes
// exactly one line with the letter '.'. In pszGuid a '+' replaces the dash at index 23 (dashes sit
// at 8, 13, 18 and 23), which gives "at 23". The same text with braces wanted fails on its length
// of 36 instead of 38.
TEST_F(OsCosStringLogTest, GuidAndVersionDetailsOnlyWhenDebugging)
{
    OsGuid guid;
    int32_t alField[4];
    const char *pszGuid = "12ab34cd-5e6f-7a8b-9c0d+1e2f3a4b5c6d";
    EXPECT_FALSE(StrToGuid(&guid, pszGuid, false));
    EXPECT_EQ(StrToVersion("1.a", &alField[0], &alField[1], &alField[2], &alField[3]), OS_STS_BADARG);
    EXPECT_TRUE(NewLines().empty());

    g_poslog->SetDebug(1);
    struct {
        std::function<void()> fnCall;
        std::string szText;
    } const aCases[] = {
        {[&] { StrToGuid(&guid, pszGuid, false); }, "invalid guid at 23...<" + std::string(pszGuid) + ">"},
        {[&] { StrToGuid(&guid, pszGuid, true); }, "invalid guid, not 38 characters...<" + std::string(pszGuid) + ">"},
        {[&] { StrToGuid(&guid, "{}", false); }, "invalid guid, not 36 characters...<{}>"},
        {[&] { StrToVersion("1.a", &alField[0], &alField[1], &alField[2], &alField[3]); },
         "Non-numeric version...<1.a>"},
        {[&] { StrToVersion("1.2.3.4.5", &alField[0], &alField[1], &alField[2], &alField[3]); },
         "More than 4 version fields...<1.2.3.4.5>"},
    };
    for (const auto &debugcase : aCases) {
        SCOPED_TRACE(debugcase.szText);
        debugcase.fnCall();
        std::vector<std::pair<char, std::string>> alines = NewLines();
        ASSERT_EQ(alines.size(), 1u);
        EXPECT_EQ(alines[0].first, '.');
        EXPECT_EQ(alines[0].second, debugcase.szText);
    }
}

} // namespace
