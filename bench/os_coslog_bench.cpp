// Lines per second into a log file, four ways in one program:
//  - COsLog::Message, which opens, appends, writes and closes the file for
//    every line so that the file is complete at any moment;
//  - the floor: a bare loop of the same POSIX calls with a line of the same
//    shape, its time read and formatted by snprintf;
//  - the locked floor: the same, with one std::mutex held around the
//    open-write-close;
//  - spdlog's file sink, a buffered logger, as the peer.
// Lines are written at an information level, which forces nothing to disk.
// Each runs on 1, 4 and 8 threads, repeated with the runs interleaved, and
// the program ends with the log's median time per line over the floor's.
#include <benchmark/benchmark.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "os_coslog.h"
#include "threadinfo.h"

namespace {

int RemoveEntry(const char *a_szPath, const struct stat *, int, struct FTW *)
{
    return remove(a_szPath);
}

// A folder of its own for each benchmark run, removed afterwards.
class BenchFolder {
public:
    BenchFolder()
    {
        const char *pszBase = getenv("TMPDIR");
        std::string szTemplate = std::string(pszBase && *pszBase ? pszBase : "/tmp") + "/zvslogbench.XXXXXX";
        m_szDir.assign(szTemplate);
        if (mkdtemp(m_szDir.data()) == nullptr) {
            m_szDir.clear();
        }
    }
    ~BenchFolder()
    {
        if (!m_szDir.empty()) {
            nftw(m_szDir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    BenchFolder(const BenchFolder &) = delete;
    BenchFolder &operator=(const BenchFolder &) = delete;
    std::string Path(const char *a_szName) const { return m_szDir + "/" + a_szName; }
    bool Ok() const { return !m_szDir.empty(); }

private:
    std::string m_szDir;
};

constexpr const char *SZ_TEXT = "DownloadRun: chunk %d of %d sent, status %s";

// Made before and removed after each run, whatever its thread count.
std::unique_ptr<BenchFolder> s_posfolder;
std::unique_ptr<COsLog> s_poslog;
std::shared_ptr<spdlog::logger> s_pspdlogger;

void SetUpFolder(const benchmark::State &)
{
    s_posfolder = std::make_unique<BenchFolder>();
}

void SetUpLog(const benchmark::State &a_state)
{
    SetUpFolder(a_state);
    s_poslog = std::make_unique<COsLog>("bench", s_posfolder->Path("bench.log").c_str(), 0, nullptr);
}

void SetUpSpdlog(const benchmark::State &a_state)
{
    SetUpFolder(a_state);
    s_pspdlogger = spdlog::basic_logger_mt("bench", s_posfolder->Path("spdlog.log"), true);
}

void TearDown(const benchmark::State &)
{
    if (s_pspdlogger != nullptr) {
        s_pspdlogger->flush();
        spdlog::drop("bench");
        s_pspdlogger.reset();
    }
    s_poslog.reset();
    OsLogTerminateStatic();
    s_posfolder.reset();
}

void BM_COsLogMessage(benchmark::State &a_state)
{
    int lChunk = 0;
    for (auto _ : a_state) {
        s_poslog->Message(__FILE__, __LINE__, OS_LOGLEVEL_INFO, SZ_TEXT, ++lChunk, 1000, "ok");
    }
    a_state.SetItemsProcessed(a_state.iterations());
}

std::mutex s_mutexFloor;

int FormatLine(char *a_szLine, size_t a_sizetLine, int a_lChunk, unsigned long long a_u64Thread)
{
    struct timespec timespecNow;
    clock_gettime(CLOCK_REALTIME, &timespecNow);
    struct tm tmNow;
    localtime_r(&timespecNow.tv_sec, &tmNow);
    return snprintf(a_szLine, a_sizetLine,
                    "%.5d %.2d%.2d%.2d%.3d%.3d %-32.32s %5d %5d T%04llu S%d V%c "
                    "DownloadRun: chunk %d of %d sent, status %s\r\n",
                    a_lChunk, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec,
                    static_cast<int>(timespecNow.tv_nsec / 1000000),
                    static_cast<int>(timespecNow.tv_nsec / 1000 % 1000), "os_coslog_bench", __LINE__, 0, a_u64Thread,
                    9, '.', a_lChunk + 1, 1000, "ok");
}

bool AppendLine(const std::string &a_szPath, const char *a_szLine, int a_lLength)
{
    int hFile = open(a_szPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (hFile < 0) {
        return false;
    }
    benchmark::DoNotOptimize(write(hFile, a_szLine, static_cast<size_t>(a_lLength)));
    close(hFile);
    return true;
}

template <bool t_blLocked> void BM_PosixFloor(benchmark::State &a_state)
{
    std::string szPath = s_posfolder->Path("floor.log");
    char szLine[512];
    int lChunk = 0;
    unsigned long long u64Thread = OsPlatGetCurrentThreadId();
    for (auto _ : a_state) {
        int lLength = FormatLine(szLine, sizeof(szLine), lChunk++, u64Thread);
        std::unique_lock<std::mutex> lock(s_mutexFloor, std::defer_lock);
        if (t_blLocked) {
            lock.lock();
        }
        if (!AppendLine(szPath, szLine, lLength)) {
            a_state.SkipWithError("cannot open the floor's file");
            break;
        }
    }
    a_state.SetItemsProcessed(a_state.iterations());
}

void BM_SpdlogFileSink(benchmark::State &a_state)
{
    int lChunk = 0;
    for (auto _ : a_state) {
        s_pspdlogger->info("DownloadRun: chunk {} of {} sent, status {}", ++lChunk, 1000, "ok");
    }
    a_state.SetItemsProcessed(a_state.iterations());
}

// Every run on 1, 4 and 8 threads, timed by the wall clock, repeated so
// that the ratio rests on medians.
void OnThreads(benchmark::internal::Benchmark *a_pbenchmark)
{
    a_pbenchmark->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(0.25)->Repetitions(7)->ReportAggregatesOnly(true);
}

constexpr const char *SZ_LOG = "BM_COsLogMessage";
constexpr const char *SZ_FLOOR = "BM_PosixFloor<false>";

// The console's report, keeping each run's median time per line by name
// and thread count.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &a_aruns) override
    {
        for (const Run &run : a_aruns) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_amapMedian[{run.run_name.function_name, run.threads}] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(a_aruns);
    }

    void PrintRatios() const
    {
        for (int64_t s64Threads : {1, 4, 8}) {
            auto itLog = m_amapMedian.find({SZ_LOG, s64Threads});
            auto itFloor = m_amapMedian.find({SZ_FLOOR, s64Threads});
            if (itLog == m_amapMedian.end() || itFloor == m_amapMedian.end() || itFloor->second <= 0) {
                continue;
            }
            printf("COsLog::Message against the open/write/close floor on %lld thread(s): median %.0f ns / %.0f ns "
                   "= %.2f\n",
                   static_cast<long long>(s64Threads), itLog->second, itFloor->second, itLog->second / itFloor->second);
        }
    }

private:
    std::map<std::pair<std::string, int64_t>, double> m_amapMedian;
};

} // namespace

BENCHMARK(BM_COsLogMessage)->Setup(SetUpLog)->Teardown(TearDown)->Apply(OnThreads);
BENCHMARK_TEMPLATE(BM_PosixFloor, false)->Setup(SetUpFolder)->Teardown(TearDown)->Apply(OnThreads);
BENCHMARK_TEMPLATE(BM_PosixFloor, true)->Setup(SetUpFolder)->Teardown(TearDown)->Apply(OnThreads);
BENCHMARK(BM_SpdlogFileSink)->Setup(SetUpSpdlog)->Teardown(TearDown)->Apply(OnThreads);

int main(int argc, char **argv)
{
    // The runs of the four are interleaved, so that a change in the
    // machine's load falls on all of them.
    std::vector<char *> apszArgs = {argv[0], const_cast<char *>("--benchmark_enable_random_interleaving=true")};
    apszArgs.insert(apszArgs.end(), argv + 1, argv + argc);
    int lArgs = static_cast<int>(apszArgs.size());
    benchmark::Initialize(&lArgs, apszArgs.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printf("\n");
    reporter.PrintRatios();
    return 0;
}
