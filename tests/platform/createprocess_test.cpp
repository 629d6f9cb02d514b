/*
 * Tests process spawning. OsPlatSpawnFind searches PATH; OsPlatSpawnRun runs a child to completion
 * with both output streams captured in one file. OsPlatSpawnStart runs a child with piped streams
 * and is followed by waiting, reading and release; released children are reaped later, and
 * OsPlatSpawnStartTrusted rejects some scripts. The SpawnTest fixture saves PATH in SetUp and puts
 * it back, or unsets it, in TearDown, so cases that change PATH cannot affect later tests;
 * WriteScript makes the shell scripts the children run. A started child's record goes through
 * OsPlatSpawnChildInit, a start, waits and OsPlatSpawnRelease, and a second release leaves its
 * descriptors at -1.
 */
#include "createprocess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_testenv.h"
#include "process.h"

namespace {

// Each test gets PATH back as it found it.
class SpawnTest : public OsTestEnv {
protected:
    // m_blHadPath tells an unset PATH from an empty one, since TearDown must restore the two
    // differently.
    void SetUp() override
    {
        OsTestEnv::SetUp();
        const char *pszPath = getenv("PATH");
        m_blHadPath = pszPath != nullptr;
        m_szOldPath = pszPath != nullptr ? pszPath : "";
    }
    void TearDown() override
    {
        if (m_blHadPath) {
            setenv("PATH", m_szOldPath.c_str(), 1);
        } else {
            unsetenv("PATH");
        }
        OsTestEnv::TearDown();
    }

    // A shell script of that body at a_szPath, with the given mode.
    void WriteScript(const std::string &a_szPath, const std::string &a_szBody, mode_t a_mode = 0700)
    {
        OsTestWriteFile(a_szPath, "#!/bin/sh\n" + a_szBody);
        // The mode decides whether the search and start functions accept the file: 0600 lacks the
        // execute bit, and 0775 is group-writable.
        ASSERT_EQ(chmod(a_szPath.c_str(), a_mode), 0);
    }

private:
    bool m_blHadPath = false;
    std::string m_szOldPath;
};

} // namespace

TEST_F(SpawnTest, FindSearchesPathForAnExecutableFile)
{
    for (const char *pszFolder : {"a", "b", "c", "d"}) {
        ASSERT_EQ(mkdir(PathOf(pszFolder).c_str(), 0700), 0);
    }
    WriteScript(PathOf("a/tool"), "exit 0\n", 0600); // not executable
    ASSERT_EQ(mkdir(PathOf("b/tool").c_str(), 0700), 0);
    WriteScript(PathOf("c/tool"), "exit 0\n");
    WriteScript(PathOf("d/tool"), "exit 0\n");
    WriteScript(PathOf("tool"), "exit 0\n"); // in the current folder
    struct Case {
        std::string szPath; // "-" unsets PATH
        const char *szProgram;
        EOSSTS eosstsExpected;
        std::string szFound;
    };
    // With PATH a:b:c:d, c/tool wins over a/tool (no execute bit) and b/tool (a folder), and over
    // d/tool because c comes first. Empty entries and an empty PATH never search the current
    // folder, even though a tool lies there. A name with a slash, or an empty name, is a bad
    // argument, and a 9000-character PATH answers OS_STS_NOMEMORY. With PATH unset, sh is still
    // found as an absolute path.
    const Case acase[] = {
        {PathOf("a") + ":" + PathOf("b") + ":" + PathOf("c") + ":" + PathOf("d"), "tool", OS_STS_SUCCESS,
         PathOf("c/tool")},
        {"::" + PathOf("d"), "tool", OS_STS_SUCCESS, PathOf("d/tool")},
        {":" + PathOf("a"), "tool", OS_STS_FILENOTFOUND, ""},
        {"", "tool", OS_STS_FILENOTFOUND, ""},
        {PathOf("c"), "other", OS_STS_FILENOTFOUND, ""},
        {PathOf("c"), "c/tool", OS_STS_BADARG, ""},
        {PathOf("c"), "", OS_STS_BADARG, ""},
        {std::string(9000, 'x'), "tool", OS_STS_NOMEMORY, ""},
        {"-", "sh", OS_STS_SUCCESS, "?"}, // the system's default path
    };
    for (const Case &c : acase) {
        if (c.szPath == "-") {
            unsetenv("PATH");
        } else {
            setenv("PATH", c.szPath.c_str(), 1);
        }
        // Prefilled so a failing case can be seen, though only successful results are compared.
        char szFound[512] = "untouched";
        EXPECT_EQ(OsPlatSpawnFind(c.szProgram, szFound, sizeof(szFound)), c.eosstsExpected)
            << c.szPath.substr(0, 80) << " " << c.szProgram;
        if (c.szFound == "?") {
            EXPECT_EQ(szFound[0], '/');
        } else if (!c.szFound.empty()) {
            EXPECT_EQ(szFound, c.szFound);
        }
    }
    setenv("PATH", PathOf("c").c_str(), 1);
    char szSmall[8];
    // A found path too long for the 8-byte buffer is reported as not found rather than truncated.
    EXPECT_EQ(OsPlatSpawnFind("tool", szSmall, sizeof(szSmall)), OS_STS_FILENOTFOUND) << "a path that cannot fit";
    EXPECT_EQ(OsPlatSpawnFind(nullptr, szSmall, sizeof(szSmall)), OS_STS_BADARG);
}

TEST_F(SpawnTest, RunPassesArgumentsAsTheyAreAndCapturesBothStreams)
{
    // Input is /dev/null; only 0, 1 and 2 are inherited.
    int lOpened = open("/dev/null", O_RDONLY);
    // F_DUPFD gives a copy at 50 or above without close-on-exec. The script checks /proc for it to
    // show that nothing beyond 0, 1 and 2 reaches the child.
    int lInherited = fcntl(lOpened, F_DUPFD, 50);
    close(lOpened);
    ASSERT_GE(lInherited, 50);
    // printf prints each argument after the program name inside angle brackets, so arguments with
    // spaces, quotes or $( ) must arrive as single, unexpanded words.
    WriteScript(PathOf("tool"), "printf '<%s>\\n' \"$@\"\n"
                                "echo to-error >&2\n"
                                "if read line; then echo input; else echo no-input; fi\n"
                                "if [ -e /proc/$$/fd/" +
                                    std::to_string(lInherited) +
                                    " ]; then echo leaked; else echo closed; fi\n"
                                    "exit 3\n");
    // Prefilled with 1000 'o'. The expected output lacks them, so the capture file is truncated
    // rather than appended to.
    OsTestWriteFile(PathOf("out.txt"), std::string(1000, 'o'));
    const char *const apszArgv[] = {"tool", "two words", "'quoted'", "$(touch injected)", "-", nullptr};
    int32_t lExitCode = -1;
    ASSERT_EQ(OsPlatSpawnRun(PathOf("tool").c_str(), apszArgv, PathOf("out.txt").c_str(), 10000, &lExitCode),
              OS_STS_SUCCESS);
    close(lInherited);
    EXPECT_EQ(lExitCode, 3);
    // Standard output and standard error land in the same file, in the order written.
    EXPECT_EQ(OsTestReadFile(PathOf("out.txt")),
              "<two words>\n<'quoted'>\n<$(touch injected)>\n<->\nto-error\nno-input\nclosed\n");
    EXPECT_FALSE(OsTestExists(PathOf("injected")));
}

TEST_F(SpawnTest, RunFailures)
{
    WriteScript(PathOf("tool"), "exit 0\n");
    ASSERT_EQ(symlink(PathOf("elsewhere.txt").c_str(), PathOf("link.txt").c_str()), 0);
    const char *const apszArgv[] = {"tool", nullptr};
    const char *const apszEmpty[] = {nullptr};
    struct Case {
        std::string szProgram;
        const char *const *apszArgv;
        std::string szOutput;
        EOSSTS eosstsExpected;
    };
    // Each failure has its own status: a program that does not exist, an output folder that does
    // not exist, an output path that is a symbolic link, and an argv without even a program name.
    const Case acase[] = {
        {PathOf("missing"), apszArgv, PathOf("out.txt"), OS_STS_LOADFAILED},
        {PathOf("tool"), apszArgv, PathOf("nofolder/out.txt"), OS_STS_CANNOTMAKE},
        {PathOf("tool"), apszArgv, PathOf("link.txt"), OS_STS_CANNOTMAKE},
        {PathOf("tool"), apszEmpty, PathOf("out.txt"), OS_STS_BADARG},
    };
    for (const Case &c : acase) {
        int32_t lExitCode = -1;
        EXPECT_EQ(OsPlatSpawnRun(c.szProgram.c_str(), c.apszArgv, c.szOutput.c_str(), 10000, &lExitCode),
                  c.eosstsExpected)
            << c.szProgram << " " << c.szOutput;
        // On every failure the exit code is left as the caller set it.
        EXPECT_EQ(lExitCode, -1);
    }
    EXPECT_FALSE(OsTestExists(PathOf("elsewhere.txt"))) << "the output went through a link";
}

TEST_F(SpawnTest, ChildPastTheLimitIsKilledAndReaped)
{
    WriteScript(PathOf("tool"), "exec /bin/sleep 600\n");
    const char *const apszArgv[] = {"tool", nullptr};
    int32_t lExitCode = -1;
    EXPECT_EQ(OsPlatSpawnRun(PathOf("tool").c_str(), apszArgv, PathOf("out.txt").c_str(), 100, &lExitCode),
              OS_STS_TIMEOUT);
    EXPECT_EQ(lExitCode, -1);
    int lStatus = 0;
    // With WNOHANG, -1 and ECHILD mean no child at all remains, not even an unreaped one.
    EXPECT_EQ(waitpid(-1, &lStatus, WNOHANG), -1) << "a child was left behind";
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(SpawnTest, ExitBySignalReadsAs128PlusTheSignal)
{
    WriteScript(PathOf("tool"), "kill -TERM $$\n");
    const char *const apszArgv[] = {"tool", nullptr};
    int32_t lExitCode = -1;
    ASSERT_EQ(OsPlatSpawnRun(PathOf("tool").c_str(), apszArgv, PathOf("out.txt").c_str(), -1, &lExitCode),
              OS_STS_SUCCESS);
    // A child ended by SIGTERM, signal 15, reports 128 + 15 = 143, as a shell does.
    EXPECT_EQ(lExitCode, 128 + 15);
}

// A started child runs in the folder given, as a session of its own, with
// its three streams piped to the parent: output and error apart, input
// written by the parent, each output's end seen as such.
TEST_F(SpawnTest, StartPipesTheStreamsAndRunsInTheFolder)
{
    ASSERT_EQ(mkdir(PathOf("work").c_str(), 0700), 0);
    WriteScript(PathOf("tool"), "pwd\n"
                                "echo err >&2\n"
                                "read x; echo \"got $x\"\n"
                                "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo leader\n"
                                "exit 5\n");
    const char *const apszArgv[] = {"tool", nullptr};
    OsPlatSpawnChild child;
    OsPlatSpawnChildInit(&child);
    ASSERT_EQ(OsPlatSpawnStart(PathOf("tool").c_str(), apszArgv, PathOf("work").c_str(), OS_PLATSPAWN_STDIO_PIPES,
                               1, &child),
              OS_STS_SUCCESS);
    // The main thread's id equals the process id.
    EXPECT_EQ(child.u64ThreadId, child.u64ProcessId);
    EXPECT_TRUE(OsTestExists("/proc/" + std::to_string(child.u64ProcessId) + "/task/" +
                             std::to_string(child.u64ThreadId)))
        << "the main thread's id";
    ASSERT_EQ(write(child.lStdin, "hi\n", 3), 3);
    std::string aszOutput[2];
    bool ablOpen[2] = {true, true};
    // Each pass names the outputs still open and gets back 0 for standard output,
    // OS_PLATSPAWN_READY_STDERR for error, or OS_PLATSPAWN_READY_ENDED. The value doubles as the
    // index into aszOutput and ablOpen, which relies on OS_PLATSPAWN_READY_STDERR being 1.
    for (;;) {
        uint32_t u32Ready = 0;
        ASSERT_EQ(OsPlatSpawnWaitReady(&child, ablOpen[0], ablOpen[1], -1, 10000, &u32Ready), OS_STS_SUCCESS);
        if (u32Ready == OS_PLATSPAWN_READY_ENDED) {
            break;
        }
        ASSERT_LE(u32Ready, OS_PLATSPAWN_READY_STDERR);
        char achBuffer[256];
        size_t sizetRead = 0;
        EOSSTS eossts = OsPlatSpawnReadPipe(u32Ready == 0 ? child.lStdout : child.lStderr, achBuffer,
                                            sizeof(achBuffer), &sizetRead);
        // OS_STS_NOMORE marks that stream's end, so it is no longer waited on; any other status
        // just loops again.
        if (eossts == OS_STS_NOMORE) {
            ablOpen[u32Ready] = false;
        } else if (eossts == OS_STS_SUCCESS) {
            aszOutput[u32Ready].append(achBuffer, sizetRead);
        }
    }
    int32_t lExitCode = -1;
    EXPECT_EQ(OsPlatSpawnWaitEnd(&child, 10000, &lExitCode), OS_STS_SUCCESS);
    EXPECT_EQ(lExitCode, 5);
    // A second wait on a child already reaped still succeeds, even with a limit of 0.
    EXPECT_EQ(OsPlatSpawnWaitEnd(&child, 0, &lExitCode), OS_STS_SUCCESS) << "again once reaped";
    EXPECT_EQ(aszOutput[0], PathOf("work") + "\ngot hi\nleader\n");
    EXPECT_EQ(aszOutput[1], "err\n");
    OsPlatSpawnRelease(&child);
    OsPlatSpawnRelease(&child);
    EXPECT_EQ(child.lStdout, -1);
}

// A child released while it runs is reaped by a later sweep once it ends.
TEST_F(SpawnTest, ReleasedRunningChildIsReapedOnceItEnds)
{
    WriteScript(PathOf("tool"), "exec /bin/sleep 600\n");
    const char *const apszArgv[] = {"tool", nullptr};
    OsPlatSpawnChild child;
    OsPlatSpawnChildInit(&child);
    ASSERT_EQ(OsPlatSpawnStart(PathOf("tool").c_str(), apszArgv, nullptr, OS_PLATSPAWN_STDIO_NULL, 0, &child),
              OS_STS_SUCCESS);
    // Kept so the test can still kill the process after its record is released.
    const pid_t pid = static_cast<pid_t>(child.u64ProcessId);
    int lFd = -1;
    // A descriptor of the process's own, so the test can wait for its end without the released
    // record.
    ASSERT_EQ(OsPlatProcessOpen(child.u64ProcessId, &lFd), OS_STS_SUCCESS);
    OsPlatSpawnRelease(&child);
    // The sweep answers 1 while the released child still runs, and 0 once it has ended and been
    // reaped.
    EXPECT_EQ(OsPlatSpawnReapReleased(), 1u);
    kill(pid, SIGKILL);
    EXPECT_EQ(OsPlatProcessWaitEnd(lFd, 10000), OS_STS_SUCCESS);
    OsPlatProcessClose(lFd);
    EXPECT_EQ(OsPlatSpawnReapReleased(), 0u);
    // No child of the test process remains, reaped or not.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
}

// A trusted program starts from the descriptor its check opened; a script's
// interpreter reads it through that descriptor and gets the arguments.
TEST_F(SpawnTest, TrustedStartRunsTheCheckedFileOrNothing)
{
    // Mode 0755 lets this script start. It writes its first argument, with no line end, to out.
    WriteScript(PathOf("tool"), "printf '%s' \"$1\" > " + PathOf("out") + "\n", 0755);
    WriteScript(PathOf("shared"), "exit 0\n", 0775);
    const char *const apszArgv[] = {"tool", "one two", nullptr};
    OsPlatSpawnChild child;
    OsPlatSpawnChildInit(&child);
    // The group-writable script is refused with OS_STS_ACCESSDENIED, and the record's hProcess
    // stays null.
    EXPECT_EQ(OsPlatSpawnStartTrusted(PathOf("shared").c_str(), apszArgv, OS_PLATSPAWN_STDIO_NULL, 0, &child),
              OS_STS_ACCESSDENIED);
    EXPECT_EQ(child.hProcess, nullptr);
    ASSERT_EQ(OsPlatSpawnStartTrusted(PathOf("tool").c_str(), apszArgv, OS_PLATSPAWN_STDIO_NULL, 0, &child),
              OS_STS_SUCCESS);
    int32_t lExitCode = -1;
    EXPECT_EQ(OsPlatSpawnWaitEnd(&child, 10000, &lExitCode), OS_STS_SUCCESS);
    EXPECT_EQ(lExitCode, 0);
    // "one two" arrives as one argument.
    EXPECT_EQ(OsTestReadFile(PathOf("out")), "one two");
    OsPlatSpawnRelease(&child);
}

namespace {

// Waits for the child and answers its exit code.
int32_t EndOf(OsPlatSpawnChild *a_pchild)
{
    // Releases the record after the wait, so the same record can be started again.
    int32_t lExitCode = -1;
    EXPECT_EQ(OsPlatSpawnWaitEnd(a_pchild, 10000, &lExitCode), OS_STS_SUCCESS);
    OsPlatSpawnRelease(a_pchild);
    return lExitCode;
}

} // namespace

// A script sees its path as configured and starts in its folder; neither it
// nor a binary gets a descriptor beyond the standard three, however many the
// parent holds.
TEST_F(SpawnTest, TrustedStartNamesTheProgramAndPassesOnlyTheStandardStreams)
{
    ASSERT_EQ(mkdir(PathOf("bin").c_str(), 0755), 0);
    // The script writes its $0, its first argument and its physical folder to out, then the number
    // of each descriptor from 3 to 9 it can see. The expected text has nothing after the last bar,
    // so none are open.
    WriteScript(PathOf("bin/tool"),
                "printf '%s|%s|%s|' \"$0\" \"$1\" \"$(pwd -P)\" > " + PathOf("out") +
                    "\nfor n in 3 4 5 6 7 8 9; do [ -e /proc/self/fd/$n ] && printf '%s ' $n >> " + PathOf("out") +
                    "; done\nexit 0\n",
                0755);
    // A copy of /usr/bin/dash gives a binary program inside the test folder.
    OsTestWriteFile(PathOf("bin/sh"), OsTestReadFile("/usr/bin/dash"));
    ASSERT_EQ(chmod(PathOf("bin/sh").c_str(), 0755), 0);
    // Held open through both starts, so it would appear in a child's listing if descriptors were
    // passed on.
    int lHeld = open("/dev/null", O_RDONLY);
    ASSERT_GE(lHeld, 0);
    const std::string szTool = PathOf("bin/tool");
    const char *const apszScript[] = {szTool.c_str(), "one", nullptr};
    OsPlatSpawnChild child;
    OsPlatSpawnChildInit(&child);
    ASSERT_EQ(OsPlatSpawnStartTrusted(szTool.c_str(), apszScript, OS_PLATSPAWN_STDIO_NULL, 0, &child),
              OS_STS_SUCCESS);
    EXPECT_EQ(EndOf(&child), 0);
    EXPECT_EQ(OsTestReadFile(PathOf("out")), szTool + "|one|" + PathOf("bin") + "|");

    const std::string szSh = PathOf("bin/sh");
    // $$ is the shell's own pid, so the listing holds the shell's descriptors and not the one ls
    // opens to read the folder.
    const std::string szList = "exec > " + PathOf("fds") + "; ls /proc/$$/fd; exit 0";
    const char *const apszBinary[] = {szSh.c_str(), "-c", szList.c_str(), nullptr};
    ASSERT_EQ(OsPlatSpawnStartTrusted(szSh.c_str(), apszBinary, OS_PLATSPAWN_STDIO_NULL, 0, &child), OS_STS_SUCCESS);
    EXPECT_EQ(EndOf(&child), 0);
    EXPECT_EQ(OsTestReadFile(PathOf("fds")), "0\n1\n2\n");
    close(lHeld);
}

// Only /proc names a descriptor for a start: without it the start fails and
// says why, rather than running something else.
TEST_F(SpawnTest, TrustedStartWithoutProcFailsAsNotSupported)
{
    WriteScript(PathOf("tool"), "touch " + PathOf("ran") + "\n", 0755);
    EOSSTS eossts = OS_STS_FAIL;
    OsPlatSpawnChild child;
    OsPlatSpawnChildInit(&child);
    const std::string szTool = PathOf("tool");
    const char *const apszArgv[] = {szTool.c_str(), nullptr};
    // OsTestWithoutProc runs the start with /proc out of sight and answers false when it cannot
    // hide it, in which case the test is skipped.
    if (!OsTestWithoutProc([&] {
            eossts = OsPlatSpawnStartTrusted(szTool.c_str(), apszArgv, OS_PLATSPAWN_STDIO_NULL, 0, &child);
        })) {
        GTEST_SKIP() << "no mount namespace of our own (needs root)";
    }
    // The start fails as not supported, leaves hProcess null, and the script never runs, so no
    // "ran" file is made.
    EXPECT_EQ(eossts, OS_STS_NOTSUPPORTED);
    EXPECT_EQ(child.hProcess, nullptr);
    EXPECT_FALSE(OsTestExists(PathOf("ran")));
}
