/*
 * Tests the DNS monitor's surprise-removal thread on fake time. SurpriseTestWait replaces every
 * wait through OsDnsSetWait: it records each wait's length, advances a millisecond clock read back
 * in seconds, and stops the thread after a set count of waits of 1000 ms or more. MakeMonitor
 * builds a monitor without sockets and a cache entry per wire, and Run starts the thread and
 * returns the recorded waits. Tests compare those waits with cycles of a back-off wait, two 250 ms
 * pauses and settling sleeps. They also check the config items that change the cycles, which
 * entries get marked, stop, disable and a full start in a network namespace.
 */
#include "usb/discovery/os_cosdnssurpriseremoval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_testdiscovery.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnsnics.h"
#include "usb/discovery/os_cosdnswait.h"

namespace {

// Fake time in milliseconds, advanced by each recorded wait; it starts at 1000000000, which
// SurpriseTestNow reads as 1000000 seconds.
std::atomic<int64_t> s_s64SurpriseTestMs{1000000000};
std::mutex s_mutexSurpriseTest;
// Every wait the thread asked for, in order; guarded by s_mutexSurpriseTest.
std::vector<int32_t> s_vlSurpriseTestWaits;
// The recorder stops the thread once it has seen this many back-off waits.
int s_lSurpriseTestBackOffs = 0;
// The thread the recorder stops; Run sets it before starting the thread.
COsThread *s_posthreadSurpriseTest = nullptr;

int64_t SurpriseTestNow()
{
    return s_s64SurpriseTestMs.load() / 1000;
}

// No real sleep happens: the wait returns at once, with the clock moved on by the requested time.
bool SurpriseTestWait(int32_t a_lMilliseconds, OsPlatEvent *)
{
    std::lock_guard<std::mutex> lock(s_mutexSurpriseTest);
    s_vlSurpriseTestWaits.push_back(a_lMilliseconds);
    s_s64SurpriseTestMs += a_lMilliseconds;
    // Only waits of 1000 ms or more count as back-offs, so the 250 ms pauses and the settling
    // sleeps never stop the thread.
    if (a_lMilliseconds >= 1000 && --s_lSurpriseTestBackOffs <= 0) {
        s_posthreadSurpriseTest->SetStopMode(OS_THREADSTOPMODE_STOP, 0);
    }
    return true;
}

// A cycle's waits: the back-off wait, the two pauses between the three
// default passes, then the settling sleeps.
std::vector<int32_t> SurpriseTestCycle(int32_t a_lWait, int32_t a_lSettles, int32_t a_lSettleMs)
{
    // For example SurpriseTestCycle(1000, 10, 5) gives 1000, 250, 250 followed by ten 5s.
    std::vector<int32_t> vl{a_lWait, 250, 250};
    vl.insert(vl.end(), static_cast<size_t>(a_lSettles), a_lSettleMs);
    return vl;
}

class SurpriseTest : public OsTestDiscoveryEnv {
protected:
    SurpriseTest() : OsTestDiscoveryEnv(false) {}

    void SetUp() override
    {
        OsTestDiscoveryEnv::SetUp();
        s_s64SurpriseTestMs = 1000000000;
        s_vlSurpriseTestWaits.clear();
        OsTimeSetSecondsSource(SurpriseTestNow);
        OsDnsSetWait(SurpriseTestWait);
    }

    void TearDown() override
    {
        delete m_posdnsmonitor;
        OsTestDiscoveryEnv::TearDown();
    }

    // A monitor with adapters but no sockets, so that the questions go
    // nowhere, and a cache of the given wires.
    void MakeMonitor(const std::vector<EOSUSBWIRE> &a_veosusbwire)
    {
        // The null arguments leave the monitor without sockets, so its questions go nowhere.
        m_posdnsmonitor = new COsDnsMonitor(nullptr, nullptr);
        m_posdnsmonitor->ServiceAdd("_scanner._tcp.local");
        ASSERT_TRUE(m_posdnsmonitor->PartsCreate());
        int l = 0;
        for (EOSUSBWIRE eosusbwire : a_veosusbwire) {
            OsUsbFind osusbfind{};
            osusbfind.eosusbwire = eosusbwire;
            // Entries are named scanner0, scanner1 and so on in wire order, so Marks lists them in
            // that order.
            snprintf(osusbfind.szMdnsName, sizeof(osusbfind.szMdnsName), "scanner%d._scanner._tcp.local", l++);
            ASSERT_TRUE(m_posdnsmonitor->Cache()->LinkCreate(&osusbfind));
        }
    }

    // Runs the thread until the recorder has seen a_lBackOffs back-off
    // waits; the waits it saw.
    std::vector<int32_t> Run(int a_lBackOffs)
    {
        s_lSurpriseTestBackOffs = a_lBackOffs;
        COsThread *posthread = m_posdnsmonitor->SurpriseRemovalThread();
        s_posthreadSurpriseTest = posthread;
        EXPECT_EQ(posthread->Start("dnssurpriseremovalmonitor", OsDnsSurpriseRemovalThreadFriend, m_posdnsmonitor),
                  OS_STS_SUCCESS);
        // Waits up to 60 seconds for the thread to end, which the recorder's stop request should
        // cause.
        EXPECT_EQ(posthread->ThreadWait(60000), OS_STS_SUCCESS);
        std::lock_guard<std::mutex> lock(s_mutexSurpriseTest);
        return s_vlSurpriseTestWaits;
    }

    // Each cache entry's mark, in order.
    std::vector<int> Marks()
    {
        std::vector<int> vl;
        COsDeviceList *posdevicelist = m_posdnsmonitor->Cache();
        // The cache is locked for the whole walk.
        COsDeviceListLock osdevicelistlock(posdevicelist);
        for (OsUsbFind *p = posdevicelist->GetFirst("test", __FILE__, __LINE__, 1); p != nullptr;
             p = posdevicelist->GetNext(p)) {
            vl.push_back(p->blSurpriseRemoval);
        }
        return vl;
    }

    COsDnsMonitor *m_posdnsmonitor = nullptr;
};

} // namespace

TEST_F(SurpriseTest, DefaultScheduleBacksOffTo96SecondsAndStaysThere)
{
    MakeMonitor({OS_USBWIRE_ETHER, OS_USBWIRE_STATICIP});
    std::vector<int32_t> vlExpected;
    // The back-off doubles from 1 s to 64 s and is then held at 96 s; each cycle has 50 settling
    // sleeps of 100 ms.
    for (int32_t lWait : {1000, 2000, 4000, 8000, 16000, 32000, 64000, 96000, 96000}) {
        std::vector<int32_t> vlCycle = SurpriseTestCycle(lWait, 50, 100);
        vlExpected.insert(vlExpected.end(), vlCycle.begin(), vlCycle.end());
    }
    // The tenth back-off is recorded and stops the thread before any pass runs after it.
    vlExpected.push_back(96000);
    EXPECT_EQ(Run(10), vlExpected);
    // The ether entry is marked; the static-IP entry is not.
    EXPECT_EQ(Marks(), (std::vector<int>{1, 0}));
}

TEST_F(SurpriseTest, ItemsChangeTheWaitAndTheSettlingSleeps)
{
    const struct {
        const char *szWait;
        const char *szRetry;
        const char *szTimeout;
        std::vector<int32_t> vlCycle;
        int32_t lNextWait;
    } acase[] = {
        {"30000", "50", "100", SurpriseTestCycle(30000, 50, 100), 30000},
        {"0", "50", "5", SurpriseTestCycle(1000, 10, 5), 2000},
        {"0", "3", "0", SurpriseTestCycle(1000, 10, 0), 2000},
        {"0", "0", "100", SurpriseTestCycle(1000, 1, 100), 2000},
        {"0", "4", "200", SurpriseTestCycle(1000, 4, 200), 2000},
    };
    for (const auto &c : acase) {
        SCOPED_TRACE(std::string(c.szWait) + " " + c.szRetry + " " + c.szTimeout);
        SetCfg(OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT, c.szWait);
        SetCfg(OS_CFGTAG_FORCENETSURPRISEREMOVALRETRY, c.szRetry);
        SetCfg(OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT, c.szTimeout);
        MakeMonitor({OS_USBWIRE_ETHER});
        std::vector<int32_t> vlExpected = c.vlCycle;
        vlExpected.push_back(c.lNextWait);
        // With two back-offs allowed, the run is one full cycle plus the next wait.
        EXPECT_EQ(Run(2), vlExpected);
        // Each case builds a fresh monitor with an empty record, so its sequence starts from the
        // first cycle.
        delete m_posdnsmonitor;
        m_posdnsmonitor = nullptr;
        s_vlSurpriseTestWaits.clear();
    }
}

TEST_F(SurpriseTest, NothingToMarkMeansWaitsButNoQuestions)
{
    for (const auto &veosusbwire :
         {std::vector<EOSUSBWIRE>{}, std::vector<EOSUSBWIRE>{OS_USBWIRE_STATICIP, OS_USBWIRE_STATICIP}}) {
        SCOPED_TRACE(veosusbwire.size());
        MakeMonitor(veosusbwire);
        // With nothing to mark, only the doubling back-off waits appear, without the 250 ms pauses
        // or the settling sleeps.
        EXPECT_EQ(Run(4), (std::vector<int32_t>{1000, 2000, 4000, 8000}));
        EXPECT_EQ(Marks(), std::vector<int>(veosusbwire.size(), 0));
        delete m_posdnsmonitor;
        m_posdnsmonitor = nullptr;
        s_vlSurpriseTestWaits.clear();
    }
}

TEST_F(SurpriseTest, StopEndsALongWaitAtOnce)
{
    // Real waits here, so the thread truly sits in a 96-second wait.
    OsDnsSetWait(nullptr);
    SetCfg(OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT, "96000");
    MakeMonitor({OS_USBWIRE_ETHER});
    COsThread *posthread = m_posdnsmonitor->SurpriseRemovalThread();
    ASSERT_EQ(posthread->Start("dnssurpriseremovalmonitor", OsDnsSurpriseRemovalThreadFriend, m_posdnsmonitor),
              OS_STS_SUCCESS);
    // Polls for up to 10 seconds in 10 ms steps until the thread reports running.
    for (int l = 0; l < 1000 && !m_posdnsmonitor->IsSurpriseRemovalRunning(); ++l) {
        OsSleep(10);
    }
    ASSERT_TRUE(m_posdnsmonitor->IsSurpriseRemovalRunning());
    // MonitorStop must end the long wait at once, discard the thread object and log no "isn't
    // terminating".
    m_posdnsmonitor->MonitorStop();
    EXPECT_EQ(m_posdnsmonitor->SurpriseRemovalThread(), nullptr);
    EXPECT_FALSE(OsTestLogContains("isn't terminating"));
}

TEST_F(SurpriseTest, DisabledMeansNoThreadObject)
{
    // With surprise removals disabled, no thread object is made.
    SetCfg(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, "1");
    MakeMonitor({});
    EXPECT_EQ(m_posdnsmonitor->SurpriseRemovalThread(), nullptr);
}

// The whole start in a namespace of its own: the surprise-removal thread
// runs on the native path only, and its first question goes out at once.
TEST_F(SurpriseTest, StartRunsTheThreadUnlessDisabledOrBrowsing)
{
    const struct {
        const char *szDisable;
        const char *szUseDnsSd;
        bool blThread;
    } acase[] = {{"0", "2", true}, {"1", "2", false}, {"0", "1", false}};
    OsDnsSetWait(nullptr);
    int lResult = InNamespace([&] {
        // Network tracing is turned on so that each unicast question is logged and can be counted.
        g_poslog->Configure(nullptr, OS_LOGDEBUG_NETTRACE, nullptr, nullptr);
        int lFailed = 0;
        for (size_t sizetCase = 0; sizetCase < std::size(acase); ++sizetCase) {
            const auto &c = acase[sizetCase];
            SetCfg(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, c.szDisable);
            SetCfg(OS_CFGTAG_FORCEUSEDNSSD, c.szUseDnsSd);
            size_t sizetBefore = OsTestLogCount("mdns QUERY.........unicast");
            COsDnsMonitor osdnsmonitor(nullptr, nullptr);
            if (!osdnsmonitor.MonitorStart("_scanner._tcp.local", nullptr, nullptr)) {
                // A failed start returns 100, which fails the final check.
                return 100;
            }
            bool blRunning = osdnsmonitor.IsSurpriseRemovalRunning();
            osdnsmonitor.MonitorStop();
            bool blAsked = OsTestLogCount("mdns QUERY.........unicast") > sizetBefore;
            // Each case passes only if both the running state and a new logged question match the
            // expectation; a failure sets the case's bit.
            lFailed |= blRunning == c.blThread && blAsked == c.blThread ? 0 : 1 << sizetCase;
        }
        return lFailed;
    });
    // The helper reports when it cannot make a network namespace or run the ip command here.
    if (lResult == OS_TEST_NETNS_SKIP) {
        GTEST_SKIP() << "no network namespace of its own, or no ip command, here";
    }
    EXPECT_EQ(lResult, 0) << "bit per failed case: default 1, disabled 2, browse tool 4";
}
