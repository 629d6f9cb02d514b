// Time from MonitorStart until every one of 200 scanners that announce
// themselves (and answer questions) is reported, in a network namespace of
// the program's own on loopback, so nothing leaves the machine and no
// daemon of the host answers. Needs root for the namespace; skips with the
// reason otherwise.
//
// The peer is avahi-daemon with avahi-browse -r over a private message bus
// in the same namespace: time from the daemon's start until the browser has
// printed all 200 resolved services. Each run starts a fresh daemon, so no
// cache carries over, as each monitor starts empty.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosservices.h"
#include "os_testmdnsresponder.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"

namespace {

// Both benchmarks wait until this many distinct scanners are reported.
constexpr int kScanners = 200;
// The limit for AwaitAll and AwaitResolved alike; a run that reaches it is skipped, not timed.
constexpr int kReportWaitSeconds = 60;

// Set by main before anything else; when false, both benchmarks skip with the reason.
bool s_blOwnNetwork = false;
// Temporary folder for the bus socket and the peer's configuration files, and the services' common
// root.
std::string *s_pszRoot = nullptr;

// Counts arrivals from the monitor's callback under a mutex; a fresh one is made per iteration, so
// each count starts at zero.
class DiscoveryBenchReports {
public:
    static void Callback(OsUsbFind *a_posusbfind, void *a_pvUser)
    {
        auto *preports = static_cast<DiscoveryBenchReports *>(a_pvUser);
        std::lock_guard<std::mutex> lock(preports->m_mutex);
        // Only events with lEvent == 1 count; any other value adds nothing. The count is not per
        // scanner, so a repeated arrival counts twice.
        preports->m_lArrivals += a_posusbfind->lEvent == 1 ? 1 : 0;
        preports->m_cv.notify_all();
    }
    bool AwaitAll()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is checked again on every wake-up; true once arrivals reach 200, false
        // after 60 s.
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
    // Fails without the privilege, and main then leaves s_blOwnNetwork false.
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    // Loopback comes up down in a new namespace; its flags are read through a socket, then set
    // again with IFF_UP.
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
    // All 200 scanners are served by this one responder, which must be answering before the timed
    // loop starts.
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
    // The model record whose vid 0x4b and pid 0x1a match every scanner's TXT entries.
    osdevicelistModels.LinkCreate(&osusbfindModel);
    for (auto _ : a_state) {
        DiscoveryBenchReports reports;
        // A new monitor per iteration, so nothing it learned carries over.
        COsDnsMonitor osdnsmonitor(&osdevicelistModels, nullptr);
        auto start = std::chrono::steady_clock::now();
        // Short-circuits: if MonitorStart fails, no announcement is sent and the wait is skipped.
        bool blAll = osdnsmonitor.MonitorStart("_scanner._tcp.local", DiscoveryBenchReports::Callback, &reports) &&
                     responder.Announce() && reports.AwaitAll();
        auto end = std::chrono::steady_clock::now();
        // Stopped before the check so the monitor ends in both outcomes.
        osdnsmonitor.MonitorStop();
        if (!blAll) {
            a_state.SkipWithError("not every scanner was reported within 60 s");
            return;
        }
        a_state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    a_state.counters["scanners"] = kScanners;
}

constexpr char kAvahiDaemon[] = "/usr/sbin/avahi-daemon";
constexpr char kAvahiBrowse[] = "/usr/bin/avahi-browse";
constexpr char kDbusDaemon[] = "/usr/bin/dbus-daemon";

// A child started from an absolute path with argv, never a shell; its
// standard output is a pipe when asked for.
class DiscoveryBenchChild {
public:
    // The vector is taken by value, so data() gives writable pointers that stay valid through
    // posix_spawn. The child's only environment entry is the bus address. If pipe2 fails, the
    // child keeps the parent's standard output and m_hOutput stays -1.
    DiscoveryBenchChild(std::vector<std::string> a_vszArgv, bool a_blOutput)
    {
        std::vector<char *> vpszArgv;
        for (std::string &sz : a_vszArgv) {
            vpszArgv.push_back(sz.data());
        }
        vpszArgv.push_back(nullptr);
        std::string szBus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + *s_pszRoot + "/bus";
        std::vector<char *> vpszEnv = {szBus.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int ahPipe[2] = {-1, -1};
        if (a_blOutput && pipe2(ahPipe, O_CLOEXEC) == 0) {
            // dup2 onto descriptor 1 gives the child a copy without O_CLOEXEC, while both pipe
            // ends themselves close on exec.
            posix_spawn_file_actions_adddup2(&actions, ahPipe[1], STDOUT_FILENO);
        }
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&m_pid, vpszArgv[0], &actions, nullptr, vpszArgv.data(), vpszEnv.data()) != 0) {
            // On failure the pid is -1, so IsRunning reports false and the destructor kills
            // nothing.
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (ahPipe[1] >= 0) {
            // The parent closes its write end so that a read sees end of file once the child
            // exits.
            close(ahPipe[1]);
        }
        m_hOutput = ahPipe[0];
    }
    // SIGTERM, then SIGKILL after 5 s.
    ~DiscoveryBenchChild()
    {
        // The pipe is closed before the child is signalled.
        if (m_hOutput >= 0) {
            close(m_hOutput);
        }
        if (m_pid <= 0) {
            return;
        }
        kill(m_pid, SIGTERM);
        // 500 checks 10 ms apart make the 5 s grace period.
        for (int i = 0; i < 500; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                return;
            }
            usleep(10 * 1000);
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    DiscoveryBenchChild(const DiscoveryBenchChild &) = delete;
    DiscoveryBenchChild &operator=(const DiscoveryBenchChild &) = delete;

    // Reflects only whether the spawn succeeded, not whether the child has since exited.
    bool IsRunning() const { return m_pid > 0; }
    // Reads resolved-service lines ("=;if;proto;name;...") until a_lCount
    // different names came; false at the end of the output or after 60 s.
    bool AwaitResolved(size_t a_sizetCount)
    {
        // A set, so a name printed more than once counts once.
        std::set<std::string> setszName;
        std::string szPending;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReportWaitSeconds);
        while (setszName.size() < a_sizetCount && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{m_hOutput, POLLIN, 0};
            // The 100 ms poll lets the deadline be checked even when the child prints nothing.
            if (poll(&pfd, 1, 100) != 1) {
                continue;
            }
            char ach[4096];
            ssize_t sizetRead = read(m_hOutput, ach, sizeof(ach));
            // End of file or a read error ends the wait with false.
            if (sizetRead <= 0) {
                return false;
            }
            szPending.append(ach, static_cast<size_t>(sizetRead));
            // Only whole lines are handled; a partial last line stays in szPending until its
            // newline arrives.
            for (size_t sizetEnd = szPending.find('\n'); sizetEnd != std::string::npos; sizetEnd = szPending.find('\n')) {
                std::string szLine = szPending.substr(0, sizetEnd);
                szPending.erase(0, sizetEnd + 1);
                if (szLine.compare(0, 2, "=;") == 0) {
                    // Example: for "=;lo;IPv4;Scanner 5;..." find(';', 2) is 4 and the next ';' is
                    // at 9, so the name starts at 10 and runs to the following ';'.
                    size_t sizetName = szLine.find(';', szLine.find(';', 2) + 1) + 1;
                    setszName.insert(szLine.substr(sizetName, szLine.find(';', sizetName) - sizetName));
                }
            }
        }
        return setszName.size() >= a_sizetCount;
    }

private:
    pid_t m_pid = -1;
    int m_hOutput = -1;
};

// Writes a file directly under the temporary root.
void DiscoveryBenchWrite(const std::string &a_szName, const std::string &a_szText)
{
    std::ofstream(*s_pszRoot + "/" + a_szName) << a_szText;
}

// The bus and daemon settings: the bus lets everyone talk; the daemon
// publishes nothing of its own and does not limit its rate.
void DiscoveryBenchPeerConfig()
{
    // The bus listens on the socket "bus" in the root, the same path each child's environment
    // names, and lets any user connect, own names and send.
    DiscoveryBenchWrite("bus.conf", "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                    "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                    "<busconfig><type>system</type><listen>unix:path=" +
                                        *s_pszRoot +
                                        "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                                        "<allow receive_sender=\"*\"/></policy></busconfig>\n");
    // IPv4 only, no wide-area lookups, nothing published by the daemon itself, and no rate limit
    // on its traffic.
    DiscoveryBenchWrite("avahi.conf", "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\nratelimit-interval-usec=0\n"
                                      "[wide-area]\nenable-wide-area=no\n[publish]\ndisable-publishing=yes\n");
}

void BM_AvahiDiscovery(benchmark::State &a_state)
{
    if (!s_blOwnNetwork) {
        a_state.SkipWithError("no network namespace of its own here (unshare(CLONE_NEWNET) needs root)");
        return;
    }
    // Each program must exist and be executable, or the benchmark skips with the packages' names.
    if (access(kAvahiDaemon, X_OK) != 0 || access(kAvahiBrowse, X_OK) != 0 || access(kDbusDaemon, X_OK) != 0) {
        a_state.SkipWithError("avahi-daemon, avahi-browse (avahi-daemon, avahi-utils) or dbus-daemon not installed");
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
    DiscoveryBenchPeerConfig();
    // One bus for all iterations; it ends when this function returns.
    DiscoveryBenchChild bus({kDbusDaemon, "--nofork", "--config-file=" + *s_pszRoot + "/bus.conf"}, false);
    // Waits up to 100 * 10 ms = 1 s for the bus socket to appear, then goes on either way; a dead
    // bus fails the IsRunning check below.
    for (int i = 0; i < 100 && access((*s_pszRoot + "/bus").c_str(), F_OK) != 0; ++i) {
        usleep(10 * 1000);
    }
    // The daemon's runtime folder; an error such as an existing folder is ignored.
    mkdir("/run/avahi-daemon", 0755);
    for (auto _ : a_state) {
        // The clock starts before the daemon is spawned, so its start-up is part of the time.
        auto start = std::chrono::steady_clock::now();
        // The daemon and the browser live for one iteration: their destructors stop the browser
        // first, then the daemon, so each run starts a fresh daemon.
        DiscoveryBenchChild daemon({kAvahiDaemon, "-f", *s_pszRoot + "/avahi.conf", "--no-drop-root", "--no-chroot",
                                    "--no-rlimits", "--no-proc-title"},
                                   false);
        DiscoveryBenchChild browse({kAvahiBrowse, "-p", "-r", "-f", "_scanner._tcp"}, true);
        // The announcement goes out only after all three children were spawned.
        bool blAll = bus.IsRunning() && daemon.IsRunning() && browse.IsRunning() && responder.Announce() &&
                     browse.AwaitResolved(kScanners);
        auto end = std::chrono::steady_clock::now();
        if (!blAll) {
            a_state.SkipWithError("avahi-browse did not print every scanner within 60 s");
            return;
        }
        a_state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    a_state.counters["scanners"] = kScanners;
}

} // namespace

// Manual time from the iteration's own clock, over five fixed iterations.
BENCHMARK(BM_OursDiscovery)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvahiDiscovery)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // First, before the services or the benchmark library can start threads.
    s_blOwnNetwork = DiscoveryBenchOwnNetwork();
    char szRoot[] = "/tmp/zvsdiscoverybench.XXXXXX";
    if (mkdtemp(szRoot) == nullptr) {
        return 1;
    }
    // Set before OsServicesStart so the services start with it.
    setenv("ZVS_USEUSERSFOLDER", "0", 1);
    OsServicesStart(nullptr);
    if (g_poscfg == nullptr) {
        return 1;
    }
    s_pszRoot = new std::string(szRoot);
    // The services' common root is the temporary folder.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, s_pszRoot->c_str());
    s_blArmed = true;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    OsServicesStop();
    std::error_code ec;
    // The error code keeps a failed removal from throwing.
    std::filesystem::remove_all(szRoot, ec);
    return 0;
}
