// Time from MonitorStart until every one of 200 scanners that announce
// themselves (and answer questions) is reported, in a network namespace of
// the program's own on loopback, so nothing leaves the machine and no
// daemon of the host answers. Needs root for the namespace; skips with the
// reason otherwise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosservices.h"
#include "os_testmdnsresponder.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"

namespace {

constexpr int kScanners = 200;
constexpr int kReportWaitSeconds = 60;

bool s_blOwnNetwork = false;
std::string *s_pszRoot = nullptr;

class DiscoveryBenchReports {
public:
    static void Callback(OsUsbFind *a_posusbfind, void *a_pvUser)
    {
        auto *preports = static_cast<DiscoveryBenchReports *>(a_pvUser);
        std::lock_guard<std::mutex> lock(preports->m_mutex);
        preports->m_lArrivals += a_posusbfind->lEvent == 1 ? 1 : 0;
        preports->m_cv.notify_all();
    }
    bool AwaitAll()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(kReportWaitSeconds),
                             [this] { return m_lArrivals >= kScanners; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_lArrivals = 0;
};

// Before any thread: unshare moves only the calling thread.
bool DiscoveryBenchOwnNetwork()
{
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    int hSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    bool blUp = hSocket >= 0 && ioctl(hSocket, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    blUp = blUp && ioctl(hSocket, SIOCSIFFLAGS, &ifr) == 0;
    if (hSocket >= 0) {
        close(hSocket);
    }
    return blUp;
}

OsTestMdnsScanner DiscoveryBenchScanner(int a_lIndex)
{
    std::string szNumber = std::to_string(a_lIndex);
    std::string szAddress =
        a_lIndex < 100 ? "198.51.100." + std::to_string(a_lIndex + 1) : "203.0.113." + std::to_string(a_lIndex - 99);
    return {"Scanner " + szNumber, "scanner-" + szNumber + ".local", szAddress, 9100,
            {"vid=4b", "pid=1a", "sn=SN-" + szNumber}};
}

void BM_OursDiscovery(benchmark::State &a_state)
{
    if (!s_blOwnNetwork) {
        a_state.SkipWithError("no network namespace of its own here (unshare(CLONE_NEWNET) needs root)");
        return;
    }
    OsTestMdnsResponder responder("127.0.0.1");
    for (int l = 0; l < kScanners; ++l) {
        responder.Serve(DiscoveryBenchScanner(l));
    }
    if (!responder.IsReady() || !responder.StartAnswering()) {
        a_state.SkipWithError("the scanners' socket on 5353 could not be made");
        return;
    }
    // Reported scanners of a known model go to net.list, as in the service.
    COsDeviceList osdevicelistModels;
    OsUsbFind osusbfindModel{};
    osusbfindModel.eosusbwire = OS_USBWIRE_ETHER;
    osusbfindModel.lVid = 0x4b;
    osusbfindModel.lPid = 0x1a;
    OsUsbFieldSet(osusbfindModel.szGroup, "bench");
    osdevicelistModels.LinkCreate(&osusbfindModel);
    for (auto _ : a_state) {
        DiscoveryBenchReports reports;
        COsDnsMonitor osdnsmonitor(&osdevicelistModels, nullptr);
        auto start = std::chrono::steady_clock::now();
        bool blAll = osdnsmonitor.MonitorStart("_scanner._tcp.local", DiscoveryBenchReports::Callback, &reports) &&
                     responder.Announce() && reports.AwaitAll();
        auto end = std::chrono::steady_clock::now();
        osdnsmonitor.MonitorStop();
        if (!blAll) {
            a_state.SkipWithError("not every scanner was reported within 60 s");
            return;
        }
        a_state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    a_state.counters["scanners"] = kScanners;
}

} // namespace

BENCHMARK(BM_OursDiscovery)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    s_blOwnNetwork = DiscoveryBenchOwnNetwork();
    char szRoot[] = "/tmp/zvsdiscoverybench.XXXXXX";
    if (mkdtemp(szRoot) == nullptr) {
        return 1;
    }
    setenv("ZVS_USEUSERSFOLDER", "0", 1);
    OsServicesStart(nullptr);
    if (g_poscfg == nullptr) {
        return 1;
    }
    s_pszRoot = new std::string(szRoot);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, s_pszRoot->c_str());
    s_blArmed = true;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    OsServicesStop();
    std::error_code ec;
    std::filesystem::remove_all(szRoot, ec);
    return 0;
}
