#include "modulefile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <link.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "dynlib.h"
#include "lasterror.h"

namespace {

EOSSTS CopyPath(const char *a_szFrom, size_t a_sizetFrom, char *a_szPath, size_t a_sizetPath)
{
    if (a_sizetFrom >= a_sizetPath) {
        OsPlatSetLastError(ENAMETOOLONG);
        return OS_STS_NOMEMORY;
    }
    memcpy(a_szPath, a_szFrom, a_sizetFrom);
    a_szPath[a_sizetFrom] = '\0';
    return OS_STS_SUCCESS;
}

EOSSTS ProgramPath(char *a_szPath, size_t a_sizetPath)
{
    char szLink[PATH_MAX];
    ssize_t sizetLink = readlink("/proc/self/exe", szLink, sizeof(szLink));
    if (sizetLink < 0) {
        return OsPlatStsFromErrno(errno);
    }
    // readlink neither terminates nor reports a cut: a full buffer is one.
    if (static_cast<size_t>(sizetLink) >= sizeof(szLink)) {
        OsPlatSetLastError(ENAMETOOLONG);
        return OS_STS_NOMEMORY;
    }
    return CopyPath(szLink, static_cast<size_t>(sizetLink), a_szPath, a_sizetPath);
}

int CollectName(struct dl_phdr_info *a_pinfo, size_t, void *a_pvNames)
{
    auto *paszNames = static_cast<std::vector<std::string> *>(a_pvNames);
    paszNames->emplace_back(a_pinfo->dlpi_name != nullptr ? a_pinfo->dlpi_name : "");
    return 0;
}

// Whether the object loaded under that name (the program for "") has the
// handle. The names are gathered first: the loader's lock is not held
// while it is asked.
bool HasHandle(const std::string &a_szName, void *a_hModule)
{
    void *hFound = a_szName.empty() ? OsPlatGetProgramHandle() : OsPlatGetModuleHandle(a_szName.c_str());
    if (hFound == nullptr) {
        return false;
    }
    OsPlatFreeLibrary(hFound);
    return hFound == a_hModule;
}

} // namespace

EOSSTS OsPlatModuleFileName(void *a_hModule, char *a_szPath, size_t a_sizetPath)
{
    if (a_szPath == nullptr || a_sizetPath == 0) {
        OsPlatSetLastError(EINVAL);
        return OS_STS_BADARG;
    }
    a_szPath[0] = '\0';
    if (a_hModule == nullptr) {
        return ProgramPath(a_szPath, a_sizetPath);
    }
    std::vector<std::string> aszNames;
    dl_iterate_phdr(CollectName, &aszNames);
    for (const std::string &szName : aszNames) {
        if (!HasHandle(szName, a_hModule)) {
            continue;
        }
        return szName.empty() ? ProgramPath(a_szPath, a_sizetPath)
                              : CopyPath(szName.c_str(), szName.size(), a_szPath, a_sizetPath);
    }
    OsPlatSetLastError(ENOENT);
    return OS_STS_NOTFOUND;
}
