/*
 * Exercises the memory helpers through their public calls: Base64 in two alphabets, percent
 * escaping, a one's-complement checksum and a byte sum, byte swapping, bit-range set, copy and
 * display, bounded search, packing of zero-separated string lists, and address-space reservation.
 * Most tests walk a table of cases. They prefill outputs and length slots with sentinels, so each
 * check proves the callee wrote them. SCOPED_TRACE names the failing case. MemUtilTestBytes builds
 * byte strings with zeros or high bytes, and mapping permissions come from /proc/self/maps. The
 * display tests send output through a log file that a fixture creates and reads back.
 */
#include "os_cosmemutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_testenv.h"

namespace {

// Builds a byte string from integer values, each truncated to one char, so cases can hold embedded
// zeros and bytes above 0x7F; {0, 0, 0, 0xFF} gives a four-byte string.
std::string MemUtilTestBytes(std::initializer_list<int> a_alBytes)
{
    std::string sz;
    for (int l : a_alBytes) {
        sz.push_back(static_cast<char>(l));
    }
    return sz;
}

// One known answer: the raw bytes and their expected text in each alphabet, which differ only
// where the standard '+' and '/' become '-' and '_'.
struct Base64Case {
    std::string szData;
    const char *szStandard;
    const char *szUrlSafe;
};

// The last three rows reach the alphabet-specific symbols: 0xFB is 111110 11, giving index 62 ('+'
// or '-'), then 110000 = 48 ('w') and two pads; 0xFB 0xFF 0xBF splits into 62, 63, 62, 63.
const Base64Case s_abase64cases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg=="},
    {"fo", "Zm8=", "Zm8="},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg=="},
    {"fooba", "Zm9vYmE=", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {MemUtilTestBytes({0xFB}), "+w==", "-w=="},
    {MemUtilTestBytes({0xFB, 0xFF, 0xBF}), "+/+/", "-_-_"},
    {MemUtilTestBytes({0, 0, 0, 0xFF}), "AAAA/w==", "AAAA_w=="},
};

TEST(Base64, EncodesKnownAnswersInBothAlphabets)
{
    for (const Base64Case &c : s_abase64cases) {
        SCOPED_TRACE(c.szStandard);
        // Any non-zero flag selects the URL-safe alphabet; every row is checked in both.
        for (uint8_t blUrlSafe : {0, 1}) {
            char szText[32];
            // Prefilling with 'x' and starting the length at 99 makes the checks fail unless the
            // encoder writes a terminator and stores the text length.
            memset(szText, 'x', sizeof(szText));
            size_t sizetLength = 99;
            ASSERT_EQ(OsMemBase64Encode(szText, sizeof(szText), &sizetLength, c.szData.data(), c.szData.size(),
                                        blUrlSafe),
                      OS_STS_SUCCESS);
            const char *szExpected = blUrlSafe != 0 ? c.szUrlSafe : c.szStandard;
            EXPECT_STREQ(szText, szExpected);
            // The reported length counts the text only, not the terminator.
            EXPECT_EQ(sizetLength, strlen(szExpected));
        }
    }
}

TEST(Base64, DecodesEitherAlphabetBackToTheData)
{
    for (const Base64Case &c : s_abase64cases) {
        SCOPED_TRACE(c.szStandard);
        // The decoder takes either alphabet without being told which; 16 bytes exceeds the longest
        // row's six data bytes.
        for (const char *szText : {c.szStandard, c.szUrlSafe}) {
            uint8_t au8Data[16];
            size_t sizetLength = 99;
            ASSERT_EQ(OsMemBase64Decode(au8Data, sizeof(au8Data), &sizetLength, szText, strlen(szText)),
                      OS_STS_SUCCESS);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(au8Data), sizetLength), c.szData);
        }
    }
    // The two alphabets may even be mixed in one text.
    uint8_t au8Data[4];
    size_t sizetLength = 0;
    // '+' and '-' both map to 62, '_' and '/' both to 63, so this is the same group as "+/+/".
    ASSERT_EQ(OsMemBase64Decode(au8Data, sizeof(au8Data), &sizetLength, "+_-/", 4), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(au8Data), sizetLength), MemUtilTestBytes({0xFB, 0xFF, 0xBF}));
}

// Decoding ends successfully at the first '='; anything after it, even characters otherwise
// illegal, is ignored. A lone 'Z' before the pad gives six bits, less than one byte, so "Z==="
// yields nothing.
TEST(Base64, DecodeStopsAtFirstPad)
{
    struct Case {
        const char *szText;
        std::string szData;
    } acases[] = {
        {"Zg==Zm9v", "f"},
        {"Zm8=Zm9v", "fo"},
        {"Zm9v=***", "foo"},
        {"====", ""},
        {"Z===", ""},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szText);
        uint8_t au8Data[16];
        size_t sizetLength = 99;
        ASSERT_EQ(OsMemBase64Decode(au8Data, sizeof(au8Data), &sizetLength, c.szText, strlen(c.szText)),
                  OS_STS_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(au8Data), sizetLength), c.szData);
    }
}

// On failure the bytes decoded so far stay in place and are reported through the length, and the
// rest of the stated destination is expected to be zeroed. A length not a multiple of 4 fails
// before any output; a bad character or a full destination fails after what came before it, so
// size 4 keeps "foob", taking the first byte of the second group.
TEST(Base64, DecodeFailuresKeepWhatWasProduced)
{
    struct Case {
        const char *szText;
        size_t sizetDst;
        std::string szProduced;
    } acases[] = {
        {"Zm9vYg", 16, ""},          // length not a multiple of 4
        {"Zm9v*mFy", 16, "foo"},     // illegal character
        {"Zm9v Fy", 16, ""},         // a blank is illegal and the length is 7
        {"Zm9vYmFy", 4, "foob"},     // destination overflow
        {"Zm9vYmFy", 3, "foo"},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szText);
        uint8_t au8Data[16];
        // The 0xEE fill lets the loop below tell zeroed bytes from untouched ones.
        memset(au8Data, 0xEE, sizeof(au8Data));
        size_t sizetLength = 99;
        EXPECT_EQ(OsMemBase64Decode(au8Data, c.sizetDst, &sizetLength, c.szText, strlen(c.szText)), OS_STS_FAIL);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(au8Data), sizetLength), c.szProduced);
        // Only bytes inside the stated destination size are checked; bytes past c.sizetDst may
        // keep 0xEE.
        for (size_t sizet = sizetLength; sizet < c.sizetDst; ++sizet) {
            EXPECT_EQ(au8Data[sizet], 0) << sizet;
        }
    }
}

// The encoder needs four characters per three-byte group plus a terminator: "foo" needs 5 and
// "foob" needs 9. When short it fails but leaves the whole groups that fit as a terminated text,
// so size 8 keeps "Zm9v" and size 4 an empty text.
TEST(Base64, EncodeNeedsRoomForEachGroupAndTheTerminator)
{
    struct Case {
        const char *szData;
        size_t sizetDst;
        EOSSTS eossts;
        const char *szProduced;
    } acases[] = {
        {"foo", 4, OS_STS_FAIL, ""},
        {"foo", 5, OS_STS_SUCCESS, "Zm9v"},
        {"foob", 8, OS_STS_FAIL, "Zm9v"},
        {"foob", 9, OS_STS_SUCCESS, "Zm9vYg=="},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.sizetDst);
        char szText[16];
        size_t sizetLength = 99;
        EXPECT_EQ(OsMemBase64Encode(szText, c.sizetDst, &sizetLength, c.szData, strlen(c.szData), 0), c.eossts);
        EXPECT_STREQ(szText, c.szProduced);
        EXPECT_EQ(sizetLength, strlen(c.szProduced));
    }
}

// Base64 calls fail on a null buffer, a zero destination size, a null length slot or null input;
// the URL calls further down accept a null length slot.
TEST(Base64, MissingArgumentsFail)
{
    char szText[16];
    uint8_t au8Data[16];
    size_t sizetLength = 0;
    EXPECT_EQ(OsMemBase64Encode(nullptr, 16, &sizetLength, "a", 1, 0), OS_STS_FAIL);
    EXPECT_EQ(OsMemBase64Encode(szText, 0, &sizetLength, "a", 1, 0), OS_STS_FAIL);
    EXPECT_EQ(OsMemBase64Encode(szText, 16, nullptr, "a", 1, 0), OS_STS_FAIL);
    EXPECT_EQ(OsMemBase64Encode(szText, 16, &sizetLength, nullptr, 1, 0), OS_STS_FAIL);
    EXPECT_EQ(OsMemBase64Decode(nullptr, 16, &sizetLength, "Zg==", 4), OS_STS_FAIL);
    EXPECT_EQ(OsMemBase64Decode(au8Data, 0, &sizetLength, "Zg==", 4), OS_STS_FAIL);
    EXPECT_EQ(OsMemBase64Decode(au8Data, 16, nullptr, "Zg==", 4), OS_STS_FAIL);
    EXPECT_EQ(OsMemBase64Decode(au8Data, 16, &sizetLength, nullptr, 4), OS_STS_FAIL);
}

// Only ASCII letters and digits pass through; every other byte, even '-', '.', '_' and '~',
// becomes '%' plus two upper-case hex digits, so output can be three times the input. Each case is
// decoded back to check the round trip.
TEST(UrlCoding, EncodesAllButAsciiLettersAndDigits)
{
    struct Case {
        std::string szData;
        const char *szText;
    } acases[] = {
        {"", ""},
        {"azAZ09", "azAZ09"},
        {" ", "%20"},
        {"-._~", "%2D%2E%5F%7E"},
        {"a+b/c?", "a%2Bb%2Fc%3F"},
        {MemUtilTestBytes({0, 0x7F, 0x80, 0xFF}), "%00%7F%80%FF"},
        {"\xC3\xA9", "%C3%A9"},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szText);
        char szText[32];
        size_t sizetLength = 99;
        ASSERT_EQ(OsMemUrlEncode(szText, sizeof(szText), &sizetLength, c.szData.data(), c.szData.size()),
                  OS_STS_SUCCESS);
        EXPECT_STREQ(szText, c.szText);
        EXPECT_EQ(sizetLength, strlen(c.szText));

        char szBack[32];
        // sizetLength is reused for the decoded length, and the result is compared by length
        // because it may contain a zero.
        ASSERT_EQ(OsMemUrlDecode(szBack, sizeof(szBack), &sizetLength, szText, strlen(szText)), OS_STS_SUCCESS);
        EXPECT_EQ(std::string(szBack, sizetLength), c.szData);
    }
}

// A '%' is an escape only when two hex digits of either case follow; otherwise it is copied
// unchanged, and '+' is not turned into a space. In "%%41" the first '%' is followed by "%4", so
// it is kept and "%41" then decodes to 'A'.
TEST(UrlCoding, DecodesOnlyCompleteEscapes)
{
    struct Case {
        const char *szText;
        std::string szData;
    } acases[] = {
        {"%41%62", "Ab"},
        {"%2d%2D", "--"},
        {"a+b", "a+b"},
        {"%zz", "%zz"},
        {"%4g1", "%4g1"},
        {"%%41", "%A"},
        {"ab%4", "ab%4"},
        {"ab%", "ab%"},
        {"%00x", MemUtilTestBytes({0, 'x'})},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szText);
        char szData[16];
        size_t sizetLength = 99;
        ASSERT_EQ(OsMemUrlDecode(szData, sizeof(szData), &sizetLength, c.szText, strlen(c.szText)),
                  OS_STS_SUCCESS);
        EXPECT_EQ(std::string(szData, sizetLength), c.szData);
        // Output is terminated after the decoded bytes even when they include a zero, as in
        // "%00x".
        EXPECT_EQ(szData[sizetLength], '\0');
    }
}

// Lack of room reports OS_STS_NOMEMORY here, not the OS_STS_FAIL Base64 uses. "--" encodes to six
// characters, so seven bytes are needed; empty input still needs one byte for the terminator.
TEST(UrlCoding, DestinationTooSmall)
{
    char szText[16];
    EXPECT_EQ(OsMemUrlEncode(szText, 6, nullptr, "--", 2), OS_STS_NOMEMORY);
    EXPECT_EQ(OsMemUrlEncode(szText, 7, nullptr, "--", 2), OS_STS_SUCCESS);
    EXPECT_STREQ(szText, "%2D%2D");
    EXPECT_EQ(OsMemUrlEncode(szText, 0, nullptr, "", 0), OS_STS_NOMEMORY);

    // Decoding needs room for the terminator even without escapes.
    memset(szText, 'x', sizeof(szText));
    EXPECT_EQ(OsMemUrlDecode(szText, 3, nullptr, "abc", 3), OS_STS_NOMEMORY);
    EXPECT_EQ(OsMemUrlDecode(szText, 4, nullptr, "abc", 3), OS_STS_SUCCESS);
    EXPECT_STREQ(szText, "abc");
}

// The expected values match a one's-complement sum of 16-bit words read low byte first, folded,
// then complemented. Second row: 0x0100 + 0x03F2 + 0xF5F4 + 0xF7F6 = 0x1F2DC, folding gives
// 0xF2DD, complement 0x0D22. An odd last byte counts as low-order: 00 01 02 sums to 0x0102,
// complement 0xFEFD. Empty input is expected to give 0, not 0xFFFF.
TEST(Checksum, KnownAnswers)
{
    struct Case {
        const char *szName;
        std::string szData;
        uint16_t u16Sum;
    } acases[] = {
        {"empty", "", 0},
        {"sum of words 0xf2dd", MemUtilTestBytes({0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}), 0x0D22},
        {"odd last byte is low-order", MemUtilTestBytes({0x00, 0x01, 0x02}), 0xFEFD},
        {"single byte", MemUtilTestBytes({0x01}), 0xFFFE},
        {"carry folds in", MemUtilTestBytes({0xFF, 0xFF, 0x02, 0x00}), 0xFFFD},
        {"all ones", MemUtilTestBytes({0xFF, 0xFF}), 0x0000},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(OsMemChecksum(c.szData.data(), static_cast<int64_t>(c.szData.size())), c.u16Sum);
        // The same bytes at an odd address give the same sum.
        std::string szShifted = "x" + c.szData;
        EXPECT_EQ(OsMemChecksum(szShifted.data() + 1, static_cast<int64_t>(c.szData.size())), c.u16Sum);
    }
    // A null buffer or a negative length yields 0 rather than failing.
    EXPECT_EQ(OsMemChecksum(nullptr, 8), 0);
    EXPECT_EQ(OsMemChecksum("ab", -2), 0);
}

TEST(Checksum, StoredLittleEndianChecksumVerifiesToZero)
{
    // An IPv4 header with its checksum field cleared.
    std::string szHeader = MemUtilTestBytes({0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                  0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7});
    // The sum is stored low byte first at offsets 10 and 11, the order it was read in; the
    // expected bytes B8 61 mean u16Sum is 0x61B8. Summing the filled header then gives 0xFFFF,
    // whose complement is 0.
    uint16_t u16Sum = OsMemChecksum(szHeader.data(), static_cast<int64_t>(szHeader.size()));
    szHeader[10] = static_cast<char>(u16Sum & 0xFF);
    szHeader[11] = static_cast<char>(u16Sum >> 8);
    EXPECT_EQ(szHeader.substr(10, 2), MemUtilTestBytes({0xB8, 0x61}));
    EXPECT_EQ(OsMemChecksum(szHeader.data(), static_cast<int64_t>(szHeader.size())), 0);
}

// The expected values show byte values added one by one into the caller's 32-bit accumulator,
// returned folded to 16 bits without complement: three 0xFF bytes give 0x2FD, one more 0x03 gives
// 0x300, which also stays in u32Sum.
TEST(Checksum, SumBytesAccumulatesAndFoldsWithoutComplement)
{
    uint32_t u32Sum = 0;
    // The temporary string lives until the end of the full expression, so its data pointer stays
    // valid for the call.
    EXPECT_EQ(OsMemSumBytes(MemUtilTestBytes({0xFF, 0xFF, 0xFF}).data(), 3, &u32Sum), 0x02FD);
    EXPECT_EQ(OsMemSumBytes(MemUtilTestBytes({0x03}).data(), 1, &u32Sum), 0x0300);
    EXPECT_EQ(u32Sum, 0x0300u);

    struct Case {
        uint32_t u32Start;
        uint16_t u16Folded;
    } acases[] = {{0x00012345, 0x2346}, {0x0001FFFF, 0x0001}, {0xFFFFFFFF, 0xFFFF}};
    // Folding adds the high half into the low half until it fits: 0x00012345 gives 0x2346;
    // 0x0001FFFF gives 0x10000 and then 0x0001; 0xFFFFFFFF gives 0x1FFFE and then 0xFFFF. A null
    // buffer with zero length only folds.
    for (const Case &c : acases) {
        u32Sum = c.u32Start;
        EXPECT_EQ(OsMemSumBytes(nullptr, 0, &u32Sum), c.u16Folded) << std::hex << c.u32Start;
    }
}

// Each adjacent byte pair is swapped and an odd last byte copied unchanged, both into a separate
// buffer and in place.
TEST(ByteSwap16, SwapsPairsAndKeepsOddLastByte)
{
    struct Case {
        std::string szIn;
        std::string szOut;
    } acases[] = {
        {MemUtilTestBytes({1, 2, 3, 4}), MemUtilTestBytes({2, 1, 4, 3})},
        {MemUtilTestBytes({1, 2, 3}), MemUtilTestBytes({2, 1, 3})},
        {MemUtilTestBytes({9}), MemUtilTestBytes({9})},
    };
    for (const Case &c : acases) {
        std::string szCopy(c.szIn.size(), '\0');
        OsMemByteSwap16(szCopy.data(), c.szIn.data(), c.szIn.size());
        EXPECT_EQ(szCopy, c.szOut);
        std::string szInPlace = c.szIn;
        OsMemByteSwap16(szInPlace.data(), szInPlace.data(), szInPlace.size());
        EXPECT_EQ(szInPlace, c.szOut);
    }
}

// Bits are numbered from the top bit of byte 0, so bit 0 is 0x80 and bit 23 the lowest bit of byte
// 2. Any non-zero value sets the range (5 acts like 1), zero clears it, and bits outside stay:
// clearing bits 3 to 20 of 0xFF bytes leaves 0xE0, 0x00, 0x07.
TEST(Bits, SetBits)
{
    struct Case {
        uint64_t u64First;
        uint64_t u64Count;
        uint32_t u32Value;
        uint8_t u8Fill;
        std::vector<uint8_t> au8Expected;
    } acases[] = {
        {0, 1, 1, 0x00, {0x80, 0x00, 0x00}},
        {7, 1, 1, 0x00, {0x01, 0x00, 0x00}},
        {4, 8, 1, 0x00, {0x0F, 0xF0, 0x00}},
        {8, 16, 5, 0x00, {0x00, 0xFF, 0xFF}},
        {8, 8, 0, 0xFF, {0xFF, 0x00, 0xFF}},
        {3, 18, 0, 0xFF, {0xE0, 0x00, 0x07}},
        {23, 1, 1, 0x00, {0x00, 0x00, 0x01}},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(testing::Message() << c.u64First << "+" << c.u64Count);
        std::vector<uint8_t> au8(3, c.u8Fill);
        ASSERT_EQ(OsMemSetBits(au8.data(), au8.size(), c.u64First, c.u64Count, c.u32Value), OS_STS_SUCCESS);
        EXPECT_EQ(au8, c.au8Expected);
    }
}

// Source bits use the same numbering: 0xA5 0x3C is 10100101 00111100. Copying 8 bits from bit 4
// gives 01010011 = 0x53; writing 0xA5 at bit 3 splits it into 0x14 and 0xA0; source bit 14 is 0
// and bit 13 is 1, which decides the last two rows.
TEST(Bits, CpyBits)
{
    const std::vector<uint8_t> au8Src = {0xA5, 0x3C};
    struct Case {
        uint64_t u64DstFirst;
        uint64_t u64SrcFirst;
        uint64_t u64Count;
        std::vector<uint8_t> au8Expected;
    } acases[] = {
        {8, 0, 16, {0x00, 0xA5, 0x3C}},
        {0, 4, 8, {0x53, 0x00, 0x00}},
        {3, 0, 8, {0x14, 0xA0, 0x00}},
        {15, 15, 1, {0x00, 0x00, 0x00}},
        {23, 14, 1, {0x00, 0x00, 0x00}},
        {23, 13, 1, {0x00, 0x00, 0x01}},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(testing::Message() << c.u64DstFirst << "<-" << c.u64SrcFirst << "+" << c.u64Count);
        std::vector<uint8_t> au8Dst(3, 0);
        ASSERT_EQ(OsMemCpyBits(au8Dst.data(), au8Dst.size(), c.u64DstFirst, au8Src.data(), au8Src.size(),
                               c.u64SrcFirst, c.u64Count),
                  OS_STS_SUCCESS);
        EXPECT_EQ(au8Dst, c.au8Expected);
    }
}

// A range must count at least one bit and lie wholly inside size times 8 bits. Rows cover a zero
// count, a zero size, one bit too many, a start at the end, and sums such as UINT64_MAX + 2 that
// wrap, which must fail even when the stated size is UINT64_MAX.
TEST(Bits, RangesBeyondTheBufferFailWithoutWriting)
{
    struct Case {
        uint64_t u64Size;
        uint64_t u64First;
        uint64_t u64Count;
    } acases[] = {
        {2, 0, 0},
        {0, 0, 1},
        {2, 0, 17},
        {2, 16, 1},
        {2, 9, 8},
        {2, UINT64_MAX, 2},
        {2, 2, UINT64_MAX},
        {UINT64_MAX, UINT64_MAX - 1, 4},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(testing::Message() << c.u64Size << " " << c.u64First << "+" << c.u64Count);
        uint8_t au8[2] = {0x11, 0x22};
        uint8_t au8Other[2] = {0x33, 0x44};
        // The bad range is tried as the target of both calls and as the source of the copy, and no
        // buffer may change.
        EXPECT_EQ(OsMemSetBits(au8, c.u64Size, c.u64First, c.u64Count, 1), OS_STS_FAIL);
        EXPECT_EQ(OsMemCpyBits(au8, c.u64Size, c.u64First, au8Other, 2, 0, c.u64Count), OS_STS_FAIL);
        EXPECT_EQ(OsMemCpyBits(au8Other, 2, 0, au8, c.u64Size, c.u64First, c.u64Count), OS_STS_FAIL);
        EXPECT_EQ(au8[0], 0x11);
        EXPECT_EQ(au8[1], 0x22);
        EXPECT_EQ(au8Other[0], 0x33);
    }
    EXPECT_EQ(OsMemSetBits(nullptr, 2, 0, 1, 1), OS_STS_FAIL);
    uint8_t u8 = 0;
    EXPECT_EQ(OsMemCpyBits(&u8, 1, 0, nullptr, 1, 0, 1), OS_STS_FAIL);
}

// Returns the offset from the data start of the first match that begins at or after nStart and
// ends at or before nEnd, else -1. "cut by end" fails because "Zabc" sits at offsets 8 to 11 and
// so ends at 12, past 11.
TEST(Find, Positions)
{
    const std::string szData = "abcabcXYZabc";
    struct Case {
        const char *szName;
        int64_t nStart;
        int64_t nEnd;
        std::string szPattern;
        int64_t nExpected;
    } acases[] = {
        {"at start", 0, 12, "abc", 0},
        {"after start", 1, 12, "abc", 3},
        {"in the middle", 0, 12, "XYZ", 6},
        {"at the end", 7, 12, "abc", 9},
        {"must end before end", 0, 11, "abc", 0},
        {"cut by end", 4, 11, "Zabc", -1},
        {"missing", 0, 12, "abd", -1},
        {"empty pattern", 0, 12, "", -1},
        {"negative start", -1, 12, "abc", -1},
        {"start at end", 12, 12, "c", -1},
        {"pattern longer than range", 10, 12, "abc", -1},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(OsMemFind(szData.data(), c.nStart, c.nEnd, c.szPattern.data(),
                            static_cast<int64_t>(c.szPattern.size())),
                  c.nExpected);
    }
    // A null data or pattern pointer also gives -1.
    EXPECT_EQ(OsMemFind(nullptr, 0, 12, "abc", 3), -1);
    EXPECT_EQ(OsMemFind(szData.data(), 0, 12, nullptr, 3), -1);
}

// A list is zero-terminated strings plus one more zero. Packing puts a key byte first, makes the
// list a zero-free text of the same length, and adds two zeros, so the buffer needs the list size
// plus 2. The key is expected to be the smallest non-zero value absent from the list: "\x01x"
// forces 2, and bytes 1, 2, 3 force 4. Unpacking returns the list length and restores its bytes.
TEST(MultiString, PackedListHasNoInnerZeroAndUnpacksBack)
{
    struct Case {
        const char *szName;
        std::string szList;
        uint8_t u8Key;
    } acases[] = {
        {"two strings", std::string("ab\0cd\0\0", 7), 1},
        {"key skips the first byte", std::string("\x01x\0\0", 4), 2},
        {"key skips every used byte", std::string("\x02\x01\0\x03\0\0", 6), 4},
        {"one string", std::string("hello\0\0", 7), 1},
        {"empty list", std::string("\0\0", 2), 1},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szName);
        size_t sizetList = c.szList.size();
        std::vector<char> achBuffer(c.szList.begin(), c.szList.end());
        // The two spare bytes start as 'x' so the checks below prove both trailing zeros are
        // written.
        achBuffer.resize(sizetList + 2, 'x');
        ASSERT_EQ(OsMemMultiStringPack(achBuffer.data(), achBuffer.size()), OS_STS_SUCCESS);
        EXPECT_EQ(static_cast<uint8_t>(achBuffer[0]), c.u8Key);
        EXPECT_EQ(strlen(achBuffer.data()), sizetList);
        EXPECT_EQ(achBuffer[sizetList], '\0');
        EXPECT_EQ(achBuffer[sizetList + 1], '\0');

        EXPECT_EQ(OsMemMultiStringUnpack(achBuffer.data()), sizetList);
        EXPECT_EQ(std::string(achBuffer.data(), sizetList), c.szList);
    }
}

// "ab\0\0" in five bytes has one spare byte, not two, so packing refuses and leaves the buffer as
// it was; a buffer with no zero at all also reports no room.
TEST(MultiString, PackFailsWithoutRoomOrFreeKey)
{
    std::vector<char> achTight = {'a', 'b', '\0', '\0', 'x'};
    EXPECT_EQ(OsMemMultiStringPack(achTight.data(), achTight.size()), OS_STS_NOMEMORY);
    EXPECT_EQ(std::string(achTight.data(), achTight.size()), std::string("ab\0\0x", 5));

    std::vector<char> achUnterminated(8, 'a');
    EXPECT_EQ(OsMemMultiStringPack(achUnterminated.data(), achUnterminated.size()), OS_STS_NOMEMORY);

    // Every non-zero byte value in use leaves no key.
    std::vector<char> achFull;
    for (int l = 1; l < 256; ++l) {
        achFull.push_back(static_cast<char>(l));
    }
    achFull.insert(achFull.end(), {'\0', '\0', '\0', '\0'});
    std::vector<char> achBefore = achFull;
    // With all 255 non-zero values present no key exists, so the call fails without writing; a
    // null buffer is reported as a bad argument instead.
    EXPECT_EQ(OsMemMultiStringPack(achFull.data(), achFull.size()), OS_STS_FAIL);
    EXPECT_EQ(achFull, achBefore);
    EXPECT_EQ(OsMemMultiStringPack(nullptr, 8), OS_STS_BADARG);
}

// A key followed directly by a zero unpacks to length 1, with zeros written at offsets 0 and 1 and
// later bytes left alone.
TEST(MultiString, KeyAloneUnpacksToEmptyList)
{
    char achBuffer[4] = {'\x05', '\0', 'y', 'y'};
    EXPECT_EQ(OsMemMultiStringUnpack(achBuffer), 1u);
    EXPECT_EQ(achBuffer[0], '\0');
    EXPECT_EQ(achBuffer[1], '\0');
    EXPECT_EQ(achBuffer[2], 'y');
}

// Tells whether the mapping containing the address has exactly the given permission field, e.g.
// "---p" for private memory with no read, write or execute access. Each maps line starts with hex
// start and end addresses, then the permissions; an address in no mapping gives false.
bool IsMappedWith(void *a_pvAddress, const std::string &a_szPerms)
{
    std::ifstream maps("/proc/self/maps");
    auto u64Address = reinterpret_cast<uintptr_t>(a_pvAddress);
    std::string szLine;
    while (std::getline(maps, szLine)) {
        uintptr_t uStart = 0;
        uintptr_t uEnd = 0;
        char szPerms[8] = {};
        if (sscanf(szLine.c_str(), "%lx-%lx %4s", &uStart, &uEnd, szPerms) == 3 && u64Address >= uStart &&
            u64Address < uEnd) {
            return a_szPerms == szPerms;
        }
    }
    return false;
}

// A zero size yields null. A 64 MiB reservation must be inaccessible from its first to its last
// byte; after release the first byte must no longer lie in such a mapping, and releasing null must
// be harmless.
TEST(Reserve, ReservesInaccessibleSpaceUntilRelease)
{
    EXPECT_EQ(OsMemReserve(0), nullptr);
    void *pv = OsMemReserve(64ull << 20);
    ASSERT_NE(pv, nullptr);
    EXPECT_TRUE(IsMappedWith(pv, "---p"));
    EXPECT_TRUE(IsMappedWith(static_cast<char *>(pv) + (64ull << 20) - 1, "---p"));
    OsMemRelease(pv);
    EXPECT_FALSE(IsMappedWith(pv, "---p"));
    OsMemRelease(nullptr);
}

// Sends OsMemDspBits output through the global g_poslog into a per-test file so tests can read it
// back. The log is created after the base setup and destroyed before the base teardown.
class DspBitsTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        g_poslog = new COsLog("dspbits", PathOf("dspbits.log").c_str(), 0, nullptr);
    }

    void TearDown() override
    {
        // Resetting the pointer leaves no dangling global once the log is gone.
        delete g_poslog;
        g_poslog = nullptr;
        OsTestEnv::TearDown();
    }

    // The texts of the "dspbits>>> " lines, in order.
    std::vector<std::string> Lines()
    {
        std::vector<std::string> aszLines;
        // The whole file is read on each call, so lines from earlier calls in the same test come
        // back again.
        std::ifstream file(PathOf("dspbits.log"));
        std::string szLine;
        while (std::getline(file, szLine)) {
            size_t sizetAt = szLine.find("dspbits>>> ");
            if (sizetAt != std::string::npos) {
                // 11 is the marker's length, so the text starts right after it; a trailing
                // carriage return is dropped so expected texts need none.
                std::string szText = szLine.substr(sizetAt + 11);
                if (!szText.empty() && szText.back() == '\r') {
                    szText.pop_back();
                }
                aszLines.push_back(szText);
            }
        }
        return aszLines;
    }
};

// The last argument asks for a ruler, and count 0 shows every bit. For 16 bits the ruler is a tens
// row and a units row of bit indexes, then a row of '~', then the bits, most significant first:
// 0xA5 is 10100101.
TEST_F(DspBitsTest, RulersAndBits)
{
    const uint8_t au8[2] = {0xA5, 0x0F};
    ASSERT_EQ(OsMemDspBits(au8, sizeof(au8), 0, 0, 1), OS_STS_SUCCESS);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"00000000 00111111 ", "01234567 89012345 ",
                                                 "~~~~~~~~ ~~~~~~~~ ", "10100101 00001111 "}));
}

// First bit 4 and count 9 show bits 4 to 12: 0101 from 0xA5 and 00001 from 0x0F. Groups of eight
// count from the first shown bit, not from byte boundaries, and no space follows the short last
// group.
TEST_F(DspBitsTest, RangeWithoutRuler)
{
    const uint8_t au8[2] = {0xA5, 0x0F};
    ASSERT_EQ(OsMemDspBits(au8, sizeof(au8), 4, 9, 0), OS_STS_SUCCESS);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"01010000 1"}));
}

// Ruler rows follow the digits of the count, not the highest index: 9 needs units only (3 lines),
// 10 and 99 add tens (4), 100 adds hundreds (5). The bit row has one space per full group, e.g. 99
// + 12 = 111. Lines rereads the whole log, so sizetSeen subtracts earlier rounds.
TEST_F(DspBitsTest, RulerLinesDependOnTheCount)
{
    const std::vector<uint8_t> au8(13, 0xFF);
    struct Case {
        uint64_t u64Count;
        size_t sizetLines;
    } acases[] = {{9, 3}, {10, 4}, {99, 4}, {100, 5}};
    size_t sizetSeen = 0;
    for (const Case &c : acases) {
        SCOPED_TRACE(c.u64Count);
        ASSERT_EQ(OsMemDspBits(au8.data(), au8.size(), 0, c.u64Count, 1), OS_STS_SUCCESS);
        std::vector<std::string> aszLines = Lines();
        ASSERT_EQ(aszLines.size() - sizetSeen, c.sizetLines);
        sizetSeen = aszLines.size();
        EXPECT_EQ(aszLines.back().size(), c.u64Count + c.u64Count / 8);
    }
}

// Count 0 shows all 104 bits of 13 bytes, so a hundreds row appears; its last 16 digits cover bits
// 88 to 103, where only 100 to 103 have hundreds digit 1.
TEST_F(DspBitsTest, CountZeroShowsEveryBitWithHundreds)
{
    const std::vector<uint8_t> au8(13, 0xFF);
    ASSERT_EQ(OsMemDspBits(au8.data(), au8.size(), 0, 0, 1), OS_STS_SUCCESS);
    std::vector<std::string> aszLines = Lines();
    ASSERT_EQ(aszLines.size(), 5u);
    EXPECT_EQ(aszLines[0].substr(aszLines[0].size() - 18), "00000000 00001111 ");
    std::string szBits;
    for (int l = 0; l < 13; ++l) {
        szBits += "11111111 ";
    }
    EXPECT_EQ(aszLines[4], szBits);
}

// Bits 10 to 16 run past the 16 available, and start 16 is past the last bit even with count 0;
// null or empty buffers also fail, and none may write a log line.
TEST_F(DspBitsTest, BadRangeFails)
{
    const uint8_t au8[2] = {0xA5, 0x0F};
    EXPECT_EQ(OsMemDspBits(au8, sizeof(au8), 10, 7, 0), OS_STS_FAIL);
    EXPECT_EQ(OsMemDspBits(au8, sizeof(au8), 16, 0, 0), OS_STS_FAIL);
    EXPECT_EQ(OsMemDspBits(nullptr, 2, 0, 0, 0), OS_STS_FAIL);
    EXPECT_EQ(OsMemDspBits(au8, 0, 0, 0, 0), OS_STS_FAIL);
    EXPECT_TRUE(Lines().empty());
}

} // namespace
