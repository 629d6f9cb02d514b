/*
 * Reads CLOCK_MONOTONIC as nanoseconds and derives milliseconds from it. The boot clock is read
 * through a hook held in an atomic pointer, so a test can swap it while other threads read the
 * clock.
 */
#include "perfcounter.h"

#include <atomic>
#include <ctime>

namespace {
constexpr uint64_t kNanosecondsPerSecond = 1000000000ULL;
std::atomic<int64_t (*)()> s_pfnBootClockMs{nullptr};
} // namespace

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

int64_t OsPlatBootClockMs()
{
    int64_t (*pfnClockMs)() = s_pfnBootClockMs.load();
    if (pfnClockMs != nullptr) {
        return pfnClockMs();
    }
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Example: 5 s and 250,000,000 ns give 5,000 + 250 = 5,250 ms.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void OsPlatBootClockSetHook(int64_t (*a_pfnClockMs)())
{
    s_pfnBootClockMs.store(a_pfnClockMs);
}
