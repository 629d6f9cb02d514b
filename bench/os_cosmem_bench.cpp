// The memory manager's allocate-and-free pair against the C library's, for
// several sizes, on one thread and on eight. The manager adds its 64 spare
// zeroed bytes, the tracker's table and one process-wide spin lock; the
// live-blocks run shows the cost of the table's linear scan when it is not
// empty.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "os_cosmem.h"

namespace {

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
        s_papvLive->push_back(OsMemAlloc(32, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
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

void BM_OsMemAllocFree(benchmark::State &a_state)
{
    const auto sizetBytes = static_cast<size_t>(a_state.range(0));
    for (auto _ : a_state) {
        void *pv = OsMemAlloc(sizetBytes, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        benchmark::DoNotOptimize(pv);
        OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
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
    ->ArgNames({"bytes", "method", "live"})
    ->Args({256, OS_MEM_METHOD_GLOBALALLOC, 1024})
    ->Setup(StartManagerWithLiveBlocks)
    ->Teardown(StopManagerWithLiveBlocks)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_MallocFree)->ArgName("bytes")->RangeMultiplier(16)->Range(16, 65536)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
