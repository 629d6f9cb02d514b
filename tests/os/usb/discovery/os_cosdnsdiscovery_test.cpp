#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_costime.h"
#include "os_testdiscovery.h"
#include "os_testenv.h"
#include "os_testmdnsresponder.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnswait.h"

namespace {

// The test clock in milliseconds: the settling waits move it by less than
// a second.
std::atomic<int64_t> s_s64DnsDiscoveryTestMs{1000000000};

int64_t DnsDiscoveryTestNow()
{
    return s_s64DnsDiscoveryTestMs.load() / 1000;
}

// The surprise-removal schedule as the discovery wait sees it: back-off
// waits (a second or more) are noted, held until the test lets them pass,
// and move the clock as they pass; shorter waits move it at once.
class DnsDiscoveryTestSchedule {
public:
    static void Reset()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_vlRequested.clear();
        s_lPermitted = 0;
        s_lPassed = 0;
        s_blReleased = false;
    }
    static bool Wait(int32_t a_lMilliseconds, OsPlatEvent *)
    {
        std::unique_lock<std::mutex> lock(s_mutex);
        if (a_lMilliseconds >= 1000) {
            s_vlRequested.push_back(a_lMilliseconds);
            s_cv.notify_all();
            s_cv.wait_for(lock, std::chrono::seconds(30), [] { return s_blReleased || s_lPassed < s_lPermitted; });
            ++s_lPassed;
        }
        // Once released, a stop is on its way: let the thread see it.
        if (!s_blReleased && a_lMilliseconds > 0) {
            s_s64DnsDiscoveryTestMs += a_lMilliseconds;
        }
        return true;
    }
    static void Permit(int a_lWaits)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_lPermitted = a_lWaits;
        s_cv.notify_all();
    }
    static void Release()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_blReleased = true;
        s_cv.notify_all();
    }
    // The first a_sizetCount back-off waits once asked for within 20 s.
    static std::vector<int32_t> Requested(size_t a_sizetCount)
    {
        std::unique_lock<std::mutex> lock(s_mutex);
        s_cv.wait_for(lock, std::chrono::seconds(20), [&] { return s_vlRequested.size() >= a_sizetCount; });
        return std::vector<int32_t>(s_vlRequested.begin(),
                                    s_vlRequested.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(a_sizetCount, s_vlRequested.size())));
    }

private:
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_cv;
    static inline std::vector<int32_t> s_vlRequested;
    static inline int s_lPermitted = 0;
    static inline int s_lPassed = 0;
    static inline bool s_blReleased = false;
};

// Lets every held wait pass before the monitor that waits is stopped.
struct DnsDiscoveryTestRelease {
    ~DnsDiscoveryTestRelease() { DnsDiscoveryTestSchedule::Release(); }
};

// What the monitor reported, waited for with a bound.
class DnsDiscoveryTestEvents {
public:
    static void Callback(OsUsbFind *a_posusbfind, void *a_pvUser)
    {
        auto *pevents = static_cast<DnsDiscoveryTestEvents *>(a_pvUser);
        std::lock_guard<std::mutex> lock(pevents->m_mutex);
        pevents->m_vosusbfind.push_back(*a_posusbfind);
        pevents->m_cv.notify_all();
    }
    // The a_sizetCount-th report once it came within 20 s.
    bool WaitFor(size_t a_sizetCount, OsUsbFind *a_posusbfind)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_vosusbfind.size() >= a_sizetCount; })) {
            return false;
        }
        *a_posusbfind = m_vosusbfind[a_sizetCount - 1];
        return true;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vosusbfind.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<OsUsbFind> m_vosusbfind;
};

// A veth pair from the test's namespace into a peer namespace that a child
// holds: the monitor's side has 198.51.100.1, the peer's 198.51.100.7.
class DnsDiscoveryTestLink {
public:
    DnsDiscoveryTestLink()
        : m_osTestChild([] { return unshare(CLONE_NEWNET) == 0 ? 0 : 1; })
    {
        if (m_osTestChild.Answer() != 0) {
            return;
        }
        std::string szPid = std::to_string(m_osTestChild.Pid());
        m_hPeer = open(("/proc/" + szPid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        m_blReady = m_hPeer >= 0 &&
                    system(("ip link add zvd0 type veth peer name zvd1 netns " + szPid +
                            " && ip addr add 198.51.100.1/24 dev zvd0 && ip link set zvd0 up")
                               .c_str()) == 0 &&
                    InPeer("ip addr add 198.51.100.7/24 dev zvd1 && ip link set zvd1 up") && OsTestLinkRunning("zvd0");
    }
    ~DnsDiscoveryTestLink()
    {
        if (m_hPeer >= 0) {
            close(m_hPeer);
        }
    }
    DnsDiscoveryTestLink(const DnsDiscoveryTestLink &) = delete;
    DnsDiscoveryTestLink &operator=(const DnsDiscoveryTestLink &) = delete;

    bool IsReady() const { return m_blReady; }
    int Peer() const { return m_hPeer; }

private:
    // A command run from this thread while it stands in the peer: the
    // command's process starts there.
    bool InPeer(const std::string &a_szCommand)
    {
        int hOwn = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (hOwn < 0 || setns(m_hPeer, CLONE_NEWNET) != 0) {
            if (hOwn >= 0) {
                close(hOwn);
            }
            return false;
        }
        bool blDone = system(a_szCommand.c_str()) == 0;
        bool blBack = setns(hOwn, CLONE_NEWNET) == 0;
        close(hOwn);
        return blDone && blBack;
    }
    OsTestChild m_osTestChild;
    int m_hPeer = -1;
    bool m_blReady = false;
};

class DnsDiscoveryTest : public OsTestDiscoveryEnv {
protected:
    DnsDiscoveryTest() : OsTestDiscoveryEnv(true) {}

    void SetUp() override
    {
        OsTestDiscoveryEnv::SetUp();
        s_s64DnsDiscoveryTestMs = 1000000000;
        OsTimeSetSecondsSource(DnsDiscoveryTestNow);
        DnsDiscoveryTestSchedule::Reset();
        OsDnsSetWait(DnsDiscoveryTestSchedule::Wait);
    }

    // The monitor's cached entry of the instance, once a_fnWanted holds for
    // it within 10 s.
    static bool CacheHolds(COsDnsMonitor *a_posdnsmonitor, const std::function<bool(const OsUsbFind &)> &a_fnWanted)
    {
        for (int i = 0; i < 200; ++i) {
            std::unique_ptr<COsDeviceList> posdevicelist(a_posdnsmonitor->CacheGetSnapshot());
            for (OsUsbFind *posusbfind =
                     posdevicelist != nullptr ? posdevicelist->GetFirst("DnsDiscoveryTest", __FILE__, __LINE__, 0)
                                              : nullptr;
                 posusbfind != nullptr; posusbfind = posdevicelist->GetNext(posusbfind)) {
                if (a_fnWanted(*posusbfind)) {
                    return true;
                }
            }
            usleep(50 * 1000);
        }
        return false;
    }
};

OsTestMdnsScanner DnsDiscoveryTestScanner()
{
    return {"Lab scanner", "lab.local", "198.51.100.7", 9100,
            {"vid=4b", "pid=1a", "sn=SN-7", "displayname=Lab one", "mdl=Z-100", "mfg=Zed"}};
}

// The fields of the first report, a bit per wrong group.
int DnsDiscoveryTestArrival(const OsUsbFind &a_osusbfind, uint32_t a_u32Index)
{
    int lFailed = 0;
    lFailed |= a_osusbfind.lEvent == 1 && a_osusbfind.blPresent == 1 ? 0 : 1;
    lFailed |= strcmp(a_osusbfind.szMdnsName, "Lab scanner._scanner._tcp.local") == 0 &&
                       strcmp(a_osusbfind.szService, "_scanner._tcp.local") == 0 &&
                       strcmp(a_osusbfind.szHostName, "lab.local") == 0
                   ? 0
                   : 2;
    lFailed |= strcmp(a_osusbfind.szIpv4, "198.51.100.7") == 0 && strcmp(a_osusbfind.szLockPortOut, "9100") == 0 &&
                       a_osusbfind.lTtl == 120
                   ? 0
                   : 4;
    lFailed |= a_osusbfind.lAdapterIndex == a_u32Index && a_osusbfind.eosusbwire == OS_USBWIRE_ETHER &&
                       strcmp(a_osusbfind.szNicFriendlyName, "zvd0") == 0 && a_osusbfind.szNicGuid[0] == '{'
                   ? 0
                   : 8;
    lFailed |= a_osusbfind.lVid == 0x4b && a_osusbfind.lPid == 0x1a && strcmp(a_osusbfind.szSerialNumber, "SN-7") == 0 &&
                       strcmp(a_osusbfind.szNetSerialNumber, "SN-7") == 0
                   ? 0
                   : 16;
    lFailed |= strcmp(a_osusbfind.szDeviceFriendlyName, "Lab one") == 0 && strcmp(a_osusbfind.szMdl, "Z-100") == 0 &&
                       strcmp(a_osusbfind.szMfg, "Zed") == 0
                   ? 0
                   : 32;
    return lFailed;
}

} // namespace

// A scanner on the far side of a veth pair announces itself unasked and is
// reported with its record; its new port and address reach the cache and
// net.list without a second arrival. Once it falls silent the surprise
// removal asks again after pauses of 1, 2, 4, ... s and marks it, and the
// 130-second rule reports it gone and takes it out of net.list.
TEST_F(DnsDiscoveryTest, ScannerBehindALinkArrivesChangesAndLeaves)
{
    ExpectInNamespace([] {
        DnsDiscoveryTestLink link;
        if (!link.IsReady()) {
            return 1;
        }
        OsTestMdnsResponder responder("198.51.100.7", link.Peer());
        responder.Serve(DnsDiscoveryTestScanner());
        if (!responder.IsReady()) {
            return 2;
        }
        DnsDiscoveryTestEvents events;
        COsDeviceList osdevicelistModels;
        OsTestAddScannerModel(&osdevicelistModels, "lab");
        COsDnsMonitor osdnsmonitor(&osdevicelistModels, nullptr);
        DnsDiscoveryTestRelease release;
        if (!osdnsmonitor.MonitorStart("_scanner._tcp.local", DnsDiscoveryTestEvents::Callback, &events)) {
            return 3;
        }
        if (!responder.Announce()) {
            return 4;
        }
        OsUsbFind osusbfind{};
        if (!events.WaitFor(1, &osusbfind)) {
            return 5;
        }
        int lArrival = DnsDiscoveryTestArrival(osusbfind, if_nametoindex("zvd0"));
        if (lArrival != 0) {
            return 64 | lArrival;
        }
        if (!OsTestListHolds("net.list", "Lab scanner", true)) {
            return 6;
        }

        OsTestMdnsScanner scanner = DnsDiscoveryTestScanner();
        scanner.u16Port = 9200;
        scanner.szAddress = "198.51.100.8";
        responder.Serve(scanner);
        if (!responder.Announce()) {
            return 7;
        }
        if (!CacheHolds(&osdnsmonitor, [](const OsUsbFind &a_osusbfind) {
                return strcmp(a_osusbfind.szLockPortOut, "9200") == 0 &&
                       strcmp(a_osusbfind.szIpv4, "198.51.100.8") == 0;
            })) {
            return 8;
        }
        if (!OsTestListHolds("net.list", "9200", true) || events.Count() != 1) {
            return 9;
        }

        // Silent from here: the first back-off cycle asks again and marks it.
        if (!responder.StartAnswering()) {
            return 13;
        }
        responder.FallSilent();
        int lQuestions = responder.Questions();
        DnsDiscoveryTestSchedule::Permit(1);
        if (DnsDiscoveryTestSchedule::Requested(2) != std::vector<int32_t>{1000, 2000}) {
            return 14;
        }
        if (!responder.AwaitQuestionsAbove(lQuestions)) {
            return 15;
        }
        auto marked = [](const OsUsbFind &a_osusbfind) { return a_osusbfind.blSurpriseRemoval == 1; };
        // An answer sent just before the responder fell silent may be read
        // after the first marking and clear it, as an answer should; the
        // next marking, with nothing more on the wire, must hold.
        if (!CacheHolds(&osdnsmonitor, marked)) {
            lQuestions = responder.Questions();
            DnsDiscoveryTestSchedule::Permit(2);
            if (!responder.AwaitQuestionsAbove(lQuestions) || !CacheHolds(&osdnsmonitor, marked)) {
                return 16;
            }
        }
        if (events.Count() != 1) {
            return 18;
        }
        // The pauses grow until the 130-second rule drops it, then stay at
        // 96 s.
        DnsDiscoveryTestSchedule::Permit(8);
        if (!events.WaitFor(2, &osusbfind)) {
            return 10;
        }
        if (osusbfind.lEvent != 2 || strcmp(osusbfind.szMdnsName, "Lab scanner._scanner._tcp.local") != 0) {
            return 11;
        }
        if (!OsTestListHolds("net.list", "Lab scanner", false)) {
            return 12;
        }
        if (DnsDiscoveryTestSchedule::Requested(9) !=
            std::vector<int32_t>{1000, 2000, 4000, 8000, 16000, 32000, 64000, 96000, 96000}) {
            return 17;
        }
        DnsDiscoveryTestSchedule::Release();
        osdnsmonitor.MonitorStop();
        return 0;
    });
}
