#include "process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lasterror.h"
#include "perfcounter.h"

namespace {

bool IsProcessId(uint64_t a_u64ProcessId)
{
    return a_u64ProcessId != 0 && a_u64ProcessId <= INT_MAX;
}

// The kernel keeps a command name of at most 15 characters.
constexpr size_t kCommandNameMax = 15;

const char *FileNamePart(const char *a_szPath)
{
    const char *pszName = a_szPath;
    for (const char *psz = a_szPath; *psz != '\0'; ++psz) {
        if (*psz == '/' || *psz == '\\') {
            pszName = psz + 1;
        }
    }
    return pszName;
}

// The process id a /proc entry names; 0 for any other entry.
uint64_t ProcessIdOf(const char *a_szEntry)
{
    if (*a_szEntry < '1' || *a_szEntry > '9' || strlen(a_szEntry) > 10) {
        return 0;
    }
    char *pszEnd = nullptr;
    unsigned long long u64Id = strtoull(a_szEntry, &pszEnd, 10);
    return *pszEnd == '\0' && IsProcessId(u64Id) ? u64Id : 0;
}

// The program path of a process; false when the link cannot be read or is
// longer than the buffer.
bool ExePathOf(uint64_t a_u64ProcessId, char *a_szPath, size_t a_sizetPath)
{
    char szLink[64];
    snprintf(szLink, sizeof(szLink), "/proc/%llu/exe", static_cast<unsigned long long>(a_u64ProcessId));
    ssize_t sLength = readlink(szLink, a_szPath, a_sizetPath);
    if (sLength <= 0 || static_cast<size_t>(sLength) >= a_sizetPath) {
        return false;
    }
    a_szPath[sLength] = '\0';
    return true;
}

bool CommandNameOf(uint64_t a_u64ProcessId, char (&a_szName)[kCommandNameMax + 2])
{
    char szFile[64];
    snprintf(szFile, sizeof(szFile), "/proc/%llu/comm", static_cast<unsigned long long>(a_u64ProcessId));
    int lFd = open(szFile, O_RDONLY | O_CLOEXEC);
    if (lFd < 0) {
        return false;
    }
    ssize_t sLength = read(lFd, a_szName, sizeof(a_szName) - 1);
    close(lFd);
    if (sLength <= 0) {
        return false;
    }
    a_szName[sLength] = '\0';
    a_szName[strcspn(a_szName, "\n")] = '\0';
    return true;
}

bool ProcessIsNamed(uint64_t a_u64ProcessId, const char *a_szName)
{
    char szPath[PATH_MAX];
    if (ExePathOf(a_u64ProcessId, szPath, sizeof(szPath))) {
        return strcasecmp(FileNamePart(szPath), a_szName) == 0;
    }
    char szCommand[kCommandNameMax + 2];
    if (!CommandNameOf(a_u64ProcessId, szCommand)) {
        return false;
    }
    return strlen(szCommand) == std::min(strlen(a_szName), kCommandNameMax) &&
           strncasecmp(szCommand, a_szName, kCommandNameMax) == 0;
}

} // namespace

EOSSTS OsPlatProcessOpen(uint64_t a_u64ProcessId, int *a_plFd)
{
    if (!IsProcessId(a_u64ProcessId) || a_plFd == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // glibc 2.36 declares pidfd_open without C linkage, so call the kernel directly.
    int lFd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(a_u64ProcessId), 0));
    if (lFd < 0) {
        return OsPlatStsFromErrno(errno);
    }
    *a_plFd = lFd;
    return OS_STS_SUCCESS;
}

void OsPlatProcessClose(int a_lFd)
{
    if (a_lFd >= 0) {
        close(a_lFd);
    }
}

EOSSTS OsPlatProcessWaitEnd(int a_lFd, int64_t a_s64TimeoutMs)
{
    int64_t s64Deadline = a_s64TimeoutMs < 0 ? -1 : OsPlatMonotonicMs() + a_s64TimeoutMs;
    for (;;) {
        int lTimeout = s64Deadline < 0
                           ? -1
                           : static_cast<int>(std::clamp<int64_t>(s64Deadline - OsPlatMonotonicMs(), 0, INT_MAX));
        pollfd pfd{a_lFd, POLLIN, 0};
        int lReady = poll(&pfd, 1, lTimeout);
        if (lReady > 0) {
            return OS_STS_SUCCESS;
        }
        if (lReady == 0) {
            return OS_STS_TIMEOUT;
        }
        if (errno != EINTR) {
            return OsPlatStsFromErrno(errno);
        }
    }
}

bool OsPlatProcessExists(uint64_t a_u64ProcessId)
{
    if (!IsProcessId(a_u64ProcessId)) {
        return false;
    }
    return kill(static_cast<pid_t>(a_u64ProcessId), 0) == 0 || errno == EPERM;
}

uint32_t OsPlatProcessFind(const char *a_szName, uint64_t *a_pu64Ids, uint32_t a_u32Count)
{
    if (a_szName == nullptr || a_pu64Ids == nullptr) {
        return 0;
    }
    const char *pszName = FileNamePart(a_szName);
    size_t sizetName = strnlen(pszName, OS_PLAT_PROCESS_NAME_MAX + 1);
    if (sizetName == 0 || sizetName > OS_PLAT_PROCESS_NAME_MAX) {
        return 0;
    }
    DIR *pdir = opendir("/proc");
    if (pdir == nullptr) {
        return 0;
    }
    uint32_t u32Found = 0;
    for (dirent *pdirent = readdir(pdir); pdirent != nullptr && u32Found < a_u32Count; pdirent = readdir(pdir)) {
        uint64_t u64Id = ProcessIdOf(pdirent->d_name);
        if (u64Id != 0 && ProcessIsNamed(u64Id, pszName)) {
            a_pu64Ids[u32Found++] = u64Id;
        }
    }
    closedir(pdir);
    return u32Found;
}

namespace {

struct sigaction s_sigactionOldFileSize;
bool s_blFileSizeIgnored = false;

} // namespace

void OsPlatProcessIgnoreFileSizeSignal()
{
    if (s_blFileSizeIgnored) {
        return;
    }
    struct sigaction sigactionIgnore = {};
    sigactionIgnore.sa_handler = SIG_IGN;
    sigemptyset(&sigactionIgnore.sa_mask);
    s_blFileSizeIgnored = sigaction(SIGXFSZ, &sigactionIgnore, &s_sigactionOldFileSize) == 0;
}

void OsPlatProcessIgnoreFileSizeSignalEnd()
{
    if (!s_blFileSizeIgnored) {
        return;
    }
    sigaction(SIGXFSZ, &s_sigactionOldFileSize, nullptr);
    s_blFileSizeIgnored = false;
}
