/*
 * Tests packing XML text into a compact byte stream with OsXmlPack, and unpacking it back into
 * indented text with OsXmlUnpack. The fixture wraps both calls. It copies each result into a
 * vector or string and frees the block the call returned. It also checks that a failed call leaves
 * its outputs null and zero. Literal and operator+ build the expected streams from code bytes and
 * NUL-terminated text. The cases cover the layout, the smallest number encodings, dictionary
 * references, logged refusals on both sides, and a round trip of names that start with an at sign.
 */
#include "os_cosxmlpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os_cosxml.h"
#include "os_cosxml_testenv.h"

namespace {

using XmlPackBytes = std::vector<uint8_t>;

// Fixture whose helpers turn the two C-style calls into values that can be compared directly with
// EXPECT_EQ.
class XmlPackTest : public XmlTestEnv {
protected:
    // The packed bytes, or an empty vector when packing failed (then with
    // null and 0 outputs).
    static XmlPackBytes Pack(const std::string &a_szXml, const char *a_szDictionary = nullptr)
    {
        // Seeded with non-null, non-zero values, so the checks below prove that a failed pack
        // writes null and 0 itself.
        uint8_t *pu8 = reinterpret_cast<uint8_t *>(1);
        int32_t lPacked = -1;
        if (!OsXmlPack(&pu8, &lPacked, a_szXml.c_str(), a_szDictionary)) {
            EXPECT_EQ(pu8, nullptr);
            EXPECT_EQ(lPacked, 0);
            return {};
        }
        // Copied out before the block is freed with the memory manager's own call.
        XmlPackBytes au8(pu8, pu8 + lPacked);
        OsMemFree(pu8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        return au8;
    }

    // The unpacked text, or "<failed>" (then with a null output).
    static std::string Unpack(const XmlPackBytes &a_au8, const char *a_szDictionary = nullptr, int32_t a_lDepth = 0)
    {
        // Seeded with a non-null value for the same reason as in Pack.
        char *psz = reinterpret_cast<char *>(1);
        if (!OsXmlUnpack(&psz, a_au8.data(), static_cast<int32_t>(a_au8.size()), a_szDictionary, a_lDepth)) {
            EXPECT_EQ(psz, nullptr);
            return "<failed>";
        }
        std::string sz = psz;
        OsMemFree(psz, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        return sz;
    }
};

// A code byte, the text and its NUL.
XmlPackBytes Literal(uint8_t a_u8Code, const std::string &a_sz)
{
    // The vector is zero-filled, so the byte after the copied text stays the NUL: code 5 with "ab"
    // gives 5, 'a', 'b', 0.
    XmlPackBytes au8(a_sz.size() + 2, 0);
    au8[0] = a_u8Code;
    std::copy(a_sz.begin(), a_sz.end(), au8.begin() + 1);
    return au8;
}

// Takes the left side by value, so a chain such as Literal(...) + Literal(...) builds a new stream
// without touching either operand.
XmlPackBytes operator+(XmlPackBytes a_au8, const XmlPackBytes &a_au8More)
{
    a_au8.insert(a_au8.end(), a_au8More.begin(), a_au8More.end());
    return a_au8;
}

} // namespace

TEST_F(XmlPackTest, PacksAndUnpacksADocument)
{
    // Code 0 opens a, which has children, and code 2 names the leaf b. Then 7 and 1 are the
    // one-byte number 1, and 4 closes a; the leaf needs no closing token.
    XmlPackBytes au8 = Pack("<a><b>1</b></a>");
    EXPECT_EQ(au8, Literal(0, "a") + Literal(2, "b") + XmlPackBytes({7, 1, 4}));
    EXPECT_EQ(Unpack(au8), "<a>\n\t<b>1</b>\n</a>");

    // The declaration, the attribute and the CR LF whitespace are not packed. Unpacking writes LF
    // and tab indentation and puts non-numeric text in CDATA.
    au8 = Pack("<?xml version='1.0'?>\r\n<r k='dropped'>\r\n\t<a><b>x</b><c></c></a>\r\n\t<d>-7</d>\r\n</r>");
    EXPECT_EQ(Unpack(au8), "<r>\n\t<a>\n\t\t<b><![CDATA[x]]></b>\n\t\t<c></c>\n\t</a>\n\t<d>-7</d>\n</r>");
    // A start depth of 2 adds two tabs before every line.
    EXPECT_EQ(Unpack(au8, nullptr, 2), "\t\t<r>\n\t\t\t<a>\n\t\t\t\t<b><![CDATA[x]]></b>\n\t\t\t\t<c></c>\n\t\t\t</a>\n"
                                       "\t\t\t<d>-7</d>\n\t\t</r>");
    EXPECT_EQ(Unpack(Pack("<leaf>v</leaf>")), "<leaf><![CDATA[v]]></leaf>");
}

TEST_F(XmlPackTest, NumbersInTheFewestBytesAndOnlyWhenTheyComeBackTheSame)
{
    struct Case {
        const char *szValue;
        XmlPackBytes au8Value;
    };
    // Codes 7 to 10 hold a non-negative number in 1 to 4 little-endian bytes: 300 = 0x012C gives
    // 2C 01. Codes 11 to 14 hold the low 1 to 4 bytes of a negative number's two's complement. n
    // bytes reach only down to -(256^n - 1), so -255 fits in one byte as 0x01, while -256 needs
    // two. Code 5 keeps the text whenever a number would not come back the same.
    const Case acase[] = {
        {"0", {7, 0}},
        {"255", {7, 0xFF}},
        {"300", {8, 0x2C, 0x01}},
        {"65535", {8, 0xFF, 0xFF}},
        {"65536", {9, 0x00, 0x00, 0x01}},
        {"16777216", {10, 0x00, 0x00, 0x00, 0x01}},
        {"2147483647", {10, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"-1", {11, 0xFF}},
        {"-255", {11, 0x01}},
        {"-256", {12, 0x00, 0xFF}},
        {"-65535", {12, 0x01, 0x00}},
        {"-16777215", {13, 0x01, 0x00, 0x00}},
        {"-16777216", {14, 0x00, 0x00, 0x00, 0xFF}},
        {"-2147483648", {14, 0x00, 0x00, 0x00, 0x80}},
        {"007", Literal(5, "007")},
        {"+5", Literal(5, "+5")},
        {"-0", Literal(5, "-0")},
        {" 5", Literal(5, " 5")},
        {"5 ", Literal(5, "5 ")},
        {"2147483648", Literal(5, "2147483648")},
        {"-2147483649", Literal(5, "-2147483649")},
        {"12ab", Literal(5, "12ab")},
        {"", Literal(5, "")},
    };
    for (const Case &c : acase) {
        std::string szXml = std::string("<r><v>") + c.szValue + "</v></r>";
        XmlPackBytes au8 = Pack(szXml);
        EXPECT_EQ(au8, Literal(0, "r") + Literal(2, "v") + c.au8Value + XmlPackBytes({4})) << c.szValue;
        // Only non-empty text is expected in CDATA; numbers and the empty text come back bare.
        std::string szValue = c.au8Value[0] == 5 && c.szValue[0] != '\0'
                                  ? std::string("<![CDATA[") + c.szValue + "]]>"
                                  : c.szValue;
        EXPECT_EQ(Unpack(au8), "<r>\n\t<v>" + szValue + "</v>\n</r>") << c.szValue;
    }
}

TEST_F(XmlPackTest, DictionaryNamesAndValues)
{
    // "ok" starts at the odd offset 9: the code is read from the low four bits only.
    static const char s_szDictionary[] = "x\0device\0ok\0";
    // Words found in the dictionary become two-byte references. The low four bits give the token
    // 1, 3 or 6, one above the literal codes 0, 2 and 5, and the rest give the offset. So 0x21
    // 0x00 opens the name at offset 2 and 0x96 0x00 is text at offset 9, while "name" is not in
    // the dictionary and stays literal.
    XmlPackBytes au8 = Pack("<device><device>ok</device><name>ok</name></device>", s_szDictionary);
    EXPECT_EQ(au8, XmlPackBytes({0x21, 0x00, 0x23, 0x00, 0x96, 0x00}) + Literal(2, "name") + XmlPackBytes({0x96, 0x00, 4}));
    EXPECT_EQ(Unpack(au8, s_szDictionary), "<device>\n\t<device>ok</device>\n\t<name>ok</name>\n</device>");
    EXPECT_EQ(Unpack(au8), "<failed>") << "the references point outside the empty dictionary";
}

TEST_F(XmlPackTest, PackRefusals)
{
    // The word "far" starts at offset 4101, after 4100 bytes and a NUL, which is more than a
    // reference can carry.
    std::string szFarDictionary = std::string(4100, 'x') + '\0' + "far" + '\0';
    struct Case {
        std::string szXml;
        const char *szDictionary;
        const char *szMessage;
    };
    // A stream may not be longer than its text. Four empty leaves give 23 bytes of text but 3 + 4
    // × 5 + 1 = 24 packed, each leaf being a name literal plus an empty text; with three leaves
    // both come to 19. Names of 64 bytes, values of 1024 bytes and eleven levels of nesting are
    // also refused.
    const Case acase[] = {
        {"<r><b/><b/><b/><b/></r>", nullptr, "overflow..."},
        {"<r><far>1</far></r>", szFarDictionary.c_str(), "offset overflow..."},
        {"<r><" + std::string(64, 'n') + "/></r>", nullptr, "name too long to pack..."},
        {"<r><v>" + std::string(1024, 'v') + "</v></r>", nullptr, "value too long to pack...<v>"},
        {"<a><a><a><a><a><a><a><a><a><a><a/></a></a></a></a></a></a></a></a></a></a>", nullptr,
         "nesting too deep to pack...<a>"},
        {"<r></x>", nullptr, "DocumentLoad failed..."},
    };
    for (const Case &c : acase) {
        NewLogTexts();
        EXPECT_EQ(Pack(c.szXml, c.szDictionary), XmlPackBytes()) << c.szXml.substr(0, 40);
        EXPECT_TRUE(Logged(c.szMessage)) << c.szMessage;
    }
    EXPECT_EQ(Pack("<r><b/><b/><b/></r>").size(), 19u) << "exactly as long as the text fits";
    // Ten levels, one fewer than the refused case above, still pack.
    EXPECT_EQ(Pack(std::string("<a><a><a><a><a><a><a><a><a><a/></a></a></a></a></a></a></a></a></a>")).empty(), false);
    int32_t lPacked = 0;
    // A null output pointer is refused before any packing.
    EXPECT_FALSE(OsXmlPack(nullptr, &lPacked, "<a></a>", nullptr));
    EXPECT_TRUE(Logged("null arg..."));
}

TEST_F(XmlPackTest, UnpackRefusesMalformedInput)
{
    XmlPackBytes au8Deep;
    // Eleven open tokens, one more level than unpacking accepts.
    for (int l = 0; l < 11; ++l) {
        au8Deep = au8Deep + Literal(0, "a");
    }
    XmlPackBytes au8Long;
    // 700 texts of 100 bytes, each written in CDATA, unpack to more than 65535 bytes.
    for (int l = 0; l < 700; ++l) {
        au8Long = au8Long + Literal(5, std::string(100, 't'));
    }
    struct Case {
        const char *szName;
        XmlPackBytes au8;
        const char *szMessage;
    };
    // A trailing number in these messages is an offset in the stream: where the text after the
    // code byte starts (1 or 4), where the token starts (0 or 3), or where the number's bytes
    // start (4). In the name case it is the name's length instead.
    const Case acase[] = {
        {"literal without NUL", XmlPackBytes{0, 'a', 'b'}, "packed text runs past the end...1"},
        {"text without NUL", Literal(2, "v") + XmlPackBytes{5, 'x'}, "packed text runs past the end...4"},
        {"name of 64 bytes", Literal(0, std::string(64, 'n')), "packed name too long...64"},
        {"eleven levels", au8Deep, "packed nesting too deep...<a>"},
        {"dictionary word cut", XmlPackBytes{0x21}, "packed token runs past the end...0"},
        {"offset outside", XmlPackBytes{0x21, 0x00}, "dictionary offset out of range...2"},
        {"code 15", Literal(2, "v") + XmlPackBytes{0x0F}, "invalid packed token...3"},
        {"number cut", Literal(2, "v") + XmlPackBytes{10, 1, 2, 3}, "packed number runs past the end...4"},
        {"end without open", XmlPackBytes{4}, "OS_XML_PACKTOKEN_TAG_END underflow..."},
        {"longer than 65535", Literal(0, "r") + au8Long, "overflow..."},
    };
    for (const Case &c : acase) {
        NewLogTexts();
        EXPECT_EQ(Unpack(c.au8), "<failed>") << c.szName;
        EXPECT_TRUE(Logged(c.szMessage)) << c.szName << ": " << c.szMessage;
    }
    char *psz = nullptr;
    const uint8_t au8[] = {4};
    // A zero size and a null stream are both refused.
    EXPECT_FALSE(OsXmlUnpack(&psz, au8, 0, nullptr, 0));
    EXPECT_FALSE(OsXmlUnpack(&psz, nullptr, 1, nullptr, 0));
    EXPECT_TRUE(Logged("null arg..."));
}

TEST_F(XmlPackTest, UnpackLayoutRules)
{
    struct Case {
        const char *szName;
        XmlPackBytes au8;
        int32_t lDepth;
        std::string szText;
    };
    // Unpacking stops where the stream stops, so elements still open there get no closing tags.
    // Start depths above 20 give 20 tabs, and negative ones give none.
    const Case acase[] = {
        {"ten levels", Literal(0, "a") + Literal(0, "a") + Literal(0, "a") + Literal(0, "a") + Literal(0, "a") +
                           Literal(0, "a") + Literal(0, "a") + Literal(0, "a") + Literal(0, "a") + Literal(2, "b") +
                           XmlPackBytes{7, 1},
         0,
         "<a>\n\t<a>\n\t\t<a>\n\t\t\t<a>\n\t\t\t\t<a>\n\t\t\t\t\t<a>\n\t\t\t\t\t\t<a>\n\t\t\t\t\t\t\t<a>\n"
         "\t\t\t\t\t\t\t\t<a>\n\t\t\t\t\t\t\t\t\t<b>1</b>"},
        {"twenty tabs at most", Literal(2, "b") + XmlPackBytes{7, 2}, 25, std::string(20, '\t') + "<b>2</b>"},
        {"at sign", Literal(0, "@x") + XmlPackBytes{4}, 1, "\t<@x>\n</@x>"},
        {"at sign leaf", Literal(2, "@a") + XmlPackBytes{7, 1}, 1, "\t<@a>1</@a>"},
        {"empty text", Literal(2, "b") + XmlPackBytes{5, 0}, 0, "<b></b>"},
        {"value after an open", Literal(0, "a") + XmlPackBytes{7, 3, 4}, 0, "<a>\n3</a>"},
        {"negative start", Literal(2, "b") + XmlPackBytes{11, 0xFE}, -3, "<b>-2</b>"},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(Unpack(c.au8, nullptr, c.lDepth), c.szText) << c.szName;
    }
}

TEST_F(XmlPackTest, AtSignNamesComeBackWellFormed)
{
    // The unpacked text must load as XML and pack back to exactly the same bytes.
    for (const char *szXml : {"<r><@a>1</@a></r>", "<r><@a><b>2</b></@a></r>"}) {
        XmlPackBytes au8 = Pack(szXml);
        ASSERT_FALSE(au8.empty()) << szXml;
        std::string szText = Unpack(au8);
        COsXml osxml;
        ASSERT_EQ(osxml.DocumentLoad(szText.c_str()), OS_STS_SUCCESS) << szText;
        EXPECT_EQ(Pack(szText), au8) << szText;
    }
}
