/*
 * Checks that thread and process ids are the kernel's, that a thread id stops existing once its
 * thread is gone, and that a forked child reports its own id.
 */
#include "threadinfo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

TEST(ThreadInfo, IdsAreKernelIds)
{
    EXPECT_EQ(OsPlatGetCurrentThreadId(), static_cast<uint64_t>(gettid()));
    EXPECT_EQ(OsPlatGetCurrentProcessId(), static_cast<uint64_t>(getpid()));
    uint64_t u64Other = 0;
    std::thread([&] { u64Other = OsPlatGetCurrentThreadId(); }).join();
    EXPECT_NE(u64Other, OsPlatGetCurrentThreadId());
}

TEST(ThreadInfo, ExistsOnlyWhileTheThreadRuns)
{
    EXPECT_TRUE(OsPlatThreadExists(OsPlatGetCurrentThreadId()));
    uint64_t u64Other = 0;
    std::thread([&] { u64Other = OsPlatGetCurrentThreadId(); }).join();
    // The kernel may finish taking a joined thread down a moment later.
    bool blGone = false;
    for (int lTry = 0; lTry < 1000 && !blGone; ++lTry) {
        blGone = !OsPlatThreadExists(u64Other);
        if (!blGone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_TRUE(blGone);
    EXPECT_FALSE(OsPlatThreadExists(0));
}

TEST(ThreadInfo, ForkedChildSeesItsOwnId)
{
    // Asking once before the fork means the parent already has its id in hand, so the child's
    // answer shows whether the id is taken afresh there; a child's only thread has an id equal to
    // its pid.
    OsPlatGetCurrentThreadId();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _exit(OsPlatGetCurrentThreadId() == static_cast<uint64_t>(getpid()) ? 0 : 1);
    }
    int lStatus = 0;
    ASSERT_EQ(waitpid(pid, &lStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(lStatus));
    EXPECT_EQ(WEXITSTATUS(lStatus), 0);
}
