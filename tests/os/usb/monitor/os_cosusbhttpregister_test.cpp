#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "os_cosusbhttpnet_testenv.h"
#include "os_testenv.h"
#include "os_testhttpscanner.h"
#include "os_testusbsession.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

constexpr const char *kPairingId = "PAIR-ID-1";

class HttpRegisterTest : public HttpNetEnv {
protected:
    void TearDown() override
    {
        m_pchannel.reset();
        g_blHttpNetSetupRunning = false;
        HttpNetEnv::TearDown();
    }

    std::string Pairing(const char *a_szExtension) const { return Filters() + "/zq1" + a_szExtension; }

    void RunSetup() { g_blHttpNetSetupRunning = true; }

    // Bounded: the pairing status once it is written, else "".
    std::string WaitPairingStatus() const
    {
        for (int lTry = 0; lTry < 500 && !OsTestExists(Pairing(".pistatus")); ++lTry) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return OsTestExists(Pairing(".pistatus")) ? OsTestReadFile(Pairing(".pistatus")) : "";
    }

};

// While the set-up program pairs, the answer to the registration is
// reported: a refusal, an error page or an empty answer never reads as a
// pairing that worked. The pairing id goes to the scanner, not to the log.
TEST_F(HttpRegisterTest, ThePairingStatusFollowsTheRegistrationsOutcome)
{
    ASSERT_NO_FATAL_FAILURE(RunSetup());
    struct {
        OsTestHttpAnswer answer;
        const char *pszStatus;
    } acase[] = {
        {OsTestHttpAnswerReply(200, "{\"EventSeqNum\":\"1\"}"), "success"},
        {OsTestHttpAnswerReply(403, "{}"), "notowner"},
        {OsTestHttpAnswerReply(200, "<html>busy</html>"), "fail"},
        {OsTestHttpAnswerReply(200, ""), "fail"},
        {OsTestHttpAnswerReply(500, "{}"), "fail"},
    };
    for (const auto &testcase : acase) {
        OsTestHttpScanner scanner;
        OsTestHttpScannerNet net(scanner);
        g_u16HttpNetPort = net.Port();
        scanner.Script(OsTestHttpEndpoint::Register, {testcase.answer});
        OsTestWriteFile(Pairing(".pi"), kPairingId);
        OsTestWriteFile(Pairing(".pifilterset"), "");
        Start();
        EXPECT_EQ(WaitPairingStatus(), testcase.pszStatus) << testcase.answer.uStatus << testcase.answer.szBody;
        EXPECT_NE(scanner.LastBody(OsTestHttpEndpoint::Register).find(std::string("\"PairingId\":\"") + kPairingId),
                  std::string::npos);
        m_pchannel.reset();
        for (const char *pszExtension : {".pi", ".pifilterset", ".pistatus"}) {
            std::filesystem::remove(Pairing(pszExtension));
        }
    }
    EXPECT_FALSE(OsTestLogContains(kPairingId));
}

// A paired PC sends its pairing id: empty as a USB pairing leaves it, and
// of a longer one its first 127 characters.
TEST_F(HttpRegisterTest, APairedPcSendsItsPairingIdUpTo127Characters)
{
    ASSERT_NO_FATAL_FAILURE(RunSetup());
    const std::string szLong = std::string(100, 'a') + std::string(100, 'b');
    struct {
        std::string szFile;
        std::string szSent;
    } acase[] = {{"", ""}, {szLong.substr(0, 127), szLong.substr(0, 127)}, {szLong, szLong.substr(0, 127)}};
    for (const auto &testcase : acase) {
        SCOPED_TRACE(testcase.szFile.size());
        OsTestHttpScanner scanner;
        OsTestHttpScannerNet net(scanner);
        g_u16HttpNetPort = net.Port();
        OsTestWriteFile(Pairing(".pi"), testcase.szFile);
        OsTestWriteFile(Pairing(".pifilterset"), "");
        Start();
        EXPECT_EQ(WaitPairingStatus(), "success");
        EXPECT_NE(scanner.LastBody(OsTestHttpEndpoint::Register).find("\"PairingId\":\"" + testcase.szSent + "\","),
                  std::string::npos)
            << scanner.LastBody(OsTestHttpEndpoint::Register);
        m_pchannel.reset();
        for (const char *pszExtension : {".pi", ".pifilterset", ".pistatus"}) {
            std::filesystem::remove(Pairing(pszExtension));
        }
    }
}

// Pairing files left behind without the set-up program pair nothing: they
// are deleted, the registration goes on unpaired and nothing is reported.
TEST_F(HttpRegisterTest, LeftOverPairingFilesAreDroppedWithoutTheSetUpProgram)
{
    OsTestWriteFile(Pairing(".pi"), kPairingId);
    OsTestWriteFile(Pairing(".pifilterset"), "");
    Start();
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Register, 1));
    EXPECT_FALSE(OsTestExists(Pairing(".pi")));
    EXPECT_FALSE(OsTestExists(Pairing(".pifilterset")));
    EXPECT_FALSE(OsTestExists(Pairing(".pistatus")));
    EXPECT_EQ(m_scanner.LastBody(OsTestHttpEndpoint::Register).find("PairingId"), std::string::npos);
}

// A pairing under way waits for its id in short pauses, then registers
// with it.
TEST_F(HttpRegisterTest, APairingWaitsForItsIdWhileTheSetUpProgramRuns)
{
    ASSERT_NO_FATAL_FAILURE(RunSetup());
    OsTestWriteFile(Pairing(".pifilterset"), "");
    int64_t s64Start = OsTestUsbClockMs();
    Start();
    for (int lTry = 0; lTry < 500 && OsTestUsbClockMs() - s64Start < 1000; ++lTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Register), 0u);
    OsTestWriteFile(Pairing(".pi"), kPairingId);
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Register, 1));
    EXPECT_EQ(WaitPairingStatus(), "success");
}

TEST_F(HttpRegisterTest, AButtonsFileWithoutTheDocumentIsNotPosted)
{
    WriteButtons("<buttons><button><buttonnumber>1</buttonnumber></button></buttons>");
    Start();
    ASSERT_TRUE(WaitLog("button file doesn't have good data"));
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Register), 0u);
}

// A buttons file others could have written names no picture to upload:
// nothing of it is posted.
TEST_F(HttpRegisterTest, AButtonsFileOthersCouldWriteIsNotPosted)
{
    WriteButtons("<ocpbuttons><button><buttonnumber>1</buttonnumber></button></ocpbuttons>");
    chmod(PathOf("t/test.buttons").c_str(), 0664);
    Start();
    ASSERT_TRUE(WaitLog("button file has gone AWOL"));
    EXPECT_TRUE(OsTestLogContains("refused: a link, not a regular file, or writable by others...<"));
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Register), 0u);
}

// 404 and 405 mean no registration is left: the PC registers. A 403 means
// the scanner belongs to another PC: nothing is posted.
TEST_F(HttpRegisterTest, DeleteAnswersDecideWhetherToRegister)
{
    struct {
        unsigned uStatus;
        bool blRegisters;
    } acase[] = {{404, true}, {405, true}, {403, false}};
    for (const auto &testcase : acase) {
        OsTestHttpScanner scanner;
        OsTestHttpScannerNet net(scanner);
        g_u16HttpNetPort = net.Port();
        scanner.Script(OsTestHttpEndpoint::Delete, {OsTestHttpAnswerReply(testcase.uStatus, "", 1000)});
        size_t sizetRefused = OsTestLogCount("event>>> DeleteApiScannerEvent exit...(16)");
        Start();
        if (testcase.blRegisters) {
            EXPECT_TRUE(scanner.WaitCount(OsTestHttpEndpoint::Register, 1)) << testcase.uStatus;
        } else {
            EXPECT_TRUE(WaitLog("event>>> DeleteApiScannerEvent exit...(16)", sizetRefused + 2));
            EXPECT_EQ(scanner.Count(OsTestHttpEndpoint::Register), 0u);
        }
        m_pchannel.reset();
    }
}

// The clients hear that the buttons are watched once per channel, however
// often it registers again.
TEST_F(HttpRegisterTest, TheMonitoringEventIsQueuedOncePerChannel)
{
    // Idle polls end soon, so that the new registration follows one.
    m_scanner.SetPollWait(50);
    Start();
    ASSERT_TRUE(WaitEvents("monitoring"));
    m_pchannel->UpdateOcp(false);
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Register, 2));
    m_scanner.PushEvent("3");
    ASSERT_TRUE(WaitEvents("\"Event\":\"3\""));
    EXPECT_EQ(OsTestLogCount("\"Event\":\"monitoring\"}>"), 1u);
}

} // namespace
