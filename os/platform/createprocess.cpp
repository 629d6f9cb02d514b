#include "createprocess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "environment.h"
#include "lasterror.h"
#include "process.h"

namespace {

constexpr size_t kPathListSize = 8192;

bool IsExecutableFile(const char *a_szPath)
{
    struct stat statFile;
    return stat(a_szPath, &statFile) == 0 && S_ISREG(statFile.st_mode) && access(a_szPath, X_OK) == 0;
}

// The folders to search: PATH, or the system's default path when unset.
EOSSTS SearchPath(char *a_szList, size_t a_sizetList)
{
    if (!OsPlatEnvironmentVariableExists("PATH")) {
        size_t sizetDefault = confstr(_CS_PATH, a_szList, a_sizetList);
        return sizetDefault != 0 && sizetDefault <= a_sizetList ? OS_STS_SUCCESS : OS_STS_NOMEMORY;
    }
    size_t sizetValue = OsPlatGetEnvironmentVariable("PATH", a_szList, a_sizetList);
    if (sizetValue >= a_sizetList) {
        return OS_STS_NOMEMORY;
    }
    a_szList[sizetValue] = '\0';
    return OS_STS_SUCCESS;
}

// The environment, copied in one step under the environment's lock (another
// thread's setenv may move environ while the child reads it), as the
// pointer array that exec expects.
class EnvironmentCopy {
public:
    EnvironmentCopy() : m_pszBlock(OsPlatGetEnvironmentStrings())
    {
        for (char *psz = m_pszBlock; psz != nullptr && *psz != '\0'; psz += strlen(psz) + 1) {
            m_apsz.push_back(psz);
        }
        m_apsz.push_back(nullptr);
    }
    ~EnvironmentCopy() { OsPlatFreeEnvironmentStrings(m_pszBlock); }
    EnvironmentCopy(const EnvironmentCopy &) = delete;
    EnvironmentCopy &operator=(const EnvironmentCopy &) = delete;
    char *const *Get() const { return m_apsz.data(); }

private:
    char *m_pszBlock;
    std::vector<char *> m_apsz;
};

// Starts the child with its standard descriptors set up; errno on failure.
int Spawn(const char *a_szPath, const char *const *a_apszArgv, int a_lOutput, pid_t *a_ppid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, a_lOutput, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, a_lOutput, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    EnvironmentCopy environmentcopy;
    int lError = posix_spawn(a_ppid, a_szPath, &actions, &attr, const_cast<char *const *>(a_apszArgv),
                             environmentcopy.Get());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return lError;
}

// Reaps the child; -1 when it cannot be waited for.
int32_t Reap(pid_t a_pid)
{
    int lStatus = 0;
    while (waitpid(a_pid, &lStatus, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFSIGNALED(lStatus)) {
        return 128 + WTERMSIG(lStatus);
    }
    return WEXITSTATUS(lStatus);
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
                memcpy(a_szPath, szCandidate, sizetFolder + sizetProgram + 2);
                return OS_STS_SUCCESS;
            }
        }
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
    int lOutput = open(a_szOutput, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lOutput < 0) {
        OsPlatStsFromErrno(errno);
        return OS_STS_CANNOTMAKE;
    }
    pid_t pid = 0;
    int lError = Spawn(a_szPath, a_apszArgv, lOutput, &pid);
    close(lOutput);
    if (lError != 0) {
        OsPlatStsFromErrno(lError);
        return OS_STS_LOADFAILED;
    }
    EOSSTS eossts = WaitForChild(pid, a_s64TimeoutMs);
    if (eossts != OS_STS_SUCCESS) {
        kill(pid, SIGKILL);
    }
    int32_t lExitCode = Reap(pid);
    if (eossts != OS_STS_SUCCESS) {
        return eossts == OS_STS_TIMEOUT ? OS_STS_TIMEOUT : OS_STS_FAIL;
    }
    if (lExitCode < 0) {
        OsPlatStsFromErrno(errno);
        return OS_STS_FAIL;
    }
    *a_plExitCode = lExitCode;
    return OS_STS_SUCCESS;
}
