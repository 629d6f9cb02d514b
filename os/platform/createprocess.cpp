/*
 * Starts and tracks child processes with posix_spawn: a PATH search for a program, a
 * run-to-completion call whose output goes to a file, and start, wait, kill and release calls on
 * an OsPlatSpawnChild that holds a process handle and optional pipes. Every start goes through
 * Spawn, which turns a SpawnPlan into file actions (folder, standard streams, closing of other
 * descriptors) and signal settings, and passes a fresh copy of the environment.
 * OsPlatSpawnStartTrusted opens the program with OsPlatFileOpenTrustedProgram and runs it through
 * its /proc/self/fd path, so the child runs the opened file rather than a path looked up again.
 * OsPlatSpawnRelease closes a child's descriptors and handle; a child still running goes into a
 * shared, locked list that later releases and OsPlatSpawnReapReleased sweep. OsPlatSpawnWaitReady
 * and OsPlatSpawnReadPipe let a caller wait on output, an event descriptor and the child's end
 * together, then drain the non-blocking pipes.
 */
#include "createprocess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "environment.h"
#include "fileops.h"
#include "handle.h"
#include "lasterror.h"
#include "perfcounter.h"
#include "process.h"

namespace {

// Sizes both the PATH copy and each candidate path built from it; a PATH of this length or more
// fails the search with OS_STS_NOMEMORY.
constexpr size_t kPathListSize = 8192;

// Needs a regular file the caller may execute, so a directory with its search bit set is not
// taken; access checks the real user and group ids.
bool IsExecutableFile(const char *a_szPath)
{
    // The stat and the access check are separate lookups of the same path.
    struct stat statFile;
    return stat(a_szPath, &statFile) == 0 && S_ISREG(statFile.st_mode) && access(a_szPath, X_OK) == 0;
}

// The folders to search: PATH, or the system's default path when unset.
EOSSTS SearchPath(char *a_szList, size_t a_sizetList)
{
    if (!OsPlatEnvironmentVariableExists("PATH")) {
        // confstr answers the size the value needs, terminator included: 0 means no default, and a
        // size above the buffer means it was cut short, both reported as OS_STS_NOMEMORY.
        size_t sizetDefault = confstr(_CS_PATH, a_szList, a_sizetList);
        return sizetDefault != 0 && sizetDefault <= a_sizetList ? OS_STS_SUCCESS : OS_STS_NOMEMORY;
    }
    // PATH set but empty leaves an empty list, and the search then finds nothing, since empty
    // entries are skipped.
    size_t sizetValue = OsPlatGetEnvironmentVariable("PATH", a_szList, a_sizetList);
    if (sizetValue >= a_sizetList) {
        return OS_STS_NOMEMORY;
    }
    // The value is ended here so that the strchr and strlen walk of the list stops inside the
    // buffer.
    a_szList[sizetValue] = '\0';
    return OS_STS_SUCCESS;
}

// The environment, copied in one step under the environment's lock (another
// thread's setenv may move environ while the child reads it), as the
// pointer array that exec expects.
class EnvironmentCopy {
public:
    // The block holds NUL-ended strings and ends with an empty one; each string start becomes one
    // pointer. A null block gives only the closing null pointer, an empty environment.
    EnvironmentCopy() : m_pszBlock(OsPlatGetEnvironmentStrings())
    {
        for (char *psz = m_pszBlock; psz != nullptr && *psz != '\0'; psz += strlen(psz) + 1) {
            m_apsz.push_back(psz);
        }
        m_apsz.push_back(nullptr);
    }
    // The pointers in m_apsz point into the block, so Get is valid only while this object lives;
    // Spawn keeps it alive across posix_spawn.
    ~EnvironmentCopy() { OsPlatFreeEnvironmentStrings(m_pszBlock); }
    EnvironmentCopy(const EnvironmentCopy &) = delete;
    EnvironmentCopy &operator=(const EnvironmentCopy &) = delete;
    char *const *Get() const { return m_apsz.data(); }

private:
    char *m_pszBlock;
    std::vector<char *> m_apsz;
};

// The descriptors a child gets as 0, 1 and 2: kNullStream opens /dev/null,
// kInheritStream leaves the parent's.
constexpr int kNullStream = -1;
constexpr int kInheritStream = -2;

struct SpawnPlan {
    // Indexed by the child's descriptor 0, 1 or 2; each entry is a parent descriptor to duplicate
    // or one of kNullStream and kInheritStream.
    int alStream[3];
    // A path the child changes to before exec, or null to keep the parent's folder.
    const char *szFolder;
    uint8_t blNewSession;
    int lFolder = -1; // the child's folder as a descriptor, or -1
    int lRun = -1;    // the descriptor the child runs from, closed on exec, or -1
};

void AddStreams(posix_spawn_file_actions_t *a_pactions, const SpawnPlan &a_plan)
{
    for (int lTarget = STDIN_FILENO; lTarget <= STDERR_FILENO; ++lTarget) {
        int lStream = a_plan.alStream[lTarget];
        if (lStream == kNullStream) {
            // Standard input gets /dev/null opened for reading, output and error for writing.
            posix_spawn_file_actions_addopen(a_pactions, lTarget, "/dev/null",
                                             lTarget == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        } else if (lStream != kInheritStream) {
            // The duplicate loses close-on-exec, so the child keeps it as its stream even though
            // the pipe ends and the output file are opened with O_CLOEXEC.
            posix_spawn_file_actions_adddup2(a_pactions, lStream, lTarget);
        }
    }
}

// Every descriptor above the standard three is closed, but the one the
// child runs from: that one must stay open until the exec, which closes it.
void AddCloses(posix_spawn_file_actions_t *a_pactions, int a_lRun)
{
    if (a_lRun < 0) {
        // Descriptors the parent holds without close-on-exec would otherwise reach the child.
        posix_spawn_file_actions_addclosefrom_np(a_pactions, STDERR_FILENO + 1);
        return;
    }
    // Each descriptor between the standard three and lRun is closed one by one, then closefrom
    // takes the rest; lRun itself is closed by exec through its close-on-exec flag.
    for (int lFd = STDERR_FILENO + 1; lFd < a_lRun; ++lFd) {
        posix_spawn_file_actions_addclose(a_pactions, lFd);
    }
    posix_spawn_file_actions_addclosefrom_np(a_pactions, a_lRun + 1);
}

// Starts the child as the plan says; errno on failure.
int Spawn(const char *a_szPath, const char *const *a_apszArgv, const SpawnPlan &a_plan, pid_t *a_ppid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // This action is added first because the close actions below would close the folder descriptor
    // before it could be used.
    if (a_plan.lFolder >= 0) {
        posix_spawn_file_actions_addfchdir_np(&actions, a_plan.lFolder);
    }
    AddStreams(&actions, a_plan);
    AddCloses(&actions, a_plan.lRun);
    // Runs after the stream and close actions, so a relative folder is taken from the folder the
    // child already has, which lFolder may have set.
    if (a_plan.szFolder != nullptr) {
        posix_spawn_file_actions_addchdir_np(&actions, a_plan.szFolder);
    }
    // The caller's blocked signals and an ignored SIGPIPE or SIGXFSZ would
    // carry over.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t sigsetEmpty;
    sigemptyset(&sigsetEmpty);
    posix_spawnattr_setsigmask(&attr, &sigsetEmpty);
    sigset_t sigsetDefault;
    sigemptyset(&sigsetDefault);
    sigaddset(&sigsetDefault, SIGPIPE);
    sigaddset(&sigsetDefault, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &sigsetDefault);
    // SETSIGMASK and SETSIGDEF are needed for the two sets above to be applied at all.
    short sFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (a_plan.blNewSession != 0) {
        sFlags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attr, sFlags);
    EnvironmentCopy environmentcopy;
    // posix_spawn returns the error number rather than setting errno, and that number is passed
    // on.
    int lError = posix_spawn(a_ppid, a_szPath, &actions, &attr, const_cast<char *const *>(a_apszArgv),
                             environmentcopy.Get());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return lError;
}

int32_t ExitCodeOf(const siginfo_t &a_siginfo)
{
    if (a_siginfo.si_code == CLD_KILLED || a_siginfo.si_code == CLD_DUMPED) {
        // A child ended by a signal reports 128 plus the signal number, as a shell does: SIGKILL,
        // 9, gives 137.
        return 128 + a_siginfo.si_status;
    }
    return a_siginfo.si_status;
}

// Reaps the child; -1 when it cannot be waited for.
int32_t Reap(pid_t a_pid)
{
    siginfo_t siginfo{};
    // Blocks until the child ends; a signal that interrupts the wait starts it again.
    while (waitid(P_PID, static_cast<id_t>(a_pid), &siginfo, WEXITED) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return ExitCodeOf(siginfo);
}

// OS_STS_SUCCESS once the child has ended, OS_STS_TIMEOUT past the limit.
EOSSTS WaitForChild(pid_t a_pid, int64_t a_s64TimeoutMs)
{
    // The child is not reaped yet, so it can be opened even when it has ended.
    int lFd = -1;
    EOSSTS eossts = OsPlatProcessOpen(static_cast<uint64_t>(a_pid), &lFd);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    eossts = OsPlatProcessWaitEnd(lFd, a_s64TimeoutMs);
    OsPlatProcessClose(lFd);
    return eossts;
}

} // namespace

// The name must be a bare program name: empty names and names with '/' are rejected before PATH is
// read.
EOSSTS OsPlatSpawnFind(const char *a_szProgram, char *a_szPath, size_t a_sizetPath)
{
    if (a_szProgram == nullptr || a_szProgram[0] == '\0' || strchr(a_szProgram, '/') != nullptr ||
        a_szPath == nullptr || a_sizetPath == 0) {
        return OsPlatStsFromErrno(EINVAL);
    }
    char szList[kPathListSize];
    EOSSTS eossts = SearchPath(szList, sizeof(szList));
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    size_t sizetProgram = strlen(a_szProgram);
    // The answer must fit in the caller's buffer and the candidate in szCandidate, so the smaller
    // size bounds both.
    size_t sizetRoom = std::min(a_sizetPath, kPathListSize);
    for (char *pszFolder = szList; pszFolder != nullptr;) {
        char *pszColon = strchr(pszFolder, ':');
        size_t sizetFolder = pszColon != nullptr ? static_cast<size_t>(pszColon - pszFolder) : strlen(pszFolder);
        // Folder, '/', name and terminator must fit; longer candidates are skipped.
        if (sizetFolder != 0 && sizetFolder + 1 + sizetProgram < sizetRoom) {
            char szCandidate[kPathListSize];
            memcpy(szCandidate, pszFolder, sizetFolder);
            szCandidate[sizetFolder] = '/';
            memcpy(szCandidate + sizetFolder + 1, a_szProgram, sizetProgram + 1);
            if (IsExecutableFile(szCandidate)) {
                // Copies folder, '/', name and terminator: for "/usr/bin" and "ls" that is 8 + 2 +
                // 2 = 12 bytes.
                memcpy(a_szPath, szCandidate, sizetFolder + sizetProgram + 2);
                return OS_STS_SUCCESS;
            }
        }
        // After the last entry there is no colon and the loop ends.
        pszFolder = pszColon != nullptr ? pszColon + 1 : nullptr;
    }
    return OsPlatStsFromErrno(ENOENT);
}

EOSSTS OsPlatSpawnRun(const char *a_szPath, const char *const *a_apszArgv, const char *a_szOutput,
                      int64_t a_s64TimeoutMs, int32_t *a_plExitCode)
{
    if (a_szPath == nullptr || a_apszArgv == nullptr || a_apszArgv[0] == nullptr || a_szOutput == nullptr ||
        a_plExitCode == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // O_NOFOLLOW fails when the last part of the path is a symbolic link; an existing file is
    // truncated, and a new one is made with mode 0600.
    int lOutput = open(a_szOutput, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lOutput < 0) {
        OsPlatStsFromErrno(errno);
        return OS_STS_CANNOTMAKE;
    }
    pid_t pid = 0;
    // Standard input is /dev/null; standard output and error both write to the one output file.
    int lError = Spawn(a_szPath, a_apszArgv, SpawnPlan{{kNullStream, lOutput, lOutput}, nullptr, 0}, &pid);
    // The child has its own copies, so the parent's descriptor is no longer needed whether or not
    // the spawn worked.
    close(lOutput);
    if (lError != 0) {
        OsPlatStsFromErrno(lError);
        return OS_STS_LOADFAILED;
    }
    EOSSTS eossts = WaitForChild(pid, a_s64TimeoutMs);
    if (eossts != OS_STS_SUCCESS) {
        // A child that timed out or could not be watched is killed so that the blocking Reap below
        // returns and leaves no zombie.
        kill(pid, SIGKILL);
    }
    int32_t lExitCode = Reap(pid);
    if (eossts != OS_STS_SUCCESS) {
        // Any failure other than a timeout, including one to open the child, is reported as
        // OS_STS_FAIL; the exit code is left unwritten.
        return eossts == OS_STS_TIMEOUT ? OS_STS_TIMEOUT : OS_STS_FAIL;
    }
    if (lExitCode < 0) {
        OsPlatStsFromErrno(errno);
        return OS_STS_FAIL;
    }
    *a_plExitCode = lExitCode;
    return OS_STS_SUCCESS;
}

namespace {

// Children released while running, reaped by later sweeps. A full list
// leaves the newest a zombie until this process ends.
constexpr size_t kReleasedMax = 256;
// Guards the released list; every read or write of it takes this lock.
std::mutex s_mutexReleased;
pid_t s_apidReleased[kReleasedMax];
size_t s_sizetReleased = 0;

// Atomic so that OsPlatSpawnSetWait may swap it while other threads are waiting.
std::atomic<PFNOSPLATSPAWNWAIT> s_pfnWait{OsPlatProcessWaitEnd};

// True once the child has ended and is reaped (or is gone: SIGCHLD
// ignored by the host means the kernel reaps it).
bool TryReapId(pid_t a_pid, int32_t *a_plExitCode)
{
    // Zeroed first because WNOHANG with no ended child reports nothing, and si_pid zero then marks
    // "still running".
    siginfo_t siginfo{};
    int lResult;
    do {
        lResult = waitid(P_PID, static_cast<id_t>(a_pid), &siginfo, WEXITED | WNOHANG);
    } while (lResult < 0 && errno == EINTR);
    // A failed wait, such as ECHILD for a child already reaped elsewhere, counts as ended with
    // exit code 0.
    if (lResult < 0) {
        *a_plExitCode = 0;
        return true;
    }
    if (siginfo.si_pid == 0) {
        return false;
    }
    *a_plExitCode = ExitCodeOf(siginfo);
    return true;
}

// Compacts the list in place, keeping order, and answers how many children still run; the caller
// holds s_mutexReleased.
size_t ReapReleasedLocked()
{
    size_t sizetKept = 0;
    for (size_t i = 0; i < s_sizetReleased; ++i) {
        int32_t lExitCode = 0;
        if (!TryReapId(s_apidReleased[i], &lExitCode)) {
            s_apidReleased[sizetKept++] = s_apidReleased[i];
        }
    }
    s_sizetReleased = sizetKept;
    return sizetKept;
}

void KeepReleased(pid_t a_pid)
{
    std::lock_guard<std::mutex> lock(s_mutexReleased);
    // The sweep first frees slots of children that have ended; with all 256 still running the new
    // id is not stored.
    if (ReapReleasedLocked() < kReleasedMax) {
        s_apidReleased[s_sizetReleased++] = a_pid;
    }
}

void CloseFd(int *a_plFd)
{
    if (*a_plFd >= 0) {
        close(*a_plFd);
        *a_plFd = -1;
    }
}

// The three pipes of a child: [stream][0] reads, [stream][1] writes.
class ChildPipes {
public:
    // -1 marks a slot that holds no descriptor, which the destructor and CloseFd skip.
    ChildPipes()
    {
        for (auto &alPipe : m_aalFd) {
            alPipe[0] = alPipe[1] = -1;
        }
    }
    // The child ends are closed here after the spawn, so the parent's read ends see end of file
    // once the child closes its side.
    ~ChildPipes()
    {
        for (auto &alPipe : m_aalFd) {
            CloseFd(&alPipe[0]);
            CloseFd(&alPipe[1]);
        }
    }
    ChildPipes(const ChildPipes &) = delete;
    ChildPipes &operator=(const ChildPipes &) = delete;

    bool Make()
    {
        for (auto &alPipe : m_aalFd) {
            // A pipe that fails leaves the earlier ones open; the destructor closes them.
            if (pipe2(alPipe, O_CLOEXEC) != 0) {
                return false;
            }
        }
        // Only the parent's ends read without blocking; the child's own stay blocking.
        return fcntl(m_aalFd[STDOUT_FILENO][0], F_SETFL, O_NONBLOCK) == 0 &&
               fcntl(m_aalFd[STDERR_FILENO][0], F_SETFL, O_NONBLOCK) == 0;
    }
    // The child reads standard input from the read end [0] and writes output and error to the
    // write end [1].
    int ChildEnd(int a_lStream) const { return m_aalFd[a_lStream][a_lStream == STDIN_FILENO ? 0 : 1]; }
    // Hands the parent's end to the caller and clears the slot, so the destructor does not close
    // it.
    int TakeParentEnd(int a_lStream)
    {
        int &lFd = m_aalFd[a_lStream][a_lStream == STDIN_FILENO ? 1 : 0];
        int lTaken = lFd;
        lFd = -1;
        return lTaken;
    }

private:
    int m_aalFd[3][2];
};

int PollTimeout(int64_t a_s64Deadline)
{
    // A negative deadline means no limit, which poll takes as -1.
    if (a_s64Deadline < 0) {
        return -1;
    }
    // The time left, kept between 0 and INT_MAX: a deadline of 1500 at 1200 gives 300, a passed
    // deadline gives 0.
    return static_cast<int>(std::clamp<int64_t>(a_s64Deadline - OsPlatMonotonicMs(), 0, INT_MAX));
}

} // namespace

void OsPlatSpawnChildInit(OsPlatSpawnChild *a_pchild)
{
    *a_pchild = OsPlatSpawnChild{};
    // -1 keeps a later release from closing descriptor 0, 1 or 2, which the zero fill would name.
    a_pchild->lStdin = -1;
    a_pchild->lStdout = -1;
    a_pchild->lStderr = -1;
}

namespace {

// Where the child runs from a descriptor: its folder and that descriptor.
struct SpawnFrom {
    int lFolder;
    int lRun;
};

EOSSTS StartChild(const char *a_szPath, const char *const *a_apszArgv, const char *a_szFolder, uint32_t a_u32Stdio,
                  uint8_t a_blNewSession, SpawnFrom a_spawnfrom, OsPlatSpawnChild *a_pchild)
{
    ChildPipes childpipes;
    // Any accepted stdio value other than null or pipes leaves the child the parent's streams.
    SpawnPlan plan{{kInheritStream, kInheritStream, kInheritStream}, a_szFolder, a_blNewSession,
                   a_spawnfrom.lFolder, a_spawnfrom.lRun};
    if (a_u32Stdio == OS_PLATSPAWN_STDIO_NULL) {
        plan = SpawnPlan{{kNullStream, kNullStream, kNullStream}, a_szFolder, a_blNewSession,
                         a_spawnfrom.lFolder, a_spawnfrom.lRun};
    } else if (a_u32Stdio == OS_PLATSPAWN_STDIO_PIPES) {
        if (!childpipes.Make()) {
            OsPlatStsFromErrno(errno);
            return OS_STS_CANNOTMAKE;
        }
        plan = SpawnPlan{{childpipes.ChildEnd(STDIN_FILENO), childpipes.ChildEnd(STDOUT_FILENO),
                          childpipes.ChildEnd(STDERR_FILENO)},
                         a_szFolder,
                         a_blNewSession,
                         a_spawnfrom.lFolder,
                         a_spawnfrom.lRun};
    }
    pid_t pid = 0;
    int lError = Spawn(a_szPath, a_apszArgv, plan, &pid);
    // On failure the pipes, if made, are closed by childpipes' destructor.
    if (lError != 0) {
        OsPlatStsFromErrno(lError);
        return OS_STS_LOADFAILED;
    }
    OsPlatHandle *hProcess = nullptr;
    // Not reaped yet, so the id cannot name another process.
    if (OsPlatHandleOpenProcess(static_cast<uint64_t>(pid), &hProcess) != OS_STS_SUCCESS) {
        int lOpenError = errno;
        // Without a handle the child could not be watched, so it is killed and reaped before the
        // start is reported as failed.
        kill(pid, SIGKILL);
        Reap(pid);
        OsPlatStsFromErrno(lOpenError);
        return OS_STS_LOADFAILED;
    }
    OsPlatSpawnChildInit(a_pchild);
    a_pchild->u64ProcessId = static_cast<uint64_t>(pid);
    // The thread id is filled with the process id.
    a_pchild->u64ThreadId = static_cast<uint64_t>(pid);
    a_pchild->hProcess = hProcess;
    if (a_u32Stdio == OS_PLATSPAWN_STDIO_PIPES) {
        a_pchild->lStdin = childpipes.TakeParentEnd(STDIN_FILENO);
        a_pchild->lStdout = childpipes.TakeParentEnd(STDOUT_FILENO);
        a_pchild->lStderr = childpipes.TakeParentEnd(STDERR_FILENO);
    }
    return OS_STS_SUCCESS;
}

// Only /proc names a descriptor for exec; without it nothing that was
// checked can be started.
bool NamesDescriptor(const char *a_szPath, int a_lFd)
{
    struct stat statPath;
    struct stat statFd;
    // The path names the descriptor only when both lead to the same device and inode; without
    // /proc the stat fails and the start is refused.
    return stat(a_szPath, &statPath) == 0 && fstat(a_lFd, &statFd) == 0 && statPath.st_dev == statFd.st_dev &&
           statPath.st_ino == statFd.st_ino;
}

// A binary gets the arguments as they are; a script's interpreter gets
// what the kernel would give it: its "#!" line's name and argument, then
// the script's path as configured, then the arguments after the first.
std::vector<const char *> TrustedArguments(const OsPlatTrustedProgram &a_osplattrusted, const char *a_szPath,
                                           const char *const *a_apszArgv)
{
    std::vector<const char *> vpszArgv;
    if (a_osplattrusted.lInterpreter < 0) {
        for (const char *const *ppsz = a_apszArgv; *ppsz != nullptr; ++ppsz) {
            vpszArgv.push_back(*ppsz);
        }
        vpszArgv.push_back(nullptr);
        return vpszArgv;
    }
    vpszArgv.push_back(a_osplattrusted.szInterpreter);
    if (a_osplattrusted.szArgument[0] != '\0') {
        vpszArgv.push_back(a_osplattrusted.szArgument);
    }
    // The script's path replaces argv[0]: for argv {"tool", "a"} and an argument "-e" the list is
    // the interpreter name, "-e", a_szPath, "a" and null.
    vpszArgv.push_back(a_szPath);
    for (const char *const *ppsz = a_apszArgv + 1; *ppsz != nullptr; ++ppsz) {
        vpszArgv.push_back(*ppsz);
    }
    vpszArgv.push_back(nullptr);
    // The pointers refer to a_osplattrusted's strings and to a_szPath, so the list is valid only
    // until the program is closed.
    return vpszArgv;
}

bool SpawnArgumentsBad(const char *a_szPath, const char *const *a_apszArgv, uint32_t a_u32Stdio,
                       const OsPlatSpawnChild *a_pchild)
{
    // A stdio value above OS_PLATSPAWN_STDIO_PIPES is rejected.
    return a_szPath == nullptr || a_apszArgv == nullptr || a_apszArgv[0] == nullptr || a_pchild == nullptr ||
           a_u32Stdio > OS_PLATSPAWN_STDIO_PIPES;
}

} // namespace

EOSSTS OsPlatSpawnStart(const char *a_szPath, const char *const *a_apszArgv, const char *a_szFolder,
                        uint32_t a_u32Stdio, uint8_t a_blNewSession, OsPlatSpawnChild *a_pchild)
{
    if (SpawnArgumentsBad(a_szPath, a_apszArgv, a_u32Stdio, a_pchild)) {
        return OsPlatStsFromErrno(EINVAL);
    }
    return StartChild(a_szPath, a_apszArgv, a_szFolder, a_u32Stdio, a_blNewSession, SpawnFrom{-1, -1}, a_pchild);
}

EOSSTS OsPlatSpawnStartTrusted(const char *a_szPath, const char *const *a_apszArgv, uint32_t a_u32Stdio,
                               uint8_t a_blNewSession, OsPlatSpawnChild *a_pchild)
{
    if (SpawnArgumentsBad(a_szPath, a_apszArgv, a_u32Stdio, a_pchild)) {
        return OsPlatStsFromErrno(EINVAL);
    }
    OsPlatTrustedProgram osplattrusted;
    EOSSTS eossts = OsPlatFileOpenTrustedProgram(a_szPath, &osplattrusted);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // A script is run through its opened interpreter, a binary through its own descriptor.
    int lOpened = osplattrusted.lInterpreter >= 0 ? osplattrusted.lInterpreter : osplattrusted.lProgram;
    // Above the standard three, which the child's own actions replace.
    int lRun = fcntl(lOpened, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // Saved before snprintf can change errno.
    int lErrno = errno;
    char szRun[32];
    // The child inherits this number, so the path names the same opened file in the child at exec;
    // 32 bytes hold the prefix and any int.
    snprintf(szRun, sizeof(szRun), "/proc/self/fd/%d", lRun);
    eossts = lRun < 0 ? OsPlatStsFromErrno(lErrno) : OS_STS_SUCCESS;
    if (eossts == OS_STS_SUCCESS && !NamesDescriptor(szRun, lRun)) {
        eossts = OsPlatStsFromErrno(ENOTSUP);
    }
    if (eossts == OS_STS_SUCCESS) {
        std::vector<const char *> vpszArgv = TrustedArguments(osplattrusted, a_szPath, a_apszArgv);
        eossts = StartChild(szRun, vpszArgv.data(), nullptr, a_u32Stdio, a_blNewSession,
                            SpawnFrom{osplattrusted.lFolder, lRun}, a_pchild);
    }
    // The child holds its own copy, so the parent's duplicate is closed whether or not the start
    // worked.
    if (lRun >= 0) {
        close(lRun);
    }
    OsPlatFileCloseTrustedProgram(&osplattrusted);
    return eossts;
}

EOSSTS OsPlatSpawnWaitEnd(OsPlatSpawnChild *a_pchild, int64_t a_s64TimeoutMs, int32_t *a_plExitCode)
{
    if (a_pchild == nullptr || a_pchild->hProcess == nullptr || a_plExitCode == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // The first wait that succeeds stores the exit code and sets blReaped, so later calls answer
    // it without waiting.
    if (a_pchild->blReaped == 0) {
        EOSSTS eossts = s_pfnWait.load()(OsPlatHandleGetFd(a_pchild->hProcess), a_s64TimeoutMs);
        if (eossts != OS_STS_SUCCESS) {
            return eossts == OS_STS_TIMEOUT ? OS_STS_TIMEOUT : OS_STS_FAIL;
        }
        if (!TryReapId(static_cast<pid_t>(a_pchild->u64ProcessId), &a_pchild->lExitCode)) {
            // The handle reported an end, but waitid still finds no ended child; this is answered
            // as a timeout.
            return OS_STS_TIMEOUT;
        }
        a_pchild->blReaped = 1;
    }
    *a_plExitCode = a_pchild->lExitCode;
    return OS_STS_SUCCESS;
}

void OsPlatSpawnSetWait(PFNOSPLATSPAWNWAIT a_pfnWait)
{
    // Null restores OsPlatProcessWaitEnd.
    s_pfnWait = a_pfnWait != nullptr ? a_pfnWait : OsPlatProcessWaitEnd;
}

EOSSTS OsPlatSpawnKill(OsPlatSpawnChild *a_pchild)
{
    if (a_pchild == nullptr || a_pchild->hProcess == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // A reaped child is treated as already ended, and success is answered without sending a
    // signal.
    if (a_pchild->blReaped != 0) {
        return OS_STS_SUCCESS;
    }
    // The signal goes through the process handle's descriptor, so it reaches this child even if
    // its id has been given to another process.
    if (syscall(SYS_pidfd_send_signal, OsPlatHandleGetFd(a_pchild->hProcess), SIGKILL, nullptr, 0) != 0) {
        return OsPlatStsFromErrno(errno);
    }
    return OS_STS_SUCCESS;
}

void OsPlatSpawnRelease(OsPlatSpawnChild *a_pchild)
{
    if (a_pchild == nullptr) {
        return;
    }
    CloseFd(&a_pchild->lStdin);
    CloseFd(&a_pchild->lStdout);
    CloseFd(&a_pchild->lStderr);
    if (a_pchild->hProcess != nullptr && a_pchild->blReaped == 0) {
        pid_t pid = static_cast<pid_t>(a_pchild->u64ProcessId);
        int32_t lExitCode = 0;
        // A child that has ended is reaped now; one still running is queued for a later sweep
        // instead of being waited for.
        if (!TryReapId(pid, &lExitCode)) {
            KeepReleased(pid);
        }
    }
    OsPlatHandleClose(a_pchild->hProcess);
    // Resets the record, so its descriptors are -1 and its handle null.
    OsPlatSpawnChildInit(a_pchild);
}

size_t OsPlatSpawnReapReleased()
{
    std::lock_guard<std::mutex> lock(s_mutexReleased);
    // Answers how many released children are still running.
    return ReapReleasedLocked();
}

EOSSTS OsPlatSpawnWaitReady(const OsPlatSpawnChild *a_pchild, uint8_t a_blStdout, uint8_t a_blStderr,
                            int a_lEventFd, int64_t a_s64TimeoutMs, uint32_t *a_pu32Ready)
{
    if (a_pchild == nullptr || a_pchild->hProcess == nullptr || a_pu32Ready == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // Indexed by EOSPLATSPAWNREADY; a negative descriptor is not polled.
    pollfd apollfd[4] = {
        {a_blStdout != 0 ? a_pchild->lStdout : -1, POLLIN, 0},
        {a_blStderr != 0 ? a_pchild->lStderr : -1, POLLIN, 0},
        {a_lEventFd, POLLIN, 0},
        {OsPlatHandleGetFd(a_pchild->hProcess), POLLIN, 0},
    };
    // The deadline is fixed once, so a poll interrupted by a signal resumes with only the time
    // left.
    int64_t s64Deadline = a_s64TimeoutMs < 0 ? -1 : OsPlatMonotonicMs() + a_s64TimeoutMs;
    for (;;) {
        int lReady = poll(apollfd, 4, PollTimeout(s64Deadline));
        if (lReady == 0) {
            return OS_STS_TIMEOUT;
        }
        if (lReady < 0 && errno != EINTR) {
            return OsPlatStsFromErrno(errno);
        }
        // The lowest ready index wins, so output ready together with the child's end is reported
        // first; POLLHUP and POLLERR count as ready too.
        for (uint32_t u32Index = 0; lReady > 0 && u32Index < 4; ++u32Index) {
            if (apollfd[u32Index].revents != 0) {
                *a_pu32Ready = u32Index;
                return OS_STS_SUCCESS;
            }
        }
    }
}

EOSSTS OsPlatSpawnReadPipe(int a_lFd, void *a_pvBuffer, size_t a_sizetBuffer, size_t *a_psizetRead)
{
    if (a_lFd < 0 || a_pvBuffer == nullptr || a_sizetBuffer == 0 || a_psizetRead == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    for (;;) {
        // The parent's output and error ends are non-blocking, so this returns at once when the
        // pipe is empty.
        ssize_t sRead = read(a_lFd, a_pvBuffer, a_sizetBuffer);
        if (sRead > 0) {
            *a_psizetRead = static_cast<size_t>(sRead);
            return OS_STS_SUCCESS;
        }
        if (sRead == 0) {
            // Zero bytes means every writer has closed its end, usually because the child ended.
            return OS_STS_NOMORE;
        }
        if (errno == EAGAIN) {
            // No data at the moment is reported as OS_STS_TIMEOUT, so a caller can wait with
            // OsPlatSpawnWaitReady and read again.
            return OS_STS_TIMEOUT;
        }
        if (errno != EINTR) {
            OsPlatStsFromErrno(errno);
            return OS_STS_FAIL;
        }
    }
}
