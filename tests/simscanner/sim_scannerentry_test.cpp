/*
 * Drives the simulated scanner library through its ScannerEntry function and checks replies,
 * recorded violations, transcript lines and the callbacks it makes from its own thread. Tasks use
 * the same 91-character header as the driver tests but end at </task> with no line feed; replies
 * come back in the Ready form with id and reply zero. The fixture's Open writes a scenario naming
 * a trigger file, loads the library and resets the id counter, and Next numbers tasks as the
 * caller would. Registered callbacks fire when Fire appends a line to the trigger file; OnButton
 * and OnConnection record each call under a mutex for WaitForCalls to poll.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim_testenv.h"

namespace {

using ScannerEntryFn = const char *(*)(const char *);

const std::string kNull = "(null)";

// The expected reply has both ids zero and no line feed after </task>; for 'success' the body is
// 67 characters, giving bytes 158.
std::string Ready(const std::string &a_szStatus)
{
    std::string szBody = "\t<reportstatus>\n\t\t<status>" + a_szStatus + "</status>\n\t</reportstatus>\n</task>";
    char achHeader[128];
    snprintf(achHeader, sizeof(achHeader), "<task bytes='%020zu' id='%020u' reply='%020u'>\n", 91 + szBody.size(), 0u,
             0u);
    return achHeader + szBody;
}

// bytes counts the 91-character header, the body and the 7 characters of '</task>'. Example: an
// empty resourceunlock body is 37 characters, giving 135, the bytes the transcript reports for it.
std::string Task(unsigned a_uId, const std::string &a_szBody)
{
    char achHeader[128];
    snprintf(achHeader, sizeof(achHeader), "<task bytes='%020zu' id='%020u' reply='%020u'>\n",
             91 + a_szBody.size() + 7, a_uId, 0u);
    return achHeader + a_szBody + "</task>";
}

// Recomputes bytes from the current length, so a test can alter the text and keep bytes right, or
// edit afterwards to make bytes wrong by a known amount.
std::string WithBytes(std::string a_szTask)
{
    char achBytes[21];
    snprintf(achBytes, sizeof(achBytes), "%020zu", a_szTask.size());
    return a_szTask.replace(13, 20, achBytes);
}

// Only the element pair; Task adds the header and </task>.
std::string Empty(const std::string &a_szName)
{
    return "\t<" + a_szName + ">\n\t</" + a_szName + ">\n";
}

// Defaults are the accepted caller and a device file name; the escaping and caller cases replace
// one of them.
std::string OpenBody(const std::string &a_szCaller = "zqscannerservice", const std::string &a_szFile = "usb:001:004")
{
    return "\t<interfaceopen>\n\t\t<callername>" + a_szCaller +
           "</callername>\n\t\t<versioncallername>1.2.3.4</versioncallername>\n\t\t<devicefilename><![CDATA[" +
           a_szFile +
           "]]></devicefilename>\n\t\t<debug>\n\t\t\t<imagesfromscanner>off</imagesfromscanner>\n\t\t</debug>\n"
           "\t\t<simulate>\n\t\t\t<simulation>false</simulation>\n\t\t\t<simmodel></simmodel>\n"
           "\t\t\t<simflatbed></simflatbed>\n\t\t</simulate>\n\t</interfaceopen>\n";
}

std::string SessionBody(const std::string &a_szLanguage = "en_usa")
{
    return "\t<sessionbegin>\n\t\t<monitorbuttonevents>true</monitorbuttonevents>\n\t\t<eolmode>none</eolmode>\n"
           "\t\t<language>" + a_szLanguage + "</language>\n\t</sessionbegin>\n";
}

// Both pointers travel as text in Pointer's form, which the library parses to call back into this
// process.
std::string RegisterBody(const std::string &a_szName, const std::string &a_szFunction, const std::string &a_szUser)
{
    return "\t<registercallback>\n\t\t<callbackname>" + a_szName + "</callbackname>\n\t\t<functionptr>" + a_szFunction +
           "</functionptr>\n\t\t<userargumentptr>" + a_szUser + "</userargumentptr>\n\t</registercallback>\n";
}

std::string Pointer(const void *a_pv)
{
    char ach[32];
    snprintf(ach, sizeof(ach), "%p", a_pv);
    return ach;
}

// Shared between the test thread and the library's callback thread; every access takes the mutex.
std::mutex g_mutexCalls;
std::vector<std::string> g_aszCalls;

// Button callbacks get a second argument; the suffix records only whether it was null.
void OnButton(const char *a_pszText, void *a_pvRecord)
{
    std::lock_guard<std::mutex> lock(g_mutexCalls);
    g_aszCalls.push_back(std::string(a_pszText) + (a_pvRecord == nullptr ? "record=null" : "record"));
}

void OnConnection(const char *a_pszText)
{
    std::lock_guard<std::mutex> lock(g_mutexCalls);
    g_aszCalls.push_back(a_pszText);
}

class SimScannerEntryTest : public SimTestEnv {
protected:
    SimScannerEntryTest() : SimTestEnv("device.so") {}

    // Clears the recorded calls so one test's callbacks never count in the next.
    void SetUp() override
    {
        SimTestEnv::SetUp();
        std::lock_guard<std::mutex> lock(g_mutexCalls);
        g_aszCalls.clear();
    }

    std::string Trigger() const { return PathOf("trigger.txt"); }

    // Starts from a clean load: the old load is gone, the transcript is deleted so this becomes
    // load 1, and the scenario is rewritten with the trigger line first so Fire reaches this load.
    // m_uId is reset so Next begins at 1.
    void Open(const std::string &a_szScenario = "")
    {
        Unload();
        unlink(Transcript().c_str());
        Scenario("scanner.trigger=" + Trigger() + "\n" + a_szScenario);
        Load();
        m_pfnEntry = reinterpret_cast<ScannerEntryFn>(Symbol("ScannerEntry"));
        ASSERT_NE(m_pfnEntry, nullptr);
        m_uId = 0;
    }

    std::string Send(const std::optional<std::string> &a_szTask)
    {
        const char *pszReply = m_pfnEntry(a_szTask ? a_szTask->c_str() : nullptr);
        return pszReply ? pszReply : kNull;
    }

    // The next id, as the caller's counter hands them out.
    std::string Next(const std::string &a_szBody) { return Send(Task(++m_uId, a_szBody)); }

    std::string RegisterButton()
    {
        // This fixture's address is the user argument, which the library echoes in the callback
        // text.
        return Next(RegisterBody("buttonevent", Pointer(reinterpret_cast<void *>(&OnButton)), Pointer(this)));
    }
    std::string RegisterConnection()
    {
        return Next(RegisterBody("connectionchange", Pointer(reinterpret_cast<void *>(&OnConnection)), Pointer(this)));
    }

    // Up to the registrations, with the resource lock held.
    void Begin()
    {
        EXPECT_EQ(Next(OpenBody()), Ready("success"));
        EXPECT_EQ(Next(Empty("resourcelock")), Ready("success"));
        EXPECT_EQ(Next(SessionBody()), Ready("success"));
    }

    // Appends, never truncates, so each call adds exactly one line after those already written.
    void Fire(const std::string &a_szLine)
    {
        FILE *pfile = fopen(Trigger().c_str(), "ab");
        ASSERT_NE(pfile, nullptr);
        fputs((a_szLine + "\n").c_str(), pfile);
        fclose(pfile);
    }

    // Polls every 2 ms for up to 10 s and returns a copy once at least a_sizetCount calls are in.
    // On timeout it returns whatever arrived, so the caller's size check reports the shortfall.
    std::vector<std::string> WaitForCalls(size_t a_sizetCount)
    {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < tEnd) {
            {
                std::lock_guard<std::mutex> lock(g_mutexCalls);
                if (g_aszCalls.size() >= a_sizetCount) {
                    return g_aszCalls;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard<std::mutex> lock(g_mutexCalls);
        return g_aszCalls;
    }

    ScannerEntryFn m_pfnEntry = nullptr;
    unsigned m_uId = 0;
};

// The full button course with both callbacks registered, then two trigger lines. Each callback's
// text must carry the registered user pointer and the event.
TEST_F(SimScannerEntryTest, ButtonMonitorSessionInOrderPassesAndFiresCallbacks)
{
    Open();
    Begin();
    EXPECT_EQ(Next("<?xml version=\"1.0\"?>\n<setocpbuttons>\n\t<ocpbuttonitem></ocpbuttonitem>\n</setocpbuttons>\n"),
              Ready("success"));
    EXPECT_EQ(RegisterButton(), Ready("success"));
    EXPECT_EQ(RegisterConnection(), Ready("success"));
    std::string szUnlock = Task(++m_uId, Empty("resourceunlock"));
    EXPECT_EQ(Send(szUnlock), Ready("success"));
    // The repeat sends the same bytes as id 7 while the caller's counter moves to 8, so sessionend
    // goes out as id 9 and is still accepted.
    ++m_uId;
    EXPECT_EQ(Send(szUnlock), Ready("success")) << "the second unlock repeats the first's id";

    Fire("buttonevent 3");
    Fire("connectionchange false");
    std::vector<std::string> aszCalls = WaitForCalls(2);
    ASSERT_EQ(aszCalls.size(), 2u) << AllLines();
    // OnButton's null-record suffix follows the library's text.
    EXPECT_EQ(aszCalls[0], "<callbackname>buttonevent</callbackname>\n<userargumentptr>" + Pointer(this) +
                               "</userargumentptr>\n<buttonnumber>3</buttonnumber>\nrecord=null");
    EXPECT_EQ(aszCalls[1], "<callbackname>connectionchange</callbackname>\n<userargumentptr>" + Pointer(this) +
                               "</userargumentptr>\n<deviceonline>false</deviceonline>\n");

    EXPECT_EQ(Next(Empty("sessionend")), Ready("success"));
    EXPECT_EQ(Next(Empty("interfaceclose")), Ready("success"));
    Unload();
    EXPECT_FALSE(StillLoaded());
    EXPECT_TRUE(Violations().empty()) << AllLines();
    // Task numbers count calls, so the repeated unlock is task 8 while still carrying id 7.
    // Callbacks log task number 0; the thread starts at task 5, the buttonevent registration, and
    // is joined at task 9, sessionend.
    for (const std::string &szLine :
         {std::string("scanner 1 1 field callername=zqscannerservice"),
          std::string("scanner 1 1 field devicefilename=usb:001:004"), std::string("scanner 1 3 field language=en_usa"),
          std::string("scanner 1 5 thread started"), std::string("scanner 1 8 task resourceunlock id=7 bytes=135"),
          std::string("scanner 1 0 callback buttonevent 3"),
          std::string("scanner 1 9 thread joined at sessionend"), std::string("scanner 1 0 unload")}) {
        EXPECT_TRUE(HasLine(szLine)) << szLine << "\n" << AllLines();
    }
}

// A monitor course with an empty interfaceopen and no lock or session. The CDATA username is
// recorded as sent, with &amp; left as is.
TEST_F(SimScannerEntryTest, HttpKindMonitorsWithoutASession)
{
    Open();
    EXPECT_EQ(Next(Empty("interfaceopen")), Ready("success"));
    EXPECT_EQ(Next("\t<monitorbegin>\n\t    <devicelist>\n\t        <device>\n\t\t<usb>\n\t        </device>\n"
                   "\t    </devicelist>\n\t</monitorbegin>\n"),
              Ready("success"));
    EXPECT_EQ(Next("\t<userchanged>\n\t\t<loggedin>true</loggedin>\n\t\t<sessionid>2</sessionid>\n"
                   "\t\t<username><![CDATA[a &amp; b]]></username>\n\t</userchanged>\n"),
              Ready("success"));
    EXPECT_EQ(Next(Empty("monitorend")), Ready("success"));
    EXPECT_EQ(Next(Empty("interfaceclose")), Ready("success"));
    Unload();
    EXPECT_TRUE(Violations().empty()) << AllLines();
    EXPECT_TRUE(HasLine("scanner 1 3 field username=a &amp; b")) << AllLines();
}

// Each case sends nBefore good steps from aszGood, then one bad task. The bad task must get a fail
// reply and be the only violation, numbered nBefore + 1.
TEST_F(SimScannerEntryTest, EachDepartureIsOneViolationWithAFailReply)
{
    struct Case {
        const char *pszName;
        int nBefore; // steps of the good course sent first: open, lock, session, button, connection
        std::string szBad;
        const char *pszReason;
    };
    std::string szOpen = Task(1, OpenBody());
    // An extra line feed after </task>, with bytes recomputed so only the ending is wrong.
    std::string szWithLf = WithBytes(szOpen + "\n");
    // Bytes is counted with a trailing space that is then removed, leaving bytes one above the
    // real length.
    std::string szBytes = WithBytes(szOpen + " ");
    szBytes.pop_back();
    std::string szBlanks = SessionBody();
    szBlanks.replace(szBlanks.find("\t\t<eolmode>"), 2, "  ");
    std::string szReply = szOpen;
    // Offset 87 is the last of the reply's 20 digits (68 to 87), so reply becomes 1.
    szReply.replace(87, 1, "1");
    std::string szShortId = szOpen;
    // Offset 40 lies inside the id's digits (39 to 58); erasing one leaves 19.
    szShortId.erase(40, 1);
    const std::string szFn = Pointer(reinterpret_cast<void *>(&OnButton));
    // With nBefore steps sent, the expected id is nBefore + 1, so Task(3, ...) after one step
    // skips 2, and resending id 1 with other text is out of sequence. buttonevent must be
    // registered before connectionchange, and interfaceclose is refused inside the session.
    const Case acases[] = {
        {"final line feed", 0, szWithLf, "does not end with a line feed"},
        {"bytes one above the length", 0, szBytes, "differs from the task's length"},
        {"reply id not zero", 0, szReply, "reply value is not zero"},
        {"id of 19 digits", 0, szShortId, "header not in the fixed form"},
        {"id skips one", 1, Task(3, Empty("resourcelock")), "id 3 out of sequence, expected 2"},
        {"earlier id with another text", 1, Task(1, Empty("resourcelock")), "id 1 out of sequence"},
        {"session before the lock", 1, Task(2, SessionBody()), "sessionbegin out of order after interfaceopen"},
        {"second interfaceopen", 1, Task(2, OpenBody()), "interfaceopen out of order"},
        {"monitorbegin on a button session", 1,
         Task(2, "\t<monitorbegin>\n\t    <devicelist>\n\t        <device>\n\t        </device>\n\t    </devicelist>\n"
                 "\t</monitorbegin>\n"),
         "monitorbegin out of order"},
        {"connectionchange before buttonevent", 3, Task(4, RegisterBody("connectionchange", szFn, "0x10")),
         "registercallback out of order"},
        {"unlock without a lock", 1, Task(2, Empty("resourceunlock")), "resourceunlock out of order"},
        {"interfaceclose inside the session", 3, Task(4, Empty("interfaceclose")), "interfaceclose out of order"},
        {"unknown task", 1, Task(2, Empty("sessionpause")), "unknown task"},
        {"null function pointer", 3, Task(4, RegisterBody("buttonevent", "(nil)", "0x10")),
         "functionptr '(nil)' is not hexadecimal"},
        {"user pointer not hexadecimal", 3, Task(4, RegisterBody("buttonevent", szFn, "0xfeedg")),
         "userargumentptr '0xfeedg' is not hexadecimal"},
        {"markup in a value", 0, Task(1, OpenBody("zqscannerservice", "a>b")), "devicefilename not escaped"},
        {"bare ampersand in a value", 2, Task(3, SessionBody("en&usa")), "language not escaped"},
        {"another caller", 0, Task(1, OpenBody("flashtender")), "callername is 'flashtender'"},
        {"blanks for tabs", 2, Task(3, szBlanks), "differs from its layout"},
        {"null task", 0, "", "null task"},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        Open();
        const std::string aszGood[] = {OpenBody(), Empty("resourcelock"), SessionBody(),
                                       RegisterBody("buttonevent", szFn, "0x10")};
        for (int i = 0; i < c.nBefore; ++i) {
            EXPECT_EQ(Next(aszGood[i]), Ready("success"));
        }
        // An empty szBad stands for the null task and is passed as a null pointer.
        EXPECT_EQ(Send(c.szBad.empty() ? std::nullopt : std::optional<std::string>(c.szBad)), Ready("fail"));
        Unload();
        std::vector<std::string> aszViolations = Violations();
        ASSERT_EQ(aszViolations.size(), 1u) << AllLines();
        EXPECT_EQ(aszViolations[0].rfind("VIOLATION scanner 1 " + std::to_string(c.nBefore + 1) + " ", 0), 0u)
            << aszViolations[0];
        EXPECT_NE(aszViolations[0].find(c.pszReason), std::string::npos) << aszViolations[0];
    }
}

// The loop resends the same lock text while the counter advances per call. It then sends
// sessionbegin after a success, or interfaceclose otherwise, under the current counter. Trace for
// busy=2: open with id 1, the lock with id 2 three times, then sessionbegin with id 5. busy@2=1
// applies only to load 2, so here the first lock succeeds.
TEST_F(SimScannerEntryTest, ScenarioScriptsEachTasksReply)
{
    struct Case {
        const char *pszScenario;
        std::vector<std::string> aszReplies; // of resourcelock, sent until it stops answering busy
    };
    const Case acases[] = {
        {"", {Ready("success")}},
        {"scanner.resourcelock.reply=fail\n", {Ready("fail")}},
        {"scanner.resourcelock.busy=2\n", {Ready("busy"), Ready("busy"), Ready("success")}},
        {"scanner.resourcelock.reply#1=busy\nscanner.resourcelock.reply#2=fail\n", {Ready("busy"), Ready("fail")}},
        {"scanner.resourcelock.reply=null\n", {kNull}},
        {"scanner.resourcelock.busy@2=1\n", {Ready("success")}},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszScenario);
        Open(c.pszScenario);
        EXPECT_EQ(Next(OpenBody()), Ready("success"));
        std::string szLock = Task(++m_uId, Empty("resourcelock"));
        for (const std::string &szReply : c.aszReplies) {
            EXPECT_EQ(Send(szLock), szReply);
            ++m_uId;
        }
        std::string szNext = c.aszReplies.back() == Ready("success") ? SessionBody() : Empty("interfaceclose");
        EXPECT_EQ(Send(Task(m_uId, szNext)), Ready("success"));
        Unload();
        EXPECT_TRUE(Violations().empty()) << AllLines();
    }
}

// A throw reply raises std::runtime_error out of the library. Next had already advanced the
// counter, so interfaceclose goes out as id 2 and is accepted.
TEST_F(SimScannerEntryTest, ThrowReplyRaisesOutOfTheEntryPoint)
{
    Open("scanner.interfaceopen.reply=throw\n");
    EXPECT_THROW(Next(OpenBody()), std::runtime_error);
    EXPECT_EQ(Next(Empty("interfaceclose")), Ready("success")) << "the entry point is usable again";
    Unload();
    EXPECT_TRUE(Violations().empty()) << AllLines();
    EXPECT_TRUE(HasLine("scanner 1 1 reply throw")) << AllLines();
}

// After one callback, each way of ending must stop the callback thread, so a second trigger line
// produces no call. sessionend and unload are clean; interfaceclose and monitorend inside the
// button session each add one violation but still join the thread.
TEST_F(SimScannerEntryTest, CallbacksEndWhereTheSessionEnds)
{
    struct Case {
        const char *pszName;
        std::string szEnd; // empty: unload
        bool blViolation;
    };
    const Case acases[] = {
        {"sessionend", Empty("sessionend"), false},
        {"interfaceclose", Empty("interfaceclose"), true},
        {"monitorend", Empty("monitorend"), true},
        {"unload", "", false},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        {
            std::lock_guard<std::mutex> lock(g_mutexCalls);
            g_aszCalls.clear();
        }
        Open();
        Begin();
        EXPECT_EQ(RegisterButton(), Ready("success"));
        Fire("buttonevent 1");
        ASSERT_EQ(WaitForCalls(1).size(), 1u) << AllLines();
        if (!c.szEnd.empty()) {
            // The ending task is task 5, after open, lock, session and registration; its reply is
            // not checked.
            Next(c.szEnd);
        }
        Fire("buttonevent 2");
        Unload();
        std::lock_guard<std::mutex> lock(g_mutexCalls);
        // Checked after Unload, by which point the thread has been joined at the ending task or at
        // unload, so any late call would already be recorded.
        EXPECT_EQ(g_aszCalls.size(), 1u) << "no callback after the end";
        EXPECT_TRUE(HasLine("scanner 1 " + std::string(c.szEnd.empty() ? "0" : "5") + " thread joined at " + c.pszName))
            << AllLines();
        EXPECT_EQ(Violations().size(), c.blViolation ? 1u : 0u) << AllLines();
    }
}

// The scanner takes the caller's counter as it stands: the first id here is 41. After Unload and a
// plain Load, which keeps the transcript and scenario, id 43 is accepted as load 2's first task.
TEST_F(SimScannerEntryTest, ReloadGoesOnWithTheCallersCounter)
{
    Open();
    EXPECT_EQ(Send(Task(41, OpenBody())), Ready("success"));
    EXPECT_EQ(Send(Task(42, Empty("interfaceclose"))), Ready("success"));
    Unload();
    Load();
    m_pfnEntry = reinterpret_cast<ScannerEntryFn>(Symbol("ScannerEntry"));
    ASSERT_NE(m_pfnEntry, nullptr);
    EXPECT_EQ(Send(Task(43, OpenBody())), Ready("success"));
    Unload();
    EXPECT_TRUE(Violations().empty()) << AllLines();
    EXPECT_TRUE(HasLine("scanner 2 1 task interfaceopen id=43 bytes=" + std::to_string(Task(43, OpenBody()).size())))
        << AllLines();
}

// An unknown trigger line is one violation at task number 0 with exactly this text, and the valid
// line after it still fires.
TEST_F(SimScannerEntryTest, UnknownTriggerLineIsAViolation)
{
    Open();
    Begin();
    EXPECT_EQ(RegisterButton(), Ready("success"));
    Fire("buttonpress 1");
    Fire("buttonevent 4");
    ASSERT_EQ(WaitForCalls(1).size(), 1u) << AllLines();
    Unload();
    std::vector<std::string> aszViolations = Violations();
    ASSERT_EQ(aszViolations.size(), 1u) << AllLines();
    EXPECT_EQ(aszViolations[0], "VIOLATION scanner 1 0 unknown trigger line: buttonpress 1");
}

} // namespace
