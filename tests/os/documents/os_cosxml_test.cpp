/*
 * Checks COsXml, a reader that loads a text into an array of atoms for tags and attributes, each
 * holding offsets into the reader's own copy of the text. Tests load a document, move a cursor
 * with NodeChild, NodeNext, NodeReset, NodePush and NodePop, and read names, data and attributes.
 * They check the status codes for success, a short buffer, a failure and no more nodes. Others
 * cover aborts and their positions, the growth of the atom array and the text buffer,
 * TaskGetAttribute, and DocumentSave, which must leave an existing file as it was whenever it
 * cannot write the new one. Log checks start with NewLogTexts and query with Logged.
 */
#include "os_cosxml.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "os_cosxml_testenv.h"

namespace {

using XmlTest = XmlTestEnv;

std::string Repeat(const std::string &a_sz, int a_lCount)
{
    std::string sz;
    for (int l = 0; l < a_lCount; ++l) {
        sz += a_sz;
    }
    return sz;
}

// n opening then n closing <a> tags: 7n bytes, nested n deep.
std::string Nested(int a_lLevels)
{
    return Repeat("<a>", a_lLevels) + Repeat("</a>", a_lLevels);
}

// Name, Data and Property read the cursor's element into fixed buffers and flag any status other
// than success, so they suit only values known to fit.
std::string Name(COsXml &a_osxml)
{
    char szName[256] = "";
    EXPECT_EQ(a_osxml.NodeGetName(szName, sizeof(szName)), OS_STS_SUCCESS);
    return szName;
}

std::string Data(COsXml &a_osxml, bool a_blCdata = false)
{
    char szData[1024] = "";
    EXPECT_EQ(a_osxml.NodeGetData(szData, sizeof(szData), a_blCdata), OS_STS_SUCCESS);
    return szData;
}

std::string Property(COsXml &a_osxml, const char *a_szName)
{
    char szValue[256] = "";
    EXPECT_EQ(a_osxml.NodeGetProperty(a_szName, szValue, sizeof(szValue)), OS_STS_SUCCESS) << a_szName;
    return szValue;
}

// The dump's counters, without the lines that hold pointers.
std::string AllocatedAtoms(COsXml &a_osxml)
{
    testing::internal::CaptureStdout();
    a_osxml.DocumentDump();
    std::string szDump = testing::internal::GetCapturedStdout();
    return szDump.substr(0, szDump.find('\n'));
}

} // namespace

// Each text aborts with its message and, where printed, the byte offset where parsing stopped: "<a
// b></a>" gives 3, the 'b' with no '='. Afterwards the object has no atoms and no text, and
// refuses navigation until it is loaded; the same object then loads a good document. Comments and
// other '<!' forms abort as invalid CDATA, and attribute values need single quotes.
TEST_F(XmlTest, EveryAbortNamesItsPositionAndLeavesTheObjectReusable)
{
    struct Case {
        std::string szDocument;
        std::string szMessage;
    };
    // Nested(65) aborts at 193, just inside the 65th opening tag, which begins at 64 × 3 = 192.
    const Case acase[] = {
        {"  x<a></a>", "XML abort...first char not <"},
        {"<a><!-- c --></a>", "XML abort...invalid CDATA section. pos=<12>"},
        {"<a></a><!x>", "XML abort...invalid CDATA section. pos=<8>"},
        {"<![CDATA[x]]><a/>", "XML abort...invalid CDATA section. pos=<9>"},
        {Nested(65), "XML abort...exceeded max tag depth. pos=<193>"},
        {"<a></a><>", "XML abort...can't find ' ' or '>' or '/>' in tag. pos=<8>"},
        {"<a></a><bcd", "XML abort...can't find ' ' or '>' or '/>' in tag. pos=<8>"},
        {"<a b></a>", "XML abort...can't find '=' in property. pos=<3>"},
        {"<a ='1'></a>", "XML abort...can't find '=' in property. pos=<3>"},
        {"<a b=\"1\"></a>", "XML abort...can't find ' after '=' in property (spaces after = not allowed). pos=<5>"},
        {"<a b= '1'></a>", "XML abort...can't find ' after '=' in property (spaces after = not allowed). pos=<5>"},
        {"<a b=''></a>", "XML abort...can't find closing ' in property data.  pos=<6>"},
        {"<a b='1></a>", "XML abort...can't find closing ' in property data.  pos=<12>"},
        {"<a b='1'x></a>", "XML abort...expected closing bracket '>' or '/>'.  pos=<8>"},
        {"<a></a></b>", "XML abort...more closing tags than opens. pos=<9>"},
        {"<a></></a>", "XML abort...didn't find '>' in closing tag.  pos=<5>"},
        {"<a>x</a", "XML abort...didn't find '>' in closing tag.  pos=<6>"},
        {"<abcdef></ab>", "XML abort...ran out of buffer.  pos=<10>"},
        {"<a></b>", "XML abort...tags out of synch (closing doesn't match opening) 1 5 7 <a></b>"},
        {"<a></a >", "XML abort...tags out of synch (closing doesn't match opening) 1 5 8 <a></a >"},
        {"<a><b></b>", "XML abort...nesting problem in document."},
        {"<a><![CDATA[x</a>", "XML abort...nesting problem in document."},
        {"<?='1'?><a/>", "XML abort...didn't find '=' in property name. pos=<2>"},
        {"<?xml?><a/>", "XML abort...didn't find '=' in property name. pos=<11>"},
        {"<?xml version=\"1.0\"?><a/>", "XML abort...expected single quote. pos=<14>"},
        {"<?v=''?><a/>", "XML abort...didn't find ending single quote in property. pos=<5>"},
        {"<?v='1'x><a/>", "XML abort...expected '?' character. pos=<7>"},
        {"<?v='1'?x<a/>", "XML abort...expected '>'. pos=<8>"},
        {"<?v='1'?>   ", "XML abort...no element in document."},
    };
    COsXml osxml;
    for (const Case &c : acase) {
        NewLogTexts();
        EXPECT_EQ(osxml.DocumentLoad(c.szDocument.c_str()), OS_STS_FAIL) << c.szDocument;
        EXPECT_TRUE(Logged(c.szMessage)) << c.szDocument;
        EXPECT_EQ(osxml.GetAtomCount(), 0) << c.szDocument;
        EXPECT_EQ(osxml.DocumentGetText(), nullptr) << c.szDocument;
        EXPECT_EQ(osxml.NodeChild(), OS_STS_FAIL) << c.szDocument;
        EXPECT_TRUE(Logged("Must call COsXmlImpl::Load first...")) << c.szDocument;
        // One object serves every case, so each good load shows that the failed one left nothing
        // that blocks the next.
        ASSERT_EQ(osxml.DocumentLoad("<ok>fine</ok>"), OS_STS_SUCCESS) << "after " << c.szDocument;
        EXPECT_EQ(Data(osxml), "fine");
    }
}

TEST_F(XmlTest, OutOfMemoryAbortsWhereTheArraysCannotGrow)
{
    // A first, longer document sizes the text buffer and the arrays; the
    // growth set afterwards cannot be allocated, so the next document that
    // needs one more slot aborts there.
    std::string szFirst = "<?a='1' b='1' c='1' d='1' e='1' f='1' g='1' h='1'?><r>" + Repeat("<a/>", 255) +
                          std::string(3000, 'x') + "</r>";
    // The first document uses 256 atoms, the root and 255 children, plus eight prolog attributes.
    // Case one needs a 257th atom for the attribute k and aborts at 1021, the space after "<b". In
    // case two the 257th atom is b itself, at 1024. Case three needs a ninth prolog attribute.
    const struct {
        std::string szDocument;
        std::string szMessage;
    } acase[] = {
        {"<r>" + Repeat("<a/>", 254) + "<b k='v'/></r>", "XML abort...out of memory. pos=<1021>"},
        {"<r>" + Repeat("<a/>", 255) + "<b/></r>", "XML abort...out of memory. pos=<1024>"},
        {"<?a='1' b='1' c='1' d='1' e='1' f='1' g='1' h='1' i='1'?><r/>", "XML abort...out of memory. pos=<1>"},
    };
    for (const auto &c : acase) {
        COsXml osxml;
        ASSERT_EQ(osxml.DocumentLoad(szFirst.c_str()), OS_STS_SUCCESS);
        // SetAtomGrowth returns the growth in force before the call, 256.
        EXPECT_EQ(osxml.SetAtomGrowth(INT32_MAX), 256);
        NewLogTexts();
        EXPECT_EQ(osxml.DocumentLoad(c.szDocument.c_str()), OS_STS_FAIL);
        EXPECT_TRUE(Logged(c.szMessage)) << c.szMessage;
    }
    COsXml osxml;
    osxml.SetAtomGrowth(INT32_MAX);
    // A fresh object sizes its text buffer as the text plus the growth, which at INT32_MAX cannot
    // be allocated, so even a seven-byte document gets OS_STS_NOMEMORY.
    EXPECT_EQ(osxml.DocumentLoad("<r></r>"), OS_STS_NOMEMORY) << "no text buffer can be had";
}

// Seven bytes is the least DocumentLoad accepts, so "<a/>" is refused before parsing. A null text
// or a length of -1 also fails, and a failed call leaves the object empty.
TEST_F(XmlTest, LengthRules)
{
    COsXml osxml;
    EXPECT_EQ(osxml.DocumentLoad("<a></a>"), OS_STS_SUCCESS) << "seven characters is the shortest document";
    EXPECT_EQ(osxml.DocumentLoad("<a/>"), OS_STS_FAIL) << "well formed but too short";
    EXPECT_TRUE(Logged("a_lDocumentLength is too small..."));
    EXPECT_EQ(osxml.DocumentGetText(), nullptr) << "a refused text leaves no document either";
    ASSERT_EQ(osxml.DocumentLoad("<a></a>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DocumentLoad(nullptr), OS_STS_FAIL);
    EXPECT_TRUE(Logged("a_szDocument is null..."));
    EXPECT_EQ(osxml.GetAtomCount(), 0);
    EXPECT_EQ(osxml.DocumentLoad("<a></a>", -1), OS_STS_FAIL);

    // With a length the source need not be terminated, and nothing past
    // the length is read.
    const char achNoNul[] = {'<', 'a', '>', 'x', '<', '/', 'a', '>'};
    // Exactly eight bytes, with no terminator after them.
    std::vector<char> achExact(std::begin(achNoNul), std::end(achNoNul));
    ASSERT_EQ(osxml.DocumentLoad(achExact.data(), static_cast<int32_t>(achExact.size())), OS_STS_SUCCESS);
    EXPECT_EQ(Data(osxml), "x");
    // A NUL before the length ends the text.
    ASSERT_EQ(osxml.DocumentLoad("<a>y</a>\0<broken", 17), OS_STS_SUCCESS);
    EXPECT_EQ(Data(osxml), "y");
    // The length cuts the text.
    EXPECT_EQ(osxml.DocumentLoad("<a>y</a><b>", 8), OS_STS_SUCCESS);
}

// The rows show the dialect. Leading whitespace is skipped. A CDATA section replaces the element's
// data, and of two sections the last wins. Entities are not decoded. An element's data is its raw
// content, child tags included. Text after the first root still loads, and so does a root cut off
// after "<a/".
TEST_F(XmlTest, DialectEdges)
{
    struct Case {
        const char *szDocument;
        const char *szRootName;
        const char *szRootData;
    };
    const Case acase[] = {
        {"\r\n\t <a>x</a>", "a", "x"},
        {"<a k='1' l='two words'>t</a>", "a", "t"},
        {"<a k='1' >t</a>", "a", "t"},
        {"<a>x<![CDATA[y]]>z</a>", "a", "y"},
        {"<a><![CDATA[x]]]></a>", "a", "x]"},
        {"<a><![CDATA[]]></a>", "a", ""},
        {"<a><![CDATA[1]]><![CDATA[2]]></a>", "a", "2"},
        {"<a><![CDATA[<b>not markup</b>]]></a>", "a", "<b>not markup</b>"},
        {"<a>&lt; kept</a>", "a", "&lt; kept"},
        {"<a> <b/> </a>", "a", " <b/> "},
        {"    <a/", "a", ""},
        {"<a/><b/>tail", "a", ""},
    };
    for (const Case &c : acase) {
        COsXml osxml;
        ASSERT_EQ(osxml.DocumentLoad(c.szDocument), OS_STS_SUCCESS) << c.szDocument;
        EXPECT_EQ(Name(osxml), c.szRootName) << c.szDocument;
        EXPECT_EQ(Data(osxml), c.szRootData) << c.szDocument;
    }
}

// The root is depth 0, so after 63 NodeChild calls the cursor is at depth 63, the 64th level,
// where there is no child.
TEST_F(XmlTest, SixtyFourLevelsLoadAndTheSixtyFifthAborts)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad(Nested(64).c_str()), OS_STS_SUCCESS);
    for (int l = 1; l < 64; ++l) {
        ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS) << l;
    }
    EXPECT_EQ(osxml.NodeGetDepth(), 63);
    EXPECT_EQ(osxml.NodeChild(), OS_STS_NOMORE);
    EXPECT_EQ(osxml.DocumentLoad(Nested(65).c_str()), OS_STS_FAIL);
}

// Leading whitespace is dropped from the stored copy, so offsets count from its first '<'. In
// "<a><b>xy</b></a>" the data of b starts at 6 and is two bytes long.
TEST_F(XmlTest, OffsetsCountFromTheFirstBracket)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad(" \t\r\n<a><b>xy</b></a>"), OS_STS_SUCCESS);
    EXPECT_STREQ(osxml.DocumentGetText(), "<a><b>xy</b></a>");
    ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
    int32_t lOffset = -1;
    int32_t lSize = -1;
    ASSERT_EQ(osxml.NodeGetDataOffset(&lOffset, &lSize), OS_STS_SUCCESS);
    EXPECT_EQ(lOffset, 6);
    EXPECT_EQ(lSize, 2);
    EXPECT_EQ(osxml.NodeGetDataOffset(nullptr, &lSize), OS_STS_FAIL);
    EXPECT_TRUE(Logged("a_plOffset is null..."));
}

// GetState reads 2 once a document is loaded; NotLoadedAnswers shows 1 after a reset and 3 after
// SetSkip.
TEST_F(XmlTest, NavigatesChildNextNameDataAndProperty)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<r><a k='1'/><b>t</b></r>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.GetState(), 2);
    EXPECT_EQ(Name(osxml), "r");
    ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "a");
    EXPECT_EQ(Property(osxml, "k"), "1");
    EXPECT_EQ(osxml.NodeGetDepth(), 1);
    ASSERT_EQ(osxml.NodeNext(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "b");
    EXPECT_EQ(Data(osxml), "t");
    // b has no next sibling and no children, so both moves return OS_STS_NOMORE without moving the
    // cursor.
    EXPECT_EQ(osxml.NodeNext(), OS_STS_NOMORE);
    EXPECT_EQ(osxml.NodeChild(), OS_STS_NOMORE);
    EXPECT_EQ(Name(osxml), "b") << "a failed move keeps the cursor";
    ASSERT_EQ(osxml.NodeReset(), OS_STS_SUCCESS);
    EXPECT_EQ(Data(osxml), "<a k='1'/><b>t</b>") << "an element's data is the raw range, children included";
    EXPECT_EQ(osxml.NodeNext(), OS_STS_NOMORE);
}

// NodePush saves the cursor and NodePop restores the last position saved. Popping with none saved
// returns success and leaves the cursor. Sixty-three pushes fit; the 64th returns OS_STS_NOMEMORY,
// logs the index 63 and also leaves the cursor.
TEST_F(XmlTest, PushAndPopKeepPositions)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<r><a><x/></a><b/></r>"), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodePush(), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "x");
    ASSERT_EQ(osxml.NodePop(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "r");
    EXPECT_EQ(osxml.NodePop(), OS_STS_SUCCESS) << "at index 0 nothing changes";
    EXPECT_EQ(Name(osxml), "r");

    for (int l = 0; l < 63; ++l) {
        ASSERT_EQ(osxml.NodePush(), OS_STS_SUCCESS) << l;
    }
    NewLogTexts();
    EXPECT_EQ(osxml.NodePush(), OS_STS_NOMEMORY);
    EXPECT_TRUE(Logged("pod.m_lCurrentNode is in trouble...63"));
    EXPECT_EQ(Name(osxml), "r");
}

// The name "abc" needs 4 bytes with its terminator. A size of 3 gives OS_STS_NOMEMORY and writes
// nothing, while 0 is treated as a bad argument, returns OS_STS_FAIL and is logged.
TEST_F(XmlTest, NameBufferMustHoldTheTerminator)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<abc></abc>"), OS_STS_SUCCESS);
    char szName[4] = "zzz";
    EXPECT_EQ(osxml.NodeGetName(szName, 3), OS_STS_NOMEMORY);
    EXPECT_STREQ(szName, "zzz") << "left untouched";
    EXPECT_EQ(osxml.NodeGetName(szName, 4), OS_STS_SUCCESS);
    EXPECT_STREQ(szName, "abc");
    EXPECT_EQ(osxml.NodeGetName(szName, 0), OS_STS_FAIL);
    EXPECT_TRUE(Logged("a_lName is too small...0"));
}

// Lookups match whole names only. A value that does not fit, such as "long value" needing 11
// bytes, gives OS_STS_NOMEMORY and an emptied buffer, while a missing name gives OS_STS_FAIL and
// leaves the buffer untouched. Properties are read from the cursor's element, so after NodeChild
// "k" is the child's.
TEST_F(XmlTest, PropertyLookupIsExactAndItsResultsDiffer)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<a k='1' key='long value'><b k='child'/></a>"), OS_STS_SUCCESS);
    struct Case {
        const char *szName;
        int32_t lSize;
        EOSSTS eossts;
        const char *szValue;
    };
    const Case acase[] = {
        {"k", 8, OS_STS_SUCCESS, "1"},
        {"key", 10, OS_STS_NOMEMORY, ""},
        {"key", 11, OS_STS_SUCCESS, "long value"},
        {"ke", 8, OS_STS_FAIL, "keep"},   // a stored name is not a prefix match
        {"keys", 8, OS_STS_FAIL, "keep"}, // nor a requested one
        {"missing", 8, OS_STS_FAIL, "keep"},
    };
    for (const Case &c : acase) {
        char szValue[32] = "keep";
        EXPECT_EQ(osxml.NodeGetProperty(c.szName, szValue, c.lSize), c.eossts) << c.szName;
        EXPECT_STREQ(szValue, c.szValue) << c.szName;
    }
    ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
    EXPECT_EQ(Property(osxml, "k"), "child");
}

// A failed load after a good one keeps GetState at 2, yet every accessor answers as if nothing
// were loaded; NodeGetProperty then fails and empties its buffer, unlike a missing name.
// DocumentReset sets the state to 1 and SetSkip sets it to 3, logging only on the second call,
// when the state is already 3.
TEST_F(XmlTest, NotLoadedAnswers)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<a k='1'>x</a>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DocumentLoad("<a></b>"), OS_STS_FAIL);
    EXPECT_EQ(osxml.GetState(), 2) << "a failed load keeps the state word";
    char szValue[8] = "keep";
    EXPECT_EQ(osxml.NodeGetProperty("k", szValue, sizeof(szValue)), OS_STS_FAIL);
    EXPECT_STREQ(szValue, "") << "emptied when not loaded";
    EXPECT_EQ(osxml.NodeGetData(szValue, sizeof(szValue), false), OS_STS_FAIL);
    EXPECT_EQ(osxml.NodeNext(), OS_STS_FAIL);
    EXPECT_EQ(osxml.NodeReset(), OS_STS_FAIL);
    EXPECT_EQ(osxml.NodeGetDepth(), -1);
    EXPECT_EQ(osxml.NodeGetProperties(), nullptr);
    EXPECT_EQ(osxml.DocumentGetProperties(), nullptr);
    EXPECT_TRUE(Logged("Must call COsXmlImpl::Load first..."));
    EXPECT_EQ(osxml.DocumentReset(), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.GetState(), 1);
    EXPECT_EQ(osxml.SetSkip(), OS_STS_SUCCESS);
    EXPECT_FALSE(Logged("Setting to skip something that wasn't free..."));
    EXPECT_EQ(osxml.GetState(), 3);
    EXPECT_EQ(osxml.SetSkip(), OS_STS_SUCCESS);
    EXPECT_TRUE(Logged("Setting to skip something that wasn't free..."));
}

// Asked for the wrapper, the data comes back with "<![CDATA[" and "]]>" around it; otherwise only
// the content comes back, and for "y" a 2-byte buffer is enough.
TEST_F(XmlTest, DataWithAndWithoutTheCdataWrapper)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<a>x<![CDATA[y]]>z</a>"), OS_STS_SUCCESS);
    EXPECT_EQ(Data(osxml, false), "y");
    EXPECT_EQ(Data(osxml, true), "<![CDATA[y]]>");
    char szData[13];
    EXPECT_EQ(osxml.NodeGetData(szData, sizeof(szData), true), OS_STS_NOMEMORY) << "content + 12 and the NUL";
    EXPECT_EQ(osxml.NodeGetData(szData, 2, false), OS_STS_SUCCESS);

    // An element this close to the start has fewer than nine bytes before its data.
    ASSERT_EQ(osxml.DocumentLoad("<a>x</a>"), OS_STS_SUCCESS);
    EXPECT_EQ(Data(osxml, true), "x");
    // Without the wrapper, "x" needs 2 bytes, so a size of 1 fails.
    EXPECT_EQ(osxml.NodeGetData(szData, 1, false), OS_STS_NOMEMORY);
}

// NodeGetProperties returns an array, filled from the cursor's element, that the caller frees with
// OsMemFree. Of 66 attributes the records hold p0 to p63. A name or value that is too long is cut:
// 70 name bytes to 63 and 300 value bytes to 255. An element without attributes still yields a
// record, with an empty name.
TEST_F(XmlTest, PropertiesRecords)
{
    std::string szDocument = "<a";
    for (int l = 0; l < 65; ++l) {
        szDocument += " p" + std::to_string(l) + "='" + std::to_string(l) + "'";
    }
    szDocument += " " + std::string(70, 'n') + "='" + std::string(300, 'v') + "'><b/></a>";
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad(szDocument.c_str()), OS_STS_SUCCESS);
    OsXmlProperty *posxmlproperty = osxml.NodeGetProperties();
    ASSERT_NE(posxmlproperty, nullptr);
    EXPECT_STREQ(posxmlproperty[0].szName, "p0");
    EXPECT_STREQ(posxmlproperty[63].szName, "p63") << "room for 64; the rest is left out";
    EXPECT_STREQ(posxmlproperty[63].szValue, "63");
    OsMemFree(posxmlproperty, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);

    ASSERT_EQ(osxml.DocumentLoad("<a><b x='1'/></a>"), OS_STS_SUCCESS);
    posxmlproperty = osxml.NodeGetProperties();
    ASSERT_NE(posxmlproperty, nullptr);
    EXPECT_STREQ(posxmlproperty[0].szName, "") << "a child's attributes are not the element's";
    OsMemFree(posxmlproperty, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);

    szDocument = "<a " + std::string(70, 'n') + "='" + std::string(300, 'v') + "'/>";
    ASSERT_EQ(osxml.DocumentLoad(szDocument.c_str()), OS_STS_SUCCESS);
    posxmlproperty = osxml.NodeGetProperties();
    ASSERT_NE(posxmlproperty, nullptr);
    EXPECT_EQ(std::string(posxmlproperty[0].szName), std::string(63, 'n'));
    EXPECT_EQ(std::string(posxmlproperty[0].szValue), std::string(255, 'v'));
    OsMemFree(posxmlproperty, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

// Prolog attributes belong to the document and are replaced by each load. The prolog's "xml
// version" is read as a single name, so "version" alone is not found. "UTF-8" in 5 bytes gives
// OS_STS_NOMEMORY and an emptied buffer. A load without a prolog leaves one empty record, but an
// object that never saw a prolog answers OS_STS_NOMORE instead of OS_STS_FAIL.
TEST_F(XmlTest, PrologPropertiesBelongToTheirLoad)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<?xml version='1.0' encoding='UTF-8'?>\r\n<a/>"), OS_STS_SUCCESS);
    char szValue[16] = "keep";
    EXPECT_EQ(osxml.DocumentGetProperty("xml version", szValue, sizeof(szValue)), OS_STS_SUCCESS);
    EXPECT_STREQ(szValue, "1.0");
    EXPECT_EQ(osxml.DocumentGetProperty("encoding", szValue, sizeof(szValue)), OS_STS_SUCCESS);
    EXPECT_STREQ(szValue, "UTF-8");
    EXPECT_EQ(osxml.DocumentGetProperty("encoding", szValue, 5), OS_STS_NOMEMORY);
    EXPECT_STREQ(szValue, "");
    EXPECT_EQ(osxml.DocumentGetProperty("version", szValue, sizeof(szValue)), OS_STS_FAIL);
    EXPECT_EQ(Name(osxml), "a");
    OsXmlProperty *posxmlproperty = osxml.DocumentGetProperties();
    ASSERT_NE(posxmlproperty, nullptr);
    EXPECT_STREQ(posxmlproperty[0].szName, "xml version");
    EXPECT_STREQ(posxmlproperty[1].szValue, "UTF-8");
    OsMemFree(posxmlproperty, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);

    ASSERT_EQ(osxml.DocumentLoad("<?only='2'?><b/>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DocumentGetProperty("encoding", szValue, sizeof(szValue)), OS_STS_FAIL);
    EXPECT_EQ(osxml.DocumentGetProperty("only", szValue, sizeof(szValue)), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.DocumentLoad("<b></b>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DocumentGetProperty("only", szValue, sizeof(szValue)), OS_STS_FAIL);
    posxmlproperty = osxml.DocumentGetProperties();
    ASSERT_NE(posxmlproperty, nullptr);
    EXPECT_STREQ(posxmlproperty[0].szName, "") << "one empty record";
    OsMemFree(posxmlproperty, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);

    COsXml osxmlNoProlog;
    ASSERT_EQ(osxmlNoProlog.DocumentLoad("<b></b>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxmlNoProlog.DocumentGetProperty("x", szValue, sizeof(szValue)), OS_STS_NOMORE);
}

// The atom array is empty until the first load and then has 256 slots. 257 atoms, the root and 256
// children, take it to 512, 513 atoms take it to 1024, and 1025 to 2048. A shorter document keeps
// the larger array. SetAtomGrowth and SetTemplateAtomGrowth return the value in force before the
// call and ignore anything below 256.
TEST_F(XmlTest, AtomArrayGrowsAndIsReused)
{
    COsXml osxml;
    EXPECT_EQ(AllocatedAtoms(osxml), "pod.m_lAllocatedAtoms=0");
    ASSERT_EQ(osxml.DocumentLoad(("<r>" + Repeat("<a/>", 255) + "</r>").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.GetAtomCount(), 256);
    EXPECT_EQ(AllocatedAtoms(osxml), "pod.m_lAllocatedAtoms=256");
    ASSERT_EQ(osxml.DocumentLoad(("<r>" + Repeat("<a/>", 256) + "</r>").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(AllocatedAtoms(osxml), "pod.m_lAllocatedAtoms=512");
    // Past 512 the array grows by its own size, not by 256 at a time.
    for (const auto &c : {std::pair<int, const char *>{512, "pod.m_lAllocatedAtoms=1024"},
                          std::pair<int, const char *>{1024, "pod.m_lAllocatedAtoms=2048"}}) {
        ASSERT_EQ(osxml.DocumentLoad(("<r>" + Repeat("<a/>", c.first) + "</r>").c_str()), OS_STS_SUCCESS);
        EXPECT_EQ(osxml.GetAtomCount(), c.first + 1);
        EXPECT_EQ(AllocatedAtoms(osxml), c.second);
    }
    ASSERT_EQ(osxml.DocumentLoad("<a/><b/><c/>"), OS_STS_SUCCESS);
    EXPECT_EQ(AllocatedAtoms(osxml), "pod.m_lAllocatedAtoms=2048");
    // Nothing of the longer document is left to walk into.
    ASSERT_EQ(osxml.NodeNext(), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeNext(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "c");
    EXPECT_EQ(osxml.NodeNext(), OS_STS_NOMORE);

    EXPECT_EQ(osxml.SetAtomGrowth(255), 256) << "below 256 is ignored";
    EXPECT_EQ(osxml.SetAtomGrowth(1000), 256);
    EXPECT_EQ(osxml.SetAtomGrowth(256), 1000);
    EXPECT_EQ(osxml.SetTemplateAtomGrowth(100), 256);
    EXPECT_EQ(osxml.SetTemplateAtomGrowth(300), 256);
    EXPECT_EQ(osxml.SetTemplateAtomGrowth(256), 300);
}

TEST_F(XmlTest, SlotsPastTheLastDocumentAreEmpty)
{
    // Only what the last document used is cleared at the next load, so a
    // reset must not leave atoms behind that a shorter document stops short of.
    std::string szLarge = "<r k='v'>" + Repeat("<a x='1'><![CDATA[c]]></a>", 200) + "</r>";
    const struct {
        const char *szName;
        bool blReset;
    } acase[] = {{"load after load", false}, {"load after reset", true}};
    for (const auto &c : acase) {
        COsXml osxml;
        ASSERT_EQ(osxml.DocumentLoad(szLarge.c_str()), OS_STS_SUCCESS);
        if (c.blReset) {
            ASSERT_EQ(osxml.DocumentReset(), OS_STS_SUCCESS);
        }
        ASSERT_EQ(osxml.DocumentLoad("<r><b>data</b></r>"), OS_STS_SUCCESS) << c.szName;
        ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
        EXPECT_EQ(Data(osxml), "data") << c.szName;
        const OsXmlAtom *posxmlatom = osxml.NodeGetOsXmlAtom();
        ASSERT_NE(posxmlatom, nullptr);
        const OsXmlAtom osxmlatomEmpty{};
        // Atom 0 is the root and atom 1 is b, so slots 2 to 450 of the array must be all zeros.
        for (int l = 1; l < 450; ++l) {
            ASSERT_EQ(memcmp(&posxmlatom[l], &osxmlatomEmpty, sizeof(OsXmlAtom)), 0) << c.szName << " slot " << l + 1;
        }
    }
}

TEST_F(XmlTest, LargeDocumentsGrowTheArrayInPlaceAndKeepEveryAtom)
{
    // Past 32 MiB (838,861 atoms) the array moves into pages of its own:
    // 600,001 atoms cross there from the heap; with a growth of 900,000 the
    // first array is already there and 950,001 atoms grow it in place.
    const struct {
        int32_t lGrowth;
        std::vector<int> alElements;
    } acase[] = {{256, {600000, 2, 600000}}, {900000, {950000}}};
    for (const auto &c : acase) {
        COsXml osxml;
        osxml.SetAtomGrowth(c.lGrowth);
        for (int lElements : c.alElements) {
            ASSERT_EQ(osxml.DocumentLoad(("<r>" + Repeat("<e/>", lElements) + "</r>").c_str()), OS_STS_SUCCESS);
            EXPECT_EQ(osxml.GetAtomCount(), 1 + lElements);
            ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
            int lSeen = 0;
            int lMisplaced = 0;
            do {
                const OsXmlAtom *posxmlatom = osxml.NodeGetOsXmlAtom();
                // The nth child, counted from 0, must carry index n + 1 and a name at offset 4 +
                // 4n: "<r>" takes 3 bytes, each "<e/>" takes 4, and a child's name sits one byte
                // after its bracket.
                lMisplaced += posxmlatom->lIndex == lSeen + 1 && posxmlatom->szName == 4 + 4 * lSeen ? 0 : 1;
                lSeen += 1;
            } while (osxml.NodeNext() == OS_STS_SUCCESS);
            EXPECT_EQ(lSeen, lElements);
            EXPECT_EQ(lMisplaced, 0) << lElements;
            const OsXmlAtom osxmlatomEmpty{};
            // NodeNext has stopped on the last child, so the slot right after it must be untouched
            // zeros.
            EXPECT_EQ(memcmp(osxml.NodeGetOsXmlAtom() + 1, &osxmlatomEmpty, sizeof(OsXmlAtom)), 0)
                << "the slot past the last atom";
        }
    }
}

TEST_F(XmlTest, TextBufferAtLeastDoublesWhenItGrows)
{
    // Capacity: the text and the growth, or twice the old capacity when
    // that is more; kept while the next text is shorter.
    const struct {
        int lLength;
        size_t sizetCapacity;
    } acase[] = {{1000, 1256}, {1200, 1256}, {1300, 2512}, {6000, 6256}};
    COsXml osxml;
    for (const auto &c : acase) {
        // Three bytes of "<a>", four of "</a>" and the rest 'x', so the document is exactly
        // lLength bytes.
        std::string szDocument = "<a>" + std::string(static_cast<size_t>(c.lLength) - 7, 'x') + "</a>";
        ASSERT_EQ(osxml.DocumentLoad(szDocument.c_str()), OS_STS_SUCCESS);
        OsMemSettings osmemsettings;
        ASSERT_EQ(g_posmem->OsMemGetSettings(const_cast<char *>(osxml.DocumentGetText()), &osmemsettings, 1),
                  OS_STS_SUCCESS);
        // The allocation holds the capacity, a terminator and the memory layer's spare bytes.
        EXPECT_EQ(osmemsettings.sizetSize, c.sizetCapacity + 1 + OS_MEM_SPARE_BYTES) << c.lLength;
    }
}

// The expected offsets are bytes into "<a k='v'>x</a>": a's name is at 1 and its data at 9, and
// the attribute k's name is at 3 and its value at 6, each one byte long.
TEST_F(XmlTest, DumpDescribesEachAtom)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<a k='v'>x</a>"), OS_STS_SUCCESS);
    testing::internal::CaptureStdout();
    osxml.DocumentDump();
    std::string szDump = testing::internal::GetCapturedStdout();
    for (const char *szLine : {"pod.m_lAllocatedAtoms=256\npod.m_lAtomsInUse=2\n\nAtom 0:\n",
                               "eosxmltype=OS_XML_TYPE_TAG\nlDepth=0 lIndex=0\nszName,lName=1,1 \"a\"\n"
                               "szData,lData=9,1 \"x\"\npCallbacks=null\n",
                               "eosxmltype=OS_XML_TYPE_PROPERTY\nlDepth=0 lIndex=1\nszName,lName=3,1 \"k\"\n"
                               "szData,lData=6,1 \"v\"\npCallbacks=null\n"}) {
        EXPECT_NE(szDump.find(szLine), std::string::npos) << szLine;
    }
}

// TaskGetAttribute finds an attribute by its atom index and name and reads its value as a decimal
// number. The root is atom 0, then bytes 1, id 2, reply 3, x 4 and short 5. A value beyond int32
// gives INT32_MAX. A non-digit is reported with its offset: 19 for the last of x's 20 characters.
// A wrong name, an index out of range, the three-digit "short" value, and k at index 7 on the
// child element all give -1.
TEST_F(XmlTest, TaskAttributesByAtomIndex)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<task bytes='00000000000000000136' id='00000000000000000042' "
                                 "reply='99999999999999999999' x='0000000000000000001a' short='123'>"
                                 "<c k='00000000000000000001'/></task>"),
              OS_STS_SUCCESS);
    SetDebug(true);
    struct Case {
        const char *szName;
        int32_t lIndex;
        int32_t lResult;
        const char *szMessage;
    };
    const Case acase[] = {
        {"bytes", 1, 136, nullptr},
        {"id", 2, 42, nullptr},
        {"reply", 3, INT32_MAX, nullptr},
        {"x", 4, -1, "***INVALID XML TASK - 'x' must contain only digits (19)"},
        {"short", 5, -1, "***INVALID XML TASK - 'short' attrib missing, invalid or not element 5"},
        {"byte", 1, -1, "***INVALID XML TASK - 'byte' attrib missing, invalid or not element 1"},
        {"k", 7, -1, "***INVALID XML TASK - 'k' attrib missing, invalid or not element 7"},
        {"task", 0, -1, "***INVALID XML TASK - 'task' attrib missing, invalid or not element 0"},
        {"id", 99, -1, "***INVALID XML TASK - 'id' attrib missing, invalid or not element 99"},
        {"id", -1, -1, "***INVALID XML TASK - 'id' attrib missing, invalid or not element -1"},
    };
    for (const Case &c : acase) {
        NewLogTexts();
        EXPECT_EQ(osxml.TaskGetAttribute(c.szName, c.lIndex), c.lResult) << c.szName;
        if (c.szMessage != nullptr) {
            EXPECT_TRUE(Logged(c.szMessage)) << c.szMessage;
        }
    }
}

// DocumentSave writes a tree to a file. When blCompact is false, each element goes on its own line
// behind one tab per level, with CRLF ends; a compact save has none of that. The prolog is
// dropped, an empty tag is written as an open and close pair, and CDATA is kept.
TEST_F(XmlTest, SaveWritesIndentedAndCompactTrees)
{
    struct Case {
        const char *szDocument;
        bool blCompact;
        std::string szFile;
    };
    std::string szDeep = Nested(12);
    std::string szDeepSaved;
    // The expected text for 12 levels: depths 0 to 10 get that many tabs, and the innermost, at
    // depth 11, gets one space before ten tabs. The closing tags mirror the openings.
    for (int l = 0; l < 11; ++l) {
        szDeepSaved += std::string(l > 10 ? l - 10 : 0, ' ') + std::string(l < 10 ? l : 10, '\t') + "<a>\r\n";
    }
    szDeepSaved += " " + std::string(10, '\t') + "<a></a>\r\n";
    for (int l = 10; l > 0; --l) {
        szDeepSaved += std::string(l, '\t') + "</a>\r\n";
    }
    szDeepSaved += "</a>";
    const Case acase[] = {
        {"<r><a k='1'>t</a></r>", false, "<r>\r\n\t<a k='1'>t</a>\r\n</r>"},
        {"<r><a k='1'>t</a></r>", true, "<r><a k='1'>t</a></r>"},
        {"<?xml version='1.0'?><r>text</r>", false, "<r>text</r>"},
        {"<r><a><b>1</b></a><c x='y' z='w'/></r>", false,
         "<r>\r\n\t<a>\r\n\t\t<b>1</b>\r\n\t</a>\r\n\t<c x='y' z='w'></c>\r\n</r>"},
        {"<r><v><![CDATA[<kept>]]></v></r>", true, "<r><v><![CDATA[<kept>]]></v></r>"},
        {szDeep.c_str(), false, szDeepSaved},
    };
    for (const Case &c : acase) {
        COsXml osxml;
        std::string szPath = PathOf("saved.xml");
        EXPECT_EQ(osxml.DocumentSave(szPath.c_str(), c.blCompact, c.szDocument,
                                     static_cast<int32_t>(strlen(c.szDocument))),
                  OS_STS_SUCCESS)
            << c.szDocument;
        EXPECT_EQ(OsTestReadFile(szPath), c.szFile) << c.szDocument;
        // Saving a text given as an argument leaves the object reset at state 1.
        EXPECT_EQ(osxml.GetState(), 1) << "a text passed in is reset afterwards";
    }
}

// Without a text argument the save starts from the cursor's element. It writes a's 300-byte
// attribute and 2000 bytes of data whole, and leaves the document loaded with the cursor where it
// was.
TEST_F(XmlTest, SaveKeepsLongValuesAndTheLoadedDocument)
{
    std::string szValue(300, 'v');
    std::string szData(2000, 'd');
    std::string szDocument = "<r><a k='" + szValue + "'>" + szData + "</a></r>";
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad(szDocument.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DocumentSave(PathOf("a.xml").c_str(), true), OS_STS_SUCCESS) << "from the current element";
    EXPECT_EQ(OsTestReadFile(PathOf("a.xml")), "<a k='" + szValue + "'>" + szData + "</a>");
    EXPECT_EQ(osxml.GetState(), 2) << "a loaded document stays loaded";
    EXPECT_EQ(Name(osxml), "a");
}

// Each failing save leaves "old" in the file: one whose text does not load, one 17 levels deep,
// which is refused while 12 levels were written above, and one with no document at all. A missing
// folder, a null path and a directory as target fail too, and the directory case leaves no ".tmp"
// or ".zvs" name behind.
TEST_F(XmlTest, SaveLeavesTheFileWhenItCannotWriteIt)
{
    std::string szPath = PathOf("kept.xml");
    OsTestWriteFile(szPath, "old");
    std::string szDeep = Nested(17);
    const struct {
        const char *szDocument;
        EOSSTS eossts;
        const char *szMessage;
    } acase[] = {
        {"<r></b>", OS_STS_FAIL, "DocumentLoad failed..."},
        {szDeep.c_str(), OS_STS_FAIL, "xml>>> document too deep to save...17"},
        {nullptr, OS_STS_FAIL, "Must call COsXmlImpl::Load first..."},
    };
    for (const auto &c : acase) {
        COsXml osxml;
        NewLogTexts();
        EXPECT_EQ(osxml.DocumentSave(szPath.c_str(), false, c.szDocument,
                                     c.szDocument == nullptr ? 0 : static_cast<int32_t>(strlen(c.szDocument))),
                  c.eossts);
        EXPECT_TRUE(Logged(c.szMessage)) << c.szMessage;
        EXPECT_EQ(OsTestReadFile(szPath), "old");
    }
    COsXml osxml;
    EXPECT_EQ(osxml.DocumentSave(PathOf("no/such/folder/x.xml").c_str(), false, "<a></a>", 7), OS_STS_FAIL);
    EXPECT_EQ(osxml.DocumentSave(nullptr, false), OS_STS_FAIL);
    // A target that cannot be replaced keeps no temporary file behind.
    ASSERT_EQ(mkdir(PathOf("folder").c_str(), 0700), 0);
    EXPECT_EQ(osxml.DocumentSave(PathOf("folder").c_str(), false, "<a></a>", 7), OS_STS_FAIL);
    for (const auto &entry : std::filesystem::directory_iterator(Dir())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    EXPECT_TRUE(OsTestNamesStartingWith(Dir(), ".zvs").empty());
}

// A link planted at the target, or at the temporary name the save once
// used, never makes the save write another file: it once overwrote one.
TEST_F(XmlTest, SaveNeverWritesThroughAPlantedLink)
{
    const std::string szVictim = PathOf("victim");
    const std::string szPath = PathOf("saved.xml");
    char szOldTemp[64];
    // The second link sits at the target's name followed by ".", the thread id in hex, and ".tmp".
    snprintf(szOldTemp, sizeof(szOldTemp), ".%llx.tmp", static_cast<unsigned long long>(gettid()));
    for (const std::string &szLink : {szPath, szPath + szOldTemp}) {
        OsTestWriteFile(szVictim, "victim");
        std::filesystem::remove(szPath);
        ASSERT_EQ(symlink(szVictim.c_str(), szLink.c_str()), 0) << szLink;
        COsXml osxml;
        // The save succeeds, the linked file still reads "victim", and lstat finds a regular file
        // at the target holding the new text.
        EXPECT_EQ(osxml.DocumentSave(szPath.c_str(), true, "<r>new</r>", 10), OS_STS_SUCCESS) << szLink;
        EXPECT_EQ(OsTestReadFile(szVictim), "victim") << szLink;
        struct stat statSaved = {};
        ASSERT_EQ(lstat(szPath.c_str(), &statSaved), 0);
        EXPECT_TRUE(S_ISREG(statSaved.st_mode)) << szLink;
        EXPECT_EQ(OsTestReadFile(szPath), "<r>new</r>") << szLink;
    }
}

// A save that runs out of room fails and keeps the old file, as does one
// killed in mid-write.
TEST_F(XmlTest, SaveThatCannotFinishKeepsTheOldFile)
{
    // Two hundred elements of 47 bytes each, inside "<r>" and "</r>", make 9407 bytes, more than
    // the 4096 passed to OsTestRunWithFileLimit.
    const std::string szDocument = "<r>" + Repeat("<a>" + std::string(40, 'x') + "</a>", 200) + "</r>";
    const std::string szPath = PathOf("saved.xml");
    OsTestWriteFile(szPath, "old");
    for (bool blKill : {false, true}) {
        // The lambda returns 0 when the save reports failure and 1 otherwise.
        // OsTestExpectWriterEnd checks that status for both the plain run and the killed one.
        int lStatus = OsTestRunWithFileLimit(4096, blKill, [&szPath, &szDocument] {
            COsXml osxml;
            return osxml.DocumentSave(szPath.c_str(), true, szDocument.c_str(),
                                      static_cast<int32_t>(szDocument.size())) == OS_STS_FAIL
                       ? 0
                       : 1;
        });
        OsTestExpectWriterEnd(lStatus, blKill, Dir());
        if (!blKill) {
            // Only the run that is not killed gets to log the failed write.
            EXPECT_TRUE(Logged("Write failed...27 <" + szPath + ">"));
        }
        EXPECT_EQ(OsTestReadFile(szPath), "old") << blKill;
    }
}
