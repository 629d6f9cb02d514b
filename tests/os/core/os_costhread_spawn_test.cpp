#include "os_costhread.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "createprocess.h"
#include "handle.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosenv.h"
#include "os_cosservicesargs.h"
#include "os_cosstring.h"
#include "os_testenv.h"
#include "process.h"

namespace {

// ---- the test program as its own child ----
//
// "<program> --spawn-role <role> <arguments>" runs the role before anything
// else of the program starts, and exits with its answer.

void SpawnTestWrite(int a_lFd, const std::string &a_szText)
{
    for (size_t sizetDone = 0; sizetDone < a_szText.size();) {
        ssize_t sWritten = write(a_lFd, a_szText.data() + sizetDone, a_szText.size() - sizetDone);
        if (sWritten <= 0) {
            return;
        }
        sizetDone += static_cast<size_t>(sWritten);
    }
}

void SpawnTestSleep(long a_lMs)
{
    timespec timespecSleep{a_lMs / 1000, (a_lMs % 1000) * 1000000};
    while (nanosleep(&timespecSleep, &timespecSleep) != 0 && errno == EINTR) {
    }
}

// Items: "o:text" and "e:text" write a line to standard output or error,
// "r:text" writes to standard output without a line feed, "s:ms" sleeps,
// "pid" writes the process id as a line.
int SpawnTestRolePrint(int argc, char **argv)
{
    for (int i = 2; i < argc; ++i) {
        const char *pszItem = argv[i];
        if (strncmp(pszItem, "o:", 2) == 0) {
            SpawnTestWrite(1, std::string(pszItem + 2) + "\n");
        } else if (strncmp(pszItem, "e:", 2) == 0) {
            SpawnTestWrite(2, std::string(pszItem + 2) + "\n");
        } else if (strncmp(pszItem, "r:", 2) == 0) {
            SpawnTestWrite(1, pszItem + 2);
        } else if (strncmp(pszItem, "s:", 2) == 0) {
            SpawnTestSleep(atol(pszItem + 2));
        } else if (strcmp(pszItem, "pid") == 0) {
            SpawnTestWrite(1, std::to_string(getpid()) + "\n");
        }
    }
    return atoi(argv[1]);
}

// Lists the open descriptors; answers how many lie above 2.
int SpawnTestRoleFds()
{
    DIR *pdir = opendir("/proc/self/fd");
    if (pdir == nullptr) {
        return 100;
    }
    int lAbove = 0;
    std::string szList;
    for (dirent *pdirent = readdir(pdir); pdirent != nullptr; pdirent = readdir(pdir)) {
        if (pdirent->d_name[0] == '.' || atoi(pdirent->d_name) == dirfd(pdir)) {
            continue;
        }
        szList += std::string(pdirent->d_name) + "\n";
        lAbove += atoi(pdirent->d_name) > 2 ? 1 : 0;
    }
    closedir(pdir);
    SpawnTestWrite(1, szList);
    return lAbove;
}

int SpawnTestRole(int argc, char **argv, char *a_szProgram)
{
    std::string szRole = argv[0];
    if (szRole == "print" && argc >= 2) {
        return SpawnTestRolePrint(argc, argv);
    }
    if (szRole == "args") {
        SpawnTestWrite(1, std::string(a_szProgram) + "\n");
        for (int i = 1; i < argc; ++i) {
            SpawnTestWrite(1, std::string(argv[i]) + "\n");
        }
        return 0;
    }
    if (szRole == "cwd") {
        char szCwd[PATH_MAX];
        SpawnTestWrite(1, std::string(getcwd(szCwd, sizeof(szCwd)) != nullptr ? szCwd : "?") + "\n");
        return 0;
    }
    if (szRole == "fds") {
        return SpawnTestRoleFds();
    }
    if (szRole == "signal") {
        kill(getpid(), SIGTERM);
        SpawnTestSleep(5000);
        return 0;
    }
    if (szRole == "mark" && argc >= 2) {
        int lFd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        SpawnTestWrite(lFd, "x\n");
        close(lFd);
        return 7;
    }
    if (szRole == "big" && argc >= 2) {
        SpawnTestWrite(1, std::string(static_cast<size_t>(atol(argv[1])), 'x') + "\nok\n");
        return 0;
    }
    return 99;
}

// Runs before every other constructor of the program, so that the child
// holds nothing the test program itself would open.
__attribute__((constructor(101))) void SpawnTestRunRole()
{
    static char s_achCommand[65536];
    int lFd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (lFd < 0) {
        return;
    }
    ssize_t sLength = read(lFd, s_achCommand, sizeof(s_achCommand) - 1);
    close(lFd);
    if (sLength <= 0) {
        return;
    }
    char *apszArgv[64] = {};
    int argc = 0;
    for (char *psz = s_achCommand; psz < s_achCommand + sLength && argc < 64; psz += strlen(psz) + 1) {
        apszArgv[argc++] = psz;
    }
    if (argc < 3 || strcmp(apszArgv[1], "--spawn-role") != 0) {
        return;
    }
    _exit(SpawnTestRole(argc - 2, apszArgv + 2, apszArgv[0]));
}

// ---- the parent's side ----

constexpr const char *SZ_ROLE = "--spawn-role";
constexpr int32_t SPAWNTEST_PIPES = OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY | OS_SPAWNFLAGS_STDIO;
constexpr int32_t SPAWNTEST_QUIET = OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY;
constexpr int32_t SPAWNTEST_WAITMS = 10000;

std::string SpawnTestSelf()
{
    char szPath[PATH_MAX] = {};
    ssize_t sLength = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
    return sLength > 0 ? std::string(szPath, static_cast<size_t>(sLength)) : "";
}

std::set<std::string> SpawnTestFds()
{
    std::set<std::string> aszFds;
    DIR *pdir = opendir("/proc/self/fd");
    for (dirent *pdirent = readdir(pdir); pdirent != nullptr; pdirent = readdir(pdir)) {
        if (pdirent->d_name[0] != '.' && atoi(pdirent->d_name) != dirfd(pdir)) {
            aszFds.insert(pdirent->d_name);
        }
    }
    closedir(pdir);
    return aszFds;
}

// An ended child of this process that nobody reaped.
bool SpawnTestHasZombie()
{
    siginfo_t siginfo{};
    return waitid(P_ALL, 0, &siginfo, WEXITED | WNOHANG | WNOWAIT) == 0 && siginfo.si_pid != 0;
}

struct SpawnTestRead {
    EOSSTS eossts;
    std::string szLine;
};

// Every case leaves no descriptor open and no child unreaped.
class ThreadSpawnTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        m_szSelf = SpawnTestSelf();
        ASSERT_FALSE(m_szSelf.empty());
        m_aszFds = SpawnTestFds();
    }
    void TearDown() override
    {
        OsThreadTerminateStatic();
        EXPECT_EQ(SpawnTestFds(), m_aszFds) << "a descriptor was left open";
        EXPECT_FALSE(SpawnTestHasZombie()) << "a child was left unreaped";
        OsTestServicesEnv::TearDown();
    }

    static SpawnTestRead Read(COsThread &a_osthread, uint32_t a_u32Size = 256, int32_t a_lTimeout = SPAWNTEST_WAITMS)
    {
        std::vector<char> achBuffer(a_u32Size + 1, 'z');
        uint32_t u32Length = 12345;
        EOSSTS eossts = a_osthread.SpawnRead(achBuffer.data(), a_u32Size, &u32Length, a_lTimeout);
        if (eossts != OS_STS_SUCCESS) {
            EXPECT_EQ(u32Length, 0u);
            return {eossts, ""};
        }
        EXPECT_EQ(strlen(achBuffer.data()), u32Length) << "the line ends in a terminator";
        return {eossts, std::string(achBuffer.data(), u32Length)};
    }

    // The lines read until the child's end is reported.
    static std::vector<std::string> ReadAll(COsThread &a_osthread)
    {
        std::vector<std::string> aszLines;
        for (SpawnTestRead read = Read(a_osthread); read.eossts != OS_STS_PROCESSDIED; read = Read(a_osthread)) {
            EXPECT_EQ(read.eossts, OS_STS_SUCCESS);
            if (read.eossts != OS_STS_SUCCESS) {
                break;
            }
            aszLines.push_back(read.szLine);
        }
        return aszLines;
    }

    std::string m_szSelf;

private:
    std::set<std::string> m_aszFds;
};

// Both streams come out as whole lines: two lines of one write by two
// calls, a line written in pieces as one, an error line between output
// lines; after the end the buffered lines, then 13 for every later call.
TEST_F(ThreadSpawnTest, ReadHandsOutWholeLinesOfBothStreamsThenTheEnd)
{
    COsThread osthread;
    const char *p = m_szSelf.c_str();
    ASSERT_EQ(osthread.Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "print", "3", "o:one", "s:50", "e:two", "s:50",
                             "r:thr", "s:50", "o:ee", "r:four\nfive\n", "s:50", "e:six", nullptr),
              OS_STS_SUCCESS);
    std::vector<std::string> aszExpected = {"one\n", "two\n", "three\n", "four\n", "five\n", "six\n"};
    EXPECT_EQ(ReadAll(osthread), aszExpected);
    EXPECT_EQ(Read(osthread).eossts, OS_STS_PROCESSDIED);
    EXPECT_EQ(osthread.SpawnWait(SPAWNTEST_WAITMS), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SpawnGetExitCode(), 3u);
    EXPECT_FALSE(osthread.SpawnIsRunning());
}

// A child's end gives its exit code: a negative one as the shell sees it,
// a signal's as 128 plus its number.
TEST_F(ThreadSpawnTest, WaitRecordsTheExitCode)
{
    struct {
        const char *szRole;
        const char *szCode;
        uint32_t u32Expected;
    } acase[] = {
        {"print", "0", 0}, {"print", "42", 42}, {"print", "-1", 255}, {"signal", "", 128 + SIGTERM},
    };
    for (const auto &testcase : acase) {
        COsThread osthread;
        const char *p = m_szSelf.c_str();
        ASSERT_EQ(osthread.Spawn(SPAWNTEST_QUIET, p, p, SZ_ROLE, testcase.szRole, testcase.szCode, nullptr),
                  OS_STS_SUCCESS);
        EXPECT_EQ(osthread.SpawnWait(SPAWNTEST_WAITMS), OS_STS_SUCCESS) << testcase.szCode;
        EXPECT_EQ(osthread.SpawnGetExitCode(), testcase.u32Expected) << testcase.szRole << testcase.szCode;
        EXPECT_EQ(osthread.SpawnGetProcess(), nullptr);
    }
}

// A silent child: the read times out, an interrupt from another thread
// ends it with 8 and every later read too; the kill ends the child.
TEST_F(ThreadSpawnTest, SilentChildTimesOutIsInterruptedAndKilled)
{
    COsThread osthread;
    const char *p = m_szSelf.c_str();
    ASSERT_EQ(osthread.Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "print", "0", "s:20000", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(Read(osthread, 256, 50).eossts, OS_STS_TIMEOUT);
    EXPECT_EQ(osthread.SpawnWait(20), OS_STS_TIMEOUT);
    std::thread threadInterrupt([&osthread] {
        OsPlatSleep(50);
        osthread.SpawnInterrupt();
    });
    EXPECT_EQ(Read(osthread).eossts, OS_STS_CANCELLED);
    threadInterrupt.join();
    EXPECT_EQ(Read(osthread, 256, 0).eossts, OS_STS_CANCELLED);
    OsPlatHandle *hChild = osthread.SpawnGetProcess();
    ASSERT_NE(hChild, nullptr);
    EXPECT_EQ(osthread.SpawnKill(SPAWNTEST_WAITMS), 0u);
    EXPECT_FALSE(OsPlatHandleIsActive(hChild)) << "the handle stays valid after the kill";
    EXPECT_EQ(osthread.SpawnGetProcess(), nullptr);
    EXPECT_EQ(osthread.SpawnGetExitCode(), 0u) << "the kill records no exit code";
    EXPECT_EQ(osthread.SpawnKill(0), 0u) << "no child left";
}

// A child killed without waiting, and one whose object goes away while it
// runs, are reaped once they end: at the object's end or by the stop.
TEST_F(ThreadSpawnTest, ChildrenOutlivingTheirWaitOrObjectAreReaped)
{
    const char *p = m_szSelf.c_str();
    auto posthread = std::make_unique<COsThread>();
    ASSERT_EQ(posthread->Spawn(SPAWNTEST_QUIET, p, p, SZ_ROLE, "print", "0", "s:20000", nullptr), OS_STS_SUCCESS);
    OsPlatHandle *hKilled = posthread->SpawnGetProcess();
    uint32_t u32Kill = posthread->SpawnKill(0);
    EXPECT_TRUE(u32Kill == 0 || u32Kill == OS_THREAD_SPAWNKILL_TIMEOUT) << u32Kill;
    EXPECT_EQ(posthread->SpawnGetProcess(), nullptr) << "forgotten either way";
    EXPECT_EQ(OsPlatHandleWait(hKilled, SPAWNTEST_WAITMS), OS_STS_SUCCESS);
    posthread.reset();
    EXPECT_FALSE(SpawnTestHasZombie());

    posthread = std::make_unique<COsThread>();
    ASSERT_EQ(posthread->Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "print", "0", "pid", "s:20000", nullptr),
              OS_STS_SUCCESS);
    SpawnTestRead read = Read(*posthread);
    ASSERT_EQ(read.eossts, OS_STS_SUCCESS);
    uint64_t u64Left = strtoull(read.szLine.c_str(), nullptr, 10);
    int lFd = -1;
    ASSERT_EQ(OsPlatProcessOpen(u64Left, &lFd), OS_STS_SUCCESS);
    posthread.reset();
    EXPECT_EQ(OsPlatProcessWaitEnd(lFd, 50), OS_STS_TIMEOUT) << "the object's end leaves the child running";
    kill(static_cast<pid_t>(u64Left), SIGKILL);
    EXPECT_EQ(OsPlatProcessWaitEnd(lFd, SPAWNTEST_WAITMS), OS_STS_SUCCESS);
    OsPlatProcessClose(lFd);
    EXPECT_TRUE(SpawnTestHasZombie());
    OsThreadTerminateStatic();
    EXPECT_FALSE(SpawnTestHasZombie());
}

// One child per object; once it has ended the object starts the next, and
// a restarted child leaves nothing of the one before open.
TEST_F(ThreadSpawnTest, SecondSpawnWaitsForTheFirstChildsEnd)
{
    COsThread osthread;
    const char *p = m_szSelf.c_str();
    ASSERT_EQ(osthread.Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "print", "0", "s:20000", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "print", "0", nullptr), OS_STS_FAIL);
    EXPECT_NE(LogLine("Spawn: This object already has something spawned..."), "");
    EXPECT_EQ(osthread.SpawnKill(SPAWNTEST_WAITMS), 0u);
    std::set<std::string> aszFds;
    for (int lRound = 0; lRound < 5; ++lRound) {
        ASSERT_EQ(osthread.Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "print", "0", "o:hi", nullptr), OS_STS_SUCCESS);
        EXPECT_EQ(ReadAll(osthread), std::vector<std::string>{"hi\n"}) << lRound;
        if (lRound == 0) {
            aszFds = SpawnTestFds();
        }
        EXPECT_EQ(SpawnTestFds(), aszFds) << lRound;
    }
}

// Starts that fail: nothing is recorded, and the line says why.
TEST_F(ThreadSpawnTest, FailedStartsReturnOneWithTheirLine)
{
    const std::string szMissing = PathOf("nothere/tool");
    const std::string szLong(600, 'a');
    const char *p = m_szSelf.c_str();
    struct {
        const char *szProgram;
        const char *szArg0;
        const char *szArg1;
        int32_t lFlags;
        const char *szLine;
    } acase[] = {
        {nullptr, "x", nullptr, SPAWNTEST_PIPES, "Spawn: a_szProgram is NULL..."},
        {p, nullptr, nullptr, SPAWNTEST_PIPES, "Spawn: a_szArg0 is NULL..."},
        {szMissing.c_str(), "x", nullptr, SPAWNTEST_PIPES, "Spawn: Failed to spawn...<"},
        {"no-such-program-zvs", "x", nullptr, SPAWNTEST_QUIET, "Spawn: CreateProcessW failed...<no-such-program-zvs>"},
        {p, p, szLong.c_str(), SPAWNTEST_QUIET, "Spawn: command line too long...<"},
        {p, p, nullptr, SPAWNTEST_QUIET | OS_SPAWNFLAGS_FROMSERVICE, "Spawn: service launch not available...<"},
    };
    for (const auto &testcase : acase) {
        COsThread osthread;
        EXPECT_EQ(osthread.Spawn(testcase.lFlags, testcase.szProgram, testcase.szArg0, testcase.szArg1, nullptr),
                  OS_STS_FAIL)
            << testcase.szLine;
        EXPECT_NE(LogLine(testcase.szLine), "") << testcase.szLine;
        EXPECT_FALSE(osthread.SpawnIsRunning());
        EXPECT_EQ(Read(osthread, 256, 0).eossts, OS_STS_FAIL);
    }
    EXPECT_NE(LogLine("Not set up for standard io..."), "");
}

// Each argument reaches the child as one element, quotes and blanks
// included, with or without quoting; they end at the first empty one, and
// at most 31 count.
TEST_F(ThreadSpawnTest, ArgumentsReachTheChildWhole)
{
    const char *p = m_szSelf.c_str();
    struct {
        int32_t lFlags;
        std::vector<std::string> aszExpected;
    } acase[] = {
        {SPAWNTEST_PIPES, {"a b", "say \"x\" -y", "ü"}},
        {SPAWNTEST_PIPES | OS_SPAWNFLAGS_NOQUOTES, {"a b", "say \"x\" -y", "ü"}},
    };
    for (const auto &testcase : acase) {
        COsThread osthread;
        ASSERT_EQ(osthread.Spawn(testcase.lFlags, p, "ignored", SZ_ROLE, "args", "a b", "say \"x\" -y", "ü", "",
                                 "after-empty", nullptr),
                  OS_STS_SUCCESS);
        std::vector<std::string> aszLines = ReadAll(osthread);
        std::vector<std::string> aszExpected = {m_szSelf + "\n"};
        for (const std::string &szArg : testcase.aszExpected) {
            aszExpected.push_back(szArg + "\n");
        }
        EXPECT_EQ(aszLines, aszExpected) << testcase.lFlags;
    }
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "args", "3", "4", "5", "6", "7", "8", "9", "10", "11",
                             "12", "13", "14", "15", "16", "17", "18", "19", "20", "21", "22", "23", "24", "25", "26",
                             "27", "28", "29", "30", "31", "32", nullptr),
              OS_STS_SUCCESS);
    std::vector<std::string> aszLines = ReadAll(osthread);
    // The role's own two arguments and 29 more.
    ASSERT_EQ(aszLines.size(), 30u);
    EXPECT_EQ(aszLines.back(), "31\n");
}

// The child runs in its program's folder, however the path is written; a
// bare name is found in PATH and runs in the parent's folder.
TEST_F(ThreadSpawnTest, ChildRunsInItsProgramsFolder)
{
    std::filesystem::create_directories(PathOf("bin"));
    std::filesystem::create_symlink(m_szSelf, PathOf("bin/zvsspawnchild"));
    const std::string szPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", (PathOf("bin") + ":" + szPath).c_str(), 1);
    const std::string szBackslashed = Dir() + "/bin\\zvsspawnchild";
    struct {
        std::string szProgram;
        std::string szFolder;
    } acase[] = {
        {PathOf("bin/zvsspawnchild"), PathOf("bin")},
        {szBackslashed, PathOf("bin")},
        {"bin/zvsspawnchild", PathOf("bin")},
        {"zvsspawnchild", Dir()},
    };
    for (const auto &testcase : acase) {
        COsThread osthread;
        const char *p = testcase.szProgram.c_str();
        ASSERT_EQ(osthread.Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "cwd", nullptr), OS_STS_SUCCESS) << p;
        std::vector<std::string> aszLines = ReadAll(osthread);
        EXPECT_EQ(aszLines, std::vector<std::string>{std::filesystem::canonical(testcase.szFolder).string() + "\n"})
            << p;
    }
    setenv("PATH", szPath.c_str(), 1);
}

// The child holds its three standard streams and nothing else of the
// parent's, not even a descriptor the parent left inheritable; without pipes
// and window they read and write /dev/null.
TEST_F(ThreadSpawnTest, ChildInheritsOnlyItsStandardStreams)
{
    int lLeaky = open(PathOf("leaky").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(lLeaky, 0);
    const char *p = m_szSelf.c_str();
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "fds", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(osthread), (std::vector<std::string>{"0\n", "1\n", "2\n"}));
    EXPECT_EQ(osthread.SpawnWait(SPAWNTEST_WAITMS), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SpawnGetExitCode(), 0u);
    ASSERT_EQ(osthread.Spawn(SPAWNTEST_QUIET, p, p, SZ_ROLE, "fds", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SpawnWait(SPAWNTEST_WAITMS), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SpawnGetExitCode(), 0u);
    close(lLeaky);
}

// A line as long as the buffer does not fit with its terminator and stays
// for a larger buffer; bytes that fill the whole line buffer without a line
// feed are dropped with the same line rather than read into no room.
TEST_F(ThreadSpawnTest, LongLinesAreRefusedAndAFullBufferIsDropped)
{
    const char *p = m_szSelf.c_str();
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "print", "0", "o:123456789", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(Read(osthread, 10).eossts, OS_STS_FAIL);
    EXPECT_NE(LogLine("Buffer is too small...10 10"), "");
    EXPECT_EQ(Read(osthread, 11).szLine, "123456789\n");
    EXPECT_EQ(Read(osthread).eossts, OS_STS_PROCESSDIED);

    ASSERT_EQ(osthread.Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "big", "70000", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(Read(osthread, 8192).eossts, OS_STS_FAIL);
    EXPECT_NE(LogLine("Buffer is too small...65536 8192"), "");
    SpawnTestRead read = Read(osthread, 8192);
    EXPECT_EQ(read.szLine, std::string(70000 - 65536, 'x') + "\n");
    EXPECT_EQ(Read(osthread, 8192).szLine, "ok\n");
    EXPECT_EQ(Read(osthread, 8192).eossts, OS_STS_PROCESSDIED);
}

// The raw read hands out what one read of one stream delivered.
TEST_F(ThreadSpawnTest, RawReadTakesOneStreamAtATime)
{
    const char *p = m_szSelf.c_str();
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "print", "0", "r:abc", "s:50", "e:def", nullptr),
              OS_STS_SUCCESS);
    std::vector<std::string> aszReads;
    char achBuffer[64];
    uint32_t u32Read = 0;
    EOSSTS eossts;
    while ((eossts = osthread.SpawnReadRaw(achBuffer, sizeof(achBuffer), &u32Read, SPAWNTEST_WAITMS)) ==
           OS_STS_SUCCESS) {
        aszReads.emplace_back(achBuffer, u32Read);
    }
    EXPECT_EQ(eossts, OS_STS_PROCESSDIED);
    EXPECT_EQ(aszReads, (std::vector<std::string>{"abc", "def\n"}));
}

// A child started by the spawn finds the services' arguments published.
TEST_F(ThreadSpawnTest, ChildReadsTheServicesArguments)
{
    OsServicesArgumentsReset();
    OsServicesSetBuiltInArguments("<arguments>\n\t<uniquename>tester</uniquename>\n"
                                  "\t<entity>application</entity>\n</arguments>");
    SStrCpy(s_szuniquename, sizeof(s_szuniquename), "tester");
    OsServicesArgumentsPublish(PathOf("logs").c_str(), "model", "4", nullptr, "/root", 0, 0);
    const std::string szPublished = s_szosservicesarguments;
    ASSERT_FALSE(szPublished.empty());
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(SPAWNTEST_PIPES, ZVS_SERVICESARGS_CHILD, ZVS_SERVICESARGS_CHILD, nullptr),
              OS_STS_SUCCESS);
    std::string szOutput;
    char achBuffer[512];
    uint32_t u32Read = 0;
    while (osthread.SpawnReadRaw(achBuffer, sizeof(achBuffer), &u32Read, SPAWNTEST_WAITMS) == OS_STS_SUCCESS) {
        szOutput.append(achBuffer, u32Read);
    }
    EXPECT_EQ(osthread.SpawnWait(SPAWNTEST_WAITMS), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SpawnGetExitCode(), 0u);
    EXPECT_EQ(szOutput, szPublished);
    char szThread[OS_SERVICES_NAMESIZE];
    OsServicesThreadVariable(szThread, sizeof(szThread));
    for (const char *szName : {static_cast<const char *>(szThread), "ZVS_OSSERVICESARGUMENTS",
                               "ZVS_OSSERVICESARGUMENTSUNICODE"}) {
        SetEnv(szName, nullptr);
    }
    OsServicesSetBuiltInArguments(nullptr);
    OsServicesArgumentsReset();
}

// With start retries configured a quick child runs once and is reported
// started, with its exit code; only a start that fails is tried again.
TEST_F(ThreadSpawnTest, RetriesRepeatOnlyFailedStarts)
{
    auto poscfg = std::make_unique<COsCfg>("spawntest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, 0, nullptr);
    ASSERT_EQ(poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCESPAWNRETRY, "3"), OS_STS_SUCCESS);
    const std::string szMarks = PathOf("marks");
    const char *p = m_szSelf.c_str();
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(OS_SPAWNFLAGS_NOWINDOW, p, p, SZ_ROLE, "mark", szMarks.c_str(), nullptr),
              OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SpawnWait(SPAWNTEST_WAITMS), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SpawnGetExitCode(), 7u);
    EXPECT_EQ(OsTestReadFile(szMarks), "x\n");

    const std::string szMissing = PathOf("missing");
    EXPECT_EQ(osthread.Spawn(OS_SPAWNFLAGS_NOWINDOW, szMissing.c_str(), "x", nullptr), OS_STS_FAIL);
    // The configuration moved the log into its own folder.
    char szLogFile[PATH_MAX] = {};
    g_poslog->GetFileName(szLogFile, sizeof(szLogFile));
    const std::string szLog = OsTestReadFile(szLogFile);
    size_t sizetRetries = 0;
    for (size_t sizetAt = szLog.find("Retry the spawn for..."); sizetAt != std::string::npos;
         sizetAt = szLog.find("Retry the spawn for...", sizetAt + 1)) {
        ++sizetRetries;
    }
    EXPECT_EQ(sizetRetries, 2u);
    EXPECT_NE(szLog.find("Retry count exceeded..."), std::string::npos);
}

// A child that has ended by the start check started as asked: that is a
// trace line, not an error.
TEST_F(ThreadSpawnTest, QuickChildEndIsTracedNotAnError)
{
    auto poscfg = std::make_unique<COsCfg>("spawntest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, 0, nullptr);
    ASSERT_EQ(poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCESPAWNRETRY, "3"), OS_STS_SUCCESS);
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(OS_SPAWNFLAGS_NOWINDOW, "/bin/true", "true", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SpawnWait(SPAWNTEST_WAITMS), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestLogCount("WAIT_OBJECT_0..."), 0u) << "written without debugging";
    g_poslog->SetDebug(1);
    // Three 10 ms waits are long for this child, but a busy machine may
    // outlast them; a few tries see it end in time.
    for (int i = 0; i < 20 && OsTestLogCount("WAIT_OBJECT_0...") == 0; ++i) {
        ASSERT_EQ(osthread.Spawn(OS_SPAWNFLAGS_NOWINDOW, "/bin/true", "true", nullptr), OS_STS_SUCCESS);
        EXPECT_EQ(osthread.SpawnWait(SPAWNTEST_WAITMS), OS_STS_SUCCESS);
    }
    EXPECT_EQ(OsTestLogCount(" V. WAIT_OBJECT_0..."), 1u);
    EXPECT_EQ(OsTestLogCount(" VE WAIT_OBJECT_0..."), 0u);
}

// Fails the first waits asked of it, then waits as the system does.
std::atomic<int> s_lSpawnTestFailingWaits{0};

EOSSTS SpawnTestFailingWait(int a_lFd, int64_t a_s64TimeoutMs)
{
    if (s_lSpawnTestFailingWaits.fetch_sub(1) > 0) {
        return OS_STS_FAIL;
    }
    return OsPlatProcessWaitEnd(a_lFd, a_s64TimeoutMs);
}

// A start check whose wait fails does not count the child as started: it
// is ended and started again, and the spawn fails when no attempt is left.
TEST_F(ThreadSpawnTest, ChildWhoseStartCannotBeCheckedIsStartedAgain)
{
    auto poscfg = std::make_unique<COsCfg>("spawntest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, 0, nullptr);
    ASSERT_EQ(poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCESPAWNRETRY, "2"), OS_STS_SUCCESS);
    struct Case {
        int lFailingWaits;
        EOSSTS eossts;
        size_t sizetRetries;
        size_t sizetExceeded;
    };
    const Case acase[] = {{1, OS_STS_SUCCESS, 1, 0}, {1000, OS_STS_FAIL, 2, 1}};
    const char *p = m_szSelf.c_str();
    for (const Case &c : acase) {
        SCOPED_TRACE(c.lFailingWaits);
        const size_t sizetFailed = OsTestLogCount("WAIT_FAILED...<");
        const size_t sizetRetries = OsTestLogCount("Retry the spawn for...<");
        const size_t sizetExceeded = OsTestLogCount("Retry count exceeded...");
        s_lSpawnTestFailingWaits = c.lFailingWaits;
        OsPlatSpawnSetWait(SpawnTestFailingWait);
        COsThread osthread;
        EOSSTS eossts = osthread.Spawn(OS_SPAWNFLAGS_NOWINDOW, p, p, SZ_ROLE, "print", "0", "s:20000", nullptr);
        OsPlatSpawnSetWait(nullptr);
        EXPECT_EQ(eossts, c.eossts);
        EXPECT_EQ(osthread.SpawnIsRunning(), c.eossts == OS_STS_SUCCESS);
        EXPECT_EQ(osthread.SpawnKill(SPAWNTEST_WAITMS), 0u);
        EXPECT_EQ(OsTestLogCount("WAIT_FAILED...<") - sizetFailed, c.sizetRetries);
        EXPECT_EQ(OsTestLogCount("Retry the spawn for...<") - sizetRetries, c.sizetRetries);
        EXPECT_EQ(OsTestLogCount("Retry count exceeded...") - sizetExceeded, c.sizetExceeded);
    }
    // The children ended unchecked are reaped by a later sweep once gone.
    for (int i = 0; i < 1000 && OsPlatSpawnReapReleased() != 0; ++i) {
        SpawnTestSleep(10);
    }
}

// While debugging, a started child is shown by its process and main thread.
TEST_F(ThreadSpawnTest, StartLinesShowTheChildAndItsMainThread)
{
    g_poslog->SetDebug(1);
    const char *p = m_szSelf.c_str();
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "print", "0", "pid", nullptr), OS_STS_SUCCESS);
    SpawnTestRead read = Read(osthread);
    ASSERT_EQ(read.eossts, OS_STS_SUCCESS);
    const std::string szPid = read.szLine.substr(0, read.szLine.size() - 1);
    EXPECT_EQ(osthread.SpawnWait(SPAWNTEST_WAITMS), OS_STS_SUCCESS);
    const std::string szLog = OsTestLogText();
    // A Linux process's main thread carries the process id.
    const std::string aszLines[] = {"Spawn: dwProcessId....." + szPid + "\r\n",
                                    "Spawn: dwThreadId......" + szPid + "\r\n", "Spawn: hProcess........0x",
                                    "Spawn: hThread.........0x"};
    size_t sizetAt = 0;
    for (const std::string &szLine : aszLines) {
        sizetAt = szLog.find(szLine, sizetAt);
        ASSERT_NE(sizetAt, std::string::npos) << szLine << " in order";
    }
}

// ---- process queries ----

std::string SpawnTestUserName()
{
    passwd *ppasswd = getpwuid(geteuid());
    return ppasswd != nullptr ? ppasswd->pw_name : "";
}

// Live children are found by name (of up to four joined by '|', with or
// without ".exe"), by absolute path and by user; an ended child is not.
TEST_F(ThreadSpawnTest, FindProcessByNamesPathAndUser)
{
    std::filesystem::create_directories(PathOf("bin"));
    std::filesystem::copy_file("/bin/sleep", PathOf("bin/zvsfindme"));
    const std::string szProgram = PathOf("bin/zvsfindme");
    COsThread osthreadA;
    COsThread osthreadB;
    ASSERT_EQ(osthreadA.Spawn(SPAWNTEST_QUIET, szProgram.c_str(), "x", "20", nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(osthreadB.Spawn(SPAWNTEST_QUIET, szProgram.c_str(), "x", "20", nullptr), OS_STS_SUCCESS);
    const std::string szUser = SpawnTestUserName();
    std::string szUpperUser = szUser;
    for (char &ch : szUpperUser) {
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    }
    struct {
        std::string szNames;
        const char *szUser;
        EOSSTS eossts;
    } acase[] = {
        {"zvsfindme", nullptr, OS_STS_SUCCESS},
        {"ZVSFINDME.EXE", nullptr, OS_STS_SUCCESS},
        {"none1|zvsfindme", nullptr, OS_STS_SUCCESS},
        {"none1|none2|none3|none4|zvsfindme", nullptr, OS_STS_FAIL},
        {szProgram, nullptr, OS_STS_SUCCESS},
        {PathOf("zvsfindme"), nullptr, OS_STS_FAIL},
        {"zvsfindme", szUpperUser.c_str(), OS_STS_SUCCESS},
        {"zvsfindme", "", OS_STS_SUCCESS},
        {"zvsfindme", "no-such-user-zvs", OS_STS_FAIL},
        {"zvsfindm", nullptr, OS_STS_FAIL},
    };
    for (const auto &testcase : acase) {
        uint64_t au64Ids[3] = {0, 0, 77};
        EXPECT_EQ(OsThreadFindProcess(testcase.szNames.c_str(), 0, au64Ids, 2, testcase.szUser), testcase.eossts)
            << testcase.szNames << " " << (testcase.szUser != nullptr ? testcase.szUser : "");
        size_t sizetFound = testcase.eossts == OS_STS_SUCCESS ? 2 : 0;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(au64Ids[i] != 0, i < sizetFound) << testcase.szNames << " " << i;
        }
        EXPECT_EQ(au64Ids[2], 77u) << "beyond the array size";
    }
    // Room for one stops at the first; a service is looked up for one id.
    for (uint8_t blService : {0, 1}) {
        uint64_t au64Ids[2] = {0, 77};
        EXPECT_EQ(OsThreadFindProcess("zvsfindme", blService, au64Ids, blService != 0 ? 2 : 1, nullptr),
                  OS_STS_SUCCESS);
        EXPECT_NE(au64Ids[0], 0u);
        EXPECT_EQ(au64Ids[1], blService != 0 ? 0u : 77u);
    }
    EXPECT_EQ(OsThreadFindProcess("zvsfindme", 0, nullptr, 0, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(OsThreadFindProcess(nullptr, 0, nullptr, 0, nullptr), OS_STS_FAIL);
    EXPECT_NE(LogLine("a_szName is null..."), "");
    EXPECT_EQ(osthreadA.SpawnKill(SPAWNTEST_WAITMS), 0u);
    EXPECT_EQ(osthreadB.SpawnKill(SPAWNTEST_WAITMS), 0u);
    EXPECT_EQ(OsThreadFindProcess("zvsfindme", 0, nullptr, 0, nullptr), OS_STS_FAIL);
}

// Start times: this process's lies between boot and now; a live child's
// not before it; an ended or unknown process has none.
TEST_F(ThreadSpawnTest, ProcessStartTimes)
{
    const int64_t s64Now = static_cast<int64_t>(time(nullptr));
    const int64_t s64Self = OsThreadGetProcessStartTime(0);
    EXPECT_GT(s64Self, 0);
    EXPECT_LE(s64Self, s64Now + 1);
    EXPECT_EQ(OsThreadGetProcessStartTime(OsThreadGetProcessId(), 0), s64Self);
    const char *p = m_szSelf.c_str();
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(SPAWNTEST_PIPES, p, p, SZ_ROLE, "print", "0", "pid", "s:20000", nullptr),
              OS_STS_SUCCESS);
    SpawnTestRead read = Read(osthread);
    uint64_t u64Child = strtoull(read.szLine.c_str(), nullptr, 10);
    EXPECT_GE(OsThreadGetProcessStartTime(u64Child), s64Self);
    EXPECT_LE(OsThreadGetProcessStartTime(u64Child), static_cast<int64_t>(time(nullptr)) + 1);
    EXPECT_EQ(osthread.SpawnKill(SPAWNTEST_WAITMS), 0u);
    for (uint64_t u64Id : {u64Child, uint64_t{1} << 40}) {
        EXPECT_EQ(OsThreadGetProcessStartTime(u64Id), 0) << u64Id;
    }
}

// Facts that have no protected mode, no 32-bit layer and no suspend here.
TEST_F(ThreadSpawnTest, IntegrityWow64AndSuspend)
{
    EXPECT_EQ(OsThreadGetIntegrityLevel(), geteuid() == 0 ? 6 : 4);
    EXPECT_FALSE(OsThreadIsWow64());
    EXPECT_EQ(OsThreadSuspend(0, 1), OS_STS_FAIL);
    EXPECT_NE(LogLine("OsThreadSuspend: not available..."), "");
}

} // namespace
