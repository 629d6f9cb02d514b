/*
 * Keeps the services' arguments document, a small XML text built from the configuration and log
 * settings and passed on through environment variables: one named for the process and thread, one
 * shared, and a UTF-8 copy of the shared one. OsServicesInterfaceOpen prepares it from an
 * interfaceopen task. It drops or keeps an inherited document, picks the caller's folders and log
 * level, then calls OsServicesArgumentsPublish, which either builds the text with BuildDocument or
 * adopts a given one and applies its log settings to the configuration and log singletons.
 * OsServicesArgumentsSet writes the variables under a spin lock that stays taken until the
 * matching call with zero, and OsServicesArgumentsGet reads them back, the thread's variable
 * first. The module's buffers keep the state between calls, and OsServicesArgumentsReset empties
 * them.
 */
#include "os_cosservicesargs.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "os_coscfg.h"
#include "os_coscfgbrand.h"
#include "os_coscfgimpl.h"
#include "os_cosenv.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costime.h"
#include "os_cosxmltext.h"
#include "threadinfo.h"

// Caller name chosen by OsServicesInterfaceOpen; every built document carries it as
// callersuniquename.
char s_szuniquename[OS_SERVICES_NAMESIZE];
char s_szcallersuniquename[OS_SERVICES_NAMESIZE];
// Root used by BuildDocument when there is neither a configuration nor a given root path; in this
// file only OsServicesArgumentsReset writes it.
char s_szrootpath[OS_SERVICES_PATHSIZE];
// The current arguments document; it is also scratch for environment reads, so DropInherited and
// IsDisabled overwrite its text.
char s_szosservicesarguments[OS_SERVICES_ARGUMENTSSIZE];
// Non-zero once OsServicesInterfaceOpen has published; only then does OsServicesArgumentsClear
// remove the shared variables as well as the thread's own.
uint8_t s_blargumentsowner;
// 1 when the last ConstIniDebug found no readable const.ini, 0 when it opened one.
uint8_t s_blconstinimissing;

// Default built-in document. It contains SZ_NOINHERIT verbatim, so OsServicesArgumentsPublish
// returns at once while this text is in force.
const char g_szosservicesbuiltin[] = "<arguments>\n"
                                     "\t<uniquename>flashtender</uniquename>\n"
                                     "\t<entity>application</entity>\n"
                                     "\t<loglevel>0</loglevel>\n"
                                     "\t<inherit>false</inherit>\n"
                                     "\t<version>\n"
                                     "\t\t<major>3</major>\n"
                                     "\t\t<minor>0</minor>\n"
                                     "\t\t<patch>0</patch>\n"
                                     "\t\t<build>0</build>\n"
                                     "\t\t<year>2018</year>\n"
                                     "\t\t<month>5</month>\n"
                                     "\t\t<day>18</day>\n"
                                     "\t</version></arguments>";

namespace {

// Shared variable; the per-thread variable's name is this one followed by the process and thread
// ids.
constexpr char SZ_VARIABLE[] = "ZVS_OSSERVICESARGUMENTS";
constexpr char SZ_VARIABLEUNICODE[] = "ZVS_OSSERVICESARGUMENTSUNICODE";
// A value starting with '1' makes the next read or interface open remove every arguments variable.
constexpr char SZ_VARIABLEDISABLED[] = "ZVS_OSSERVICESARGUMENTSDISABLED";
// Matched byte for byte, so any whitespace inside the element keeps it from matching.
constexpr char SZ_NOINHERIT[] = "<inherit>false</inherit>";
constexpr char SZ_CALLERDEFAULT[] = "vaza";
// Size of the "<name>" and "</name>" buffers in OsServicesElement.
constexpr size_t SIZET_TAG = 80;
// Only this many bytes from the start of const.ini are searched for "debug=".
constexpr size_t SIZET_CONSTINIHEAD = 127;
// Twenty digits of the formatted UTC time plus the terminator.
constexpr size_t SIZET_TIME20 = 21;

// SZ_DOCUMENT plus a logmodel element; the printf arguments in BuildDocument follow this order
// exactly.
constexpr char SZ_DOCUMENTMODEL[] =
    "<arguments>\n\t<rootpath><![CDATA[%s]]></rootpath>\n\t<legacyrootpath><![CDATA[%s]]></legacyrootpath>\n"
    "\t<userrootpath><![CDATA[%s]]></userrootpath>\n\t<logpath><![CDATA[%s]]></logpath>\n"
    "\t<logmodel>%s</logmodel>\n\t<loglevel>%d</loglevel>\n\t<callersuniquename>%s</callersuniquename>\n"
    "\t<frominterfaceopen>%s</frominterfaceopen>\n\t<forcesetaccess>%s</forcesetaccess>\n"
    "\t<app><![CDATA[%s]]></app>\n</arguments>";
constexpr char SZ_DOCUMENT[] =
    "<arguments>\n\t<rootpath><![CDATA[%s]]></rootpath>\n\t<legacyrootpath><![CDATA[%s]]></legacyrootpath>\n"
    "\t<userrootpath><![CDATA[%s]]></userrootpath>\n\t<logpath><![CDATA[%s]]></logpath>\n"
    "\t<loglevel>%d</loglevel>\n\t<callersuniquename>%s</callersuniquename>\n"
    "\t<frominterfaceopen>%s</frominterfaceopen>\n\t<forcesetaccess>%s</forcesetaccess>\n"
    "\t<app><![CDATA[%s]]></app>\n</arguments>";

// Spin lock word for OsServicesArgumentsSet: taken by a non-zero argument, released by zero.
uint32_t s_u32argumentslock;
// Replacement built-in text; null means g_szosservicesbuiltin. The pointer is kept, not copied.
const char *s_pszbuiltin;
// The log folder handed to the configuration: its table keeps pointers.
char s_szlogdirectory[OS_SERVICES_PATHSIZE];

const char *TrueFalse(uint8_t a_bl)
{
    return a_bl != 0 ? "true" : "false";
}

// What a "%s" of a null text printed where the document was first written.
const char *NullText(const char *a_sz)
{
    return a_sz != nullptr ? a_sz : "(null)";
}

bool IsGiven(const char *a_sz)
{
    return a_sz != nullptr && a_sz[0] != '\0';
}

// Both tags anywhere in the text, in either order; this is the only test that an environment value
// is a document.
bool IsDocument(const char *a_szText)
{
    return strstr(a_szText, "<arguments>") != nullptr && strstr(a_szText, "</arguments>") != nullptr;
}

// Reads leading decimal digits only, with no error check: "3x" gives 3, while "" or "on" gives 0.
int32_t DecimalOf(const char *a_szText)
{
    return static_cast<int32_t>(strtol(a_szText, nullptr, 10));
}

// Removes the switch, this thread's variable and both shared ones, whether or not this process set
// them.
void RemoveAll()
{
    char szThread[OS_SERVICES_NAMESIZE];
    OsServicesThreadVariable(szThread, sizeof(szThread));
    SetEnv(SZ_VARIABLEDISABLED, nullptr);
    SetEnv(szThread, nullptr);
    SetEnv(SZ_VARIABLE, nullptr);
    SetEnv(SZ_VARIABLEUNICODE, nullptr);
}

// Reads the switch into the caller's buffer, which serves as scratch.
bool IsDisabled(char *a_szScratch, size_t a_sizetScratch)
{
    // Only the first character counts, so "10" also disables.
    return GetEnv(SZ_VARIABLEDISABLED, nullptr, a_sizetScratch, a_szScratch, false) == OS_STS_SUCCESS &&
           a_szScratch[0] == '1';
}

// The configuration's LogDirectory becomes a copy of the path.
void StoreLogDirectory(const char *a_szLogPath)
{
    // Equal text leaves both the copy and the entry untouched.
    if (strcmp(OsCfgText(OS_CFGTAG_LOGDIRECTORY), a_szLogPath) == 0) {
        return;
    }
    // Callers pass stack buffers (InterfaceOpen's log folder, PublishGiven's szValue), so this
    // static copy keeps the entry's pointer valid after they return.
    SStrCpy(s_szlogdirectory, sizeof(s_szlogdirectory), a_szLogPath);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, s_szlogdirectory);
}

void BuildDocument(const char *a_szLogPath, const char *a_szLogModel, const char *a_szLogLevel,
                   const char *a_szRootPath, uint8_t a_blFromInterfaceOpen, uint8_t a_blForceSetAccess)
{
    // The live log's debug setting wins over the level text; with neither, the level is 0.
    int32_t lLevel = 0;
    if (g_poslog != nullptr) {
        lLevel = static_cast<int32_t>(g_poslog->IsDebug());
    } else if (a_szLogLevel != nullptr) {
        lLevel = DecimalOf(a_szLogLevel);
    }
    const char *pszFrom = TrueFalse(a_blFromInterfaceOpen);
    const char *pszForce = TrueFalse(a_blForceSetAccess);
    bool blModel = IsGiven(a_szLogModel);
    // With a configuration, all paths and the application come from it, and the path arguments are
    // not used.
    if (g_poscfg != nullptr) {
        const char *pszRoot = OsCfgText(OS_CFGTAG_ROOTPATH);
        const char *pszLegacy = OsCfgText(OS_CFGTAG_ROOTPATHLEGACY);
        const char *pszUser = OsCfgText(OS_CFGTAG_ROOTPATHUSER);
        const char *pszLog = OsCfgText(OS_CFGTAG_LOGDIRECTORY);
        const char *pszApp = OsCfgText(OS_CFGTAG_APPLICATION);
        if (blModel) {
            SStrPrintf(s_szosservicesarguments, sizeof(s_szosservicesarguments), SZ_DOCUMENTMODEL, pszRoot,
                       pszLegacy, pszUser, pszLog, OsCfgText(OS_CFGTAG_MODELDIRECTORY), lLevel, s_szuniquename, pszFrom,
                       pszForce, pszApp);
        } else {
            SStrPrintf(s_szosservicesarguments, sizeof(s_szosservicesarguments), SZ_DOCUMENT, pszRoot, pszLegacy,
                       pszUser, pszLog, lLevel, s_szuniquename, pszFrom, pszForce, pszApp);
        }
        return;
    }
    // Without a configuration, one root stands for all three root entries; a null root falls back
    // to s_szrootpath.
    const char *pszRoots = a_szRootPath != nullptr ? a_szRootPath : s_szrootpath;
    if (blModel) {
        SStrPrintf(s_szosservicesarguments, sizeof(s_szosservicesarguments), SZ_DOCUMENTMODEL, pszRoots, pszRoots,
                   pszRoots, NullText(a_szLogPath), a_szLogModel, lLevel, s_szuniquename, pszFrom, pszForce, "");
    } else {
        // Here rootpath itself takes NullText of the argument, so a null root prints "(null)"
        // while the legacy and user entries use s_szrootpath; app marks the missing configuration.
        SStrPrintf(s_szosservicesarguments, sizeof(s_szosservicesarguments), SZ_DOCUMENT, NullText(a_szRootPath),
                   pszRoots, pszRoots, NullText(a_szLogPath), lLevel, s_szuniquename, pszFrom, pszForce,
                   "(null oscfg)");
    }
}

void PublishNew(const char *a_szLogPath, const char *a_szLogModel, const char *a_szLogLevel, const char *a_szRootPath,
                uint8_t a_blFromInterfaceOpen, uint8_t a_blForceSetAccess)
{
    // Settings go into the singletons first, so BuildDocument reads them back from the
    // configuration and the log.
    if (g_poscfg != nullptr) {
        if (a_szLogPath != nullptr) {
            StoreLogDirectory(a_szLogPath);
        }
        if (IsGiven(a_szLogModel)) {
            g_poscfg->SetModelDirectory(a_szLogModel);
        }
    }
    if (a_szLogLevel != nullptr && g_poslog != nullptr) {
        g_poslog->SetDebug(static_cast<uint32_t>(DecimalOf(a_szLogLevel)));
    }
    BuildDocument(a_szLogPath, a_szLogModel, a_szLogLevel, a_szRootPath, a_blFromInterfaceOpen, a_blForceSetAccess);
}

void PublishGiven(const char *a_szLogPath, const char *a_szLogModel, const char *a_szLogLevel,
                  const char *a_szArguments)
{
    // A call passing the module's own buffer skips the copy, which would overlap itself.
    if (a_szArguments != s_szosservicesarguments) {
        SStrCpy(s_szosservicesarguments, sizeof(s_szosservicesarguments), a_szArguments);
    }
    // An empty given text publishes nothing and applies no settings.
    if (s_szosservicesarguments[0] == '\0') {
        return;
    }
    char szValue[OS_SERVICES_PATHSIZE];
    OsServicesElementPath(s_szosservicesarguments, "logfile", szValue, sizeof(szValue));
    // The pointer arguments act only as switches here: a non-null one lets the matching element of
    // the document be applied, and its own text is not read.
    if (a_szLogPath != nullptr && g_poscfg != nullptr && szValue[0] != '\0') {
        StoreLogDirectory(szValue);
    }
    OsServicesElementPath(s_szosservicesarguments, "logmodel", szValue, sizeof(szValue));
    if (a_szLogModel != nullptr && g_poscfg != nullptr && szValue[0] != '\0') {
        g_poscfg->SetModelDirectory(szValue);
    }
    OsServicesElementPath(s_szosservicesarguments, "loglevel", szValue, sizeof(szValue));
    if (a_szLogLevel != nullptr && g_poslog != nullptr && szValue[0] != '\0') {
        g_poslog->SetDebug(static_cast<uint32_t>(DecimalOf(szValue)));
    }
}

// ---- interface open ----

int32_t TaskLevel(const char *a_szTask)
{
    char szLogging[OS_SERVICES_NAMESIZE];
    char szLevel[OS_SERVICES_NAMESIZE];
    OsServicesElement(a_szTask, "logging", szLogging, sizeof(szLogging));
    OsServicesElement(a_szTask, "logginglevel", szLevel, sizeof(szLevel));
    // "off" wins over any level. logging "off" with logginglevel 3 gives 0, logging "on" with no
    // level gives 1, and a level without "off" gives that level.
    if (strcmp(szLogging, "off") == 0) {
        return 0;
    }
    if (szLevel[0] != '\0') {
        return DecimalOf(szLevel);
    }
    return strcmp(szLogging, "on") == 0 ? 1 : 0;
}

// A non-zero "debug=" in the first bytes of the component's "const.ini";
// s_blconstinimissing tells whether the file is there.
int32_t ConstIniDebug(const char *a_szFolder)
{
    // Counted as missing until the file opens, so a path that does not fit also counts as missing.
    s_blconstinimissing = 1;
    char szPath[OS_SERVICES_PATHSIZE];
    SStrCpy(szPath, sizeof(szPath), a_szFolder);
    if (PathAppend(szPath, sizeof(szPath), "const.ini") == 0) {
        return 0;
    }
    COsFile osfile;
    if (osfile.Open(szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) != OS_STS_SUCCESS) {
        return 0;
    }
    s_blconstinimissing = 0;
    char szHead[SIZET_CONSTINIHEAD + 1] = {};
    uint32_t u32Read = 0;
    // At most 127 bytes are asked for, so as long as Read reports no more, the terminator lands
    // inside the 128-byte buffer.
    osfile.Read(szHead, SIZET_CONSTINIHEAD, &u32Read);
    szHead[u32Read] = '\0';
    // Lower-casing lets "Debug=" and "DEBUG=" match; "Debug=2" yields 2.
    StrLower(szHead);
    const char *pszDebug = strstr(szHead, "debug=");
    return pszDebug != nullptr ? DecimalOf(pszDebug + strlen("debug=")) : 0;
}

// The caller's component folder below the data root, created when missing,
// and its log folder "log." with the 20-digit UTC time.
bool ComponentFolders(const char *a_szCaller, char *a_szFolder, char *a_szLogFolder, char *a_szModel,
                      char *a_szRoot)
{
    char szParent[OS_SERVICES_NAMESIZE];
    // true loads the brand before the directories are set.
    if (OsServicesFolderQuery(a_szCaller, true, a_szFolder, OS_SERVICES_PATHSIZE, a_szModel, OS_SERVICES_PATHSIZE,
                              szParent, sizeof(szParent), a_szRoot, OS_SERVICES_PATHSIZE) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SetDirectories failed...");
        return false;
    }
    // This parent name, in any case, is replaced by the default root directory name.
    if (strcasecmp(szParent, "zorva") == 0) {
        SStrCpy(szParent, sizeof(szParent), OS_CFG_ROOTDIRECTORYDEFAULT);
    }
    OsTimeRecord timerecord;
    uint64_t u64Microseconds = 0;
    char szTime[SIZET_TIME20];
    OsTimeSystem(&timerecord, &u64Microseconds);
    OsTimeFormatUs(&timerecord, u64Microseconds, szTime, sizeof(szTime));
    // The folder becomes folder, parent, model, caller in turn; the parent is skipped when the
    // folder text already contains it anywhere, and any append that does not fit fails the whole
    // step.
    if ((strstr(a_szFolder, szParent) == nullptr &&
         PathAppend(a_szFolder, OS_SERVICES_PATHSIZE, szParent) == 0) ||
        PathAppend(a_szFolder, OS_SERVICES_PATHSIZE, a_szModel) == 0 ||
        PathAppend(a_szFolder, OS_SERVICES_PATHSIZE, a_szCaller) == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "component folder too long...");
        return false;
    }
    // The result is not checked.
    OsFileCreateDirectory(a_szFolder, nullptr);
    // "log." plus 20 digits and the terminator is 25 bytes, within the 29 here.
    char szLogName[SIZET_TIME20 + 8];
    SStrPrintf(szLogName, sizeof(szLogName), "log.%s", szTime);
    SStrCpy(a_szLogFolder, OS_SERVICES_PATHSIZE, a_szFolder);
    return PathAppend(a_szLogFolder, OS_SERVICES_PATHSIZE, szLogName) != 0;
}

// Steps 2 to 4: an inherited document stays in force unless the task says
// "inherit" "false". True when the preparation goes on.
bool DropInherited(const char *a_szTask, uint8_t a_blForce)
{
    // IsDisabled reads into the document buffer, which is emptied right after anyway.
    if (IsDisabled(s_szosservicesarguments, sizeof(s_szosservicesarguments)) || a_blForce != 0) {
        RemoveAll();
    }
    s_szosservicesarguments[0] = '\0';
    // Only the shared variable counts as inherited here, not the per-thread one.
    if (GetEnv(SZ_VARIABLE, nullptr, sizeof(s_szosservicesarguments), s_szosservicesarguments, false) !=
            OS_STS_SUCCESS ||
        !IsDocument(s_szosservicesarguments)) {
        s_szosservicesarguments[0] = '\0';
        return true;
    }
    char szInherit[OS_SERVICES_NAMESIZE];
    OsServicesElement(a_szTask, "inherit", szInherit, sizeof(szInherit));
    // Case is ignored, and an absent inherit element also keeps the inherited document, since ""
    // differs from "false".
    if (strcasecmp(szInherit, "false") != 0) {
        return false;
    }
    // Removes this thread's variable, and the shared ones only if an earlier interface open made
    // this process their owner; the buffer keeps the inherited text until the new document is
    // built.
    OsServicesArgumentsClear();
    return true;
}

} // namespace

EOSSTS OsServicesFolderQuery(const char *a_szUniqueName, bool a_blBrand, char *a_szPath, size_t a_sizetPath,
                             char *a_szModel, size_t a_sizetModel, char *a_szParent, size_t a_sizetParent,
                             char *a_szRoot, size_t a_sizetRoot)
{
    // A throwaway configuration of utility kind for the given name, used only to work out
    // directories.
    COsCfgImpl oscfgimpl(a_szUniqueName, OS_CFGENTITY_UTILITY);
    if (oscfgimpl.m_poscfgblock == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "allocation failed...");
        return OS_STS_FAIL;
    }
    if (a_blBrand) {
        oscfgimpl.LoadBrand();
    }
    return oscfgimpl.SetDirectories(a_szPath, a_sizetPath, a_szModel, a_sizetModel, a_szParent, a_sizetParent,
                                    a_szRoot, a_sizetRoot);
}

// Empties the module's buffers and flags; the built-in override and the lock word are left as they
// are.
void OsServicesArgumentsReset()
{
    s_szuniquename[0] = '\0';
    s_szcallersuniquename[0] = '\0';
    s_szrootpath[0] = '\0';
    s_szosservicesarguments[0] = '\0';
    s_szlogdirectory[0] = '\0';
    s_blargumentsowner = 0;
    s_blconstinimissing = 0;
}

const char *OsServicesBuiltInArguments()
{
    return s_pszbuiltin != nullptr ? s_pszbuiltin : g_szosservicesbuiltin;
}

// Null restores the default; any other text must outlive every later use.
void OsServicesSetBuiltInArguments(const char *a_szArguments)
{
    s_pszbuiltin = a_szArguments;
}

void OsServicesElement(const char *a_szDocument, const char *a_szName, char *a_szValue, size_t a_sizetValue)
{
    // The value is empty on every early return and when the element is absent.
    a_szValue[0] = '\0';
    char szBegin[SIZET_TAG];
    char szEnd[SIZET_TAG];
    // A formatting failure leaves the value empty.
    if (a_szDocument == nullptr || SStrPrintf(szBegin, sizeof(szBegin), "<%s>", a_szName) < 0 ||
        SStrPrintf(szEnd, sizeof(szEnd), "</%s>", a_szName) < 0) {
        return;
    }
    OsXmlGetTagValue(a_szDocument, szBegin, szEnd, a_szValue, a_sizetValue, true);
}

void OsServicesElementPath(const char *a_szDocument, const char *a_szName, char *a_szValue, size_t a_sizetValue)
{
    OsServicesElement(a_szDocument, a_szName, a_szValue, a_sizetValue);
    // A shorter text would lose more than it has.
    size_t sizetValue = strlen(a_szValue);
    // Strips a _T("...") wrapper by dropping four leading and two trailing characters: _T("ab"),
    // eight characters, becomes ab.
    if (sizetValue >= 6 && strncmp(a_szValue, "_T(\"", 4) == 0) {
        memmove(a_szValue, a_szValue + 4, sizetValue - 6);
        a_szValue[sizetValue - 6] = '\0';
    }
    // "0" and "NULL" in any case count as no value.
    if (strcmp(a_szValue, "0") == 0 || strcasecmp(a_szValue, "NULL") == 0) {
        a_szValue[0] = '\0';
    }
}

void OsServicesThreadVariable(char *a_szName, size_t a_sizetName)
{
    // For example, process 0x1a2b and thread 0x3c give ZVS_OSSERVICESARGUMENTS_1a2b_3c.
    SStrPrintf(a_szName, a_sizetName, "%s_%llx_%llx", SZ_VARIABLE,
               static_cast<unsigned long long>(OsPlatGetCurrentProcessId()),
               static_cast<unsigned long long>(OsPlatGetCurrentThreadId()));
}

void OsServicesArgumentsPublish(const char *a_szLogPath, const char *a_szLogModel, const char *a_szLogLevel,
                                const char *a_szArguments, const char *a_szRootPath, uint8_t a_blFromInterfaceOpen,
                                uint8_t a_blForceSetAccess)
{
    // Returns before anything is applied, so neither the singletons nor the document change.
    if (strstr(OsServicesBuiltInArguments(), SZ_NOINHERIT) != nullptr) {
        return;
    }
    // Null arguments build a fresh document from the paths; otherwise the given text is adopted.
    if (a_szArguments == nullptr) {
        PublishNew(a_szLogPath, a_szLogModel, a_szLogLevel, a_szRootPath, a_blFromInterfaceOpen, a_blForceSetAccess);
        return;
    }
    PublishGiven(a_szLogPath, a_szLogModel, a_szLogLevel, a_szArguments);
}

void OsServicesArgumentsSet(uint8_t a_blPublish)
{
    // Zero only releases the lock. The lock stays held after the variables are written, so each
    // non-zero call must be followed by one with zero.
    if (a_blPublish == 0) {
        OsSyncSpinUnlock(&s_u32argumentslock);
        return;
    }
    OsSyncSpinLock(&s_u32argumentslock);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "ZVS_OSSERVICESARGUMENTS set...<%s>", s_szosservicesarguments);
    char szThread[OS_SERVICES_NAMESIZE];
    OsServicesThreadVariable(szThread, sizeof(szThread));
    // The thread's own variable, the shared one and the UTF-8 copy all receive the same text.
    SetEnv(szThread, s_szosservicesarguments);
    SetEnv(SZ_VARIABLE, s_szosservicesarguments);
    SetEnvUtf8(SZ_VARIABLEUNICODE, s_szosservicesarguments);
}

void OsServicesArgumentsGet(char *a_szBuffer, size_t a_sizetBuffer)
{
    // With no buffer, the module's own document buffer is the target.
    if (a_szBuffer == nullptr || a_sizetBuffer == 0) {
        a_szBuffer = s_szosservicesarguments;
        a_sizetBuffer = sizeof(s_szosservicesarguments);
    }
    // Under two bytes there is no room for a document, so the value is emptied.
    if (a_sizetBuffer < 2) {
        a_szBuffer[0] = '\0';
        return;
    }
    if (IsDisabled(a_szBuffer, a_sizetBuffer)) {
        RemoveAll();
    }
    char szThread[OS_SERVICES_NAMESIZE];
    OsServicesThreadVariable(szThread, sizeof(szThread));
    const char *const apszNames[] = {szThread, SZ_VARIABLE, SZ_VARIABLEUNICODE};
    for (size_t sizetName = 0; sizetName < 3; ++sizetName) {
        // The thread's variable is tried first, then the shared one, then the Unicode one; the
        // last GetEnv argument is true only for the Unicode variable.
        if (GetEnv(apszNames[sizetName], nullptr, a_sizetBuffer, a_szBuffer, sizetName == 2) != OS_STS_SUCCESS) {
            a_szBuffer[0] = '\0';
        }
        // Terminates a value cut off at the buffer's end.
        a_szBuffer[a_sizetBuffer - 1] = '\0';
        // The first value holding both tags wins; otherwise the next name is tried.
        if (IsDocument(a_szBuffer)) {
            return;
        }
    }
    a_szBuffer[0] = '\0';
}

void OsServicesArgumentsClear()
{
    char szThread[OS_SERVICES_NAMESIZE];
    OsServicesThreadVariable(szThread, sizeof(szThread));
    SetEnv(szThread, nullptr);
    // Without ownership, the shared variables are left in place.
    if (s_blargumentsowner != 0) {
        SetEnv(SZ_VARIABLE, nullptr);
        SetEnv(SZ_VARIABLEUNICODE, nullptr);
    }
}

void OsServicesInterfaceOpen(const char *a_szTask, uint8_t a_blForce)
{
    // Any text that is not an interfaceopen task is logged and ignored.
    if (a_szTask == nullptr || strstr(a_szTask, "<interfaceopen>") == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "not an interfaceopen task...");
        return;
    }
    // False means an inherited document stays in force and nothing else is done.
    if (!DropInherited(a_szTask, a_blForce)) {
        return;
    }
    char szCaller[OS_SERVICES_NAMESIZE];
    OsServicesElement(a_szTask, "callername", szCaller, sizeof(szCaller));
    // An empty caller name falls back to SZ_CALLERDEFAULT.
    if (szCaller[0] == '\0') {
        SStrCpy(szCaller, sizeof(szCaller), SZ_CALLERDEFAULT);
    }
    // The name becomes a folder below the data root: it must stay one.
    if (!OsCfgBrandFolderValid(szCaller)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "callername refused, not one folder name...<%s>", szCaller);
        return;
    }
    // Taken before the folders are known, so it stays set even if a later step returns early.
    SStrCpy(s_szuniquename, sizeof(s_szuniquename), szCaller);
    int32_t lLevel = TaskLevel(a_szTask);
    char szForce[OS_SERVICES_NAMESIZE];
    OsServicesElement(a_szTask, "forcesetaccess", szForce, sizeof(szForce));
    // Only the exact lower-case "true" turns it on.
    uint8_t blForceSetAccess = strcmp(szForce, "true") == 0 ? 1 : 0;
    char szFolder[OS_SERVICES_PATHSIZE];
    char szLogFolder[OS_SERVICES_PATHSIZE];
    char szModel[OS_SERVICES_PATHSIZE];
    char szRoot[OS_SERVICES_PATHSIZE];
    if (!ComponentFolders(szCaller, szFolder, szLogFolder, szModel, szRoot)) {
        return;
    }
    // A non-zero const.ini debug value overrides the task's level, even the 0 that "off" gives.
    int32_t lConstIniLevel = ConstIniDebug(szFolder);
    if (lConstIniLevel != 0) {
        lLevel = lConstIniLevel;
    }
    char szLevel[OS_SERVICES_NAMESIZE];
    // The level goes on as text because PublishNew parses it back with DecimalOf.
    SStrPrintf(szLevel, sizeof(szLevel), "%d", lLevel);
    // a_blFromInterfaceOpen is 1 here, and the null arguments select PublishNew.
    OsServicesArgumentsPublish(szLogFolder, szModel, szLevel, nullptr, szRoot, 1, blForceSetAccess);
    {
        // The hold is created and destroyed within this block, before ownership is claimed.
        COsServicesArgumentsHold osservicesargumentshold;
    }
    // From here on, OsServicesArgumentsClear also removes the shared variables; the DropInherited
    // of this same call ran with the previous value.
    s_blargumentsowner = 1;
}
