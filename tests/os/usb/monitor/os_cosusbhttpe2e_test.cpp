// The channel from start to stop against the scanner peer, once per wire:
// plain HTTP and TLS on loopback, and the USB face behind the usbscan calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "os_cosusbhttpnet_testenv.h"
#include "os_testenv.h"
#include "os_testhttpscanner.h"
#include "os_testpeer.h"
#include "os_testtls.h"
#include "os_testusbsession.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

constexpr const char *kE2eSetupMark = "--http-e2e-setup";
constexpr const char *kE2ePairingId = "PAIR-E2E-7";

enum class E2eWire { Plain, Tls, Usb };

struct E2eWireCase {
    const char *pszName;
    E2eWire wire;
};

const E2eWireCase kaE2eWire[] = {{"Plain", E2eWire::Plain}, {"Tls", E2eWire::Tls}, {"Usb", E2eWire::Usb}};

size_t E2eThreads()
{
    std::error_code errorcode;
    size_t sizetCount = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", errorcode), end; !errorcode && it != end;
         it.increment(errorcode)) {
        sizetCount++;
    }
    return sizetCount;
}

// What the open descriptors name, to tell a leak from a late close.
std::string E2eFdTargets()
{
    std::string szTargets;
    std::error_code errorcode;
    for (std::filesystem::directory_iterator it("/proc/self/fd", errorcode), end; !errorcode && it != end;
         it.increment(errorcode)) {
        szTargets += std::filesystem::read_symlink(it->path(), errorcode).string() + " ";
    }
    return szTargets;
}

class UsbHttpE2eTest : public HttpNetEnv, public ::testing::WithParamInterface<E2eWireCase> {
protected:
    void SetUp() override
    {
        std::vector<std::string> vszArg;
        if (OsTestPeerArgs(kE2eSetupMark, &vszArg)) {
            // The set-up program's stand-in: it runs until the test lets go.
            OsTestPeerSay("up");
            while (!OsTestPeerHear().empty()) {
            }
            _exit(0);
        }
        ASSERT_NO_FATAL_FAILURE(HttpNetEnv::SetUp());
        if (GetParam().wire == E2eWire::Tls) {
            // Without the common const.ini the scanner is reached by https.
            std::filesystem::remove(PathOf("sysroot/usr/lib/zorva/common/const.ini"));
            OsCfgSwitchesReset();
            m_pnet.reset();
            OsTestMakeServerCert(nullptr, &m_cert);
            m_pnet = std::make_unique<OsTestHttpScannerNet>(m_scanner, "127.0.0.1", &m_cert);
            g_u16HttpNetPort = m_pnet->Port();
        } else if (GetParam().wire == E2eWire::Usb) {
            m_pnet.reset();
            g_pfnOsUsbHttpPort = nullptr;
            m_pusb = std::make_unique<OsTestHttpScannerUsb>(m_scanner);
            OsTestWriteFile(PathOf("t/pnp.list"), HttpNetPnpList(m_pusb->DeviceName().c_str()));
        }
        m_sizetThreads = E2eThreads();
        m_sizetFds = OsTestUsbOpenFds();
    }

    void TearDown() override
    {
        if (HasFailure()) {
            for (const std::string &szLine : m_scanner.Transcript()) {
                std::printf("peer: %s\n", szLine.c_str());
            }
        }
        m_pchannel.reset();
        if (m_psetup != nullptr) {
            m_psetup->End();
        }
        m_pusb.reset();
        HttpNetEnv::TearDown();
    }

    std::string Pairing(const char *a_szExtension) const
    {
        return Filters() + "/zq1" + a_szExtension;
    }

    // A copy of this program by the set-up program's name, running; a link
    // would not do, the process list names its target.
    void RunSetup()
    {
        OsUsbPolicySetFindProcess(nullptr);
        std::string szCopy = PathOf("roll_out_mate");
        std::filesystem::copy_file(std::filesystem::canonical("/proc/self/exe"), szCopy);
        chmod(szCopy.c_str(), 0755);
        m_psetup = std::make_unique<OsTestPeer>(kE2eSetupMark, std::vector<std::string>{}, szCopy);
        ASSERT_EQ(m_psetup->Line(), "up");
        m_sizetFds = OsTestUsbOpenFds();
    }

    // The request lines of the transcript, without their face.
    std::vector<std::string> Requests()
    {
        std::vector<std::string> vszRequests;
        for (const std::string &szLine : m_scanner.Transcript()) {
            size_t sizetAt = szLine.find(" > ");
            if (sizetAt != std::string::npos) {
                vszRequests.push_back(szLine.substr(sizetAt + 3));
            }
        }
        return vszRequests;
    }

    // Bounded: true once the channel is quiet: its poll out and the only
    // request unanswered, none new for longer than the buttons watch takes
    // to settle. A poll the channel gave up still waits in the peer and would
    // take the next event.
    bool WaitQuiet()
    {
        size_t sizetSeen = 0;
        int lSame = 0;
        for (int lTry = 0; lTry < 1000 && lSame < 30; ++lTry) {
            size_t sizetAsked = 0;
            size_t sizetAnswered = 0;
            std::string szLast;
            for (const std::string &szLine : m_scanner.Transcript()) {
                if (szLine.find(" > ") != std::string::npos) {
                    sizetAsked++;
                    szLast = szLine.substr(szLine.find(" > ") + 3);
                } else if (szLine.find(" < ") != std::string::npos ||
                           szLine.find(" poll replaced") != std::string::npos) {
                    sizetAnswered++;
                }
            }
            bool blPolling = sizetAsked == sizetAnswered + 1 && szLast.rfind("GET api/scanner/event?", 0) == 0;
            lSame = blPolling && sizetAsked == sizetSeen ? lSame + 1 : 0;
            sizetSeen = sizetAsked;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lSame >= 30;
    }

    // The number the peer gave the event, as its reply carried it.
    std::string SeqNumOf(const std::string &a_szEvent)
    {
        std::string szSeqNum;
        const std::string szTail = "\",\"Event\":\"" + a_szEvent + "\"}";
        const std::string szHead = "{\"EventSeqNum\":\"";
        for (const std::string &szLine : m_scanner.Transcript()) {
            size_t sizetHead = szLine.find(szHead);
            size_t sizetTail = szLine.find(szTail);
            if (szLine.find(" < 200 ") != std::string::npos && sizetHead != std::string::npos &&
                sizetTail != std::string::npos) {
                sizetHead += szHead.size();
                szSeqNum = szLine.substr(sizetHead, sizetTail - sizetHead);
            }
        }
        return szSeqNum;
    }

    // Bounded: true once the counts are back where the test began, as the
    // peer's connection threads end after the client closed.
    bool Settled() const
    {
        for (int lTry = 0; lTry < 500; ++lTry) {
            if (E2eThreads() <= m_sizetThreads && OsTestUsbOpenFds() <= m_sizetFds) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string Line(const char *a_szSeqNum, const char *a_szEvent, bool a_blButton) const
    {
        std::string szLine = "{\"timestamp\":\"1700000000\",\"username\":\"alice\",";
        if (a_blButton) {
            szLine += "\"owner\":\"" + PathOf("o") + "\",\"program\":\"" + PathOf("p.sh") + "\",";
        }
        return szLine + "\"EventSeqNum\":\"" + a_szSeqNum + "\",\"Event\":\"" + a_szEvent + "\"}";
    }

    OsTestCert m_cert;
    std::unique_ptr<OsTestHttpScannerUsb> m_pusb;
    std::unique_ptr<OsTestPeer> m_psetup;
    size_t m_sizetThreads = 0;
    size_t m_sizetFds = 0;
};

// A PC being paired registers its buttons with the pairing id, reports
// the pairing, writes a press with the number the scanner gave it, and on
// stop withdraws the registration while its poll is still out: a delete
// sent before the poll was cut would have been refused by the busy client.
TEST_P(UsbHttpE2eTest, PairsDeliversAPressAndWithdrawsOnStop)
{
    ASSERT_NO_FATAL_FAILURE(RunSetup());
    OsTestWriteFile(Pairing(".pi"), kE2ePairingId);
    OsTestWriteFile(Pairing(".pifilterset"), "");
    Start();
    ASSERT_TRUE(WaitEvents("monitoring"));
    std::string szBody = m_scanner.LastBody(OsTestHttpEndpoint::Register);
    for (const std::string &szPart :
         {std::string("\"EventType\":\"SetOcpButtons\""), std::string("\"PairingId\":\"") + kE2ePairingId + "\"",
          "\"PCID\":\"" + m_szPcid + "\"", std::string("\"EventSeqNum\":\"0\""),
          std::string("\"ButtonNumber\":\"3\",\"Text\":\"Scan\"")}) {
        EXPECT_NE(szBody.find(szPart), std::string::npos) << szPart << " in " << szBody;
    }
    // The pairing is reported once the registration's answer is read.
    for (int lTry = 0; lTry < 500 && !OsTestExists(Pairing(".pistatus")); ++lTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(OsTestReadFile(Pairing(".pistatus")), "success");
    // While it runs every channel of the machine registers again each round.
    EXPECT_EQ(m_psetup->End(), 0);
    m_psetup.reset();
    EXPECT_EQ(Events(), "{\"timestamp\":\"1700000000\",\"username\":\"alice\","
                        "\"EventSeqNum\":\"skip\","
                        "\"Event\":\"monitoring\"}");
    m_scanner.PushEvent("3");
    ASSERT_TRUE(WaitEvents("\"Event\":\"3\""));
    EXPECT_EQ(Events(), Line("2", "3", true));
    ASSERT_TRUE(WaitQuiet());

    ASSERT_TRUE(m_scanner.Registered());
    size_t sizetBefore = Requests().size();
    m_pchannel->MonitorStop(true);
    EXPECT_FALSE(m_scanner.Registered());
    std::vector<std::string> vszRequests = Requests();
    ASSERT_GT(vszRequests.size(), sizetBefore);
    for (size_t sizet = sizetBefore; sizet < vszRequests.size(); ++sizet) {
        EXPECT_EQ(vszRequests[sizet], "DELETE api/scanner/event?PCID=" + m_szPcid);
    }
    EXPECT_EQ(m_scanner.Violations(), std::vector<std::string>{});
    EXPECT_FALSE(OsTestLogContains(kE2ePairingId));
    m_pchannel.reset();
    EXPECT_TRUE(Settled()) << E2eThreads() << " threads (" << m_sizetThreads << " before), " << OsTestUsbOpenFds()
                           << " descriptors (" << m_sizetFds << " before): " << E2eFdTargets();
}

// Each press is written with the number the scanner gave it, and each
// poll carries the number of the last event (the peer checks it).
TEST_P(UsbHttpE2eTest, EachPressCarriesTheScannersNumber)
{
    Start();
    ASSERT_TRUE(WaitEvents("monitoring"));
    for (const char *pszEvent : {"3", "4"}) {
        ASSERT_TRUE(WaitQuiet());
        m_scanner.PushEvent(pszEvent);
        ASSERT_TRUE(WaitEvents(std::string("\"Event\":\"") + pszEvent + "\""));
    }
    EXPECT_EQ(Events(), Line(SeqNumOf("4").c_str(), "4", false));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(m_scanner.Violations(), std::vector<std::string>{});
}

// A user who leaves is withdrawn and nothing is polled until one comes
// back; new buttons register again from 0, and the clients hear once per
// channel that the buttons are watched.
TEST_P(UsbHttpE2eTest, AUserWhoLeavesIsWithdrawnAndNewButtonsRegisterAgain)
{
    Start();
    ASSERT_TRUE(WaitEvents("monitoring"));
    ASSERT_TRUE(WaitQuiet());
    uint32_t u32Registers = m_scanner.Count(OsTestHttpEndpoint::Register);
    m_pchannel->MonitorUserChanged("false", "", "alice");
    for (int lTry = 0; lTry < 500 && m_scanner.Registered(); ++lTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(m_scanner.Registered());
    uint32_t u32Polls = m_scanner.Count(OsTestHttpEndpoint::Poll);
    ASSERT_TRUE(WaitWaits(OsTestUsbThreadWaits() + 3));
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Poll), u32Polls);
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Register), u32Registers);

    m_pchannel->MonitorUserChanged("true", "", "alice");
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Register, u32Registers + 1));
    ASSERT_TRUE(WaitQuiet());
    u32Registers = m_scanner.Count(OsTestHttpEndpoint::Register);
    WriteButtons("<ocpbuttons><button><buttonnumber>5</buttonnumber><text>Copy</text>"
                 "<owner>" +
                 PathOf("o") + "</owner><program>" + PathOf("p.sh") +
                 "</program></button>"
                 "</ocpbuttons>");
    m_pchannel->UpdateOcp(true);
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Register, u32Registers + 1));
    ASSERT_TRUE(WaitQuiet());
    std::string szBody = m_scanner.LastBody(OsTestHttpEndpoint::Register);
    EXPECT_NE(szBody.find("\"ButtonNumber\":\"5\",\"Text\":\"Copy\""), std::string::npos) << szBody;
    EXPECT_NE(szBody.find("\"EventSeqNum\":\"0\""), std::string::npos) << szBody;
    m_scanner.PushEvent("5");
    ASSERT_TRUE(WaitEvents("\"Event\":\"5\""));
    EXPECT_EQ(Events(), Line("2", "5", true));
    EXPECT_EQ(OsTestLogCount("\"Event\":\"monitoring\"}>"), 1u);
    ASSERT_TRUE(WaitQuiet());
    m_pchannel->MonitorStop(true);
    EXPECT_FALSE(m_scanner.Registered());
    EXPECT_EQ(m_scanner.Violations(), std::vector<std::string>{});
    m_pchannel.reset();
    EXPECT_TRUE(Settled()) << E2eThreads() << " threads (" << m_sizetThreads << " before), " << OsTestUsbOpenFds()
                           << " descriptors (" << m_sizetFds << " before): " << E2eFdTargets();
}

std::string E2eWireName(const ::testing::TestParamInfo<E2eWireCase> &a_info)
{
    return a_info.param.pszName;
}

INSTANTIATE_TEST_SUITE_P(Wires, UsbHttpE2eTest, ::testing::ValuesIn(kaE2eWire), E2eWireName);

} // namespace
