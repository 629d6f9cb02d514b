// Test fixture: every test runs in a temporary folder of its own, with the
// known folders redirected into it and no ZVS_ variable of the caller's
// environment leaking in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <sys/types.h>
#include <string>
#include <vector>

class OsTestEnv : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The test's own folder, and a path below it.
    const std::string &Dir() const { return m_szDir; }
    std::string PathOf(const std::string &a_szName) const { return m_szDir + "/" + a_szName; }

private:
    std::string m_szDir;
    std::string m_szOldCwd;
    std::string m_szOldTmpdir;
    bool m_blHadTmpdir = false;
    // ZVS_TEST_KEEP set: the folder stays for its log and files.
    bool m_blKeep = false;
};

// The same, with the log and the memory manager the components expect
// running: the log writes to LogPath() in the test's folder.
class OsTestServicesEnv : public OsTestEnv {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string LogPath() const { return PathOf("test.log"); }
    // The whole log line holding a_szText, or "".
    std::string LogLine(const std::string &a_szText) const;
};

// The same with the services started as a program starts them, over a
// system root inside the test's folder, and (unless a suite asks not to)
// the log in debug mode.
class OsTestStartedEnv : public OsTestEnv {
protected:
    // Suites that fork children while the services' threads run leave the
    // log as configured: fewer lines, less chance a child inherits its lock.
    explicit OsTestStartedEnv(bool a_blDebug = true) : m_blDebug(a_blDebug) {}

    void SetUp() override;
    void TearDown() override;

    // The configuration keeps the pointer, so the fixture keeps the text.
    void SetCfg(int32_t a_lTag, const std::string &a_szValue);

private:
    bool m_blDebug;
    std::vector<std::unique_ptr<std::string>> m_vszCfg;
};

// Blocks the leak checker finds unreachable now (the check goes on); 0
// without AddressSanitizer.
int OsTestLeaks();

// The ids of the process's threads now.
std::set<std::string> OsTestThreads();
// The same, once every thread is one of a_aszBefore, or after 10 s: a
// joined thread leaves the list a moment after its join.
std::set<std::string> OsTestThreadsWithin(const std::set<std::string> &a_aszBefore);

// Moves the calling process into a network namespace of its own with its
// loopback up, so that a name lookup or a send can reach nothing outside;
// false where the system refuses (not root).
bool OsTestOwnNetwork();
// Runs a_fnPart in a network namespace of the test's own, loopback up, with
// sysfs (which shows its mounter's namespace) mounted for it at a_szSysfs,
// and the ip command at hand. The parent re-runs this program for the
// current test alone and answers the child's exit code: OS_TEST_NETNS_SKIP
// where the namespace cannot be made, -1 when the child did not end within
// 100 seconds (it is killed). In that child the call makes the namespace,
// runs a_fnPart and exits with its answer. No fork: a forked copy of a
// program with threads may not start threads of its own.
constexpr int OS_TEST_NETNS_SKIP = 77;
int OsTestInOwnNetwork(const std::string &a_szSysfs, const std::function<int()> &a_fnPart);
// The same in a process namespace of its own with its own /proc, so that
// the process list holds the child's processes alone, not those of suites
// running beside it: OS_TEST_NETNS_SKIP where the namespace cannot be made
// (the unshare command, as root or in a user namespace).
int OsTestInOwnProcesses(const std::function<int()> &a_fnPart);
// Runs a_fnPart on a thread of its own, in a mount namespace where no proc
// file system is mounted at /proc; false, running nothing, where no such
// namespace can be made (not root).
bool OsTestWithoutProc(const std::function<void()> &a_fnPart);

// Whole-file helpers for assertions.
std::string OsTestReadFile(const std::string &a_szPath);
// The file's lines that contain a_szPart (every line for an empty one).
std::vector<std::string> OsTestReadLines(const std::string &a_szPath, const std::string &a_szPart = "");
// The whole text of the log file the services write now, and whether it
// holds a_szText.
std::string OsTestLogText();
bool OsTestLogContains(const std::string &a_szText);
// How often that log holds a_szText.
size_t OsTestLogCount(const std::string &a_szText);
// Its lines written since byte a_sizetFrom as "<level letter> <text>",
// less the run header a new log file begins with; with a_blThisThread only
// the calling thread's, so a service thread's line cannot slip in.
std::vector<std::string> OsTestLogLines(size_t a_sizetFrom, bool a_blThisThread = false);
void OsTestWriteFile(const std::string &a_szPath, const std::string &a_szData);
bool OsTestExists(const std::string &a_szPath);

// Runs a_fn in a forked child whose files cannot grow past a_sizetLimit
// bytes (RLIMIT_FSIZE), as on a full disk: a write past the limit fails
// (EFBIG) or, with a_blKill, kills the child right there (SIGXFSZ), as a
// writer killed in mid-write. Answers the wait status; a_fn's answer is the
// exit code.
int OsTestRunWithFileLimit(size_t a_sizetLimit, bool a_blKill, const std::function<int()> &a_fn);

// The names in a folder that begin with a_szPrefix (leftover temporaries).
std::vector<std::string> OsTestNamesStartingWith(const std::string &a_szFolder, const std::string &a_szPrefix);

// Checks how a stored-file writer run by OsTestRunWithFileLimit ended: a
// refusal exits 0 and leaves no temporary in a_szFolder; a kill (a_blKill)
// comes inside the writer's own write, so exactly its temporary is left.
// Answers the temporaries left.
std::vector<std::string> OsTestExpectWriterEnd(int a_lStatus, bool a_blKill, const std::string &a_szFolder);

// Runs a_fnPart in a child that has a 64 KiB tmpfs mounted at a_szMount in a
// mount namespace of its own; the child's answer, or -1 when the machine
// lets no such mount be made.
int OsTestInSmallTmpfs(const std::string &a_szMount, const std::function<int()> &a_fnPart);

// A forked child that runs a_fnPart, hands its answer (0 to 255) to the
// parent, then holds whatever it took until Release, Kill or the parent's
// end. Every wait is bounded; a child that does not end is killed.
class OsTestChild {
public:
    explicit OsTestChild(const std::function<int()> &a_fnPart);
    ~OsTestChild();
    OsTestChild(const OsTestChild &) = delete;
    OsTestChild &operator=(const OsTestChild &) = delete;

    // The child's answer, -1 when none came in time.
    int Answer();
    // Lets the child end and reaps it: its wait status.
    int Release();
    // Ends the child at once, as a crash would, and reaps it.
    void Kill();
    pid_t Pid() const { return m_pid; }

private:
    int Reap();

    pid_t m_pid = -1;
    int m_hToParent = -1;
    int m_hToChild = -1;
    int m_lAnswer = -2;
};
