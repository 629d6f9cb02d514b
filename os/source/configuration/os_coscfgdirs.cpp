// The folder set-up of a configuration and the folder query of the services
// start: where the program lives, the four data roots (W writeable, S
// shared, L legacy, R user), the product, common, user, model and log
// folders, and the configuration file names below them.
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "knownfolder.h"
#include "os_coscfgimpl.h"
#include "os_coscfgsecurity.h"
#include "os_coscfgswitch.h"
#include "os_cosenv.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_cosini.h"
#include "os_coslog.h"
#include "os_cosservicesargs.h"
#include "os_cosstring.h"
#include "os_costime.h"

namespace {

// Every path buffer here, in DirsWork and in the block members the steps fill, is taken to be this
// size: Copy, Join and the direct SStrCpy calls pass it as the destination size, so they must only
// be given buffers at least this large.
constexpr size_t kPathSize = OS_CFG_PATHSIZE;
// P, the model and the parent name: 63 characters.
constexpr size_t kNameSize = 64;
// Holds "ZVS_FORCESETACCESS"; only its first character is looked at, against '1'.
constexpr size_t kForceSize = 32;
// Last component of the system folder when the short company name is empty or refused, and the
// parent name that the folder query swaps for OS_CFG_ROOTDIRECTORYDEFAULT, matched without regard
// to case.
constexpr char kZorva[] = "zorva";
// Put into the shared and legacy user folders of a utility; those members then hold this marker,
// not a path.
constexpr char kNotValid[] = "(not valid)";

// The working values of one set-up or query.
struct DirsWork {
    // The configuration block every step writes its results into; DirsWork only refers to it, and
    // a failed step leaves it part filled.
    OsCfgBlock &b;
    // Full path of the running module as OsCfgApplicationPath gives it; the source of the home
    // folder, the file name, the override file name and the library members.
    char szModule[kPathSize];
    // The module's folder: the module path without its last component.
    char szHome[kPathSize];
    // The module's file name in lower case.
    char szFile[kPathSize];
    // The "root" folder from the override file, or from the ini file an inherited
    // "ZVS_OVERRIDEINI" names; when set, the system folder and, without a "rootpath", W are placed
    // below it, and CreateFoldersStep moves the desktop below the model folder.
    char szRootOverride[kPathSize];
    // The "writeable" folder of the override file (read only when no root is known) or
    // "ZVS_SHGETFOLDERPATH"; W starts from it only when the folder exists, no root override is set
    // and no "rootpath" is given.
    char szWriteableOverride[kPathSize];
    // True only when the writeable folder came from "ZVS_SHGETFOLDERPATH"; MergeStep then points
    // the shared, legacy and user folders at W's.
    bool blMerged;
    // P, the product folder name used below every root: the unique name for applications and
    // libraries, the home folder's name for drivers, and a name taken from the log path for
    // utilities.
    char szProduct[kNameSize];
    // For utilities, the log file's path with '/' separators; its folder becomes the user and log
    // folder. Empty for the other entities.
    char szLogFile[kPathSize];
    // The folder below which firmware, pelko and ui go: the log folder for app-like entities, the
    // log folder's parent for utilities.
    char szLogBase[kPathSize];
};

// Entities that get a per-product user folder with a time-stamped log folder below it and keep
// their configuration file in the user folders.
bool IsAppLike(EOSCFGENTITY a_eoscfgentity)
{
    return a_eoscfgentity == OS_CFGENTITY_APPLICATION || a_eoscfgentity == OS_CFGENTITY_DRIVER ||
           a_eoscfgentity == OS_CFGENTITY_DLL;
}

// Entities whose user and log folder is the folder of the running log file and whose configuration
// file sits in the common folders.
bool IsUtility(EOSCFGENTITY a_eoscfgentity)
{
    return a_eoscfgentity == OS_CFGENTITY_UTILITY || a_eoscfgentity == OS_CFGENTITY_APPUTILITY;
}

// Logs the entity and returns false, so a step that returns this result ends the set-up.
bool Unsupported(EOSCFGENTITY a_eoscfgentity)
{
    OS_LOG(OS_LOGLEVEL_ASSERT, "Unsupported m_eoscfgentity...%d", static_cast<int>(a_eoscfgentity));
    return false;
}

// An over-long path would leave the member empty, and the next join would
// then name a folder at the file-system root: that ends the set-up.
bool Copy(char *a_szDst, const char *a_szSrc)
{
    // A non-zero status from SStrCpy is taken as the source not fitting in kPathSize bytes.
    if (SStrCpy(a_szDst, kPathSize, a_szSrc) != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "path too long...<%s>", a_szSrc);
        return false;
    }
    return true;
}

// Copies the base into the destination, then appends a_szPart with PathAppend; passing the same
// buffer as destination and base appends in place, which is why the copy is skipped then. E.g.
// Join(b, b, "common") adds "common" to b.
bool Join(char *a_szDst, const char *a_szBase, const char *a_szPart)
{
    if (a_szDst != a_szBase && !Copy(a_szDst, a_szBase)) {
        return false;
    }
    // A zero from PathAppend is taken as the joined path not fitting; the destination may then
    // hold part of a result, so every caller stops rather than use it.
    if (PathAppend(a_szDst, kPathSize, a_szPart) == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "path too long...<%s> <%s>", a_szBase, a_szPart);
        return false;
    }
    return true;
}

// Outside folder names may only relocate into an absolute folder.
void RefuseUnlessPlain(const char *a_szWhat, char *a_szPath)
{
    // An empty value means nothing was given and is left alone; a refused value is emptied and so
    // counts as not given, which lets the caller go on with its defaults rather than fail.
    if (a_szPath[0] != '\0' && !OsPlatPathIsPlainAbsolute(a_szPath)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%s refused, not an absolute path without \"..\"...<%s>", a_szWhat, a_szPath);
        a_szPath[0] = '\0';
    }
}

// Copies the text after the last '/' into a_szName, or the whole path when it has none, cut to
// a_sizetName - 1 characters: "/opt/zv/m100" gives "m100", while a path ending in '/' gives an
// empty name.
void LastComponent(const char *a_szPath, char *a_szName, size_t a_sizetName)
{
    const char *pszSlash = strrchr(a_szPath, '/');
    SStrNcpy(a_szName, a_sizetName, pszSlash != nullptr ? pszSlash + 1 : a_szPath, a_sizetName - 1);
}

// Cuts the last component; false, logged, when there is no '/'.
bool CutLast(char *a_szPath)
{
    // The cut is at the last '/', so "/a/b/c" becomes "/a/b" and "/a" becomes an empty string with
    // no error.
    char *pszSlash = strrchr(a_szPath, '/');
    if (pszSlash == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "slash not found...<%s>", a_szPath);
        return false;
    }
    *pszSlash = '\0';
    return true;
}

// Fills szModule, szHome and szFile; the steps after it depend on them, so both the set-up and the
// folder query run it first.
bool ModuleStep(DirsWork &a_w)
{
    OsCfgApplicationPath(a_w.szModule, sizeof(a_w.szModule));
    if (a_w.szModule[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ASSERT, "module path not available...");
        return false;
    }
    SStrCpy(a_w.szHome, sizeof(a_w.szHome), a_w.szModule);
    char *pszSlash = strrchr(a_w.szHome, '/');
    // The cut is made only when the last '/' is past index 0: "/opt/zv/bin/app" gives home
    // "/opt/zv/bin", while "/app" or a path with no '/' leaves home equal to the whole module
    // path, not an empty string.
    size_t sizetSlash = pszSlash != nullptr ? static_cast<size_t>(pszSlash - a_w.szHome) : 0;
    if (sizetSlash >= 1 && sizetSlash <= kPathSize - 1) {
        *pszSlash = '\0';
    }
    // The file name is taken from the module path, not from home, so it is right even when home
    // was left uncut.
    LastComponent(a_w.szModule, a_w.szFile, sizeof(a_w.szFile));
    StrLower(a_w.szFile);
    return true;
}

// Stores the root in "ZVS_OVERRIDEINI" for later readers of this process's environment; a failure
// is only logged and the set-up goes on.
void PublishRoot(const char *a_szRoot)
{
    if (SetEnv("ZVS_OVERRIDEINI", a_szRoot) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetEnv error...<%s> <%s>", "ZVS_OVERRIDEINI", a_szRoot);
    }
}

// The root named by the ini file that "ZVS_OVERRIDEINI" names.
void InheritedRoot(DirsWork &a_w)
{
    // The variable is read as an ini file name; an empty name, a missing file or a file with no
    // "root" entry in "main" ends this without a root.
    char szIni[kPathSize] = "";
    GetEnv("ZVS_OVERRIDEINI", "", sizeof(szIni), szIni, false);
    if (szIni[0] == '\0' || !OsFileExists(szIni) ||
        ProfileOpen(szIni, "main", "root", a_w.szRootOverride, sizeof(a_w.szRootOverride), 1) != OS_STS_SUCCESS) {
        return;
    }
    // Separators are normalised to '/' before the absolute-path check, which then sees the same
    // form the other paths use.
    OsFilePathNormalize(a_w.szRootOverride, '/');
    RefuseUnlessPlain("root", a_w.szRootOverride);
}

// The module's override file (the module path, its extension replaced by
// "_override.ini") and "ZVS_SHGETFOLDERPATH".
void OverrideStep(DirsWork &a_w)
{
    // The override file name is the module path with its extension replaced, e.g.
    // "/opt/zv/bin/app.so" gives "/opt/zv/bin/app_override.ini" and "/opt/zv/bin/app" gives the
    // same name.
    char szOverride[kPathSize];
    SStrCpy(szOverride, sizeof(szOverride), a_w.szModule);
    char *pszName = strrchr(szOverride, '/');
    // The dot is searched for only after the last '/', so a dot in a folder name such as
    // "/opt/zv.1/bin/app" is never cut.
    char *pszDot = strrchr(pszName != nullptr ? pszName : szOverride, '.');
    if (pszDot != nullptr) {
        *pszDot = '\0';
    }
    // SStrCat returning 0 means the suffix fitted; a name that does not fit is treated like a
    // missing file, leaving only the environment.
    if (SStrCat(szOverride, sizeof(szOverride), "_override.ini") == 0 && OsFileExists(szOverride)) {
        // A "root" entry in the file wins; a usable one is also published so the environment
        // carries it.
        if (ProfileOpen(szOverride, "main", "root", a_w.szRootOverride, kPathSize, 1) == OS_STS_SUCCESS) {
            RefuseUnlessPlain("root", a_w.szRootOverride);
            if (a_w.szRootOverride[0] != '\0') {
                PublishRoot(a_w.szRootOverride);
            }
        } else {
            // Without a "root" entry in the file, a root inherited through "ZVS_OVERRIDEINI" is
            // tried.
            InheritedRoot(a_w);
        }
        // "writeable" is read only when no root is known, so a root from either source makes the
        // writeable entry ignored.
        if (a_w.szRootOverride[0] == '\0') {
            ProfileOpen(szOverride, "main", "writeable", a_w.szWriteableOverride, kPathSize, 1);
            RefuseUnlessPlain("writeable", a_w.szWriteableOverride);
        }
    }
    // Any folder from the override route takes precedence over the environment variable below.
    if (a_w.szRootOverride[0] != '\0' || a_w.szWriteableOverride[0] != '\0') {
        return;
    }
    GetEnv("ZVS_SHGETFOLDERPATH", "", sizeof(a_w.szWriteableOverride), a_w.szWriteableOverride, true);
    RefuseUnlessPlain("ZVS_SHGETFOLDERPATH", a_w.szWriteableOverride);
    // Only this source sets blMerged, so a "writeable" entry from the override file never
    // collapses the shared, legacy and user folders.
    a_w.blMerged = a_w.szWriteableOverride[0] != '\0';
}

// Sets szProduct (P); fails on a refused unique name, an unsupported entity, or a driver or
// utility path too short to yield the name.
bool ProductStep(DirsWork &a_w)
{
    EOSCFGENTITY eoscfgentity = a_w.b.m_eoscfgentity;
    // The unique name becomes a folder name below every root.
    const char *pszUnique = a_w.b.m_szFudge;
    // An empty unique name is allowed here; a non-empty one must pass OsCfgBrandFolderValid for
    // every entity, not only those that use it as P.
    if (pszUnique[0] != '\0' && !OsCfgBrandFolderValid(pszUnique)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "unique name refused, not one folder name...<%s>", pszUnique);
        return false;
    }
    if (eoscfgentity == OS_CFGENTITY_APPLICATION || eoscfgentity == OS_CFGENTITY_DLL) {
        // P is the unique name itself, cut to 63 characters.
        SStrNcpy(a_w.szProduct, sizeof(a_w.szProduct), a_w.b.m_szFudge, sizeof(a_w.szProduct) - 1);
        return true;
    }
    if (eoscfgentity == OS_CFGENTITY_DRIVER) {
        // For a driver P is the home folder's name, e.g. home "/opt/zv/drivers/m100" gives "m100";
        // a home with no '/' or with an empty last name fails.
        LastComponent(a_w.szHome, a_w.szProduct, sizeof(a_w.szProduct));
        if (strchr(a_w.szHome, '/') == nullptr || a_w.szProduct[0] == '\0') {
            OS_LOG(OS_LOGLEVEL_ASSERT, "OsFilePathSplit failed...<%s>", a_w.szHome);
            return false;
        }
        return true;
    }
    if (!IsUtility(eoscfgentity)) {
        return Unsupported(eoscfgentity);
    }
    // Without a log object szLogFile stays empty, and the first CutLast below then fails, ending
    // the set-up.
    if (g_poslog != nullptr) {
        g_poslog->GetFileName(a_w.szLogFile, sizeof(a_w.szLogFile));
    }
    OsFilePathNormalize(a_w.szLogFile, '/');
    char szWork[kPathSize];
    SStrCpy(szWork, sizeof(szWork), a_w.szLogFile);
    // P is the fifth component from the end of the log path:
    // "/data/zvs/prod/common/tool/log/u.log" is cut four times to "/data/zvs/prod" and gives
    // "prod". A path with fewer than four '/' fails.
    for (int lCut = 0; lCut < 4; ++lCut) {
        if (!CutLast(szWork)) {
            return false;
        }
    }
    LastComponent(szWork, a_w.szProduct, sizeof(a_w.szProduct));
    return true;
}

// Fills m_szSystemDirectory: the system folder, below the root override when one is set, followed
// by the short company name or "zorva".
bool SystemFolderStep(DirsWork &a_w)
{
    char szSystem[kPathSize];
    if (OsCfgKnownFolder(OS_PLAT_CSIDL_SYSTEM, szSystem, sizeof(szSystem)) != OS_STS_SUCCESS) {
        return false;
    }
    // No drive to drop: the whole system folder goes below the root.
    bool blJoined = a_w.szRootOverride[0] != '\0' ? Join(a_w.b.m_szSystemDirectory, a_w.szRootOverride, szSystem)
                                                  : Copy(a_w.b.m_szSystemDirectory, szSystem);
    if (!blJoined) {
        return false;
    }
    const char *pszShort = a_w.b.m_oscfgbrand.m_szCompanyNameShort;
    // An invalid short company name is only logged and replaced by "zorva"; unlike the unique name
    // it does not end the set-up.
    if (pszShort[0] != '\0' && !OsCfgBrandFolderValid(pszShort)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "short company name refused, not one folder name...<%s>", pszShort);
        pszShort = "";
    }
    return Join(a_w.b.m_szSystemDirectory, a_w.b.m_szSystemDirectory, pszShort[0] != '\0' ? pszShort : kZorva);
}

// Gives the application-data folder W and S are built on: "ZVS_APPDATADIR" when it is a plain
// absolute path, else the common folder when users' folders are not used, else
// OS_PLAT_CSIDL_LOCAL_APPDATA when a_lLocal is non-zero and OS_PLAT_CSIDL_APPDATA otherwise. Fails
// only when the known folder cannot be had.
bool AppDataFolder(char *a_szAppData, bool a_blUsers, int32_t a_lLocal)
{
    a_szAppData[0] = '\0';
    GetEnv("ZVS_APPDATADIR", "", kPathSize, a_szAppData, true);
    RefuseUnlessPlain("ZVS_APPDATADIR", a_szAppData);
    if (a_szAppData[0] != '\0') {
        return true;
    }
    int32_t lCsidl = !a_blUsers ? OS_PLAT_CSIDL_COMMON_APPDATA
                                : (a_lLocal != 0 ? OS_PLAT_CSIDL_LOCAL_APPDATA : OS_PLAT_CSIDL_APPDATA);
    return OsCfgKnownFolder(lCsidl, a_szAppData, kPathSize) == OS_STS_SUCCESS;
}

// Known folder with a_szPart appended into a_szDst; false when either the lookup or the join
// fails.
bool BelowKnownFolder(char *a_szDst, int32_t a_lCsidl, const char *a_szPart)
{
    char szFolder[kPathSize];
    return OsCfgKnownFolder(a_lCsidl, szFolder, sizeof(szFolder)) == OS_STS_SUCCESS &&
           Join(a_szDst, szFolder, a_szPart);
}

// Fills the four roots W, S, L and R. W depends on "rootpath" and the overrides; S is built on the
// application-data folder; L and R come from the known folders, except that "rootpath" together
// with a root override puts all four at "rootpath".
bool DataRootsStep(DirsWork &a_w)
{
    OsCfgBlock &b = a_w.b;
    const char *pszBrand = b.m_oscfgbrand.m_szRootDirectory;
    int32_t lLocal = 0;
    // UseUsersFolder decides between the common and the per-user folder and, through lLocal, which
    // per-user folder both AppDataFolder and R use.
    bool blUsers = UseUsersFolder(false, &lLocal) != 0;
    char szAppData[kPathSize];
    char szRootPath[kPathSize];
    SStrCpy(szRootPath, sizeof(szRootPath), s_szrootpath);
    // A "rootpath" that is not a plain absolute path is dropped, and the other branch builds W
    // instead.
    RefuseUnlessPlain("rootpath", szRootPath);
    if (szRootPath[0] == '\0') {
        // The writeable override is used only when no root override is set and the folder already
        // exists; otherwise W starts from the root override, which may be empty.
        bool blWriteable = a_w.szRootOverride[0] == '\0' && a_w.szWriteableOverride[0] != '\0' &&
                           OsFileExists(a_w.szWriteableOverride);
        Copy(b.m_szRootWriteableDirectory, blWriteable ? a_w.szWriteableOverride : a_w.szRootOverride);
        if (!AppDataFolder(szAppData, blUsers, lLocal)) {
            return false;
        }
        // W is the application-data folder, or that whole folder appended below an override when
        // one started W; the brand folder then follows, as it does for S, which never takes the
        // root or writeable override.
        bool blRoot = b.m_szRootWriteableDirectory[0] == '\0'
                          ? Copy(b.m_szRootWriteableDirectory, szAppData)
                          : Join(b.m_szRootWriteableDirectory, b.m_szRootWriteableDirectory, szAppData);
        if (!blRoot || !Join(b.m_szRootWriteableDirectory, b.m_szRootWriteableDirectory, pszBrand) ||
            !Join(b.m_szSharedRootWriteableDirectory, szAppData, pszBrand)) {
            return false;
        }
    } else {
        // "rootpath" is W as given, with no brand folder added.
        Copy(b.m_szRootWriteableDirectory, szRootPath);
        // "rootpath" together with a root override puts all four roots at the same folder and
        // skips the known-folder lookups.
        if (a_w.szRootOverride[0] != '\0') {
            Copy(b.m_szSharedRootWriteableDirectory, szRootPath);
            Copy(b.m_szLegacyRootWriteableDirectory, szRootPath);
            return Copy(b.m_szUserRootWriteableDirectory, szRootPath);
        }
        if (!AppDataFolder(szAppData, blUsers, lLocal) ||
            !Join(b.m_szSharedRootWriteableDirectory, szAppData, pszBrand)) {
            return false;
        }
    }
    // Outside that case L always sits below the common application-data folder and R below the
    // user's folder chosen by lLocal, whatever the overrides.
    int32_t lUserCsidl = lLocal != 0 ? OS_PLAT_CSIDL_LOCAL_APPDATA : OS_PLAT_CSIDL_APPDATA;
    return BelowKnownFolder(b.m_szLegacyRootWriteableDirectory, OS_PLAT_CSIDL_COMMON_APPDATA, pszBrand) &&
           BelowKnownFolder(b.m_szUserRootWriteableDirectory, lUserCsidl, pszBrand);
}

// Writes the log time stamp with microseconds into m_szLogTimeStamp; LogFolderStep builds the log
// folder's name from it.
void TimeStampStep(OsCfgBlock &a_b)
{
    // Only while this run's log folder is not made yet: a later set-up
    // must keep naming the folder that exists.
    if (a_b.m_lLogDirectoryStatus != OS_CFG_LOGDIRECTORYNOTTRIED && a_b.m_szLogTimeStamp[0] != '\0') {
        return;
    }
    // Reached when the log folder was not tried yet or no stamp exists; the stamp then comes from
    // the current system time.
    OsTimeRecord timerecord;
    uint64_t u64Microseconds = 0;
    OsTimeSystem(&timerecord, &u64Microseconds);
    OsTimeFormatUs(&timerecord, u64Microseconds, a_b.m_szLogTimeStamp, sizeof(a_b.m_szLogTimeStamp));
}

// Both desktop members start as the same known folder; CreateFoldersStep may later move
// m_szDesktopDirectory below the model folder.
bool DesktopStep(OsCfgBlock &a_b)
{
    if (OsCfgKnownFolder(OS_PLAT_CSIDL_DESKTOPDIRECTORY, a_b.m_szSharedDesktopDirectory, kPathSize) !=
        OS_STS_SUCCESS) {
        return false;
    }
    // The integrity level is never low here: the desktop is the user's.
    return Copy(a_b.m_szDesktopDirectory, a_b.m_szSharedDesktopDirectory);
}

// Copies the module values into the block with SStrCpy directly, the sources being kPathSize
// buffers themselves.
void ModuleMembersStep(DirsWork &a_w)
{
    SStrCpy(a_w.b.m_szHomeDirectory, kPathSize, a_w.szHome);
    SStrCpy(a_w.b.m_szProgramFileName, kPathSize, a_w.szFile);
    SStrCpy(a_w.b.m_szLibraryPath, kPathSize, a_w.szModule);
    const char *pszSlash = strrchr(a_w.b.m_szLibraryPath, '/');
    // m_szLibraryName is a pointer into m_szLibraryPath, not a copy: it names the file part and
    // changes whenever m_szLibraryPath is rewritten.
    a_w.b.m_szLibraryName = pszSlash != nullptr ? pszSlash + 1 : a_w.b.m_szLibraryPath;
}

// Builds the "common" folders under all four roots, the per-product common folders W/P/tail,
// S/P/tail and L/P/tail, and the device folders S/P/device and L/P/device.
bool CommonStep(DirsWork &a_w)
{
    OsCfgBlock &b = a_w.b;
    const char *pszP = a_w.szProduct;
    char szTail[OS_CFG_FUDGESIZE] = "common";
    // For a utility the tail is its unique name up to the first '_': "scan_tool" gives "scan", and
    // a name without '_' is used whole.
    if (IsUtility(b.m_eoscfgentity)) {
        SStrCpy(szTail, sizeof(szTail), b.m_szFudge);
        szTail[strcspn(szTail, "_")] = '\0';
    } else if (!IsAppLike(b.m_eoscfgentity)) {
        return Unsupported(b.m_eoscfgentity);
    }
    // The chain stops at the first failing join, leaving the later members as they were; each join
    // that appends to its own destination needs the earlier join of the same member.
    return Join(b.m_szRootCommonDirectory, b.m_szRootWriteableDirectory, "common") &&
           Join(b.m_szSharedRootCommonDirectory, b.m_szSharedRootWriteableDirectory, "common") &&
           Join(b.m_szLegacyRootCommonDirectory, b.m_szLegacyRootWriteableDirectory, "common") &&
           Join(b.m_szUserRootCommonDirectory, b.m_szUserRootWriteableDirectory, "common") &&
           Join(b.m_szCommonDirectory, b.m_szRootWriteableDirectory, pszP) &&
           Join(b.m_szCommonDirectory, b.m_szCommonDirectory, szTail) &&
           Join(b.m_szSharedCommonDirectory, b.m_szSharedRootWriteableDirectory, pszP) &&
           Join(b.m_szSharedCommonDirectory, b.m_szSharedCommonDirectory, szTail) &&
           Join(b.m_szLegacyCommonDirectory, b.m_szLegacyRootWriteableDirectory, pszP) &&
           Join(b.m_szLegacyCommonDirectory, b.m_szLegacyCommonDirectory, szTail) &&
           Join(b.m_szSharedDeviceDirectory, b.m_szSharedRootWriteableDirectory, pszP) &&
           Join(b.m_szSharedDeviceDirectory, b.m_szSharedDeviceDirectory, "device") &&
           Join(b.m_szLegacyDeviceDirectory, b.m_szLegacyRootWriteableDirectory, pszP) &&
           Join(b.m_szLegacyDeviceDirectory, b.m_szLegacyDeviceDirectory, "device");
}

// Fills the user folders U, shared and legacy; U also becomes the driver folder and the base of
// the log folder.
bool UserStep(DirsWork &a_w)
{
    OsCfgBlock &b = a_w.b;
    if (IsUtility(b.m_eoscfgentity)) {
        // A utility's user folder is the folder of its log file, e.g. ".../tool/log/u.log" gives
        // ".../tool/log"; ProductStep has already required at least four '/' in that path.
        SStrCpy(b.m_szSharedUserDirectory, kPathSize, kNotValid);
        SStrCpy(b.m_szLegacyUserDirectory, kPathSize, kNotValid);
        if (!Copy(b.m_szUserDirectory, a_w.szLogFile)) {
            return false;
        }
        char *pszSlash = strrchr(b.m_szUserDirectory, '/');
        if (pszSlash != nullptr) {
            *pszSlash = '\0';
        }
        return true;
    }
    if (!IsAppLike(b.m_eoscfgentity)) {
        return Unsupported(b.m_eoscfgentity);
    }
    // X is the unique name, except that "zvs" is stored under "twain"; U is then W/P/X, and the
    // shared and legacy ones likewise below S and L.
    const char *pszX = strcmp(b.m_szFudge, "zvs") == 0 ? "twain" : b.m_szFudge;
    const char *pszP = a_w.szProduct;
    return Join(b.m_szUserDirectory, b.m_szRootWriteableDirectory, pszP) &&
           Join(b.m_szUserDirectory, b.m_szUserDirectory, pszX) &&
           Join(b.m_szSharedUserDirectory, b.m_szSharedRootWriteableDirectory, pszP) &&
           Join(b.m_szSharedUserDirectory, b.m_szSharedUserDirectory, pszX) &&
           Join(b.m_szLegacyUserDirectory, b.m_szLegacyRootWriteableDirectory, pszP) &&
           Join(b.m_szLegacyUserDirectory, b.m_szLegacyUserDirectory, pszX);
}

// Sets the model folders root/P below all four roots and the legacy users folder; the user name
// and m_szModelDirectory are written only when every join succeeded.
bool ModelStep(DirsWork &a_w)
{
    OsCfgBlock &b = a_w.b;
    const char *pszP = a_w.szProduct;
    // The legacy users part holds '/', so three components are appended to L in one Join.
    bool blDone = Join(b.m_szRootModelDirectory, b.m_szRootWriteableDirectory, pszP) &&
                  Join(b.m_szSharedRootModelDirectory, b.m_szSharedRootWriteableDirectory, pszP) &&
                  Join(b.m_szLegacyRootModelDirectory, b.m_szLegacyRootWriteableDirectory, pszP) &&
                  Join(b.m_szUserRootModelDirectory, b.m_szUserRootWriteableDirectory, pszP) &&
                  Join(b.m_szLegacyUsernameDirectory, b.m_szLegacyRootWriteableDirectory,
                       "common/zqscannerservice/users");
    if (!blDone) {
        return false;
    }
    OsPlatGetUserName(b.m_szUsername, sizeof(b.m_szUsername));
    SStrCpy(b.m_szModelDirectory, kPathSize, pszP);
    return true;
}

// Sets m_szModelDirectoryReal, a name: P for applications and libraries, the home folder's name
// for drivers, and for utilities the name of home's parent, e.g. home "/opt/zv/m100/bin" gives
// "m100".
bool ModelRealStep(DirsWork &a_w)
{
    OsCfgBlock &b = a_w.b;
    EOSCFGENTITY eoscfgentity = b.m_eoscfgentity;
    if (eoscfgentity == OS_CFGENTITY_APPLICATION || eoscfgentity == OS_CFGENTITY_DLL) {
        SStrCpy(b.m_szModelDirectoryReal, kPathSize, a_w.szProduct);
        return true;
    }
    if (eoscfgentity == OS_CFGENTITY_DRIVER) {
        LastComponent(a_w.szHome, b.m_szModelDirectoryReal, kPathSize);
        return true;
    }
    if (!IsUtility(eoscfgentity)) {
        return Unsupported(eoscfgentity);
    }
    // Home must hold a '/' to be cut; a home like "/bin" cuts to an empty string and gives an
    // empty name without failing.
    char szParent[kPathSize];
    SStrCpy(szParent, sizeof(szParent), a_w.szHome);
    if (!CutLast(szParent)) {
        return false;
    }
    LastComponent(szParent, b.m_szModelDirectoryReal, kPathSize);
    return true;
}

bool MultimediaStep(OsCfgBlock &a_b)
{
    char szWindows[kPathSize];
    return OsCfgKnownFolder(OS_PLAT_CSIDL_WINDOWS, szWindows, sizeof(szWindows)) == OS_STS_SUCCESS &&
           Join(a_b.m_szMultimediaDirectory, szWindows, "media");
}

// Sets the log folder, its tmp folder, the firmware, pelko and ui folders below szLogBase, and the
// driver folder, which equals U.
bool LogFolderStep(DirsWork &a_w)
{
    OsCfgBlock &b = a_w.b;
    if (IsAppLike(b.m_eoscfgentity)) {
        // "log." plus the stamp and its terminator fits in the stamp size plus 8; stamp T gives
        // U/log.T, with tmp, firmware, pelko and ui below it.
        char szLog[OS_CFG_LOGTIMESTAMPSIZE + 8];
        SStrPrintf(szLog, sizeof(szLog), "log.%s", b.m_szLogTimeStamp);
        if (!Join(b.m_szLogDirectory, b.m_szUserDirectory, szLog) || !Copy(a_w.szLogBase, b.m_szLogDirectory)) {
            return false;
        }
    } else if (IsUtility(b.m_eoscfgentity)) {
        // A utility logs into U itself: U "/x/y/log" gives tmp "/x/y/log/tmp" but firmware
        // "/x/y/firmware", its log base being U's parent.
        if (!Copy(b.m_szLogDirectory, b.m_szUserDirectory) || !Copy(a_w.szLogBase, b.m_szLogDirectory) ||
            !CutLast(a_w.szLogBase)) {
            return false;
        }
    } else {
        return Unsupported(b.m_eoscfgentity);
    }
    return Join(b.m_szTmpDirectory, b.m_szLogDirectory, "tmp") && Join(b.m_szFwDirectory, a_w.szLogBase, "firmware") &&
           Join(b.m_szPelkoDirectory, a_w.szLogBase, "pelko") && Join(b.m_szUiDirectory, a_w.szLogBase, "ui") &&
           Copy(b.m_szDriverDirectory, b.m_szUserDirectory);
}

// "const.ini" in the folder, or "const.ini.txt" when only that exists.
bool ConstIniName(char *a_szDst, const char *a_szFolder)
{
    // The ".txt" name is taken only when "const.ini" is absent and the ".txt" file exists, so with
    // neither file the name stays "const.ini".
    if (!Join(a_szDst, a_szFolder, "const.ini")) {
        return false;
    }
    char szTxt[kPathSize];
    SStrPrintf(szTxt, sizeof(szTxt), "%s.txt", a_szDst);
    if (!OsFileExists(a_szDst) && szTxt[0] != '\0' && OsFileExists(szTxt)) {
        SStrCpy(a_szDst, kPathSize, szTxt);
    }
    return true;
}

// Logs the entity but returns true, so an unknown entity leaves its names unset without ending the
// set-up.
bool UnrecognizedEntity(EOSCFGENTITY a_eoscfgentity)
{
    OS_LOG(OS_LOGLEVEL_ASSERT, "unrecognized m_eoscfgentity...%d", static_cast<int>(a_eoscfgentity));
    return true;
}

// App-like entities keep their "const.ini" in the user folders, utilities in the common ones,
// since a utility's shared and legacy user folders hold only "(not valid)".
bool ConfigNamesStep(OsCfgBlock &a_b)
{
    if (IsAppLike(a_b.m_eoscfgentity)) {
        return ConstIniName(a_b.m_szConfigFilenameConstIni, a_b.m_szUserDirectory) &&
               ConstIniName(a_b.m_szSharedConfigFilenameConstIni, a_b.m_szSharedUserDirectory) &&
               ConstIniName(a_b.m_szLegacyConfigFilenameConstIni, a_b.m_szLegacyUserDirectory);
    }
    if (IsUtility(a_b.m_eoscfgentity)) {
        return ConstIniName(a_b.m_szConfigFilenameConstIni, a_b.m_szCommonDirectory) &&
               ConstIniName(a_b.m_szSharedConfigFilenameConstIni, a_b.m_szSharedCommonDirectory) &&
               ConstIniName(a_b.m_szLegacyConfigFilenameConstIni, a_b.m_szLegacyCommonDirectory);
    }
    return UnrecognizedEntity(a_b.m_eoscfgentity);
}

// Sets the log, GUI and simulator file names; the GUI file is "setup001.ini" in U, the simulator
// file "ramscan.txt" in the common folder.
bool FileNamesStep(DirsWork &a_w)
{
    OsCfgBlock &b = a_w.b;
    bool blLog = true;
    if (IsAppLike(b.m_eoscfgentity)) {
        char szName[OS_CFG_FUDGESIZE + 8];
        // An app-like entity logs to "<unique name>.log" in its time-stamped log folder.
        SStrPrintf(szName, sizeof(szName), "%s.log", b.m_szFudge);
        blLog = Join(b.m_szLogFilename, a_w.szLogBase, szName);
    } else if (IsUtility(b.m_eoscfgentity)) {
        // A utility keeps the log file it already writes; with no log file the member is left as
        // it was and the step still succeeds.
        blLog = a_w.szLogFile[0] == '\0' || Copy(b.m_szLogFilename, a_w.szLogFile);
    } else {
        UnrecognizedEntity(b.m_eoscfgentity);
    }
    return blLog && Join(b.m_szGuiFilename, b.m_szUserDirectory, "setup001.ini") &&
           Join(b.m_szSimulatorFilename, b.m_szCommonDirectory, "ramscan.txt");
}

// "ZVS_SHGETFOLDERPATH": one root for everything.
void MergeStep(DirsWork &a_w)
{
    if (!a_w.blMerged) {
        return;
    }
    // Runs after every name is derived and before PointTags, so the published settings carry the
    // merged values; the legacy const.ini name is not changed.
    OsCfgBlock &b = a_w.b;
    char *const apszRoot[] = {b.m_szSharedRootWriteableDirectory, b.m_szLegacyRootWriteableDirectory,
                              b.m_szUserRootWriteableDirectory};
    char *const apszRootCommon[] = {b.m_szSharedRootCommonDirectory, b.m_szLegacyRootCommonDirectory,
                                    b.m_szUserRootCommonDirectory};
    char *const apszRootModel[] = {b.m_szSharedRootModelDirectory, b.m_szLegacyRootModelDirectory,
                                   b.m_szUserRootModelDirectory};
    for (int lTwin = 0; lTwin < 3; ++lTwin) {
        SStrCpy(apszRoot[lTwin], kPathSize, b.m_szRootWriteableDirectory);
        SStrCpy(apszRootCommon[lTwin], kPathSize, b.m_szRootCommonDirectory);
        SStrCpy(apszRootModel[lTwin], kPathSize, b.m_szRootModelDirectory);
    }
    // The device folders take the common folder itself, not a "device" folder below it.
    for (char *pszCommon : {b.m_szLegacyCommonDirectory, b.m_szSharedCommonDirectory, b.m_szLegacyDeviceDirectory,
                            b.m_szSharedDeviceDirectory}) {
        SStrCpy(pszCommon, kPathSize, b.m_szCommonDirectory);
    }
    SStrCpy(b.m_szLegacyUserDirectory, kPathSize, b.m_szUserDirectory);
    SStrCpy(b.m_szSharedUserDirectory, kPathSize, b.m_szUserDirectory);
    SStrCpy(b.m_szSharedConfigFilenameConstIni, kPathSize, b.m_szConfigFilenameConstIni);
    SStrCpy(b.m_szSharedDesktopDirectory, kPathSize, b.m_szDesktopDirectory);
}

// Creates folders on disk and may reset the desktop; "ZVS_NOLOGGING" non-zero skips the root,
// common and user folders but not the desktop or the log folder.
void CreateFoldersStep(DirsWork &a_w)
{
    OsCfgBlock &b = a_w.b;
    bool blLogging = GetEnvLong("ZVS_NOLOGGING", 0) == 0;
    if (blLogging) {
        if (!OsFileExists(b.m_szLegacyRootWriteableDirectory)) {
            // The legacy root is made with the attributes OsCfgSecurityAttributes gives; W and the
            // others get default attributes.
            OsFileCreateDirectory(b.m_szLegacyRootWriteableDirectory, OsCfgSecurityAttributes());
        }
        if (!OsFileExists(b.m_szRootWriteableDirectory)) {
            OsFileCreateDirectory(b.m_szRootWriteableDirectory, nullptr);
        }
    }
    char szForce[kForceSize] = "";
    GetEnv("ZVS_FORCESETACCESS", "0", sizeof(szForce), szForce, false);
    // Access on the legacy root is set again when the block asks for it or the variable starts
    // with '1'.
    if (b.m_blForceSetAccess != 0 || szForce[0] == '1') {
        OsCfgSetNamedSecurity(b.m_szLegacyRootWriteableDirectory, OS_CFG_NAMEDSECURITY_FILE);
    }
    if (blLogging) {
        for (const char *pszFolder : {b.m_szRootCommonDirectory, b.m_szCommonDirectory, b.m_szUserDirectory}) {
            OsFileCreateDirectory(pszFolder, nullptr);
        }
    }
    // With a root override, or with no desktop known, the desktop becomes "userfiles" below W's
    // model folder, and that folder is made.
    if (a_w.szRootOverride[0] != '\0' || b.m_szDesktopDirectory[0] == '\0') {
        if (Join(b.m_szDesktopDirectory, b.m_szRootModelDirectory, "userfiles")) {
            OsFileCreateDirectory(b.m_szDesktopDirectory, nullptr);
        }
    }
    // The log folder is tried once per block: its status is kept, so later set-ups neither retry
    // it nor, through TimeStampStep, change the stamp that names it.
    if (b.m_lLogDirectoryStatus == OS_CFG_LOGDIRECTORYNOTTRIED) {
        b.m_lLogDirectoryStatus = OsFileCreateDirectory(b.m_szLogDirectory, nullptr);
    }
}

// Tag 11 stays for the defaults step, which leaves it empty.
void PointTags(COsCfgImpl &a_oscfgimpl)
{
    // Publishes the folder members as main-section settings, each Set given a pointer to the block
    // member.
    OsCfgBlock &b = *a_oscfgimpl.m_poscfgblock;
    struct TagMember {
        int32_t lTag;
        const char *pszMember;
    };
    const TagMember atagmember[] = {
        {OS_CFGTAG_HOMEDIRECTORY, b.m_szHomeDirectory},
        {OS_CFGTAG_HOMENAME, b.m_szProgramFileName},
        {OS_CFGTAG_USERDIRECTORY, b.m_szUserDirectory},
        {OS_CFGTAG_ROOTPATH, b.m_szRootWriteableDirectory},
        {OS_CFGTAG_ROOTPATHSHARED, b.m_szSharedRootWriteableDirectory},
        {OS_CFGTAG_ROOTPATHLEGACY, b.m_szLegacyRootWriteableDirectory},
        {OS_CFGTAG_ROOTPATHUSER, b.m_szUserRootWriteableDirectory},
        {OS_CFGTAG_LOGDIRECTORY, b.m_szLogDirectory},
        {OS_CFGTAG_ROOTMODELDIRECTORY, b.m_szRootModelDirectory},
        {OS_CFGTAG_ROOTMODELDIRECTORYSHARED, b.m_szSharedRootModelDirectory},
        {OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, b.m_szLegacyRootModelDirectory},
        {OS_CFGTAG_USERNAMEDIRECTORYLEGACY, b.m_szLegacyUsernameDirectory},
        {OS_CFGTAG_USERNAME, b.m_szUsername},
        {OS_CFGTAG_MODELDIRECTORY, b.m_szModelDirectory},
        {OS_CFGTAG_LOCALLOWDIRECTORY, b.m_szLocalLowDirectory},
        {OS_CFGTAG_TMPDIRECTORY, b.m_szTmpDirectory},
    };
    for (const TagMember &tagmember : atagmember) {
        a_oscfgimpl.Set(OS_CFGSECTION_MAIN, tagmember.lTag, tagmember.pszMember);
    }
}

// The module's folder, "lib" dropped: its model and parent names.
bool ModelAndParent(const char *a_szHome, char *a_szModel, char *a_szParent, bool *a_pblLib)
{
    // Home "/opt/zorva/m100/lib" drops "lib" and gives model "m100" and parent "zorva";
    // "/opt/zorva/m100" gives the same names with *a_pblLib false.
    char szWork[kPathSize];
    SStrCpy(szWork, sizeof(szWork), a_szHome);
    size_t sizetWork = OsFilePathNormalize(szWork, '/');
    // A trailing '/' is removed first so that the last component is not empty.
    if (sizetWork > 0 && szWork[sizetWork - 1] == '/') {
        szWork[sizetWork - 1] = '\0';
    }
    char *pszSlash = strrchr(szWork, '/');
    if (pszSlash == nullptr || static_cast<size_t>(pszSlash - szWork) > kPathSize) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "slash not found...<%s>", szWork);
        return false;
    }
    *a_pblLib = strcasecmp(pszSlash + 1, "lib") == 0;
    if (*a_pblLib) {
        *pszSlash = '\0';
    }
    LastComponent(szWork, a_szModel, kNameSize);
    if (!CutLast(szWork)) {
        return false;
    }
    // After the model is cut there must still be a '/', so "/m100" fails while "/opt/m100" gives
    // parent "opt".
    if (strchr(szWork, '/') == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "slash not found...<%s>", szWork);
        return false;
    }
    LastComponent(szWork, a_szParent, kNameSize);
    return true;
}

// Answers the root query with only the module, system-folder and data-root steps and no override
// step, so both overrides stay empty; it still writes the system folder and the four roots into
// the block.
EOSSTS FolderQuery(DirsWork &a_w, char *a_szPath, size_t a_sizetPath, char *a_szModel, size_t a_sizetModel,
                   char *a_szParent, size_t a_sizetParent, char *a_szRoot, size_t a_sizetRoot)
{
    char szModel[kNameSize];
    char szParent[kNameSize];
    bool blLib = false;
    if (!ModuleStep(a_w) || !ModelAndParent(a_w.szHome, szModel, szParent, &blLib)) {
        return OS_STS_FAIL;
    }
    // Model and parent are handed out before the roots are built, so they are set even when the
    // query then fails.
    if (a_szModel != nullptr) {
        SStrCpy(a_szModel, a_sizetModel, szModel);
    }
    if (a_szParent != nullptr) {
        SStrCpy(a_szParent, a_sizetParent, szParent);
    }
    if (!SystemFolderStep(a_w) || !DataRootsStep(a_w)) {
        return OS_STS_FAIL;
    }
    char *pszW = a_w.b.m_szRootWriteableDirectory;
    // a_szRoot gets W before the parent name is added below; a_szPath gets it after.
    if (a_szRoot != nullptr) {
        SStrCpy(a_szRoot, a_sizetRoot, pszW);
    }
    // For a module in "lib", W gets the parent name appended unless StrIstr finds it in W already;
    // a parent "zorva" is first replaced by OS_CFG_ROOTDIRECTORYDEFAULT. pszW is the block member,
    // so this changes m_szRootWriteableDirectory too.
    if (blLib) {
        if (strcasecmp(szParent, kZorva) == 0) {
            SStrCpy(szParent, sizeof(szParent), OS_CFG_ROOTDIRECTORYDEFAULT);
        }
        if (StrIstr(pszW, szParent) == nullptr && !Join(pszW, pszW, szParent)) {
            return OS_STS_FAIL;
        }
    }
    SStrCpy(a_szPath, a_sizetPath, pszW);
    return OS_STS_SUCCESS;
}

} // namespace

// Builds all folder and file names of the configuration, or with a non-null a_szPath only answers
// the root query; the other out-parameters are used only then.
EOSSTS COsCfgImpl::SetDirectories(char *a_szPath, size_t a_sizetPath, char *a_szModel, size_t a_sizetModel,
                                  char *a_szParent, size_t a_sizetParent, char *a_szRoot, size_t a_sizetRoot)
{
    if (m_poscfgblock == nullptr) {
        return OS_STS_FAIL;
    }
    // Every string starts empty and blMerged false: the steps read an empty value as not given.
    DirsWork w{*m_poscfgblock, {}, {}, {}, {}, {}, false, {}, {}, {}};
    if (a_szPath != nullptr) {
        return FolderQuery(w, a_szPath, a_sizetPath, a_szModel, a_sizetModel, a_szParent, a_sizetParent, a_szRoot,
                           a_sizetRoot);
    }
    if (!ModuleStep(w)) {
        return OS_STS_FAIL;
    }
    OverrideStep(w);
    // The order is required: P and the roots come before every folder built on them, the stamp
    // before the log folder, U before the log, configuration and file names, and the merge before
    // the settings are published; a failure leaves the block part filled.
    if (!ProductStep(w) || !SystemFolderStep(w) || !DataRootsStep(w)) {
        return OS_STS_FAIL;
    }
    TimeStampStep(w.b);
    if (!DesktopStep(w.b)) {
        return OS_STS_FAIL;
    }
    ModuleMembersStep(w);
    if (!CommonStep(w) || !UserStep(w) || !ModelStep(w) || !ModelRealStep(w) || !MultimediaStep(w.b) ||
        !LogFolderStep(w) || !ConfigNamesStep(w.b) || !FileNamesStep(w)) {
        return OS_STS_FAIL;
    }
    MergeStep(w);
    PointTags(*this);
    // Folders are made last, from the final merged names; this also records the log folder status.
    CreateFoldersStep(w);
    // A non-zero "ZVS_DEBUG" writes the dump into the log folder just set.
    if (GetEnvLong("ZVS_DEBUG", 0) != 0) {
        Dump(nullptr);
    }
    return OS_STS_SUCCESS;
}
