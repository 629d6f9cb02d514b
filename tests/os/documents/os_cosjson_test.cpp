/*
 * Checks COsJson end to end. Each test loads text with Load, then reads it back through Get,
 * FindKey or FindKeyGet, or renders it with Dump, ToXml or EditMakeString, and compares return
 * values, out-parameters and log lines taken from LogLine. Lookups hand back values as written in
 * the source: quotes are stripped but escapes are kept. OsJsonValueUnescape and OsJsonValueEscape
 * are therefore tested on their own and then round-tripped through Load and Get. A single COsJson
 * is loaded again and again in several tests, which rely on each Load replacing what the previous
 * one left.
 */
#include "os_cosjson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosmem.h"
#include "os_testenv.h"

namespace {

class JsonTest : public OsTestServicesEnv {};

// One lookup and what it must return. A miss is written as blFound false, value "" and type 0,
// which is what Get is expected to leave behind.
struct JsonTestQuery {
    const char *szKey;
    bool blFound;
    const char *szValue;
    uint32_t u32Type;
};

struct JsonTestDocument {
    const char *szName;
    const char *szText;
    std::vector<JsonTestQuery> vQueries;
};

// Runs one Get with a 1024-byte buffer and the report flag off. On a hit it checks that the length
// Get reports equals strlen of the text, so the reported length does not count the terminator. The
// buffer is returned as it stands after the call, so a table's "" for a miss tests that Get
// empties it.
std::string JsonTestGet(COsJson &a_osjson, const char *a_szKey, bool *a_pblFound, uint32_t *a_pu32Type)
{
    char szValue[1024];
    uint32_t u32Length = 0;
    *a_pblFound = a_osjson.Get(a_szKey, szValue, sizeof(szValue), a_pu32Type, 0, &u32Length);
    if (*a_pblFound) {
        EXPECT_EQ(strlen(szValue), u32Length) << a_szKey;
    }
    return szValue;
}

}  // namespace

TEST_F(JsonTest, QueriesReturnValuesAsWritten)
{
    // Each entry pins a rule of the reader. Names may be single-quoted, double-quoted or bare, and
    // the empty key returns the whole document. Objects and arrays come back as their source text,
    // and escapes and numbers are returned unchanged, even 18446744073709551616, which no 64-bit
    // integer holds. An index past the end, one that is not a number, or one too large finds
    // nothing. Of duplicate names the first is found.
    const JsonTestDocument aDocuments[] = {
        {"scanner status",
         "{'SystemStatus':{'USB_HOST_CONNECTED':true,'WIFI_IP_ADDRESS':'10.0.0.5'}}",
         {{"SystemStatus.USB_HOST_CONNECTED", true, "true", OS_JSON_BOOLEAN},
          {"SystemStatus.WIFI_IP_ADDRESS", true, "10.0.0.5", OS_JSON_STRING},
          {"SystemStatus", true, "{'USB_HOST_CONNECTED':true,'WIFI_IP_ADDRESS':'10.0.0.5'}", OS_JSON_OBJECT},
          {"SystemStatus.x", false, "", 0},
          {"", true, "{'SystemStatus':{'USB_HOST_CONNECTED':true,'WIFI_IP_ADDRESS':'10.0.0.5'}}", OS_JSON_OBJECT}}},
        {"bare and quoted names", "{a:'x', 'b':'y', \"c\" : \"z\", $_9:null}",
         {{"a", true, "x", OS_JSON_STRING},
          {"b", true, "y", OS_JSON_STRING},
          {"c", true, "z", OS_JSON_STRING},
          {"$_9", true, "null", OS_JSON_NULL}}},
        {"escapes stay", R"({"s":"a\nb\/c\u00e9\"", "q":'it\"s', "p":\"pair\"})",
         {{"s", true, R"(a\nb\/c\u00e9\")", OS_JSON_STRING},
          {"q", true, R"(it\"s)", OS_JSON_STRING},
          {"p", true, "pair", OS_JSON_STRING}}},
        {"surrogate pairs and non-ASCII", "{\"e\":\"\\ud83d\\ude00\",\"u\":\"gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80\"}",
         {{"e", true, "\\ud83d\\ude00", OS_JSON_STRING}, {"u", true, "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80", OS_JSON_STRING}}},
        {"non-ASCII names after ASCII parts",
         "{'Scanners':[{'Gr\xc3\xb6\xc3\x9f" "e':'A4','Ma\xc3\x9f':'B5','Ma':'C6'}]}",
         {{"Scanners[0].Gr\xc3\xb6\xc3\x9f" "e", true, "A4", OS_JSON_STRING},
          {"Scanners[0].Ma\xc3\x9f", true, "B5", OS_JSON_STRING},
          {"Scanners[0].Ma", true, "C6", OS_JSON_STRING},
          {"Scanners[0].Mass", false, "", 0}}},
        {"arrays", "[1,2,3]",
         {{"[0]", true, "1", OS_JSON_NUMBER},
          {"[1]", true, "2", OS_JSON_NUMBER},
          {"[3]", false, "", 0},
          {"[x]", false, "", 0},
          {"[99999999999999999999]", false, "", 0}}},
        {"nesting", "{'list':[{'id':'a'},{'name':'b','deep':{'k':[[7]]}}],'e':{},'f':[]}",
         {{"list[1].name", true, "b", OS_JSON_STRING},
          {"list[1].deep.k", true, "[[7]]", OS_JSON_ARRAY},
          {"list", true, "[{'id':'a'},{'name':'b','deep':{'k':[[7]]}}]", OS_JSON_ARRAY},
          {"list.id", false, "", 0},
          {"e", true, "{}", OS_JSON_OBJECT},
          {"e.x", false, "", 0},
          {"f", true, "[]", OS_JSON_ARRAY},
          {"f[0]", false, "", 0}}},
        {"numbers at their limits",
         "{a:-0, b:0.5e+10, c:1., d:18446744073709551616, e:-9.9E-999, f:0, g:1e5.2, h:2E-3.}",
         {{"a", true, "-0", OS_JSON_NUMBER},
          {"b", true, "0.5e+10", OS_JSON_NUMBER},
          {"c", true, "1.", OS_JSON_NUMBER},
          {"d", true, "18446744073709551616", OS_JSON_NUMBER},
          {"e", true, "-9.9E-999", OS_JSON_NUMBER},
          {"f", true, "0", OS_JSON_NUMBER},
          {"g", true, "1e5.2", OS_JSON_NUMBER},
          {"h", true, "2E-3.", OS_JSON_NUMBER}}},
        {"duplicates: the first wins, empty string", "{'k':'1','k':'2','empty':''}",
         {{"k", true, "1", OS_JSON_STRING}, {"empty", true, "", OS_JSON_STRING}}},
    };
    for (const JsonTestDocument &jsontestdocument : aDocuments) {
        COsJson osjson;
        // Preset to 99 so a successful Load must be seen writing 0, not merely leaving the value
        // alone.
        uint32_t u32Error = 99;
        // ASSERT ends the whole test at the first document that fails to load and names it, since
        // its queries could only repeat that failure.
        ASSERT_TRUE(osjson.Load(jsontestdocument.szText, &u32Error)) << jsontestdocument.szName;
        EXPECT_EQ(0u, u32Error);
        for (const JsonTestQuery &jsontestquery : jsontestdocument.vQueries) {
            bool blFound = false;
            // Preset to 77 so the check shows Get writes a type on every call, 0 for a miss.
            uint32_t u32Type = 77;
            std::string szValue = JsonTestGet(osjson, jsontestquery.szKey, &blFound, &u32Type);
            EXPECT_EQ(jsontestquery.blFound, blFound) << jsontestdocument.szName << " " << jsontestquery.szKey;
            EXPECT_EQ(jsontestquery.szValue, szValue) << jsontestdocument.szName << " " << jsontestquery.szKey;
            EXPECT_EQ(jsontestquery.u32Type, u32Type) << jsontestdocument.szName << " " << jsontestquery.szKey;
        }
    }
}

// Each text must fail to load with the error out-parameter set to the byte offset, counted from 0,
// where parsing stopped. In "{'a':1,}" that is 7, the closing curly where a name was expected; in
// "   " it is 3, the end. Where szMessage is null only the offset is checked.
TEST_F(JsonTest, MalformedDocumentsStopWithTheirMessageAndPosition)
{
    struct {
        const char *szText;
        const char *szMessage;
        uint32_t u32Position;
    } aCases[] = {
        {"{'a':1,}", "json>>> ParseString: expected a valid property name...", 7},
        {"{'a':01}", nullptr, 6},
        {"{'a':00}", "json>>> ParseNumber: found a leading zero...", 6},
        {"{'a':1e}", "json>>> ParseNumber: bad exponent...", 7},
        {"{'a':1e+-2}", "json>>> ParseNumber: bad exponent...", 8},
        {"{'a':1.2.3}", "json>>> ParseNumber: bad decimal point...", 8},
        {"{'a':1.2e3.4}", "json>>> ParseNumber: bad decimal point...", 10},
        {"{'a':1e2.3.4}", "json>>> ParseNumber: bad decimal point...", 10},
        {"{'a':-}", "json>>> ParseNumber: problem with how minus is being used...", 6},
        {"{'a':1-}", "json>>> ParseNumber: problem with how minus is being used...", 6},
        {"{'a':1x}", "json>>> ParseNumber: not a valid token in a number...", 6},
        {"{'a':1\x0b}", "json>>> ParseNumber: not a valid token in a number...", 6},
        {"{'a':tru}", "json>>> ParseValue: it ain't truE...", 5},
        {"{'a':fals}", "json>>> ParseValue: it ain't falsE...", 5},
        {"{'a':nil}", "json>>> ParseValue: it ain't nUll...", 5},
        {"{'a':1} x", "json>>> Deserialize: found trailing cruft...", 8},
        {"'str'", "json>>> Deserialize: bad token...", 0},
        {"", "json>>> Deserialize: null argument...", 0},
        {"   ", "json>>> Deserialize: we ran out of data...", 3},
        {"{'a' 1}", "json>>> ParseObject: expected a colon...", 5},
        {"{'a':1 'b':2}", "json>>> ParseObject: expected a closing curly...", 7},
        {"[1 2]", "json>>> ParseArray: expected a closing square bracket...", 3},
        {"[1,", "json>>> ParseArray: we ran out of data...", 3},
        {"{'a':'x", "json>>> ParseString: expected a closing quote or something...", 7},
        {"{'a':'\\q'}", "json>>> ParseString: bad escape character at (7)...<q>", 6},
        {"{'a':'\\u12G4'}", "json>>> ParseString: it ain't a \\uxxXx", 6},
        {"{'a':'\\uZ'}", "json>>> ParseString: it ain't a \\uXxxx", 6},
        {"{'a':'x\ty'}", "json>>> ParseString: detected a control character...", 7},
        {"{'a':#}", "json>>> ParseValue: unexpected token at (5)...<#>", 5},
        {"{'a':\xc3\xa9}", "json>>> ParseValue: unexpected token at (5)...<\xc3\xa9>", 5},
        {"{\"a\":1,\"b\":[{\"c\":[1,]}]}", "json>>> ParseValue: unexpected token at (20)...<]>", 20},
    };
    for (const auto &acase : aCases) {
        COsJson osjson;
        uint32_t u32Error = 0;
        EXPECT_FALSE(osjson.Load(acase.szText, &u32Error)) << acase.szText;
        EXPECT_EQ(acase.u32Position, u32Error) << acase.szText;
        if (acase.szMessage != nullptr) {
            EXPECT_NE("", LogLine(acase.szMessage)) << acase.szText;
        }
        // Even texts whose start parsed, such as "{'a':1} x", leave nothing behind: Get finds no
        // "a" after the failed Load.
        EXPECT_FALSE(osjson.Get("a", nullptr, 0)) << "a failed load leaves the object empty: " << acase.szText;
    }
    // Checked once after the loop: some case above failed inside an object's value, and the
    // enclosing ParseObject logged a line of its own besides the innermost message.
    EXPECT_NE("", LogLine("json>>> ParseObject: ParseValue failed...")) << "each level adds its line";
}

// Arrays nested exactly OS_JSON_DEPTHMAX levels load. The 100000 unclosed brackets fail with the
// error set to OS_JSON_DEPTHMAX, the zero-based offset of the first bracket past the limit, long
// before the end of the text.
TEST_F(JsonTest, NestingIsBoundedAtEveryLevel)
{
    std::string szDeep(OS_JSON_DEPTHMAX, '[');
    szDeep += std::string(OS_JSON_DEPTHMAX, ']');
    COsJson osjson;
    EXPECT_TRUE(osjson.Load(szDeep.c_str()));

    std::string szTooDeep(100000, '[');
    uint32_t u32Error = 0;
    EXPECT_FALSE(osjson.Load(szTooDeep.c_str(), &u32Error));
    EXPECT_EQ(OS_JSON_DEPTHMAX, u32Error) << "stops on the bracket that goes too deep";
    EXPECT_NE("", LogLine("json>>> ParseArray: nesting goes too deep..."));

    // A long flat array: walked along siblings, never recursively.
    std::string szFlat = "[";
    // Two hundred thousand elements of "1," put the closing object at index 200000, so Get and
    // ToXml both have to walk that far along one array.
    for (int l = 0; l < 200000; ++l) {
        szFlat += "1,";
    }
    szFlat += "{'last':'here'}]";
    ASSERT_TRUE(osjson.Load(szFlat.c_str()));
    char szValue[16];
    EXPECT_TRUE(osjson.Get("[200000].last", szValue, sizeof(szValue)));
    EXPECT_STREQ("here", szValue);
    char *pszXml = nullptr;
    ASSERT_TRUE(osjson.ToXml(&pszXml));
    // The XML text is allocated for the caller, who frees it with OsMemFree.
    OsMemFree(pszXml, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

// Key depth is counted in dot-separated parts. Thirty-one parts are accepted and merely miss,
// because the document is only three levels deep, while a thirty-second part is refused with its
// own log line. A 256-byte key is refused as too long. A plain miss logs only when the fifth
// argument is 1.
TEST_F(JsonTest, KeysAreBounded)
{
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("{'a':{'a':{'a':1}}}"));
    // One "a" plus thirty ".a" makes thirty-one parts.
    std::string szKey31 = "a";
    for (int l = 1; l < 31; ++l) {
        szKey31 += ".a";
    }
    EXPECT_FALSE(osjson.Get(szKey31.c_str(), nullptr, 0));
    EXPECT_EQ("", LogLine("json>>> Get: key goes too deep...")) << "31 parts are accepted";
    EXPECT_FALSE(osjson.Get((szKey31 + ".a").c_str(), nullptr, 0));
    EXPECT_NE("", LogLine("json>>> Get: key goes too deep..."));

    std::string szLong(256, 'a');
    EXPECT_FALSE(osjson.Get(szLong.c_str(), nullptr, 0, nullptr, 1));
    EXPECT_NE("", LogLine("json>>> Get: key is too long...")) << "never cut to a key that finds another value";

    EXPECT_FALSE(osjson.Get("missing", nullptr, 0));
    EXPECT_EQ("", LogLine("json>>> Get: key not found...missing")) << "silent without the report flag";
    EXPECT_FALSE(osjson.Get("missing", nullptr, 0, nullptr, 1));
    EXPECT_NE("", LogLine("json>>> Get: key not found...missing"));
}

// Get needs a buffer one byte longer than the value, for the terminator. Otherwise it fails,
// empties the buffer and still reports the length needed. Lengths are in bytes: the "n" value is
// six bytes, so 6 is reported, size 6 fails and size 7 succeeds. A null buffer with size 0
// succeeds and only reports the length.
TEST_F(JsonTest, ShortBuffersGiveTheUtf8LengthNeeded)
{
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("{'s':'0123456789','n':'\xc3\xa9\xc3\xa9\xc3\xa9','b':true}"));
    struct {
        const char *szKey;
        uint32_t u32Size;
        bool blDone;
        uint32_t u32Length;
    } aCases[] = {
        {"s", 4, false, 10}, {"s", 10, false, 10}, {"s", 11, true, 10},
        {"n", 4, false, 6},  {"n", 6, false, 6},   {"n", 7, true, 6},
        {"b", 4, false, 4},  {"b", 5, true, 4},    {"s", 0, true, 10},
    };
    for (const auto &acase : aCases) {
        char szValue[32] = "junk";
        uint32_t u32Length = 0;
        uint32_t u32Type = 0;
        // Size 0 goes with a null buffer, the case where only the length is asked for.
        char *pszValue = acase.u32Size == 0 ? nullptr : szValue;
        EXPECT_EQ(acase.blDone, osjson.Get(acase.szKey, pszValue, acase.u32Size, &u32Type, 0, &u32Length))
            << acase.szKey << " " << acase.u32Size;
        EXPECT_EQ(acase.u32Length, u32Length) << acase.szKey << " " << acase.u32Size;
        // The type is reported even when the buffer is too small.
        EXPECT_NE(0u, u32Type);
        if (pszValue != nullptr) {
            // The buffer starts as "junk", so strlen 0 after a failure can only mean Get wrote a
            // terminator at its start.
            EXPECT_EQ(acase.blDone ? acase.u32Length : 0u, strlen(szValue)) << "cleared unless it fits";
        }
    }
}

// Values come back as written; decoding them is a step of its own, which
// refuses what JSON cannot mean rather than pass a wrong text on.
TEST_F(JsonTest, ValueUnescapeDecodesEveryEscapeAndRefusesBadOnes)
{
    struct {
        const char *szValue;
        size_t sizetDst;
        bool blDone;
        const char *szExpected;
    } aCases[] = {
        {"plain", 6, true, "plain"},
        {"a\\\"b\\\\c\\/d", 32, true, "a\"b\\c/d"},
        {"\\b\\f\\n\\r\\t", 32, true, "\b\f\n\r\t"},
        {"\\u0041\\u00e9\\u20AC", 32, true, "A\xc3\xa9\xe2\x82\xac"},
        {"\\ud83d\\ude00", 32, true, "\xf0\x9f\x98\x80"},
        {"<x>&amp;", 32, true, "<x>&amp;"},
        {"", 1, true, ""},
        {"plain", 5, false, ""},
        {"\\u00e9", 2, false, ""},
        {"\\q", 32, false, ""},
        {"ends\\", 32, false, ""},
        {"\\u12", 32, false, ""},
        {"\\u12g4", 32, false, ""},
        {"\\u0000", 32, false, ""},
        {"\\ud83d", 32, false, ""},
        {"\\ud83dx\\ude00", 32, false, ""},
        {"\\ude00", 32, false, ""},
        {"\\ud83d\\u0041", 32, false, ""},
    };
    for (const auto &c : aCases) {
        char szDst[32];
        // Filled with 'z' so a missing terminator or a stray write shows up in the string
        // comparison.
        memset(szDst, 'z', sizeof(szDst));
        EXPECT_EQ(c.blDone, OsJsonValueUnescape(szDst, c.sizetDst, c.szValue)) << c.szValue;
        EXPECT_STREQ(c.szExpected, szDst) << c.szValue;
    }
    // The decoded text, 3 bytes, is shorter than the 9-byte source it overwrites, and the same
    // buffer serves as both source and destination.
    char szInPlace[] = "\\u0041\\\"z";
    EXPECT_TRUE(OsJsonValueUnescape(szInPlace, sizeof(szInPlace), szInPlace));
    EXPECT_STREQ("A\"z", szInPlace);
    EXPECT_FALSE(OsJsonValueUnescape(nullptr, 8, "x"));
}

// What the escape writes must load as a string and decode back to the
// value, with nothing cut when it does not fit.
TEST_F(JsonTest, ValueEscapeRoundTripsAndRefusesWhatDoesNotFit)
{
    struct {
        const char *szValue;
        size_t sizetDst;
        bool blDone;
        const char *szExpected;
    } aCases[] = {
        {"plain", 6, true, "plain"},
        {"a\"b\\c/d", 32, true, "a\\\"b\\\\c/d"},
        {"\b\f\n\r\t", 32, true, "\\b\\f\\n\\r\\t"},
        {"\x01\x1f\x7f", 32, true, "\\u0001\\u001f\x7f"},
        {"C:\\Program Files\\x.exe", 64, true, "C:\\\\Program Files\\\\x.exe"},
        {"\xc3\xa9]]></x>", 32, true, "\xc3\xa9]]></x>"},
        {"", 1, true, ""},
        {"plain", 5, false, ""},
        {"\"", 2, false, ""},
        {"\x01", 6, false, ""},
        {"\x01", 7, true, "\\u0001"},
    };
    for (const auto &c : aCases) {
        char szDst[64];
        memset(szDst, 'z', sizeof(szDst));
        EXPECT_EQ(c.blDone, OsJsonValueEscape(szDst, c.sizetDst, c.szValue)) << c.szValue;
        EXPECT_STREQ(c.szExpected, szDst) << c.szValue;
        if (!c.blDone) {
            continue;
        }
        // The round trip wraps the escaped text as a string value, loads it, reads it back raw
        // with Get and decodes it, and the result must equal the input.
        std::string szDocument = std::string("{\"k\":\"") + szDst + "\"}";
        COsJson osjson;
        ASSERT_TRUE(osjson.Load(szDocument.c_str())) << szDocument;
        char szRaw[64];
        ASSERT_TRUE(osjson.Get("k", szRaw, sizeof(szRaw)));
        char szBack[64];
        EXPECT_TRUE(OsJsonValueUnescape(szBack, sizeof(szBack), szRaw));
        EXPECT_STREQ(c.szValue, szBack);
    }
    // At least one refused row logged the overflow line.
    EXPECT_TRUE(OsTestLogContains("json>>> OsJsonValueEscape: data overflow..."));
    EXPECT_FALSE(OsJsonValueEscape(nullptr, 8, "x"));
}

// FindKey puts each index from u32First on in place of "[]" and returns the first index whose full
// key resolves, or -1. A u32Count of 1 stops after one element, and 0 sets no stop within these
// arrays. A key without "[]", a "[]" with nothing after it, and a first and count of 0xffffffff
// all give -1.
TEST_F(JsonTest, FindKeySearchesArrayElements)
{
    COsJson osjson;
    // Before any Load there is nothing to search, and that is logged.
    EXPECT_EQ(-1, osjson.FindKey("list[].name", 0, 0));
    EXPECT_NE("", LogLine("json>>> FindKey: empty JSON string..."));
    ASSERT_TRUE(osjson.Load("{'list':[{'id':'a'},{'name':'b'},{'name':'c'}],'plain':[1,{'name':'d'}],"
                            "'m':[[{'name':'e'}]],'o':{'l':[{},{'\xc3\xa9':{'k':1}}]}}"));
    struct {
        const char *szKey;
        uint32_t u32First;
        uint32_t u32Count;
        int32_t lIndex;
    } aCases[] = {
        {"list[].name", 0, 0, 1}, {"list[].name", 2, 0, 2}, {"list[].name", 0, 1, -1}, {"list[].id", 1, 0, -1},
        {"list[].x", 0, 0, -1},   {"plain[].name", 0, 0, -1}, {"[].name", 0, 0, -1},  {"list[].", 0, 0, -1},
        {"list.name", 0, 0, -1},  {"list[].name", 0xffffffffu, 0xffffffffu, -1},
        // "m[0][0]" is no key a lookup resolves.
        {"m[0][].name", 0, 0, -1}, {"o.l[].\xc3\xa9.k", 0, 0, 1}, {"o.l[].\xc3\xa9.x", 0, 0, -1},
    };
    for (const auto &acase : aCases) {
        EXPECT_EQ(acase.lIndex, osjson.FindKey(acase.szKey, acase.u32First, acase.u32Count)) << acase.szKey;
    }
    char szValue[8];
    uint32_t u32Length = 0;
    // FindKeyGet returns the index as FindKey does, and also fills the value and its length as Get
    // does.
    EXPECT_EQ(1, osjson.FindKeyGet("list[].name", 0, 0, szValue, sizeof(szValue), nullptr, 0, &u32Length));
    EXPECT_STREQ("b", szValue);
    EXPECT_EQ(1u, u32Length);
}

// Lookups by index and array searches read the document loaded last:
// elements added and removed between loads are found where they now stand,
// and an index past the new end finds nothing.
TEST_F(JsonTest, ArrayIndexFollowsEachLoad)
{
    // Two hundred ids, "a0" to "a199". Each edit below changes this list, and the document is
    // rebuilt from it and loaded into the same object.
    std::vector<std::string> aszIds;
    for (int l = 0; l < 200; ++l) {
        aszIds.push_back("a" + std::to_string(l));
    }
    struct {
        const char *szWhat;
        void (*pfnEdit)(std::vector<std::string> &);
    } aEdits[] = {
        {"loaded", [](std::vector<std::string> &) {}},
        {"first 50 removed", [](std::vector<std::string> &a) { a.erase(a.begin(), a.begin() + 50); }},
        {"100 added at the end",
         [](std::vector<std::string> &a) {
             for (int l = 0; l < 100; ++l) {
                 a.push_back("b" + std::to_string(l));
             }
         }},
        {"the mark inserted in the middle", [](std::vector<std::string> &a) { a.insert(a.begin() + 120, "mark"); }},
        {"all but the mark removed", [](std::vector<std::string> &a) { a = {"mark"}; }},
        {"emptied", [](std::vector<std::string> &a) { a.clear(); }},
    };
    COsJson osjson;
    for (const auto &edit : aEdits) {
        SCOPED_TRACE(edit.szWhat);
        edit.pfnEdit(aszIds);
        std::string szText = "{'list':[";
        for (size_t sizet = 0; sizet < aszIds.size(); ++sizet) {
            // Only the element whose id is "mark" gets a name, so FindKey on "list[].name" must
            // land exactly on its current position.
            szText += (sizet == 0 ? "{'id':'" : ",{'id':'") + aszIds[sizet] + "'" +
                      (aszIds[sizet] == "mark" ? ",'name':'m'}" : "}");
        }
        szText += "],'tail':[1,2]}";
        ASSERT_TRUE(osjson.Load(szText.c_str()));
        // The loop runs one past the end so that the index equal to the size is checked as a miss.
        for (size_t sizet = 0; sizet <= aszIds.size(); ++sizet) {
            bool blFound = false;
            uint32_t u32Type = 0;
            std::string szKey = "list[" + std::to_string(sizet) + "].id";
            std::string szValue = JsonTestGet(osjson, szKey.c_str(), &blFound, &u32Type);
            EXPECT_EQ(sizet < aszIds.size(), blFound) << szKey;
            EXPECT_EQ(sizet < aszIds.size() ? aszIds[sizet] : "", szValue) << szKey;
        }
        auto itMark = std::find(aszIds.begin(), aszIds.end(), "mark");
        int32_t lMark = itMark == aszIds.end() ? -1 : static_cast<int32_t>(itMark - aszIds.begin());
        EXPECT_EQ(lMark, osjson.FindKey("list[].name", 0, 0));
        // With no mark, lMark + 1 is 0 and the search covers the whole list; with a mark, it
        // starts just past it. Both must find nothing.
        EXPECT_EQ(-1, osjson.FindKey("list[].name", static_cast<uint32_t>(lMark + 1), 0));
        EXPECT_EQ(aszIds.empty() ? -1 : 0, osjson.FindKey("list[].id", 0, 0));
        bool blFound = false;
        uint32_t u32Type = 0;
        // The member after the list still resolves whatever the list's length, down to empty.
        EXPECT_EQ("2", JsonTestGet(osjson, "tail[1]", &blFound, &u32Type));
    }
}

// Where a search's whole key "array[index].member" would pass the key
// limit, it answers as that lookup does: not found, with its line.
TEST_F(JsonTest, ArraySearchKeepsTheKeyLimit)
{
    // The name is 248 bytes. "[0].x" makes a 253-byte lookup key and is found, while "[0].name"
    // already makes 256 bytes, the length KeysAreBounded refuses. So the search gives -1 with the
    // Get line, although element 120 has the name.
    const std::string szName(248, 'n');
    std::string szText = "{'" + szName + "':[";
    for (int l = 0; l < 150; ++l) {
        szText += l == 0 ? "{'x':1}" : l == 120 ? ",{'name':1}" : ",{'x':1}";
    }
    szText += "]}";
    COsJson osjson;
    ASSERT_TRUE(osjson.Load(szText.c_str()));
    EXPECT_EQ(0, osjson.FindKey((szName + "[].x").c_str(), 0, 0)) << "within the limit";
    EXPECT_EQ(-1, osjson.FindKey((szName + "[].name").c_str(), 0, 0));
    EXPECT_NE("", LogLine("json>>> Get: key is too long..."));
    // Thirty parts. With "l[0]" before them and "e" after, the lookup key has 32, one more than
    // Get accepts.
    const std::string szDeep = "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d";
    ASSERT_TRUE(osjson.Load("{'l':[{'x':1}]}"));
    EXPECT_EQ(-1, osjson.FindKey(("l[]." + szDeep + ".e").c_str(), 0, 0));
    EXPECT_NE("", LogLine("json>>> Get: key goes too deep..."));
}

// Dump(1) writes the tree to stdout with CRLF line ends: first the root's source text, then each
// member as its name and raw value, indented four more spaces per level, with array elements named
// by index. ToXml tags each value by type: o for object, a for array, s for string, z for number,
// b for boolean and u for null. The member's name follows the colon, and array elements have no
// name.
TEST_F(JsonTest, DumpAndXmlShowTheTree)
{
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("{'a':\"x\\ny\",'l':[1,{'\xc3\xa9':null}],'t':true}"));
    testing::internal::CaptureStdout();
    osjson.Dump(1);
    std::string szOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ("root: {'a':\"x\\ny\",'l':[1,{'\xc3\xa9':null}],'t':true}\r\n"
              "    a: x\\ny\r\n"
              "    l: [1,{'\xc3\xa9':null}]\r\n"
              "        0: 1\r\n"
              "        1: {'\xc3\xa9':null}\r\n"
              "            \xc3\xa9: null\r\n"
              "    t: true\r\n",
              szOut);

    char *pszXml = nullptr;
    ASSERT_TRUE(osjson.ToXml(&pszXml));
    EXPECT_STREQ("<o><s:a>x\\ny</s:a><a:l><z>1</z><o><u:\xc3\xa9>null</u:\xc3\xa9></o></a:l><b:t>true</b:t></o>", pszXml);
    OsMemFree(pszXml, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);

    // Tags longer than the value: an array of short values with long non-ASCII names.
    std::string szName;
    // The name is 300 bytes and appears in both tags around nine one-digit values, so the XML is
    // far longer than the JSON it comes from.
    for (int l = 0; l < 100; ++l) {
        szName += "\xe2\x82\xac";
    }
    std::string szWide = "{'" + szName + "':[1,2,3,4,5,6,7,8,9]}";
    ASSERT_TRUE(osjson.Load(szWide.c_str()));
    ASSERT_TRUE(osjson.ToXml(&pszXml));
    std::string szExpected = "<o><a:" + szName + ">";
    for (int l = 1; l <= 9; ++l) {
        szExpected += "<z>" + std::to_string(l) + "</z>";
    }
    szExpected += "</a:" + szName + "></o>";
    EXPECT_EQ(szExpected, pszXml);
    OsMemFree(pszXml, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

// EditMakeString writes the tree as UTF-16 text with four spaces per level, CRLF line ends and
// single-quoted names. Array elements come out with an empty name before the colon.
TEST_F(JsonTest, EditCopyMakesIndentedText)
{
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("{'a':'x','o':{'n':1,'e':[]},'l':[true,null]}", nullptr, 1));
    char16_t *pwszText = nullptr;
    ASSERT_TRUE(osjson.EditMakeString(&pwszText));
    std::u16string wszExpected = u"{\r\n"
                                 u"    'a': 'x',\r\n"
                                 u"    'o': {\r\n"
                                 u"        'n': 1,\r\n"
                                 u"        'e': [\r\n"
                                 u"        ]\r\n"
                                 u"    },\r\n"
                                 u"    'l': [\r\n"
                                 u"        : true,\r\n"
                                 u"        : null\r\n"
                                 u"    ]\r\n"
                                 u"}\r\n";
    EXPECT_EQ(wszExpected, std::u16string(pwszText));
    // The second call is given the buffer the first one returned, and adds a second copy after the
    // first rather than replacing it.
    ASSERT_TRUE(osjson.EditMakeString(&pwszText)) << "appends to its own text";
    EXPECT_EQ(wszExpected + wszExpected, std::u16string(pwszText));
    OsMemFree(pwszText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);

    // A buffer on the stack is refused, and the pointer is left pointing at it.
    char16_t awszForeign[16] = u"foreign";
    char16_t *pwszForeign = awszForeign;
    EXPECT_FALSE(osjson.EditMakeString(&pwszForeign)) << "a buffer it did not make is refused";
    EXPECT_EQ(awszForeign, pwszForeign);
    EXPECT_FALSE(osjson.EditAdd("a"));
    osjson.EditClear();
}
