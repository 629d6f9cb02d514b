// The log (into /dev/null) and the memory manager that the installer's
// classes expect, started once for a whole fuzz run; a private folder with
// every known folder redirected into it; and silence for readers that talk
// on the standard streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <ftw.h>
#include <sanitizer/common_interface_defs.h>
#include <string>
#include <unistd.h>

#include "os_coslog.h"
#include "os_cosmem.h"

inline void FuzzServicesStart()
{
    g_poslog = new COsLog("fuzz", "/dev/null", 0, nullptr);
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
}

inline std::string &FuzzSandbox()
{
    static std::string s_szSandbox;
    return s_szSandbox;
}

inline int FuzzRemoveEntry(const char *a_szPath, const struct stat *, int, struct FTW *)
{
    return remove(a_szPath);
}

inline void FuzzSandboxRemove()
{
    nftw(FuzzSandbox().c_str(), FuzzRemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Makes the folder, points HOME, the XDG folders, TMPDIR and the system
// root below it, and makes it the current directory; it goes at exit. It
// lies in memory where it can, as every stored file is synced to disk.
inline const std::string &FuzzSandboxStart()
{
    char szFolder[] = "/dev/shm/zvsfuzz.XXXXXX";
    char szFallback[] = "/tmp/zvsfuzz.XXXXXX";
    const char *pszFolder = mkdtemp(szFolder);
    if (pszFolder == nullptr) {
        pszFolder = mkdtemp(szFallback);
    }
    if (pszFolder == nullptr || chdir(pszFolder) != 0) {
        abort();
    }
    FuzzSandbox() = pszFolder;
    atexit(FuzzSandboxRemove);
    const char *const apszFolders[][2] = {{"HOME", "home"},         {"XDG_CONFIG_HOME", "config"},
                                          {"XDG_DATA_HOME", "data"}, {"XDG_DESKTOP_DIR", "desktop"},
                                          {"TMPDIR", "tmp"},         {"ZVS_SYSROOT", "sysroot"}};
    for (const auto &apszFolder : apszFolders) {
        std::string szPath = FuzzSandbox() + "/" + apszFolder[1];
        mkdir(szPath.c_str(), 0700);
        setenv(apszFolder[0], szPath.c_str(), 1);
    }
    for (const char *pszSub : {"/sysroot/var", "/sysroot/var/lib", "/sysroot/usr", "/sysroot/usr/lib",
                               "/sysroot/usr/share"}) {
        mkdir((FuzzSandbox() + pszSub).c_str(), 0700);
    }
    return FuzzSandbox();
}

// The whole file, made anew; false when it cannot be written.
inline bool FuzzWriteFile(const char *a_szName, const std::string &a_szData)
{
    FILE *pfile = fopen(a_szName, "wb");
    if (pfile == nullptr) {
        return false;
    }
    bool blWritten = fwrite(a_szData.data(), 1, a_szData.size(), pfile) == a_szData.size();
    return fclose(pfile) == 0 && blWritten;
}

// Standard output and error go to /dev/null while it lives; the
// sanitizers keep reporting on the real standard error.
class FuzzQuiet {
public:
    FuzzQuiet()
    {
        static int s_hReport = -1;
        if (s_hReport < 0) {
            s_hReport = dup(2);
            __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(s_hReport)));
        }
        fflush(stdout);
        fflush(stderr);
        m_hOut = dup(1);
        m_hErr = dup(2);
        int hNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(hNull, 1);
        dup2(hNull, 2);
        close(hNull);
    }
    ~FuzzQuiet()
    {
        fflush(stdout);
        fflush(stderr);
        dup2(m_hOut, 1);
        dup2(m_hErr, 2);
        close(m_hOut);
        close(m_hErr);
    }
    FuzzQuiet(const FuzzQuiet &) = delete;
    FuzzQuiet &operator=(const FuzzQuiet &) = delete;

private:
    int m_hOut;
    int m_hErr;
};

using FuzzReader = void (*)(const std::string &);

// One target drives several readers: the input's first byte picks the
// reader, the rest is its text.
inline int FuzzDispatch(const uint8_t *a_pu8Data, size_t a_sizetData, std::initializer_list<FuzzReader> a_areader)
{
    if (a_sizetData < 1 || a_sizetData > 65536) {
        return 0;
    }
    std::string szText(reinterpret_cast<const char *>(a_pu8Data + 1), a_sizetData - 1);
    a_areader.begin()[a_pu8Data[0] % a_areader.size()](szText);
    return 0;
}
