/*
 * Tests COsXmlTask, which builds task messages into one text. The text is a header with 20-digit
 * bytes, id and reply fields, then elements opened and closed at explicit depths, values in
 * several forms, and an 8-byte trailer that fills in the bytes field. Each call first checks the
 * depth, the order and its arguments. A refused call logs, writes nothing and sets an error flag
 * that GetError(true) reads and clears. Other cases patch loaded text, read a received task's id,
 * check the ready-made replies, stamp or wrap a reply with the counter and the task's id, and keep
 * one text per thread for a named object.
 */
#include "os_cosxmltask.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "os_cosxml.h"
#include "os_cosxml_testenv.h"

namespace {

using XmlTaskTest = XmlTestEnv;

// Zero-padded to twenty digits, the width of every header field: 42 gives eighteen zeros and then
// 42.
std::string Field(int64_t a_s64Value)
{
    char szField[32];
    snprintf(szField, sizeof(szField), "%020lld", static_cast<long long>(a_s64Value));
    return szField;
}

// The header with its bytes field written, or still open (-1).
std::string Header(int64_t a_s64Bytes, int64_t a_s64Id = 0, int64_t a_s64Reply = 0)
{
    // Twenty '#' stand in for the bytes field while the task is open, which is the text TaskBegin
    // leaves until TaskEnd writes the count.
    std::string szBytes = a_s64Bytes < 0 ? std::string(20, '#') : Field(a_s64Bytes);
    // The header is 13 + 20 + 6 + 20 + 9 + 20 + 3 = 91 bytes, the 91 used by Task and by the reply
    // offsets below.
    return "<task bytes='" + szBytes + "' id='" + Field(a_s64Id) + "' reply='" + Field(a_s64Reply) + "'>\n";
}

// The memory manager's per-thread blocks of the name, in any thread.
uint32_t BlocksOf(const std::string &a_szName)
{
    // The name between colons is searched as a part of the block names the memory manager keeps.
    std::string szPart = ":" + a_szName + ":";
    uint32_t u32Blocks = 0;
    // The manager's spin lock is held for the whole walk over the found blocks.
    g_posmem->SpinLock();
    for (uint32_t u32Index = 0;
         g_posmem->Manage(szPart.c_str(), &u32Index, nullptr, OS_MEMTRACKER_FINDNAMEPART) != nullptr; ++u32Index) {
        ++u32Blocks;
    }
    g_posmem->SpinUnlock();
    return u32Blocks;
}

std::string Text(COsXmlTask &a_osxmltask)
{
    // The copy stops at the first NUL, so comparing its size with GetLength shows the text is
    // terminated exactly at its length.
    std::string sz = a_osxmltask.GetBuffer();
    EXPECT_EQ(sz.size(), a_osxmltask.GetLength()) << "the text is terminated at its length";
    return sz;
}

} // namespace

TEST_F(XmlTaskTest, TasksToTheByte)
{
    struct Case {
        const char *szName;
        std::function<void(COsXmlTask &)> pfnBuild;
        std::string szText;
    };
    // The bytes value counts the header, the body and the trailer.
    auto Task = [](const std::string &a_szBody, int64_t a_s64Id = 0, int64_t a_s64Reply = 0) {
        // With the 8-byte trailer an empty task is 91 + 8 = 99 bytes. The interfaceclose body of
        // 18 + 19 + 8 bytes gives 136.
        return Header(static_cast<int64_t>(91 + a_szBody.size()), a_s64Id, a_s64Reply) + a_szBody;
    };
    EXPECT_EQ(Task("\t<interfaceclose>\n\t</interfaceclose>\n</task>\n"),
              Header(136) + "\t<interfaceclose>\n\t</interfaceclose>\n</task>\n");
    // A status adds a reportstatus element, while an empty or null status adds none. Values sit
    // one tab deeper than their element, or start at the line's beginning when the last argument
    // is true.
    const Case acase[] = {
        {"interfaceclose",
         [](COsXmlTask &t) {
             t.TaskBegin(0, 0, nullptr);
             t.ElementBegin("interfaceclose", 1);
             t.ElementEnd("interfaceclose");
             t.TaskEnd();
         },
         Header(136) + "\t<interfaceclose>\n\t</interfaceclose>\n</task>\n"},
        {"status and ids",
         [](COsXmlTask &t) {
             t.TaskBegin(7, 3, "success");
             t.TaskEnd();
         },
         Task("\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n</task>\n", 7, 3)},
        {"values at their depth",
         [](COsXmlTask &t) {
             t.TaskBegin(0, 0, "");
             t.ElementBegin("downloadbegin", 1);
             t.AddString("path", "/p/a b");
             t.ElementBegin("profileitem", 2);
             t.AddCdata("value", "Default");
             t.AddLong("datasize", -5);
             t.ElementEnd("profileitem");
             t.ElementEnd("downloadbegin");
             t.TaskEnd();
         },
         Task("\t<downloadbegin>\n\t\t<path>/p/a b</path>\n\t\t<profileitem>\n"
              "\t\t\t<value><![CDATA[Default]]></value>\n\t\t\t<datasize>-5</datasize>\n"
              "\t\t</profileitem>\n\t</downloadbegin>\n</task>\n")},
        {"inline values",
         [](COsXmlTask &t) {
             t.TaskBegin(0, 0, nullptr);
             t.AddUlong("n", 4294967295u, true);
             t.ElementBegin("e", 1);
             t.AddUlong64("u", UINT64_MAX, true);
             t.ElementEnd("e");
             t.TaskEnd();
         },
         Task("<n>4294967295</n>\n\t<e>\n<u>18446744073709551615</u>\n\t</e>\n</task>\n")},
        {"ids written after building",
         [](COsXmlTask &t) {
             t.TaskBegin(0, 0, nullptr);
             t.ElementBegin("sessionbegin", 1);
             t.ElementEnd("sessionbegin");
             t.TaskEnd();
             t.SetTaskId(12);
             t.SetReplyId(INT32_MAX);
         },
         Task("\t<sessionbegin>\n\t</sessionbegin>\n</task>\n", 12, INT32_MAX)},
        {"an unfinished task is discarded",
         [](COsXmlTask &t) {
             // The second TaskBegin drops the open task with its id and its element, and logs
             // nothing.
             t.TaskBegin(1, 0, nullptr);
             t.ElementBegin("lost", 1);
             t.TaskBegin(0, 0, nullptr);
             t.TaskEnd();
         },
         Header(99) + "</task>\n"},
    };
    for (const Case &c : acase) {
        COsXmlTask osxmltask;
        NewLogTexts();
        c.pfnBuild(osxmltask);
        EXPECT_EQ(Text(osxmltask), c.szText) << c.szName;
        EXPECT_EQ(std::to_string(osxmltask.GetLength()), std::to_string(c.szText.size())) << c.szName;
        EXPECT_FALSE(osxmltask.GetError(false)) << c.szName;
        EXPECT_FALSE(AnyLogged()) << c.szName;
    }
}

TEST_F(XmlTaskTest, ValueForms)
{
    struct Case {
        std::function<void(COsXmlTask &)> pfnAdd;
        std::string szLine;
    };
    int lLocal = 0;
    char szPointer[32];
    snprintf(szPointer, sizeof(szPointer), "%016llx",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&lLocal)));
    // AddText uses CDATA only for '<' or '>', and '&' stays plain. Pointers are written as 16
    // zero-padded hex digits, and doubles with six decimals.
    const Case acase[] = {
        {[](COsXmlTask &t) { t.AddText("t", "plain & simple"); }, "\t\t<t>plain & simple</t>\n"},
        {[](COsXmlTask &t) { t.AddText("t", "a<b"); }, "\t\t<t><![CDATA[a<b]]></t>\n"},
        {[](COsXmlTask &t) { t.AddText("t", "a>b"); }, "\t\t<t><![CDATA[a>b]]></t>\n"},
        {[](COsXmlTask &t) { t.AddPointer("p", nullptr); }, "\t\t<p>0000000000000000</p>\n"},
        {[&](COsXmlTask &t) { t.AddPointer("p", &lLocal); }, std::string("\t\t<p>") + szPointer + "</p>\n"},
        {[](COsXmlTask &t) { t.AddSlong("s", LONG_MIN); }, "\t\t<s>-9223372036854775808</s>\n"},
        {[](COsXmlTask &t) { t.AddLong("l", INT32_MIN); }, "\t\t<l>-2147483648</l>\n"},
        {[](COsXmlTask &t) { t.AddDouble("d", 1.5); }, "\t\t<d>1.500000</d>\n"},
        {[](COsXmlTask &t) { t.AddDouble("d", -2.25, true); }, "<d>-2.250000</d>\n"},
        {[](COsXmlTask &t) { t.AddString("e", ""); }, "\t\t<e></e>\n"},
    };
    for (const Case &c : acase) {
        COsXmlTask osxmltask;
        osxmltask.TaskBegin(0, 0, nullptr);
        osxmltask.ElementBegin("x", 1);
        // The length before the addition, so the substring below is the added line alone.
        uint32_t u32Before = osxmltask.GetLength();
        c.pfnAdd(osxmltask);
        EXPECT_EQ(Text(osxmltask).substr(u32Before), c.szLine);
        EXPECT_FALSE(osxmltask.GetError(false)) << c.szLine;
    }
}

TEST_F(XmlTaskTest, MisuseWritesNothingAndSetsTheErrorFlag)
{
    struct Case {
        const char *szName;
        std::function<void(COsXmlTask &)> pfnMisuse;
        const char *szMessage;
    };
    // ElementBegin takes the depth the element will have, one more than the current depth, which
    // is 0 right after TaskBegin.
    const Case acase[] = {
        {"element too deep", [](COsXmlTask &t) { t.ElementBegin("a", 2); }, "xmltask>>> depth error...2, must be 1"},
        {"element at the same depth", [](COsXmlTask &t) { t.ElementBegin("a", 0); },
         "xmltask>>> depth error...0, must be 1"},
        {"value outside elements", [](COsXmlTask &t) { t.AddString("v", "x"); }, "xmltask>>> out of order..."},
        {"cdata outside elements", [](COsXmlTask &t) { t.AddCdata("v", "x"); }, "xmltask>>> out of order..."},
        {"end at depth 0", [](COsXmlTask &t) { t.ElementEnd("a"); }, "xmltask>>> depth error...0, must be 1 or more"},
        {"null element name", [](COsXmlTask &t) { t.ElementBegin(nullptr, 1); }, "xmltask>>> a_pszName is null..."},
        {"null value", [](COsXmlTask &t) { t.AddString("v", nullptr, true); },
         "xmltask>>> a_pszName or a_pszValue is null..."},
        {"null text name", [](COsXmlTask &t) { t.AddText(nullptr, "x"); }, "a_pszName is null..."},
        {"null raw text", [](COsXmlTask &t) { t.AppendText(nullptr, 0, 0); }, "xmltask>>> a_pszName is null..."},
        {"negative task id", [](COsXmlTask &t) { t.SetTaskId(-1); }, "xmltask>>> a_nTaskId is negative..."},
        {"negative reply id", [](COsXmlTask &t) { t.SetReplyId(-7); }, "xmltask>>> a_nReplyId is negative..."},
        {"fragment end in a task", [](COsXmlTask &t) { t.FragmentEnd("f"); }, "xmltask>>> out of order..."},
    };
    // Each misuse leaves only the open header. GetError(true) returns the flag and clears it.
    for (const Case &c : acase) {
        COsXmlTask osxmltask;
        osxmltask.TaskBegin(0, 0, nullptr);
        NewLogTexts();
        c.pfnMisuse(osxmltask);
        EXPECT_TRUE(Logged(c.szMessage)) << c.szName;
        EXPECT_EQ(Text(osxmltask), Header(-1)) << c.szName;
        EXPECT_TRUE(osxmltask.GetError(true)) << c.szName;
        EXPECT_FALSE(osxmltask.GetError(false)) << "cleared on request: " << c.szName;
    }

    // A value that would close its CDATA section early is refused.
    COsXmlTask osxmltask;
    osxmltask.TaskBegin(0, 0, nullptr);
    osxmltask.ElementBegin("e", 1);
    uint32_t u32Before = osxmltask.GetLength();
    // Both values would end their CDATA early; both are refused and the length stays as it was.
    osxmltask.AddText("v", "x]]><evil/>");
    osxmltask.AddCdata("v", "]]>");
    EXPECT_TRUE(Logged("xmltask>>> value holds ]]>..."));
    EXPECT_EQ(osxmltask.GetLength(), u32Before);

    // Without an open task.
    COsXmlTask osxmltaskIdle;
    // Without TaskBegin every call is out of order and the text stays empty.
    for (const std::function<void(COsXmlTask &)> &pfn : std::initializer_list<std::function<void(COsXmlTask &)>>{
             [](COsXmlTask &t) { t.ElementBegin("a", 1); }, [](COsXmlTask &t) { t.ElementEnd("a"); },
             [](COsXmlTask &t) { t.AddString("a", "b", true); }, [](COsXmlTask &t) { t.TaskEnd(); },
             [](COsXmlTask &t) { t.AppendText("x", 0, 0); }}) {
        NewLogTexts();
        pfn(osxmltaskIdle);
        EXPECT_TRUE(Logged("xmltask>>> out of order..."));
        EXPECT_EQ(osxmltaskIdle.GetLength(), 0u);
    }
}

TEST_F(XmlTaskTest, DepthErrorThenTaskStillEnds)
{
    COsXmlTask osxmltask;
    osxmltask.TaskBegin(0, 0, nullptr);
    // Refused, as only depth 1 is allowed here; the next call at depth 1 is accepted.
    osxmltask.ElementBegin("a", 2);
    osxmltask.ElementBegin("a", 1);
    NewLogTexts();
    // Refused while element a is still open; the task can still be ended once a is closed.
    osxmltask.TaskEnd();
    EXPECT_TRUE(Logged("xmltask>>> depth error...1, must be 0"));
    osxmltask.ElementEnd("a");
    osxmltask.TaskEnd();
    // The body "\t<a>\n" plus "\t</a>\n" is 11 bytes; with the 8-byte trailer and the 91-byte
    // header that makes 110.
    EXPECT_EQ(Text(osxmltask), Header(110) + "\t<a>\n\t</a>\n</task>\n");
    EXPECT_TRUE(osxmltask.GetError(false)) << "the flag stays until read with clearing or the next begin";
    osxmltask.TaskBegin(0, 0, nullptr);
    EXPECT_FALSE(osxmltask.GetError(false));
}

TEST_F(XmlTaskTest, OverflowKeepsTheTextInsideTheBuffer)
{
    // Each line is 5 + 1000 + 5 = 1010 bytes. After the 96 bytes of header and "\t<e>\n", 64 lines
    // reach 64736 and the 65th, at 65746, is refused, long past the 1000 given here.
    COsXmlTask osxmltask(nullptr, 1000);
    osxmltask.TaskBegin(0, 0, nullptr);
    osxmltask.ElementBegin("e", 1);
    std::string szValue(1000, 'v');
    uint32_t u32Length = 0;
    for (int l = 0; l < 70 && !osxmltask.GetError(false); ++l) {
        u32Length = osxmltask.GetLength();
        osxmltask.AddString("v", szValue.c_str());
    }
    EXPECT_TRUE(Logged("xmltask>>> overflow..."));
    EXPECT_EQ(osxmltask.GetLength(), u32Length) << "an addition that does not fit is dropped whole";
    EXPECT_LT(osxmltask.GetLength(), 65536u);
    EXPECT_EQ(strlen(osxmltask.GetBuffer()), osxmltask.GetLength());

    // Fill up to just below the trailer's room.
    std::string szFill(65536 - 8 - osxmltask.GetLength() - 1, 'f');
    osxmltask.AppendText(szFill.c_str(), 0, 0);
    // The fill leaves the length at 65527, and the closing tag's 6 bytes make 65533. The trailer
    // would then need 65541, the number the log reports.
    osxmltask.ElementEnd("e");
    NewLogTexts();
    osxmltask.TaskEnd();
    EXPECT_TRUE(Logged("buffer overflow..." + std::to_string(osxmltask.GetLength() + 8)));
    EXPECT_EQ(strlen(osxmltask.GetBuffer()), osxmltask.GetLength());
}

TEST_F(XmlTaskTest, AppendText)
{
    struct Case {
        const char *szText;
        uint32_t u32Length;
        int32_t lIndent;
        std::string szAppended;
    };
    // A length of 0 takes the whole text, and a length past the NUL stops at it. Each line gets
    // the indent in tabs, at most 10 as the case with 20 shows. Empty lines and a last piece of
    // only tabs are dropped.
    const Case acase[] = {
        {"<a>1</a>\n<b>2</b>\n", 0, 2, "\t\t<a>1</a>\n\t\t<b>2</b>\n"},
        {"<a>1</a>\n<b>2</b>", 0, 1, "\t<a>1</a>\n\t<b>2</b>"},
        {"<a>1</a>\n<b>2</b>\n", 9, 20, "\t\t\t\t\t\t\t\t\t\t<a>1</a>\n"},
        {"\n<a/>\n\t", 0, 0, "<a/>\n"},
        {"\n<a/>\nrest", 6, 0, "<a/>\n"},
        {"ab", 100, 0, "ab"},
        {"\n", 0, 0, ""},
    };
    for (const Case &c : acase) {
        COsXmlTask osxmltask;
        osxmltask.TaskBegin(0, 0, nullptr);
        osxmltask.AppendText(c.szText, c.u32Length, c.lIndent);
        EXPECT_EQ(Text(osxmltask), Header(-1) + c.szAppended) << c.szText;
        EXPECT_FALSE(osxmltask.GetError(false)) << c.szText;
    }
}

TEST_F(XmlTaskTest, Fragments)
{
    COsXmlTask osxmltask;
    // A fragment has no task header: its element is written at the given depth, and elements
    // inside it start one deeper.
    osxmltask.FragmentBegin("nics", 1);
    osxmltask.ElementBegin("nic", 2);
    osxmltask.AddString("name", "eth0");
    osxmltask.ElementEnd("nic");
    osxmltask.AddString("count", "1");
    osxmltask.FragmentEnd("nics");
    EXPECT_EQ(Text(osxmltask), "\t<nics>\n\t\t<nic>\n\t\t\t<name>eth0</name>\n\t\t</nic>\n\t\t<count>1</count>\n\t</nics>\n");
    EXPECT_FALSE(osxmltask.GetError(false));
    NewLogTexts();
    // A second close finds no open fragment.
    osxmltask.FragmentEnd("nics");
    EXPECT_TRUE(Logged("xmltask>>> out of order..."));

    // A new fragment starts a fresh text, so the earlier one is gone from the result below.
    osxmltask.FragmentBegin("top", 0);
    osxmltask.AddString("v", "x");
    EXPECT_TRUE(Logged("xmltask>>> out of order...")) << "a fragment at depth 0 is not inside an element";
    osxmltask.TaskEnd();
    EXPECT_TRUE(Logged("xmltask>>> out of order...")) << "a fragment has no trailer";
    // There is no header to patch, so the text is unchanged.
    osxmltask.SetTaskId(5);
    osxmltask.FragmentEnd("top");
    EXPECT_EQ(Text(osxmltask), "<top>\n</top>\n");
}

TEST_F(XmlTaskTest, SetTextForPatching)
{
    COsXmlTask osxmltask;
    // The fields are found in whatever order they appear and after leading spaces; only those
    // present are patched.
    std::string szTask = "  <task id='00000000000000000000' bytes='00000000000000000000'>\n</task>\n";
    EXPECT_EQ(osxmltask.SetText(szTask.c_str()), 0u);
    osxmltask.SetTaskId(77);
    osxmltask.SetReplyId(5);
    // The bytes field becomes the length of the whole loaded text.
    osxmltask.UpdateBytes();
    EXPECT_EQ(Text(osxmltask), "  <task id='" + Field(77) + "' bytes='" + Field(szTask.size()) + "'>\n</task>\n")
        << "no reply field: nothing written for it";

    EXPECT_EQ(osxmltask.SetText("<reply>no header</reply>"), 0u);
    osxmltask.SetTaskId(1);
    osxmltask.UpdateBytes();
    EXPECT_EQ(Text(osxmltask), "<reply>no header</reply>") << "offset 0 is no field";

    EXPECT_EQ(osxmltask.SetText("<task id='12'>"), 0u);
    osxmltask.SetTaskId(1);
    EXPECT_EQ(Text(osxmltask), "<task id='12'>") << "a field that would run past the text is no field";

    std::string szLong(65536, 'x');
    // 65536 bytes do not fit, so SetText returns 1, and it returns 1 for a null text too.
    EXPECT_EQ(osxmltask.SetText(szLong.c_str()), 1u);
    EXPECT_TRUE(Logged("xmltask>>> overflow..."));
    EXPECT_EQ(osxmltask.SetText(nullptr), 1u);
}

TEST_F(XmlTaskTest, IdOfAReceivedTask)
{
    struct Case {
        std::string szTask;
        int32_t lId;
        const char *szMessage;
    };
    // The id must come right after a leading "<task", with whitespace allowed before it. 19 or 21
    // digits are still read but logged, and a value too large is held to INT32_MAX. An id on a
    // later element, or no id at all, gives 0 without a log. "<tasks" passes because it starts
    // with "<task".
    const Case acase[] = {
        {"  " + Header(-1, 42), 42, nullptr},
        {"\r\n\t<task id='00000000000000000007'>", 7, nullptr},
        {"<task id='0000000000000000042'>", 42, "a_szTask does not have a valid id="},
        {"<task id='000000000000000000420'>", 42, "a_szTask does not have a valid id="},
        {"<task id='99999999999999999999'>", INT32_MAX, nullptr},
        {"<task><x id='00000000000000000001'/>", 0, nullptr},
        {"<task bytes='1'>", 0, nullptr},
        {"<tasks id='00000000000000000001'>", 1, nullptr},
        {"<reply id='00000000000000000001'>", 0, "a_szTask does not start with: <task"},
    };
    for (const Case &c : acase) {
        NewLogTexts();
        EXPECT_EQ(COsXmlTask::GetTaskId(c.szTask.c_str()), c.lId) << c.szTask;
        if (c.szMessage != nullptr) {
            EXPECT_TRUE(Logged(c.szMessage)) << c.szTask;
        } else {
            EXPECT_FALSE(AnyLogged()) << c.szTask;
        }
    }
    EXPECT_EQ(COsXmlTask::GetTaskId(nullptr), 0);
    EXPECT_TRUE(Logged("a_szTask is NULL..."));
}

TEST_F(XmlTaskTest, ReadyMadeRepliesParseAndCountThemselves)
{
    struct Case {
        const char *szReply;
        const char *szStatus;
    };
    const Case acase[] = {
        {COsXmlTask::ReplyBusy(), "busy"},
        {COsXmlTask::ReplyDisconnected(), "disconnected"},
        {COsXmlTask::ReplyFail(), "fail"},
        {COsXmlTask::ReplyNotAvailable(), "notavailable"},
        {COsXmlTask::ReplyNotOwner(), "notowner"},
        {COsXmlTask::ReplySuccess(), "success"},
    };
    for (const Case &c : acase) {
        size_t sizetReply = strlen(c.szReply);
        EXPECT_NE(c.szReply[sizetReply - 1], '\n') << "no final LF";
        COsXml osxml;
        ASSERT_EQ(osxml.DocumentLoad(c.szReply), OS_STS_SUCCESS) << c.szStatus;
        EXPECT_EQ(osxml.TaskGetAttribute("bytes", 1), static_cast<int32_t>(sizetReply)) << c.szStatus;
        EXPECT_EQ(osxml.TaskGetAttribute("id", 2), 0);
        ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
        char szText[32] = "";
        ASSERT_EQ(osxml.NodeGetName(szText, sizeof(szText)), OS_STS_SUCCESS);
        EXPECT_STREQ(szText, "reportstatus");
        ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
        ASSERT_EQ(osxml.NodeGetData(szText, sizeof(szText), false), OS_STS_SUCCESS);
        EXPECT_STREQ(szText, c.szStatus);

        // A reply built with the same status is the ready-made text plus a final LF, so its bytes
        // field is one larger; the comparison skips the 91-byte header.
        COsXmlTask osxmltask;
        osxmltask.TaskBegin(0, 0, c.szStatus);
        osxmltask.TaskEnd();
        EXPECT_EQ(Text(osxmltask), Header(sizetReply + 1) + (c.szReply + 91) + "\n")
            << "a built reply is the ready-made one with a final LF";
    }
}

TEST_F(XmlTaskTest, StampReply)
{
    std::string szTask = Header(136, 42);
    std::string szReply = COsXmlTask::ReplySuccess();
    uint32_t u32Counter = 9;
    // The counter is raised and written as the id, and the task's id 42 goes to reply. The bytes
    // field gets the reply's own length: 91 + 67 bytes of body and closing tag = 158.
    OsXmlTaskStampReply(szTask.c_str(), szReply.data(), &u32Counter);
    EXPECT_EQ(u32Counter, 10u);
    EXPECT_EQ(szReply, "<task bytes='" + Field(158) + "' id='" + Field(10) + "' reply='" + Field(42) + "'>" +
                           (COsXmlTask::ReplySuccess() + 90));

    struct Case {
        std::string szReply;
    };
    // A reply that is too short, one that does not start with the header, and one cut at 88 bytes
    // are each left alone. Each is logged with its first 64 bytes, and the counter is not raised.
    const Case acase[] = {{"<task>short</task>"}, {"<reply bytes='" + std::string(100, '0') + "'>"},
                          {Header(-1).substr(0, 88)}};
    for (const Case &c : acase) {
        std::string szStamped = c.szReply;
        NewLogTexts();
        OsXmlTaskStampReply(szTask.c_str(), szStamped.data(), &u32Counter);
        EXPECT_EQ(szStamped, c.szReply);
        EXPECT_TRUE(Logged("xmltask>>> reply has no task header to stamp...<" + c.szReply.substr(0, 64) + ">"));
    }
    EXPECT_EQ(u32Counter, 10u);
    // 89 bytes, through the quote after the reply field, are enough: bytes becomes 89, id becomes
    // 11, and reply becomes 3, read from the short id.
    std::string szExact = Header(-1).substr(0, 89);
    OsXmlTaskStampReply("<task id='3'>", szExact.data(), &u32Counter);
    EXPECT_EQ(szExact, "<task bytes='" + Field(89) + "' id='" + Field(11) + "' reply='" + Field(3) + "'");
}

TEST_F(XmlTaskTest, WrapReply)
{
    COsXmlTask osxmltask;
    uint32_t u32Counter = 0;
    std::string szTask = Header(-1, 42);
    const char *pszWrapped =
        OsXmlTaskWrapReply(szTask.c_str(), "<anything>\r\n\t<r>1</r>\n</task>\n", &osxmltask, &u32Counter);
    EXPECT_EQ(std::string(pszWrapped), Header(109, 1, 42) + "\t<r>1</r>\n</task>\n");
    EXPECT_EQ(u32Counter, 1u);

    const char *szNotTask = "no closing task here";
    // Without a closing task tag, or without a task object, the reply comes back as given and the
    // counter is left alone; the first case returns the very same pointer.
    EXPECT_EQ(OsXmlTaskWrapReply(szTask.c_str(), szNotTask, &osxmltask, &u32Counter), szNotTask);
    EXPECT_EQ(OsXmlTaskWrapReply(szTask.c_str(), "<x>y</x>", nullptr, &u32Counter), std::string("<x>y</x>"));
    // An empty reply gives the ready-made fail reply itself and a log.
    EXPECT_EQ(OsXmlTaskWrapReply(szTask.c_str(), "", &osxmltask, &u32Counter), COsXmlTask::ReplyFail());
    EXPECT_TRUE(Logged("Lexicon call returned NULL"));
    EXPECT_EQ(u32Counter, 1u);

    // Text before the closing tag on its only line is dropped too, leaving the 8-byte trailer: 99
    // bytes, id 2, reply 7.
    pszWrapped = OsXmlTaskWrapReply("<task id='7'>", "<t></task>", &osxmltask, &u32Counter);
    EXPECT_EQ(std::string(pszWrapped), Header(99, 2, 7) + "</task>\n");
}

TEST_F(XmlTaskTest, NamedBlockGivesEachThreadItsOwnText)
{
    {
        // With a name and size 0, the text lives in one memory-manager block per thread, made on
        // first use.
        COsXmlTask osxmltask("xmltasktest", 0);
        EXPECT_EQ(BlocksOf("xmltasktest"), 0u) << "no block before the text is touched";
        osxmltask.TaskBegin(1, 0, nullptr);
        osxmltask.TaskEnd();
        std::string szMain = Text(osxmltask);
        EXPECT_EQ(szMain, Header(99, 1) + "</task>\n");
        const char *pszMain = osxmltask.GetBuffer();
        std::string szOther;
        const char *pszOther = nullptr;
        // Another thread using the same object gets its own block, so its task leaves this
        // thread's text untouched.
        std::thread([&] {
            osxmltask.TaskBegin(2, 0, nullptr);
            osxmltask.TaskEnd();
            pszOther = osxmltask.GetBuffer();
            szOther = pszOther;
        }).join();
        EXPECT_NE(pszOther, pszMain);
        EXPECT_EQ(szOther, Header(99, 2) + "</task>\n");
        EXPECT_EQ(osxmltask.GetBuffer(), pszMain) << "the same block is found again";
        EXPECT_EQ(std::string(osxmltask.GetBuffer()), szMain) << "this thread's text is its own";
        EXPECT_EQ(BlocksOf("xmltasktest"), 2u) << "the ended thread's block lives until the name is freed";

        // A second writer of the name asking for more gets a block large
        // enough, holding what the smaller one held.
        {
            // Asking for 131072 bytes under the same name replaces this thread's block with a
            // larger one that holds the same text.
            COsXmlTask osxmltaskLarger("xmltasktest", 131072);
            EXPECT_EQ(std::string(osxmltaskLarger.GetBuffer()), szMain);
            EXPECT_EQ(BlocksOf("xmltasktest"), 2u) << "the smaller block was replaced, not kept";
            osxmltaskLarger.Reset();
            std::string szFill(100000, 'f');
            osxmltaskLarger.TaskBegin(3, 0, nullptr);
            osxmltaskLarger.AppendText(szFill.c_str(), 0, 0);
            osxmltaskLarger.TaskEnd();
            EXPECT_FALSE(osxmltaskLarger.GetError(false));
            // 91 + 100000 + 8 = 100099 bytes, which fit in the larger block.
            EXPECT_EQ(osxmltaskLarger.GetLength(), 91u + 100000u + 8u);
        }
        EXPECT_EQ(BlocksOf("xmltasktest"), 0u) << "a writer's end frees the name's blocks in every thread";
    }
    EXPECT_EQ(BlocksOf("xmltasktest"), 0u);

    // A name holding a colon is refused at construction: the error flag is set and there is no
    // buffer.
    COsXmlTask osxmltaskBad("bad:name", 0);
    EXPECT_TRUE(osxmltaskBad.GetError(false));
    EXPECT_EQ(osxmltaskBad.GetBuffer(), nullptr);
}
