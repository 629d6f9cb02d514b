#include "perfcounter.h"

#include <ctime>

namespace {
constexpr uint64_t kNanosecondsPerSecond = 1000000000ULL;
}

uint64_t OsPlatPerformanceCounter()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNanosecondsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t OsPlatPerformanceFrequency()
{
    return kNanosecondsPerSecond;
}

int64_t OsPlatMonotonicMs()
{
    return static_cast<int64_t>(OsPlatPerformanceCounter() / 1000000ULL);
}
