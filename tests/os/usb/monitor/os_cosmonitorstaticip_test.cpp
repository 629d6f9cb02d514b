// The service's static-IP monitor, started and stopped with the service:
// scanners at 127.0.0.1 probed on the lock-out port of the network-scanner
// simulator, identified by the HTTP scanner, announced into the cache and
// net.list and withdrawn again. Probing runs in a network of the test's
// own; the thread's waits pass through a recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosmonitorservice_testenv.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_testdiscovery.h"
#include "os_testenv.h"
#include "os_testhttpscanner.h"
#include "os_testmonitorrecords.h"
#include "os_testscannerpeer.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosusbhttpurl.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// The configured probe period; the recorder lets each wait pass within
// kStaticIpPassMs.
constexpr int32_t kStaticIpPeriodMs = 60000;
constexpr int32_t kStaticIpPassMs = 20;
constexpr int32_t kStaticIpPid = 0x5678;
constexpr char kStaticIpSerial[] = "SN0001";
constexpr int64_t kStaticIpNow = 1700000000;

struct StaticIpWaitRecord {
    int32_t lMilliseconds;
    int lProbes; // lock-out connections the scanner had taken by then
};

std::mutex s_mutexStaticIp;
std::vector<StaticIpWaitRecord> s_vStaticIpWaits;
OsTestScannerPeer *s_ppeerStaticIp = nullptr;
std::atomic<uint16_t> s_u16StaticIpHttpPort{0};
std::atomic<bool> s_blStaticIpSetupTool{false};
std::atomic<int64_t> s_s64StaticIpNow{kStaticIpNow};
// The start's wait lasts until the stop.
std::atomic<bool> s_blStaticIpHoldFirst{false};

// Only the static-IP thread waits on a thread here: the button monitors
// start none.
bool StaticIpWait(int32_t a_lMilliseconds, OsPlatHandle *, COsThread *a_posthread)
{
    if (a_posthread == nullptr) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(s_mutexStaticIp);
        int lProbes = s_ppeerStaticIp != nullptr ? s_ppeerStaticIp->Connections(OsTestScannerPipe::LockOut) : -1;
        s_vStaticIpWaits.push_back({a_lMilliseconds, lProbes});
    }
    bool blHold = s_blStaticIpHoldFirst.load() && a_lMilliseconds == 10000;
    return a_posthread->WaitForStop(blHold ? a_lMilliseconds : std::min(a_lMilliseconds, kStaticIpPassMs)) ==
           OS_STS_TIMEOUT;
}

bool StaticIpNewFail(const char *a_szClass)
{
    return strcmp(a_szClass, "StaticIpNotices") == 0;
}

EOSSTS StaticIpFindProcess(const char *a_szNames, uint8_t, uint64_t *a_pu64Ids, uint32_t, const char *)
{
    if (s_blStaticIpSetupTool.load() && strstr(a_szNames, "roll_out_mate") != nullptr) {
        if (a_pu64Ids != nullptr) {
            *a_pu64Ids = 42;
        }
        return OS_STS_SUCCESS;
    }
    return OS_STS_FAIL;
}

uint16_t StaticIpHttpPort(const char *a_szHost)
{
    return strcmp(a_szHost, "127.0.0.1") == 0 ? s_u16StaticIpHttpPort.load() : 0;
}

int64_t StaticIpClock()
{
    return s_s64StaticIpNow.load();
}

std::vector<StaticIpWaitRecord> StaticIpWaits()
{
    std::lock_guard<std::mutex> lock(s_mutexStaticIp);
    return s_vStaticIpWaits;
}

// The scanner the recorder counts probes of; null before it goes.
void StaticIpPeerSet(OsTestScannerPeer *a_ppeer)
{
    std::lock_guard<std::mutex> lock(s_mutexStaticIp);
    s_ppeerStaticIp = a_ppeer;
}

// Whether the thread has made a_sizetCount waits within 10 s.
bool AwaitWaits(size_t a_sizetCount)
{
    for (int l = 0; l < 1000; l++) {
        if (StaticIpWaits().size() >= a_sizetCount) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether the log comes to hold the text within 10 s.
bool AwaitLogged(const std::string &a_szText)
{
    for (int l = 0; l < 1000; l++) {
        if (OsTestLogContains(a_szText)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A served scanner of maker 0x4f9, product 0x5678 in model folder
// a_szFolder on the wire; a_szExtra goes into the wire's block.
std::string StaticIpDevice(const std::string &a_szFolder, const std::string &a_szWire, const std::string &a_szSerial,
                           const std::string &a_szExtra = "")
{
    return "<device><group>models</group><devicetype>adf</devicetype><model>T1</model><folder>" + a_szFolder +
           "</folder><zqscannerservice>true</zqscannerservice><" + a_szWire +
           "><vid>0x4f9</vid><pid>0x5678</pid><serialnumber>" + a_szSerial + "</serialnumber>" + a_szExtra + "</" +
           a_szWire + "></device>";
}

// The static-IP block of a scanner reached at 127.0.0.1 on the peer's lock
// ports.
std::string StaticIpAt(const OsTestScannerPeer &a_peer)
{
    return "<ipdns>127.0.0.1</ipdns><lockportout>" + std::to_string(a_peer.Port(OsTestScannerPipe::LockOut)) +
           "</lockportout><lockportin>" + std::to_string(a_peer.Port(OsTestScannerPipe::LockIn)) + "</lockportin>";
}

std::string Settings(const std::string &a_szSerial)
{
    return "{\"SystemStatus\":{\"Vid\":\"0x4f9\",\"Pid\":\"5678\",\"SerialNum\":\"" + a_szSerial + "\"}}";
}

// As the watchers report the scanner: a_lEvent 1 arrives, 2 leaves.
OsUsbFind StaticIpReport(EOSUSBWIRE a_eosusbwire, int32_t a_lEvent)
{
    OsUsbFind osusbfind = OsTestMonitorReport(a_eosusbwire, a_lEvent, kStaticIpPid, kStaticIpSerial);
    OsUsbFieldSet(osusbfind.szIpv4, "127.0.0.2");
    return osusbfind;
}

// The cache's records as "<wire> <ipv4> <ipdns>".
std::vector<std::string> Cached(COsMonitor *a_posmonitor)
{
    std::vector<std::string> vszCached;
    std::unique_ptr<COsDeviceList> posdevicelist(a_posmonitor->MonitorGetSnapshot(false, true, 0));
    if (posdevicelist == nullptr) {
        return vszCached;
    }
    OsUsbFind *posusbfind = posdevicelist->GetFirst("test", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(posdevicelist.get());
    for (; posusbfind != nullptr; posusbfind = posdevicelist->GetNext(posusbfind)) {
        vszCached.push_back(std::to_string(posusbfind->eosusbwire) + " " + posusbfind->szIpv4 + " " +
                            posusbfind->szIpdns);
    }
    return vszCached;
}

class StaticIpMonitorTest : public OsTestMonitorServiceEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestMonitorServiceEnv::SetUp());
        SetCfg(OS_CFGTAG_FORCENETSTATICIPPROBE, std::to_string(kStaticIpPeriodMs));
        SetCfg(OS_CFGTAG_FORCENETSTATICIPRETRIES, "1");
        SetCfg(OS_CFGTAG_FORCENETSTATICIPRETRYTIMEOUT, "500");
        std::filesystem::create_directories(PathOf("sysroot/usr/lib/zorva/common"));
        OsTestWriteFile(PathOf("sysroot/usr/lib/zorva/common/const.ini"), "\ntlssecuritylevel=0\n");
        OsCfgSwitchesReset();
        SetCfg(OS_CFGTAG_FORCEMONITORMASK, "4");
        {
            std::lock_guard<std::mutex> lock(s_mutexStaticIp);
            s_vStaticIpWaits.clear();
            s_ppeerStaticIp = nullptr;
        }
        s_blStaticIpSetupTool = false;
        s_blStaticIpHoldFirst = false;
        s_s64StaticIpNow = kStaticIpNow;
        OsUsbSetWait(StaticIpWait);
        OsUsbPolicySetFindProcess(StaticIpFindProcess);
        g_pfnOsUsbHttpPort = StaticIpHttpPort;
    }
    void TearDown() override
    {
        g_pfnOsUsbHttpPort = nullptr;
        g_pfnOsUsbNewFail = nullptr;
        OsUsbPolicySetFindProcess(nullptr);
        OsUsbSetWait(nullptr);
        OsTimeSetSecondsSource(nullptr);
        StaticIpPeerSet(nullptr);
        OsCfgSwitchesReset();
        OsTestMonitorServiceEnv::TearDown();
    }

    // The model folders' drivers, each serving a static-IP scanner, and the
    // first one's filter, which lists the given devices.
    void Model(const std::vector<std::string> &a_vszFolders, const std::string &a_szDevices)
    {
        for (const std::string &szFolder : a_vszFolders) {
            std::filesystem::remove_all(PathOf("sys/" + szFolder));
            OsTestMonitorDriver(PathOf("sys/" + szFolder), ZVS_TESTDEVICE,
                                StaticIpDevice(szFolder, "staticip", kStaticIpSerial));
        }
        std::filesystem::create_directories(Filters(""));
        OsTestWriteFile(Filters(a_vszFolders[0] + ".filter"), OsTestMonitorList(a_szDevices));
    }
    // a_fn's failures come back as its answer; where no namespace can be
    // made the test is skipped.
    void InOwnNetwork(const std::function<void()> &a_fn)
    {
        int lAnswer = OsTestInOwnNetwork(PathOf("sysfs"), [&] {
            a_fn();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        if (lAnswer == OS_TEST_NETNS_SKIP) {
            GTEST_SKIP() << "no network namespace of its own here";
        }
        EXPECT_EQ(0, lAnswer);
    }
};

} // namespace

// A scanner that answers on its lock-out port and names itself as the
// filter does is announced at the address that answered, asked once, also
// across a restart, and withdrawn when it stops answering; the stop ends
// the thread.
TEST_F(StaticIpMonitorTest, AnnouncesAScannerThatAnswersAndWithdrawsItWhenItFallsSilent)
{
    InOwnNetwork([&] {
        auto ppeer = std::make_unique<OsTestScannerPeer>();
        OsTestHttpScanner scanner;
        OsTestHttpScannerNet net(scanner);
        ASSERT_TRUE(ppeer->IsReady());
        s_u16StaticIpHttpPort = net.Port();
        scanner.Script(OsTestHttpEndpoint::Settings, {OsTestHttpAnswerReply(200, Settings(kStaticIpSerial))});
        Model({"zvs_a"}, StaticIpDevice("zvs_a", "staticip", kStaticIpSerial, StaticIpAt(*ppeer)));
        StaticIpPeerSet(ppeer.get());
        COsMonitor *posmonitor = Monitor(OS_MONITORMODE_MONITOR);
        ASSERT_TRUE(posmonitor->MonitorStart(false));
        EXPECT_TRUE(OsTestLogContains("staticip>>> started..."));
        EXPECT_TRUE(OsTestListHolds("net.list", kStaticIpSerial, true));
        EXPECT_TRUE(OsTestLogContains("staticip>>> add device...<T1> <127.0.0.1>"));
        EXPECT_EQ(Cached(posmonitor), std::vector<std::string>{"16 127.0.0.1 127.0.0.1"});
        size_t sizetWaits = StaticIpWaits().size();
        EXPECT_TRUE(AwaitWaits(sizetWaits + 3));
        EXPECT_EQ(scanner.Count(OsTestHttpEndpoint::Settings), 1u) << "an announced scanner is only probed";
        EXPECT_EQ(scanner.Count(OsTestHttpEndpoint::Status), 0u);
        EXPECT_EQ(scanner.Violations(), std::vector<std::string>{});
        EXPECT_EQ(ppeer->Connections(OsTestScannerPipe::LockIn), 0) << "the lock-in port is never dialled";
        EXPECT_EQ(ppeer->Violations(), std::vector<std::string>{});

        // The cache outlives a stop: after a restart the scanner still
        // counts as announced.
        posmonitor->MonitorStop();
        EXPECT_FALSE(OsTestExists(OsTestListPath("net.list")));
        ASSERT_TRUE(posmonitor->MonitorStart(false));
        EXPECT_TRUE(OsTestListHolds("net.list", kStaticIpSerial, true));
        sizetWaits = StaticIpWaits().size();
        EXPECT_TRUE(AwaitWaits(sizetWaits + 3));
        EXPECT_EQ(scanner.Count(OsTestHttpEndpoint::Settings), 1u);

        StaticIpPeerSet(nullptr);
        ppeer.reset();
        EXPECT_TRUE(OsTestListHolds("net.list", kStaticIpSerial, false));
        EXPECT_TRUE(OsTestLogContains("staticip>>> remove device...<T1>"));
        EXPECT_EQ(Cached(posmonitor), std::vector<std::string>{});
        posmonitor->MonitorStop();
        EXPECT_TRUE(OsTestLogContains("staticip>>> exiting thread..."));
        delete posmonitor;
    });
}

// The first pass follows the start's wait at once; later passes wait the
// configured period, or 5 s while the set-up tool runs. A probe only
// connects, so the scanner may accept it after the next wait is recorded:
// each wait's count is an upper bound, and the count after the stop is
// awaited.
TEST_F(StaticIpMonitorTest, WaitsTheConfiguredPeriodOrLessWhileTheSetUpToolRuns)
{
    InOwnNetwork([&] {
        for (bool blSetupTool : {false, true}) {
            SCOPED_TRACE(blSetupTool);
            OsTestScannerPeer peer;
            ASSERT_TRUE(peer.IsReady());
            Model({"zvs_a"}, StaticIpDevice("zvs_a", "staticip", kStaticIpSerial, StaticIpAt(peer)));
            StaticIpPeerSet(&peer);
            s_blStaticIpSetupTool = blSetupTool;
            {
                std::lock_guard<std::mutex> lock(s_mutexStaticIp);
                s_vStaticIpWaits.clear();
            }
            COsMonitor *posmonitor = Monitor(OS_MONITORMODE_MONITOR);
            ASSERT_TRUE(posmonitor->MonitorStart(false));
            EXPECT_TRUE(AwaitWaits(3));
            posmonitor->MonitorStop();
            delete posmonitor;
            StaticIpPeerSet(nullptr);
            std::vector<StaticIpWaitRecord> vwait = StaticIpWaits();
            ASSERT_GE(vwait.size(), 3u);
            EXPECT_EQ(vwait[0].lMilliseconds, 10000);
            for (size_t l = 0; l < vwait.size(); l++) {
                if (l > 0) {
                    EXPECT_EQ(vwait[l].lMilliseconds, blSetupTool ? 5000 : kStaticIpPeriodMs);
                }
                EXPECT_LE(vwait[l].lProbes, static_cast<int>(l)) << "no pass before the start's wait, one probe a pass";
            }
            // The stop may come before or after the pass that follows the last wait.
            int lPasses = static_cast<int>(vwait.size()) - 1;
            EXPECT_TRUE(peer.AwaitConnections(OsTestScannerPipe::LockOut, lPasses)) << "a probe each pass";
            EXPECT_LE(peer.Connections(OsTestScannerPipe::LockOut), lPasses + 1);
        }
    });
}

// Only a scanner that names itself as the filter does is announced: one
// that names another serial number asks for the connection tool again on
// every pass, one that answers nothing usable is retried; the one model
// whose settings lack the serial number gives it in its status.
TEST_F(StaticIpMonitorTest, AnnouncesOnlyAScannerWhoseIdentityAgrees)
{
    const OsTestHttpAnswer answerNotFound = OsTestHttpAnswerReply(404, "");
    struct {
        const char *szCase;
        const char *szFolder;
        OsTestHttpAnswer answerSettings;
        OsTestHttpAnswer answerStatus;
        std::string szLine;
        bool blAnnounced;
    } aCases[] = {
        {"another serial number", "zvs_a", OsTestHttpAnswerReply(200, Settings("SN0002")), answerNotFound,
         "E staticip>>> rerun the connection tool for...<zvs_a> <SN0001>", false},
        {"no serial number", "zvs_a", OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::NoSerial)),
         answerNotFound, "E staticip>>> failed to collect data for...<zvs_a> <127.0.0.1>", false},
        {"not found", "zvs_a", answerNotFound, answerNotFound,
         "E staticip>>> failed to collect data for...<zvs_a> <127.0.0.1>", false},
        {"json cut off", "zvs_a", OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::Malformed)),
         answerNotFound, "E staticip>>> failed to collect data for...<zvs_a> <127.0.0.1>", false},
        {"serial number from the status", "zvs_m62xxwn",
         OsTestHttpAnswerReply(200, "{\"SystemStatus\":{\"Vid\":\"4f9\",\"Pid\":\"0x5678\"}}"),
         OsTestHttpAnswerReply(200, "{\"Status\":{\"Vid\":\"0\",\"SerialNum\":\"SN0001\"}}"),
         "staticip>>> add device...<T1> <127.0.0.1>", true},
    };
    InOwnNetwork([&] {
        OsTestScannerPeer peer;
        ASSERT_TRUE(peer.IsReady());
        for (const auto &c : aCases) {
            SCOPED_TRACE(c.szCase);
            OsTestHttpScanner scanner;
            OsTestHttpScannerNet net(scanner);
            s_u16StaticIpHttpPort = net.Port();
            scanner.Script(OsTestHttpEndpoint::Settings, {c.answerSettings});
            scanner.Script(OsTestHttpEndpoint::Status, {c.answerStatus});
            Model({c.szFolder}, StaticIpDevice(c.szFolder, "staticip", kStaticIpSerial, StaticIpAt(peer)));
            {
                std::lock_guard<std::mutex> lock(s_mutexStaticIp);
                s_vStaticIpWaits.clear();
            }
            size_t sizetMark = OsTestLogText().size();
            COsMonitor *posmonitor = Monitor(OS_MONITORMODE_MONITOR);
            ASSERT_TRUE(posmonitor->MonitorStart(false));
            EXPECT_TRUE(AwaitWaits(4));
            std::vector<std::string> vszLines = OsTestLogLines(sizetMark);
            size_t sizetLines = std::count_if(vszLines.begin(), vszLines.end(), [&](const std::string &a_szLine) {
                return a_szLine.find(c.szLine) != std::string::npos;
            });
            if (c.blAnnounced) {
                EXPECT_EQ(sizetLines, 1u);
                EXPECT_EQ(Cached(posmonitor), std::vector<std::string>{"16 127.0.0.1 127.0.0.1"});
                EXPECT_EQ(scanner.Count(OsTestHttpEndpoint::Status), 1u);
            } else {
                EXPECT_GE(sizetLines, 2u) << "every pass asks again";
                EXPECT_EQ(Cached(posmonitor), std::vector<std::string>{});
                EXPECT_EQ(scanner.Count(OsTestHttpEndpoint::Status), 0u);
            }
            EXPECT_EQ(scanner.Violations(), std::vector<std::string>{});
            posmonitor->MonitorStop();
            delete posmonitor;
            std::filesystem::remove_all(PathOf("sys"));
            std::filesystem::remove_all(Filters(""));
        }
    });
}

// The cache keeps a scanner on its better wire: a static-IP scanner that
// arrives on Ethernet is withdrawn and, while it stays there, not
// announced again; once it leaves Ethernet it is announced again.
TEST_F(StaticIpMonitorTest, WithdrawsAScannerTheCacheHoldsOnAnotherWire)
{
    InOwnNetwork([&] {
        OsTestScannerPeer peer;
        OsTestHttpScanner scanner;
        OsTestHttpScannerNet net(scanner);
        ASSERT_TRUE(peer.IsReady());
        s_u16StaticIpHttpPort = net.Port();
        scanner.Script(OsTestHttpEndpoint::Settings, {OsTestHttpAnswerReply(200, Settings(kStaticIpSerial))});
        Model({"zvs_a"}, StaticIpDevice("zvs_a", "staticip", kStaticIpSerial, StaticIpAt(peer)) +
                             StaticIpDevice("zvs_a", "ether", kStaticIpSerial));
        COsMonitor *posmonitor = Monitor(OS_MONITORMODE_MONITOR);
        ASSERT_TRUE(posmonitor->MonitorStart(false));
        EXPECT_TRUE(OsTestListHolds("net.list", "<staticip>", true));

        OsUsbFind osusbfindEther = StaticIpReport(OS_USBWIRE_ETHER, 1);
        posmonitor->CallbackDns(&osusbfindEther);
        EXPECT_TRUE(OsTestListHolds("net.list", "<staticip>", false));
        EXPECT_TRUE(OsTestLogContains("staticip>>> remove static device...<T1>"));
        EXPECT_TRUE(AwaitLogged("staticip>>> held on another wire...<T1>"));
        EXPECT_EQ(Cached(posmonitor), std::vector<std::string>{"2 127.0.0.2 "});
        EXPECT_EQ(scanner.Count(OsTestHttpEndpoint::Settings), 1u);

        osusbfindEther.lEvent = 2;
        posmonitor->CallbackDns(&osusbfindEther);
        EXPECT_TRUE(OsTestListHolds("net.list", "<staticip>", true));
        EXPECT_EQ(Cached(posmonitor), std::vector<std::string>{"16 127.0.0.1 127.0.0.1"});
        EXPECT_EQ(scanner.Count(OsTestHttpEndpoint::Settings), 2u);
        posmonitor->MonitorStop();
        delete posmonitor;
    });
}

// A scanner the cache saw come or go within the last minute is left
// alone until the minute is over; a stamp in the future counts as old.
TEST_F(StaticIpMonitorTest, LeavesAScannerSeenWithinTheLastMinute)
{
    struct {
        int64_t s64Age;
        bool blProbed;
    } aCases[] = {{10, false}, {60, true}, {-100, true}};
    InOwnNetwork([&] {
        OsTimeSetSecondsSource(StaticIpClock);
        for (const auto &c : aCases) {
            SCOPED_TRACE(c.s64Age);
            OsTestScannerPeer peer;
            ASSERT_TRUE(peer.IsReady());
            Model({"zvs_a"}, StaticIpDevice("zvs_a", "staticip", kStaticIpSerial, StaticIpAt(peer)));
            {
                std::lock_guard<std::mutex> lock(s_mutexStaticIp);
                s_vStaticIpWaits.clear();
            }
            s_s64StaticIpNow = kStaticIpNow;
            COsMonitor *posmonitor = Monitor(OS_MONITORMODE_MONITOR);
            // Its arrival and removal stamp the filter's entry.
            OsUsbFind osusbfind = StaticIpReport(OS_USBWIRE_STATICIP, 1);
            posmonitor->CallbackDns(&osusbfind);
            osusbfind.lEvent = 2;
            posmonitor->CallbackDns(&osusbfind);
            s_s64StaticIpNow = kStaticIpNow + c.s64Age;
            ASSERT_TRUE(posmonitor->MonitorStart(false));
            EXPECT_TRUE(AwaitWaits(4));
            posmonitor->MonitorStop();
            delete posmonitor;
            if (c.blProbed) {
                EXPECT_TRUE(peer.AwaitConnections(OsTestScannerPipe::LockOut, 1));
            } else {
                EXPECT_EQ(peer.Connections(OsTestScannerPipe::LockOut), 0);
            }
        }
    });
}

// A stop ends the pass before the next request and the next scanner:
// the first scanner's settings are under way when it comes.
TEST_F(StaticIpMonitorTest, AStopEndsThePassBeforeTheNextRequest)
{
    InOwnNetwork([&] {
        OsTestScannerPeer peerFirst;
        OsTestScannerPeer peerSecond;
        OsTestHttpScanner scanner;
        OsTestHttpScannerNet net(scanner);
        ASSERT_TRUE(peerFirst.IsReady() && peerSecond.IsReady());
        s_u16StaticIpHttpPort = net.Port();
        OsTestHttpAnswer answer = OsTestHttpAnswerReply(200, Settings(kStaticIpSerial));
        answer.u32DelayMs = 300;
        scanner.Script(OsTestHttpEndpoint::Settings, {answer});
        Model({"zvs_a", "zvs_m62xxwn"},
              StaticIpDevice("zvs_m62xxwn", "staticip", kStaticIpSerial, StaticIpAt(peerFirst)) +
                  StaticIpDevice("zvs_a", "staticip", "SN0002", StaticIpAt(peerSecond)));
        COsMonitor *posmonitor = Monitor(OS_MONITORMODE_MONITOR);
        ASSERT_TRUE(posmonitor->MonitorStart(false));
        EXPECT_TRUE(scanner.WaitCount(OsTestHttpEndpoint::Settings, 1));
        posmonitor->MonitorStop();
        EXPECT_EQ(scanner.Count(OsTestHttpEndpoint::Settings), 1u);
        EXPECT_EQ(scanner.Count(OsTestHttpEndpoint::Status), 0u);
        EXPECT_TRUE(peerFirst.AwaitConnections(OsTestScannerPipe::LockOut, 1));
        EXPECT_EQ(peerFirst.Connections(OsTestScannerPipe::LockOut), 1);
        EXPECT_EQ(peerSecond.Connections(OsTestScannerPipe::LockOut), 0);
        EXPECT_TRUE(OsTestLogContains("staticip>>> exiting thread..."));
        delete posmonitor;
    });
}

// Without probing each configured scanner is announced once, at the
// address it was configured with, and never withdrawn; the thread ends.
TEST_F(StaticIpMonitorTest, WithoutProbingAnnouncesEachScannerOnce)
{
    SetCfg(OS_CFGTAG_FORCENETSTATICIPPROBE, "0");
    Model({"zvs_a"}, StaticIpDevice("zvs_a", "staticip", kStaticIpSerial, "<ipdns>127.0.0.7</ipdns>") +
                         StaticIpDevice("zvs_a", "staticip", "SN0002", "<ipv4>127.0.0.8</ipv4>"));
    COsMonitor *posmonitor = Monitor(OS_MONITORMODE_MONITOR);
    ASSERT_TRUE(posmonitor->MonitorStart(false));
    EXPECT_TRUE(AwaitLogged("staticip>>> disabled..."));
    EXPECT_TRUE(OsTestListHolds("net.list", kStaticIpSerial, true));
    std::vector<std::string> vszCached = Cached(posmonitor);
    std::sort(vszCached.begin(), vszCached.end());
    EXPECT_EQ(vszCached, (std::vector<std::string>{"16 127.0.0.7 127.0.0.7", "16 127.0.0.8 "}));
    posmonitor->MonitorStop();
    EXPECT_FALSE(OsTestLogContains("staticip>>> remove"));
    EXPECT_FALSE(OsTestLogContains("staticip>>> exiting thread..."));
    EXPECT_EQ(StaticIpWaits().size(), 1u) << "only the start's wait";
    delete posmonitor;
}

// The thread ends before its first pass on a stop during the start's wait,
// and when it cannot make what a pass needs; neither announces anything.
TEST_F(StaticIpMonitorTest, EndsBeforeItsFirstPassOnAStopOrWhatItCannotMake)
{
    SetCfg(OS_CFGTAG_FORCENETSTATICIPPROBE, "0");
    Model({"zvs_a"}, StaticIpDevice("zvs_a", "staticip", kStaticIpSerial, "<ipdns>127.0.0.7</ipdns>"));
    struct {
        bool blHoldFirst;
        PFNOSUSBNEWFAIL pfnNewFail;
        const char *szLine;
    } aCases[] = {
        {true, nullptr, "staticip>>> early shutdown..."},
        {false, StaticIpNewFail, "E staticip>>> OsMemNew failed..."},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szLine);
        s_blStaticIpHoldFirst = c.blHoldFirst;
        g_pfnOsUsbNewFail = c.pfnNewFail;
        size_t sizetMark = OsTestLogText().size();
        COsMonitor *posmonitor = Monitor(OS_MONITORMODE_MONITOR);
        ASSERT_TRUE(posmonitor->MonitorStart(false));
        if (!c.blHoldFirst) {
            EXPECT_TRUE(AwaitLogged(c.szLine));
        }
        posmonitor->MonitorStop();
        std::vector<std::string> vszLines = OsTestLogLines(sizetMark);
        EXPECT_NE(
            std::find_if(vszLines.begin(), vszLines.end(),
                         [&](const std::string &a_szLine) { return a_szLine.find(c.szLine) != std::string::npos; }),
            vszLines.end());
        EXPECT_EQ(Cached(posmonitor), std::vector<std::string>{});
        EXPECT_EQ(OsTestLogText().find("staticip>>> disabled...", sizetMark), std::string::npos);
        delete posmonitor;
    }
}
