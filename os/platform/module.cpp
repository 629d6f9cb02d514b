/*
 * Finds the file behind the running code and tells whether a named object is loaded.
 * OsPlatGetModuleFileName asks the dynamic loader which object holds its own function and resolves
 * that object's path. When the object has no name, it falls back to the kernel's link for the
 * program. Both routes end in CopyPath. OsPlatModuleLoaded maps the name with OsPlatLibraryName,
 * keeps only its file part and walks the loaded objects with MatchLoaded.
 */
#include "module.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include "dynlib.h"
#include "lasterror.h"

namespace {

// Copies the string with its terminator, or writes nothing when they do not fit; e.g. 10
// characters need 11 bytes.
EOSSTS CopyPath(const char *a_szFrom, char *a_szPath, size_t a_sizetPath)
{
    size_t sizetFrom = strlen(a_szFrom);
    if (sizetFrom >= a_sizetPath) {
        return OS_STS_NOMEMORY;
    }
    memcpy(a_szPath, a_szFrom, sizetFrom + 1);
    return OS_STS_SUCCESS;
}

EOSSTS ProgramPath(char *a_szPath, size_t a_sizetPath)
{
    char szLink[PATH_MAX];
    // One byte is held back for the terminator, and readlink does not report a cut, so a result
    // that fills the rest may be cut and is refused below.
    ssize_t sizetLink = readlink("/proc/self/exe", szLink, sizeof(szLink) - 1);
    if (sizetLink < 0) {
        OsPlatStsFromErrno(errno);
        return OS_STS_FAIL;
    }
    if (static_cast<size_t>(sizetLink) >= sizeof(szLink) - 1) {
        return OS_STS_NOMEMORY;
    }
    szLink[sizetLink] = '\0';
    return CopyPath(szLink, a_szPath, a_sizetPath);
}

const char *AfterSlash(const char *a_szPath)
{
    const char *pszSlash = strrchr(a_szPath, '/');
    return pszSlash != nullptr ? pszSlash + 1 : a_szPath;
}

struct LoadedSearch {
    const char *pszFile;
    bool blFound;
};

int MatchLoaded(struct dl_phdr_info *a_pinfo, size_t, void *a_pvSearch)
{
    auto *psearch = static_cast<LoadedSearch *>(a_pvSearch);
    // The program's own entry has an empty name and is skipped; returning 1 on a match stops the
    // walk.
    if (a_pinfo->dlpi_name == nullptr || a_pinfo->dlpi_name[0] == '\0') {
        return 0;
    }
    psearch->blFound = strcasecmp(AfterSlash(a_pinfo->dlpi_name), psearch->pszFile) == 0;
    return psearch->blFound ? 1 : 0;
}

} // namespace

EOSSTS OsPlatGetModuleFileName(char *a_szPath, size_t a_sizetPath)
{
    if (a_szPath == nullptr || a_sizetPath == 0) {
        return OS_STS_BADARG;
    }
    // The buffer is emptied first, so every failure below leaves it empty.
    a_szPath[0] = '\0';
    Dl_info dlinfo;
    struct link_map *plinkmap = nullptr;
    void *pvSelf = reinterpret_cast<void *>(&OsPlatGetModuleFileName);
    if (dladdr1(pvSelf, &dlinfo, reinterpret_cast<void **>(&plinkmap), RTLD_DL_LINKMAP) == 0 ||
        plinkmap == nullptr || plinkmap->l_name == nullptr || plinkmap->l_name[0] == '\0') {
        // The main program's link map has no name: ask the kernel.
        return ProgramPath(a_szPath, a_sizetPath);
    }
    char szReal[PATH_MAX];
    if (realpath(plinkmap->l_name, szReal) == nullptr) {
        OsPlatStsFromErrno(errno);
        return OS_STS_FAIL;
    }
    return CopyPath(szReal, a_szPath, a_sizetPath);
}

bool OsPlatModuleLoaded(const char *a_szName)
{
    char szName[PATH_MAX];
    if (OsPlatLibraryName(a_szName, szName, sizeof(szName)) != OS_STS_SUCCESS) {
        return false;
    }
    // Windows reads both separators in a module name.
    const char *pszFile = AfterSlash(szName);
    const char *pszBackslash = strrchr(pszFile, '\\');
    LoadedSearch search = {pszBackslash != nullptr ? pszBackslash + 1 : pszFile, false};
    dl_iterate_phdr(MatchLoaded, &search);
    return search.blFound;
}
