/*
 * Gives each test a throwaway folder and environment, plus helpers that run parts of a test in
 * isolated children or namespaces and read back what they wrote. OsTestEnv::SetUp makes the
 * folder, strips the caller's ZVS_ variables, points the home, XDG, temporary and system-root
 * paths inside it and changes into it. TearDown restores the working folder and TMPDIR, then
 * removes the folder unless ZVS_TEST_KEEP is set. The derived fixtures call the base SetUp first
 * and the base TearDown last, so the folder outlives the log and services they start. Namespace
 * helpers re-run this program for the current test with a marker argument, and the marked child
 * does the work and leaves with _exit; forked helpers and OsTestChild report through exit status
 * or a pipe, with bounded waits.
 */
#include "os_testenv.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosservices.h"
#include "threadinfo.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <ftw.h>
#include <linux/magic.h>
#include <net/if.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <thread>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set when AddressSanitizer is built in, detected by clang's feature test or by gcc's predefined
// macro, so OsTestLeaks can call the leak checker.
#define ZVS_TESTENV_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZVS_TESTENV_LSAN 1
#endif
#ifdef ZVS_TESTENV_LSAN
#include <sanitizer/lsan_interface.h>
#endif

extern char **environ;

namespace {

// Callback for nftw; a non-zero answer, as remove gives on failure, stops the walk.
int RemoveEntry(const char *a_szPath, const struct stat *, int, struct FTW *)
{
    return remove(a_szPath);
}

void RemoveTree(const std::string &a_szDir)
{
    // FTW_DEPTH visits a folder's entries before the folder, so each folder is empty when removed;
    // FTW_PHYS removes symbolic links themselves rather than their targets.
    nftw(a_szDir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void UnsetZvsVariables()
{
    // Names are collected first and unset afterwards, since unsetenv changes environ while the
    // loop walks it. An entry with no '=' is taken whole as the name.
    std::vector<std::string> aszNames;
    for (char **ppsz = environ; *ppsz != nullptr; ++ppsz) {
        if (strncmp(*ppsz, "ZVS_", 4) == 0) {
            const char *pszEq = strchr(*ppsz, '=');
            aszNames.emplace_back(*ppsz, pszEq ? static_cast<size_t>(pszEq - *ppsz) : strlen(*ppsz));
        }
    }
    for (const auto &szName : aszNames) {
        unsetenv(szName.c_str());
    }
}

} // namespace

void OsTestEnv::SetUp()
{
    // Whether TMPDIR was set at all is kept apart from its value, so TearDown can restore a
    // set-but-empty variable as well as an unset one. An empty TMPDIR falls back to /tmp for the
    // base.
    const char *pszBase = getenv("TMPDIR");
    m_blHadTmpdir = pszBase != nullptr;
    m_szOldTmpdir = pszBase ? pszBase : "";
    std::string szTemplate = std::string(pszBase && *pszBase ? pszBase : "/tmp") + "/zvstest.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy. On
    // failure the assertion returns from SetUp with m_szDir empty, and TearDown then removes
    // nothing.
    std::vector<char> achTemplate(szTemplate.begin(), szTemplate.end());
    achTemplate.push_back('\0');
    ASSERT_NE(mkdtemp(achTemplate.data()), nullptr);
    m_szDir = achTemplate.data();

    char achCwd[4096];
    ASSERT_NE(getcwd(achCwd, sizeof(achCwd)), nullptr);
    m_szOldCwd = achCwd;

    // Read before the clearing, and put back so that the peers a case
    // starts keep their folders too.
    const char *pszKeep = getenv("ZVS_TEST_KEEP");
    m_blKeep = pszKeep != nullptr;
    std::string szKeep = m_blKeep ? pszKeep : "";
    UnsetZvsVariables();
    if (m_blKeep) {
        setenv("ZVS_TEST_KEEP", szKeep.c_str(), 1);
    }
    // mkdir fails on an existing path, so each of these folders must be new.
    for (const char *pszSub : {"home", "config", "data", "desktop", "tmp"}) {
        ASSERT_EQ(mkdir(PathOf(pszSub).c_str(), 0700), 0);
    }
    setenv("HOME", PathOf("home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", PathOf("config").c_str(), 1);
    setenv("XDG_DATA_HOME", PathOf("data").c_str(), 1);
    setenv("XDG_DESKTOP_DIR", PathOf("desktop").c_str(), 1);
    setenv("TMPDIR", PathOf("tmp").c_str(), 1);
    // Parents come before children in this list because mkdir makes one level at a time.
    for (const char *pszSub : {"sysroot", "sysroot/var", "sysroot/var/lib", "sysroot/usr", "sysroot/usr/lib",
                               "sysroot/usr/share"}) {
        ASSERT_EQ(mkdir(PathOf(pszSub).c_str(), 0700), 0);
    }
    // Set after the clearing above, which would otherwise remove it.
    setenv("ZVS_SYSROOT", PathOf("sysroot").c_str(), 1);
    // No system bus: no test reaches the machine's network manager.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + PathOf("no-system-bus")).c_str(), 1);
    // Changed into last, so relative paths in the test land in its folder.
    ASSERT_EQ(chdir(m_szDir.c_str()), 0);
}

void OsTestEnv::TearDown()
{
    // Skipped when SetUp failed before reading the working folder. TMPDIR is still restored after
    // an early failure, since its old state was saved first.
    if (!m_szOldCwd.empty()) {
        EXPECT_EQ(chdir(m_szOldCwd.c_str()), 0);
    }
    if (m_blHadTmpdir) {
        setenv("TMPDIR", m_szOldTmpdir.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    if (m_szDir.empty()) {
        return;
    }
    if (m_blKeep) {
        // The kept folder's path is printed so it can be found after the run.
        std::printf("kept %s\n", m_szDir.c_str());
        return;
    }
    RemoveTree(m_szDir);
}

void OsTestServicesEnv::SetUp()
{
    OsTestEnv::SetUp();
    // The log file lies in the test's folder, which is why the base SetUp must come first.
    g_poslog = new COsLog("test", LogPath().c_str(), 0, nullptr);
    // The new object is not stored here; the assertion checks that g_posmem is set once it exists,
    // and TearDown deletes it through that pointer.
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    ASSERT_NE(g_posmem, nullptr);
}

void OsTestServicesEnv::TearDown()
{
    // Deleted before the base TearDown removes the folder the log writes into.
    delete g_posmem;
    delete g_poslog;
    g_poslog = nullptr;
    OsTestEnv::TearDown();
}

void OsTestStartedEnv::SetUp()
{
    OsTestEnv::SetUp();
    // Set before the start so the services read it; the system root points inside the test's
    // folder, as in the base.
    setenv("ZVS_USEUSERSFOLDER", "0", 1);
    setenv("ZVS_SYSROOT", PathOf("sysroot").c_str(), 1);
    OsServicesStart(nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    ASSERT_NE(g_poslog, nullptr);
    // Debug mode is switched on only after the start, once g_poslog exists.
    if (m_blDebug) {
        g_poslog->SetDebug(1);
    }
}

void OsTestStartedEnv::TearDown()
{
    // Services stop before the base TearDown removes the folder holding their files.
    OsServicesStop();
    OsTestEnv::TearDown();
}

void OsTestStartedEnv::SetCfg(int32_t a_lTag, const std::string &a_szValue)
{
    // Each value sits in its own heap string, so the pointer handed to the configuration stays
    // valid when the vector grows and moves its unique_ptrs; the strings live until the fixture
    // ends.
    m_vszCfg.push_back(std::make_unique<std::string>(a_szValue));
    g_poscfg->Set(OS_CFGSECTION_MAIN, a_lTag, m_vszCfg.back()->c_str());
}

std::string OsTestServicesEnv::LogLine(const std::string &a_szText) const
{
    // Only the first match counts. Tracing "a\nfoo bar\nz" for "bar": it is found at 6, the
    // newline before it is at 1 so the line starts at 2, the next newline is at 9, giving "foo
    // bar". Text on the last line runs to the end; a line ended by \r\n keeps its \r.
    std::string szLog = OsTestReadFile(LogPath());
    size_t sizetAt = szLog.find(a_szText);
    if (sizetAt == std::string::npos) {
        return "";
    }
    size_t sizetBegin = szLog.rfind('\n', sizetAt);
    sizetBegin = sizetBegin == std::string::npos ? 0 : sizetBegin + 1;
    return szLog.substr(sizetBegin, szLog.find('\n', sizetAt) - sizetBegin);
}

bool OsTestOwnNetwork()
{
    // A new network namespace starts with loopback down; its flags are read, IFF_UP added and
    // written back. A failed socket skips both ioctl calls through the short-circuit and answers
    // false.
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    int lFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    bool blUp = lFd >= 0 && ioctl(lFd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    blUp = blUp && ioctl(lFd, SIOCSIFFLAGS, &ifr) == 0;
    if (lFd >= 0) {
        close(lFd);
    }
    return blUp;
}

namespace {

constexpr char kNetnsChild[] = "--zvs-netns-child";
constexpr char kPidnsChild[] = "--zvs-pidns-child";
// 1000 polls 100 ms apart bound a re-run child to 100 seconds.
constexpr int kRerunPolls = 1000;
constexpr useconds_t kRerunPollUs = 100000;

bool IsChildWith(const char *a_szMarker)
{
    // /proc/self/cmdline separates arguments with NUL bytes, so the marker plus its NUL matches an
    // argument ending with it, not one that merely starts with it.
    std::string szCmdline = OsTestReadFile("/proc/self/cmdline");
    return szCmdline.find(std::string(a_szMarker) + '\0') != std::string::npos;
}

bool OwnSysfs(const std::string &a_szMount)
{
    // mkdir's failure is ignored so an existing folder serves. Making all mounts private first
    // keeps the sysfs mount from propagating back into the parent's namespace.
    mkdir(a_szMount.c_str(), 0700);
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("sysfs", a_szMount.c_str(), "sysfs", 0, nullptr) == 0;
}

// Starts the command (found on PATH) and answers its exit code, 128 plus
// the signal that ended it, or -1 when it cannot start or did not end
// within 100 seconds (it is then killed).
int SpawnAndWait(std::vector<std::string> a_aszArgv, char *const *a_ppszEnv)
{
    // The arguments are taken by value so their data() pointers are writable, as posix_spawnp's
    // argv type requires.
    std::vector<char *> apszArgv;
    for (std::string &sz : a_aszArgv) {
        apszArgv.push_back(sz.data());
    }
    apszArgv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, apszArgv[0], nullptr, nullptr, apszArgv.data(), a_ppszEnv) != 0) {
        return -1;
    }
    int lStatus = 0;
    for (int i = 0; i < kRerunPolls; ++i) {
        if (waitpid(pid, &lStatus, WNOHANG) == pid) {
            return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 128 + WTERMSIG(lStatus);
        }
        usleep(kRerunPollUs);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &lStatus, 0);
    return -1;
}

// This program again for the current test alone, with the marker, behind
// the prefix (a command that runs it): the child's exit code as
// SpawnAndWait answers it.
int RerunThisTest(std::vector<std::string> a_aszPrefix, const char *a_szMarker)
{
    const ::testing::TestInfo *ptestinfo = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> aszArgv = std::move(a_aszPrefix);
    char szProgram[4096] = {};
    // readlink adds no NUL; the zeroed buffer and the size less one leave a terminator in place.
    // The filter names only the current test, so the child runs it alone.
    if (readlink("/proc/self/exe", szProgram, sizeof(szProgram) - 1) <= 0) {
        return -1;
    }
    aszArgv.insert(aszArgv.end(), {szProgram,
                                   std::string("--gtest_filter=") + ptestinfo->test_suite_name() + "." +
                                       ptestinfo->name(),
                                   a_szMarker});
    // The child ends with _exit while the services' threads still run, which
    // is no leak of the code under test.
    std::vector<std::string> aszEnv;
    std::string szTsan = "TSAN_OPTIONS=report_thread_leaks=0";
    // An existing TSAN_OPTIONS is kept and extended: "TSAN_OPTIONS=halt_on_error=1" becomes
    // "TSAN_OPTIONS=halt_on_error=1:report_thread_leaks=0"; without one, the option alone is
    // added.
    for (char **ppsz = environ; *ppsz != nullptr; ++ppsz) {
        if (strncmp(*ppsz, "TSAN_OPTIONS=", 13) == 0) {
            szTsan = std::string(*ppsz) + ":report_thread_leaks=0";
        } else {
            aszEnv.emplace_back(*ppsz);
        }
    }
    aszEnv.push_back(szTsan);
    std::vector<char *> apszEnv;
    for (std::string &sz : aszEnv) {
        apszEnv.push_back(sz.data());
    }
    apszEnv.push_back(nullptr);
    return SpawnAndWait(std::move(aszArgv), apszEnv.data());
}

} // namespace

int OsTestInOwnNetwork(const std::string &a_szSysfs, const std::function<int()> &a_fnPart)
{
    if (IsChildWith(kNetnsChild)) {
        // The checks run in order and stop at the first failure, so sysfs is mounted only once the
        // namespace and the ip command are ready; parent and child run the same test body, and
        // only the marked child reaches this branch.
        bool blReady = OsTestOwnNetwork() && system("ip -V >/dev/null 2>&1") == 0 && OwnSysfs(a_szSysfs);
        // _exit skips stdio flushing, atexit handlers and the test framework's teardown, so output
        // is flushed by hand first.
        fflush(nullptr);
        _exit(blReady ? a_fnPart() : OS_TEST_NETNS_SKIP);
    }
    return RerunThisTest({}, kNetnsChild);
}

int OsTestInOwnProcesses(const std::function<int()> &a_fnPart)
{
    if (IsChildWith(kPidnsChild)) {
        int lAnswer = a_fnPart();
        fflush(nullptr);
        _exit(lAnswer);
    }
    // As root, else as root of a user namespace of its own.
    const std::vector<std::string> aaszPrefix[] = {
        {"unshare", "--pid", "--fork", "--mount-proc"},
        {"unshare", "--map-root-user", "--pid", "--fork", "--mount-proc"},
    };
    // Each prefix is first tried with the true command; the first that exits 0 re-runs the test,
    // and when neither works the test is reported as skipped.
    for (const std::vector<std::string> &aszPrefix : aaszPrefix) {
        std::vector<std::string> aszProbe = aszPrefix;
        aszProbe.emplace_back("true");
        if (SpawnAndWait(aszProbe, environ) == 0) {
            return RerunThisTest(aszPrefix, kPidnsChild);
        }
    }
    return OS_TEST_NETNS_SKIP;
}

namespace {

bool ProcMounted()
{
    struct statfs statfsProc;
    return statfs("/proc", &statfsProc) == 0 && statfsProc.f_type == PROC_SUPER_MAGIC;
}

} // namespace

bool OsTestWithoutProc(const std::function<void()> &a_fnPart)
{
    bool blMade = false;
    // A mount namespace belongs to the thread that made it and its children.
    std::thread threadNoProc([&] {
        // unshare here changes only this thread's mounts, which is why the part runs on a thread
        // of its own; private propagation keeps the unmounts below from reaching the rest of the
        // machine.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return;
        }
        // A process namespace's own /proc lies over the machine's.
        for (int i = 0; i < 8 && ProcMounted(); ++i) {
            umount2("/proc", MNT_DETACH);
        }
        if (ProcMounted()) {
            return;
        }
        blMade = true;
        a_fnPart();
    });
    threadNoProc.join();
    // blMade is written on the thread and read only after the join, which orders the two.
    return blMade;
}

int OsTestLeaks()
{
#ifdef ZVS_TESTENV_LSAN
    return __lsan_do_recoverable_leak_check();
#else
    return 0;
#endif
}

std::set<std::string> OsTestThreads()
{
    std::set<std::string> aszThreads;
    DIR *pdir = opendir("/proc/self/task");
    // A missing /proc/self/task gives an empty set. Entries starting with a dot are "." and "..";
    // the rest are thread ids as text, kept in a set whose sorted order std::includes relies on.
    for (dirent *pdirent = pdir != nullptr ? readdir(pdir) : nullptr; pdirent != nullptr; pdirent = readdir(pdir)) {
        if (pdirent->d_name[0] != '.') {
            aszThreads.insert(pdirent->d_name);
        }
    }
    if (pdir != nullptr) {
        closedir(pdir);
    }
    return aszThreads;
}

std::set<std::string> OsTestThreadsWithin(const std::set<std::string> &a_aszBefore)
{
    auto fnWithin = [&](const std::set<std::string> &a_aszNow) {
        return std::includes(a_aszBefore.begin(), a_aszBefore.end(), a_aszNow.begin(), a_aszNow.end());
    };
    std::set<std::string> aszThreads = OsTestThreads();
    // Up to 10000 checks 1 ms apart, about 10 seconds; the last list is returned whether or not it
    // fits within a_aszBefore, so the caller compares it.
    for (int l = 0; l < 10000 && !fnWithin(aszThreads); ++l) {
        usleep(1000);
        aszThreads = OsTestThreads();
    }
    return aszThreads;
}

std::string OsTestReadFile(const std::string &a_szPath)
{
    // A file that cannot be opened yields an empty string.
    std::ifstream file(a_szPath, std::ios::binary);
    std::ostringstream out;
    out << file.rdbuf();
    return out.str();
}

std::vector<std::string> OsTestReadLines(const std::string &a_szPath, const std::string &a_szPart)
{
    std::vector<std::string> aszLines;
    std::istringstream in(OsTestReadFile(a_szPath));
    for (std::string szLine; std::getline(in, szLine);) {
        // An empty part matches every line, since find of "" answers 0.
        if (szLine.find(a_szPart) != std::string::npos) {
            aszLines.push_back(szLine);
        }
    }
    return aszLines;
}

std::string OsTestLogText()
{
    char szLog[512] = {};
    // The path is asked of the running log on each call, so g_poslog must exist.
    g_poslog->GetFileName(szLog, sizeof(szLog));
    return OsTestReadFile(szLog);
}

bool OsTestLogContains(const std::string &a_szText)
{
    return OsTestLogText().find(a_szText) != std::string::npos;
}

size_t OsTestLogCount(const std::string &a_szText)
{
    std::string szLog = OsTestLogText();
    size_t sizetCount = 0;
    // Searching again from one past each match counts overlapping occurrences: "aa" in "aaa"
    // counts 2.
    for (size_t sizetAt = szLog.find(a_szText); sizetAt != std::string::npos;
         sizetAt = szLog.find(a_szText, sizetAt + 1)) {
        ++sizetCount;
    }
    return sizetCount;
}

std::vector<std::string> OsTestLogLines(size_t a_sizetFrom, bool a_blThisThread)
{
    static const std::regex s_regexline(R"( T(\d+) S\d+ V(.) (.*))");
    const uint64_t u64Thread = OsPlatGetCurrentThreadId();
    // a_sizetFrom must not exceed the log's size, or substr throws std::out_of_range.
    std::string szLog = OsTestLogText().substr(a_sizetFrom);
    std::vector<std::string> vszLine;
    // Lines end in "\r\n"; a last line with no ending yet is left out.
    for (size_t sizetStart = 0, sizetEnd = szLog.find("\r\n"); sizetEnd != std::string::npos;
         sizetStart = sizetEnd + 2, sizetEnd = szLog.find("\r\n", sizetStart)) {
        std::smatch match;
        std::string szLine = szLog.substr(sizetStart, sizetEnd - sizetStart);
        if (!std::regex_search(szLine, match, s_regexline) || match[3].str().rfind("### ", 0) == 0) {
            continue;
        }
        if (!a_blThisThread || std::stoull(match[1].str()) == u64Thread) {
            vszLine.push_back(match[2].str() + " " + match[3].str());
        }
    }
    return vszLine;
}

void OsTestWriteFile(const std::string &a_szPath, const std::string &a_szData)
{
    // Truncates any old content; a failure to open or write goes unreported.
    std::ofstream file(a_szPath, std::ios::binary | std::ios::trunc);
    file << a_szData;
}

bool OsTestExists(const std::string &a_szPath)
{
    struct stat st;
    // lstat, so a dangling symbolic link still counts as existing.
    return lstat(a_szPath.c_str(), &st) == 0;
}

int OsTestRunWithFileLimit(size_t a_sizetLimit, bool a_blKill, const std::function<int()> &a_fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        // A zero core limit keeps a SIGXFSZ kill, whose default action dumps core, from leaving a
        // core file. Exit code 125 means the limits could not be set.
        struct rlimit rlimitCore = {0, 0};
        struct rlimit rlimitSize = {a_sizetLimit, a_sizetLimit};
        signal(SIGXFSZ, a_blKill ? SIG_DFL : SIG_IGN);
        if (setrlimit(RLIMIT_CORE, &rlimitCore) != 0 || setrlimit(RLIMIT_FSIZE, &rlimitSize) != 0) {
            _exit(125);
        }
        _exit(a_fn());
    }
    int lStatus = -1;
    // When fork fails, no wait happens and -1 is returned.
    if (pid > 0) {
        waitpid(pid, &lStatus, 0);
    }
    return lStatus;
}

std::vector<std::string> OsTestNamesStartingWith(const std::string &a_szFolder, const std::string &a_szPrefix)
{
    std::vector<std::string> aszName;
    DIR *pdir = opendir(a_szFolder.c_str());
    if (pdir == nullptr) {
        return aszName;
    }
    while (const struct dirent *pdirent = readdir(pdir)) {
        // An empty prefix matches every entry, "." and ".." included; names come in readdir's
        // order.
        if (strncmp(pdirent->d_name, a_szPrefix.c_str(), a_szPrefix.size()) == 0) {
            aszName.emplace_back(pdirent->d_name);
        }
    }
    closedir(pdir);
    return aszName;
}

int OsTestInSmallTmpfs(const std::string &a_szMount, const std::function<int()> &a_fnPart)
{
    constexpr int kCannotMount = 99;
    pid_t pid = fork();
    // A plain mount namespace is tried first, which needs privilege; otherwise a user namespace
    // maps the caller's uid and gid to root inside it. setgroups must be denied before the kernel
    // accepts an unprivileged gid_map.
    if (pid == 0) {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWNS) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                _exit(kCannotMount);
            }
            OsTestWriteFile("/proc/self/setgroups", "deny");
            OsTestWriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            OsTestWriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", a_szMount.c_str(), "tmpfs", 0, "size=64k") != 0) {
            _exit(kCannotMount);
        }
        _exit(a_fnPart());
    }
    int lStatus = 0;
    waitpid(pid, &lStatus, 0);
    // A part that itself answers 99 cannot be told from a failed mount and also gives -1, as does
    // a child ended by a signal.
    if (!WIFEXITED(lStatus) || WEXITSTATUS(lStatus) == kCannotMount) {
        return -1;
    }
    return WEXITSTATUS(lStatus);
}

std::vector<std::string> OsTestExpectWriterEnd(int a_lStatus, bool a_blKill, const std::string &a_szFolder)
{
    // Only names beginning ".zvs" count as temporaries.
    std::vector<std::string> aszLeft = OsTestNamesStartingWith(a_szFolder, ".zvs");
    if (a_blKill) {
        EXPECT_TRUE(WIFSIGNALED(a_lStatus) && WTERMSIG(a_lStatus) == SIGXFSZ) << a_lStatus;
        EXPECT_EQ(aszLeft.size(), 1u);
    } else {
        EXPECT_TRUE(WIFEXITED(a_lStatus) && WEXITSTATUS(a_lStatus) == 0) << a_lStatus;
        EXPECT_TRUE(aszLeft.empty());
    }
    return aszLeft;
}

namespace {

constexpr int kChildWaitMs = 30000;

} // namespace

OsTestChild::OsTestChild(const std::function<int()> &a_fnPart)
{
    int ahToParent[2];
    int ahToChild[2];
    // Both pipes close on exec; if either cannot be made, m_pid stays -1 and no child is started.
    if (pipe2(ahToParent, O_CLOEXEC) != 0 || pipe2(ahToChild, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        close(ahToParent[0]);
        close(ahToChild[1]);
        // The answer is cut to one byte, so 256 arrives as 0. The child then blocks on the second
        // pipe until the parent writes to it or closes its end, holding whatever a_fnPart took.
        unsigned char u8Answer = static_cast<unsigned char>(a_fnPart());
        (void)!write(ahToParent[1], &u8Answer, 1);
        char ch;
        (void)!read(ahToChild[0], &ch, 1);
        _exit(0);
    }
    close(ahToParent[1]);
    close(ahToChild[0]);
    m_hToParent = ahToParent[0];
    m_hToChild = ahToChild[1];
}

OsTestChild::~OsTestChild()
{
    Release();
}

int OsTestChild::Answer()
{
    // -2 marks an answer not yet read; once read, the value is kept and later calls do not read
    // again.
    if (m_lAnswer != -2 || m_hToParent < 0) {
        return m_lAnswer;
    }
    struct pollfd pfd = {m_hToParent, POLLIN, 0};
    unsigned char u8Answer = 0;
    // Waits up to 30 seconds; a timeout, or the pipe closing without a byte, gives -1.
    m_lAnswer = poll(&pfd, 1, kChildWaitMs) == 1 && read(m_hToParent, &u8Answer, 1) == 1 ? u8Answer : -1;
    return m_lAnswer;
}

int OsTestChild::Release()
{
    if (m_pid <= 0) {
        return -1;
    }
    (void)!write(m_hToChild, "x", 1);
    return Reap();
}

void OsTestChild::Kill()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        Reap();
    }
}

int OsTestChild::Reap()
{
    int lStatus = -1;
    // Checks every 10 ms, about 3000 times, then kills the child and waits without limit.
    // Afterwards m_pid and both descriptors are -1, so a later Release, Kill or the destructor
    // does nothing.
    for (int lWaited = 0; lWaited < kChildWaitMs; lWaited += 10) {
        if (waitpid(m_pid, &lStatus, WNOHANG) == m_pid) {
            break;
        }
        if (lWaited + 10 >= kChildWaitMs) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &lStatus, 0);
            break;
        }
        usleep(10000);
    }
    m_pid = -1;
    close(m_hToParent);
    close(m_hToChild);
    m_hToParent = -1;
    m_hToChild = -1;
    return lStatus;
}
