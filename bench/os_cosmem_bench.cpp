// The memory manager's allocate-and-free pair against the C library's, for
// several sizes, on one thread and on eight. The manager adds its 64 spare
// zeroed bytes, the tracker's record and address index, and the lock of the
// index's stripe. calloc(n + 64) zeroes the same bytes and is the
// like-for-like peer; malloc(n) is the floor. BM_OsMemAgainstCalloc times
// the manager's pairs and calloc's in turns within one run and prints the
// ratio. The live runs hold 10 to 1,000,000 blocks while they measure, to
// show that the tracker's cost does not grow with them; the calloc live runs
// show what the C library does with as many.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "os_cosmem.h"

namespace {

constexpr size_t OS_BENCH_SPARE_BYTES = 64;
constexpr int64_t OS_BENCH_LIVE_BYTES = 256;

std::vector<void *> *s_papvLive = nullptr;

constexpr int OS_BENCH_TURN = 1000;

// A process of the library runs threads, and the C library locks its heap
// from the first thread on: both sides are measured that way.
void StartManager(const benchmark::State &a_state)
{
    std::thread([] {}).join();
    new COsMem(static_cast<int32_t>(a_state.range(1)), 1);
}

void StopManager(const benchmark::State &)
{
    delete g_posmem;
}

void StartManagerWithLiveBlocks(const benchmark::State &a_state)
{
    StartManager(a_state);
    s_papvLive = new std::vector<void *>();
    for (int64_t i = 0; i < a_state.range(2); ++i) {
        s_papvLive->push_back(OsMemAlloc(OS_BENCH_LIVE_BYTES, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    }
}

void StopManagerWithLiveBlocks(const benchmark::State &a_state)
{
    for (void *pv : *s_papvLive) {
        OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    delete s_papvLive;
    s_papvLive = nullptr;
    StopManager(a_state);
}

void StartCallocWithLiveBlocks(const benchmark::State &a_state)
{
    s_papvLive = new std::vector<void *>();
    for (int64_t i = 0; i < a_state.range(1); ++i) {
        s_papvLive->push_back(calloc(OS_BENCH_LIVE_BYTES + OS_BENCH_SPARE_BYTES, 1));
    }
}

void StopCallocWithLiveBlocks(const benchmark::State &)
{
    for (void *pv : *s_papvLive) {
        free(pv);
    }
    delete s_papvLive;
    s_papvLive = nullptr;
}

void BM_OsMemAllocFree(benchmark::State &a_state)
{
    const auto sizetBytes = static_cast<size_t>(a_state.range(0));
    for (auto _ : a_state) {
        void *pv = OsMemAlloc(sizetBytes, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        benchmark::DoNotOptimize(pv);
        OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
}

void BM_CallocFree(benchmark::State &a_state)
{
    const auto sizetBytes = static_cast<size_t>(a_state.range(0)) + OS_BENCH_SPARE_BYTES;
    for (auto _ : a_state) {
        void *pv = calloc(sizetBytes, 1);
        benchmark::DoNotOptimize(pv);
        free(pv);
    }
}

void BM_MallocFree(benchmark::State &a_state)
{
    const auto sizetBytes = static_cast<size_t>(a_state.range(0));
    for (auto _ : a_state) {
        void *pv = malloc(sizetBytes);
        benchmark::DoNotOptimize(pv);
        free(pv);
    }
}

// One turn of a_fnPair, in nanoseconds.
template <typename Fn> double TimeTurn(Fn a_fnPair)
{
    auto timeStart = std::chrono::steady_clock::now();
    for (int i = 0; i < OS_BENCH_TURN; ++i) {
        a_fnPair();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - timeStart).count();
}

void BM_OsMemAgainstCalloc(benchmark::State &a_state)
{
    const auto sizetBytes = static_cast<size_t>(a_state.range(0));
    double dManager = 0;
    double dCalloc = 0;
    for (auto _ : a_state) {
        dManager += TimeTurn([sizetBytes] {
            void *pv = OsMemAlloc(sizetBytes, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            benchmark::DoNotOptimize(pv);
            OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        });
        dCalloc += TimeTurn([sizetBytes] {
            void *pv = calloc(sizetBytes + OS_BENCH_SPARE_BYTES, 1);
            benchmark::DoNotOptimize(pv);
            free(pv);
        });
    }
    const double dPairs = static_cast<double>(a_state.iterations()) * OS_BENCH_TURN;
    a_state.counters["manager_ns"] = benchmark::Counter(dManager / dPairs, benchmark::Counter::kAvgThreads);
    a_state.counters["calloc_ns"] = benchmark::Counter(dCalloc / dPairs, benchmark::Counter::kAvgThreads);
    a_state.counters["ratio"] = benchmark::Counter(dManager / dCalloc, benchmark::Counter::kAvgThreads);
}

void SizesAndMethods(benchmark::internal::Benchmark *a_pbenchmark)
{
    a_pbenchmark->ArgNames({"bytes", "method"});
    for (int64_t lBytes : {16, 256, 4096, 65536}) {
        for (int64_t lMethod : {OS_MEM_METHOD_MALLOC, OS_MEM_METHOD_GLOBALALLOC}) {
            a_pbenchmark->Args({lBytes, lMethod});
        }
    }
}

void SizesForRatio(benchmark::internal::Benchmark *a_pbenchmark)
{
    a_pbenchmark->ArgNames({"bytes", "method"});
    for (int64_t lBytes : {16, 256, 4096}) {
        a_pbenchmark->Args({lBytes, OS_MEM_METHOD_MALLOC});
    }
}

void LiveCounts(benchmark::internal::Benchmark *a_pbenchmark)
{
    a_pbenchmark->ArgNames({"bytes", "method", "live"});
    for (int64_t lLive : {10, 1000, 100000, 1000000}) {
        a_pbenchmark->Args({OS_BENCH_LIVE_BYTES, OS_MEM_METHOD_MALLOC, lLive});
    }
}

void CallocLiveCounts(benchmark::internal::Benchmark *a_pbenchmark)
{
    a_pbenchmark->ArgNames({"bytes", "live"});
    for (int64_t lLive : {10, 1000, 100000, 1000000}) {
        a_pbenchmark->Args({OS_BENCH_LIVE_BYTES, lLive});
    }
}

} // namespace

BENCHMARK(BM_OsMemAllocFree)
    ->Apply(SizesAndMethods)
    ->Setup(StartManager)
    ->Teardown(StopManager)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_OsMemAllocFree)
    ->Name("BM_OsMemAllocFree/live")
    ->Apply(LiveCounts)
    ->Setup(StartManagerWithLiveBlocks)
    ->Teardown(StopManagerWithLiveBlocks)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_OsMemAgainstCalloc)
    ->Apply(SizesForRatio)
    ->Setup(StartManager)
    ->Teardown(StopManager)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_CallocFree)->ArgName("bytes")->RangeMultiplier(16)->Range(16, 65536)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CallocFree)
    ->Name("BM_CallocFree/live")
    ->Apply(CallocLiveCounts)
    ->Setup(StartCallocWithLiveBlocks)
    ->Teardown(StopCallocWithLiveBlocks)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_MallocFree)->ArgName("bytes")->RangeMultiplier(16)->Range(16, 65536)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
