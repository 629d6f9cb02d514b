/*
 * Works out process-wide switches (WIA host and disablement, the users-folder choice, the TLS
 * level, server system) on first use and caches each in an atomic, with -1 meaning not yet worked
 * out, until OsCfgSwitchesReset clears them. Most switches take an environment variable first,
 * then the lower-cased head of the brand's common "const.ini", then a default. The module identity
 * is held under one mutex: OsCfgModuleSet may store a handle only until the first query resolves
 * it, after which the handle, the custom flag and the cached application path stay fixed.
 */
#include "os_coscfgswitch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "debugapi.h"
#include "dynlib.h"
#include "knownfolder.h"
#include "module.h"
#include "verifyversion.h"
#include "os_coscfg.h"
#include "os_coscfgbrand.h"
#include "os_coscfgsecurity.h"
#include "os_cosenv.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"

namespace {

constexpr size_t kEnvSize = 16;
constexpr size_t kShortNameSize = 64;
// Room for the whole "BRAND" resource text that BrandShortName searches for the short company
// name.
constexpr size_t kBrandSize = 2048;
// Buffers are kConstIniHead + 1 bytes, so ConstIniHead reads at most 1023 bytes and still has room
// for its terminator.
constexpr uint32_t kConstIniHead = 1023;
constexpr int32_t kUnknown = -1;
constexpr char kZorva[] = "zorva";

std::atomic<int32_t> s_lWiaHost{kUnknown};
std::atomic<int32_t> s_lWiaDisabled{kUnknown};
std::atomic<int32_t> s_lUsersFolder{kUnknown};
// Starts at 0, not kUnknown: it is only set as a side result of UsersFolderWorkOut, and
// UseUsersFolder hands it out as it stands.
std::atomic<int32_t> s_lUseLocal{0};
std::atomic<int32_t> s_lTlsSecurityLevel{kUnknown};
std::atomic<int32_t> s_lServerOs{kUnknown};

// The anchor holds the marker's address until the module identity is
// resolved; constant-initialised, so no static constructor runs.
char s_szModuleMarker[] = "OSCFG_APPLICATION_PATH";
void *s_pvModuleAnchor = s_szModuleMarker;
bool s_blModuleResolved = false;
bool s_blModuleCustom = true;
char s_szApplicationPath[OS_FILE_PATHSIZE];
std::mutex s_mutexModule;

// Must run under s_mutexModule. After it, the anchor is either the handle OsCfgModuleSet stored
// or, when the anchor still points at the marker, the program's handle with the custom flag
// cleared.
void ResolveModuleLocked()
{
    if (s_blModuleResolved) {
        return;
    }
    s_blModuleResolved = true;
    s_blModuleCustom = true;
    if (s_pvModuleAnchor == s_szModuleMarker) {
        s_pvModuleAnchor = OsPlatGetProgramHandle();
        s_blModuleCustom = false;
    }
}

// The short company name of the services' own "BRAND" resource: "zorva"
// without one, empty without the element. A name that would leave its
// folder is refused for "zorva".
void BrandShortName(char *a_szShort, size_t a_sizetShort)
{
    // The default goes in first, so a missing resource returns "zorva".
    SStrCpy(a_szShort, a_sizetShort, kZorva);
    char szBrand[kBrandSize];
    if (!OsCfgBrandResourceRead(szBrand, sizeof(szBrand))) {
        return;
    }
    if (!OsXmlGetTagValue(szBrand, "<companynameshort>", "</companynameshort>", a_szShort, a_sizetShort, true)) {
        a_szShort[0] = '\0';
        return;
    }
    if (!OsCfgBrandFolderValid(a_szShort)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "companynameshort refused, not one folder name...<%s>", a_szShort);
        SStrCpy(a_szShort, a_sizetShort, kZorva);
        return;
    }
    // Any casing of "zorva" becomes lower case, so later path joins use the one folder name.
    if (strcasecmp(a_szShort, kZorva) == 0) {
        StrLower(a_szShort);
    }
}

bool CommonConstIniPath(char *a_szPath, size_t a_sizetPath)
{
    if (OsCfgKnownFolder(OS_PLAT_CSIDL_SYSTEM, a_szPath, a_sizetPath) != OS_STS_SUCCESS) {
        return false;
    }
    char szShort[kShortNameSize];
    BrandShortName(szShort, sizeof(szShort));
    // An empty short name skips that level, giving system/common/const.ini.
    if (szShort[0] != '\0' && PathAppend(a_szPath, a_sizetPath, szShort) == 0) {
        return false;
    }
    return PathAppend(a_szPath, a_sizetPath, "common") != 0 && PathAppend(a_szPath, a_sizetPath, "const.ini") != 0;
}

// The lower-cased head of the common "const.ini"; false when it is missing,
// cannot be read or is empty.
bool ConstIniHead(char *a_szText, size_t a_sizetText)
{
    char szPath[OS_FILE_PATHSIZE];
    if (!CommonConstIniPath(szPath, sizeof(szPath)) || !OsFileExists(szPath)) {
        return false;
    }
    COsFile osfile;
    if (osfile.Open(szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS) {
        return false;
    }
    uint32_t u32Read = 0;
    // One byte is kept for the terminator, so the caller's size must be at least 1; a failed read
    // counts as nothing read and the head comes back empty.
    uint32_t u32Want = static_cast<uint32_t>(a_sizetText - 1);
    if (osfile.Read(a_szText, u32Want, &u32Read) != OS_STS_SUCCESS) {
        u32Read = 0;
    }
    osfile.Close();
    a_szText[u32Read] = '\0';
    StrLower(a_szText);
    return a_szText[0] != '\0';
}

// Whether the key (with its "=") is there; *a_pblOne tells whether it is
// followed by '1'.
bool KeyFound(const char *a_szText, const char *a_szKey, bool *a_pblOne)
{
    char szOne[64];
    // The key already ends in '=', so "\nuselocal=" is tested as "\nuselocal=1". The one flag is
    // true if any occurrence has '1', and false for "=0", "=2" or "=yes".
    SStrPrintf(szOne, sizeof(szOne), "%s1", a_szKey);
    *a_pblOne = strstr(a_szText, szOne) != nullptr;
    return strstr(a_szText, a_szKey) != nullptr;
}

// The variable's value when set (not empty); false otherwise.
bool EnvSet(const char *a_szName, char *a_szValue, size_t a_sizetValue)
{
    a_szValue[0] = '\0';
    return GetEnv(a_szName, "", a_sizetValue, a_szValue, true) == OS_STS_SUCCESS && a_szValue[0] != '\0';
}

int32_t DecimalOf(const char *a_szValue)
{
    // Non-numeric text gives 0, and values outside 32 bits are clamped.
    long lValue = strtol(a_szValue, nullptr, 10);
    return static_cast<int32_t>(lValue > INT32_MAX ? INT32_MAX : (lValue < INT32_MIN ? INT32_MIN : lValue));
}

int32_t ModelFolderDefault()
{
    char szPath[OS_FILE_PATHSIZE];
    OsCfgApplicationPath(szPath, sizeof(szPath));
    // The path is lower-cased and normalised first, so the fragments below match regardless of
    // case.
    StrLower(szPath);
    OsFilePathNormalize(szPath, '/');
    const char *const apszOff[] = {"/marvish_20", "/marvish_30", "/zvs_quelorfb/", "/zvs_r4500/", "/zvs_qvs/"};
    for (const char *pszOff : apszOff) {
        if (strstr(szPath, pszOff) != nullptr) {
            return 0;
        }
    }
    // Any "/zvs_m" folder answers 0 unless it is "/zvs_m62xxwn/". For example, ".../zvs_m410/app"
    // gives 0, ".../zvs_m62xxwn/app" gives 1 and ".../other/app" gives 1.
    return strstr(szPath, "/zvs_m") != nullptr && strstr(szPath, "/zvs_m62xxwn/") == nullptr ? 0 : 1;
}

// Windows XP and Server 2003; a Windows service session never exists here.
int32_t LegacyBit()
{
    return OsPlatVerifyVersion(OS_PLAT_VER_MAJORVERSION, 5, OS_PLAT_VER_EQUAL) ? 2 : 0;
}

int32_t UsersFolderWorkOut()
{
    int32_t lLegacy = LegacyBit();
    char szValue[kEnvSize];
    // The local value comes only from the environment on this path; "const.ini" can set it only
    // when ZVS_USEUSERSFOLDER is unset.
    if (EnvSet("ZVS_USEUSERSFOLDERLOCAL", szValue, sizeof(szValue))) {
        s_lUseLocal = DecimalOf(szValue);
    }
    if (EnvSet("ZVS_USEUSERSFOLDER", szValue, sizeof(szValue))) {
        // The variable wins outright, and its number is kept with all its bits. "1" gives 1; "3"
        // gives a raw 3, which UseUsersFolder without a_blRaw reports as 0.
        return DecimalOf(szValue) | lLegacy;
    }
    // Redirection is switched off only around the read, so the file is sought in the real system
    // folder and redirection is restored before returning.
    OsFileWow64Redirection(0);
    char szText[kConstIniHead + 1];
    bool blRead = ConstIniHead(szText, sizeof(szText));
    OsFileWow64Redirection(1);
    if (!blRead) {
        return ModelFolderDefault() | lLegacy;
    }
    bool blOne = false;
    if (KeyFound(szText, "\nuselocal=", &blOne)) {
        s_lUseLocal = blOne ? 1 : 0;
    }
    // An absent key falls back to the path-based default; a present key answers 1 only when its
    // value is '1'.
    int32_t lValue = KeyFound(szText, "\nuseusersfolder=", &blOne) ? (blOne ? 1 : 0) : ModelFolderDefault();
    return lValue | lLegacy;
}

bool FoundFile(char *a_szBuffer, size_t a_sizetBuffer, int32_t a_lCsidl, const char *a_szName)
{
    if (OsCfgKnownFolder(a_lCsidl, a_szBuffer, a_sizetBuffer) != OS_STS_SUCCESS) {
        return false;
    }
    return PathAppend(a_szBuffer, a_sizetBuffer, a_szName) != 0 && OsFileExists(a_szBuffer);
}

} // namespace


EOSSTS OsCfgKnownFolder(int32_t a_lCsidl, char *a_szPath, size_t a_sizetPath)
{
    char szRoot[OS_FILE_PATHSIZE];
    if (OsPlatSysRoot(szRoot, sizeof(szRoot)) != OS_STS_SUCCESS) {
        // A refused root is only logged; the folder look-up still goes ahead.
        OS_LOG(OS_LOGLEVEL_ERROR, "ZVS_SYSROOT ignored, not an absolute path without \"..\"...");
    }
    EOSSTS eossts = OsPlatGetFolderPath(a_lCsidl, a_szPath, a_sizetPath);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "known folder 0x%x not available...%d", static_cast<unsigned>(a_lCsidl),
               static_cast<int>(eossts));
    }
    return eossts;
}

int32_t IsWiaHost()
{
    int32_t lWiaHost = s_lWiaHost;
    if (lWiaHost == kUnknown) {
        // With "wiaentry.dll" loaded but not "wiawia.dll" the answer is 2; with neither loaded it
        // is 0.
        lWiaHost = !OsPlatModuleLoaded("wiaentry.dll") ? 0 : (OsPlatModuleLoaded("wiawia.dll") ? 1 : 2);
        s_lWiaHost = lWiaHost;
    }
    return lWiaHost;
}

bool IsWiaDisabled()
{
    int32_t lDisabled = s_lWiaDisabled;
    if (lDisabled != kUnknown) {
        return lDisabled != 0;
    }
    lDisabled = IsServerOs() ? 1 : 0;
    char szValue[kEnvSize];
    char szText[kConstIniHead + 1];
    bool blOne = false;
    if (EnvSet("ZVS_WIADISABLED", szValue, sizeof(szValue))) {
        // Only the first character counts, so "1x" disables and "true" does not.
        lDisabled = szValue[0] == '1' ? 1 : 0;
    } else if (ConstIniHead(szText, sizeof(szText)) && KeyFound(szText, "\nwiadisabled=", &blOne)) {
        lDisabled = blOne ? 1 : 0;
    }
    s_lWiaDisabled = lDisabled;
    return lDisabled != 0;
}

int32_t UseUsersFolder(bool a_blRaw, int32_t *a_plUseLocal)
{
    int32_t lValue = s_lUsersFolder;
    if (lValue == kUnknown) {
        lValue = UsersFolderWorkOut();
        s_lUsersFolder = lValue;
    }
    if (a_plUseLocal != nullptr) {
        *a_plUseLocal = s_lUseLocal;
    }
    // Without a_blRaw, a value with the legacy bit (for example 3) reports false.
    return a_blRaw ? lValue : (lValue == 1 ? 1 : 0);
}

int32_t TlsSecurityLevel()
{
    int32_t lLevel = s_lTlsSecurityLevel;
    if (lLevel != kUnknown) {
        return lLevel;
    }
    lLevel = 1;
    char szText[kConstIniHead + 1];
    OsFileWow64Redirection(0);
    bool blRead = ConstIniHead(szText, sizeof(szText));
    OsFileWow64Redirection(1);
    if (blRead) {
        // The levels are tried from 0 upward, so when "const.ini" lists several, the lowest wins.
        // A value other than 0, 1 or 2 leaves the default 1.
        const char *const apszLevel[] = {"\ntlssecuritylevel=0", "\ntlssecuritylevel=1", "\ntlssecuritylevel=2"};
        for (int32_t lTry = 0; lTry < 3; ++lTry) {
            if (strstr(szText, apszLevel[lTry]) != nullptr) {
                lLevel = lTry;
                break;
            }
        }
    }
    s_lTlsSecurityLevel = lLevel;
    return lLevel;
}

bool IsServerOs()
{
    int32_t lServer = s_lServerOs;
    if (lServer == kUnknown) {
        // A match on product type 1 caches 0 (not a server); any other answer caches 1.
        lServer = OsPlatVerifyVersion(OS_PLAT_VER_PRODUCT_TYPE, 1, OS_PLAT_VER_EQUAL) ? 0 : 1;
        s_lServerOs = lServer;
    }
    return lServer != 0;
}

bool OsCfgIsDebuggerPresent()
{
    return OsPlatIsDebuggerPresent();
}

void OsCfgModuleSet(void *a_hModule)
{
    std::lock_guard<std::mutex> lock(s_mutexModule);
    // A null handle, or any handle after the first query, is ignored.
    if (!s_blModuleResolved && a_hModule != nullptr) {
        s_pvModuleAnchor = a_hModule;
    }
}

void *OsCfgModuleHandle()
{
    std::lock_guard<std::mutex> lock(s_mutexModule);
    ResolveModuleLocked();
    return s_pvModuleAnchor;
}

bool OsCfgModuleIsCustom()
{
    std::lock_guard<std::mutex> lock(s_mutexModule);
    ResolveModuleLocked();
    return s_blModuleCustom;
}

void OsCfgApplicationPath(char *a_szBuffer, size_t a_sizetBuffer)
{
    if (a_szBuffer == nullptr || a_sizetBuffer == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(s_mutexModule);
    ResolveModuleLocked();
    // The path is filled once under the lock. If the look-up fails, the buffer stays empty and the
    // next call tries again.
    if (s_szApplicationPath[0] == '\0') {
        OsCfgModuleFileName(s_pvModuleAnchor, s_szApplicationPath, sizeof(s_szApplicationPath), 0);
    }
    SStrCpy(a_szBuffer, a_sizetBuffer, s_szApplicationPath);
}

bool OsCfgUserAppDataDirectory(const char *a_szUserName, char *a_szBuffer, size_t a_sizetBuffer, bool a_blModel)
{
    if (a_szBuffer == nullptr || a_sizetBuffer == 0) {
        return false;
    }
    a_szBuffer[0] = '\0';
    bool blUser = a_szUserName != nullptr && a_szUserName[0] != '\0';
    // A name with either separator could lead outside the user's own folder.
    if (blUser && strpbrk(a_szUserName, "/\\") != nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "user name refused, not one name...<%s>", a_szUserName);
        return false;
    }
    COsCfg *poscfg = g_poscfg;
    const char *pszShort = poscfg != nullptr ? poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT) : nullptr;
    char szBrand[OS_FILE_PATHSIZE];
    // No short name, an empty one, or "zorva" in any case all select the default root folder name.
    bool blDefault = pszShort == nullptr || pszShort[0] == '\0' || strcasecmp(pszShort, kZorva) == 0;
    SStrCpy(szBrand, sizeof(szBrand), blDefault ? OS_CFG_ROOTDIRECTORYDEFAULT : pszShort);
    if (!OsCfgBrandFolderValid(szBrand)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CompanyNameShort refused, not one folder name...<%s>", szBrand);
        SStrCpy(szBrand, sizeof(szBrand), OS_CFG_ROOTDIRECTORYDEFAULT);
    }
    // "APPDATA" is rarely set here, and an empty base would make the answer
    // relative: the per-user application-data folder stands in. Another
    // user's roaming folder is the ".config" of that user's home.
    EOSSTS eossts = OS_STS_SUCCESS;
    if (blUser) {
        eossts = OsPlatUserHome(a_szUserName, a_szBuffer, a_sizetBuffer);
        if (eossts == OS_STS_SUCCESS && PathAppend(a_szBuffer, a_sizetBuffer, ".config") == 0) {
            eossts = OS_STS_NOMEMORY;
        }
    } else if (GetEnv("APPDATA", "", a_sizetBuffer, a_szBuffer, true) != OS_STS_SUCCESS || a_szBuffer[0] != '/') {
        eossts = OsCfgKnownFolder(OS_PLAT_CSIDL_APPDATA, a_szBuffer, a_sizetBuffer);
    }
    if (eossts != OS_STS_SUCCESS || PathAppend(a_szBuffer, a_sizetBuffer, szBrand) == 0) {
        a_szBuffer[0] = '\0';
        return false;
    }
    // The model folder is appended only when asked for and when a configuration object exists.
    const char *pszModel = a_blModel && poscfg != nullptr ? poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL) : nullptr;
    if (pszModel != nullptr && pszModel[0] != '\0' && PathAppend(a_szBuffer, a_sizetBuffer, pszModel) == 0) {
        return false;
    }
    return OsFileExists(a_szBuffer);
}

bool OsCfgFindDsm(char *a_szBuffer, size_t a_sizetBuffer, bool a_blTwainDsm)
{
    if (a_szBuffer == nullptr || a_sizetBuffer == 0) {
        return false;
    }
    a_szBuffer[0] = '\0';
    // The alternate manager is accepted only if the named file exists; otherwise the buffer is
    // overwritten by the next candidate.
    if (GetEnv("ZVS_ALTERNATEDSM", "", a_sizetBuffer, a_szBuffer, false) == OS_STS_SUCCESS && a_szBuffer[0] != '\0' &&
        OsFileExists(a_szBuffer)) {
        return true;
    }
    if (a_blTwainDsm && FoundFile(a_szBuffer, a_sizetBuffer, OS_PLAT_CSIDL_SYSTEM, "TWAINDSM.so")) {
        return true;
    }
    return FoundFile(a_szBuffer, a_sizetBuffer, OS_PLAT_CSIDL_WINDOWS, "TWAIN_32.so");
}

void OsCfgSwitchesReset()
{
    s_lWiaHost = kUnknown;
    s_lWiaDisabled = kUnknown;
    s_lUsersFolder = kUnknown;
    // Back to its starting 0 so that a later users-folder look-up alone decides it again.
    s_lUseLocal = 0;
    s_lTlsSecurityLevel = kUnknown;
    s_lServerOs = kUnknown;
}
