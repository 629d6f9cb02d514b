#include "os_coscfgsecurity.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "codepage.h"
#include "fullpath.h"
#include "lasterror.h"
#include "modulefile.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cossync.h"
#include "security.h"

namespace {

enum EOSCFGSECURITY : int32_t {
    OS_CFGSECURITY_GENERIC = 0,
    OS_CFGSECURITY_EVENT = 1,
    OS_CFGSECURITY_MUTEX = 2,
    OS_CFGSECURITY_COUNT = 3,
};

// Every record grants owner and group what the descriptors grant everyone:
// all access to files, folders, events and mutexes.
constexpr uint32_t s_au32securitymode[OS_CFGSECURITY_COUNT] = {
    OS_PLATSECURITY_SHAREDMODE,
    OS_PLATSECURITY_SHAREDMODE,
    OS_PLATSECURITY_SHAREDMODE,
};

OsPlatSecurityAttributes s_aosplatsecurity[OS_CFGSECURITY_COUNT];

uint32_t s_u32FullPathLock;

constexpr size_t SIZET_NAMEDSECURITYPATH = 512;
// GetModuleFileNameW's buffer and GetFullPathNameW's, in UTF-16 units.
constexpr uint32_t U32_MODULENAME = 510;
constexpr uint32_t U32_MODULEFULLPATH = 512;
// A name and its full path in UTF-8: the current folder and the name can
// each be a whole Linux path.
constexpr size_t SIZET_FULLPATHNAME = PATH_MAX;
constexpr size_t SIZET_FULLPATH = 2 * PATH_MAX;

bool IsSeparator(char a_ch)
{
    return a_ch == '/' || a_ch == '\\';
}

// The full path in UTF-8 under the lock: 0 on failure, last error set.
size_t FullPathUtf8(const char *a_szName, char *a_szFull, size_t a_sizetFull)
{
    OsSyncSpinLock(&s_u32FullPathLock);
    size_t sizetFull = OsPlatGetFullPathName(a_szName, a_szFull, a_sizetFull);
    OsSyncSpinUnlock(&s_u32FullPathLock);
    if (sizetFull >= a_sizetFull) {
        OsPlatSetLastError(ENAMETOOLONG);
        return 0;
    }
    return sizetFull;
}

// The module's path as GetModuleFileNameW leaves it in 510 units: false,
// last error set, when there is none or it would be cut.
bool ModuleNameWide(void *a_hModule, char16_t *a_wszName, uint32_t a_u32Name)
{
    char szName[SIZET_FULLPATHNAME];
    if (OsPlatModuleFileName(a_hModule, szName, sizeof(szName)) != OS_STS_SUCCESS) {
        return false;
    }
    size_t sizetUnits = OsPlatMultiByteToWideChar(OS_PLAT_CP_UTF8, szName, -1, nullptr, 0);
    if (sizetUnits == 0 || sizetUnits > a_u32Name) {
        OsPlatSetLastError(ENAMETOOLONG);
        return false;
    }
    return OsPlatMultiByteToWideChar(OS_PLAT_CP_UTF8, szName, -1, a_wszName, a_u32Name) != 0;
}

} // namespace

void OsCfgSecurityCreate()
{
    memset(s_aosplatsecurity, 0, sizeof(s_aosplatsecurity));
    // The descriptors' low-integrity label has no Linux counterpart, so the
    // operating-system facts that choose it are not consulted.
    for (int32_t lRecord = 0; lRecord < OS_CFGSECURITY_COUNT; ++lRecord) {
        if (OsPlatSecurityBuild(&s_aosplatsecurity[lRecord], s_au32securitymode[lRecord]) != OS_STS_SUCCESS) {
            return;
        }
    }
}

void OsCfgSecurityFree()
{
    memset(s_aosplatsecurity, 0, sizeof(s_aosplatsecurity));
}

OsPlatSecurityAttributes *OsCfgSecurityAttributes()
{
    return &s_aosplatsecurity[OS_CFGSECURITY_GENERIC];
}

OsPlatSecurityAttributes *OsCfgSecurityAttributesEvent()
{
    return &s_aosplatsecurity[OS_CFGSECURITY_EVENT];
}

OsPlatSecurityAttributes *OsCfgSecurityAttributesMutex()
{
    return &s_aosplatsecurity[OS_CFGSECURITY_MUTEX];
}

EOSSTS OsCfgSetNamedSecurity(const char *a_szPath, int32_t a_lKind)
{
    // The facts' age test (Windows 2000 and older do nothing) never refuses
    // here: the version stand-in always answers the newest Windows.
    if (a_lKind != OS_CFG_NAMEDSECURITY_FILE) {
        return OS_STS_SUCCESS;
    }
    if (a_szPath == nullptr) {
        return OS_STS_FAIL;
    }
    size_t sizetPath = strnlen(a_szPath, SIZET_NAMEDSECURITYPATH);
    if (sizetPath >= SIZET_NAMEDSECURITYPATH) {
        return OS_STS_FAIL;
    }
    char szPath[SIZET_NAMEDSECURITYPATH];
    memcpy(szPath, a_szPath, sizetPath + 1);
    while (sizetPath > 0 && IsSeparator(szPath[sizetPath - 1])) {
        szPath[--sizetPath] = '\0';
    }
    return OsPlatSetNamedSecurity(szPath, OsCfgSecurityAttributes()) == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAIL;
}

uint32_t LockGetFullPathName(const char16_t *a_wszName, char16_t *a_wszBuffer, uint32_t a_u32Buffer)
{
    char szName[SIZET_FULLPATHNAME];
    if (a_wszName == nullptr || a_wszName[0] == u'\0') {
        OsPlatSetLastError(EINVAL);
        return 0;
    }
    if (OsPlatWideCharToMultiByte(OS_PLAT_CP_UTF8, a_wszName, -1, szName, sizeof(szName)) == 0) {
        return 0;
    }
    char szFull[SIZET_FULLPATH];
    if (FullPathUtf8(szName, szFull, sizeof(szFull)) == 0) {
        return 0;
    }
    size_t sizetUnits = OsPlatMultiByteToWideChar(OS_PLAT_CP_UTF8, szFull, -1, nullptr, 0);
    if (sizetUnits == 0) {
        return 0;
    }
    if (a_wszBuffer == nullptr || sizetUnits > a_u32Buffer) {
        return static_cast<uint32_t>(sizetUnits);
    }
    OsPlatMultiByteToWideChar(OS_PLAT_CP_UTF8, szFull, -1, a_wszBuffer, a_u32Buffer);
    return static_cast<uint32_t>(sizetUnits - 1);
}

void OsCfgModuleFileName(void *a_hModule, char *a_szBuffer, size_t a_sizetBuffer, uint8_t a_blLog)
{
    if (a_szBuffer == nullptr || a_sizetBuffer == 0) {
        if (a_blLog != 0) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "a_szBuffer is null...");
        }
        return;
    }
    memset(a_szBuffer, 0, a_sizetBuffer);
    OsPlatSetLastError(0);
    char16_t wszName[U32_MODULENAME];
    if (!ModuleNameWide(a_hModule, wszName, U32_MODULENAME)) {
        if (a_blLog != 0) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "GetModuleFileNameW failed...");
        }
        return;
    }
    char16_t wszFull[U32_MODULEFULLPATH];
    uint32_t u32Full = LockGetFullPathName(wszName, wszFull, U32_MODULEFULLPATH);
    if (u32Full == 0 || u32Full > U32_MODULEFULLPATH) {
        if (a_blLog != 0) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "LockGetFullPathName failed...");
        }
        return;
    }
    COsLocale::CopyUtf8FromUnicode(a_szBuffer, a_sizetBuffer, wszFull, -1);
}
