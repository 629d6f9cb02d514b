/*
 * Runs a real monitor against a test mDNS responder on loopback inside a test namespace and
 * collects the found and gone reports its thread makes. The test clock replaces the seconds
 * source, so the scanner ages out when the test adds seconds rather than after a real wait. The
 * callback copies each report under a mutex and wakes WaitFor, which lets the test thread block
 * for the n-th report with a bound. Failures are returned as separate bits, so a nonzero code
 * shows which checks failed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_costime.h"
#include "os_testdnsmessage.h"
#include "os_testdiscovery.h"
#include "os_testenv.h"
#include "os_testmdnsresponder.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"

namespace {

// Time in seconds as the monitor sees it, through DnsMonitorRunTestNow. SetUp resets it for each
// test, and the test moves it forward to age records.
std::atomic<int64_t> s_s64DnsMonitorRunTestNow{1000000};

int64_t DnsMonitorRunTestNow()
{
    return s_s64DnsMonitorRunTestNow.load();
}

// A copy of the fields the test checks from one OsUsbFind. It is copied because the callback's
// pointer is only read while the callback runs.
struct DnsMonitorRunTestEvent {
    int32_t lEvent;
    std::string szMdnsName;
    std::string szIpv4;
    std::string szLockPortOut;
    uint32_t u32Index;
};

// What the monitor's thread reported, waited for with a bound.
class DnsMonitorRunTestEvents {
public:
    // Runs on the monitor's thread. The pointer passed as user data at MonitorStart must be a
    // DnsMonitorRunTestEvents that outlives the monitor.
    static void Callback(OsUsbFind *a_posusbfind, void *a_pvUser)
    {
        auto *pevents = static_cast<DnsMonitorRunTestEvents *>(a_pvUser);
        std::lock_guard<std::mutex> lock(pevents->m_mutex);
        pevents->m_vevent.push_back({a_posusbfind->lEvent, a_posusbfind->szMdnsName, a_posusbfind->szIpv4,
                                     a_posusbfind->szLockPortOut, a_posusbfind->lAdapterIndex});
        pevents->m_cv.notify_all();
    }
    // The a_sizetCount-th event once it came within 20 s.
    bool WaitFor(size_t a_sizetCount, DnsMonitorRunTestEvent *a_pevent)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is checked before any wait and again after each wake. Reports that came
        // before the call, or spurious wakes, therefore neither block nor end the wait early.
        if (!m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_vevent.size() >= a_sizetCount; })) {
            return false;
        }
        *a_pevent = m_vevent[a_sizetCount - 1];
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<DnsMonitorRunTestEvent> m_vevent;
};

class DnsMonitorRunTest : public OsTestDiscoveryEnv {
protected:
    DnsMonitorRunTest() : OsTestDiscoveryEnv(true) {}

    void SetUp() override
    {
        OsTestDiscoveryEnv::SetUp();
        s_s64DnsMonitorRunTestNow = 1000000;
        // Resetting the clock before installing the source keeps one test's added seconds out of
        // the next.
        OsTimeSetSecondsSource(DnsMonitorRunTestNow);
    }
};

// The scanner the responder announces: name, host, address, port and TXT items. The test expects
// 9100 to come back as the lock port string.
OsTestMdnsScanner DnsMonitorRunTestScanner()
{
    return {"Desk scanner", "desk.local", "198.51.100.7", 9100, {"vid=4b", "pid=1a", "sn=SN-1"}};
}

} // namespace

// A scanner answers the monitor's question and is reported with its
// record; once silent past the removal age, a question with no records
// wakes the loop and the scanner is reported gone.
TEST_F(DnsMonitorRunTest, ReportsAnAnsweringScannerAndDropsItAfterSilence)
{
    ExpectInNamespace([] {
        OsTestMdnsResponder responder("127.0.0.1");
        if (!responder.IsReady()) {
            return 1;
        }
        DnsMonitorRunTestEvents events;
        // net.list lists the scanners of a known model only.
        COsDeviceList osdevicelistModels;
        OsTestAddScannerModel(&osdevicelistModels, "desk");
        COsDnsMonitor osdnsmonitor(&osdevicelistModels, nullptr);
        if (!osdnsmonitor.MonitorStart("_scanner._tcp.local", DnsMonitorRunTestEvents::Callback, &events)) {
            return 2;
        }
        // One unicast question. The responder sees it with class 0x8001, which is class IN with
        // the unicast-response bit set.
        if (osdnsmonitor.MonitorServiceQuery(OS_DNSQUERY_UNICAST, 1, 0) != OS_STS_SUCCESS) {
            return 3;
        }
        // The announcement is sent only after the monitor's question has arrived, so the answer
        // cannot get there before the monitor is listening.
        if (responder.AwaitQuestion() != 0x8001 || !responder.Send(OsTestMdnsResponder::Announcement(DnsMonitorRunTestScanner()))) {
            return 4;
        }
        DnsMonitorRunTestEvent event;
        if (!events.WaitFor(1, &event)) {
            return 5;
        }
        int lFailed = 0;
        // The first report carries event 1 and the instance name built from the scanner's name
        // plus the service type.
        lFailed |= event.lEvent == 1 && event.szMdnsName == "Desk scanner._scanner._tcp.local" ? 0 : 8;
        lFailed |= event.szIpv4 == "198.51.100.7" && event.szLockPortOut == "9100" ? 0 : 16;
        lFailed |= event.u32Index == 1 ? 0 : 32;
        lFailed |= OsTestListHolds("net.list", "Desk scanner", true) ? 0 : 64;
        // The jump of 131 seconds goes past the removal age, so the record is stale at the
        // monitor's next pass.
        s_s64DnsMonitorRunTestNow += 131;
        // A question with no answer records. It carries no data for the scanner and only makes the
        // monitor's loop run again.
        OsTestDnsMessage msgQuestion(1, 0, 0, 0, 0, 0);
        msgQuestion.Question("_scanner._tcp.local");
        if (!responder.Send(msgQuestion) || !events.WaitFor(2, &event)) {
            return lFailed | 128;
        }
        // The second report, event 2, names the same instance, and net.list no longer holds it.
        lFailed |= event.lEvent == 2 && event.szMdnsName == "Desk scanner._scanner._tcp.local" ? 0 : 256;
        lFailed |= OsTestListHolds("net.list", "Desk scanner", false) ? 0 : 512;
        // Stopped before the monitor, the events and the responder leave scope, so no report
        // arrives at a destroyed object.
        osdnsmonitor.MonitorStop();
        return lFailed;
    });
}
