// A panel-button press through the whole stack, from the scanner to the
// client's callback: the tests' scanner peer on 127.0.0.1 (plain HTTP)
// answers the event channel's long poll with the press, the channel writes
// the model's events file as the service does, and a mode-3 client on the
// new pnp list reads the line and calls back with the button document. The
// floor is the same line written the same way (beside the file, renamed
// over it) to the same file, seen by an inotify watch that reads it back.
// Each iteration is one press; the program prints the median latency of
// both and the pauses the stack takes on purpose.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_netscanner.h"
#include "bench_ratioreporter.h"
#include "bench_sandbox.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosservices.h"
#include "os_testhttpscanner.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitoronline.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpurl.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

constexpr int kBenchStackPresses = 30;
constexpr auto kBenchStackPatience = std::chrono::seconds(10);
// The folder monitor's pause after a change, so that a burst of writes
// settles before the folder is compared (os_cosfilemon.cpp).
constexpr double kBenchStackSettleMs = 100;
// Pressed buttons are not configured, so that no program starts.
constexpr int kBenchStackFirstButton = 100;

using BenchClock = std::chrono::steady_clock;

std::atomic<uint16_t> s_u16Port{0};
std::vector<double> s_adStackMs;
std::vector<double> s_adFloorMs;

uint16_t BenchStackPort(const char *)
{
    return s_u16Port.load();
}

EOSSTS BenchStackNoProcess(const char *, uint8_t, uint64_t *, uint32_t, const char *)
{
    return OS_STS_FAIL;
}

double BenchStackMedian(std::vector<double> a_ad)
{
    if (a_ad.empty()) {
        return 0;
    }
    std::sort(a_ad.begin(), a_ad.end());
    return a_ad[a_ad.size() / 2];
}

// Bounded: signals once a text holding the awaited part came.
class BenchStackArrival {
public:
    void Expect(const std::string &a_szPart)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_szPart = a_szPart;
        m_blCame = false;
    }
    void Offer(const std::string &a_szText)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_szPart.empty() && a_szText.find(m_szPart) != std::string::npos) {
            m_blCame = true;
            m_cv.notify_all();
        }
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kBenchStackPatience, [this] { return m_blCame; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_szPart;
    bool m_blCame = false;
};

int BenchStackDocument(const char *a_szCallback, void *a_pvArrival)
{
    static_cast<BenchStackArrival *>(a_pvArrival)->Offer(a_szCallback);
    return 0;
}

std::string s_szCommon;

// The services in a sandbox as the scanner service would have left them
// for one network scanner on loopback: on line, the model's pnp list and
// a buttons file. The test switch lets this one process be the service
// for the channel and the client alike.
class BenchStackServices {
public:
    BenchStackServices() : m_szRoot(BenchSandbox())
    {
        setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
        // The configuration keeps the text, which must outlive every reader.
        s_szCommon = m_szRoot + "/common";
        BenchNetServicesStart(m_szRoot, s_szCommon, "m1");
        m_szService = s_szCommon + "/zqscannerservice";
        std::filesystem::create_directories(m_szService + "/lists");
        std::filesystem::create_directories(m_szService + "/filters");
        m_ponline = std::make_unique<COsMonitorOnline>(OS_MONITORMODE_MONITOR);
        m_ponline->SetOnline();
        std::ofstream(m_szService + "/lists/m1.pnp.list") << BenchNetPnpList("m1");
        std::ofstream(m_szService + "/filters/m1.buttons")
            << "<ocpbuttons><button><buttonnumber>3</buttonnumber><text>Scan</text></button></ocpbuttons>";
        chmod((m_szService + "/filters/m1.buttons").c_str(), 0644);
    }
    ~BenchStackServices()
    {
        m_ponline.reset();
        OsServicesStop();
        unsetenv("ZVS_VUXTSTASZQSCANNERSERVICE");
        std::filesystem::remove_all(m_szRoot);
    }
    BenchStackServices(const BenchStackServices &) = delete;
    BenchStackServices &operator=(const BenchStackServices &) = delete;

private:
    std::string m_szRoot;
    std::string m_szService;
    std::unique_ptr<COsMonitorOnline> m_ponline;
};

std::string BenchStackButton(int a_lPress)
{
    return std::to_string(kBenchStackFirstButton + a_lPress);
}

void BM_StackPressToCallback(benchmark::State &a_state)
{
    BenchStackServices services;
    OsTestHttpScanner scanner;
    OsTestHttpScannerNet net(scanner);
    s_u16Port = net.Port();
    g_pfnOsUsbHttpPort = BenchStackPort;
    OsUsbPolicySetFindProcess(BenchStackNoProcess);
    BenchStackArrival arrival;
    auto pclient = std::make_unique<COsMonitor>(OS_MONITORMODE_CLIENT, nullptr, "bench", BenchStackDocument, &arrival,
                                                false, nullptr, 0, true, false);
    char szPcid[64] = {};
    auto pchannel = std::make_unique<COsUsbHttp>(-1, nullptr, nullptr, true, szPcid, sizeof(szPcid));
    pchannel->MonitorUserChanged("true", "", "bench");
    arrival.Expect("<event>monitoring</event>");
    if (!pclient->MonitorStart(false) || !pchannel->MonitorStart(nullptr) ||
        !scanner.WaitCount(OsTestHttpEndpoint::Poll, 1, 10000) || !arrival.Wait()) {
        a_state.SkipWithError("the channel did not poll or the client did not hear it");
    }
    int lPress = 0;
    for (auto _ : a_state) {
        if (a_state.error_occurred()) {
            break;
        }
        std::string szButton = BenchStackButton(lPress++);
        arrival.Expect("<button>" + szButton + "</button>");
        auto tpStart = BenchClock::now();
        scanner.PushEvent(szButton);
        if (!arrival.Wait()) {
            a_state.SkipWithError("a press did not reach the client");
            break;
        }
        std::chrono::duration<double> duration = BenchClock::now() - tpStart;
        a_state.SetIterationTime(duration.count());
        s_adStackMs.push_back(duration.count() * 1000);
    }
    a_state.counters["median_ms"] = BenchStackMedian(s_adStackMs);
    a_state.counters["settle_pause_ms"] = kBenchStackSettleMs;
    pclient->MonitorStop();
    pchannel->MonitorStop(true);
    pchannel.reset();
    pclient.reset();
    g_pfnOsUsbHttpPort = nullptr;
    OsUsbPolicySetFindProcess(nullptr);
    if (scanner.ViolationCount() != 0) {
        a_state.SkipWithError(scanner.Violations().front().c_str());
    }
}

// The watch's thread reads the file back on every rename into the folder.
class BenchInotifyWatch {
public:
    BenchInotifyWatch(const std::string &a_szFolder, const std::string &a_szFile, BenchStackArrival &a_arrival)
        : m_szFile(a_szFile), m_arrival(a_arrival)
    {
        m_hInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_hInotify >= 0 && inotify_add_watch(m_hInotify, a_szFolder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) >= 0) {
            m_thread = std::thread([this] { Run(); });
        }
    }
    ~BenchInotifyWatch()
    {
        m_blStop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_hInotify >= 0) {
            close(m_hInotify);
        }
    }
    BenchInotifyWatch(const BenchInotifyWatch &) = delete;
    BenchInotifyWatch &operator=(const BenchInotifyWatch &) = delete;

    bool Ready() const
    {
        return m_thread.joinable();
    }

private:
    void Run()
    {
        alignas(inotify_event) char achEvents[4096];
        while (!m_blStop.load()) {
            pollfd pollfdWatch = {m_hInotify, POLLIN, 0};
            if (poll(&pollfdWatch, 1, 50) <= 0) {
                continue;
            }
            while (read(m_hInotify, achEvents, sizeof(achEvents)) > 0) {
            }
            std::ifstream in(m_szFile);
            std::string szText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            m_arrival.Offer(szText);
        }
    }

    std::string m_szFile;
    BenchStackArrival &m_arrival;
    int m_hInotify = -1;
    std::atomic<bool> m_blStop{false};
    std::thread m_thread;
};

void BM_InotifyFloor(benchmark::State &a_state)
{
    char szFolder[] = "/tmp/zvsbenchfloor.XXXXXX";
    std::string szDir = mkdtemp(szFolder);
    const std::string szFile = szDir + "/m1.events";
    BenchStackArrival arrival;
    {
        BenchInotifyWatch watch(szDir, szFile, arrival);
        if (!watch.Ready()) {
            a_state.SkipWithError("no inotify watch");
        }
        int lPress = 0;
        for (auto _ : a_state) {
            if (a_state.error_occurred()) {
                break;
            }
            std::string szButton = BenchStackButton(lPress++);
            std::string szLine = "{\"timestamp\":\"1700000000\",\"username\":\"bench\",\"EventSeqNum\":\"" +
                                 std::to_string(lPress) + "\",\"Event\":\"" + szButton + "\"}";
            arrival.Expect("\"Event\":\"" + szButton + "\"");
            auto tpStart = BenchClock::now();
            std::ofstream(szDir + "/.m1.events.new") << szLine;
            std::filesystem::rename(szDir + "/.m1.events.new", szFile);
            if (!arrival.Wait()) {
                a_state.SkipWithError("the watch did not read the line back");
                break;
            }
            std::chrono::duration<double> duration = BenchClock::now() - tpStart;
            a_state.SetIterationTime(duration.count());
            s_adFloorMs.push_back(duration.count() * 1000);
        }
    }
    a_state.counters["median_ms"] = BenchStackMedian(s_adFloorMs);
    std::filesystem::remove_all(szDir);
}

BENCHMARK(BM_StackPressToCallback)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kBenchStackPresses);
BENCHMARK(BM_InotifyFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kBenchStackPresses);

} // namespace

int main(int a_argc, char **a_argv)
{
    benchmark::Initialize(&a_argc, a_argv);
    BenchRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double dStack = BenchStackMedian(s_adStackMs);
    double dFloor = BenchStackMedian(s_adFloorMs);
    if (dStack > 0 && dFloor > 0) {
        printf("median press to callback: stack %.2f ms, inotify floor %.2f ms; of the stack's, %.0f ms is the folder "
               "monitor's settle pause after a change, %.2f ms the rest\n",
               dStack, dFloor, kBenchStackSettleMs, dStack - kBenchStackSettleMs);
    }
    benchmark::Shutdown();
    return 0;
}
