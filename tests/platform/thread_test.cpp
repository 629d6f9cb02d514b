/*
 * Tests the platform thread layer. A created thread's exit code and its end can be read before it
 * is joined. An affinity set on another thread reads back unchanged. The word wait returns when
 * the word differs, when its limit runs out, or when it is woken.
 */
#include "thread.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sched.h>
#include <thread>

#include "threadinfo.h"

namespace {

uint32_t ReturnArg(void *a_pvArg)
{
    // The pointer's value becomes the exit code, so passing 42 as the argument makes 42 the code
    // read back.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a_pvArg));
}

TEST(PlatThread, ExitCodeAndEndAreKnownBeforeTheJoin)
{
    OsPlatThread *pthread = nullptr;
    ASSERT_EQ(OsPlatThreadCreate(ReturnArg, reinterpret_cast<void *>(uintptr_t{42}), &pthread), OS_STS_SUCCESS);
    EXPECT_FALSE(OsPlatThreadIsCurrent(pthread));
    while (!OsPlatThreadHasEnded(pthread)) {
        OsPlatSleep(1);
    }
    EXPECT_EQ(OsPlatThreadGetExitCode(pthread), 42u);
    OsPlatThreadJoin(pthread);
    // After the join, the same pointer is reused as the out slot for a create with no function,
    // which must fail.
    EXPECT_NE(OsPlatThreadCreate(nullptr, nullptr, &pthread), OS_STS_SUCCESS);
}

TEST(PlatThread, AffinityReadsBackOnTheThread)
{
    uint64_t u64Process = OsPlatAffinityProcess();
    if (OsPlatProcessorCount() < 2 || __builtin_popcountll(u64Process) < 2) {
        GTEST_SKIP() << "needs two or more processors";
    }
    EXPECT_NE(OsPlatAffinitySystem() & u64Process, 0u);
    // x & (~x + 1) keeps only the lowest set bit: a mask of 0b0110 gives 0b0010, one processor the
    // process may use.
    uint64_t u64One = u64Process & (~u64Process + 1);
    std::atomic<uint64_t> u64Tid{0};
    std::atomic<bool> blDone{false};
    std::thread other([&] {
        u64Tid = OsPlatGetCurrentThreadId();
        while (!blDone.load()) {
            OsPlatSleep(1);
        }
    });
    while (u64Tid.load() == 0) {
        OsPlatSleep(1);
    }
    EXPECT_EQ(OsPlatAffinitySet(u64Tid.load(), u64One), OS_STS_SUCCESS);
    uint64_t u64Mask = 0;
    EXPECT_EQ(OsPlatAffinityGet(u64Tid.load(), &u64Mask), OS_STS_SUCCESS);
    EXPECT_EQ(u64Mask, u64One);
    EXPECT_NE(OsPlatAffinitySet(u64Tid.load(), 0), OS_STS_SUCCESS);
    blDone = true;
    other.join();
}

TEST(PlatThread, WordWaitReturnsWhenTheWordDiffersTimesOutOrIsWoken)
{
    uint32_t u32Word = 1;
    // Neither call may hang: one finds another value, one has a limit.
    OsPlatWordWait(&u32Word, 0, -1);
    OsPlatWordWait(&u32Word, 1, 5);
    std::thread thread([&] {
        // The loop covers a wait that returns while the word is still 1; only the store of 0 lets
        // the thread leave.
        while (std::atomic_ref<uint32_t>(u32Word).load() == 1) {
            OsPlatWordWait(&u32Word, 1, -1);
        }
    });
    std::atomic_ref<uint32_t>(u32Word).store(0);
    OsPlatWordWake(&u32Word, UINT32_MAX);
    thread.join();
    EXPECT_EQ(u32Word, 0u);
}

} // namespace
