#include "procmem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "lasterror.h"
#include "os_capabilities.h"

namespace {

constexpr size_t SIZET_PROCTEXT = 16384;

// Reads at most a_sizetText - 1 bytes and terminates them.
EOSSTS ReadProcText(const char *a_szPath, char *a_szText, size_t a_sizetText)
{
    int hFile = open(a_szPath, O_RDONLY | O_CLOEXEC);
    if (hFile < 0) {
        return OsPlatStsFromErrno(errno);
    }
    size_t sizetUsed = 0;
    while (sizetUsed < a_sizetText - 1) {
        ssize_t sizetRead = read(hFile, a_szText + sizetUsed, a_sizetText - 1 - sizetUsed);
        if (sizetRead < 0 && errno == EINTR) {
            continue;
        }
        if (sizetRead <= 0) {
            break;
        }
        sizetUsed += static_cast<size_t>(sizetRead);
    }
    close(hFile);
    a_szText[sizetUsed] = '\0';
    return OS_STS_SUCCESS;
}

} // namespace

bool OsPlatProcFindNumber(const char *a_szText, const char *a_szKey, uint64_t *a_pu64Value)
{
    size_t sizetKey = strlen(a_szKey);
    for (const char *pszLine = a_szText; pszLine != nullptr && *pszLine != '\0';) {
        if (strncmp(pszLine, a_szKey, sizetKey) == 0) {
            const char *psz = pszLine + sizetKey;
            psz += strspn(psz, " \t");
            if (*psz == ':') {
                *a_pu64Value = strtoull(psz + 1, nullptr, 10);
                return true;
            }
        }
        pszLine = strchr(pszLine, '\n');
        pszLine = pszLine ? pszLine + 1 : nullptr;
    }
    return false;
}

EOSSTS OsPlatProcReadNumber(const char *a_szPath, const char *a_szKey, uint64_t *a_pu64Value)
{
    if (a_szPath == nullptr || a_szKey == nullptr || a_pu64Value == nullptr) {
        return OS_STS_BADARG;
    }
    char szText[SIZET_PROCTEXT];
    EOSSTS eossts = ReadProcText(a_szPath, szText, sizeof(szText));
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    return OsPlatProcFindNumber(szText, a_szKey, a_pu64Value) ? OS_STS_SUCCESS : OS_STS_NOTFOUND;
}

EOSSTS OsPlatGetProcessMemoryInfo(OsPlatProcessMemoryCounters *a_posprocessmemorycounters)
{
    if (a_posprocessmemorycounters == nullptr) {
        return OS_STS_BADARG;
    }
    *a_posprocessmemorycounters = {};
    struct rusage rusageSelf;
    if (getrusage(RUSAGE_SELF, &rusageSelf) != 0) {
        OsPlatStsFromErrno(errno);
        return OS_STS_FAIL;
    }
    char szStatus[SIZET_PROCTEXT];
    if (ReadProcText("/proc/self/status", szStatus, sizeof(szStatus)) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    uint64_t u64RssKb = 0;
    uint64_t u64SizeKb = 0;
    uint64_t u64PeakKb = 0;
    if (!OsPlatProcFindNumber(szStatus, "VmRSS", &u64RssKb) || !OsPlatProcFindNumber(szStatus, "VmSize", &u64SizeKb) ||
        !OsPlatProcFindNumber(szStatus, "VmPeak", &u64PeakKb)) {
        return OS_STS_FAIL;
    }
    OsPlatProcessMemoryCounters counters = {};
    counters.u32PageFaultCount = static_cast<uint32_t>(rusageSelf.ru_minflt + rusageSelf.ru_majflt);
    counters.u64PeakWorkingSetSize = static_cast<uint64_t>(rusageSelf.ru_maxrss) * 1024;
    counters.u64WorkingSetSize = u64RssKb * 1024;
    counters.u64PagefileUsage = u64SizeKb * 1024;
    counters.u64PeakPagefileUsage = u64PeakKb * 1024;
    *a_posprocessmemorycounters = counters;
    return OS_STS_SUCCESS;
}

uint64_t OsPlatGetThreadStackSize()
{
#if ZVS_HAVE_PTHREAD_GETATTR_NP
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return 0;
    }
    void *pvStack = nullptr;
    size_t sizetStack = 0;
    int lResult = pthread_attr_getstack(&attr, &pvStack, &sizetStack);
    pthread_attr_destroy(&attr);
    return lResult == 0 ? static_cast<uint64_t>(sizetStack) : 0;
#else
    return 0;
#endif
}
