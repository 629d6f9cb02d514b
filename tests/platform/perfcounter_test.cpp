#include "perfcounter.h"

#include <gtest/gtest.h>

namespace {

int64_t PerfCounterTestClock()
{
    return 123456;
}

} // namespace

// The clock that counts suspend never runs behind the monotonic one, which
// does not; tests put their own in its place.
TEST(PerfCounter, BootClockCountsAtLeastTheMonotonicTimeAndCanBeReplaced)
{
    int64_t s64Monotonic = OsPlatMonotonicMs();
    int64_t s64Boot = OsPlatBootClockMs();
    EXPECT_GE(s64Boot, s64Monotonic);
    EXPECT_GE(OsPlatBootClockMs(), s64Boot);
    OsPlatBootClockSetHook(PerfCounterTestClock);
    EXPECT_EQ(OsPlatBootClockMs(), 123456);
    OsPlatBootClockSetHook(nullptr);
    EXPECT_GE(OsPlatBootClockMs(), s64Boot);
}
