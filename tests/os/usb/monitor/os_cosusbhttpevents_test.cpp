#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "os_cosusbhttpnet_testenv.h"
#include "os_testenv.h"
#include "os_testhttpscanner.h"
#include "os_testusbsession.h"
#include "usb/monitor/os_cosusbhttp.h"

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
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Register, 1));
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
// escaped, and an Event that is no button number is not written.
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
    ASSERT_TRUE(WaitEvents("\"Event\":\"5\""));
    EXPECT_EQ(Events(), "{\"timestamp\":\"1700000000\",\"username\":\"al\\\"ice\\\\\",\"Source\":\"ADF\\n\\\"\","
                        "\"EventSeqNum\":\"2\",\"Event\":\"5\"}");
    m_scanner.PushEvent("6");
    ASSERT_TRUE(WaitEvents("\"Event\":\"6\""));
    EXPECT_TRUE(OsTestLogContains("not an event of ours...<{\"EventSeqNum\":\"3\",\"Event\":\"3;x\"}>"));
}

using HttpEventLineTest = OsTestServicesEnv;

// The line reader on its own: what is an event, and what a line holds.
TEST_F(HttpEventLineTest, BuildsTheLineFromTheEventAndTheButtons)
{
    const std::string szButtons = "<ocpbuttons><button><buttonnumber>30</buttonnumber><program>/a</program></button>"
                                  "<button><buttonnumber>3</buttonnumber><owner>C:\\o</owner>"
                                  "<program><![CDATA[/p q]]></program></button></ocpbuttons>";
    struct {
        const char *pszEvent;
        bool blEvent;
        const char *pszTail;
        const char *pszButton;
    } acase[] = {
        {"{\"Event\":\"3\"}", true, "\"owner\":\"C:/o\",\"program\":\"/p q\",\"Event\":\"3\"}", "3"},
        {"{\"Event\":3,\"EventSeqNum\":4,\"program\":\"/x\",\"timestamp\":\"9\"}", true,
         "\"owner\":\"C:/o\",\"program\":\"/p q\",\"EventSeqNum\":\"4\",\"Event\":\"3\"}", "3"},
        {"{\"Event\":\"7\",\"PCID\":\"p\\\"\\u0001\",\"Source\":\"ADF\"}", true,
         "\"PCID\":\"p\\\"\\u0001\",\"Source\":\"ADF\",\"Event\":\"7\"}", ""},
        {"{\"Event\":\"monitoring\",\"EventSeqNum\":\"skip\"}", true,
         "\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}", ""},
        {"{\"Event\":\"03\"}", true, "\"owner\":\"C:/o\",\"program\":\"/p q\",\"Event\":\"3\"}", "3"},
        {"{\"Event\":\"0\"}", false, "", ""},
        {"{\"Event\":\"-3\"}", false, "", ""},
        {"{\"Event\":\"3 \"}", false, "", ""},
        {"{\"Event\":\"99999999999\"}", false, "", ""},
        {"{\"Event\":{\"a\":1}}", false, "", ""},
        {"{\"EventSeqNum\":\"1\"}", false, "", ""},
        {"[\"Event\"]", false, "", ""},
        {"{\"Event\":\"3\"", false, "", ""},
        {"Event", false, "", ""},
    };
    for (const auto &testcase : acase) {
        OsUsbHttpEvent osusbhttpevent;
        EXPECT_EQ(OsUsbHttpEventLine(testcase.pszEvent, szButtons.c_str(), "u", 17, &osusbhttpevent), testcase.blEvent)
            << testcase.pszEvent;
        if (testcase.blEvent) {
            const std::string szHead = "{\"timestamp\":\"17\",\"username\":\"u\",";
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

} // namespace
