#include "process.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Process, EndedChildNotYetReapedOpensAndReadsEnded)
{
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    int lFd = -1;
    ASSERT_EQ(OsPlatProcessOpen(static_cast<uint64_t>(pid), &lFd), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatProcessWaitEnd(lFd, 0), OS_STS_SUCCESS);
    OsPlatProcessClose(lFd);
    waitpid(pid, nullptr, 0);
    EXPECT_NE(OsPlatProcessOpen(static_cast<uint64_t>(pid), &lFd), OS_STS_SUCCESS);
    EXPECT_FALSE(OsPlatProcessExists(static_cast<uint64_t>(pid)));
}

TEST(Process, RunningChildTimesOutThenEnds)
{
    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char ch = 0;
        close(afd[1]);
        _exit(read(afd[0], &ch, 1) >= 0 ? 0 : 1);
    }
    close(afd[0]);
    int lFd = -1;
    ASSERT_EQ(OsPlatProcessOpen(static_cast<uint64_t>(pid), &lFd), OS_STS_SUCCESS);
    EXPECT_TRUE(OsPlatProcessExists(static_cast<uint64_t>(pid)));
    EXPECT_EQ(OsPlatProcessWaitEnd(lFd, 20), OS_STS_TIMEOUT);
    close(afd[1]);
    EXPECT_EQ(OsPlatProcessWaitEnd(lFd, -1), OS_STS_SUCCESS);
    OsPlatProcessClose(lFd);
    waitpid(pid, nullptr, 0);
}

TEST(Process, BadIdsAreRefused)
{
    int lFd = -1;
    for (uint64_t u64Id : {uint64_t{0}, uint64_t{1} << 40}) {
        EXPECT_NE(OsPlatProcessOpen(u64Id, &lFd), OS_STS_SUCCESS) << u64Id;
        EXPECT_FALSE(OsPlatProcessExists(u64Id)) << u64Id;
    }
    EXPECT_TRUE(OsPlatProcessExists(1)); // whoever owns it
}

} // namespace
