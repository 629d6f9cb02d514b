// The configuration's implementation, shared by the file pairs that make up
// the configuration component; nothing outside the component includes it.
// Every member lives in one zero-filled block, so the whole configuration
// is one allocation and a value may point into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_coscfg.h"
#include "os_coscfgbrand.h"
#include "os_cosfilelib.h"

class COsFile;
class COsThread;

// Entry s * 401 + t holds (s, t); section 0 and tag 0 stay unused.
constexpr size_t OS_CFG_ITEMCOUNT = (OS_CFG_SECTIONCOUNT + 1) * (OS_CFG_TAGCOUNT + 1);
constexpr size_t OS_CFG_PATHSIZE = 512;
constexpr size_t OS_CFG_FUDGESIZE = 128;
constexpr size_t OS_CFG_NUMBERSIZE = 16;
constexpr size_t OS_CFG_FILTERSIZE = 128;
constexpr size_t OS_CFG_BRANDSIZE = 2048;
constexpr size_t OS_CFG_REDOZREPLYSIZE = 2048;
constexpr size_t OS_CFG_USERNAMESIZE = 256;
// 20 digits of the UTC start time and the terminator.
constexpr size_t OS_CFG_LOGTIMESTAMPSIZE = 21;
// m_lLogDirectoryStatus before this run's log folder was tried.
constexpr int32_t OS_CFG_LOGDIRECTORYNOTTRIED = 262;
constexpr size_t OS_CFG_FILEDATASIZE = 65536;
constexpr size_t OS_CFG_UNITSBEHAVIORSIZE = 10;

struct OsCfgBlock {
    const char *m_pszItems[OS_CFG_ITEMCOUNT];
    char m_szApplication[OS_CFG_PATHSIZE];
    char m_szFudge[OS_CFG_FUDGESIZE];
    uint8_t m_blForceSetAccess;
    // Texts that tags 44, 45, 47, 176, 182 and 71 point at.
    char m_szLogDebug[OS_CFG_NUMBERSIZE];
    char m_szLogFilter[OS_CFG_FILTERSIZE];
    char m_szDebugDisplayLength[OS_CFG_NUMBERSIZE];
    char m_szForceSocketMonitorTimeout[OS_CFG_NUMBERSIZE];
    char m_szForceUsbMonitorTimeout[OS_CFG_NUMBERSIZE];
    char m_szUiTimeout[OS_CFG_NUMBERSIZE];
    EOSCFGENTITY m_eoscfgentity;
    int32_t m_lLogDirectoryStatus;
    // The component's own tables; the counts include the end rows and are 0
    // without tables.
    int32_t m_lCfgSectionCount;
    int32_t m_lCfgTagCount;
    const OsCfgName *m_poscfgsection;
    const OsCfgName *m_poscfgtag;
    const char **m_ppszCfgData;
    OsCfgEnv *m_poscfgenv;
    char *m_szEnvText;
    char m_szVersion[OS_CFG_VERSIONTEXTS][OS_CFG_VERSIONSIZE];
    OsFileLibrary m_osfilelibraryRedoz;
    char *m_szRedozReply;
    OsCfgPfnRedozEntry m_pfnRedozEntry;
    uint8_t m_blVersionOverride;
    char m_szBrand[OS_CFG_BRANDSIZE];
    COsThread *m_posthreadManageLogDirectories;
    // The "const.ini" texts, shared and legacy; values read from them point
    // inside.
    char m_szFileData[OS_CFG_FILEDATASIZE];
    char m_szFileDataLegacy[OS_CFG_FILEDATASIZE];
    char m_szUnitsBehavior[OS_CFG_UNITSBEHAVIORSIZE];
    // This run's "log.lock", held open while the configuration lives.
    COsFile *m_posfileLogLock;
    OsCfgBrand m_oscfgbrand;
    // The folders and file names the folder set-up works out
    // (os_coscfgdirs.cpp); section 1 tags point at most of them.
    char m_szHomeDirectory[OS_CFG_PATHSIZE];
    char m_szProgramFileName[OS_CFG_PATHSIZE];
    char m_szLibraryPath[OS_CFG_PATHSIZE];
    const char *m_szLibraryName;
    char m_szSystemDirectory[OS_CFG_PATHSIZE];
    char m_szRootWriteableDirectory[OS_CFG_PATHSIZE];
    char m_szSharedRootWriteableDirectory[OS_CFG_PATHSIZE];
    char m_szLegacyRootWriteableDirectory[OS_CFG_PATHSIZE];
    char m_szUserRootWriteableDirectory[OS_CFG_PATHSIZE];
    char m_szRootCommonDirectory[OS_CFG_PATHSIZE];
    char m_szSharedRootCommonDirectory[OS_CFG_PATHSIZE];
    char m_szLegacyRootCommonDirectory[OS_CFG_PATHSIZE];
    char m_szUserRootCommonDirectory[OS_CFG_PATHSIZE];
    char m_szCommonDirectory[OS_CFG_PATHSIZE];
    char m_szSharedCommonDirectory[OS_CFG_PATHSIZE];
    char m_szLegacyCommonDirectory[OS_CFG_PATHSIZE];
    char m_szSharedDeviceDirectory[OS_CFG_PATHSIZE];
    char m_szLegacyDeviceDirectory[OS_CFG_PATHSIZE];
    char m_szUserDirectory[OS_CFG_PATHSIZE];
    char m_szSharedUserDirectory[OS_CFG_PATHSIZE];
    char m_szLegacyUserDirectory[OS_CFG_PATHSIZE];
    char m_szRootModelDirectory[OS_CFG_PATHSIZE];
    char m_szSharedRootModelDirectory[OS_CFG_PATHSIZE];
    char m_szLegacyRootModelDirectory[OS_CFG_PATHSIZE];
    char m_szUserRootModelDirectory[OS_CFG_PATHSIZE];
    char m_szLegacyUsernameDirectory[OS_CFG_PATHSIZE];
    char m_szUsername[OS_CFG_USERNAMESIZE];
    char m_szModelDirectory[OS_CFG_PATHSIZE];
    char m_szModelDirectoryReal[OS_CFG_PATHSIZE];
    char m_szMultimediaDirectory[OS_CFG_PATHSIZE];
    char m_szLocalLowDirectory[OS_CFG_PATHSIZE];
    char m_szVirtualizedDirectory[OS_CFG_PATHSIZE];
    char m_szSharedDesktopDirectory[OS_CFG_PATHSIZE];
    char m_szDesktopDirectory[OS_CFG_PATHSIZE];
    char m_szLogTimeStamp[OS_CFG_LOGTIMESTAMPSIZE];
    char m_szLogDirectory[OS_CFG_PATHSIZE];
    char m_szTmpDirectory[OS_CFG_PATHSIZE];
    char m_szFwDirectory[OS_CFG_PATHSIZE];
    char m_szPelkoDirectory[OS_CFG_PATHSIZE];
    char m_szUiDirectory[OS_CFG_PATHSIZE];
    char m_szDriverDirectory[OS_CFG_PATHSIZE];
    char m_szConfigFilenameConstIni[OS_CFG_PATHSIZE];
    char m_szSharedConfigFilenameConstIni[OS_CFG_PATHSIZE];
    char m_szLegacyConfigFilenameConstIni[OS_CFG_PATHSIZE];
    char m_szLogFilename[OS_CFG_PATHSIZE];
    char m_szGuiFilename[OS_CFG_PATHSIZE];
    char m_szSimulatorFilename[OS_CFG_PATHSIZE];
};

class COsCfgImpl {
public:
    // The short form, enough for a folder query: the block with the entity,
    // the unique name and the log folder not tried yet. m_poscfgblock stays
    // null when it cannot be had.
    COsCfgImpl(const char *a_szUniqueName, EOSCFGENTITY a_eoscfgentity);
    ~COsCfgImpl();
    COsCfgImpl(const COsCfgImpl &) = delete;
    COsCfgImpl &operator=(const COsCfgImpl &) = delete;

    const char *Get(int32_t a_lSection, int32_t a_lTag);
    EOSSTS Set(int32_t a_lSection, int32_t a_lTag, const char *a_szValue);
    const char *GetByName(const char *a_szSection, const char *a_szTag);
    OsCfgEnv *EnvironmentList();
    // The folder set-up (a_szPath null) or the folder query; 0 or 1
    // (os_coscfgdirs.cpp).
    EOSSTS SetDirectories(char *a_szPath, size_t a_sizetPath, char *a_szModel, size_t a_sizetModel, char *a_szParent,
                          size_t a_sizetParent, char *a_szRoot, size_t a_sizetRoot);
    // The defaults step (os_coscfgdefaults.cpp).
    void SetDefaults();
    // The configuration dump into a_szFolder, or this run's log folder when
    // null (os_coscfgdump.cpp).
    EOSSTS Dump(const char *a_szFolder);
    void StopManageLogDirectories();
    // One pass of the "managelogdirectories" thread (os_coscfglogdirs.cpp).
    void ManageLogDirectories(COsThread *a_posthread);
    // Closes and so removes this run's "log.lock".
    void ReleaseLogLock();
    const char *RedozInterfaceOpen();
    // Fills the brand members (os_coscfgbrand.h).
    void LoadBrand();

    OsCfgBlock *m_poscfgblock;
};

// The "managelogdirectories" procedure; the thread's data is the
// implementation.
uint32_t OsCfgManageLogDirectoriesProc(COsThread *a_posthread);

// The implementation behind a configuration object, or null.
COsCfgImpl *OsCfgImplOf(const COsCfg *a_poscfg);
