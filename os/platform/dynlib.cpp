/*
 * Turns Windows-style library names into loader names, then opens, looks up and closes libraries
 * through dlopen, dlsym and dlclose. Loading and handle lookup share one path that maps the name,
 * and they differ only in the RTLD_NOLOAD flag. A separate check walks a full path entry by entry
 * with lstat, so that a caller can refuse a library whose folders others could change before
 * loading it.
 */
#include "dynlib.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lasterror.h"

namespace {

// Longest name the loader is handed, terminator included.
constexpr size_t OS_LIBRARY_NAME = 1024;

// The text after the last separator; both '/' and '\' count.
const char *FilePart(const char *a_szName)
{
    // Without a separator the whole name is the file part: "C:\x\foo" gives "foo", "dir.d/lib"
    // gives "lib".
    const char *pszPart = a_szName;
    for (const char *psz = a_szName; *psz != '\0'; ++psz) {
        if (*psz == '/' || *psz == '\\') {
            pszPart = psz + 1;
        }
    }
    return pszPart;
}

bool EndsWithDll(const char *a_szName, size_t a_sizetName)
{
    // Compared without regard to case, so "KERNEL32.DLL" matches too.
    return a_sizetName >= 4 && strcasecmp(a_szName + a_sizetName - 4, ".dll") == 0;
}

// glibc declares dlopen as throwing nothing, yet a library's initialiser may
// raise a C++ exception through it. Called through this pointer, the call
// may throw, so the exception reaches the caller instead of ending the
// process or skipping the caller's clean-up.
void *(*volatile s_pfndlopen)(const char *, int) = dlopen;

void *Open(const char *a_szName, int a_lMode)
{
    char szName[OS_LIBRARY_NAME];
    // A name that does not fit the buffer after mapping is never passed to the loader.
    if (OsPlatLibraryName(a_szName, szName, sizeof(szName)) != OS_STS_SUCCESS) {
        return nullptr;
    }
    return s_pfndlopen(szName, a_lMode);
}

// Why one entry of a library's path may not be trusted, or null.
const char *EntryFault(const struct stat &a_stat, bool a_blFile)
{
    if (S_ISLNK(a_stat.st_mode)) {
        return "is a link";
    }
    // Only the last entry of a path is checked as a file; every earlier one must be a folder.
    if (a_blFile ? !S_ISREG(a_stat.st_mode) : !S_ISDIR(a_stat.st_mode)) {
        return a_blFile ? "is not a regular file" : "is not a folder";
    }
    // Owned by root or by the effective user.
    if (a_stat.st_uid != 0 && a_stat.st_uid != geteuid()) {
        return "is owned by another user";
    }
    if ((a_stat.st_mode & S_IWOTH) != 0) {
        return "is writable by other users";
    }
    return nullptr;
}

} // namespace

EOSSTS OsPlatLibraryName(const char *a_szName, char *a_szOut, size_t a_sizetOut)
{
    if (a_szOut == nullptr || a_sizetOut == 0) {
        return OS_STS_BADARG;
    }
    // Emptied first, so every failure below leaves an empty string.
    a_szOut[0] = '\0';
    if (a_szName == nullptr || a_szName[0] == '\0') {
        return OS_STS_BADARG;
    }
    size_t sizetName = strlen(a_szName);
    const char *pszSuffix = "";
    // "user32.DLL" becomes "user32.so", "foo" becomes "foo.so", "libm.so.6" is passed unchanged.
    if (EndsWithDll(a_szName, sizetName)) {
        sizetName -= 4;
        pszSuffix = ".so";
    } else if (strchr(FilePart(a_szName), '.') == nullptr) {
        pszSuffix = ".so";
    }
    size_t sizetSuffix = strlen(pszSuffix);
    // The >= leaves room for the terminator: a 5-character result needs a buffer of at least 6.
    if (sizetName + sizetSuffix >= a_sizetOut) {
        return OS_STS_NOMEMORY;
    }
    memcpy(a_szOut, a_szName, sizetName);
    memcpy(a_szOut + sizetName, pszSuffix, sizetSuffix + 1);
    return OS_STS_SUCCESS;
}

void *OsPlatLoadLibrary(const char *a_szName)
{
    return Open(a_szName, RTLD_NOW | RTLD_LOCAL);
}

void *OsPlatGetModuleHandle(const char *a_szName)
{
    return Open(a_szName, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}

void *OsPlatGetProgramHandle()
{
    // Called directly rather than through Open, since there is no name to map.
    return dlopen(nullptr, RTLD_NOW);
}

void *OsPlatGetProcAddress(void *a_hModule, const char *a_szName)
{
    if (a_hModule == nullptr || a_hModule == reinterpret_cast<void *>(-1) || a_szName == nullptr) {
        return nullptr;
    }
    return dlsym(a_hModule, a_szName);
}

void *OsPlatGetOwnProcAddress(void *a_hModule, const char *a_szName)
{
    void *pvProc = OsPlatGetProcAddress(a_hModule, a_szName);
    if (pvProc == nullptr) {
        return nullptr;
    }
    struct link_map *plinkmapModule = nullptr;
    struct link_map *plinkmapProc = nullptr;
    Dl_info dlinfoProc = {};
    // dladdr1 answers 0 when the address lies in no loaded object; either lookup failing refuses
    // the export.
    if (dlinfo(a_hModule, RTLD_DI_LINKMAP, &plinkmapModule) != 0 ||
        dladdr1(pvProc, &dlinfoProc, reinterpret_cast<void **>(&plinkmapProc), RTLD_DL_LINKMAP) == 0) {
        return nullptr;
    }
    // The export counts only when the object holding its address is the module's own link map.
    return plinkmapProc == plinkmapModule ? pvProc : nullptr;
}

EOSSTS OsPlatFreeLibrary(void *a_hModule)
{
    if (a_hModule == nullptr) {
        return OS_STS_BADARG;
    }
    return dlclose(a_hModule) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

const char *OsPlatLibraryError()
{
    const char *pszError = dlerror();
    return pszError != nullptr ? pszError : "";
}

EOSSTS OsPlatLibraryPathCheck(const char *a_szName, size_t a_sizetTrusted, char *a_szBad, size_t a_sizetBad,
                              const char **a_ppszWhy)
{
    char szName[OS_LIBRARY_NAME];
    // The mapped name must be absolute, and the trusted prefix cannot run past its end.
    if (a_szBad == nullptr || a_sizetBad == 0 || a_ppszWhy == nullptr ||
        OsPlatLibraryName(a_szName, szName, sizeof(szName)) != OS_STS_SUCCESS || szName[0] != '/' ||
        a_sizetTrusted > strlen(szName)) {
        return OS_STS_BADARG;
    }
    a_szBad[0] = '\0';
    *a_ppszWhy = nullptr;
    size_t sizetName = strlen(szName);
    // Each pass ends the next entry at the following '/', skipping the separator at the current
    // end. "/opt/app/lib/x.so" with 8 trusted characters checks "/opt/app/lib" and then the whole
    // path; with 0 it starts at "/opt", so "/" itself is never checked. A prefix that covers the
    // whole name checks nothing.
    for (size_t sizetEnd = a_sizetTrusted; sizetEnd < sizetName;) {
        const char *pszNext = strchr(szName + sizetEnd + 1, '/');
        sizetEnd = pszNext != nullptr ? static_cast<size_t>(pszNext - szName) : sizetName;
        char szEntry[OS_LIBRARY_NAME];
        memcpy(szEntry, szName, sizetEnd);
        szEntry[sizetEnd] = '\0';
        struct stat statEntry;
        // lstat looks at a link itself instead of following it, so EntryFault can see it.
        if (lstat(szEntry, &statEntry) != 0) {
            return OsPlatStsFromErrno(errno);
        }
        const char *pszWhy = EntryFault(statEntry, sizetEnd == sizetName);
        if (pszWhy != nullptr) {
            snprintf(a_szBad, a_sizetBad, "%s", szEntry);
            *a_ppszWhy = pszWhy;
            return OS_STS_ACCESSDENIED;
        }
    }
    return OS_STS_SUCCESS;
}
