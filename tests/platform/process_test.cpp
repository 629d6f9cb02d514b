/*
 * Tests the process helpers against real child processes and against the test program itself.
 * Children are forked and often held as zombies with waitid(WNOWAIT), so they have ended but still
 * show under their id until waitpid reaps them. The tests cover four kinds of helper: opening and
 * waiting on a process, finding processes by a name query, reading start times, and walking mapped
 * modules through a callback. Several tests rely on the binary being named process_test, and one
 * of them relies on no other copy running.
 */
#include "process.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

uint32_t ProcessTestFind(const char *a_szName, uint64_t *a_pu64Ids, uint32_t a_u32Count)
{
    // The query holds up to four names, then a path and a user. Here only the first name is set,
    // and the path and user are left null.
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
    // WNOWAIT leaves the ended child unreaped, so its id stays valid for the open below.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    int lFd = -1;
    ASSERT_EQ(OsPlatProcessOpen(static_cast<uint64_t>(pid), &lFd), OS_STS_SUCCESS);
    // A zero wait on the ended child succeeds at once.
    EXPECT_EQ(OsPlatProcessWaitEnd(lFd, 0), OS_STS_SUCCESS);
    OsPlatProcessClose(lFd);
    // Once the child is reaped, its id no longer opens and no longer exists.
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
        // read blocks until the parent closes the write end, then returns 0 at end of file, so the
        // child exits with 0.
        _exit(read(afd[0], &ch, 1) >= 0 ? 0 : 1);
    }
    close(afd[0]);
    int lFd = -1;
    ASSERT_EQ(OsPlatProcessOpen(static_cast<uint64_t>(pid), &lFd), OS_STS_SUCCESS);
    EXPECT_TRUE(OsPlatProcessExists(static_cast<uint64_t>(pid)));
    // A wait of 20 on the blocked child times out. A wait of -1 after closing the pipe returns
    // once the child ends.
    EXPECT_EQ(OsPlatProcessWaitEnd(lFd, 20), OS_STS_TIMEOUT);
    close(afd[1]);
    EXPECT_EQ(OsPlatProcessWaitEnd(lFd, -1), OS_STS_SUCCESS);
    OsPlatProcessClose(lFd);
    waitpid(pid, nullptr, 0);
}

TEST(Process, BadIdsAreRefused)
{
    int lFd = -1;
    // 0 and 2^40 are both refused, the latter being beyond any process id.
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
    // Matching ignores case and strips any leading folder, with either '/' or '\' as the
    // separator.
    for (const char *szName : {"process_test", "PROCESS_Test", "/nowhere/process_test", "C:\\bin\\process_test"}) {
        uint32_t u32Found = ProcessTestFind(szName, au64Ids, 64);
        EXPECT_NE(std::find(au64Ids, au64Ids + u32Found, u64Self), au64Ids + u32Found) << szName;
    }
    const std::string szLong(OS_PLAT_PROCESS_NAME_MAX + 1, 'p');
    // Only whole names match, so a prefix, an extended name, an empty name and a path ending in
    // '/' all fail. A name one longer than OS_PLAT_PROCESS_NAME_MAX fails as well.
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
        // The name is set in the child after the fork, so the parent keeps its own name.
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
    // The kernel keeps "zqlongcommandna", the first 15 characters. A query matches when its first
    // 15 characters equal that, ignoring case, so the full name, the cut name and a longer name
    // all match. The 14-character "zqlongcommandn" does not, and the test program's own name does
    // not either.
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
        // The paused child runs the same program, so it and this process are the two expected
        // matches.
        pause();
        _exit(0);
    }
    uint64_t au64Ids[2] = {0, 0};
    // With room for 2, both matches are returned. Room for 1 or 0 caps the count at that room.
    EXPECT_EQ(ProcessTestFind("process_test", au64Ids, 2), 2u);
    EXPECT_EQ(ProcessTestFind("process_test", au64Ids, 1), 1u);
    EXPECT_EQ(ProcessTestFind("process_test", au64Ids, 0), 0u);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

namespace {

// A query takes up to four names, and with a path or a user each must hold
// as well; the test program stands in for the process looked for.
TEST(Process, FindByNamesPathAndUser)
{
    const uint64_t u64Self = static_cast<uint64_t>(getpid());
    char szSelf[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1), 0);
    const passwd *ppasswd = getpwuid(geteuid());
    ASSERT_NE(ppasswd, nullptr);
    std::string szUser = ppasswd->pw_name;
    // The user name is upper-cased so that the user case also shows the match ignoring case.
    std::transform(szUser.begin(), szUser.end(), szUser.begin(), ::toupper);
    const std::string szOtherPath = std::string(szSelf) + "2";
    struct {
        OsPlatProcessQuery query;
        bool blFound;
    } acase[] = {
        {{{"none", nullptr, "", "PROCESS_TEST"}, nullptr, nullptr}, true},
        {{{"none1", "none2", "none3", "none4"}, nullptr, nullptr}, false},
        {{{"process_test"}, szSelf, nullptr}, true},
        {{{"process_test"}, szOtherPath.c_str(), nullptr}, false},
        {{{"process_test"}, nullptr, szUser.c_str()}, true},
        {{{"process_test"}, nullptr, ""}, true},
        {{{"process_test"}, nullptr, "no-such-user-zvs"}, false},
    };
    // The cases: one matching name among four with null and empty entries, four names that all
    // miss, a path that is this program's or differs by a trailing "2", a user that is this user's
    // upper-cased name, empty, or unknown. The test expects an empty user to narrow nothing.
    for (const auto &testcase : acase) {
        uint64_t au64Ids[64] = {};
        uint32_t u32Found = OsPlatProcessFind(&testcase.query, au64Ids, 64);
        EXPECT_EQ(std::find(au64Ids, au64Ids + u32Found, u64Self) != au64Ids + u32Found, testcase.blFound)
            << (testcase.query.szPath != nullptr ? testcase.query.szPath : "")
            << (testcase.query.szUser != nullptr ? testcase.query.szUser : "");
    }
    // A null query finds nothing, even though the count is nonzero.
    EXPECT_EQ(OsPlatProcessFind(nullptr, nullptr, 64), 0u);
}

// The start time is read after the command name, which may hold blanks
// and parentheses; a process that is gone has none.
TEST(Process, StartTimeOfACommandNameWithParentheses)
{
    // An id of 0 stands for the calling process and gives the same time as its own id.
    const int64_t s64Self = OsPlatProcessStartTime(0);
    EXPECT_GT(s64Self, 0);
    EXPECT_LE(s64Self, static_cast<int64_t>(time(nullptr)) + 1);
    EXPECT_EQ(OsPlatProcessStartTime(static_cast<uint64_t>(getpid())), s64Self);
    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's command name holds blanks and both parentheses, so reading the stat fields
        // after it depends on finding the command name's real end.
        prctl(PR_SET_NAME, "a) 1 2 (b) 3");
        char ch = 0;
        close(afd[0]);
        _exit(write(afd[1], &ch, 1) == 1 ? 0 : 1);
    }
    close(afd[1]);
    char ch = 0;
    // The byte from the child shows that prctl has already run before its start time is read.
    ASSERT_EQ(read(afd[0], &ch, 1), 1);
    close(afd[0]);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    const int64_t s64Child = OsPlatProcessStartTime(static_cast<uint64_t>(pid));
    EXPECT_GE(s64Child, s64Self);
    EXPECT_LE(s64Child, static_cast<int64_t>(time(nullptr)) + 1);
    waitpid(pid, nullptr, 0);
    // After reaping, the child has no start time, and neither does an id that cannot exist.
    EXPECT_EQ(OsPlatProcessStartTime(static_cast<uint64_t>(pid)), 0);
    EXPECT_EQ(OsPlatProcessStartTime(uint64_t{1} << 40), 0);
}

struct ProcessTestWalk {
    // Holds the module paths reported for this process, the number of callback calls, and the
    // answer every call returns.
    std::vector<std::string> vecOwnModules;
    size_t sizetCalls = 0;
    EOSPLATWALK eosplatwalkAnswer = OS_PLATWALK_NEXTMODULE;
};

EOSPLATWALK ProcessTestTake(const OsPlatProcessModule *a_pmodule, void *a_pvUser)
{
    ProcessTestWalk *pwalk = static_cast<ProcessTestWalk *>(a_pvUser);
    ++pwalk->sizetCalls;
    if (a_pmodule->u64ProcessId == static_cast<uint64_t>(getpid())) {
        // Each module of this process must carry the program's canonical path as its image.
        EXPECT_EQ(std::string(a_pmodule->szImage), std::filesystem::canonical("/proc/self/exe").string());
        pwalk->vecOwnModules.emplace_back(a_pmodule->szModule);
    }
    return pwalk->eosplatwalkAnswer;
}

TEST(Process, TheModuleWalkSeesThisProgramMappedOnceAndStopsWhenAsked)
{
    ProcessTestWalk walk;
    ASSERT_EQ(OsPlatProcessWalkModules(nullptr, ProcessTestTake, &walk), OS_STS_SUCCESS);
    std::string szSelf = std::filesystem::canonical("/proc/self/exe").string();
    // The program file appears exactly once among this process's modules.
    EXPECT_EQ(std::count(walk.vecOwnModules.begin(), walk.vecOwnModules.end(), szSelf), 1);

    ProcessTestWalk walkStop;
    walkStop.eosplatwalkAnswer = OS_PLATWALK_STOP;
    ASSERT_EQ(OsPlatProcessWalkModules(nullptr, ProcessTestTake, &walkStop), OS_STS_SUCCESS);
    // When the first callback answers OS_PLATWALK_STOP, it is the only call made.
    EXPECT_EQ(walkStop.sizetCalls, 1u);

    // A root folder that does not exist makes the walk fail.
    EXPECT_NE(OsPlatProcessWalkModules("/nonexistent/proc", ProcessTestTake, &walk), OS_STS_SUCCESS);
}

} // namespace
