// The memory manager's allocate-and-free pair against the C library's, for
// several sizes, on one thread and on eight. The manager adds its 64 spare
// zeroed bytes, the tracker's record and address index, and one process-wide
// spin lock. calloc(n + 64) zeroes the same bytes and is the like-for-like
// peer; malloc(n) is the floor. The live runs hold 10 to 1,000,000 blocks
// while they measure, to show that the tracker's cost does not grow with
// them; the calloc live runs show what the C library does with as many.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "os_cosmem.h"

namespace {

constexpr size_t OS_BENCH_SPARE_BYTES = 64;
constexpr int64_t OS_BENCH_LIVE_BYTES = 256;

std::vector<void *> *s_papvLive = nullptr;

void StartManager(const benchmark::State &a_state)
{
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

void SizesAndMethods(benchmark::internal::Benchmark *a_pbenchmark)
{
    a_pbenchmark->ArgNames({"bytes", "method"});
    for (int64_t lBytes : {16, 256, 4096, 65536}) {
        for (int64_t lMethod : {OS_MEM_METHOD_MALLOC, OS_MEM_METHOD_GLOBALALLOC}) {
            a_pbenchmark->Args({lBytes, lMethod});
        }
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
