#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_testdiscovery.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnsnics.h"
#include "usb/discovery/os_cosdnswait.h"

namespace {

std::atomic<int64_t> s_s64DnsMonitorLoopTestNow{1000000};

int64_t DnsMonitorLoopTestNow()
{
    return s_s64DnsMonitorLoopTestNow.load();
}

class DnsMonitorLoopTest : public OsTestDiscoveryEnv {
protected:
    DnsMonitorLoopTest() : OsTestDiscoveryEnv(true) {}

    void SetUp() override
    {
        OsTestDiscoveryEnv::SetUp();
        s_s64DnsMonitorLoopTestNow = 1000000;
        OsTimeSetSecondsSource(DnsMonitorLoopTestNow);
    }
};

} // namespace

TEST_F(DnsMonitorLoopTest, BrowseToolOnlyWhenAskedByANumberOtherThanZeroOrTwo)
{
    const struct {
        const char *szValue;
        uint8_t blUseDnsSd;
    } acase[] = {{"0", 0}, {"2", 0}, {"0x2", 0}, {"1", 1}, {"-1", 1}, {"3", 1}};
    {
        COsDnsMonitor osdnsmonitor(nullptr, nullptr);
        EXPECT_EQ(osdnsmonitor.UseDnsSd(), 0) << "default";
    }
    for (const auto &c : acase) {
        SetCfg(OS_CFGTAG_FORCEUSEDNSSD, c.szValue);
        COsDnsMonitor osdnsmonitor(nullptr, nullptr);
        EXPECT_EQ(osdnsmonitor.UseDnsSd(), c.blUseDnsSd) << c.szValue;
    }
}

TEST_F(DnsMonitorLoopTest, PassThroughsWithoutAdaptersFailQuietly)
{
    COsDnsMonitor osdnsmonitor(nullptr, nullptr);
    EXPECT_EQ(osdnsmonitor.NicsGet(), nullptr);
    EXPECT_FALSE(osdnsmonitor.NicsRevert("", ""));
    EXPECT_TRUE(osdnsmonitor.NicsScanSsid(nullptr, nullptr, nullptr));
    EXPECT_FALSE(osdnsmonitor.NicsSet("", ""));
    osdnsmonitor.MonitorStop();
    EXPECT_EQ(osdnsmonitor.NicsGet(), nullptr);
    osdnsmonitor.DumpAndUpdate(true);
    EXPECT_FALSE(std::filesystem::exists(OsTestListPath("net.list")));
}

TEST_F(DnsMonitorLoopTest, NicsGetHandsOutTheAdaptersDocument)
{
    COsDnsMonitor osdnsmonitor(nullptr, nullptr);
    ASSERT_TRUE(osdnsmonitor.PartsCreate());
    char *szText = osdnsmonitor.NicsGet();
    ASSERT_NE(szText, nullptr);
    std::string szDocument(szText);
    OsMemFree(szText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_NE(szDocument.find("<niclist"), std::string::npos) << szDocument;
    EXPECT_EQ(szDocument.substr(szDocument.size() - 11), "\t</niclist>") << szDocument;
}

TEST_F(DnsMonitorLoopTest, DumpAndUpdateWritesNetListOnlyWhenAsked)
{
    COsDnsMonitor osdnsmonitor(nullptr, nullptr);
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    osusbfind.blPresent = 1;
    strcpy(osusbfind.szGroup, "scanner");
    strcpy(osusbfind.szMdnsName, "one._scanner._tcp.local");
    ASSERT_TRUE(osdnsmonitor.Cache()->LinkCreate(&osusbfind));
    osdnsmonitor.DumpAndUpdate(false);
    EXPECT_FALSE(std::filesystem::exists(OsTestListPath("net.list")));
    osdnsmonitor.DumpAndUpdate(true);
    EXPECT_TRUE(std::filesystem::exists(OsTestListPath("net.list")));
}

namespace {

void DnsMonitorLoopTestCallback(OsUsbFind *, void *a_pvUser)
{
    ++*static_cast<int *>(a_pvUser);
}

OsUsbFind DnsMonitorLoopTestModel(EOSUSBWIRE a_eosusbwire, const char *a_szName)
{
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = a_eosusbwire;
    osusbfind.lVid = 0x4b;
    osusbfind.lPid = 0x1a;
    strcpy(osusbfind.szFolder, "drv1");
    strcpy(osusbfind.szGroup, "scanner");
    strcpy(osusbfind.szModelName, a_szName);
    return osusbfind;
}

} // namespace

// Seeds are written without a report; a model list without them leaves
// net.list alone.
TEST_F(DnsMonitorLoopTest, StaticIpModelsSeedTheCacheAndNetListOnly)
{
    for (bool blStatic : {true, false}) {
        SCOPED_TRACE(blStatic);
        std::filesystem::remove(OsTestListPath("net.list"));
        COsDeviceList osdevicelistModels;
        COsDeviceList osdevicelistFilter;
        OsUsbFind osusbfindNet = DnsMonitorLoopTestModel(OS_USBWIRE_ETHER, "Net model");
        ASSERT_TRUE(osdevicelistModels.LinkCreate(&osusbfindNet));
        if (blStatic) {
            OsUsbFind osusbfindStatic = DnsMonitorLoopTestModel(OS_USBWIRE_STATICIP, "Fixed model");
            ASSERT_TRUE(osdevicelistModels.LinkCreate(&osusbfindStatic));
            OsUsbFind osusbfindFilter = DnsMonitorLoopTestModel(OS_USBWIRE_STATICIP, "");
            strcpy(osusbfindFilter.szIpdns, "198.51.100.7");
            ASSERT_TRUE(osdevicelistFilter.LinkCreate(&osusbfindFilter));
        }
        int lReports = 0;
        COsDnsMonitor osdnsmonitor(&osdevicelistModels, &osdevicelistFilter);
        osdnsmonitor.CallbackSet(DnsMonitorLoopTestCallback, &lReports);
        COsThread osthread;
        osdnsmonitor.Probe(&osthread);
        EXPECT_EQ(lReports, 0);
        std::unique_ptr<COsDeviceList> posdevicelist(osdnsmonitor.CacheGetSnapshot());
        if (!blStatic) {
            EXPECT_EQ(posdevicelist, nullptr);
            EXPECT_FALSE(std::filesystem::exists(OsTestListPath("net.list")));
            continue;
        }
        ASSERT_NE(posdevicelist, nullptr);
        std::vector<std::string> vszSeen;
        {
            COsDeviceListLock osdevicelistlock(posdevicelist.get());
            for (OsUsbFind *p = posdevicelist->GetFirst("test", __FILE__, __LINE__, 1); p != nullptr;
                 p = posdevicelist->GetNext(p)) {
                vszSeen.push_back(std::string(p->szModelName) + " " + p->szIpdns);
                EXPECT_EQ(p->lTtl, 0x7FFFFFFFU);
                EXPECT_EQ(p->blPresent, 1);
                EXPECT_EQ(p->blFound, 1);
            }
        }
        EXPECT_EQ(vszSeen, std::vector<std::string>{"Fixed model 198.51.100.7"});
        std::string szNetList = OsTestReadFile(OsTestListPath("net.list"));
        EXPECT_NE(szNetList.find("198.51.100.7"), std::string::npos) << szNetList;
        EXPECT_EQ(szNetList.find("Net model"), std::string::npos) << szNetList;
    }
}

namespace {

// One pass of the loop as the test drives it: the clock moves on, then a
// change may be notified, before the pass's wait or a moment into it;
// past the script the loop is told to end.
struct DnsMonitorLoopTestStep {
    int64_t s64Advance;
    int32_t lCancel;
    bool blInWait = false;
};

std::vector<DnsMonitorLoopTestStep> s_vstepDnsMonitorLoopTest;
size_t s_sizetDnsMonitorLoopTestStep = 0;
COsDnsNics *s_posdnsnicsDnsMonitorLoopTest = nullptr;
// Real seconds join the test clock where a wait has to run out by itself.
std::atomic<bool> s_blDnsMonitorLoopTestReal{false};
std::chrono::steady_clock::time_point s_timeDnsMonitorLoopTestStart;

int64_t DnsMonitorLoopTestClock()
{
    int64_t s64Real = s_blDnsMonitorLoopTestReal.load()
                          ? std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                             s_timeDnsMonitorLoopTestStart)
                                .count()
                          : 0;
    return s_s64DnsMonitorLoopTestNow.load() + s64Real;
}

// The loop's throttle wait, told apart by its length, takes the script's
// next step; the other waits pass at once.
constexpr int32_t kDnsMonitorLoopTestThrottle = 7;

std::thread s_threadDnsMonitorLoopTestInWait;

void DnsMonitorLoopTestTake(const DnsMonitorLoopTestStep &a_step)
{
    s_s64DnsMonitorLoopTestNow += a_step.s64Advance;
    if (a_step.lCancel != 0) {
        s_posdnsnicsDnsMonitorLoopTest->SetCancel(a_step.lCancel);
    }
}

bool DnsMonitorLoopTestWait(int32_t a_lMilliseconds, OsPlatEvent *)
{
    if (a_lMilliseconds != kDnsMonitorLoopTestThrottle) {
        return true;
    }
    if (s_threadDnsMonitorLoopTestInWait.joinable()) {
        s_threadDnsMonitorLoopTestInWait.join();
    }
    if (s_sizetDnsMonitorLoopTestStep >= s_vstepDnsMonitorLoopTest.size()) {
        s_posdnsnicsDnsMonitorLoopTest->SetCancel(OSDNS_CANCEL_EXIT);
        return true;
    }
    const DnsMonitorLoopTestStep &step = s_vstepDnsMonitorLoopTest[s_sizetDnsMonitorLoopTestStep++];
    if (!step.blInWait) {
        DnsMonitorLoopTestTake(step);
        return true;
    }
    s_threadDnsMonitorLoopTestInWait = std::thread([step] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        DnsMonitorLoopTestTake(step);
    });
    return true;
}

} // namespace

// Each adapter update lists the adapters (only "lo" in the namespace) in
// the net trace, so the log counts the updates.
TEST_F(DnsMonitorLoopTest, ChangesUpdateTheAdaptersOnTheirDeadlines)
{
    const struct {
        const char *szWhat;
        bool blReal;
        std::vector<DnsMonitorLoopTestStep> vstep;
        int lUpdates;
    } acase[] = {
        // The second change within 5 s waits for its deadline; a later
        // change updates again.
        {"deferred", false, {{6, OSDNS_CANCEL_UPDATE}, {2, OSDNS_CANCEL_UPDATE}, {4, 0}, {6, OSDNS_CANCEL_UPDATE}}, 3},
        // A scan updates at once and again when its trigger runs out.
        {"scan", false, {{6, OSDNS_CANCEL_SCANSSID}, {60, 0}}, 2},
        // A wait that only the sweep ended is no change.
        {"sweep", true, {{9, 0}}, 0},
        // A change during the wait for the sweep, once the clock reached
        // the sweep's deadline, is still a change.
        {"change at the sweep", false, {{10, OSDNS_CANCEL_UPDATE, true}}, 1},
    };
    // One namespace for the table: the child runs the cases and answers a
    // bit per case that went wrong.
    int lResult = InNamespace([&] {
        g_poslog->Configure(nullptr, OS_LOGDEBUG_NETTRACE, nullptr, nullptr);
        OsTimeSetSecondsSource(DnsMonitorLoopTestClock);
        OsDnsSetWait(DnsMonitorLoopTestWait);
        SetCfg(OS_CFGTAG_FORCEZQTHROTTLE, std::to_string(kDnsMonitorLoopTestThrottle));
        int lFailed = 0;
        for (size_t sizetCase = 0; sizetCase < std::size(acase); ++sizetCase) {
            const auto &c = acase[sizetCase];
            s_vstepDnsMonitorLoopTest = c.vstep;
            s_sizetDnsMonitorLoopTestStep = 0;
            s_timeDnsMonitorLoopTestStart = std::chrono::steady_clock::now();
            s_blDnsMonitorLoopTestReal = c.blReal;
            int lBefore = static_cast<int>(OsTestLogCount("usbpnp>>> SSID NIC:"));
            COsDnsMonitor osdnsmonitor(nullptr, nullptr);
            // No service name: the queries after an update send nothing,
            // so no datagram makes a pass of its own.
            if (!osdnsmonitor.PartsCreate()) {
                return 101;
            }
            s_posdnsnicsDnsMonitorLoopTest = osdnsmonitor.Nics();
            COsThread *posthread = osdnsmonitor.MonitorThread();
            if (posthread->Start("dnsmonitor", OsDnsMonitorThreadFriend, &osdnsmonitor) != OS_STS_SUCCESS ||
                posthread->ThreadWait(60000) != OS_STS_SUCCESS) {
                return 100;
            }
            int lUpdates = static_cast<int>(OsTestLogCount("usbpnp>>> SSID NIC:")) - lBefore;
            lFailed |= lUpdates == c.lUpdates ? 0 : 1 << sizetCase;
        }
        return lFailed;
    });
    if (lResult == OS_TEST_NETNS_SKIP) {
        GTEST_SKIP() << "no network namespace of its own, or no ip command, here";
    }
    EXPECT_EQ(lResult, 0) << "bit per failed case: deferred 1, scan 2, sweep 4, change at the sweep 8";
}
