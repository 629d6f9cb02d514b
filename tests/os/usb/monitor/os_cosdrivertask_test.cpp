// A button monitor's task exchange, against the simulated device library's
// ScannerEntry, which checks every task's layout, id and order and writes
// its transcript into the test's folder.
#include "usb/monitor/os_cosdrivertask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os_cosfilelib.h"
#include "os_cosstring.h"
#include "os_cosxmltask.h"
#include "os_testenv.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// The first line of every task before it is sent: bytes, id and reply, 20 zeros each,
// 13+20+6+20+9+20+2 = 90 characters in all.
const std::string kLine =
    "<task bytes='00000000000000000000' id='00000000000000000000' reply='00000000000000000000'>";

// Device text passed to monitorbegin in the send tests.
const std::string kDevice = "\t\t<folder>zvs_t7300</folder>\n\t\t<usb>\n\t\t\t<vid>0x04f9</vid>\n\t\t</usb>\n";

// The simulated library answers with the ready-made replies.
std::string Ready(const std::string &a_szStatus)
{
    // Maps a status word to the ready-made replies; any word other than "success" or "busy" gives
    // the failure reply.
    return a_szStatus == "success" ? COsXmlTask::ReplySuccess()
           : a_szStatus == "busy"  ? COsXmlTask::ReplyBusy()
                                   : COsXmlTask::ReplyFail();
}

// Formats a pointer as %p does, the form the registercallback task is expected to carry; 32 bytes
// hold any such text.
std::string PointerText(const void *a_pv)
{
    char ach[32];
    snprintf(ach, sizeof(ach), "%p", a_pv);
    return ach;
}

using Builder = std::function<bool(char *, size_t)>;

// The buffer is filled with 'x' first, so the returned text ends only where the builder wrote its
// terminator, and a builder that writes less than expected shows up in the comparison.
std::string Build(const Builder &a_fnBuild, size_t a_sizetBuffer = OS_DRIVERTASK_SIZE)
{
    std::vector<char> achTask(a_sizetBuffer, 'x');
    EXPECT_TRUE(a_fnBuild(achTask.data(), achTask.size()));
    return achTask.data();
}

// Wraps the builder for the tasks that carry no values.
Builder Plain(EOSDRIVERTASK a_eosdrivertask)
{
    return [=](char *a_sz, size_t a_sizet) { return OsDriverTaskPlain(a_sz, a_sizet, a_eosdrivertask); };
}

// Wraps the full interfaceopen builder with a fixed caller name and version; the device file name
// can vary.
Builder FullOpen(const std::string &a_szFile = "usb:001:004")
{
    return [=](char *a_sz, size_t a_sizet) {
        return OsDriverTaskInterfaceOpen(a_sz, a_sizet, "zqscannerservice", "1.2.3.4", a_szFile.c_str());
    };
}

// Wraps userchanged as logged in, with session id "7" and the given user name.
Builder UserChanged(const std::string &a_szUser)
{
    return [=](char *a_sz, size_t a_sizet) { return OsDriverTaskUserChanged(a_sz, a_sizet, true, "7", a_szUser.c_str()); };
}

// Waits are recorded from whatever thread sends, so the list is guarded.
std::mutex s_mutexDriverWaits;
std::vector<int32_t> s_alDriverWaits;

// Installed as the USB wait in SetUp: it records the milliseconds and returns at once, so retries
// run without sleeping.
bool DriverTaskRecordWait(int32_t a_lMilliseconds, OsPlatHandle *, COsThread *)
{
    std::lock_guard<std::mutex> lock(s_mutexDriverWaits);
    s_alDriverWaits.push_back(a_lMilliseconds);
    return true;
}

// Takes and empties the recorded waits in one step, so each call returns only the waits since the
// last one.
std::vector<int32_t> DriverTaskTakeWaits()
{
    std::lock_guard<std::mutex> lock(s_mutexDriverWaits);
    std::vector<int32_t> alWaits;
    alWaits.swap(s_alDriverWaits);
    return alWaits;
}

// Callbacks arrive on the library's thread while the test polls, hence the mutex.
std::mutex s_mutexCallbacks;
std::vector<std::string> s_aszCallbacks;

// Registered as the button callback; it stores the text it receives.
void DriverTaskOnButton(const char *a_pszText, void *)
{
    std::lock_guard<std::mutex> lock(s_mutexCallbacks);
    s_aszCallbacks.push_back(a_pszText);
}

// Registered as the connection-change callback; it stores its text in the same list.
void DriverTaskOnConnection(const char *a_pszText)
{
    std::lock_guard<std::mutex> lock(s_mutexCallbacks);
    s_aszCallbacks.push_back(a_pszText);
}

// The exact text of every builder: the unstamped first line, a newline, the body and the closing
// tag; values that go into CDATA are escaped, and the first newline is always at 90.
TEST(DriverTaskTextTest, EveryTaskToTheLetter)
{
    int nUser = 0;
    const void *pvFunction = reinterpret_cast<const void *>(&DriverTaskOnButton);
    struct Case {
        const char *pszName;
        Builder fnBuild;
        std::string szBody;
    };
    const Case acases[] = {
        {"interfaceopen, short", Plain(OS_DRIVERTASK_INTERFACEOPEN), "\t<interfaceopen>\n\t</interfaceopen>\n"},
        {"monitorend", Plain(OS_DRIVERTASK_MONITOREND), "\t<monitorend>\n\t</monitorend>\n"},
        {"resourcelock", Plain(OS_DRIVERTASK_RESOURCELOCK), "\t<resourcelock>\n\t</resourcelock>\n"},
        {"resourceunlock", Plain(OS_DRIVERTASK_RESOURCEUNLOCK), "\t<resourceunlock>\n\t</resourceunlock>\n"},
        {"sessionend", Plain(OS_DRIVERTASK_SESSIONEND), "\t<sessionend>\n\t</sessionend>\n"},
        {"interfaceclose", Plain(OS_DRIVERTASK_INTERFACECLOSE), "\t<interfaceclose>\n\t</interfaceclose>\n"},
        {"interfaceopen, full, escaped", FullOpen("a<b&c]]>"),
         "\t<interfaceopen>\n\t\t<callername>zqscannerservice</callername>\n"
         "\t\t<versioncallername>1.2.3.4</versioncallername>\n"
         "\t\t<devicefilename><![CDATA[a&lt;b&amp;c]]&gt;]]></devicefilename>\n\t\t<debug>\n"
         "\t\t\t<imagesfromscanner>off</imagesfromscanner>\n\t\t</debug>\n\t\t<simulate>\n"
         "\t\t\t<simulation>false</simulation>\n\t\t\t<simmodel></simmodel>\n\t\t\t<simflatbed></simflatbed>\n"
         "\t\t</simulate>\n\t</interfaceopen>\n"},
        {"monitorbegin, device unchanged",
         [](char *a_sz, size_t a_sizet) { return OsDriverTaskMonitorBegin(a_sz, a_sizet, "\t\t<name>a &amp; b</name>\n"); },
         "\t<monitorbegin>\n\t    <devicelist>\n\t        <device>\n\t\t<name>a &amp; b</name>\n\t        </device>\n"
         "\t    </devicelist>\n\t</monitorbegin>\n"},
        {"sessionbegin",
         [](char *a_sz, size_t a_sizet) { return OsDriverTaskSessionBegin(a_sz, a_sizet, "en_usa"); },
         "\t<sessionbegin>\n\t\t<monitorbuttonevents>true</monitorbuttonevents>\n\t\t<eolmode>none</eolmode>\n"
         "\t\t<language>en_usa</language>\n\t</sessionbegin>\n"},
        {"registercallback",
         [&](char *a_sz, size_t a_sizet) {
             // The function and user pointers are written as %p text, which PointerText
             // reproduces.
             return OsDriverTaskRegisterCallback(a_sz, a_sizet, "connectionchange", pvFunction, &nUser);
         },
         "\t<registercallback>\n\t\t<callbackname>connectionchange</callbackname>\n\t\t<functionptr>" +
             PointerText(pvFunction) + "</functionptr>\n\t\t<userargumentptr>" + PointerText(&nUser) +
             "</userargumentptr>\n\t</registercallback>\n"},
        {"userchanged, escaped", UserChanged("x]]><y>"),
         "\t<userchanged>\n\t\t<loggedin>true</loggedin>\n\t\t<sessionid>7</sessionid>\n"
         "\t\t<username><![CDATA[x]]&gt;&lt;y&gt;]]></username>\n\t</userchanged>\n"},
        {"userchanged, logged out",
         [](char *a_sz, size_t a_sizet) { return OsDriverTaskUserChanged(a_sz, a_sizet, false, "", ""); },
         "\t<userchanged>\n\t\t<loggedin>false</loggedin>\n\t\t<sessionid></sessionid>\n"
         "\t\t<username><![CDATA[]]></username>\n\t</userchanged>\n"},
        {"setocpbuttons",
         [](char *a_sz, size_t a_sizet) { return OsDriverTaskSetOcpButtons(a_sz, a_sizet, "<setocpbuttons/>"); },
         "<setocpbuttons/>\n"},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        std::string szTask = Build(c.fnBuild);
        EXPECT_EQ(szTask, kLine + "\n" + c.szBody + "</task>");
        EXPECT_EQ(szTask.find('\n'), 90u);
    }
    // StrHexToPtr reads the %p text back to the same address, the way the receiving side recovers
    // the pointer.
    EXPECT_EQ(StrHexToPtr(PointerText(&nUser).c_str()), &nUser) << "the address reads back";
}

// For each builder, a buffer of the text's length plus one for the terminator is enough, while one
// byte less fails and leaves an empty string, not a partial task.
TEST(DriverTaskTextTest, TaskThatDoesNotFitLeavesAnEmptyBuffer)
{
    int nUser = 0;
    const std::string szDevice(65536, 'd');
    // 256 ampersands escape to 1280 characters, which must still fit the usual buffer.
    const std::string szUser(256, '&');
    struct Case {
        const char *pszName;
        Builder fnBuild;
    };
    const Case acases[] = {
        {"plain", Plain(OS_DRIVERTASK_SESSIONEND)},
        {"full interfaceopen", FullOpen(std::string(64, '<'))},
        {"a whole device text",
         [&](char *a_sz, size_t a_sizet) { return OsDriverTaskMonitorBegin(a_sz, a_sizet, szDevice.c_str()); }},
        {"a user name of markup", UserChanged(szUser)},
        {"registercallback",
         [&](char *a_sz, size_t a_sizet) {
             return OsDriverTaskRegisterCallback(a_sz, a_sizet, "buttonevent", &nUser, &nUser);
         }},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        // A buffer large enough for each case, so this first build gives the full text whose
        // length sets the exact and short sizes.
        std::string szTask = Build(c.fnBuild, szDevice.size() + OS_DRIVERTASK_WRAPSIZE);
        std::vector<char> achExact(szTask.size() + 1, 'x');
        EXPECT_TRUE(c.fnBuild(achExact.data(), achExact.size()));
        EXPECT_EQ(std::string(achExact.data()), szTask);
        std::vector<char> achShort(szTask.size(), 'x');
        EXPECT_FALSE(c.fnBuild(achShort.data(), achShort.size()));
        EXPECT_EQ(achShort[0], '\0');
    }
    std::vector<char> achTask(OS_DRIVERTASK_SIZE, 'x');
    EXPECT_TRUE(UserChanged(szUser)(achTask.data(), achTask.size())) << "the usual buffer holds an escaped user name";
    // A null function pointer is refused and the buffer is left empty.
    EXPECT_FALSE(OsDriverTaskRegisterCallback(achTask.data(), achTask.size(), "buttonevent", nullptr, &nUser));
    EXPECT_EQ(achTask[0], '\0');
    // A kind cast from 7 is not one the plain builder accepts.
    EXPECT_FALSE(OsDriverTaskPlain(achTask.data(), achTask.size(), static_cast<EOSDRIVERTASK>(7)));
}

// A reply succeeds when it holds an exact, case-sensitive "success" status, even after a busy one;
// "busy" alone gives busy, and anything else, including empty and null replies, gives failure.
TEST(DriverTaskTextTest, ReplyStatusAndValues)
{
    struct Case {
        const char *pszReply;
        EOSDRIVERREPLY eosdriverreply;
    };
    const Case acases[] = {
        {"<task><status>success</status></task>", OS_DRIVERREPLY_SUCCESS},
        {"<status>busy</status><status>success</status>", OS_DRIVERREPLY_SUCCESS},
        {"<task><status>busy</status></task>", OS_DRIVERREPLY_BUSY},
        {"<status>Success</status>", OS_DRIVERREPLY_FAILED},
        {"<status> success</status>", OS_DRIVERREPLY_FAILED},
        {"", OS_DRIVERREPLY_FAILED},
        {nullptr, OS_DRIVERREPLY_FAILED},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszReply != nullptr ? c.pszReply : "null");
        EXPECT_EQ(OsDriverTaskReplyStatus(c.pszReply), c.eosdriverreply);
        EXPECT_EQ(OsDriverTaskSucceeded(c.pszReply), c.eosdriverreply == OS_DRIVERREPLY_SUCCESS);
    }
    // A listed value matches only as a whole element: a 31-character value is found and a prefix
    // is not, and a 32-character value is not found even when present.
    const std::string szLong(31, 'l');
    const std::string szReply = "<languages><value>de_deu</value><value>" + szLong + "</value></languages>";
    EXPECT_TRUE(OsDriverTaskReplyHasValue(szReply.c_str(), "de_deu"));
    EXPECT_TRUE(OsDriverTaskReplyHasValue(szReply.c_str(), szLong.c_str()));
    EXPECT_FALSE(OsDriverTaskReplyHasValue(szReply.c_str(), "de_de"));
    EXPECT_FALSE(OsDriverTaskReplyHasValue(("<value>" + szLong + "l</value>").c_str(), (szLong + "l").c_str()));
    EXPECT_FALSE(OsDriverTaskReplyHasValue(nullptr, "de_deu"));
}

// Points the simulated library at a scenario file, drains waits left from earlier, installs the
// recording wait and clears stored callbacks.
class DriverTaskSendTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        setenv("SIMSCANNER_SCENARIO", PathOf("scenario.txt").c_str(), 1);
        DriverTaskTakeWaits();
        OsUsbSetWait(DriverTaskRecordWait);
        std::lock_guard<std::mutex> lock(s_mutexCallbacks);
        s_aszCallbacks.clear();
    }

    // The library is unloaded before the wait hook and environment are reset, so no call into it
    // sees them gone.
    void TearDown() override
    {
        Unload();
        OsUsbSetWait(nullptr);
        unsetenv("SIMSCANNER_SCENARIO");
        OsTestServicesEnv::TearDown();
    }

    // The scenario names the transcript and trigger files, followed by any case lines; it is
    // written before the library loads, and the entry point is set under the same mutex that
    // Unload takes.
    void Load(const std::string &a_szScenario = "")
    {
        OsTestWriteFile(PathOf("scenario.txt"), "transcript=" + PathOf("transcript.txt") +
                                                    "\nscanner.trigger=" + PathOf("trigger.txt") + "\n" + a_szScenario);
        std::string szLibrary = std::string(ZVS_SIMSCANNER_DIR) + "/device.so";
        ASSERT_EQ(OsFileSharedLibraryLoad(&m_library, szLibrary.c_str(), 1, nullptr, 0), OS_STS_SUCCESS);
        std::lock_guard<std::mutex> lock(m_entry.m_mutexLibrary);
        m_entry.m_pfnEntryPoint = reinterpret_cast<PFNOSDRIVERENTRY>(
            OsFileSharedLibraryGetProc(&m_library, "ScannerEntry", OS_FILE_LIBRARY_OWN, OS_FILE_PROC_NAME));
        ASSERT_NE(m_entry.m_pfnEntryPoint, nullptr);
    }

    // As the monitor's clean-up does it: the entry point goes first.
    void Unload()
    {
        {
            // Clearing the entry point under the mutex before freeing the library keeps any send
            // from calling into code that is being unloaded.
            std::lock_guard<std::mutex> lock(m_entry.m_mutexLibrary);
            m_entry.m_pfnEntryPoint = nullptr;
        }
        OsFileSharedLibraryFree(&m_library);
    }

    // Builds a task into a buffer of the usual size, sends it with the given tries and wait, and
    // keeps the task text as it stands after the send.
    std::string Send(const Builder &a_fnBuild, int32_t a_lTries = 5, int32_t a_lWaitMs = 1000)
    {
        std::vector<char> achTask(OS_DRIVERTASK_SIZE);
        EXPECT_TRUE(a_fnBuild(achTask.data(), achTask.size()));
        std::string szReply = OsDriverTaskSend(&m_entry, achTask.data(), achTask.size(), a_lTries, a_lWaitMs);
        // Read after the send, so it holds the stamped first line with its byte count and id.
        m_szLastTask = achTask.data();
        return szReply;
    }

    // Transcript lines that contain the given text; empty text returns every line.
    std::vector<std::string> Transcript(const std::string &a_szPart = "") const
    {
        return OsTestReadLines(PathOf("transcript.txt"), a_szPart);
    }

    // Lines where the library reports a broken rule of layout, id or order.
    std::vector<std::string> Violations() const { return Transcript("VIOLATION"); }
    std::string All() const { return OsTestReadFile(PathOf("transcript.txt")); }

    OsFileLibrary m_library{};
    // Entry state shared by every send: the entry point, the task counter and the monitoring and
    // interface flags.
    OsDriverTaskEntry m_entry;
    std::string m_szLastTask;
};

// A complete session in order: open, lock, session, buttons, two callbacks and unlock take ids 1
// to 7; resending the stamped unlock repeats id 7 yet moves the counter to 8, so sessionend gets 9
// and interfaceclose 10.
TEST_F(DriverTaskSendTest, ButtonSessionInOrderPassesTheLibrarysChecks)
{
    Load();
    EXPECT_EQ(Send(FullOpen()), Ready("success"));
    char szBytes[64];
    // The stamp holds the task's full length and id 1, each as 20 zero-padded digits; 6 skips
    // "<task ".
    snprintf(szBytes, sizeof(szBytes), "bytes='%020zu' id='%020u'", m_szLastTask.size(), 1u);
    EXPECT_EQ(m_szLastTask.substr(6, strlen(szBytes)), szBytes);
    EXPECT_EQ(Send(Plain(OS_DRIVERTASK_RESOURCELOCK)), Ready("success"));
    EXPECT_EQ(Send([](char *a_sz, size_t a_sizet) { return OsDriverTaskSessionBegin(a_sz, a_sizet, "en_usa"); }),
              Ready("success"));
    EXPECT_EQ(Send([](char *a_sz, size_t a_sizet) {
                  return OsDriverTaskSetOcpButtons(a_sz, a_sizet, "<setocpbuttons>\n</setocpbuttons>");
              }),
              Ready("success"));
    const std::pair<const char *, const void *> aregistrations[] = {
        {"buttonevent", reinterpret_cast<const void *>(&DriverTaskOnButton)},
        {"connectionchange", reinterpret_cast<const void *>(&DriverTaskOnConnection)}};
    for (const auto &registration : aregistrations) {
        EXPECT_EQ(Send([&](char *a_sz, size_t a_sizet) {
                      return OsDriverTaskRegisterCallback(a_sz, a_sizet, registration.first, registration.second,
                                                          &m_entry);
                  }),
                  Ready("success"));
    }
    std::vector<char> achUnlock(OS_DRIVERTASK_SIZE);
    ASSERT_TRUE(OsDriverTaskPlain(achUnlock.data(), achUnlock.size(), OS_DRIVERTASK_RESOURCEUNLOCK));
    // The send returns a pointer to the reply text, compared here as a C string.
    EXPECT_STREQ(OsDriverTaskSend(&m_entry, achUnlock.data(), achUnlock.size(), 5, 1000), Ready("success").c_str());
    std::string szFirst = achUnlock.data();
    EXPECT_STREQ(OsDriverTaskSend(&m_entry, achUnlock.data(), achUnlock.size(), 5, 1000), Ready("success").c_str());
    EXPECT_EQ(std::string(achUnlock.data()), szFirst) << "a stamped text goes out unchanged";

    // The trigger file makes the library call back; polling runs up to 2000 times 5 ms.
    OsTestWriteFile(PathOf("trigger.txt"), "connectionchange false\n");
    std::string szCallback;
    for (int i = 0; i < 2000 && szCallback.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> lock(s_mutexCallbacks);
        szCallback = s_aszCallbacks.empty() ? "" : s_aszCallbacks[0];
    }
    // 17 is the length of "<userargumentptr>", so the address text starts right after it.
    size_t sizetFrom = szCallback.find("<userargumentptr>") + 17;
    std::string szUser = szCallback.substr(sizetFrom, szCallback.find('<', sizetFrom) - sizetFrom);
    // The user argument registered with the callback, &m_entry, must come back in its text.
    EXPECT_EQ(StrHexToPtr(szUser.c_str()), &m_entry) << szCallback;

    // One try and no wait: a closing task is not retried here.
    EXPECT_EQ(Send(Plain(OS_DRIVERTASK_SESSIONEND), 1, 0), Ready("success"));
    EXPECT_EQ(Send(Plain(OS_DRIVERTASK_INTERFACECLOSE), 1, 0), Ready("success"));
    Unload();
    EXPECT_TRUE(Violations().empty()) << All();
    EXPECT_EQ(Transcript("task resourceunlock id=7 ").size(), 2u) << All();
    EXPECT_EQ(Transcript("task interfaceclose id=10 ").size(), 1u) << All();
    EXPECT_EQ(m_entry.m_u32TaskCounter.load(), 10u);
    // Every reply succeeded at its first try, so no wait was made.
    EXPECT_TRUE(DriverTaskTakeWaits().empty());
}

// A busy reply is sent again after a wait while tries remain, keeping id 2 from the first try; the
// counter still moves on each call, so it ends at 1 + calls.
TEST_F(DriverTaskSendTest, BusyRepliesAreTriedAgainWithTheFirstTrysId)
{
    struct Case {
        const char *pszScenario;
        int32_t lTries;
        std::string szReply;
        size_t sizetCalls;
        std::vector<int32_t> alWaits;
    };
    const Case acases[] = {
        {"", 5, Ready("success"), 1, {}},
        {"scanner.resourcelock.busy=2\n", 5, Ready("success"), 3, {250, 250}},
        {"scanner.resourcelock.busy=9\n", 3, Ready("busy"), 3, {250, 250, 250}},
        {"scanner.resourcelock.reply#1=busy\nscanner.resourcelock.reply#2=fail\n", 5, Ready("fail"), 2, {250}},
        {"", 0, COsXmlTask::ReplyFail(), 0, {}},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszScenario + std::to_string(c.lTries));
        // A fresh transcript and counter per case keep the id of the lock at 2 and the counts to
        // this case alone.
        unlink(PathOf("transcript.txt").c_str());
        m_entry.m_u32TaskCounter = 0;
        Load(c.pszScenario);
        EXPECT_EQ(Send(FullOpen()), Ready("success"));
        // Drops the waits of the open so only the lock's waits are compared.
        DriverTaskTakeWaits();
        EXPECT_EQ(Send(Plain(OS_DRIVERTASK_RESOURCELOCK), c.lTries, 250), c.szReply);
        EXPECT_EQ(DriverTaskTakeWaits(), c.alWaits);
        EXPECT_EQ(Transcript("task resourcelock id=2 ").size(), c.sizetCalls) << All();
        EXPECT_EQ(m_entry.m_u32TaskCounter.load(), 1 + c.sizetCalls);
        EXPECT_EQ(Send(Plain(OS_DRIVERTASK_INTERFACECLOSE), 1, 0), Ready("success"));
        Unload();
        EXPECT_TRUE(Violations().empty()) << All();
    }
}

// A null reply or one thrown by the library gives the failure reply without a second try; a throw
// is logged, and the next task still succeeds.
TEST_F(DriverTaskSendTest, NullAndThrownRepliesGiveTheFailureReply)
{
    struct Case {
        const char *pszReply;
        const char *pszLog; // null: no line expected
    };
    const Case acases[] = {{"null", nullptr}, {"throw", "scannerentry crashed..."}};
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszReply);
        unlink(PathOf("transcript.txt").c_str());
        m_entry.m_u32TaskCounter = 0;
        Load(std::string("scanner.resourcelock.reply#1=") + c.pszReply + "\n");
        EXPECT_EQ(Send(FullOpen()), Ready("success"));
        EXPECT_STREQ(Send(Plain(OS_DRIVERTASK_RESOURCELOCK)).c_str(), COsXmlTask::ReplyFail());
        EXPECT_TRUE(DriverTaskTakeWaits().empty()) << "no second try";
        if (c.pszLog != nullptr) {
            EXPECT_TRUE(OsTestLogContains(c.pszLog));
        }
        EXPECT_EQ(Send(Plain(OS_DRIVERTASK_RESOURCELOCK)), Ready("success")) << "the library goes on";
        Unload();
        EXPECT_TRUE(Violations().empty()) << All();
    }
}

// monitorend clears the monitoring flag and interfaceclose the interface flag whatever the reply,
// even with no library loaded, where nothing is stamped and the counter stays at 0.
TEST_F(DriverTaskSendTest, ClosingTasksClearTheirFlagsWhateverFollows)
{
    const Builder fnMonitorBegin = [](char *a_sz, size_t a_sizet) {
        return OsDriverTaskMonitorBegin(a_sz, a_sizet, kDevice.c_str());
    };
    struct Case {
        const char *pszName;
        std::vector<Builder> afnBefore; // with the library loaded
        EOSDRIVERTASK eosdrivertask;
        bool blMonitoringAfter;
        bool blInterfaceOpenAfter;
    };
    const Case acases[] = {
        {"monitorend failing", {Plain(OS_DRIVERTASK_INTERFACEOPEN), fnMonitorBegin}, OS_DRIVERTASK_MONITOREND, false, true},
        {"interfaceclose failing", {Plain(OS_DRIVERTASK_INTERFACEOPEN)}, OS_DRIVERTASK_INTERFACECLOSE, true, false},
        {"monitorend without a library", {}, OS_DRIVERTASK_MONITOREND, false, true},
        {"interfaceclose without a library", {}, OS_DRIVERTASK_INTERFACECLOSE, true, false},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        unlink(PathOf("transcript.txt").c_str());
        m_entry.m_u32TaskCounter = 0;
        if (!c.afnBefore.empty()) {
            // Both closing tasks are made to fail, so the flags must be cleared from the task
            // kind, not from a success reply.
            Load("scanner.monitorend.reply=fail\nscanner.interfaceclose.reply=fail\n");
        }
        for (const Builder &fnBuild : c.afnBefore) {
            EXPECT_EQ(Send(fnBuild), Ready("success"));
        }
        // Both flags are set just before the send, so only the sent task's flag may change.
        m_entry.m_blMonitoring = 1;
        m_entry.m_blInterfaceOpen = 1;
        EXPECT_EQ(Send(Plain(c.eosdrivertask), 1, 0), Ready("fail"));
        EXPECT_EQ(m_entry.m_blMonitoring.load() != 0, c.blMonitoringAfter);
        EXPECT_EQ(m_entry.m_blInterfaceOpen.load() != 0, c.blInterfaceOpenAfter);
        if (c.afnBefore.empty()) {
            EXPECT_TRUE(OsTestLogContains("scannerentry is null..."));
            EXPECT_EQ(m_szLastTask.substr(0, 90), kLine) << "nothing stamped";
            EXPECT_EQ(m_entry.m_u32TaskCounter.load(), 0u);
        }
        Unload();
        EXPECT_TRUE(Violations().empty()) << All();
    }
}

// The reply pointer returned to this thread still reads success after another thread's send got
// the failure reply.
TEST_F(DriverTaskSendTest, ReplyStaysTheCallersAfterAnotherThreadsCall)
{
    Load("scanner.userchanged.reply#2=fail\n");
    EXPECT_EQ(Send(Plain(OS_DRIVERTASK_INTERFACEOPEN)), Ready("success"));
    EXPECT_EQ(Send([](char *a_sz, size_t a_sizet) { return OsDriverTaskMonitorBegin(a_sz, a_sizet, kDevice.c_str()); }),
              Ready("success"));
    std::vector<char> achTask(OS_DRIVERTASK_SIZE);
    ASSERT_TRUE(UserChanged("first")(achTask.data(), achTask.size()));
    const char *pszMine = OsDriverTaskSend(&m_entry, achTask.data(), achTask.size(), 5, 1000);
    std::string szOther;
    std::thread other([&] { szOther = Send(UserChanged("second")); });
    other.join();
    EXPECT_EQ(szOther, Ready("fail"));
    EXPECT_EQ(std::string(pszMine), Ready("success"));
    Unload();
    EXPECT_TRUE(Violations().empty()) << All();
}

// Two threads send 40 userchanged tasks each at once; all succeed, the counter reaches 2 + 80,
// every task reaches the library once, and the library's order checks report nothing.
TEST_F(DriverTaskSendTest, TwoThreadsSendAtOnceOneCallAtATimeInIdOrder)
{
    constexpr int kPerThread = 40;
    Load();
    EXPECT_EQ(Send(Plain(OS_DRIVERTASK_INTERFACEOPEN)), Ready("success"));
    EXPECT_EQ(Send([](char *a_sz, size_t a_sizet) { return OsDriverTaskMonitorBegin(a_sz, a_sizet, kDevice.c_str()); }),
              Ready("success"));
    auto fnSender = [&](const char *a_pszUser, int *a_pnGood) {
        for (int i = 0; i < kPerThread; ++i) {
            std::vector<char> achTask(OS_DRIVERTASK_SIZE);
            UserChanged(a_pszUser)(achTask.data(), achTask.size());
            const char *pszReply = OsDriverTaskSend(&m_entry, achTask.data(), achTask.size(), 5, 1000);
            *a_pnGood += OsDriverTaskSucceeded(pszReply) ? 1 : 0;
        }
    };
    int nGoodA = 0;
    int nGoodB = 0;
    std::thread a(fnSender, "a", &nGoodA);
    std::thread b(fnSender, "b", &nGoodB);
    a.join();
    b.join();
    EXPECT_EQ(nGoodA + nGoodB, 2 * kPerThread);
    EXPECT_EQ(m_entry.m_u32TaskCounter.load(), 2u + 2 * kPerThread);
    Unload();
    EXPECT_TRUE(Violations().empty()) << All();
    EXPECT_EQ(Transcript("task userchanged").size(), 2u * kPerThread);
}

} // namespace
