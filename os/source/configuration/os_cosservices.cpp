/*
 * Starts and stops the process-wide services. OsServicesStart fills one OsServicesStartup record
 * step by step from a built-in document (unique name, entity, log, memory method, version).
 * Inherit then decides from the entity whether arguments come from what a caller published in the
 * environment. Only after that are the log, memory, configuration and locale singletons created
 * and arguments published for child components. Globals such as s_szuniquename,
 * s_szosservicesarguments and s_blargumentsowner are shared between these steps and read again by
 * OsServicesStop, which tears the singletons down in a fixed order and resets every static cache
 * so a later start begins afresh.
 */
#include "os_cosservices.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "console.h"
#include "os_coscfg.h"
#include "os_coscfgbrand.h"
#include "os_coscfginfo.h"
#include "os_coscfgsecurity.h"
#include "os_coscfgswitch.h"
#include "os_cosenv.h"
#include "os_cosfileops.h"
#include "os_cosfileproc.h"
#include "os_cosfiletrust.h"
#include "os_cosfilepath.h"
#include "os_cosini.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemnamed.h"
#include "os_cosmemshared.h"
#include "os_cosresource.h"
#include "os_cosservicesargs.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "usb/discovery/os_cosdnswait.h"
#include "process.h"
#include "registry.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosmonitorport.h"

namespace {

// Matched without regard to case as a prefix, so RemoveArgumentVariables drops every variable
// whose name begins with it.
constexpr char SZ_VARIABLEPREFIX[] = "ZVS_OSSERVICESARGUMENTS";
constexpr size_t SIZET_ELEMENT = 512;
constexpr size_t SIZET_MODEL = 64;

// The version elements in the order the configuration takes the texts.
constexpr const char *APSZVERSION[OS_CFG_VERSIONTEXTS] = {"major", "minor", "patch", "build", "day", "month", "year"};
// Index of "year" in APSZVERSION, the only text VersionText pads to four digits.
constexpr size_t SIZET_VERSIONYEAR = 6;

// What the start works out before it creates the singletons.
struct OsServicesStartup {
    // Left 0 when the document names no known entity; Inherit then changes nothing and
    // PublishForChildren publishes nothing.
    EOSCFGENTITY eoscfgentity;
    int32_t lMemoryMethod;
    uint8_t blForceSetAccess;
    // Starts from ZVS_DEBUG; the document's loglevel is ORed in, and an inherited level is used
    // only while this is still 0.
    uint32_t u32Debug;
    char szModulePath[OS_SERVICES_PATHSIZE];
    char szLogFile[OS_SERVICES_PATHSIZE];
    char szLogFilter[SIZET_ELEMENT];
    char szApp[OS_SERVICES_PATHSIZE];
    // Seven texts in APSZVERSION order, empty until ReadFileVersion or ReadVersion writes them.
    char aszVersion[OS_CFG_VERSIONTEXTS][OS_CFG_VERSIONSIZE];
};

struct EntityName {
    const char *szName;
    EOSCFGENTITY eoscfgentity;
};
constexpr EntityName AENTITY[] = {
    {"application", OS_CFGENTITY_APPLICATION}, {"driver", OS_CFGENTITY_DRIVER}, {"utility", OS_CFGENTITY_UTILITY},
    {"apputility", OS_CFGENTITY_APPUTILITY},   {"dll", OS_CFGENTITY_DLL},
};

// ---- the built-in document ----

EOSCFGENTITY EntityOf(const char *a_szEntity)
{
    // Exact-case comparison, so "Driver" matches nothing.
    for (const EntityName &entityname : AENTITY) {
        if (strcmp(entityname.szName, a_szEntity) == 0) {
            return entityname.eoscfgentity;
        }
    }
    return static_cast<EOSCFGENTITY>(0);
}

void ReadIdentity(const char *a_szDocument, OsServicesStartup *a_posstartup)
{
    char szValue[SIZET_ELEMENT];
    OsServicesElement(a_szDocument, "uniquename", szValue, sizeof(szValue));
    if (szValue[0] != '\0') {
        // Copies at most size-1 characters; an empty element keeps the name OsServicesStart
        // cleared.
        SStrNcpy(s_szuniquename, sizeof(s_szuniquename), szValue, sizeof(s_szuniquename) - 1);
    }
    OsServicesElement(a_szDocument, "entity", szValue, sizeof(szValue));
    a_posstartup->eoscfgentity = EntityOf(szValue);
    OsCfgApplicationPath(a_posstartup->szModulePath, sizeof(a_posstartup->szModulePath));
    // A leading '*' asks for the module file's own name, e.g. "/opt/x/libfoowia.so.1" becomes
    // "libfoo".
    if (s_szuniquename[0] == '*') {
        OsServicesModuleName(a_posstartup->szModulePath, s_szuniquename, sizeof(s_szuniquename));
    }
}

void ReadLogAndMemory(const char *a_szDocument, OsServicesStartup *a_posstartup)
{
    char szValue[SIZET_ELEMENT];
    OsServicesElementPath(a_szDocument, "logfile", a_posstartup->szLogFile, sizeof(a_posstartup->szLogFile));
    OsServicesElement(a_szDocument, "loglevel", szValue, sizeof(szValue));
    // strtol of an empty or non-numeric text gives 0, leaving the ZVS_DEBUG bits unchanged.
    a_posstartup->u32Debug |= static_cast<uint32_t>(strtol(szValue, nullptr, 10));
    OsServicesElementPath(a_szDocument, "logfilter", a_posstartup->szLogFilter, sizeof(a_posstartup->szLogFilter));
    OsServicesElement(a_szDocument, "memorymethod", szValue, sizeof(szValue));
    // Any other text keeps the OS_MEM_METHOD_GLOBALALLOC default set by OsServicesStart.
    if (strcmp(szValue, "OS_MEM_METHOD_MALLOC") == 0) {
        a_posstartup->lMemoryMethod = OS_MEM_METHOD_MALLOC;
    }
    OsServicesElement(a_szDocument, "forcesetaccess", szValue, sizeof(szValue));
    // Only the exact lowercase "true" turns it on.
    a_posstartup->blForceSetAccess = strcmp(szValue, "true") == 0 ? 1 : 0;
}

void VersionText(char *a_szText, size_t a_sizetVersion, int32_t a_lNumber)
{
    // Formats at most OS_CFG_VERSIONSIZE bytes: number 5 gives "05" at index 0 but "0005" at index
    // 6.
    SStrPrintf(a_szText, OS_CFG_VERSIONSIZE, a_sizetVersion == SIZET_VERSIONYEAR ? "%04d" : "%02d", a_lNumber);
}

// The module file's version record, else zeros; day and month "00", year
// "0000".
void ReadFileVersion(OsServicesStartup *a_posstartup)
{
    // All four stay 0 when the module has no readable version record.
    int32_t alNumber[4] = {};
    char szVersion[64];
    if (OsResourceGetFileVersion(a_posstartup->szModulePath, szVersion, sizeof(szVersion), 0) == OS_STS_SUCCESS) {
        StrToVersion(szVersion, &alNumber[0], &alNumber[1], &alNumber[2], &alNumber[3]);
    }
    for (size_t sizetVersion = 0; sizetVersion < OS_CFG_VERSIONTEXTS; ++sizetVersion) {
        // Indices 4 to 6 (day, month, year) always get 0, so "00", "00" and "0000".
        VersionText(a_posstartup->aszVersion[sizetVersion], sizetVersion,
                    sizetVersion < 4 ? alNumber[sizetVersion] : 0);
    }
}

void ReadVersion(const char *a_szDocument, OsServicesStartup *a_posstartup)
{
    // The file version is used only when the document lacks a "<version>" tag altogether.
    if (strstr(a_szDocument, "<version>") == nullptr) {
        ReadFileVersion(a_posstartup);
        return;
    }
    char szValue[SIZET_ELEMENT];
    for (size_t sizetVersion = 0; sizetVersion < OS_CFG_VERSIONTEXTS; ++sizetVersion) {
        OsServicesElement(a_szDocument, APSZVERSION[sizetVersion], szValue, sizeof(szValue));
        // An empty element leaves that text empty, as zeroed by OsServicesStart, rather than "00".
        if (szValue[0] != '\0') {
            VersionText(a_posstartup->aszVersion[sizetVersion], sizetVersion,
                        static_cast<int32_t>(strtol(szValue, nullptr, 10)));
        }
    }
}

// ---- inherited arguments ----

// A model name from the environment goes into a file name: it must not
// carry a separator or be "." or "..".
bool ModelValid(const char *a_szModel)
{
    // An empty model is accepted; any other text must pass OsCfgBrandFolderValid.
    return a_szModel[0] == '\0' || OsCfgBrandFolderValid(a_szModel);
}

// The log file of an inherited log path: logpath/name/name[_model].log,
// the folder logpath/name created.
void InheritedLogFile(const char *a_szLogPath, const char *a_szModel, const char *a_szLogModel,
                      OsServicesStartup *a_posstartup)
{
    char szPath[OS_SERVICES_PATHSIZE];
    SStrCpy(szPath, sizeof(szPath), a_szLogPath);
    // PathAppend answering 0 stops here, leaving szLogFile empty as TakeInherited cleared it.
    if (PathAppend(szPath, sizeof(szPath), s_szuniquename) == 0) {
        return;
    }
    // The result is not checked; a folder that cannot be made shows up only when the log opens.
    OsFileCreateDirectory(szPath, nullptr);
    // The model from the folder query wins over the inherited logmodel.
    const char *pszModel = a_szModel[0] != '\0' ? a_szModel : a_szLogModel;
    char szName[OS_SERVICES_PATHSIZE];
    // Unique name "scan" with model "m1" gives "scan_m1.log"; without a model, "scan.log".
    SStrPrintf(szName, sizeof(szName), "%s%s%s.log", s_szuniquename, pszModel[0] != '\0' ? "_" : "", pszModel);
    if (PathAppend(szPath, sizeof(szPath), szName) != 0) {
        SStrCpy(a_posstartup->szLogFile, sizeof(a_posstartup->szLogFile), szPath);
    }
}

// Publishes the utility's own log folder path/model/vaza/log when nothing
// was inherited.
void PublishOwn(const char *a_szPath, const char *a_szModel)
{
    char szLogPath[OS_SERVICES_PATHSIZE];
    SStrCpy(szLogPath, sizeof(szLogPath), a_szPath);
    // Any append that fails publishes nothing.
    if (PathAppend(szLogPath, sizeof(szLogPath), a_szModel) == 0 ||
        PathAppend(szLogPath, sizeof(szLogPath), "vaza") == 0 || PathAppend(szLogPath, sizeof(szLogPath), "log") == 0) {
        return;
    }
    char szLevel[SIZET_MODEL];
    OsServicesElement(s_szosservicesarguments, "loglevel", szLevel, sizeof(szLevel));
    // Falls back to level "0" when the arguments carry no loglevel; TakeInherited, run next, reads
    // its values from s_szosservicesarguments.
    OsServicesArgumentsPublish(szLogPath, a_szModel, szLevel[0] != '\0' ? szLevel : "0", nullptr, nullptr, 0, 0);
    COsServicesArgumentsHold osservicesargumentshold;
}

// The values an inherited document gives the start.
void TakeInherited(const char *a_szModel, OsServicesStartup *a_posstartup)
{
    char szLogModel[SIZET_MODEL];
    char szValue[OS_SERVICES_PATHSIZE];
    OsServicesElementPath(s_szosservicesarguments, "logmodel", szLogModel, sizeof(szLogModel));
    // A refused model is logged and dropped so it cannot reach InheritedLogFile as a path.
    if (!ModelValid(szLogModel)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "logmodel refused, not one folder name...<%s>", szLogModel);
        szLogModel[0] = '\0';
    }
    OsServicesElementPath(s_szosservicesarguments, "logpath", szValue, sizeof(szValue));
    // A utility drops the document's logfile; it logs to a file only when a logpath is inherited.
    a_posstartup->szLogFile[0] = '\0';
    if (szValue[0] != '\0') {
        InheritedLogFile(szValue, a_szModel, szLogModel, a_posstartup);
    }
    if (a_posstartup->u32Debug == 0) {
        OsServicesElement(s_szosservicesarguments, "loglevel", szValue, sizeof(szValue));
        a_posstartup->u32Debug = static_cast<uint32_t>(strtol(szValue, nullptr, 10));
    }
    OsServicesElement(s_szosservicesarguments, "rootpath", s_szrootpath, sizeof(s_szrootpath));
    // The literal text "(null)" counts as no root path.
    if (strcmp(s_szrootpath, "(null)") == 0) {
        s_szrootpath[0] = '\0';
    }
    OsServicesElement(s_szosservicesarguments, "callersuniquename", s_szcallersuniquename,
                      sizeof(s_szcallersuniquename));
    OsServicesElement(s_szosservicesarguments, "app", a_posstartup->szApp, sizeof(a_posstartup->szApp));
}

// False when the utility's folders cannot be worked out: then the start
// creates nothing.
bool Inherit(OsServicesStartup *a_posstartup)
{
    // Application, driver and DLL never inherit: they clear the arguments and own them.
    switch (a_posstartup->eoscfgentity) {
    case OS_CFGENTITY_APPLICATION:
    case OS_CFGENTITY_DRIVER:
    case OS_CFGENTITY_DLL:
        s_szosservicesarguments[0] = '\0';
        s_blargumentsowner = 1;
        return true;
    case OS_CFGENTITY_UTILITY:
    case OS_CFGENTITY_APPUTILITY:
        break;
    default:
        // An unknown entity touches nothing and the start goes on.
        return true;
    }
    // An apputility always re-reads the environment; a utility only when no arguments are held
    // yet.
    if (a_posstartup->eoscfgentity == OS_CFGENTITY_APPUTILITY || s_szosservicesarguments[0] == '\0') {
        OsServicesArgumentsGet(nullptr, 0);
        if (s_szosservicesarguments[0] == '\0') {
            // Finding nothing makes this process the owner, which later lets OsServicesStop delete
            // the log folder.
            s_blargumentsowner = 1;
        }
    }
    char szPath[OS_SERVICES_PATHSIZE];
    char szModel[SIZET_MODEL];
    if (OsServicesFolderQuery("vaza", false, szPath, sizeof(szPath), szModel, sizeof(szModel), nullptr, 0, nullptr,
                              0) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetDirectories failed...");
        // False makes OsServicesStart return before creating any singleton.
        return false;
    }
    if (s_szosservicesarguments[0] == '\0') {
        PublishOwn(szPath, szModel);
    }
    TakeInherited(szModel, a_posstartup);
    return true;
}

// ---- the singletons ----

void CreateSingletons(const char *a_szArguments, const OsServicesStartup *a_posstartup)
{
    // nothrow allocation: a failure leaves a null pointer, which the later helpers check for
    // g_poscfg and g_poslog.
    COsLog *poslog = new (std::nothrow)
        COsLog(s_szuniquename, a_posstartup->szLogFile, a_posstartup->u32Debug, a_posstartup->szLogFilter);
    // Set before the configuration is built, so the log exists while COsCfg is constructed.
    g_poslog = poslog;
    COsMem *posmem = new (std::nothrow) COsMem(a_posstartup->lMemoryMethod, 1);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posmem),
                 static_cast<int>(sizeof(COsMem)), "COsMem");
    COsCfg *poscfg = new (std::nothrow)
        COsCfg(s_szuniquename, a_posstartup->eoscfgentity, a_szArguments, a_posstartup->aszVersion,
               a_posstartup->blForceSetAccess, a_posstartup->szApp);
    g_poscfg = poscfg;
    COsLocale *poslocale = new (std::nothrow) COsLocale();
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(poslocale),
                 static_cast<int>(sizeof(COsLocale)), "COsLocale");
    if (g_poscfg != nullptr) {
        // Only with a configuration; ResetCaches clears this setting again.
        OsSyncSetGroupDirectory(OsCfgText(OS_CFGTAG_ROOTCOMMONDIRECTORY));
    }
}

void RaiseDebug(uint32_t a_u32Debug)
{
    // Forces "1" only when a level came from ZVS_DEBUG or the document and the configuration still
    // says "0".
    if (g_poscfg == nullptr || a_u32Debug == 0 || strcmp(OsCfgText(OS_CFGTAG_DEBUG), "0") != 0) {
        return;
    }
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG, "1");
}

bool IsDebug()
{
    return g_poslog != nullptr && g_poslog->IsDebug() != 0;
}

// The arguments for child components, by entity.
void PublishForChildren(EOSCFGENTITY a_eoscfgentity)
{
    if (g_poscfg == nullptr) {
        return;
    }
    const char *pszModel = "";
    switch (a_eoscfgentity) {
    case OS_CFGENTITY_DRIVER:
        // Only a driver passes its real model directory; application and DLL pass an empty model.
        pszModel = OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL);
        [[fallthrough]];
    case OS_CFGENTITY_APPLICATION:
    case OS_CFGENTITY_DLL:
        OsServicesArgumentsPublish(OsCfgText(OS_CFGTAG_LOGDIRECTORY), pszModel, OsCfgText(OS_CFGTAG_DEBUG), nullptr,
                                   OsCfgText(OS_CFGTAG_ROOTPATH), 0, 0);
        return;
    case OS_CFGENTITY_UTILITY:
    case OS_CFGENTITY_APPUTILITY:
        break;
    default:
        return;
    }
    // A utility republishes only while s_blconstinimissing is nonzero.
    if (s_blconstinimissing == 0) {
        return;
    }
    // The caller's unique name replaces this utility's own.
    OsServicesElement(s_szosservicesarguments, "callersuniquename", s_szuniquename, sizeof(s_szuniquename));
    char szLogPath[OS_SERVICES_PATHSIZE];
    SStrCpy(szLogPath, sizeof(szLogPath), OsCfgText(OS_CFGTAG_LOGDIRECTORY));
    size_t sizetFolder = 0;
    // Keeps only the folder part OsFilePathSplit reports, so children get the folder above this
    // log directory.
    OsFilePathSplit(szLogPath, &sizetFolder, nullptr);
    szLogPath[sizetFolder] = '\0';
    OsServicesArgumentsPublish(szLogPath, OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL), OsCfgText(OS_CFGTAG_DEBUG), nullptr,
                               OsCfgText(OS_CFGTAG_ROOTPATH), 1, 0);
}

void SetAffinity()
{
    if (g_poscfg == nullptr) {
        return;
    }
    int32_t lAffinity = OsCfgLong(OS_CFGTAG_FORCETHREADAFFINITY, 0, 0);
    // 0 means no forced affinity.
    if (lAffinity == 0) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "ForceThreadAffinity set to %d...", lAffinity);
    // Sign-extended to 64 bits first, so -1 becomes a mask with every bit set.
    OsThreadSetAffinity(static_cast<uint64_t>(static_cast<int64_t>(lAffinity)));
}

// ---- stop ----

// Every "ZVS_OSSERVICESARGUMENTS" variable, whoever published it.
void RemoveArgumentVariables()
{
    // Dereferences g_poscfg without a check; OsServicesStop calls it only while a configuration
    // exists.
    OsCfgEnv *poscfgenv = g_poscfg->EnvironmentList();
    // The list ends at a null pointer or an entry with a null name.
    for (; poscfgenv != nullptr && poscfgenv->pszName != nullptr; ++poscfgenv) {
        if (strncasecmp(poscfgenv->pszName, SZ_VARIABLEPREFIX, strlen(SZ_VARIABLEPREFIX)) == 0) {
            SetEnv(poscfgenv->pszName, nullptr);
        }
    }
}

void DeleteConfiguration()
{
    COsCfg *poscfg = g_poscfg;
    // Cleared before the delete, so code running in the destructor sees no configuration.
    g_poscfg = nullptr;
    delete poscfg;
}

void DeleteLog()
{
    COsLog *poslog = g_poslog;
    if (poslog == nullptr) {
        return;
    }
    // Logged while the log still exists; g_poslog is cleared only just before the delete.
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(poslog));
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> stack:%llu", static_cast<unsigned long long>(OsLogGetStackSize()));
    poslog->MemoryInfo();
    OS_LOG_DEBUG(OS_LOGLEVEL_SESSION, "### OsServicesStop...");
    g_poslog = nullptr;
    delete poslog;
}

// Every process-wide cache, so that a later start begins afresh.
void ResetCaches()
{
    OsCfgSecurityFree();
    OsServicesArgumentsReset();
    OsIniTerminateStatic();
    OsCfgOsInfoReset();
    OsCfgSwitchesReset();
    OsCfgUserNameReset();
    OsFileTerminateStatic();
    OsMemSharedTerminateStatic();
    // Undoes the group directory CreateSingletons set.
    OsSyncSetGroupDirectory("");
    OsPlatConsoleReset();
    OsPlatRegistryReset();
    // Pairs with OsPlatProcessIgnoreFileSizeSignal in OsServicesStart.
    OsPlatProcessIgnoreFileSizeSignalEnd();
}

} // namespace

void OsServicesModuleName(const char *a_szModulePath, char *a_szName, size_t a_sizetName)
{
    const char *pszName = a_szModulePath;
    for (const char *psz = a_szModulePath; *psz != '\0'; ++psz) {
        // Both '/' and '\\' count as separators, so the name is the text after the last of either.
        if (*psz == '/' || *psz == '\\') {
            pszName = psz + 1;
        }
    }
    // a_sizetName must be at least 1; longer names are cut to fit.
    SStrNcpy(a_szName, a_sizetName, pszName, a_sizetName - 1);
    StrLower(a_szName);
    char *pszWia = strstr(a_szName, "wia.so");
    // "wia.so" at the very start of the name is kept.
    if (pszWia != nullptr && pszWia != a_szName) {
        *pszWia = '\0';
    }
    // The first remaining dot ends the name, dropping every suffix.
    char *pszDot = strchr(a_szName, '.');
    if (pszDot != nullptr) {
        *pszDot = '\0';
    }
}

void OsServicesStart(const char *a_szArguments)
{
    // Zeroing makes every text empty and the entity 0 until the readers set them.
    OsServicesStartup osstartup = {};
    osstartup.lMemoryMethod = OS_MEM_METHOD_GLOBALALLOC;
    OsSocketLoadInetFunctions();
    OsMonitorPortInstall();
    // The arguments an interface open prepared stay in force.
    s_szuniquename[0] = '\0';
    s_szcallersuniquename[0] = '\0';
    // The environment's debug level is the base the document and inherited levels build on.
    osstartup.u32Debug = static_cast<uint32_t>(GetEnvLong("ZVS_DEBUG", 0));
    const char *pszBuiltIn = OsServicesBuiltInArguments();
    ReadIdentity(pszBuiltIn, &osstartup);
    ReadLogAndMemory(pszBuiltIn, &osstartup);
    ReadVersion(pszBuiltIn, &osstartup);
    // Socket functions and the monitor port are already set up when this returns early.
    if (!Inherit(&osstartup)) {
        return;
    }
    OsCfgSecurityCreate();
    // A log line past the file-size limit is lost, not the process.
    OsPlatProcessIgnoreFileSizeSignal();
    CreateSingletons(a_szArguments, &osstartup);
    // Runs after CreateSingletons because it needs the configuration.
    RaiseDebug(osstartup.u32Debug);
    if (IsDebug()) {
        if (g_poscfg != nullptr) {
            g_poscfg->Dump(nullptr);
        }
        OS_LOG(OS_LOGLEVEL_INFO, "ZVS_OSSERVICESARGUMENTS before...<%s>", s_szosservicesarguments);
    }
    // Publishing uses the configuration's log, model and root texts, so it follows the singletons.
    PublishForChildren(osstartup.eoscfgentity);
    if (IsDebug()) {
        OS_LOG(OS_LOGLEVEL_INFO, "ZVS_OSSERVICESARGUMENTS after...<%s>", s_szosservicesarguments);
    }
    SetAffinity();
    OsMemGlobalsInit();
}

void OsServicesStop()
{
    // Memory globals are torn down only when a memory object exists.
    if (g_posmem != nullptr) {
        OsMemGlobalsTerm();
    }
    bool blConfiguration = g_poscfg != nullptr;
    // Copied now because OsCfgText is unavailable once the configuration is deleted below.
    char szLogFolder[OS_SERVICES_PATHSIZE] = {};
    if (blConfiguration) {
        SStrCpy(szLogFolder, sizeof(szLogFolder), OsCfgText(OS_CFGTAG_LOGDIRECTORY));
        RemoveArgumentVariables();
        g_poscfg->StopManageLogDirectories();
    }
    OsFileTrustUnload();
    OsThreadSetDefaultAffinity(0);
    OsThreadTerminateStatic();
    OsSocketTerminateStatic();
    OsUsbTerminateStatic();
    OsTimeSetSecondsSource(nullptr);
    OsDnsSetWait(nullptr);
    COsLocale *poslocale = g_poslocale;
    g_poslocale = nullptr;
    delete poslocale;
    // The order is locale, configuration, memory, then the log, so each can still log while it
    // goes.
    DeleteConfiguration();
    COsMem *posmem = g_posmem;
    g_posmem = nullptr;
    delete posmem;
    DeleteLog();
    OsLogTerminateStatic();
    OsFileSoundUnload();
    // Only the owner of the arguments deletes the log folder, and only when a configuration
    // supplied it.
    if (szLogFolder[0] != '\0' && s_blargumentsowner != 0) {
        OsFileDelete(szLogFolder, OS_FILETYPE_DIRECTORY, 0, 0);
    }
    OsServicesArgumentsClear();
    if (blConfiguration) {
        // Cleared only when a configuration existed.
        SetEnv("ZVS_OVERRIDEINI", nullptr);
    }
    ResetCaches();
}
