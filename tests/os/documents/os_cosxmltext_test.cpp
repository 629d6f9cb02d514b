/*
 * These tests cover the XML text helpers: tag-value reads (narrow and UTF-16, into a separate
 * buffer or in place), tag-value replacement, the task-head number readers and the 32-bit strtol
 * behind them, list-item search, containment checks, and value escaping. Most tests drive a table
 * of cases through one call. Each case checks the return value and the buffer left behind, and
 * often the log texts through the XmlTestEnv helpers NewLogTexts, Logged and AnyLogged. The escape
 * test loads documents into COsXml to show that an escaped value reads back unchanged through the
 * node parser and through the tag getter.
 */
#include "os_cosxmltext.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "os_cosxml.h"
#include "os_cosxml_testenv.h"

namespace {

using XmlTextTest = XmlTestEnv;

} // namespace

// In these cases the CDATA wrapper is removed only when blCdata is set. An unclosed CDATA is
// returned verbatim. The first end tag ends the value, so a nested tag of the same name cuts the
// value at the inner close ("nested <v>inner"). An end tag placed before the begin tag finds
// nothing.
TEST_F(XmlTextTest, TagValueIntoSeparateBuffer)
{
    struct Case {
        const char *szXml;
        const char *szTag;
        // Size of the output buffer, counting the terminator: "1234567" fits in 8, but "12345678"
        // needs 9, so that case fails, logs an overflow and leaves the value empty.
        size_t sizetValue;
        bool blCdata;
        bool blResult;
        const char *szValue;
        bool blOverflow;
    };
    const Case acase[] = {
        {"<r><b>x</b><b>y</b></r>", "b", 64, false, true, "x", false},
        {"<r><b>x</b></r>", "c", 64, false, false, "", false},
        {"<v><![CDATA[a<b>]]></v>", "v", 64, true, true, "a<b>", false},
        {"<v><![CDATA[a<b>]]></v>", "v", 64, false, true, "<![CDATA[a<b>]]>", false},
        {"<v><![CDATA[]]></v>", "v", 64, true, true, "", false},
        {"<v><![CDATA[ab</v>", "v", 64, true, true, "<![CDATA[ab", false},
        {"<v><![CDATA[</v>", "v", 64, true, true, "<![CDATA[", false},
        {"<v></v>", "v", 64, false, true, "", false},
        {"<v>1234567</v>", "v", 8, false, true, "1234567", false},
        {"<v>12345678</v>", "v", 8, false, false, "", true},
        {"<v><![CDATA[1234567]]></v>", "v", 8, true, true, "1234567", false},
        {"</v>x<v>", "v", 64, false, false, "", false},
        {"<v>nested <v>inner</v> rest</v>", "v", 64, false, true, "nested <v>inner", false},
    };
    for (const Case &c : acase) {
        std::string szBegin = std::string("<") + c.szTag + ">";
        std::string szEnd = std::string("</") + c.szTag + ">";
        char szValue[64];
        // Filling with 'z' exposes a call that leaves the buffer unterminated, and it shows that
        // failures still write an empty string.
        memset(szValue, 'z', sizeof(szValue));
        // Renewed per case, so the overflow check below reflects this call alone.
        NewLogTexts();
        EXPECT_EQ(OsXmlGetTagValue(c.szXml, szBegin.c_str(), szEnd.c_str(), szValue, c.sizetValue, c.blCdata),
                  c.blResult)
            << c.szXml;
        EXPECT_STREQ(szValue, c.szValue) << c.szXml;
        // The overflow message holds the begin tag and the whole document. Only the one oversized
        // case expects it.
        EXPECT_EQ(Logged("data overflow: " + szBegin + " " + c.szXml), c.blOverflow) << c.szXml;
    }
}

// Here the source and destination share one buffer. A size of 0 is accepted in this mode, unlike
// with a separate buffer. CDATA is unwrapped even with the flag false. An empty value ("<v></v>")
// returns false here, while the separate-buffer read returns true.
TEST_F(XmlTextTest, TagValueInPlace)
{
    struct Case {
        const char *szXml;
        size_t sizetText;
        bool blResult;
        const char *szText;
    };
    const Case acase[] = {
        {"<r><v>value</v></r>", 0, true, "value"},
        {"<r><v><![CDATA[<x>]]></v></r>", 0, true, "<x>"},
        {"<r><v></v></r>", 0, false, ""},
        {"<r><w>value</w></r>", 0, false, ""},
        {"<v>12345</v>", 6, true, "12345"},
        {"<v>123456</v>", 6, false, ""},
    };
    for (const Case &c : acase) {
        char szText[64];
        // Copied first because the call overwrites the document with the value.
        strcpy(szText, c.szXml);
        EXPECT_EQ(OsXmlGetTagValue(szText, "<v>", "</v>", szText, c.sizetText, false), c.blResult) << c.szXml;
        EXPECT_STREQ(szText, c.szText) << c.szXml;
    }
}

// With a separate buffer, a size of 0 is refused and logged instead of being treated as unbounded.
// A null document is refused too.
TEST_F(XmlTextTest, TagValueRefusesUnboundedSeparateBuffer)
{
    char szValue[8] = "keep";
    EXPECT_FALSE(OsXmlGetTagValue("<v>x</v>", "<v>", "</v>", szValue, 0, false));
    EXPECT_TRUE(Logged("a_sizetValue is 0...<v>"));
    EXPECT_FALSE(OsXmlGetTagValue(nullptr, "<v>", "</v>", szValue, sizeof(szValue), false));
}

TEST_F(XmlTextTest, TagValueOverflowWithoutALog)
{
    // The services read their arguments document before any log exists.
    COsLog *poslog = g_poslog;
    // With the global log pointer cleared, the overflow path must still fail and empty the value
    // without touching a log. The pointer is restored before AnyLogged checks that nothing was
    // written.
    g_poslog = nullptr;
    char szValue[4];
    EXPECT_FALSE(OsXmlGetTagValue("<v>toolong</v>", "<v>", "</v>", szValue, sizeof(szValue), false));
    EXPECT_STREQ(szValue, "");
    g_poslog = poslog;
    EXPECT_FALSE(AnyLogged());
}

TEST_F(XmlTextTest, WideTagValue)
{
    char16_t wszValue[8];
    // Sizes here count char16_t units: 8 units hold at most 7 characters plus the terminator.
    EXPECT_TRUE(OsXmlGetTagValueW(u"<a><v>x\u00e9</v></a>", u"<v>", u"</v>", wszValue, 8, false));
    EXPECT_EQ(std::u16string(wszValue), u"x\u00e9");
    // Unlike the narrow read, a missing tag is success with an empty value.
    EXPECT_TRUE(OsXmlGetTagValueW(u"<a></a>", u"<v>", u"</v>", wszValue, 8, false)) << "missing: true, empty";
    EXPECT_EQ(std::u16string(wszValue), u"");
    EXPECT_TRUE(OsXmlGetTagValueW(u"<v><![CDATA[<q>]]></v>", u"<v>", u"</v>", wszValue, 8, true));
    EXPECT_EQ(std::u16string(wszValue), u"<q>");
    NewLogTexts();
    // Nine characters do not fit in 8 units. The logged message converts both the tag and the
    // document to UTF-8.
    EXPECT_FALSE(OsXmlGetTagValueW(u"<v>\u00e912345678</v>", u"<v>", u"</v>", wszValue, 8, false));
    EXPECT_EQ(std::u16string(wszValue), u"");
    EXPECT_TRUE(Logged("data overflow: <v> <v>\u00e912345678</v>")) << "both texts as UTF-8";

    char16_t wszText[] = u"<r><v><![CDATA[in]]></v></r>";
    // In-place wide read: CDATA is stripped with the flag false, and an empty value is success,
    // both unlike the narrow in-place case.
    EXPECT_TRUE(OsXmlGetTagValueW(wszText, u"<v>", u"</v>", wszText, 0, false));
    EXPECT_EQ(std::u16string(wszText), u"in");
    char16_t wszEmpty[] = u"<r><v></v></r>";
    EXPECT_TRUE(OsXmlGetTagValueW(wszEmpty, u"<v>", u"</v>", wszEmpty, 0, false));
    EXPECT_EQ(std::u16string(wszEmpty), u"");
}

// Only the first matching tag is rewritten, and a CDATA value is replaced whole. sizetXml is the
// buffer capacity. "<r><v>old</v></r>" is 17 characters, and with "longer" it would need 20 plus
// the terminator, so capacity 20 is refused. A current value of 1020 characters is refused even
// with 2048 bytes, while one of 1016 is replaced. Every refusal leaves the text unchanged.
TEST_F(XmlTextTest, SetTagValue)
{
    struct Case {
        std::string szXml;
        size_t sizetXml;
        std::string szValue;
        bool blResult;
        std::string szAfter;
    };
    std::string szLong(1020, 'x');
    const Case acase[] = {
        {"<r><v>old</v><v>second</v></r>", 64, "new", true, "<r><v>new</v><v>second</v></r>"},
        {"<r><v><![CDATA[a<b]]></v></r>", 64, "", true, "<r><v></v></r>"},
        {"<r><w>old</w></r>", 64, "new", false, "<r><w>old</w></r>"},
        {"<r><v>old</v></r>", 20, "longer", false, "<r><v>old</v></r>"},
        {"<r><v>old</v></r>", 64, szLong, false, "<r><v>old</v></r>"},
        {"<r><v>" + szLong + "</v></r>", 2048, "short", false, "<r><v>" + szLong + "</v></r>"},
        {"<r><v>" + std::string(1016, 'y') + "</v></r>", 2048, "s", true, "<r><v>s</v></r>"},
    };
    for (const Case &c : acase) {
        std::string szBuffer = c.szXml;
        // Pads with NULs up to the capacity. When the capacity is smaller than the text, it pads
        // to one byte past the text instead, so the buffer stays terminated while the call is told
        // less room than it has.
        szBuffer.resize(c.sizetXml > szBuffer.size() ? c.sizetXml : szBuffer.size() + 1, '\0');
        EXPECT_EQ(OsXmlSetTagValue(szBuffer.data(), c.sizetXml, "<v>", "</v>", c.szValue.c_str()), c.blResult)
            << c.szXml.substr(0, 40);
        EXPECT_EQ(std::string(szBuffer.c_str()), c.szAfter) << c.szXml.substr(0, 40);
    }
}

TEST_F(XmlTextTest, TaskHeads)
{
    // The three attributes are 20-digit, zero-padded decimal numbers.
    const char *szTask = "<task bytes='00000000000000000136' id='00000000000000000042' reply='00000000000000000007'>";
    uint64_t u64 = 0;
    EXPECT_TRUE(OsXmlTaskGetId(szTask, &u64));
    EXPECT_EQ(u64, 42u);
    EXPECT_TRUE(OsXmlTaskGetReply(szTask, &u64));
    EXPECT_EQ(u64, 7u);
    EXPECT_TRUE(OsXmlTaskGetBytes(szTask, &u64));
    EXPECT_EQ(u64, 136u);

    struct Case {
        std::string szXml;
        // One of the three task-head readers, so a single table can cover all of them.
        bool (*pfn)(const char *, uint64_t *);
        bool blResult;
        uint64_t u64Value;
        const char *szMessage;
    };
    // Puts the id attribute after 250 spaces. The readers don't find it there, and they log
    // nothing.
    std::string szFar = "<task " + std::string(250, ' ') + "id='5'>";
    const Case acase[] = {
        {"<task id='99999999999999999999'>", OsXmlTaskGetId, true, INT32_MAX, nullptr},
        {"<task id='-5'>", OsXmlTaskGetId, true, static_cast<uint64_t>(-5), nullptr},
        {"<task id='12", OsXmlTaskGetId, true, 12, nullptr},
        {"<task bytes='12", OsXmlTaskGetBytes, false, 0, nullptr},
        {"<task reply=''>", OsXmlTaskGetReply, true, 0, nullptr},
        {"<task bytes='1'>", OsXmlTaskGetId, false, 0, nullptr},
        {szFar, OsXmlTaskGetId, false, 0, nullptr},
        {" <task id='1'>", OsXmlTaskGetId, false, 0, "not an XML task"},
        {"<tasks id='1'>", OsXmlTaskGetId, false, 0, "not an XML task"},
        {"<task", OsXmlTaskGetId, false, 0, "not an XML task"},
    };
    for (const Case &c : acase) {
        uint64_t u64Value = 0;
        NewLogTexts();
        EXPECT_EQ(c.pfn(c.szXml.c_str(), &u64Value), c.blResult) << c.szXml;
        EXPECT_EQ(u64Value, c.u64Value) << c.szXml;
        if (c.szMessage != nullptr) {
            EXPECT_TRUE(Logged(c.szMessage)) << c.szXml;
        } else {
            EXPECT_FALSE(AnyLogged()) << c.szXml;
        }
    }
    // Null arguments fail and name the offending parameter in the log.
    EXPECT_FALSE(OsXmlTaskGetId(nullptr, &u64));
    EXPECT_TRUE(Logged("a_szXml is null"));
    EXPECT_FALSE(OsXmlTaskGetBytes(szTask, nullptr));
    EXPECT_TRUE(Logged("a_pu64Bytes is null"));
}

// The end pointer includes skipped leading spaces and every digit, even when the value saturates
// ("-99999999999999999999" uses 21 characters). With no digits, including a lone sign or empty
// text, it stays at the start and the value is 0.
TEST_F(XmlTextTest, StrtolReadsLikeTheCLibraryIn32Bits)
{
    struct Case {
        const char *szText;
        int32_t lValue;
        size_t sizetUsed;
    };
    const Case acase[] = {
        {"42'", 42, 2},         {"  -17x", -17, 5},     {"+8", 8, 2},
        {"2147483647", INT32_MAX, 10}, {"2147483648", INT32_MAX, 10}, {"-2147483648", INT32_MIN, 11},
        {"-99999999999999999999", INT32_MIN, 21}, {"x1", 0, 0}, {"-", 0, 0}, {"", 0, 0},
    };
    for (const Case &c : acase) {
        const char *pszEnd = nullptr;
        EXPECT_EQ(OsXmlStrtol32(c.szText, &pszEnd), c.lValue) << c.szText;
        EXPECT_EQ(static_cast<size_t>(pszEnd - c.szText), c.sizetUsed) << c.szText;
    }
}

TEST_F(XmlTextTest, ListFindSpansTheItemLine)
{
    const char *szXml = "<devicelist>\r\n"
                        "\t<device>\r\n\t\t<model>a1</model>\r\n\t</device>\r\n"
                        "\t<device>\r\n\t\t<model><![CDATA[b2]]></model>\r\n\t\t<serial>7</serial>\r\n\t</device>\r\n"
                        "\t<device>\r\n\t\t<model>b</model>\r\n\t</device>\r\n"
                        "</devicelist>";
    struct Case {
        const char *szKey;
        const char *szKeyValue;
        const char *szRequired;
        EOSSTS eossts;
        std::string szSpan;
    };
    // Key values are compared after CDATA is unwrapped and must match whole, so "b" does not match
    // "b2". A required tag must be present in the same item: the "a1" device has no serial, so it
    // gives NOMORE. An empty key value matches nothing.
    const Case acase[] = {
        {"model", "b2", nullptr, OS_STS_SUCCESS,
         "\t<device>\r\n\t\t<model><![CDATA[b2]]></model>\r\n\t\t<serial>7</serial>\r\n\t</device>\r\n"},
        {"model", "b", nullptr, OS_STS_SUCCESS, "\t<device>\r\n\t\t<model>b</model>\r\n\t</device>\r\n"},
        {nullptr, nullptr, "serial", OS_STS_SUCCESS,
         "\t<device>\r\n\t\t<model><![CDATA[b2]]></model>\r\n\t\t<serial>7</serial>\r\n\t</device>\r\n"},
        {"model", "a1", "serial", OS_STS_NOMORE, ""},
        {"model", "c3", nullptr, OS_STS_NOMORE, ""},
        {"model", "", nullptr, OS_STS_NOMORE, ""},
    };
    for (const Case &c : acase) {
        const char *pszFound = nullptr;
        size_t sizetFound = 0;
        EXPECT_EQ(OsXmlListFind(&pszFound, &sizetFound, szXml, "devicelist", "device", c.szKey, c.szKeyValue,
                                c.szRequired),
                  c.eossts)
            << (c.szKeyValue ? c.szKeyValue : "required");
        if (c.eossts == OS_STS_SUCCESS) {
            // The result is a pointer and length into szXml. The span runs from the item line's
            // leading tab through its CRLF.
            EXPECT_EQ(std::string(pszFound, sizetFound), c.szSpan);
        }
    }
}

TEST_F(XmlTextTest, ListFindLineEndsAndMalformedLists)
{
    struct Case {
        const char *szXml;
        EOSSTS eossts;
        const char *szSpan;
    };
    // Trailing spaces and a single "\n" belong to the span. With "\r\r\n" only the first "\r" is
    // kept, and leading blanks before the item are included. An item not closed before the list
    // end, an unclosed list, or an end tag before the list all FAIL. An item outside the list, or
    // a key outside the item, gives NOMORE.
    const Case acase[] = {
        {"<l><i><k>1</k></i>  \n<x/></l>", OS_STS_SUCCESS, "<i><k>1</k></i>  \n"},
        {"<l> \t<i><k>1</k></i>\r\r\n</l>", OS_STS_SUCCESS, " \t<i><k>1</k></i>\r"},
        {"<l><i><k>2</k></i><i><k>1</k></i></l>", OS_STS_SUCCESS, "<i><k>1</k></i>"},
        {"<l><i><k>1</k></l>", OS_STS_FAIL, nullptr},
        {"<l><i><k>1</k></i>", OS_STS_FAIL, nullptr},
        {"</l><l><i><k>1</k></i>", OS_STS_FAIL, nullptr},
        {"<l></l><i><k>1</k></i>", OS_STS_NOMORE, nullptr},
        {"<l><i></i><k>1</k></l>", OS_STS_NOMORE, nullptr},
    };
    SetDebug(true);
    for (const Case &c : acase) {
        const char *pszFound = nullptr;
        size_t sizetFound = 0;
        EXPECT_EQ(OsXmlListFind(&pszFound, &sizetFound, c.szXml, "l", "i", "k", "1", nullptr), c.eossts) << c.szXml;
        if (c.szSpan != nullptr) {
            EXPECT_EQ(std::string(pszFound, sizetFound), c.szSpan) << c.szXml;
        }
    }
    NewLogTexts();
    const char *pszFound = nullptr;
    size_t sizetFound = 0;
    // An unclosed item and a missing list are each logged with the tag concerned.
    EXPECT_EQ(OsXmlListFind(&pszFound, &sizetFound, "<l><i></l>", "l", "i", nullptr, nullptr, nullptr), OS_STS_FAIL);
    EXPECT_TRUE(Logged("No matching end tag found: </i>"));
    EXPECT_EQ(OsXmlListFind(&pszFound, &sizetFound, "<i></i>", "l", "i", nullptr, nullptr, nullptr), OS_STS_FAIL);
    EXPECT_TRUE(Logged("List tag not found: l"));
    // A name whose tag would be cut is refused rather than matched cut.
    std::string szName(61, 'n');
    // A 61-character name is refused with a log.
    EXPECT_EQ(OsXmlListFind(&pszFound, &sizetFound, "<l></l>", "l", szName.c_str(), nullptr, nullptr, nullptr),
              OS_STS_FAIL);
    EXPECT_TRUE(Logged("tag name too long...<" + szName + ">"));
}

TEST_F(XmlTextTest, ContainsWithinALength)
{
    struct Case {
        const char *szFirst;
        const char *szSecond;
        int32_t lLength;
        bool blFirst;
        bool blBoth;
    };
    // -1 searches the whole of "<a><b>". A length of 6 covers both tags, but 5 cuts the last '>'
    // of "<b>", so only the first tag is found.
    const Case acase[] = {
        {"<a>", "<b>", -1, true, true},
        {"<a>", "<b>", 6, true, true},
        {"<a>", "<b>", 5, true, false},
        {"<a>", "<c>", -1, true, false},
        {"<c>", "<a>", -1, false, false},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(OsXmlContains("<a><b>", c.szFirst, c.lLength), c.blFirst) << c.szFirst << c.lLength;
        EXPECT_EQ(OsXmlContainsBoth("<a><b>", c.szFirst, c.szSecond, c.lLength), c.blBoth) << c.szSecond << c.lLength;
    }
}

TEST_F(XmlTextTest, EscapedValuesReadBackTheSameThroughTheParserAndTheTagGetter)
{
    const char *const aszValue[] = {
        "plain name", "a&b", "x<y>z", "]]>", "a]]><v>evil</v><![CDATA[", "&amp; stays &amp;", "</v><w>", "",
    };
    for (const char *szValue : aszValue) {
        char szEscaped[256];
        ASSERT_TRUE(OsXmlValueEscape(szEscaped, sizeof(szEscaped), szValue)) << szValue;
        // The escaped text has no angle brackets, so it can neither end the CDATA section nor open
        // a tag.
        EXPECT_EQ(strpbrk(szEscaped, "<>"), nullptr) << szValue;
        std::string szDoc = std::string("<d><v><![CDATA[") + szEscaped + "]]></v><w>" + szEscaped + "</w></d>";

        COsXml osxml;
        ASSERT_EQ(osxml.DocumentLoad(szDoc.c_str()), OS_STS_SUCCESS) << szDoc;
        ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
        char szData[256] = "";
        ASSERT_EQ(osxml.NodeGetData(szData, sizeof(szData), false), OS_STS_SUCCESS);
        // Unescape runs in place, with the destination as its source.
        OsXmlValueUnescape(szData, sizeof(szData), szData);
        EXPECT_STREQ(szData, szValue) << szDoc;
        ASSERT_EQ(osxml.NodeNext(), OS_STS_SUCCESS);
        // Exactly two child nodes: values containing "]]>" or tag text add no sibling.
        EXPECT_EQ(osxml.NodeNext(), OS_STS_NOMORE) << szDoc;

        char szTag[256] = "";
        OsXmlGetTagValue(szDoc.c_str(), "<w>", "</w>", szTag, sizeof(szTag), false);
        OsXmlValueUnescape(szTag, sizeof(szTag), szTag);
        EXPECT_STREQ(szTag, szValue) << szDoc;
    }
}

TEST_F(XmlTextTest, EscapeNeedsRoomForTheWholeValue)
{
    struct Case {
        const char *szValue;
        size_t sizetDst;
        bool blResult;
        const char *szEscaped;
    };
    // The size counts the terminator: "a&lt;b" is 6 characters, so it needs 7. A failure leaves an
    // empty string and logs, while success logs nothing.
    const Case acase[] = {
        {"a<b", 7, true, "a&lt;b"},
        {"a<b", 6, false, ""},
        {"&", 6, true, "&amp;"},
        {"&", 5, false, ""},
        {"", 1, true, ""},
    };
    for (const Case &c : acase) {
        char szDst[16];
        memset(szDst, 'z', sizeof(szDst));
        NewLogTexts();
        EXPECT_EQ(OsXmlValueEscape(szDst, c.sizetDst, c.szValue), c.blResult) << c.szValue << " " << c.sizetDst;
        EXPECT_STREQ(szDst, c.szEscaped);
        EXPECT_EQ(AnyLogged(), !c.blResult);
    }
}

TEST_F(XmlTextTest, UnescapeUndoesOnlyItsOwnThreeAndCutsToTheWidth)
{
    struct Case {
        const char *szValue;
        size_t sizetDst;
        const char *szExpect;
    };
    // Only &lt;, &gt; and &amp; are undone, in a single pass, so "&amp;lt;" becomes "&lt;". Other
    // entities and a cut "&am" stay as they are. A width of 3 keeps 2 characters plus the
    // terminator.
    const Case acase[] = {
        {"&lt;&gt;&amp;", 16, "<>&"},
        {"&amp;lt;", 16, "&lt;"},
        {"&quot;&#60;&", 16, "&quot;&#60;&"},
        {"&lt;abc", 3, "<a"},
        {"&am", 16, "&am"},
    };
    for (const Case &c : acase) {
        char szDst[16];
        memset(szDst, 'z', sizeof(szDst));
        OsXmlValueUnescape(szDst, c.sizetDst, c.szValue);
        EXPECT_STREQ(szDst, c.szExpect) << c.szValue;
    }
}
