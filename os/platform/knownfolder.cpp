/*
 * Answers the user's and the system's standard folders as plain paths, built from environment
 * variables, the password database and an optional system root. Every path is put together by Join
 * in the caller's buffer, which also drops trailing slashes, and each public call empties that
 * buffer when it fails. Environment values are read only behind an AT_SECURE test, so a process
 * with raised privileges gets the password database and the unprefixed folders alone.
 * OsPlatUserHome serves callers directly and also supplies the base of the per-user folders.
 */
#include "knownfolder.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>
#include <vector>

#include "environment.h"

namespace {

constexpr char kSysRootVariable[] = "ZVS_SYSROOT";
// Upper bound for PasswdField's buffer: it doubles from 16384 up to 1 MiB, and an ERANGE at that
// size answers OS_STS_NOTFOUND.
constexpr size_t kPasswdBufferMax = 1 << 20;

// secure_getenv's rule, read under the environment's lock: nothing in a
// process that runs with raised privileges. Empty, unset and too long
// values all answer false.
bool SecureEnv(const char *a_szName, char *a_szValue, size_t a_sizetValue)
{
    if (getauxval(AT_SECURE) != 0) {
        return false;
    }
    size_t sizetLength = OsPlatGetEnvironmentVariable(a_szName, a_szValue, a_sizetValue);
    // A length of 0 means unset or empty, and a length at or above the buffer's size means the
    // value did not fit.
    return sizetLength != 0 && sizetLength < a_sizetValue;
}

bool IsSeparator(char a_ch)
{
    return a_ch == '/' || a_ch == '\\';
}

// '\' counts as a separator too: the library's path functions turn it into
// '/'.
bool HasDotDot(const char *a_szPath)
{
    // A match counts only as a whole component: "/a/../b" and "/a/.." are found, but "/a..b" and
    // "/a/..b" are not. After a miss the search resumes past both dots.
    for (const char *psz = a_szPath; (psz = strstr(psz, "..")) != nullptr; psz += 2) {
        bool blStart = psz == a_szPath || IsSeparator(psz[-1]);
        bool blEnd = psz[2] == '\0' || IsSeparator(psz[2]);
        if (blStart && blEnd) {
            return true;
        }
    }
    return false;
}

void TrimSlashes(char *a_szPath)
{
    size_t sizetLength = strlen(a_szPath);
    // The first character is never removed, so "/" stays "/" while "/usr//" becomes "/usr".
    while (sizetLength > 1 && a_szPath[sizetLength - 1] == '/') {
        a_szPath[--sizetLength] = '\0';
    }
}

EOSSTS Join(char *a_szPath, size_t a_sizetPath, const char *a_szFirst, const char *a_szSecond)
{
    size_t sizetFirst = strlen(a_szFirst);
    size_t sizetSecond = strlen(a_szSecond);
    // The terminator needs one more byte: "/home/u" (7) and "/.config" (8) need a buffer of at
    // least 16.
    if (sizetFirst + sizetSecond >= a_sizetPath) {
        a_szPath[0] = '\0';
        return OS_STS_NOMEMORY;
    }
    // memmove lets a_szFirst lie in the destination buffer itself; the second part is copied
    // together with its terminator.
    memmove(a_szPath, a_szFirst, sizetFirst);
    memcpy(a_szPath + sizetFirst, a_szSecond, sizetSecond + 1);
    TrimSlashes(a_szPath);
    return OS_STS_SUCCESS;
}

EOSSTS FixedFolder(const char *a_szFolder, char *a_szPath, size_t a_sizetPath)
{
    char szRoot[PATH_MAX];
    // The status is not checked, because a refused or absent root leaves szRoot empty and the
    // folder is answered as it is, "/var/lib"; a root "/opt/r" gives "/opt/r/var/lib".
    OsPlatSysRoot(szRoot, sizeof(szRoot));
    return Join(a_szPath, a_sizetPath, szRoot, a_szFolder);
}

EOSSTS PasswdField(const char *a_szUserName, char *a_szPath, size_t a_sizetPath, bool a_blName)
{
    std::vector<char> achBuffer(16384);
    for (;;) {
        struct passwd passwdEntry;
        struct passwd *ppasswd = nullptr;
        // A named user is looked up by name; otherwise the effective user, not the real one, is
        // looked up by uid.
        int lError = a_szUserName != nullptr
                         ? getpwnam_r(a_szUserName, &passwdEntry, achBuffer.data(), achBuffer.size(), &ppasswd)
                         : getpwuid_r(geteuid(), &passwdEntry, achBuffer.data(), achBuffer.size(), &ppasswd);
        // ERANGE means the buffer was too small for the entry's strings, so the buffer is doubled
        // and the look-up repeated.
        if (lError == ERANGE && achBuffer.size() < kPasswdBufferMax) {
            achBuffer.resize(achBuffer.size() * 2);
            continue;
        }
        // A zero error with a null result means there is no such entry; both that and any error
        // answer OS_STS_NOTFOUND.
        if (lError != 0 || ppasswd == nullptr) {
            a_szPath[0] = '\0';
            return OS_STS_NOTFOUND;
        }
        const char *pszValue = a_blName ? ppasswd->pw_name : ppasswd->pw_dir;
        if (pszValue == nullptr || pszValue[0] == '\0') {
            a_szPath[0] = '\0';
            return OS_STS_NOTFOUND;
        }
        // Joining with an empty second part copies the value and trims its trailing slashes, so
        // "/home/u/" comes out as "/home/u".
        return Join(a_szPath, a_sizetPath, pszValue, "");
    }
}

// An XDG variable when it holds an absolute path, else the home joined with
// the fallback.
EOSSTS UserFolder(const char *a_szVariable, const char *a_szFallback, char *a_szPath, size_t a_sizetPath)
{
    char szValue[PATH_MAX];
    // A relative or unset XDG value is passed over, not refused, so the home fallback answers
    // instead.
    if (SecureEnv(a_szVariable, szValue, sizeof(szValue)) && szValue[0] == '/') {
        return Join(a_szPath, a_sizetPath, szValue, "");
    }
    char szHome[PATH_MAX];
    EOSSTS eossts = OsPlatUserHome(nullptr, szHome, sizeof(szHome));
    if (eossts != OS_STS_SUCCESS) {
        a_szPath[0] = '\0';
        return eossts;
    }
    // A home of "/home/u" with the fallback "/.config" gives "/home/u/.config".
    return Join(a_szPath, a_sizetPath, szHome, a_szFallback);
}

} // namespace

bool OsPlatPathIsPlainAbsolute(const char *a_szPath)
{
    return a_szPath != nullptr && a_szPath[0] == '/' && !HasDotDot(a_szPath);
}

EOSSTS OsPlatSysRoot(char *a_szRoot, size_t a_sizetRoot)
{
    a_szRoot[0] = '\0';
    if (getauxval(AT_SECURE) != 0) {
        return OS_STS_SUCCESS;
    }
    size_t sizetLength = OsPlatGetEnvironmentVariable(kSysRootVariable, a_szRoot, a_sizetRoot);
    if (sizetLength == 0) {
        return OS_STS_SUCCESS;
    }
    // A value that is too long, relative or holds a ".." component is refused with an empty root
    // and OS_STS_BADARG.
    if (sizetLength >= a_sizetRoot || !OsPlatPathIsPlainAbsolute(a_szRoot)) {
        a_szRoot[0] = '\0';
        return OS_STS_BADARG;
    }
    TrimSlashes(a_szRoot);
    // A root of only "/" becomes empty, so joining it with "/var/lib" cannot give "//var/lib".
    if (strcmp(a_szRoot, "/") == 0) {
        a_szRoot[0] = '\0';
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatGetFolderPath(int32_t a_lCsidl, char *a_szPath, size_t a_sizetPath)
{
    // A null or zero-sized buffer cannot even be emptied, so it is refused before the switch.
    if (a_szPath == nullptr || a_sizetPath == 0) {
        return OS_STS_BADARG;
    }
    switch (a_lCsidl) {
    case OS_PLAT_CSIDL_DESKTOPDIRECTORY: return UserFolder("XDG_DESKTOP_DIR", "/Desktop", a_szPath, a_sizetPath);
    case OS_PLAT_CSIDL_APPDATA: return UserFolder("XDG_CONFIG_HOME", "/.config", a_szPath, a_sizetPath);
    case OS_PLAT_CSIDL_LOCAL_APPDATA: return UserFolder("XDG_DATA_HOME", "/.local/share", a_szPath, a_sizetPath);
    case OS_PLAT_CSIDL_COMMON_APPDATA: return FixedFolder("/var/lib", a_szPath, a_sizetPath);
    case OS_PLAT_CSIDL_WINDOWS: return FixedFolder("/usr/share", a_szPath, a_sizetPath);
    case OS_PLAT_CSIDL_SYSTEM: return FixedFolder("/usr/lib", a_szPath, a_sizetPath);
    default: a_szPath[0] = '\0'; return OS_STS_NOTFOUND;
    }
}

EOSSTS OsPlatGetSystemDirectory(char *a_szPath, size_t a_sizetPath)
{
    return OsPlatGetFolderPath(OS_PLAT_CSIDL_SYSTEM, a_szPath, a_sizetPath);
}

EOSSTS OsPlatGetWindowsDirectory(char *a_szPath, size_t a_sizetPath)
{
    return OsPlatGetFolderPath(OS_PLAT_CSIDL_WINDOWS, a_szPath, a_sizetPath);
}

EOSSTS OsPlatUserHome(const char *a_szUserName, char *a_szPath, size_t a_sizetPath)
{
    if (a_szPath == nullptr || a_sizetPath == 0) {
        return OS_STS_BADARG;
    }
    if (a_szUserName != nullptr && a_szUserName[0] != '\0') {
        return PasswdField(a_szUserName, a_szPath, a_sizetPath, false);
    }
    char szHome[PATH_MAX];
    // A $HOME that is not absolute falls through to the password database entry of the effective
    // user.
    if (SecureEnv("HOME", szHome, sizeof(szHome)) && szHome[0] == '/') {
        return Join(a_szPath, a_sizetPath, szHome, "");
    }
    return PasswdField(nullptr, a_szPath, a_sizetPath, false);
}

EOSSTS OsPlatGetUserName(char *a_szName, size_t a_sizetName)
{
    if (a_szName == nullptr || a_sizetName == 0) {
        return OS_STS_BADARG;
    }
    // The name goes through Join, which reports OS_STS_NOMEMORY when it does not fit.
    return PasswdField(nullptr, a_szName, a_sizetName, true);
}
