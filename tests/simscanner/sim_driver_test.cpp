/*
 * Drives the simulated driver library through its DriverEntry function with hand-built task texts,
 * then checks the replies and the transcript and violation lines the library records. Helpers
 * build each task with a 91-character header whose bytes field is the whole task's length, so a
 * case can change one thing at a time with WithBytes or Replace. The SimDriverTest fixture loads
 * the library, resolves the entry point and sends tasks. Most tests unload before reading
 * Violations, Lines or HasLine, and Reopen clears the transcript so load and task numbers restart.
 * Scenario lines written before a load choose how the library answers each task.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_testenv.h"

namespace {

using DriverEntryFn = const char *(*)(const char *);

// Replies are compared whole. Bytes 158 is the 91-character header plus a 67-character
// reportstatus body, which ends at </task> with no line feed, unlike the tasks built below. kFail
// is three bytes shorter because 'fail' has three fewer letters than 'success'.
const std::string kSuccess = "<task bytes='00000000000000000158' id='00000000000000000000' "
                             "reply='00000000000000000000'>\n\t<reportstatus>\n\t\t<status>success</status>\n"
                             "\t</reportstatus>\n</task>";
const std::string kFail = "<task bytes='00000000000000000155' id='00000000000000000000' "
                          "reply='00000000000000000000'>\n\t<reportstatus>\n\t\t<status>fail</status>\n"
                          "\t</reportstatus>\n</task>";
// Marks a null reply: Send turns a null pointer into this text so it can be compared like any
// other reply.
const std::string kNull = "(null)";

// Default sessionbegin content. The departure cases alter one piece of it with Replace and expect
// 'differs from its layout', so its tabs, values and CDATA must stay exactly as written.
const std::string kSessionBegin = "\t\t<monitorbuttonevents>false</monitorbuttonevents>\n"
                                  "\t\t<language>auto</language>\n"
                                  "\t\t<ui>none</ui>\n"
                                  "\t\t<profileitem>\n"
                                  "\t\t\t<value><![CDATA[Default]]></value>\n"
                                  "\t\t</profileitem>\n"
                                  "\t\t<compressionallowed>true</compressionallowed>\n";

// Overwrites only the 20 digits of the bytes field, which start at offset 13 just after "<task
// bytes='". This makes a task whose length and bytes value disagree, or brings them back into line
// after text has been cut.
std::string WithBytes(std::string a_szTask, size_t a_sizetBytes)
{
    // Twenty digits plus the terminating null.
    char achBytes[21];
    snprintf(achBytes, sizeof(achBytes), "%020zu", a_sizetBytes);
    a_szTask.replace(13, 20, achBytes);
    return a_szTask;
}

// The header is 91 characters (13 + 20 + 6 + 20 + 9 + 20 + 3), so bytes is 91 plus the body.
// Example: an empty interfaceclose body is 45 characters, giving bytes 136, the size asserted in
// the first test. The body ends with a line feed after </task>.
std::string Task(const std::string &a_szName, unsigned a_uId, const std::string &a_szContent, unsigned a_uReply = 0)
{
    std::string szBody = "\t<" + a_szName + ">\n" + a_szContent + "\t</" + a_szName + ">\n</task>\n";
    char achHeader[128];
    snprintf(achHeader, sizeof(achHeader), "<task bytes='%020zu' id='%020u' reply='%020u'>\n", 91 + szBody.size(),
             a_uId, a_uReply);
    return achHeader + szBody;
}

// The defaults give the level 0 / off pair and the expected caller name; the logging tests and the
// misspelt-caller case vary only these three fields.
std::string InterfaceOpen(unsigned a_uId, const std::string &a_szLevel = "0", const std::string &a_szLogging = "off",
                          const std::string &a_szCaller = "flashtender")
{
    return Task("interfaceopen", a_uId,
                "\t\t<callername>" + a_szCaller + "</callername>\n"
                "\t\t<versioncallername>12.2.0.0</versioncallername>\n"
                "\t\t<debug>\n"
                "\t\t\t<logging>" + a_szLogging + "</logging>\n"
                "\t\t\t<logginglevel>" + a_szLevel + "</logginglevel>\n"
                "\t\t\t<imagesfromscanner>off</imagesfromscanner>\n"
                "\t\t\t<imagestoapp>off</imagestoapp>\n"
                "\t\t</debug>\n"
                "\t\t<simulate>\n"
                "\t\t\t<simulation>false</simulation>\n"
                "\t\t</simulate>\n");
}

std::string SessionBegin(unsigned a_uId, const std::string &a_szContent = kSessionBegin)
{
    return Task("sessionbegin", a_uId, a_szContent);
}

// datasize is passed as text so cases can send values such as '-1' or one above the file's real
// size.
std::string DownloadBegin(unsigned a_uId, const std::string &a_szPath, const std::string &a_szSize)
{
    return Task("downloadbegin", a_uId,
                "\t\t<datafile>\n"
                "\t\t\t<filename>" + a_szPath + "</filename>\n"
                "\t\t\t<datasize>" + a_szSize + "</datasize>\n"
                "\t\t\t<dataoffset>0</dataoffset>\n"
                "\t\t</datafile>\n");
}

// A task with no content, as downloadrun, downloadend, sessionend and interfaceclose are sent.
std::string Empty(const std::string &a_szName, unsigned a_uId)
{
    return Task(a_szName, a_uId, "");
}

// Replaces only the first match. A missing pattern records a test failure naming it and returns
// the text unchanged, so a mistyped case shows up as a failure rather than quietly sending the
// good task.
std::string Replace(std::string a_sz, const std::string &a_szFrom, const std::string &a_szTo)
{
    size_t sizetAt = a_sz.find(a_szFrom);
    EXPECT_NE(sizetAt, std::string::npos) << a_szFrom;
    return sizetAt == std::string::npos ? a_sz : a_sz.replace(sizetAt, a_szFrom.size(), a_szTo);
}

class SimDriverTest : public SimTestEnv {
protected:
    SimDriverTest() : SimTestEnv("driver.so") {}

    // Must run before Send, which calls through m_pfnEntry.
    void Open()
    {
        Load();
        m_pfnEntry = reinterpret_cast<DriverEntryFn>(Symbol("DriverEntry"));
        ASSERT_NE(m_pfnEntry, nullptr);
    }

    // A fresh transcript, so every case starts at load 1.
    void Reopen()
    {
        // Unload comes first because unloading itself writes a transcript line.
        Unload();
        unlink(Transcript().c_str());
        Open();
    }

    // A nullopt task is passed as a null pointer, for the null-task case; a null reply comes back
    // as kNull.
    std::string Send(const std::optional<std::string> &a_szTask)
    {
        const char *pszReply = m_pfnEntry(a_szTask ? a_szTask->c_str() : nullptr);
        return pszReply ? pszReply : kNull;
    }

    // Writes deterministic bytes, (i * 7 + 3) & 0xFF, so the received copy can be compared byte
    // for byte: byte 0 is 3, byte 1 is 10, and byte 37 is 262 & 0xFF = 6. Calling it again with
    // another length changes the file under a download that is already running.
    std::string MakePackage(size_t a_sizetLength)
    {
        std::string szData(a_sizetLength, '\0');
        for (size_t i = 0; i < a_sizetLength; ++i) {
            szData[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        }
        OsTestWriteFile(PathOf("pkg.fwpkg"), szData);
        return szData;
    }

    DriverEntryFn m_pfnEntry = nullptr;
};

// Runs the full good course: open, session, download of a 70000-byte package, then close. Every
// reply must be kSuccess, the library must have received an identical copy, and the transcript
// must carry the load line, per-task field lines and the unload line.
TEST_F(SimDriverTest, GoodSessionWithDownloadPassesWithoutViolation)
{
    std::string szPackage = MakePackage(70000);
    std::string szPath = PathOf("pkg.fwpkg");
    std::vector<std::string> aszTasks = {InterfaceOpen(1),        SessionBegin(2),       DownloadBegin(3, szPath, "70000"),
                                         Empty("downloadrun", 4), Empty("downloadend", 5), Empty("sessionend", 6),
                                         Empty("interfaceclose", 7)};
    // Pins the builders' sizes so a change in the helpers' layout shows up here rather than as a
    // vague violation.
    ASSERT_EQ(aszTasks[1].size(), 346u);
    ASSERT_EQ(aszTasks[6].size(), 136u);
    Open();
    for (const std::string &szTask : aszTasks) {
        EXPECT_EQ(Send(szTask), kSuccess);
    }
    Unload();

    EXPECT_TRUE(Violations().empty()) << AllLines();
    EXPECT_EQ(OsTestReadFile(Received()), szPackage);
    std::vector<std::string> aszLines = Lines();
    ASSERT_FALSE(aszLines.empty());
    // Transcript lines read 'driver <load> <task number> ...', with task number 0 for load, unload
    // and environment records; the pid shows the library ran in this process.
    EXPECT_EQ(aszLines.front(), "driver 1 0 load pid=" + std::to_string(getpid()));
    EXPECT_EQ(aszLines.back(), "driver 1 0 unload");
    for (const std::string &szLine :
         {std::string("driver 1 1 task interfaceopen id=1 bytes=") + std::to_string(aszTasks[0].size()),
          std::string("driver 1 1 field callername=flashtender"), std::string("driver 1 1 field versioncallername=12.2.0.0"),
          std::string("driver 1 1 field logging=off"), std::string("driver 1 1 field logginglevel=0"),
          std::string("driver 1 1 reply success"), std::string("driver 1 2 task sessionbegin id=2 bytes=346"),
          "driver 1 3 field filename=" + szPath, std::string("driver 1 3 field datasize=70000"),
          std::string("driver 1 3 field dataoffset=0"), std::string("driver 1 4 received 70000 bytes"),
          std::string("driver 1 7 task interfaceclose id=7 bytes=136")}) {
        EXPECT_TRUE(HasLine(szLine)) << szLine << "\n" << AllLines();
    }
}

// logginglevel and logging must agree: 0 with off, 1 with on, and 2 or an empty level with custom.
// Every other pairing gets a fail reply and exactly one violation.
TEST_F(SimDriverTest, LoggingMustFollowTheLoggingLevel)
{
    struct Case {
        const char *pszLevel;
        const char *pszLogging;
        bool blGood;
    };
    const Case acases[] = {
        {"0", "off", true},   {"1", "on", true},     {"2", "custom", true}, {"", "custom", true},
        {"1", "off", false}, {"0", "custom", false}, {"", "off", false},    {"2", "on", false},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(std::string(c.pszLevel) + "/" + c.pszLogging);
        // Each case needs its own load, since a session accepts only one interfaceopen, and that
        // one with id 1.
        Reopen();
        EXPECT_EQ(Send(InterfaceOpen(1, c.pszLevel, c.pszLogging)), c.blGood ? kSuccess : kFail);
        // Read without unloading: the test relies on a violation being recorded by the time its
        // reply returns.
        std::vector<std::string> aszViolations = Violations();
        ASSERT_EQ(aszViolations.size(), c.blGood ? 0u : 1u) << AllLines();
        if (!c.blGood) {
            EXPECT_NE(aszViolations[0].find("does not fit logginglevel"), std::string::npos) << aszViolations[0];
        }
    }
}

// Each case sends a good prefix, then one bad task. The bad task must get kFail and be the only
// violation, numbered by its position, aszBefore.size() + 1.
TEST_F(SimDriverTest, EachDepartureIsOneViolationWithAFailReply)
{
    std::string szPath = PathOf("pkg.fwpkg");
    MakePackage(100);
    struct Case {
        const char *pszName;
        std::vector<std::string> aszBefore;
        std::optional<std::string> szBad;
        const char *pszReason;
    };
    // Built once and reused both as prefixes and as the base of the header edits.
    const std::string szIo = InterfaceOpen(1);
    const std::string szSb = SessionBegin(2);
    // Order cases follow the course interfaceopen, sessionbegin, downloadbegin, downloadrun,
    // downloadend, sessionend, interfaceclose, where a session may also end without a download.
    // The final-LF case cuts the 136-character close to 135 characters and sets bytes to 135, so
    // only the layout is wrong. The 19-digit id is reported as a header-form fault.
    const Case acases[] = {
        {"null task", {}, std::nullopt, "null task"},
        {"bytes value one above the length", {}, WithBytes(szIo, szIo.size() + 1), "differs from the task's length"},
        {"reply value not zero", {}, Task("interfaceopen", 1, "", 3), "reply value is not zero"},
        {"id of 19 digits", {}, Replace(szIo, "id='00000000000000000001'", "id='0000000000000000001'"),
         "header not in the fixed form"},
        {"first id not 1", {}, InterfaceOpen(2), "id 2, expected 1"},
        {"id skips one", {szIo}, SessionBegin(3), "id 3, expected 2"},
        {"id repeats", {szIo}, SessionBegin(1), "id 1, expected 2"},
        {"download before the session", {szIo}, DownloadBegin(2, szPath, "100"), "downloadbegin out of order after interfaceopen"},
        {"interfaceopen twice", {szIo}, InterfaceOpen(2), "interfaceopen out of order after interfaceopen"},
        {"run without begin", {szIo, szSb}, Empty("downloadrun", 3), "downloadrun out of order after sessionbegin"},
        {"close without sessionend", {szIo, szSb}, Empty("interfaceclose", 3), "interfaceclose out of order"},
        {"end skipped after run",
         {szIo, szSb, DownloadBegin(3, szPath, "100"), Empty("downloadrun", 4)},
         Empty("sessionend", 5),
         "sessionend out of order after downloadrun"},
        {"task after interfaceclose",
         {szIo, szSb, Empty("sessionend", 3), Empty("interfaceclose", 4)},
         Empty("sessionend", 5),
         "sessionend out of order after interfaceclose"},
        {"unknown task", {szIo}, Empty("sessionpause", 2), "unknown task"},
        {"spaces for tabs", {szIo}, SessionBegin(2, Replace(kSessionBegin, "\t\t<ui>", "    <ui>")), "differs from its layout"},
        {"fixed value changed", {szIo}, SessionBegin(2, Replace(kSessionBegin, ">auto<", ">Auto<")), "differs from its layout"},
        {"profile value without CDATA",
         {szIo},
         SessionBegin(2, Replace(kSessionBegin, "<![CDATA[Default]]>", "Default")),
         "differs from its layout"},
        {"final LF missing",
         {szIo, szSb, Empty("sessionend", 3)},
         WithBytes(Empty("interfaceclose", 4).substr(0, 135), 135),
         "differs from its layout"},
        {"callername misspelt", {}, InterfaceOpen(1, "0", "off", "flashtendr"), "callername is 'flashtendr'"},
        {"datasize one above the file's size", {szIo, szSb}, DownloadBegin(3, szPath, "101"), "differs from the file's size"},
        {"package file missing", {szIo, szSb}, DownloadBegin(3, PathOf("gone.fwpkg"), "100"), "does not exist"},
        {"relative package path", {szIo, szSb}, DownloadBegin(3, "pkg.fwpkg", "100"), "is not a full path"},
        {"negative datasize", {szIo, szSb}, DownloadBegin(3, szPath, "-1"), "is not a size"},
        {"control character in the path", {szIo, szSb}, DownloadBegin(3, szPath + "\x01", "100"), "control character"},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        Reopen();
        for (const std::string &szTask : c.aszBefore) {
            EXPECT_EQ(Send(szTask), kSuccess);
        }
        EXPECT_EQ(Send(c.szBad), kFail);
        Unload();
        std::vector<std::string> aszViolations = Violations();
        ASSERT_EQ(aszViolations.size(), 1u) << AllLines();
        // rfind(..., 0) == 0 checks that the line starts with this prefix. For example, 'run
        // without begin' has two tasks before it, so its violation must begin 'VIOLATION driver 1
        // 3 '.
        EXPECT_EQ(aszViolations[0].rfind("VIOLATION driver 1 " + std::to_string(c.aszBefore.size() + 1) + " ", 0), 0u)
            << aszViolations[0];
        EXPECT_NE(aszViolations[0].find(c.pszReason), std::string::npos) << aszViolations[0];
    }
}

// After a scripted fail reply, the caller's way out must not count as out of order. That means
// sessionend and interfaceclose after a failed open or session, sessionend straight after a failed
// downloadbegin, or downloadend then sessionend after a failed run.
TEST_F(SimDriverTest, FailedTaskLetsTheSessionClose)
{
    struct Case {
        const char *pszName;
        std::string szScenario;
        std::vector<std::string> aszTasks;
    };
    std::string szPath = PathOf("pkg.fwpkg");
    MakePackage(10);
    const Case acases[] = {
        {"after interfaceopen",
         "driver.interfaceopen.reply=fail\n",
         {InterfaceOpen(1), Empty("sessionend", 2), Empty("interfaceclose", 3)}},
        {"after sessionbegin",
         "driver.sessionbegin.reply=fail\n",
         {InterfaceOpen(1), SessionBegin(2), Empty("sessionend", 3), Empty("interfaceclose", 4)}},
        {"after downloadbegin",
         "driver.downloadbegin.reply=fail\n",
         {InterfaceOpen(1), SessionBegin(2), DownloadBegin(3, szPath, "10"), Empty("sessionend", 4)}},
        {"end after a failed run",
         "driver.downloadrun.reply=fail\n",
         {InterfaceOpen(1), SessionBegin(2), DownloadBegin(3, szPath, "10"), Empty("downloadrun", 4),
          Empty("downloadend", 5), Empty("sessionend", 6)}},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        // Written before the reload so the new load reads it.
        Scenario(c.szScenario);
        Reopen();
        for (const std::string &szTask : c.aszTasks) {
            // Replies are not checked; only the absence of violations matters here.
            Send(szTask);
        }
        Unload();
        EXPECT_TRUE(Violations().empty()) << AllLines();
    }
}

// Scenario keys pick one task's reply: fail, null, or a file's text. A reply can be limited to one
// load with @N, a load line overrides the general line, and replyfile overrides reply. Every other
// task must still get kSuccess.
TEST_F(SimDriverTest, ScenarioChoosesTheReply)
{
    const std::string szReplyText = "<task><status>success</status></task>";
    OsTestWriteFile(PathOf("reply.xml"), szReplyText);
    struct Case {
        const char *pszName;
        std::string szScenario;
        std::vector<int> anLoads; // loads whose target task gets the reply
        std::string szTask;
        std::string szReply;
    };
    // In the override case, the general fail plus the load-1 success line make load 1 answer
    // success and load 2 fail, so only load 2 is listed.
    const Case acases[] = {
        {"fail reply", "driver.sessionbegin.reply=fail\n", {1, 2}, "sessionbegin", kFail},
        {"null reply", "driver.interfaceopen.reply=null\n", {1, 2}, "interfaceopen", kNull},
        {"reply from a file", "driver.sessionend.replyfile=" + PathOf("reply.xml") + "\n", {1, 2}, "sessionend", szReplyText},
        {"only in load 2", "driver.sessionbegin.reply@2=fail\n", {2}, "sessionbegin", kFail},
        {"load line beats the general one",
         "driver.sessionbegin.reply=fail\ndriver.sessionbegin.reply@1=success\n",
         {2},
         "sessionbegin",
         kFail},
        {"reply file beats the reply", "driver.sessionend.reply=fail\ndriver.sessionend.replyfile=" + PathOf("reply.xml") + "\n",
         {1, 2}, "sessionend", szReplyText},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        Scenario(c.szScenario);
        // Cleared once per case, not per load, so the two Opens below are loads 1 and 2, which @2
        // lines can target.
        unlink(Transcript().c_str());
        for (int nLoad = 1; nLoad <= 2; ++nLoad) {
            Open();
            // The installer's own course: close after a failed open.
            std::vector<std::pair<std::string, std::string>> areplies;
            areplies.emplace_back("interfaceopen", Send(InterfaceOpen(1)));
            unsigned uId = 2;
            // A null or fail reply to interfaceopen skips sessionbegin, so ids stay consecutive:
            // sessionend then takes id 2 and interfaceclose id 3.
            if (areplies.back().second == kSuccess) {
                areplies.emplace_back("sessionbegin", Send(SessionBegin(uId++)));
            }
            areplies.emplace_back("sessionend", Send(Empty("sessionend", uId++)));
            areplies.emplace_back("interfaceclose", Send(Empty("interfaceclose", uId)));
            Unload();
            // A task is the target only in a listed load; every other reply in the round,
            // including the target task in other loads, must be kSuccess.
            bool blTargetLoad = std::find(c.anLoads.begin(), c.anLoads.end(), nLoad) != c.anLoads.end();
            for (const auto &reply : areplies) {
                bool blTarget = blTargetLoad && reply.first == c.szTask;
                EXPECT_EQ(reply.second, blTarget ? c.szReply : kSuccess) << "load " << nLoad << " " << reply.first;
            }
        }
        EXPECT_TRUE(Violations().empty()) << AllLines();
    }
}

// Shrinking the package from 100 to 99 bytes after downloadbegin makes downloadrun fail. This
// yields only a transcript note, not a violation, and downloadend still succeeds.
TEST_F(SimDriverTest, ChangedPackageFailsTheRunWithoutViolation)
{
    std::string szPath = PathOf("pkg.fwpkg");
    MakePackage(100);
    Open();
    EXPECT_EQ(Send(InterfaceOpen(1)), kSuccess);
    EXPECT_EQ(Send(SessionBegin(2)), kSuccess);
    EXPECT_EQ(Send(DownloadBegin(3, szPath, "100")), kSuccess);
    MakePackage(99);
    EXPECT_EQ(Send(Empty("downloadrun", 4)), kFail);
    EXPECT_EQ(Send(Empty("downloadend", 5)), kSuccess);
    Unload();
    EXPECT_TRUE(Violations().empty()) << AllLines();
    EXPECT_TRUE(HasLine("driver 1 4 package file gone or changed: " + szPath)) << AllLines();
}

// At load, ZVS_OSSERVICESARGUMENTS and names extending it with a suffix such as _4711 are
// recorded, with line feeds and tabs written as \n and \t and backslashes doubled. ZVS_OSSERVICES
// itself is left out.
TEST_F(SimDriverTest, LoadRecordsTheServicesArgumentsVariables)
{
    setenv("ZVS_OSSERVICESARGUMENTS", "<arguments>\n\t<loglevel>3</loglevel>\n</arguments>", 1);
    setenv("ZVS_OSSERVICESARGUMENTS_4711", "a\\b", 1);
    setenv("ZVS_OSSERVICES", "not recorded", 1);
    Open();
    Unload();
    EXPECT_TRUE(HasLine("driver 1 0 env ZVS_OSSERVICESARGUMENTS=<arguments>\\n\\t<loglevel>3</loglevel>\\n</arguments>"))
        << AllLines();
    EXPECT_TRUE(HasLine("driver 1 0 env ZVS_OSSERVICESARGUMENTS_4711=a\\\\b")) << AllLines();
    EXPECT_EQ(AllLines().find("not recorded"), std::string::npos);
}

// Unloading mid-session and loading again gives load 2 a fresh session, so interfaceopen with id 1
// is accepted again. There is no Reopen, so the transcript keeps load 1's lines.
TEST_F(SimDriverTest, ReloadStartsAFreshSession)
{
    Open();
    EXPECT_EQ(Send(InterfaceOpen(1)), kSuccess);
    EXPECT_EQ(Send(SessionBegin(2)), kSuccess);
    Unload();
    EXPECT_FALSE(StillLoaded());
    Open();
    EXPECT_EQ(Send(InterfaceOpen(1)), kSuccess);
    Unload();
    EXPECT_TRUE(Violations().empty()) << AllLines();
    EXPECT_TRUE(HasLine("driver 2 1 task interfaceopen id=1 bytes=" + std::to_string(InterfaceOpen(1).size())))
        << AllLines();
    EXPECT_EQ(Lines().back(), "driver 2 0 unload");
}

// Each bad scenario line must give exactly one violation at load time, task number 0. The good
// interfaceopen line after it must still take effect, which the fail reply shows.
TEST_F(SimDriverTest, UnknownScenarioKeyIsAViolation)
{
    const char *const apszLines[] = {
        "driver.sesionbegin.reply=fail",     // task misspelt
        "driver.sessionbegin.replay=fail",   // item misspelt
        "driver.sessionbegin.reply#2=fail",  // no occurrence for a task
        "received@1=/tmp/x",                 // no load for a path
        "device.lgo=text",
        "device.cmd.99.status=1",            // not a command of the protocol
        "device.cmd.8070.stauts=1",
        "device.log#1=text",
        "device.lock#0=1",                   // occurrences count from 1
        "device.timeout=10s",                // bad values too
        "device.cmd.8070.status=256",
        "device.rebootanswer=011",
        "device.cmd.8070.signature=535453",
        "driver.sessionbegin.reply=maybe",
        "driver.sessionbegin.reply=busy",    // only the scanner entry point is busy
        "scanner.resourcelock.busy#1=2",     // a count for every load, not per call
        "scanner.sessionpause.reply=fail",
        "line without an equals sign",
    };
    for (const char *pszLine : apszLines) {
        SCOPED_TRACE(pszLine);
        Scenario(std::string(pszLine) + "\ndriver.interfaceopen.reply=fail\n");
        Reopen();
        EXPECT_EQ(Send(InterfaceOpen(1)), kFail) << "the good line still counts";
        Unload();
        std::vector<std::string> aszViolations = Violations();
        ASSERT_EQ(aszViolations.size(), 1u) << AllLines();
        EXPECT_EQ(aszViolations[0].rfind("VIOLATION driver 1 0 ", 0), 0u) << aszViolations[0];
    }
}

} // namespace
