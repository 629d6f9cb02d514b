// How long a change takes to reach the user: a write to a watched file until
// its callback runs, for the file monitor and for a bare inotify loop on the
// same folder that wakes a waiter. The monitor pauses 100 ms after a change
// on purpose, so that a burst settles before it compares; the difference
// above that pause is its own cost (two threads, the event list, the stamp).
// The folder monitor over 20,000 files and one of 256 MiB: the start, which
// reads every file once, and a change of one small file, which reads only
// the files whose stamp moved.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "bench_sandbox.h"
#include "os_cosfile.h"
#include "os_cosservices.h"

namespace {

struct BenchMonWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t u64Calls = 0;

    void Signal()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++u64Calls;
        }
        cv.notify_all();
    }
    void WaitBeyond(uint64_t a_u64Calls)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return u64Calls > a_u64Calls; });
    }
    uint64_t Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return u64Calls;
    }
};

// Every folder the services use lies in a private temporary tree.
std::string BenchMonSandbox()
{
    std::string szRoot = BenchSandbox();
    std::filesystem::create_directories(szRoot + "/watched");
    return szRoot;
}

// One write, without truncating: one notification per change.
void BenchMonWrite(const std::string &a_szPath, int64_t a_s64Value)
{
    std::string szValue = std::to_string(a_s64Value);
    int lFd = open(a_szPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lFd >= 0) {
        (void)!write(lFd, szValue.data(), szValue.size());
        close(lFd);
    }
}

constexpr int kBenchMonFiles = 20000;
constexpr off_t kBenchMonLargeBytes = off_t{256} << 20;

// A folder of kBenchMonFiles small files and one large sparse one, written
// an hour ago, as files are that a monitor finds when it starts.
std::string BenchMonFolder(const std::string &a_szRoot)
{
    const std::string szFolder = a_szRoot + "/watched";
    const timespec atimespec[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    for (int l = 0; l <= kBenchMonFiles; ++l) {
        std::string szPath = szFolder + "/f" + std::to_string(l) + ".events";
        BenchMonWrite(szPath, l);
        if (l == kBenchMonFiles && truncate(szPath.c_str(), kBenchMonLargeBytes) != 0) {
            break;
        }
        utimensat(AT_FDCWD, szPath.c_str(), atimespec, 0);
    }
    return szFolder;
}

EOSSTS BenchMonCallback(COsFile *a_posfile)
{
    uint8_t blInitial = 0;
    void *pvUser = nullptr;
    a_posfile->MonitorGet(&blInitial, nullptr, 0, nullptr, nullptr, &pvUser);
    if (blInitial == 0) {
        static_cast<BenchMonWaiter *>(pvUser)->Signal();
    }
    return OS_STS_SUCCESS;
}

void BM_FileMonitor(benchmark::State &a_state)
{
    std::string szRoot = BenchMonSandbox();
    OsServicesStart(nullptr);
    const std::string szFile = szRoot + "/watched/pnp.list";
    BenchMonWrite(szFile, 0);
    BenchMonWaiter waiter;
    {
        COsFile osfile;
        osfile.MonitorFile("bench", szFile.c_str(), BenchMonCallback, &waiter);
        int64_t s64Value = 1;
        for (auto _ : a_state) {
            uint64_t u64Calls = waiter.Calls();
            BenchMonWrite(szFile, s64Value++);
            waiter.WaitBeyond(u64Calls);
        }
        osfile.MonitorStop();
    }
    OsServicesStop();
    std::filesystem::remove_all(szRoot);
}

void BM_FolderMonitorStart(benchmark::State &a_state)
{
    std::string szRoot = BenchMonSandbox();
    OsServicesStart(nullptr);
    const std::string szFolder = BenchMonFolder(szRoot);
    for (auto _ : a_state) {
        COsFile osfile;
        osfile.MonitorFolder("bench", szFolder.c_str(), "*.events", nullptr, nullptr);
        a_state.PauseTiming();
        osfile.MonitorStop();
        a_state.ResumeTiming();
    }
    OsServicesStop();
    std::filesystem::remove_all(szRoot);
}

void BM_FolderMonitorChange(benchmark::State &a_state)
{
    std::string szRoot = BenchMonSandbox();
    OsServicesStart(nullptr);
    const std::string szFolder = BenchMonFolder(szRoot);
    BenchMonWaiter waiter;
    {
        COsFile osfile;
        osfile.MonitorFolder("bench", szFolder.c_str(), "*.events", BenchMonCallback, &waiter);
        int64_t s64Value = kBenchMonFiles;
        for (auto _ : a_state) {
            uint64_t u64Calls = waiter.Calls();
            BenchMonWrite(szFolder + "/f7.events", s64Value++);
            waiter.WaitBeyond(u64Calls);
        }
        osfile.MonitorStop();
    }
    OsServicesStop();
    std::filesystem::remove_all(szRoot);
}

// The floor: one thread blocked on an inotify descriptor for the folder,
// waking the waiter at the first event of each write.
void BM_BareInotify(benchmark::State &a_state)
{
    std::string szRoot = BenchMonSandbox();
    const std::string szFile = szRoot + "/watched/pnp.list";
    BenchMonWrite(szFile, 0);
    int hFd = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(hFd, (szRoot + "/watched").c_str(), IN_CLOSE_WRITE);
    BenchMonWaiter waiter;
    std::atomic<bool> blRun{true};
    std::thread threadWatch([&] {
        alignas(inotify_event) char achBuffer[4096];
        while (blRun.load()) {
            pollfd pfd{hFd, POLLIN, 0};
            if (poll(&pfd, 1, 100) > 0 && read(hFd, achBuffer, sizeof(achBuffer)) > 0) {
                waiter.Signal();
            }
        }
    });
    int64_t s64Value = 1;
    for (auto _ : a_state) {
        uint64_t u64Calls = waiter.Calls();
        BenchMonWrite(szFile, s64Value++);
        waiter.WaitBeyond(u64Calls);
    }
    blRun = false;
    threadWatch.join();
    close(hFd);
    std::filesystem::remove_all(szRoot);
}

} // namespace

BENCHMARK(BM_FileMonitor)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareInotify)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FolderMonitorStart)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderMonitorChange)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
