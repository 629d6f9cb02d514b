#include "process.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

uint32_t ProcessTestFind(const char *a_szName, uint64_t *a_pu64Ids, uint32_t a_u32Count)
{
    OsPlatProcessQuery query{{a_szName}, nullptr, nullptr};
    return OsPlatProcessFind(&query, a_pu64Ids, a_u32Count);
}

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

// The test program finds itself by its file name, without case and through
// a path; another name, or one too long, finds nothing.
TEST(Process, FindByProgramName)
{
    const uint64_t u64Self = static_cast<uint64_t>(getpid());
    uint64_t au64Ids[64] = {};
    for (const char *szName : {"process_test", "PROCESS_Test", "/nowhere/process_test", "C:\\bin\\process_test"}) {
        uint32_t u32Found = ProcessTestFind(szName, au64Ids, 64);
        EXPECT_NE(std::find(au64Ids, au64Ids + u32Found, u64Self), au64Ids + u32Found) << szName;
    }
    const std::string szLong(OS_PLAT_PROCESS_NAME_MAX + 1, 'p');
    for (const char *szName : {"process_tes", "process_test2", "", "/nowhere/", szLong.c_str()}) {
        EXPECT_EQ(ProcessTestFind(szName, au64Ids, 64), 0u) << szName;
    }
    EXPECT_EQ(ProcessTestFind(nullptr, au64Ids, 64), 0u);
    // Without an array the matches are only counted.
    EXPECT_GE(ProcessTestFind("process_test", nullptr, 64), 1u);
}

// A process whose program link is gone (here an ended child not yet reaped)
// is known by its command name, of which the kernel keeps 15 characters.
TEST(Process, FindFallsBackOnTheCutCommandName)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, "zqlongcommandname");
        _exit(0);
    }
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    auto found = [pid](const char *a_szName) {
        uint64_t au64Ids[8] = {};
        uint32_t u32Found = ProcessTestFind(a_szName, au64Ids, 8);
        return std::find(au64Ids, au64Ids + u32Found, static_cast<uint64_t>(pid)) != au64Ids + u32Found;
    };
    EXPECT_TRUE(found("zqlongcommandname"));
    EXPECT_TRUE(found("ZQLongCommandNa"));
    EXPECT_TRUE(found("zqlongcommandnameandmore"));
    EXPECT_FALSE(found("zqlongcommandn"));
    EXPECT_FALSE(found("process_test"));
    waitpid(pid, nullptr, 0);
}

// With room for one id the walk stops at the first match.
TEST(Process, FindStopsWhenTheArrayIsFull)
{
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    uint64_t au64Ids[2] = {0, 0};
    EXPECT_EQ(ProcessTestFind("process_test", au64Ids, 2), 2u);
    EXPECT_EQ(ProcessTestFind("process_test", au64Ids, 1), 1u);
    EXPECT_EQ(ProcessTestFind("process_test", au64Ids, 0), 0u);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace
