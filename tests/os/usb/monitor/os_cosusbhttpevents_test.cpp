#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "os_cosusbhttpnet_testenv.h"
#include "os_testenv.h"
#include "os_testhttpscanner.h"
#include "os_testusbsession.h"
#include "usb/monitor/os_cosbuttonevents.h"
#include "os_cosstring.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpimpl.h"

namespace {

using HttpEventsTest = HttpNetEnv;

// The same scanner on USB: the peer's USB face is the device file's back end.
class HttpEventsUsbTest : public HttpNetEnv {
protected:
    void SetUp() override
    {
        HttpNetEnv::SetUp();
        m_pusb = std::make_unique<OsTestHttpScannerUsb>(m_scanner);
        OsTestWriteFile(PathOf("t/pnp.list"), HttpNetPnpList(m_pusb->DeviceName().c_str()));
    }
    void TearDown() override
    {
        m_pchannel.reset();
        m_pusb.reset();
        g_pfnOsUsbHttpRequestGate = nullptr;
        HttpNetEnv::TearDown();
    }

    std::unique_ptr<OsTestHttpScannerUsb> m_pusb;
};

std::vector<std::string> PollQueries(OsTestHttpScanner &a_scanner)
{
    std::vector<std::string> vszQueries;
    for (const std::string &szLine : a_scanner.Transcript()) {
        size_t sizetAt = szLine.find(" > GET api/scanner/event?");
        if (sizetAt != std::string::npos) {
            vszQueries.push_back(szLine.substr(sizetAt + strlen(" > GET api/scanner/event?")));
        }
    }
    return vszQueries;
}

std::string LastRequest(OsTestHttpScanner &a_scanner)
{
    std::string szLast;
    for (const std::string &szLine : a_scanner.Transcript()) {
        if (szLine.find(" > ") != std::string::npos) {
            szLast = szLine;
        }
    }
    return szLast;
}

// After registering, the clients hear once that the buttons are watched,
// then each press, the number of each poll following the scanner's.
TEST_F(HttpEventsTest, RegistersThenWritesEachPressWhole)
{
    Start();
    ASSERT_TRUE(WaitEvents("monitoring"));
    EXPECT_EQ(Events(), "{\"timestamp\":\"1700000000\",\"username\":\"alice\",\"EventSeqNum\":\"skip\","
                        "\"Event\":\"monitoring\"}");
    m_scanner.PushEvent("3");
    ASSERT_TRUE(WaitEvents("\"Event\":\"3\""));
    EXPECT_EQ(Events(), "{\"timestamp\":\"1700000000\",\"username\":\"alice\",\"owner\":\"" + PathOf("o") +
                            "\",\"program\":\"" + PathOf("p.sh") + "\",\"EventSeqNum\":\"2\",\"Event\":\"3\"}");
    m_scanner.PushEvent("4");
    ASSERT_TRUE(WaitEvents("\"Event\":\"4\""));
    EXPECT_EQ(Events(), "{\"timestamp\":\"1700000000\",\"username\":\"alice\",\"EventSeqNum\":\"3\","
                        "\"Event\":\"4\"}");
    EXPECT_TRUE(m_scanner.Violations().empty()) << m_scanner.Violations().front();
    EXPECT_FALSE(OsTestExists(PathOf("marker"))) << "started outside the service";
}

// Inside the service a press starts the button's program once.
TEST_F(HttpEventsTest, InTheServiceAPressStartsItsProgramOnce)
{
    setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
    OsUsbTerminateStatic();
    OsUsbPolicySetFindProcess(HttpNetNoProcess);
    Start();
    ASSERT_TRUE(WaitEvents("monitoring"));
    m_scanner.PushEvent("3");
    ASSERT_TRUE(WaitEvents("\"Event\":\"3\""));
    for (int lTry = 0; lTry < 500 && OsTestReadFile(PathOf("marker")).empty(); ++lTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pchannel.reset();
    unsetenv("ZVS_VUXTSTASZQSCANNERSERVICE");
    EXPECT_EQ(OsTestReadFile(PathOf("marker")), "x\n");
    EXPECT_EQ(OsTestLogCount("usbpnp>>> program started: <" + PathOf("p.sh") + ">"), 1u);
}

std::atomic<int64_t> s_s64Seconds{1700000000};

// A clock that moves a second each time it is read.
int64_t MovingSeconds()
{
    return s_s64Seconds.fetch_add(1);
}

// The scanner service's process, its clock moving a second at each read so
// that each press is a press of its own.
void ActAsTheServiceWithAMovingClock()
{
    setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
    OsUsbTerminateStatic();
    OsUsbPolicySetFindProcess(HttpNetNoProcess);
    OsTimeSetSecondsSource(MovingSeconds);
}

// A scanner of a table row's own on the network, the channel pointed at it.
struct RowScanner {
    OsTestHttpScanner scanner;
    OsTestHttpScannerNet net{scanner};
    RowScanner() { g_u16HttpNetPort = net.Port(); }
};

// The presses that reached the program: it started, or still ran.
size_t ProgramReached(const std::string &a_szProgram)
{
    return OsTestLogCount("usbpnp>>> program started: <" + a_szProgram + ">") +
           OsTestLogCount("usbpnp>>> program is already running...");
}

// A scanner that answers every poll with an event starts its program once:
// the same event again (its number no newer) is not taken, and another
// number for the same press (same button in the same second) finds the
// press recorded.
TEST_F(HttpEventsTest, InTheServiceARepeatedPressStartsItsProgramOnce)
{
    constexpr uint32_t kAnswers = 20;
    struct {
        const char *szName;
        bool blSameNumber;
        OsTimeSecondsSource pfnSeconds;
        size_t sizetTaken;
    } acase[] = {
        {"the same event, time moving", true, MovingSeconds, 1},
        {"new numbers within one second", false, HttpNetSeconds, kAnswers},
    };
    setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
    OsUsbTerminateStatic();
    OsUsbPolicySetFindProcess(HttpNetNoProcess);
    for (const auto &testcase : acase) {
        SCOPED_TRACE(testcase.szName);
        OsButtonEventsResetPresses();
        OsTimeSetSecondsSource(testcase.pfnSeconds);
        OsTestHttpScanner scanner;
        OsTestHttpScannerNet net(scanner);
        g_u16HttpNetPort = net.Port();
        std::vector<OsTestHttpAnswer> vanswer;
        for (uint32_t u32 = 0; u32 < kAnswers; ++u32) {
            uint32_t u32SeqNum = testcase.blSameNumber ? 5 : 5 + u32;
            vanswer.push_back(
                OsTestHttpAnswerReply(200, "{\"EventSeqNum\":\"" + std::to_string(u32SeqNum) + "\",\"Event\":\"3\"}"));
        }
        vanswer.push_back(OsTestHttpAnswerOf(OsTestHttpAnswer::Kind::Event));
        scanner.Script(OsTestHttpEndpoint::Poll, vanswer);
        size_t sizetEvents = OsTestLogCount("event>>> COsMonitorCache::ButtonEvent: <");
        size_t sizetStarts = OsTestLogCount("usbpnp>>> program started: <" + PathOf("p.sh") + ">");
        Start();
        ASSERT_TRUE(scanner.WaitCount(OsTestHttpEndpoint::Poll, kAnswers + 1));
        // The marker first, then the presses taken.
        EXPECT_TRUE(WaitLog("event>>> COsMonitorCache::ButtonEvent: <", sizetEvents + 1 + testcase.sizetTaken));
        m_pchannel.reset();
        EXPECT_EQ(OsTestLogCount("event>>> COsMonitorCache::ButtonEvent: <"), sizetEvents + 1 + testcase.sizetTaken);
        EXPECT_EQ(OsTestLogCount("usbpnp>>> program started: <" + PathOf("p.sh") + ">"), sizetStarts + 1);
        EXPECT_EQ(scanner.Violations(), std::vector<std::string>{});
    }
    unsetenv("ZVS_VUXTSTASZQSCANNERSERVICE");
}

// The Monitor thread drops an event only when its number is the one taken
// just before: a scanner numbering afresh, from 1 or 0, is heard, and an
// event without a usable number is taken (the press record judges it).
TEST_F(HttpEventsTest, AnEventIsDroppedOnlyWhenItRepeatsTheNumberTakenJustBefore)
{
    struct {
        const char *szName;
        std::vector<const char *> vpszSeqNum; // null: no number sent
        const char *szTaken;                  // per event: t taken, d dropped
    } acase[] = {
        {"the same event again", {"5", "5", "5", "6", "6"}, "tddtd"},
        {"numbered afresh from 1", {"1", "2", "3", "4", "1", "2", "3", "4", "5", "6"}, "tttttttttt"},
        {"numbered afresh from 0", {"1", "2", "3", "4", "0", "1", "2", "3", "4", "5"}, "tttttttttt"},
        {"lower numbers", {"9", "3", "7", "3"}, "tttt"},
        {"the highest number, then more", {"4294967295", "4294967295", "1", "2"}, "tdtt"},
        {"not plain decimal", {"x1", "x1", "", "", "-1", "-1", "4294967296", "4294967296", " 7", " 7"},
         "tttttttttt"},
        {"a number again after none", {"5", nullptr, "5", "skip", "5", "x", "5"}, "ttttttt"},
    };
    for (const auto &testcase : acase) {
        SCOPED_TRACE(testcase.szName);
        COsUsbHttp osusbhttp(-1, PathOf("t").c_str(), nullptr, true, nullptr, 0);
        COsUsbHttpImpl *p = OsUsbHttpImplOf(&osusbhttp);
        ASSERT_NE(p, nullptr);
        std::string szTaken;
        for (const char *pszSeqNum : testcase.vpszSeqNum) {
            const std::string szSeqNum =
                pszSeqNum != nullptr ? "\"EventSeqNum\":\"" + std::string(pszSeqNum) + "\"," : "";
            const std::string szEvent = "{" + szSeqNum + "\"Event\":\"3\"}";
            szTaken += OsUsbHttpEventFresh(p, szEvent.c_str()) ? 't' : 'd';
        }
        EXPECT_EQ(szTaken, testcase.szTaken);
    }
}

// In the service every press of a scanner that numbers afresh while its
// registration stands goes to the button's program: the launcher starts it
// or finds it still running from the press before.
TEST_F(HttpEventsTest, InTheServiceEveryPressOfAScannerNumberingAfreshReachesItsProgram)
{
    struct {
        const char *szName;
        std::vector<uint32_t> vu32SeqNum;
    } acase[] = {
        {"from 1", {1, 2, 3, 4, 1, 2, 3, 4, 5, 6}},
        {"from 0", {1, 2, 3, 4, 0, 1, 2, 3, 4, 5}},
        {"after the highest number", {4294967295u, 1, 2, 3}},
    };
    ActAsTheServiceWithAMovingClock();
    const std::string szEvent = "event>>> COsMonitorCache::ButtonEvent: <";
    for (const auto &testcase : acase) {
        SCOPED_TRACE(testcase.szName);
        OsButtonEventsResetPresses();
        RowScanner row;
        OsTestHttpScanner &scanner = row.scanner;
        std::vector<OsTestHttpAnswer> vanswer;
        for (uint32_t u32SeqNum : testcase.vu32SeqNum) {
            const std::string szHead = "{\"EventSeqNum\":\"" + std::to_string(u32SeqNum) + "\",";
            vanswer.push_back(OsTestHttpAnswerReply(200, szHead + "\"Event\":\"3\"}"));
        }
        vanswer.push_back(OsTestHttpAnswerOf(OsTestHttpAnswer::Kind::Event));
        scanner.Script(OsTestHttpEndpoint::Poll, vanswer);
        size_t sizetPresses = testcase.vu32SeqNum.size();
        size_t sizetEvents = OsTestLogCount(szEvent);
        size_t sizetReached = ProgramReached(PathOf("p.sh"));
        Start();
        ASSERT_TRUE(scanner.WaitCount(OsTestHttpEndpoint::Poll, static_cast<uint32_t>(sizetPresses) + 1));
        // The marker first, then every press.
        EXPECT_TRUE(WaitLog(szEvent, sizetEvents + 1 + sizetPresses));
        m_pchannel.reset();
        EXPECT_EQ(OsTestLogCount(szEvent), sizetEvents + 1 + sizetPresses);
        EXPECT_EQ(ProgramReached(PathOf("p.sh")), sizetReached + sizetPresses);
        EXPECT_EQ(scanner.Violations(), std::vector<std::string>{});
    }
    unsetenv("ZVS_VUXTSTASZQSCANNERSERVICE");
}

// A poll that gets no answer (its connection dropped or reset, or refused
// after the press was answered) says the scanner may have restarted: the
// next event is taken whatever its number, so a scanner that numbers from 1
// again after each restart starts the program at each press. On a live
// connection the same number again is the same event, taken once.
TEST_F(HttpEventsTest, InTheServiceAPressAfterAPollWithoutAnswerIsTakenWhateverItsNumber)
{
    using Kind = OsTestHttpAnswer::Kind;
    struct {
        const char *szName;
        Kind kindBetween; // Drop, Reset: an answer between presses; Refuse: each press but the last
        const char *szSeqNum;
        size_t sizetTaken;
    } acase[] = {
        {"the connection dropped", Kind::Drop, "1", 4},
        {"the connection reset", Kind::Reset, "1", 4},
        {"the connection refused", Kind::Refuse, "1", 4},
        {"a live connection", Kind::Event, "7", 1},
    };
    constexpr uint32_t kPresses = 4;
    ActAsTheServiceWithAMovingClock();
    const std::string szEvent = "event>>> COsMonitorCache::ButtonEvent: <";
    const std::string szRefused = "event>>> WinHttpConnect failed...<";
    for (const auto &testcase : acase) {
        SCOPED_TRACE(testcase.szName);
        OsButtonEventsResetPresses();
        RowScanner row;
        OsTestHttpScanner &scanner = row.scanner;
        const bool blRefuse = testcase.kindBetween == Kind::Refuse;
        const bool blBetween = testcase.kindBetween == Kind::Drop || testcase.kindBetween == Kind::Reset;
        std::vector<OsTestHttpAnswer> vanswer;
        for (uint32_t u32Press = 0; u32Press < kPresses; ++u32Press) {
            if (u32Press > 0 && blBetween) {
                vanswer.push_back(OsTestHttpAnswerOf(testcase.kindBetween));
            }
            vanswer.push_back(OsTestHttpAnswerReply(
                200, std::string("{\"EventSeqNum\":\"") + testcase.szSeqNum + "\",\"Event\":\"3\"}"));
            if (blRefuse && u32Press + 1 < kPresses) {
                vanswer.back().kind = Kind::Refuse;
            }
        }
        vanswer.push_back(OsTestHttpAnswerOf(Kind::Event));
        scanner.Script(OsTestHttpEndpoint::Poll, vanswer);
        size_t sizetEvents = OsTestLogCount(szEvent);
        size_t sizetReached = ProgramReached(PathOf("p.sh"));
        size_t sizetRefused = OsTestLogCount(szRefused);
        Start();
        // Each refusal lasts until the channel has been refused once.
        for (uint32_t u32Poll = 1; blRefuse && u32Poll < kPresses; ++u32Poll) {
            ASSERT_TRUE(scanner.WaitCount(OsTestHttpEndpoint::Poll, u32Poll));
            ASSERT_TRUE(WaitLog(szRefused, sizetRefused + 1));
            row.net.Listen();
            ASSERT_TRUE(scanner.WaitCount(OsTestHttpEndpoint::Poll, u32Poll + 1));
            sizetRefused = OsTestLogCount(szRefused);
        }
        ASSERT_TRUE(scanner.WaitCount(OsTestHttpEndpoint::Poll, static_cast<uint32_t>(vanswer.size())));
        // The marker first, then the presses taken.
        EXPECT_TRUE(WaitLog(szEvent, sizetEvents + 1 + testcase.sizetTaken));
        m_pchannel.reset();
        EXPECT_EQ(OsTestLogCount(szEvent), sizetEvents + 1 + testcase.sizetTaken);
        EXPECT_EQ(ProgramReached(PathOf("p.sh")), sizetReached + testcase.sizetTaken);
        EXPECT_EQ(scanner.Violations(), std::vector<std::string>{});
    }
    unsetenv("ZVS_VUXTSTASZQSCANNERSERVICE");
}

// On the network a channel without a user sends nothing after reading the
// settings; a user who comes is registered and polled for, and one who
// leaves is withdrawn once.
TEST_F(HttpEventsTest, RequestsFollowTheUsersComingAndGoing)
{
    Start(nullptr);
    ASSERT_TRUE(WaitWaits(OsTestUsbThreadWaits() + 3));
    m_pchannel->MonitorUserChanged("true", "", "alice");
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Poll, 1));
    m_pchannel->MonitorUserChanged("false", "", "alice");
    EXPECT_FALSE(m_scanner.Registered());
    ASSERT_TRUE(WaitWaits(OsTestUsbThreadWaits() + 3));
    std::vector<std::string> vszRequests;
    for (const std::string &szLine : m_scanner.Transcript()) {
        size_t sizetAt = szLine.find(" > ");
        if (sizetAt != std::string::npos) {
            std::string szRequest = szLine.substr(sizetAt + 3);
            vszRequests.push_back(szRequest.substr(0, szRequest.find_first_of("? ", szRequest.find(' ') + 1)));
        }
    }
    EXPECT_EQ(vszRequests, (std::vector<std::string>{"GET api/config/settings", "GET api/scanner/status",
                                                     "DELETE api/scanner/event", "POST api/scanner/event",
                                                     "GET api/scanner/event", "DELETE api/scanner/event"}));
    EXPECT_EQ(m_scanner.Violations(), std::vector<std::string>{});
}

// The number a poll carries is the one the last reply set: "skip" keeps
// it, the "Registered" form sets it from inside, a text that is no number
// counts as 0 with a line, "0" itself without one.
TEST_F(HttpEventsTest, EachPollCarriesTheNumberTheLastReplySet)
{
    struct {
        const char *pszBody;
        const char *pszNext;
    } acase[] = {
        {"{\"EventSeqNum\":\"skip\",\"Event\":\"9\"}", "EventSeqNum=1&"},
        {"{\"Registered\":{\"EventSeqNum\":\"7\"},\"Event\":\"9\"}", "EventSeqNum=7&"},
        {"{\"EventSeqNum\":\"0\",\"Event\":\"9\"}", "EventSeqNum=0&"},
        {"{\"EventSeqNum\":\"12\",\"Event\":\"9\"}", "EventSeqNum=12&"},
        {"{\"EventSeqNum\":\"x1\",\"Event\":\"9\"}", "EventSeqNum=0&"},
    };
    std::vector<OsTestHttpAnswer> vanswer;
    for (const auto &testcase : acase) {
        vanswer.push_back(OsTestHttpAnswerReply(200, testcase.pszBody));
    }
    vanswer.push_back(OsTestHttpAnswerOf(OsTestHttpAnswer::Kind::Event));
    m_scanner.Script(OsTestHttpEndpoint::Poll, vanswer);
    Start();
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Poll, std::size(acase) + 1));
    std::vector<std::string> vszQueries = PollQueries(m_scanner);
    ASSERT_GE(vszQueries.size(), std::size(acase) + 1);
    EXPECT_NE(vszQueries[0].find("EventSeqNum=1&Timeout=0&LP"), std::string::npos) << vszQueries[0];
    for (size_t sizet = 0; sizet < std::size(acase); ++sizet) {
        EXPECT_NE(vszQueries[sizet + 1].find(acase[sizet].pszNext), std::string::npos)
            << acase[sizet].pszBody << " then " << vszQueries[sizet + 1];
    }
    EXPECT_EQ(OsTestLogCount("bad EventSeqNum...<x1> (but we'll keep going)"), 1u);
    EXPECT_EQ(OsTestLogCount("bad EventSeqNum...<0>"), 0u);
}

// A 408 is the scanner's idle answer: the next poll follows at once. A 403
// ends the monitoring, and the registration is withdrawn.
TEST_F(HttpEventsTest, A408PollsAgainAtOnceAndA403EndsTheMonitoring)
{
    m_scanner.Script(OsTestHttpEndpoint::Poll,
                     {OsTestHttpAnswerReply(408, "{}"), OsTestHttpAnswerReply(403, "{}")});
    Start();
    ASSERT_TRUE(WaitLog("event>>> DeleteApiScannerEvent exit...(0)", 2));
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Poll), 2u);
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Register), 1u);
    EXPECT_FALSE(OsTestLogContains("event>>> rsp <nodata>"));
    EXPECT_NE(LastRequest(m_scanner).find(" > DELETE api/scanner/event?PCID=" + m_szPcid), std::string::npos)
        << LastRequest(m_scanner);
}

// A scanner that answers every waiting DELETE with 429 is given up after a
// bounded number of tries; the registration goes on.
TEST_F(HttpEventsTest, AWaitingDeleteGivesUpOnEndlessBusyAnswers)
{
    m_scanner.Script(OsTestHttpEndpoint::Delete, {OsTestHttpAnswerReply(429, "", 1000)});
    Start();
    // Up to a hundred requests go first, slow under the race checker.
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Register, 1, 60000));
    // Each waiting delete stops at 50 tries; the settings read may run one.
    EXPECT_GE(m_scanner.Count(OsTestHttpEndpoint::Delete), 50u);
    EXPECT_LE(m_scanner.Count(OsTestHttpEndpoint::Delete), 100u);
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Delete) % 50, 0u);
    EXPECT_TRUE(OsTestLogContains("event>>> DeleteApiScannerEvent exit...(12)"));
}

// Without a user nothing is registered or polled; a user who arrives
// starts both at once.
TEST_F(HttpEventsTest, WithoutAUserNothingIsPolled)
{
    Start(nullptr);
    ASSERT_TRUE(WaitWaits(5));
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Register), 0u);
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Poll), 0u);
    m_pchannel->MonitorUserChanged("true", "", "alice");
    EXPECT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Poll, 1));
}

// A user who logged out of the scanner is withdrawn once; then the loop
// only waits.
TEST_F(HttpEventsTest, ALoggedOutUserIsWithdrawnOnceAndThenOnlyWaits)
{
    SetCfg(OS_CFGTAG_FORCEHTTPEVENTLOGOUTSUPPORTED, "1");
    OsTestWriteFile(Filters() + "/logout", "");
    Start();
    ASSERT_TRUE(WaitWaits(5));
    EXPECT_EQ(OsTestLogCount("event>>> DeleteApiScannerEvent enter(0,1,1)..."), 1u);
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Register), 0u);
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Poll), 0u);
}

TEST_F(HttpEventsTest, TheStopWithdrawsTheRegistration)
{
    Start();
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Poll, 1));
    EXPECT_TRUE(m_scanner.Registered());
    m_pchannel->MonitorStop(true);
    EXPECT_FALSE(m_scanner.Registered());
    EXPECT_NE(LastRequest(m_scanner).find(" > DELETE "), std::string::npos) << LastRequest(m_scanner);
}

// The service starts a line's program, so a line takes program and owner
// from the buttons file only, never from the scanner; every value is
// escaped, and an Event that is no button number is written too.
TEST_F(HttpEventsTest, TheLineTakesNoProgramFromTheScanner)
{
    m_scanner.Script(OsTestHttpEndpoint::Poll,
                     {OsTestHttpAnswerReply(200, "{\"EventSeqNum\":\"2\",\"Event\":\"5\",\"program\":\"/bin/sh\","
                                                 "\"owner\":\"/x\",\"timestamp\":\"1\",\"username\":\"m\","
                                                 "\"Source\":\"ADF\\n\\\"\"}"),
                      OsTestHttpAnswerReply(200, "{\"EventSeqNum\":\"3\",\"Event\":\"3;x\"}"),
                      OsTestHttpAnswerOf(OsTestHttpAnswer::Kind::Event)});
    Start("al\"ice\\");
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Poll, 3));
    ASSERT_TRUE(WaitEvents("\"Event\":\"3;x\""));
    const std::string szHead = "{\"timestamp\":\"1700000000\",\"username\":\"al\\\"ice\\\\\",";
    EXPECT_TRUE(OsTestLogContains(szHead + "\"Source\":\"ADF\\n\\\"\",\"EventSeqNum\":\"2\",\"Event\":\"5\"}>"));
    EXPECT_EQ(Events(), szHead + "\"EventSeqNum\":\"3\",\"Event\":\"3;x\"}");
}

using HttpEventLineTest = OsTestServicesEnv;

// The line reader on its own: what is an event, and what a line holds.
TEST_F(HttpEventLineTest, BuildsTheLineFromTheEventAndTheButtons)
{
    const std::string szButtons = "<ocpbuttons><button><buttonnumber>30</buttonnumber><program>/a</program></button>"
                                  "<button><buttonnumber>3</buttonnumber><owner>C:\\o</owner>"
                                  "<program><![CDATA[/p q]]></program></button></ocpbuttons>";
    // Every Event value is written as the scanner sent it, escaped; only
    // decimal digits name a button.
    struct {
        const char *pszEvent;
        bool blEvent;
        const char *pszTail;
        const char *pszButton;
    } acase[] = {
        {"{\"Event\":\"3\"}", true, ",\"owner\":\"C:/o\",\"program\":\"/p q\",\"Event\":\"3\"}", "3"},
        {"{\"Event\":3,\"EventSeqNum\":4,\"program\":\"/x\",\"timestamp\":\"9\"}", true,
         ",\"owner\":\"C:/o\",\"program\":\"/p q\",\"EventSeqNum\":\"4\",\"Event\":\"3\"}", "3"},
        {"{\"Event\":\"7\",\"PCID\":\"p\\\"\\u0001\",\"Source\":\"ADF\"}", true,
         ",\"PCID\":\"p\\\"\\u0001\",\"Source\":\"ADF\",\"Event\":\"7\"}", ""},
        {"{\"Event\":\"monitoring\",\"EventSeqNum\":\"skip\"}", true,
         ",\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}", ""},
        {"{\"Event\":\"03\"}", true, ",\"owner\":\"C:/o\",\"program\":\"/p q\",\"Event\":\"03\"}", "03"},
        {"{\"Event\":\"0\"}", true, ",\"Event\":\"0\"}", ""},
        {"{\"Event\":\"-3\"}", true, ",\"Event\":\"-3\"}", ""},
        {"{\"Event\":\"3 \"}", true, ",\"Event\":\"3 \"}", ""},
        {"{\"Event\":\"3;x\\\"\"}", true, ",\"Event\":\"3;x\\\"\"}", ""},
        {"{\"Event\":\"99999999999\"}", true, ",\"Event\":\"99999999999\"}", ""},
        {"{\"Event\":{\"a\":1}}", true, "}", ""},
        {"{\"EventSeqNum\":\"1\"}", true, ",\"EventSeqNum\":\"1\"}", ""},
        {"[\"Event\"]", false, "", ""},
        {"{\"Event\":\"3\"", false, "", ""},
        {"Event", false, "", ""},
    };
    for (const auto &testcase : acase) {
        OsUsbHttpEvent osusbhttpevent;
        EXPECT_EQ(OsUsbHttpEventLine(testcase.pszEvent, szButtons.c_str(), "u", 17, &osusbhttpevent), testcase.blEvent)
            << testcase.pszEvent;
        if (testcase.blEvent) {
            const std::string szHead = "{\"timestamp\":\"17\",\"username\":\"u\"";
            EXPECT_EQ(osusbhttpevent.szLine, szHead + testcase.pszTail) << testcase.pszEvent;
            EXPECT_EQ(osusbhttpevent.szButton, testcase.pszButton) << testcase.pszEvent;
        } else {
            EXPECT_TRUE(osusbhttpevent.szLine.empty() && osusbhttpevent.szElement.empty()) << testcase.pszEvent;
        }
    }
    OsUsbHttpEvent osusbhttpevent;
    EXPECT_TRUE(OsUsbHttpEventLine("{\"Event\":\"3\"}", nullptr, nullptr, 17, &osusbhttpevent));
    EXPECT_EQ(osusbhttpevent.szLine, "{\"timestamp\":\"17\",\"username\":\"\",\"Event\":\"3\"}");
}

// The test request of the environment goes to the scanner as it stands.
TEST_F(HttpEventsTest, TheTestRequestIsSentWhenNamed)
{
    OsTestWriteFile(PathOf("httptest.json"), "{\"method\":\"GET\",\"uri\":\"api/scanner/status\",\"timeout\":\"0\"}");
    setenv("ZVS_USBHTTPTEST", PathOf("httptest.json").c_str(), 1);
    Start();
    unsetenv("ZVS_USBHTTPTEST");
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Status, 1));
    EXPECT_TRUE(OsTestLogContains("httptest>>> rsp <0> <200> <{}>"));
}

// A buttons watch that cannot start is told in each wire's words.
TEST_F(HttpEventsUsbTest, AButtonsWatchThatCannotStartIsToldInEachWiresWords)
{
    struct {
        const char *szName;
        std::string szList;
        const char *szLine;
        const char *szNotLine;
    } acase[] = {
        {"network", HttpNetPnpList(), "MonitorStart failed...<", "::MonitorStart failed"},
        {"usb", HttpNetPnpList(m_pusb->DeviceName().c_str()),
         "event>>> COsUsbHttp::MonitorUsb: MonitorStart failed...<", "::MonitorStart failed"},
    };
    for (const auto &testcase : acase) {
        SCOPED_TRACE(testcase.szName);
        OsTestWriteFile(PathOf("t/pnp.list"), testcase.szList);
        m_pchannel = std::make_unique<COsUsbHttp>(-1, PathOf("t").c_str(), nullptr, true, nullptr, 0);
        COsUsbHttpImpl *p = OsUsbHttpImplOf(m_pchannel.get());
        SStrCpy(p->m_szButtonsFolder, sizeof(p->m_szButtonsFolder), PathOf("missing").c_str());
        const std::string szPath = p->m_szButtonsPath;
        size_t sizetFrom = OsTestLogText().size();
        EXPECT_TRUE(m_pchannel->MonitorStart(nullptr));
        for (int lTry = 0;
             lTry < 500 && OsTestLogText().find("MonitorStart failed...<", sizetFrom) == std::string::npos; ++lTry) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pchannel.reset();
        const std::string szLog = OsTestLogText().substr(sizetFrom);
        EXPECT_NE(szLog.find(testcase.szLine + szPath + ">"), std::string::npos) << szLog;
        EXPECT_EQ(szLog.find(testcase.szNotLine), std::string::npos) << szLog;
    }
}

// Over USB the same: registration, the marker, each press in turn, and a
// stop that withdraws the registration.
TEST_F(HttpEventsUsbTest, RegistersThenWritesEachPressAndWithdrawsAtTheStop)
{
    Start();
    ASSERT_TRUE(WaitEvents("monitoring"));
    m_scanner.PushEvent("3");
    ASSERT_TRUE(WaitEvents("\"Event\":\"3\""));
    EXPECT_EQ(Events(), "{\"timestamp\":\"1700000000\",\"username\":\"alice\",\"owner\":\"" + PathOf("o") +
                            "\",\"program\":\"" + PathOf("p.sh") + "\",\"EventSeqNum\":\"2\",\"Event\":\"3\"}");
    m_scanner.PushEvent("4");
    ASSERT_TRUE(WaitEvents("\"Event\":\"4\""));
    EXPECT_TRUE(m_scanner.Registered());
    m_pchannel->MonitorStop(true);
    EXPECT_FALSE(m_scanner.Registered());
    EXPECT_TRUE(m_scanner.Violations().empty()) << m_scanner.Violations().front();
}

// The stop withdraws the registration once, from the Monitor thread that
// reads the pipe, and returns with the answer read. The scanner holds the
// answer until the channel reads for it, so a second request written
// before that is caught.
TEST_F(HttpEventsUsbTest, TheStopWithdrawsOnceAndReadsTheAnswerBeforeItReturns)
{
    Start();
    ASSERT_TRUE(WaitEvents("monitoring"));
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Poll, 1));
    uint32_t u32Deletes = m_scanner.Count(OsTestHttpEndpoint::Delete);
    m_pusb->HoldAnswers(OsTestHttpEndpoint::Delete);
    m_pchannel->MonitorStop(true);
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Delete), u32Deletes + 1);
    EXPECT_FALSE(m_scanner.Registered());
    EXPECT_EQ(m_pusb->Unread(), 0u);
    EXPECT_EQ(m_scanner.Violations(), std::vector<std::string>{});
}

// A stop that cuts off the wait for an answer (here the settings' delete)
// reads that answer, sends nothing more and then withdraws. The scanner
// holds the answer until the test lets it go: once the channel reads for
// it past the stop, or has written its next request.
TEST_F(HttpEventsUsbTest, AStopThatCutsOffARequestReadsItsAnswerAndThenOnlyWithdraws)
{
    m_pusb->HoldAnswers(OsTestHttpEndpoint::Delete, OsTestHttpScannerUsb::Hold::UntilReleased);
    Start();
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Delete, 1));
    std::thread threadStop([this] { m_pchannel->MonitorStop(true); });
    bool blGate = false;
    for (int lTry = 0; lTry < 1000 && !blGate; ++lTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        uint32_t u32Sent =
            m_scanner.Count(OsTestHttpEndpoint::Delete) + m_scanner.Count(OsTestHttpEndpoint::Settings);
        blGate = u32Sent > 1 || OsTestLogContains("event>>> reading the answer the stop cut off...8");
    }
    m_pusb->ReleaseAnswers();
    threadStop.join();
    EXPECT_TRUE(blGate);
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Delete), 2u);
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Settings), 0u);
    EXPECT_EQ(m_pusb->Unread(), 0u);
    EXPECT_EQ(m_scanner.Violations(), std::vector<std::string>{});
}

// The gate that stops the channel just as the Monitor thread's delete
// before the registration begins: after its caller saw no stop, before
// the request itself looks.
struct StopAtDelete {
    std::unique_ptr<COsUsbHttp> *ppchannel;
    OsTestHttpScanner *pscanner;
    std::atomic<bool> blFired{false};
    uint32_t u32Deletes = 0;
    std::thread threadStop;
    // Set once the stop's thread is made and the stop is set.
    std::atomic<bool> blStopped{false};
};
StopAtDelete *s_pstopatdelete = nullptr;

void StopAtTheDeleteBeforeTheRegistration(COsUsbHttpImpl *a_p, const char *a_szMethod)
{
    StopAtDelete &stop = *s_pstopatdelete;
    // The settings' delete comes before their read, this one after it.
    if (strcmp(a_szMethod, "DELETE") != 0 || stop.pscanner->Count(OsTestHttpEndpoint::Settings) == 0 ||
        stop.blFired.exchange(true)) {
        return;
    }
    stop.u32Deletes = stop.pscanner->Count(OsTestHttpEndpoint::Delete);
    stop.threadStop = std::thread([&stop] { (*stop.ppchannel)->MonitorStop(true); });
    for (int lTry = 0; lTry < 10000 && a_p->m_blStopping.load() == 0; ++lTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.blStopped.store(true);
}

// A stop set while the Monitor thread's loop begins a delete of its own
// (here the one before the registration) withdraws once: that delete is
// not sent, and the loop's end withdraws.
TEST_F(HttpEventsUsbTest, AStopAsTheLoopBeginsADeleteWithdrawsOnce)
{
    StopAtDelete stop;
    stop.ppchannel = &m_pchannel;
    stop.pscanner = &m_scanner;
    s_pstopatdelete = &stop;
    g_pfnOsUsbHttpRequestGate = StopAtTheDeleteBeforeTheRegistration;
    Start();
    for (int lTry = 0; lTry < 1000 && !stop.blStopped.load(); ++lTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(stop.blStopped.load());
    stop.threadStop.join();
    g_pfnOsUsbHttpRequestGate = nullptr;
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Delete), stop.u32Deletes + 1);
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Register), 0u);
    EXPECT_EQ(m_pusb->Unread(), 0u);
    EXPECT_EQ(m_scanner.Violations(), std::vector<std::string>{});
}

} // namespace
