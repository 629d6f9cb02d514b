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

// The thread checker's reports wait for the loader's lock while holding
// the checker's own, so code of ours that runs under the loader's lock
// must not be instrumented at all; g++ builds no such check here.
#if defined(__clang__)
#define OS_PLAT_LOADERLOCKED __attribute__((disable_sanitizer_instrumentation))
#else
#define OS_PLAT_LOADERLOCKED
#endif

// The loaded objects' names, each with its terminator, gathered into room
// reserved beforehand: the walk under the loader's lock calls nothing and
// allocates nothing.
struct NameList {
    char *pchNames;
    size_t sizetUsed;
    size_t sizetRoom;
    bool blFull;
};

constexpr size_t kNamesRoom = 16 * 1024;
constexpr size_t kNamesRoomMax = 1024 * 1024;

OS_PLAT_LOADERLOCKED int CollectName(struct dl_phdr_info *a_pinfo, size_t, void *a_pvList)
{
    auto *plist = static_cast<NameList *>(a_pvList);
    const char *pszName = a_pinfo->dlpi_name != nullptr ? a_pinfo->dlpi_name : "";
    size_t sizetAt = plist->sizetUsed;
    for (size_t i = 0;; ++i) {
        if (sizetAt + i == plist->sizetRoom) {
            plist->blFull = true;
            return 1;
        }
        plist->pchNames[sizetAt + i] = pszName[i];
        if (pszName[i] == '\0') {
            plist->sizetUsed = sizetAt + i + 1;
            return 0;
        }
    }
}

// Every loaded object's name, or as many as the largest room holds.
std::vector<std::string> LoadedNames()
{
    std::vector<char> vchNames;
    NameList list = {};
    for (size_t sizetRoom = kNamesRoom;; sizetRoom *= 4) {
        vchNames.resize(sizetRoom);
        list = {vchNames.data(), 0, sizetRoom, false};
        dl_iterate_phdr(CollectName, &list);
        if (!list.blFull || sizetRoom >= kNamesRoomMax) {
            break;
        }
    }
    std::vector<std::string> aszNames;
    for (size_t sizetAt = 0; sizetAt < list.sizetUsed;) {
        aszNames.emplace_back(vchNames.data() + sizetAt);
        sizetAt += aszNames.back().size() + 1;
    }
    return aszNames;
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
    for (const std::string &szName : LoadedNames()) {
        if (!HasHandle(szName, a_hModule)) {
            continue;
        }
        return szName.empty() ? ProgramPath(a_szPath, a_sizetPath)
                              : CopyPath(szName.c_str(), szName.size(), a_szPath, a_sizetPath);
    }
    OsPlatSetLastError(ENOENT);
    return OS_STS_NOTFOUND;
}
