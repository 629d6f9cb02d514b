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
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>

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

constexpr char kProcRoot[] = "/proc";

// Calls a_fnProcess with the id of each process entry of a /proc tree until
// it answers false; false when the root cannot be listed (errno kept).
template <typename Fn>
bool WalkProcessIds(const char *a_szProcRoot, Fn a_fnProcess)
{
    DIR *pdir = opendir(a_szProcRoot);
    if (pdir == nullptr) {
        return false;
    }
    for (dirent *pdirent = readdir(pdir); pdirent != nullptr; pdirent = readdir(pdir)) {
        uint64_t u64Id = ProcessIdOf(pdirent->d_name);
        if (u64Id != 0 && !a_fnProcess(u64Id)) {
            break;
        }
    }
    closedir(pdir);
    return true;
}

// The program path of a process; false when the link cannot be read or is
// longer than the buffer.
bool ExePathOf(const char *a_szProcRoot, uint64_t a_u64ProcessId, char *a_szPath, size_t a_sizetPath)
{
    char szLink[PATH_MAX];
    int lLink = snprintf(szLink, sizeof(szLink), "%s/%llu/exe", a_szProcRoot,
                         static_cast<unsigned long long>(a_u64ProcessId));
    if (lLink < 0 || static_cast<size_t>(lLink) >= sizeof(szLink)) {
        return false;
    }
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

bool ProcessIsNamed(uint64_t a_u64ProcessId, const char *a_szExePath, const char *a_szName)
{
    if (a_szExePath != nullptr) {
        return strcasecmp(FileNamePart(a_szExePath), a_szName) == 0;
    }
    char szCommand[kCommandNameMax + 2];
    if (!CommandNameOf(a_u64ProcessId, szCommand)) {
        return false;
    }
    return strlen(szCommand) == std::min(strlen(a_szName), kCommandNameMax) &&
           strncasecmp(szCommand, a_szName, kCommandNameMax) == 0;
}

// Reads a small /proc file whole; false when it cannot be read or fills the buffer.
bool ReadProcFile(const char *a_szFile, char *a_szText, size_t a_sizetText)
{
    int lFd = open(a_szFile, O_RDONLY | O_CLOEXEC);
    if (lFd < 0) {
        return false;
    }
    size_t sizetFill = 0;
    for (;;) {
        ssize_t sRead = read(lFd, a_szText + sizetFill, a_sizetText - 1 - sizetFill);
        if (sRead < 0 && errno == EINTR) {
            continue;
        }
        if (sRead <= 0) {
            break;
        }
        sizetFill += static_cast<size_t>(sRead);
        if (sizetFill == a_sizetText - 1) {
            break;
        }
    }
    close(lFd);
    a_szText[sizetFill] = '\0';
    return sizetFill > 0 && sizetFill < a_sizetText - 1;
}

// The effective user id of the "Uid:" line (real, effective, saved, file system).
bool EffectiveUidOf(uint64_t a_u64ProcessId, uid_t *a_puid)
{
    char szFile[64];
    snprintf(szFile, sizeof(szFile), "/proc/%llu/status", static_cast<unsigned long long>(a_u64ProcessId));
    char szStatus[4096];
    if (!ReadProcFile(szFile, szStatus, sizeof(szStatus))) {
        return false;
    }
    const char *pszLine = strstr(szStatus, "\nUid:");
    unsigned long ulReal = 0;
    unsigned long ulEffective = 0;
    if (pszLine == nullptr || sscanf(pszLine + 5, "%lu %lu", &ulReal, &ulEffective) != 2) {
        return false;
    }
    *a_puid = static_cast<uid_t>(ulEffective);
    return true;
}

// The user test of one walk, which looks each user id up once.
class UserTest {
public:
    explicit UserTest(const char *a_szUser) : m_szUser(a_szUser) {}
    bool Matches(uint64_t a_u64ProcessId)
    {
        if (m_szUser == nullptr || m_szUser[0] == '\0') {
            return true;
        }
        uid_t uid = 0;
        if (!EffectiveUidOf(a_u64ProcessId, &uid)) {
            return false;
        }
        if (!m_blKnown || uid != m_uidLast) {
            m_blKnown = true;
            m_uidLast = uid;
            m_blLastMatches = UidIsNamed(uid);
        }
        return m_blLastMatches;
    }

private:
    bool UidIsNamed(uid_t a_uid) const
    {
        passwd passwdEntry;
        passwd *ppasswd = nullptr;
        char achBuffer[4096];
        return getpwuid_r(a_uid, &passwdEntry, achBuffer, sizeof(achBuffer), &ppasswd) == 0 &&
               ppasswd != nullptr && strcasecmp(ppasswd->pw_name, m_szUser) == 0;
    }

    const char *m_szUser;
    bool m_blKnown = false;
    uid_t m_uidLast = 0;
    bool m_blLastMatches = false;
};

// The file-name parts of the usable names; how many there are.
size_t WantedNames(const OsPlatProcessQuery &a_query, const char *(&a_aszName)[OS_PLAT_PROCESS_NAMES])
{
    size_t sizetCount = 0;
    for (const char *pszGiven : a_query.aszName) {
        if (pszGiven == nullptr) {
            continue;
        }
        const char *pszName = FileNamePart(pszGiven);
        size_t sizetName = strnlen(pszName, OS_PLAT_PROCESS_NAME_MAX + 1);
        if (sizetName != 0 && sizetName <= OS_PLAT_PROCESS_NAME_MAX) {
            a_aszName[sizetCount++] = pszName;
        }
    }
    return sizetCount;
}

bool ProcessMatches(uint64_t a_u64ProcessId, const OsPlatProcessQuery &a_query,
                    const char *const *a_apszName, size_t a_sizetNames, UserTest *a_pusertest)
{
    char szPath[PATH_MAX];
    const char *pszExePath = ExePathOf(kProcRoot, a_u64ProcessId, szPath, sizeof(szPath)) ? szPath : nullptr;
    if (a_query.szPath != nullptr && (pszExePath == nullptr || strcmp(pszExePath, a_query.szPath) != 0)) {
        return false;
    }
    bool blNamed = false;
    for (size_t i = 0; i < a_sizetNames && !blNamed; ++i) {
        blNamed = ProcessIsNamed(a_u64ProcessId, pszExePath, a_apszName[i]);
    }
    return blNamed && a_pusertest->Matches(a_u64ProcessId);
}

// A maps line holds the address range, permissions, offset, device and
// inode before the path, so a path of PATH_MAX bytes fits.
constexpr size_t kMapsLineSize = PATH_MAX + 256;
// A process's files past this many are not read, so that a hostile tree
// cannot grow the walk's memory without limit.
constexpr size_t kModulesMax = 4096;
constexpr char kDeleted[] = " (deleted)";

// The file of a maps line: from its first '/' to the line end, without the
// kernel's " (deleted)" mark; null for anonymous and "[...]" mappings.
const char *MappedFileOf(char *a_szLine)
{
    a_szLine[strcspn(a_szLine, "\n")] = '\0';
    char *pszPath = strchr(a_szLine, '/');
    if (pszPath == nullptr) {
        return nullptr;
    }
    size_t sizetPath = strlen(pszPath);
    size_t sizetDeleted = sizeof(kDeleted) - 1;
    if (sizetPath > sizetDeleted && strcmp(pszPath + sizetPath - sizetDeleted, kDeleted) == 0) {
        pszPath[sizetPath - sizetDeleted] = '\0';
    }
    return pszPath;
}

// Reads one line of at most a_sizetLine - 1 bytes; the rest of a longer
// line is read and dropped, and the line counts as empty.
bool ReadMapsLine(FILE *a_pfile, char *a_szLine, size_t a_sizetLine)
{
    if (fgets(a_szLine, static_cast<int>(a_sizetLine), a_pfile) == nullptr) {
        return false;
    }
    if (strchr(a_szLine, '\n') != nullptr || feof(a_pfile)) {
        return true;
    }
    for (int lChar = fgetc(a_pfile); lChar != EOF && lChar != '\n'; lChar = fgetc(a_pfile)) {
    }
    a_szLine[0] = '\0';
    return true;
}

// Hands over each file a process maps, once and in the order first seen;
// false when the callback asked to stop the walk.
bool WalkModulesOf(const char *a_szProcRoot, uint64_t a_u64ProcessId, OsPlatProcessModuleCallback a_pfnModule,
                   void *a_pvUser)
{
    char szImage[PATH_MAX];
    if (!ExePathOf(a_szProcRoot, a_u64ProcessId, szImage, sizeof(szImage))) {
        return true;
    }
    char szMaps[PATH_MAX];
    int lMaps = snprintf(szMaps, sizeof(szMaps), "%s/%llu/maps", a_szProcRoot,
                         static_cast<unsigned long long>(a_u64ProcessId));
    FILE *pfile = lMaps > 0 && static_cast<size_t>(lMaps) < sizeof(szMaps) ? fopen(szMaps, "re") : nullptr;
    if (pfile == nullptr) {
        return true;
    }
    std::unordered_set<std::string> setSeen;
    EOSPLATWALK eosplatwalk = OS_PLATWALK_NEXTMODULE;
    char szLine[kMapsLineSize];
    while (eosplatwalk == OS_PLATWALK_NEXTMODULE && setSeen.size() < kModulesMax &&
           ReadMapsLine(pfile, szLine, sizeof(szLine))) {
        const char *pszFile = MappedFileOf(szLine);
        if (pszFile == nullptr || !setSeen.insert(pszFile).second) {
            continue;
        }
        OsPlatProcessModule module{a_u64ProcessId, szImage, pszFile};
        eosplatwalk = a_pfnModule(&module, a_pvUser);
    }
    fclose(pfile);
    return eosplatwalk != OS_PLATWALK_STOP;
}

// The boot time ("btime") of /proc/stat, in seconds since 1970.
int64_t BootTime()
{
    char szStat[65536];
    if (!ReadProcFile("/proc/stat", szStat, sizeof(szStat))) {
        return -1;
    }
    const char *pszLine = strstr(szStat, "\nbtime ");
    long long s64BootTime = -1;
    if (pszLine == nullptr || sscanf(pszLine + 7, "%lld", &s64BootTime) != 1) {
        return -1;
    }
    return s64BootTime;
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

uint32_t OsPlatProcessFind(const OsPlatProcessQuery *a_pquery, uint64_t *a_pu64Ids, uint32_t a_u32Count)
{
    if (a_pquery == nullptr) {
        return 0;
    }
    const char *aszName[OS_PLAT_PROCESS_NAMES] = {};
    size_t sizetNames = WantedNames(*a_pquery, aszName);
    if (sizetNames == 0) {
        return 0;
    }
    UserTest usertest(a_pquery->szUser);
    uint32_t u32Found = 0;
    WalkProcessIds(kProcRoot, [&](uint64_t a_u64Id) {
        if (u32Found >= a_u32Count) {
            return false;
        }
        if (ProcessMatches(a_u64Id, *a_pquery, aszName, sizetNames, &usertest)) {
            if (a_pu64Ids != nullptr) {
                a_pu64Ids[u32Found] = a_u64Id;
            }
            ++u32Found;
        }
        return true;
    });
    return u32Found;
}

EOSSTS OsPlatProcessWalkModules(const char *a_szProcRoot, OsPlatProcessModuleCallback a_pfnModule, void *a_pvUser)
{
    if (a_pfnModule == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    const char *pszRoot = a_szProcRoot != nullptr ? a_szProcRoot : kProcRoot;
    bool blListed = WalkProcessIds(pszRoot, [&](uint64_t a_u64Id) {
        return WalkModulesOf(pszRoot, a_u64Id, a_pfnModule, a_pvUser);
    });
    return blListed ? OS_STS_SUCCESS : OsPlatStsFromErrno(errno);
}

bool OsPlatProcessIsRoot()
{
    return geteuid() == 0;
}

int64_t OsPlatProcessStartTime(uint64_t a_u64ProcessId)
{
    if (a_u64ProcessId != 0 && !IsProcessId(a_u64ProcessId)) {
        return 0;
    }
    char szFile[64] = "/proc/self/stat";
    if (a_u64ProcessId != 0) {
        snprintf(szFile, sizeof(szFile), "/proc/%llu/stat", static_cast<unsigned long long>(a_u64ProcessId));
    }
    char szStat[4096];
    if (!ReadProcFile(szFile, szStat, sizeof(szStat))) {
        return 0;
    }
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    const char *pszField = strrchr(szStat, ')');
    if (pszField == nullptr) {
        return 0;
    }
    // Field 22, the start in clock ticks after boot, is the 20th after the name.
    for (int lField = 0; lField < 20 && pszField != nullptr; ++lField) {
        pszField = strchr(pszField + 1, ' ');
    }
    unsigned long long u64Ticks = 0;
    if (pszField == nullptr || sscanf(pszField, " %llu", &u64Ticks) != 1) {
        return 0;
    }
    long lTicksPerSecond = sysconf(_SC_CLK_TCK);
    int64_t s64BootTime = BootTime();
    if (lTicksPerSecond <= 0 || s64BootTime < 0) {
        return 0;
    }
    return s64BootTime + static_cast<int64_t>(u64Ticks / static_cast<unsigned long long>(lTicksPerSecond));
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
