/*
 * Tests the mDNS discovery monitor end to end inside a network namespace of its own, with a veth
 * pair to a peer namespace where a test responder announces a scanner. The monitor reports
 * arrivals and departures through DnsDiscoveryTestEvents::Callback and writes what it knows into
 * its cache and into net.list. SetUp installs an atomic counter as the seconds source, so the test
 * ages the scanner by advancing it rather than waiting. The helpers poll with bounds (20 s for
 * reports, 10 s for net.list and the cache), and the scenario returns a distinct number for each
 * step that fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "netif.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_costime.h"
#include "os_testenv.h"
#include "os_testmdnsresponder.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnswait.h"

namespace {

// SetUp resets it before each test; the scenario advances it to make the scanner silent too long.
std::atomic<int64_t> s_s64DnsDiscoveryTestNow{1000000};

int64_t DnsDiscoveryTestNow()
{
    return s_s64DnsDiscoveryTestNow.load();
}

// What the monitor reported, waited for with a bound.
class DnsDiscoveryTestEvents {
public:
    // Runs on the monitor's thread; copies the record under the lock and wakes every waiter.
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
        // The predicate form rechecks the count after every wake, so spurious or earlier wakes do
        // not end the wait.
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
    // The child only unshares its network namespace; its answer 0 means the peer namespace exists
    // and can be entered through its /proc entry.
    DnsDiscoveryTestLink()
        : m_osTestChild([] { return unshare(CLONE_NEWNET) == 0 ? 0 : 1; })
    {
        if (m_osTestChild.Answer() != 0) {
            return;
        }
        std::string szPid = std::to_string(m_osTestChild.Pid());
        // O_CLOEXEC keeps the handle out of the shells that system starts.
        m_hPeer = open(("/proc/" + szPid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        // Ready only if every step succeeds in turn; otherwise the scenario returns 1.
        m_blReady = m_hPeer >= 0 &&
                    system(("ip link add zvd0 type veth peer name zvd1 netns " + szPid +
                            " && ip addr add 198.51.100.1/24 dev zvd0 && ip link set zvd0 up")
                               .c_str()) == 0 &&
                    InPeer("ip addr add 198.51.100.7/24 dev zvd1 && ip link set zvd1 up") && BothEndsUp();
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
        // setns moves only the calling thread, so this thread's own namespace is saved to return
        // to afterwards.
        int hOwn = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (hOwn < 0 || setns(m_hPeer, CLONE_NEWNET) != 0) {
            if (hOwn >= 0) {
                close(hOwn);
            }
            return false;
        }
        // The shell forks from this thread, so it starts inside the peer namespace.
        bool blDone = system(a_szCommand.c_str()) == 0;
        bool blBack = setns(hOwn, CLONE_NEWNET) == 0;
        close(hOwn);
        return blDone && blBack;
    }
    // A veth end runs once both ends are up: within 5 s.
    static bool BothEndsUp()
    {
        int hSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        strcpy(ifr.ifr_name, "zvd0");
        bool blRunning = false;
        // At most 100 polls 50 ms apart, about 5 s.
        for (int i = 0; i < 100 && hSocket >= 0 && !blRunning; ++i) {
            blRunning = ioctl(hSocket, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) != 0;
            if (!blRunning) {
                usleep(50 * 1000);
            }
        }
        if (hSocket >= 0) {
            close(hSocket);
        }
        return blRunning;
    }

    OsTestChild m_osTestChild;
    int m_hPeer = -1;
    bool m_blReady = false;
};

class DnsDiscoveryTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        setenv("ZVS_USEUSERSFOLDER", "0", 1);
        OsServicesStart(nullptr);
        ASSERT_NE(g_poscfg, nullptr);
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        OsUsbDeviceListResetSlots();
        s_s64DnsDiscoveryTestNow = 1000000;
        // Installed after the counter is reset, so the monitor's clock starts at 1000000.
        OsTimeSetSecondsSource(DnsDiscoveryTestNow);
        s_blArmed = true;
    }

    void TearDown() override
    {
        s_blArmed = false;
        // TearDown undoes the hooks before stopping the services.
        OsDnsSetWait(nullptr);
        OsPlatNetifSetSysfsRoot(nullptr);
        OsUsbDeviceListResetSlots();
        OsServicesStop();
        OsTestEnv::TearDown();
    }

    void SetCfg(int32_t a_lTag, const std::string &a_szValue)
    {
        // Each value lives in its own heap string for the whole test, so the pointer passed to Set
        // stays valid even as the vector grows.
        m_aszCfg.push_back(std::make_unique<std::string>(a_szValue));
        g_poscfg->Set(OS_CFGSECTION_MAIN, a_lTag, m_aszCfg.back()->c_str());
    }

    void ExpectInNamespace(const std::function<int()> &a_fn)
    {
        std::string szSysfs = PathOf("sys");
        // The callback runs in a network of its own, with the interface list read from a sysfs
        // copy under the test folder.
        int lResult = OsTestInOwnNetwork(szSysfs, [&] {
            OsPlatNetifSetSysfsRoot((szSysfs + "/class/net").c_str());
            return a_fn();
        });
        // A skip code means the host cannot give the test a namespace; any other nonzero result
        // fails, its value naming the step.
        if (lResult == OS_TEST_NETNS_SKIP) {
            GTEST_SKIP() << "no network namespace of its own, or no ip command, here";
        }
        EXPECT_EQ(lResult, 0);
    }

    static std::string NetList()
    {
        std::string szRoot = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY);
        return OsTestReadFile(szRoot + "/zqscannerservice/lists/net.list");
    }
    // Whether net.list comes to hold the text (or lose it) within 10 s.
    static bool NetListHolds(const std::string &a_szText, bool a_blHolds)
    {
        // 200 polls 50 ms apart, about 10 s.
        for (int i = 0; i < 200; ++i) {
            if ((NetList().find(a_szText) != std::string::npos) == a_blHolds) {
                return true;
            }
            usleep(50 * 1000);
        }
        return false;
    }

    // The monitor's cached entry of the instance, once a_fnWanted holds for
    // it within 10 s.
    static bool CacheHolds(COsDnsMonitor *a_posdnsmonitor, const std::function<bool(const OsUsbFind &)> &a_fnWanted)
    {
        for (int i = 0; i < 200; ++i) {
            // Each snapshot is owned here and freed every round, so every poll sees the current
            // cache.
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

private:
    std::vector<std::unique_ptr<std::string>> m_aszCfg;
};

// The peer's address, port 9100 and TXT entries whose values the arrival check expects.
OsTestMdnsScanner DnsDiscoveryTestScanner()
{
    return {"Lab scanner", "lab.local", "198.51.100.7", 9100,
            {"vid=4b", "pid=1a", "sn=SN-7", "displayname=Lab one", "mdl=Z-100", "mfg=Zed"}};
}

// The fields of the first report, a bit per wrong group.
int DnsDiscoveryTestArrival(const OsUsbFind &a_osusbfind, uint32_t a_u32Index)
{
    // Each group of fields sets its own bit, from 1 to 32, so the failing groups can be read from
    // the result.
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
    // The adapter index must be that of zvd0 in this namespace, passed in by the caller.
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
// net.list without a second arrival; once silent past the removal age it
// is reported gone and leaves net.list.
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
        // A model entry with the vid and pid the scanner's TXT record carries.
        COsDeviceList osdevicelistModels;
        OsUsbFind osusbfindModel{};
        osusbfindModel.eosusbwire = OS_USBWIRE_ETHER;
        osusbfindModel.lVid = 0x4b;
        osusbfindModel.lPid = 0x1a;
        OsUsbFieldSet(osusbfindModel.szGroup, "lab");
        osdevicelistModels.LinkCreate(&osusbfindModel);
        COsDnsMonitor osdnsmonitor(&osdevicelistModels, nullptr);
        if (!osdnsmonitor.MonitorStart("_scanner._tcp.local", DnsDiscoveryTestEvents::Callback, &events)) {
            return 3;
        }
        // The responder announces unasked, so the arrival comes without a query from the monitor.
        if (!responder.Announce()) {
            return 4;
        }
        OsUsbFind osusbfind{};
        if (!events.WaitFor(1, &osusbfind)) {
            return 5;
        }
        int lArrival = DnsDiscoveryTestArrival(osusbfind, if_nametoindex("zvd0"));
        if (lArrival != 0) {
            // 64 keeps arrival field failures apart from the step codes 1 to 12.
            return 64 | lArrival;
        }
        if (!NetListHolds("Lab scanner", true)) {
            return 6;
        }

        // Same instance with a new port and address.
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
        // Still one report: the change updated the cache and net.list without a second arrival.
        if (!NetListHolds("9200", true) || events.Count() != 1) {
            return 9;
        }

        responder.FallSilent();
        // 131 s after the last announcement, beyond the 120 s TTL the arrival carried.
        s_s64DnsDiscoveryTestNow += 131;
        // The monitor's own question wakes its loop, which finds the
        // scanner silent for too long.
        osdnsmonitor.MonitorServiceQuery(OS_DNSQUERY_MULTICAST, 1, 0);
        if (!events.WaitFor(2, &osusbfind)) {
            return 10;
        }
        // Event 2 is the departure of the same instance that arrived with event 1.
        if (osusbfind.lEvent != 2 || strcmp(osusbfind.szMdnsName, "Lab scanner._scanner._tcp.local") != 0) {
            return 11;
        }
        if (!NetListHolds("Lab scanner", false)) {
            return 12;
        }
        osdnsmonitor.MonitorStop();
        return 0;
    });
}
