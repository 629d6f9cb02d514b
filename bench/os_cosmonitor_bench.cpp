// How fast scanners the service lists reach a client: 200 scanners arrive
// one after the other, each rewriting the model's pnp list through the
// service's list writer, until a client's device monitor (mode 3, new pnp
// list) has handed all 200 "connected" documents to its callback. The floor
// is a bare inotify loop on the same folder that reads the rewritten list
// at each event. The monitor's deliberate pause: its file monitor waits
// 100 ms after a change so that a burst of writes settles before it
// compares; what lies above that pause is its own cost (the watcher
// threads, the list's poll and the document).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

#include "bench_ratioreporter.h"
#include "bench_sandbox.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosservices.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosmonitor.h"

namespace {

constexpr int kBenchMonitorScanners = 200;
constexpr auto kBenchMonitorPatience = std::chrono::seconds(30);

struct BenchMonitorHeard {
    std::mutex mutex;
    std::condition_variable cv;
    int lHeard = 0;

    void Add()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++lHeard;
        }
        cv.notify_all();
    }
    bool WaitFor(int a_lHeard)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kBenchMonitorPatience, [&] { return lHeard >= a_lHeard; });
    }
};

int BenchMonitorDocument(const char *a_szCallback, void *a_pvUser)
{
    if (strstr(a_szCallback, "<event>connected</event>") != nullptr) {
        static_cast<BenchMonitorHeard *>(a_pvUser)->Add();
    }
    return 0;
}

// The services in a sandbox, with the service's folders and the model's
// name configured, and the service's marker held by this process.
class BenchMonitorServices {
public:
    BenchMonitorServices() : m_szRoot(BenchSandbox())
    {
        setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
        OsServicesStart(nullptr);
        m_szCommon = m_szRoot + "/common";
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, m_szCommon.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL, "zq1");
        std::filesystem::create_directories(Lists());
        m_osfileOnline.Open((Lists() + "/online").c_str(), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE,
                            OS_FILESHARE_READWRITE);
        m_osfileOnline.Lock(0, 1, 0, "online", 0);
        s_blArmed = true;
    }
    ~BenchMonitorServices()
    {
        s_blArmed = false;
        m_osfileOnline.Close();
        OsServicesStop();
        std::filesystem::remove_all(m_szRoot);
    }
    BenchMonitorServices(const BenchMonitorServices &) = delete;
    BenchMonitorServices &operator=(const BenchMonitorServices &) = delete;

    std::string Lists() const { return m_szCommon + "/zqscannerservice/lists"; }

private:
    std::string m_szRoot;
    std::string m_szCommon;
    COsFile m_osfileOnline;
};

// Scanner a_l arrives: the service's list of the model now names it.
void BenchMonitorArrive(int a_l)
{
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = 0x4d1;
    osusbfind.lPid = 0x2b;
    osusbfind.blPresent = 1;
    snprintf(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), "SN%04d", a_l);
    OsUsbFieldSet(osusbfind.szModelName, "zq1");
    OsUsbFieldSet(osusbfind.szGroup, "models");
    OsUsbFieldSet(osusbfind.szDeviceType, "adf");
    OsUsbFieldSet(osusbfind.szFolder, "zq1");
    COsDeviceList osdevicelist;
    osdevicelist.LinkCreate(&osusbfind);
    COsDeviceList::UpdateFile("zq1.pnp.list", &osdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__,
                              __LINE__);
}

void BM_MonitorClientArrivals(benchmark::State &a_state)
{
    BenchMonitorServices services;
    BenchMonitorHeard heard;
    COsMonitor osmonitor(OS_MONITORMODE_CLIENT, nullptr, "bench", BenchMonitorDocument, &heard, false, nullptr, 0,
                         true, false);
    osmonitor.FilterAdd("<devicelist><device><zqscannerservice>true</zqscannerservice><group>models</group>"
                        "<devicetype>adf</devicetype><usb><vid>4d1</vid><pid>2b</pid></usb></device></devicelist>");
    if (!osmonitor.MonitorStart(false)) {
        a_state.SkipWithError("the client's monitor did not start");
        return;
    }
    int lArrived = 0;
    for (auto _ : a_state) {
        for (int l = 0; l < kBenchMonitorScanners; ++l) {
            BenchMonitorArrive(lArrived++);
            if (!heard.WaitFor(lArrived)) {
                a_state.SkipWithError("an arrival was not heard");
                break;
            }
        }
    }
    osmonitor.MonitorStop();
}

// The floor: one thread blocked on inotify for the lists folder reads the
// model's list each time it is replaced.
void BM_BareInotifyArrivals(benchmark::State &a_state)
{
    BenchMonitorServices services;
    BenchMonitorHeard heard;
    const std::string szList = services.Lists() + "/zq1.pnp.list";
    int hFd = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(hFd, services.Lists().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    std::atomic<bool> blRun{true};
    std::thread threadWatch([&] {
        alignas(inotify_event) char achBuffer[4096];
        while (blRun.load()) {
            pollfd pfd{hFd, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0 || read(hFd, achBuffer, sizeof(achBuffer)) <= 0) {
                continue;
            }
            std::ifstream in(szList);
            std::string szText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (szText.find("<serialnumber>") != std::string::npos) {
                heard.Add();
            }
        }
    });
    int lArrived = 0;
    for (auto _ : a_state) {
        for (int l = 0; l < kBenchMonitorScanners; ++l) {
            BenchMonitorArrive(lArrived++);
            if (!heard.WaitFor(lArrived)) {
                a_state.SkipWithError("an arrival was not seen");
                break;
            }
        }
    }
    blRun = false;
    threadWatch.join();
    close(hFd);
}

BENCHMARK(BM_MonitorClientArrivals)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareInotifyArrivals)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int a_argc, char **a_argv)
{
    benchmark::Initialize(&a_argc, a_argv);
    BenchRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double dMonitor = reporter.Time("BM_MonitorClientArrivals");
    double dFloor = reporter.Time("BM_BareInotifyArrivals");
    if (dMonitor > 0 && dFloor > 0) {
        printf("%d arrivals: monitor %.1f ms per arrival (its settle pause 100 ms), bare inotify %.3f ms, "
               "monitor above its pause %.1f ms\n",
               kBenchMonitorScanners, dMonitor / kBenchMonitorScanners, dFloor / kBenchMonitorScanners,
               dMonitor / kBenchMonitorScanners - 100.0);
    }
    return 0;
}
