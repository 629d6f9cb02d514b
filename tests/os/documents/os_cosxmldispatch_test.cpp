/*
 * Tests the dispatch side of COsXml, where a template document names callbacks as
 * 'object.function' and a data document is then walked in step with it. The order the code needs
 * is DispatchAddObject, then DispatchLoad, then DocumentLoadAndDispatch or Dispatch.
 * CXmlDispatchTest is the callback target: each callback records one line of the form "kind name
 * 'data' depth", so a case can compare the whole call sequence. The tests cover ordering and
 * unknown content, a failing callback, templates that do not resolve, callback-array overflow,
 * object-list growth, depth and reentrancy limits, and the debug-time task length check.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_cosxml.h"
#include "os_testenv.h"

// The callbacks the templates below name, exported from this program as
// the templates' readers export theirs.
class CXmlDispatchTest {
public:
    // A template name such as 'this.Missing' is looked up as CXmlDispatchTest_Missing (see the
    // refused cases), so each declared method needs its matching export below.
    OS_XML_CALLBACK_DECLARE(Enter);
    OS_XML_CALLBACK_DECLARE(Exit);
    OS_XML_CALLBACK_DECLARE(Unknown);
    OS_XML_CALLBACK_DECLARE(Unordered);
    OS_XML_CALLBACK_DECLARE(Nested);

    // Holds one formatted line per callback, in call order; the tests compare it with whole
    // expected lists.
    std::vector<std::string> vszCalls;
    // This is the 1-based call count at which Record returns OS_STS_FAIL. The default -1 never
    // matches, because the size is at least 1 by the time it is compared.
    int lFailAt = -1;
    // Holds the last pvNameArg seen, which the literal-address case shows carries the template's
    // 'user' value.
    void *pvNameArg = nullptr;
    // Set by Nested to OS_STS_FAIL only when both the reload and the re-dispatch were refused.
    EOSSTS eosstsNested = OS_STS_SUCCESS;

    EOSSTS Record(const char *a_szKind, OsXmlCallback *a_posxmlcallback)
    {
        // A null name or data is printed as "-". The second element of "<l><d>1</d></l>" gives
        // "enter d '1' 1".
        std::string szCall = std::string(a_szKind) + " " + (a_posxmlcallback->szName ? a_posxmlcallback->szName : "-") +
                             " '" + (a_posxmlcallback->szData ? a_posxmlcallback->szData : "-") + "' " +
                             std::to_string(a_posxmlcallback->lDepth);
        vszCalls.push_back(szCall);
        pvNameArg = a_posxmlcallback->pvNameArg;
        // With lFailAt 2, the first call returns success and the second returns OS_STS_FAIL, so
        // the walk stops there.
        return static_cast<int>(vszCalls.size()) == lFailAt ? OS_STS_FAIL : OS_STS_SUCCESS;
    }
};

OS_XML_CALLBACK_EXPORT(CXmlDispatchTest, Enter)
OS_XML_CALLBACK_EXPORT(CXmlDispatchTest, Exit)
OS_XML_CALLBACK_EXPORT(CXmlDispatchTest, Unknown)
OS_XML_CALLBACK_EXPORT(CXmlDispatchTest, Unordered)
OS_XML_CALLBACK_EXPORT(CXmlDispatchTest, Nested)
OS_XML_CALLBACK_EXPORT_AS(CXmlDispatchTest, Arrive, Enter)

EOSSTS CXmlDispatchTest::Enter(OsXmlCallback *a_posxmlcallback)
{
    // pvObject is the pointer given to DispatchAddObject, cast back to the recorder.
    return static_cast<CXmlDispatchTest *>(a_posxmlcallback->pvObject)->Record("enter", a_posxmlcallback);
}

EOSSTS CXmlDispatchTest::Exit(OsXmlCallback *a_posxmlcallback)
{
    return static_cast<CXmlDispatchTest *>(a_posxmlcallback->pvObject)->Record("exit", a_posxmlcallback);
}

EOSSTS CXmlDispatchTest::Unknown(OsXmlCallback *a_posxmlcallback)
{
    return static_cast<CXmlDispatchTest *>(a_posxmlcallback->pvObject)->Record("unknown", a_posxmlcallback);
}

EOSSTS CXmlDispatchTest::Unordered(OsXmlCallback *a_posxmlcallback)
{
    return static_cast<CXmlDispatchTest *>(a_posxmlcallback->pvObject)->Record("unordered", a_posxmlcallback);
}

// Tries to reload and to re-dispatch its own document from inside the walk.
EOSSTS CXmlDispatchTest::Nested(OsXmlCallback *a_posxmlcallback)
{
    auto *pxmldispatchtest = static_cast<CXmlDispatchTest *>(a_posxmlcallback->pvObject);
    // Both calls are made on the document being walked. The callback then still records and
    // returns success, so the outer walk finishes normally.
    EOSSTS eosstsLoad = a_posxmlcallback->posxml->DocumentLoad("<l><d>9</d></l>");
    EOSSTS eosstsDispatch = a_posxmlcallback->posxml->Dispatch(nullptr);
    pxmldispatchtest->eosstsNested = eosstsLoad == OS_STS_FAIL && eosstsDispatch == OS_STS_FAIL ? OS_STS_FAIL
                                                                                                : OS_STS_SUCCESS;
    return pxmldispatchtest->Record("nested", a_posxmlcallback);
}

namespace {

// Each test gets a COsXml owned by the fixture, plus one recorder.
class XmlDispatchTest : public OsTestServicesEnv {
protected:
    // Gone before the memory manager the fixture stops.
    void TearDown() override
    {
        // The COsXml is destroyed first, because the base TearDown stops the memory manager it
        // uses.
        m_posxml.reset();
        OsTestServicesEnv::TearDown();
    }

    std::unique_ptr<COsXml> m_posxml = std::make_unique<COsXml>();
    // This reference is only valid until TearDown resets m_posxml.
    COsXml &m_osxml = *m_posxml;
    CXmlDispatchTest m_xmldispatchtest;

    // Registers the recorder as "this" on every call. A failed template load is returned
    // unchanged, before any data is loaded.
    EOSSTS Run(const char *a_szTemplate, const char *a_szData)
    {
        EXPECT_EQ(OS_STS_SUCCESS, m_osxml.DispatchAddObject("this", "CXmlDispatchTest", &m_xmldispatchtest));
        EOSSTS eossts = m_osxml.DispatchLoad(a_szTemplate);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
        return m_osxml.DocumentLoadAndDispatch(a_szData, nullptr);
    }
};

// Substituted for %s so the template root names all four callbacks. Children only get the
// callbacks their own attributes give them.
constexpr char s_szPairs[] = "enter='this.Enter' exit='this.Exit' unknown='this.Unknown' unordered='this.Unordered'";

} // namespace

TEST_F(XmlDispatchTest, WalksTheDataInStepWithTheTemplate)
{
    // Each case lists the expected records: unknown elements report their content but are not
    // entered, and an element out of template order is reported as unordered before it is entered.
    struct {
        const char *szName;
        const char *szTemplate;
        const char *szData;
        std::vector<std::string> vszCalls;
    } aCases[] = {
        {"repeated elements",
         "<l %s><d enter='this.Enter' exit='this.Exit'/></l>",
         "<l><d>1</d><d>2</d></l>",
         {"enter l '<d>1</d><d>2</d>' 0", "enter d '1' 1", "exit d '1' 1", "enter d '2' 1", "exit d '2' 1",
          "exit l '<d>1</d><d>2</d>' 0"}},
        {"an unknown element is not entered",
         "<l %s><d enter='this.Enter' exit='this.Exit'/></l>",
         "<l><x><y/></x><d/></l>",
         {"enter l '<x><y/></x><d/>' 0", "unknown x '<y/>' 1", "enter d '' 1", "exit d '' 1",
          "exit l '<x><y/></x><d/>' 0"}},
        {"out of order",
         "<l %s><b enter='this.Enter'/><c enter='this.Enter'/></l>",
         "<l><c/><b/></l>",
         {"enter l '<c/><b/>' 0", "unordered c '' 1", "enter c '' 1", "enter b '' 1", "exit l '<c/><b/>' 0"}},
        {"a repeated element where the template moves on",
         "<l %s><a enter='this.Enter'/><b/></l>",
         "<l><a/><a/></l>",
         {"enter l '<a/><a/>' 0", "enter a '' 1", "unordered a '' 1", "enter a '' 1", "exit l '<a/><a/>' 0"}},
        {"an empty child",
         "<a %s><b enter='this.Enter' exit='this.Exit'/></a>",
         "<a><b></b></a>",
         {"enter a '<b></b>' 0", "enter b '' 1", "exit b '' 1", "exit a '<b></b>' 0"}},
        {"another root",
         "<l %s><d/></l>",
         "<r><d/></r>",
         {"unknown r '<d/>' 0"}},
        {"content the template does not describe",
         "<l %s><d enter='this.Enter' exit='this.Exit'/></l>",
         "<l><d><p>1</p><q><![CDATA[<2>]]></q></d></l>",
         {"enter l '<d><p>1</p><q><![CDATA[<2>]]></q></d>' 0", "enter d '<p>1</p><q><![CDATA[<2>]]></q>' 1",
          "unknown p '1' 2", "unknown q '<2>' 2", "exit d '<p>1</p><q><![CDATA[<2>]]></q>' 1",
          "exit l '<d><p>1</p><q><![CDATA[<2>]]></q></d>' 0"}},
        {"an empty root that ends the text",
         "<devic %s/>",
         "<devic/",
         {"enter devic '' 0", "exit devic '' 0"}},
        {"one body under two names",
         "<l enter='this.Arrive'/>",
         "<l a='1'>x</l>",
         {"enter l 'x' 0"}},
    };
    // Each case uses a fresh COsXml and recorder, so calls and objects never carry over between
    // cases.
    for (const auto &acase : aCases) {
        COsXml osxml;
        CXmlDispatchTest xmldispatchtest;
        char szTemplate[1024];
        // Templates without %s, such as the Arrive case, pass through unchanged; the extra
        // argument is ignored.
        snprintf(szTemplate, sizeof(szTemplate), acase.szTemplate, s_szPairs);
        ASSERT_EQ(OS_STS_SUCCESS, osxml.DispatchAddObject("this", "CXmlDispatchTest", &xmldispatchtest));
        ASSERT_EQ(OS_STS_SUCCESS, osxml.DispatchLoad(szTemplate)) << acase.szName;
        EXPECT_EQ(OS_STS_SUCCESS, osxml.DocumentLoadAndDispatch(acase.szData, nullptr)) << acase.szName;
        EXPECT_EQ(acase.vszCalls, xmldispatchtest.vszCalls) << acase.szName;
        // Checks that the document text equals the input after the walk, including the "<devic/"
        // case with no closing '>'.
        EXPECT_STREQ(acase.szData, osxml.DocumentGetText()) << acase.szName << ": terminators restored";
        xmldispatchtest.vszCalls.clear();
        // Dispatching the already loaded document again must start from the root and repeat the
        // same calls.
        EXPECT_EQ(OS_STS_SUCCESS, osxml.Dispatch(nullptr)) << acase.szName << ": the cursor is back at the root";
        EXPECT_EQ(acase.vszCalls, xmldispatchtest.vszCalls) << acase.szName;
    }
}

TEST_F(XmlDispatchTest, AFailingCallbackStopsTheWalk)
{
    // The calls are "enter l ..." and then "enter d '1' 1". The second fails, so exactly two are
    // recorded and the result is OS_STS_FAIL.
    m_xmldispatchtest.lFailAt = 2;
    const char szData[] = "<l><d>1</d><d>2</d></l>";
    char szTemplate[512];
    snprintf(szTemplate, sizeof(szTemplate), "<l %s><d/></l>", s_szPairs);
    EXPECT_EQ(OS_STS_FAIL, Run(szTemplate, szData));
    EXPECT_EQ(2u, m_xmldispatchtest.vszCalls.size());
    EXPECT_STREQ(szData, m_osxml.DocumentGetText());
}

TEST_F(XmlDispatchTest, TemplatesThatDoNotResolveAreRefused)
{
    // Builds a template whose object and function are raw %p addresses: the recorder and the
    // exported Enter function, with 'user' as a literal number.
    char szAddressed[256];
    snprintf(szAddressed, sizeof(szAddressed), "<l enter='%p.%p' user='0x1234'/>",
             static_cast<void *>(&m_xmldispatchtest), reinterpret_cast<void *>(&CXmlDispatchTest_Enter));
    struct {
        const char *szObject;
        const char *szTemplate;
        const char *szMessage;
    } aCases[] = {
        {"other", "<l enter='this.Enter'/>",
         "could not find <this> in object list. Declare objects in DispatchAddObject() before calling DispatchLoad()"},
        {"thisone", "<l enter='this.Enter'/>", "could not find <this> in object list."},
        {"this", "<l enter='Enter'/>", "callback property must be 'object.function'..."},
        {"this", "<l exit='this.Missing'/>", "callback function <CXmlDispatchTest_Missing> evaluates to NULL"},
        {"this", "<l enter='0x0.Enter'/>", "object <0x0> evaluates to NULL "},
        {"this", "<l enter='0x1.gnu_get_libc_version'/>", "callback function <gnu_get_libc_version> evaluates to NULL"},
        {"this", "<l enter='this.Enter'/><m/>", "xml>>> a template has one top-level element..."},
        {nullptr, "<l enter='this.Enter'/>", "Must call DispatchAddObject first (null list)..."},
    };
    // A fresh COsXml per case. After a refused DispatchLoad there is no usable template, so the
    // following DocumentLoadAndDispatch must fail as well.
    for (const auto &acase : aCases) {
        COsXml osxml;
        if (acase.szObject != nullptr) {
            // The "thisone" case shows object names must match exactly; a longer name does not
            // stand for "this".
            ASSERT_EQ(OS_STS_SUCCESS, osxml.DispatchAddObject(acase.szObject, "CXmlDispatchTest", &m_xmldispatchtest));
        }
        EXPECT_EQ(OS_STS_FAIL, osxml.DispatchLoad(acase.szTemplate)) << acase.szTemplate;
        EXPECT_NE("", LogLine(acase.szMessage)) << acase.szTemplate;
        EXPECT_EQ(OS_STS_FAIL, osxml.DocumentLoadAndDispatch("<l>x</l>", nullptr)) << "no usable dispatch";
        EXPECT_NE("", LogLine("Must call DispatchLoad first..."));
    }
    // The cast picks the const char * overload of DispatchLoad.
    EXPECT_EQ(OS_STS_FAIL, m_osxml.DispatchLoad(static_cast<const char *>(nullptr)));
    EXPECT_NE("", LogLine("a_szTemplate is null..."));

    // Literal addresses are used as they stand, "user" as well.
    EXPECT_EQ(OS_STS_SUCCESS, m_osxml.DispatchLoad(szAddressed));
    EXPECT_EQ(OS_STS_SUCCESS, m_osxml.DocumentLoadAndDispatch("<l>x</l>", nullptr));
    EXPECT_EQ(std::vector<std::string>{"enter l 'x' 0"}, m_xmldispatchtest.vszCalls);
    // The 'user' attribute 0x1234 reaches the callback as pvNameArg.
    EXPECT_EQ(reinterpret_cast<void *>(0x1234), m_xmldispatchtest.pvNameArg);
    // With object 0x1 the function part is taken as a full exported name, and 'user' may also name
    // a function.
    EXPECT_EQ(OS_STS_SUCCESS, m_osxml.DispatchLoad("<l enter='0x1.CXmlDispatchTest_Enter' user='CXmlDispatchTest_Exit'/>"))
        << "a function alone when the object has no class";
}

// Every record of a template without attributes is used, which the load
// warns about; the spare record keeps it working.
TEST_F(XmlDispatchTest, ATemplateWithoutAttributesFillsTheCallbackArray)
{
    const char szWarning[] = "xml>>> we overflowed our callback array...";
    struct {
        const char *szTemplate;
        // This is how many overflow warnings that one load must add to the log.
        size_t sizetWarnings;
    } aCases[] = {
        {"<l></l>", 1},
        {"<l><d><e/></d><f/></l>", 1},
        {"<l enter='this.Enter'><d/></l>", 0},
        {"<l><d enter='this.Enter'/></l>", 0},
    };
    for (const auto &acase : aCases) {
        COsXml osxml;
        CXmlDispatchTest xmldispatchtest;
        ASSERT_EQ(OS_STS_SUCCESS, osxml.DispatchAddObject("this", "CXmlDispatchTest", &xmldispatchtest));
        // Counting before and after isolates the warnings from this load, whatever earlier tests
        // logged.
        size_t sizetBefore = OsTestLogCount(szWarning);
        EXPECT_EQ(OS_STS_SUCCESS, osxml.DispatchLoad(acase.szTemplate)) << acase.szTemplate;
        EXPECT_EQ(acase.sizetWarnings, OsTestLogCount(szWarning) - sizetBefore) << acase.szTemplate;
        EXPECT_EQ(OS_STS_SUCCESS, osxml.DocumentLoadAndDispatch("<l><d/></l>", nullptr)) << acase.szTemplate;
    }
}

TEST_F(XmlDispatchTest, ObjectsAreDeclaredAndTheListGrows)
{
    EXPECT_EQ(OS_STS_FAIL, m_osxml.DispatchAddObject("", "C", &m_xmldispatchtest));
    EXPECT_NE("", LogLine("a_szObjectName is null or empty..."));
    EXPECT_EQ(OS_STS_FAIL, m_osxml.DispatchAddObject("o", nullptr, &m_xmldispatchtest));
    EXPECT_NE("", LogLine("a_szClassName is null or empty..."));
    EXPECT_EQ(OS_STS_FAIL, m_osxml.DispatchAddObject("o", "C", nullptr));
    EXPECT_NE("", LogLine("a_pvDispatchObj is null..."));
    // Static storage keeps the name strings alive for the rest of the program, so the pointers
    // passed to DispatchAddObject stay valid.
    static std::vector<std::string> s_vszNames;
    for (int l = 0; l < 600; ++l) {
        s_vszNames.push_back("o" + std::to_string(l));
    }
    for (const std::string &szName : s_vszNames) {
        ASSERT_EQ(OS_STS_SUCCESS, m_osxml.DispatchAddObject(szName.c_str(), "CXmlDispatchTest", &m_xmldispatchtest));
    }
    // 600 objects make the list grow; the last one declared must still resolve.
    EXPECT_EQ(OS_STS_SUCCESS, m_osxml.DispatchLoad("<l enter='o599.Enter'/>")) << "found past two growths";
    EXPECT_EQ(OS_STS_SUCCESS, m_osxml.DispatchUnload());
    // After DispatchUnload the object list is gone, so a template naming o599 no longer resolves.
    EXPECT_EQ(OS_STS_FAIL, m_osxml.DispatchLoad("<l enter='o599.Enter'/>")) << "the unload frees the object list";
}

TEST_F(XmlDispatchTest, TheWalkIsBoundedAndNotReentrant)
{
    std::string szTemplate;
    std::string szData;
    // Builds 63 nested <a> elements in both template and data, with the callbacks only on the
    // root.
    for (int l = 0; l < 63; ++l) {
        szTemplate += l == 0 ? std::string("<a ") + s_szPairs + ">" : "<a>";
        szData += "<a>";
    }
    for (int l = 0; l < 63; ++l) {
        szTemplate += "</a>";
        szData += "</a>";
    }
    // The walk is refused with OS_STS_NOMEMORY because the nesting is too deep for the cursor's
    // stack, and the text is left as it was loaded.
    EXPECT_EQ(OS_STS_NOMEMORY, Run(szTemplate.c_str(), szData.c_str())) << "deeper than the cursor's stack";
    EXPECT_EQ(szData, m_osxml.DocumentGetText());

    COsXml osxml;
    CXmlDispatchTest xmldispatchtest;
    ASSERT_EQ(OS_STS_SUCCESS, osxml.DispatchAddObject("this", "CXmlDispatchTest", &xmldispatchtest));
    // Only the root's enter runs Nested, once, while the document is being walked.
    ASSERT_EQ(OS_STS_SUCCESS, osxml.DispatchLoad("<l enter='this.Nested'/>"));
    EXPECT_EQ(OS_STS_SUCCESS, osxml.DocumentLoadAndDispatch("<l>text</l>", nullptr));
    EXPECT_EQ(OS_STS_FAIL, xmldispatchtest.eosstsNested) << "reloading or dispatching from a callback is refused";
    EXPECT_STREQ("<l>text</l>", osxml.DocumentGetText());
}

TEST_F(XmlDispatchTest, TaskLengthIsCheckedWhileDebugging)
{
    // The 'bytes' value does not match the real length of this text.
    const char szTask[] = "<task bytes='00000000000000000099' id='00000000000000000001' "
                          "reply='00000000000000000000'>x</task>";
    // Debug level 1 turns on the length check. A mismatch is only logged, and dispatch still goes
    // ahead.
    g_poslog->SetDebug(1);
    EXPECT_EQ(OS_STS_SUCCESS, Run("<task enter='this.Enter'/>", szTask));
    EXPECT_NE("", LogLine("***INVALID XML TASK - 'bytes' does not match length " + std::to_string(strlen(szTask))));
    EXPECT_EQ(1u, m_xmldispatchtest.vszCalls.size()) << "dispatched anyway";
    // Text that does not parse, or a null pointer, gives OS_STS_LOADFAILED rather than
    // OS_STS_FAIL.
    EXPECT_EQ(OS_STS_LOADFAILED, m_osxml.DocumentLoadAndDispatch("<bad", nullptr));
    EXPECT_EQ(OS_STS_LOADFAILED, m_osxml.DocumentLoadAndDispatch(static_cast<const char *>(nullptr), nullptr));
}
