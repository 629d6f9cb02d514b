#include "os_cosenv.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "environment.h"
#include "lasterror.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"

namespace {

// Serialises the configuration's listings, which replace the rows another
// lister may still be filling. The environment's own lock is not used for
// this: the allocations below log, and the log reads the environment.
std::mutex s_mutexlist;

// A size for a "%d" of the log.
int IntOf(size_t a_sizet)
{
    return a_sizet < static_cast<size_t>(INT_MAX) ? static_cast<int>(a_sizet) : INT_MAX;
}

EOSSTS CopyDefault(const char *a_szEnvName, const char *a_szDefault, size_t a_sizetBytes, char *a_szValue)
{
    if (a_szDefault == nullptr) {
        a_szValue[0] = '\0';
        return OS_STS_SUCCESS;
    }
    if (strlen(a_szDefault) >= a_sizetBytes) {
        OS_LOG(OS_LOGLEVEL_ERROR, "GetEnv error...<%s> <%s> %d", a_szEnvName, a_szDefault, IntOf(a_sizetBytes));
        return OS_STS_NOMEMORY;
    }
    SStrCpy(a_szValue, a_sizetBytes, a_szDefault);
    return OS_STS_SUCCESS;
}

// Leading blanks, a sign, then digits up to the first other character.
int32_t ParseDecimal(const char *a_szText)
{
    const char *psz = a_szText;
    while (isspace(static_cast<unsigned char>(*psz))) {
        ++psz;
    }
    bool blNegative = *psz == '-';
    if (*psz == '-' || *psz == '+') {
        ++psz;
    }
    // Counting stops just past the 32-bit range, so the sum cannot overflow.
    const int64_t s64Limit = static_cast<int64_t>(INT32_MAX) + 1;
    int64_t s64Value = 0;
    for (; isdigit(static_cast<unsigned char>(*psz)); ++psz) {
        s64Value = s64Value * 10 + (*psz - '0');
        if (s64Value > s64Limit) {
            s64Value = s64Limit;
        }
    }
    if (blNegative) {
        return static_cast<int32_t>(-s64Value);
    }
    return s64Value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s64Value);
}

void SetAccess(void *a_pvMem, eosmemaccess a_eosmemaccess)
{
    if (a_pvMem != nullptr && g_posmem != nullptr) {
        g_posmem->OsMemSetAccess(a_pvMem, a_eosmemaccess);
    }
}

void FreeVirtual(void *a_pvMem)
{
    if (a_pvMem == nullptr) {
        return;
    }
    SetAccess(a_pvMem, OS_MEMACCESS_READWRITE);
    OsMemFree(a_pvMem, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
}

// Counts the strings of an environment block and the bytes they take with
// their terminators.
void MeasureBlock(const char *a_pszBlock, size_t *a_psizetCount, size_t *a_psizetBytes)
{
    *a_psizetCount = 0;
    *a_psizetBytes = 0;
    for (const char *psz = a_pszBlock; *psz != '\0'; psz += strlen(psz) + 1) {
        ++*a_psizetCount;
        *a_psizetBytes += strlen(psz) + 1;
    }
}

// Copies every listed string into the text and points a row at it; the
// rows behind the last one stay zero, so the next row's name is null.
void FillRows(const char *a_pszBlock, OsCfgEnv *a_poscfgenv, char *a_pszText)
{
    size_t sizetRow = 0;
    for (const char *psz = a_pszBlock; *psz != '\0'; psz += strlen(psz) + 1) {
        // The system's own entries (Windows keeps drive folders as "=C:").
        if (*psz == '=') {
            continue;
        }
        size_t sizetLength = strlen(psz);
        memcpy(a_pszText, psz, sizetLength + 1);
        char *pszEqual = strchr(a_pszText, '=');
        if (pszEqual != nullptr) {
            *pszEqual = '\0';
        }
        a_poscfgenv[sizetRow].pszName = a_pszText;
        a_poscfgenv[sizetRow].pszValue = pszEqual != nullptr ? pszEqual + 1 : a_pszText + sizetLength;
        ++sizetRow;
        a_pszText += sizetLength + 1;
    }
}

void FreeList(OsCfgEnv **a_pposcfgenv, char **a_ppszEnvText)
{
    FreeVirtual(*a_pposcfgenv);
    FreeVirtual(*a_ppszEnvText);
    *a_pposcfgenv = nullptr;
    *a_ppszEnvText = nullptr;
}

} // namespace

EOSSTS GetEnv(const char *a_szEnvName, const char *a_szDefault, size_t a_sizetBytes, char *a_szValue,
              [[maybe_unused]] bool a_blUtf8)
{
    if (a_szEnvName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szEnvName is null");
        return OS_STS_BADARG;
    }
    if (a_szEnvName[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szEnvName is empty");
        return OS_STS_BADARG;
    }
    if (a_szValue == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szValue is null...<%s>", a_szEnvName);
        return OS_STS_BADARG;
    }
    if (a_sizetBytes <= 1) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_sizetBytes <= 1...<%s> %d", a_szEnvName, IntOf(a_sizetBytes));
        return OS_STS_BADARG;
    }
    // Both forms read the one UTF-8 environment, and both test the fit on
    // its bytes: the wide form of old took a value that did not fit for an
    // unset one and answered the default as a success.
    size_t sizetLength = OsPlatGetEnvironmentVariable(a_szEnvName, a_szValue, a_sizetBytes);
    OsPlatSetLastError(0);
    if (sizetLength > a_sizetBytes) {
        OS_LOG(OS_LOGLEVEL_ERROR, "GetEnv error, buffer too small...<%s> (%d > %d)", a_szEnvName, IntOf(sizetLength),
               IntOf(a_sizetBytes));
        return OS_STS_NOMEMORY;
    }
    if (sizetLength == 0) {
        return CopyDefault(a_szEnvName, a_szDefault, a_sizetBytes, a_szValue);
    }
    return OS_STS_SUCCESS;
}

bool GetEnvBool(const char *a_szEnvName, bool a_blDefault)
{
    if (a_szEnvName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szEnvName is null...");
        return false;
    }
    char szValue[16];
    if (GetEnv(a_szEnvName, a_blDefault ? "true" : "false", sizeof(szValue), szValue, false) != OS_STS_SUCCESS) {
        return a_blDefault;
    }
    if (strcasecmp(szValue, "false") == 0 || strcmp(szValue, "0") == 0) {
        return false;
    }
    if (strcasecmp(szValue, "true") == 0 || strcmp(szValue, "1") == 0) {
        return true;
    }
    OS_LOG(OS_LOGLEVEL_ASSERT, "unrecognized value...<%s>, returning default...%d", szValue, a_blDefault ? 1 : 0);
    return a_blDefault;
}

int32_t GetEnvLong(const char *a_szEnvName, int32_t a_lDefault)
{
    if (a_szEnvName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szEnvName is null...");
        return 0;
    }
    char szDefault[32];
    SStrPrintf(szDefault, sizeof(szDefault), "%d", a_lDefault);
    char szValue[32];
    if (GetEnv(a_szEnvName, szDefault, sizeof(szValue), szValue, false) != OS_STS_SUCCESS) {
        return a_lDefault;
    }
    return ParseDecimal(szValue);
}

bool IsEnvMissing(const char *a_szEnvName)
{
    if (a_szEnvName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szEnvName is null...");
        return true;
    }
    return !OsPlatEnvironmentVariableExists(a_szEnvName);
}

EOSSTS SetEnv(const char *a_szEnvName, const char *a_szValue)
{
    if (a_szEnvName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetEnv bad arg...");
        return OS_STS_BADARG;
    }
    EOSSTS eossts = OsPlatSetEnvironmentVariable(a_szEnvName, a_szValue);
    if (eossts != OS_STS_SUCCESS && a_szValue != nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetEnv error...<%s> <%s>", a_szEnvName, a_szValue);
        return OS_STS_NOMEMORY;
    }
    return OS_STS_SUCCESS;
}

EOSSTS SetEnvUtf8(const char *a_szEnvName, const char *a_szValue)
{
    // An environment value cannot carry UTF-16, whose units hold zero bytes:
    // the wide environment is the UTF-8 one.
    return SetEnv(a_szEnvName, a_szValue);
}

OsCfgEnv *OsCfgEnvironmentList(OsCfgEnv **a_pposcfgenv, char **a_ppszEnvText)
{
    if (a_pposcfgenv == nullptr || a_ppszEnvText == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "null argument...%p %p", static_cast<void *>(a_pposcfgenv),
               static_cast<void *>(a_ppszEnvText));
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(s_mutexlist);
    FreeList(a_pposcfgenv, a_ppszEnvText);
    char *pszBlock = OsPlatGetEnvironmentStrings();
    if (pszBlock == nullptr) {
        return nullptr;
    }
    size_t sizetCount;
    size_t sizetBytes;
    MeasureBlock(pszBlock, &sizetCount, &sizetBytes);
    auto *pszText = static_cast<char *>(OsMemAlloc(sizetBytes + 1, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL));
    auto *poscfgenv =
        static_cast<OsCfgEnv *>(OsMemAlloc((sizetCount + 1) * sizeof(OsCfgEnv), __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL));
    if (pszText == nullptr || poscfgenv == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "allocation failed...");
        FreeVirtual(pszText);
        FreeVirtual(poscfgenv);
        OsPlatFreeEnvironmentStrings(pszBlock);
        return nullptr;
    }
    FillRows(pszBlock, poscfgenv, pszText);
    OsPlatFreeEnvironmentStrings(pszBlock);
    SetAccess(pszText, OS_MEMACCESS_READONLY);
    SetAccess(poscfgenv, OS_MEMACCESS_READONLY);
    *a_pposcfgenv = poscfgenv;
    *a_ppszEnvText = pszText;
    return poscfgenv;
}

void OsCfgEnvironmentFree(OsCfgEnv **a_pposcfgenv, char **a_ppszEnvText)
{
    if (a_pposcfgenv == nullptr || a_ppszEnvText == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(s_mutexlist);
    FreeList(a_pposcfgenv, a_ppszEnvText);
}
