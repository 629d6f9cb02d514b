// The folder set-up and the folder query. The module identity is resolved
// once per process, so a test that places its module in its own folder
// skips when an earlier test of the same process resolved it (CTest runs
// every case alone).
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfgimpl.h"
#include "os_coscfgswitch.h"
#include "os_cosmem.h"
#include "os_testenv.h"
#include "os_testlogfile.h"

namespace {

// Checks how COsCfgImpl::SetDirectories fills the block's folder and file fields from the module's
// location, environment switches and override files, and how its query form fills caller buffers.
// Each test first places a copy of ZVS_FAKEOBJECT as the module through Module, then builds a
// fresh COsCfgImpl through Make, which resets the switches and applies the brand. It then runs
// SetUpFolders and compares block fields, main-section tags, created folders and log-file counts
// against paths below the test folder. SetUp installs the log file and a malloc COsMem and turns
// the users folder off. TearDown releases the implementation before the memory object.
class DirsTest : public OsTestEnv {
protected:
    // Runs the base set-up first so PathOf names this test's folder, and opens the log file before
    // any configuration code can write to it.
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("dirs.log"));
        // The new object is not kept here; TearDown releases it through g_posmem.
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
        OsCfgSwitchesReset();
        // Every test starts with the users folder off; tests that need it set the variable to "1"
        // before Make.
        setenv("ZVS_USEUSERSFOLDER", "0", 1);
    }
    void TearDown() override
    {
        // Resets the implementation before deleting the memory object, so the implementation is
        // always destroyed first.
        m_poscfgimpl.reset();
        OsCfgSwitchesReset();
        // Some tests set this variable or expect set-up to export it; unsetting it here stops it
        // reaching the next test run in the same process.
        unsetenv("ZVS_OVERRIDEINI");
        delete g_posmem;
        m_poslogfile.reset();
        OsTestEnv::TearDown();
    }

    // Places the module at a_szPath below the test's folder; false when the
    // identity was already resolved.
    bool Module(const std::string &a_szPath)
    {
        std::string szModule = PathOf(a_szPath);
        std::filesystem::create_directories(std::filesystem::path(szModule).parent_path());
        std::filesystem::copy_file(ZVS_FAKEOBJECT, szModule);
        // Loads the copy now and locally, so the handle passed on names this exact file.
        void *pvModule = dlopen(szModule.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(pvModule, nullptr) << dlerror();
        OsCfgModuleSet(pvModule);
        char szPath[512];
        // The resolved path equals the copy's path only when this call fixed the identity; an
        // identity fixed earlier gives a different path and a false result.
        OsCfgApplicationPath(szPath, sizeof(szPath));
        return szModule == szPath;
    }

    // Resets the switches before each construction because tests change the environment between
    // Make calls within one test. Replacing m_poscfgimpl destroys the previous implementation, so
    // a block reference from an earlier call is not used afterwards. The query tests pass
    // a_blBrand false to skip OsCfgBrandApply.
    OsCfgBlock &Make(const char *a_szUnique = "flashtender", EOSCFGENTITY a_eoscfgentity = OS_CFGENTITY_APPLICATION,
                     bool a_blBrand = true)
    {
        OsCfgSwitchesReset();
        m_poscfgimpl = std::make_unique<COsCfgImpl>(a_szUnique, a_eoscfgentity);
        EXPECT_NE(m_poscfgimpl->m_poscfgblock, nullptr);
        if (a_blBrand) {
            OsCfgBrandApply(&m_poscfgimpl->m_poscfgblock->m_oscfgbrand, nullptr);
        }
        return *m_poscfgimpl->m_poscfgblock;
    }
    // Null buffers with zero sizes select the set-up form; QueryFromALibFolder passes real buffers
    // to get the query form.
    EOSSTS SetUpFolders() { return m_poscfgimpl->SetDirectories(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); }
    // Reads a tag back from the main section as a string.
    std::string Tag(int32_t a_lTag) { return m_poscfgimpl->Get(OS_CFGSECTION_MAIN, a_lTag); }

    std::unique_ptr<OsTestLogFile> m_poslogfile;
    std::unique_ptr<COsCfgImpl> m_poscfgimpl;
};

// GTEST_SKIP returns from the test body, so the macro is the first statement of each test, before
// any folder is made.
#define OS_TEST_MODULE(a_szPath)                                                                                       \
    if (!Module(a_szPath)) {                                                                                           \
        GTEST_SKIP() << "the module identity was resolved earlier in this process";                                   \
    }

// A failed stat counts as world-writable, so EXPECT_FALSE also fails when the folder is missing.
bool WorldWritable(const std::string &a_szPath)
{
    struct stat st;
    return stat(a_szPath.c_str(), &st) != 0 || (st.st_mode & S_IWOTH) != 0;
}

} // namespace

// Full layout for an application with the users folder off: the home directory is the module's
// folder, and the program file name is lower-cased while the library name keeps its case. The
// user, legacy user and driver folders all coincide, and every log-related path hangs off the user
// folder plus "log." and the run's timestamp.
TEST_F(DirsTest, InstallerLayoutWithUsersFolderOff)
{
    OS_TEST_MODULE("opt/Flash/FlashTender.so");
    OsCfgBlock &b = Make();
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    const std::string szW = PathOf("sysroot/var/lib/zvs_zorva");
    const std::string szUser = szW + "/flashtender/flashtender";
    // The timestamp must be exactly twenty digits; it is the only part of the log path not fixed
    // by the test folder.
    EXPECT_TRUE(std::regex_match(b.m_szLogTimeStamp, std::regex("[0-9]{20}"))) << b.m_szLogTimeStamp;
    const std::string szLog = szUser + "/log." + b.m_szLogTimeStamp;
    // pszMember points at the block's own buffer, so each row compares the live field.
    struct Case {
        const char *pszMember;
        std::string szExpected;
    };
    const Case acase[] = {
        {b.m_szHomeDirectory, PathOf("opt/Flash")},
        {b.m_szProgramFileName, "flashtender.so"},
        {b.m_szLibraryPath, PathOf("opt/Flash/FlashTender.so")},
        {b.m_szLibraryName, "FlashTender.so"},
        {b.m_szSystemDirectory, PathOf("sysroot/usr/lib/zorva")},
        {b.m_szRootWriteableDirectory, szW},
        {b.m_szSharedRootWriteableDirectory, szW},
        {b.m_szLegacyRootWriteableDirectory, szW},
        {b.m_szUserRootWriteableDirectory, PathOf("config/zvs_zorva")},
        {b.m_szRootCommonDirectory, szW + "/common"},
        {b.m_szUserRootCommonDirectory, PathOf("config/zvs_zorva/common")},
        {b.m_szCommonDirectory, szW + "/flashtender/common"},
        {b.m_szSharedDeviceDirectory, szW + "/flashtender/device"},
        {b.m_szUserDirectory, szUser},
        {b.m_szLegacyUserDirectory, szUser},
        {b.m_szRootModelDirectory, szW + "/flashtender"},
        {b.m_szUserRootModelDirectory, PathOf("config/zvs_zorva/flashtender")},
        {b.m_szLegacyUsernameDirectory, szW + "/common/zqscannerservice/users"},
        {b.m_szUsername, getpwuid(geteuid())->pw_name},
        {b.m_szModelDirectory, "flashtender"},
        {b.m_szModelDirectoryReal, "flashtender"},
        {b.m_szMultimediaDirectory, PathOf("sysroot/usr/share/media")},
        {b.m_szLocalLowDirectory, ""},
        {b.m_szVirtualizedDirectory, ""},
        {b.m_szSharedDesktopDirectory, PathOf("desktop")},
        {b.m_szDesktopDirectory, PathOf("desktop")},
        {b.m_szLogDirectory, szLog},
        {b.m_szTmpDirectory, szLog + "/tmp"},
        {b.m_szFwDirectory, szLog + "/firmware"},
        {b.m_szPelkoDirectory, szLog + "/pelko"},
        {b.m_szUiDirectory, szLog + "/ui"},
        {b.m_szDriverDirectory, szUser},
        {b.m_szConfigFilenameConstIni, szUser + "/const.ini"},
        {b.m_szLogFilename, szLog + "/flashtender.log"},
        {b.m_szGuiFilename, szUser + "/setup001.ini"},
        {b.m_szSimulatorFilename, szW + "/flashtender/common/ramscan.txt"},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(std::string(c.pszMember), c.szExpected);
    }
    // The tags mirror the block fields, except the driver-directory tag, which stays empty while
    // m_szDriverDirectory holds the user folder.
    EXPECT_EQ(Tag(OS_CFGTAG_ROOTPATH), szW);
    EXPECT_EQ(Tag(OS_CFGTAG_LOGDIRECTORY), szLog);
    EXPECT_EQ(Tag(OS_CFGTAG_USERDIRECTORY), szUser);
    EXPECT_EQ(Tag(OS_CFGTAG_TMPDIRECTORY), szLog + "/tmp");
    EXPECT_EQ(Tag(OS_CFGTAG_DRIVERDIRECTORY), "");
    // Set-up must create these folders, not only name them.
    for (const std::string &szFolder : {szW, szW + "/common", szW + "/flashtender/common", szUser, szLog}) {
        EXPECT_TRUE(std::filesystem::is_directory(szFolder)) << szFolder;
    }
    // The data root must come out without the others-write bit.
    EXPECT_FALSE(WorldWritable(szW));
    EXPECT_EQ(b.m_lLogDirectoryStatus, OS_STS_SUCCESS);
}

// A second set-up in the same run keeps the first log folder and timestamp, so the log path is not
// derived again.
TEST_F(DirsTest, RepeatedSetUpKeepsTheRunsLogFolder)
{
    OS_TEST_MODULE("opt/flash/flash.so");
    OsCfgBlock &b = Make();
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    const std::string szLog = b.m_szLogDirectory;
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(b.m_szLogDirectory), szLog);
    EXPECT_TRUE(std::filesystem::is_directory(szLog));
}

// The leaf of the user folder follows the unique name and entity. Lowercase "zvs" as an
// application gets "twain", while uppercase "ZVS" as a DLL and "a_b" as an application repeat the
// name. The common folder always uses "common".
TEST_F(DirsTest, UniqueNameRules)
{
    OS_TEST_MODULE("opt/flash/flash.so");
    struct Case {
        const char *pszUnique;
        EOSCFGENTITY eoscfgentity;
        const char *pszUserTail;
        const char *pszCommonTail;
    };
    const Case acase[] = {
        {"zvs", OS_CFGENTITY_APPLICATION, "zvs/twain", "zvs/common"},
        {"ZVS", OS_CFGENTITY_DLL, "ZVS/ZVS", "ZVS/common"},
        {"a_b", OS_CFGENTITY_APPLICATION, "a_b/a_b", "a_b/common"},
    };
    // The trailing slash lets each tail be appended directly.
    const std::string szW = PathOf("sysroot/var/lib/zvs_zorva/");
    for (const Case &c : acase) {
        OsCfgBlock &b = Make(c.pszUnique, c.eoscfgentity);
        // Each pass rebuilds through Make, so b refers to the new block.
        ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS) << c.pszUnique;
        EXPECT_EQ(std::string(b.m_szUserDirectory), szW + c.pszUserTail);
        // With the users folder off, the shared user folder equals the user folder.
        EXPECT_EQ(std::string(b.m_szSharedUserDirectory), szW + c.pszUserTail);
        EXPECT_EQ(std::string(b.m_szCommonDirectory), szW + c.pszCommonTail);
    }
}

// For a driver, the module's parent folder name ("m62xx" here) becomes the model folder and
// replaces the unique name in the user path.
TEST_F(DirsTest, DriverModuleFolderNamesTheProduct)
{
    OS_TEST_MODULE("drivers/m62xx/driver.so");
    OsCfgBlock &b = Make("zvs", OS_CFGENTITY_DRIVER);
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    EXPECT_STREQ(b.m_szModelDirectory, "m62xx");
    EXPECT_STREQ(b.m_szModelDirectoryReal, "m62xx");
    EXPECT_EQ(std::string(b.m_szUserDirectory), PathOf("sysroot/var/lib/zvs_zorva/m62xx/twain"));
}

// Only an absolute value without ".." moves the writeable and shared roots, to the value plus the
// data folder name. The relative value and the "/x/../appdata" value are refused and logged, which
// gives the count of 2. The legacy root never moves.
TEST_F(DirsTest, AppDataDirMovesOnlyWriteableAndShared)
{
    OS_TEST_MODULE("opt/flash/flash.so");
    struct Case {
        std::string szValue;
        std::string szW;
    };
    const std::string szCommon = PathOf("sysroot/var/lib/zvs_zorva");
    const Case acase[] = {
        {PathOf("appdata"), PathOf("appdata/zvs_zorva")},
        {"relative/appdata", szCommon},
        {"/x/../appdata", szCommon},
    };
    for (const Case &c : acase) {
        setenv("ZVS_APPDATADIR", c.szValue.c_str(), 1);
        OsCfgBlock &b = Make();
        ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS) << c.szValue;
        EXPECT_EQ(std::string(b.m_szRootWriteableDirectory), c.szW);
        EXPECT_EQ(std::string(b.m_szSharedRootWriteableDirectory), c.szW);
        EXPECT_EQ(std::string(b.m_szLegacyRootWriteableDirectory), szCommon);
    }
    EXPECT_EQ(m_poslogfile->Count("ZVS_APPDATADIR refused"), 2u);
}

// The override file's name comes from the module name with only the final ".so" dropped, so
// "flash.bin.so" reads "flash.bin_override.ini". Its root key prefixes every absolute folder; for
// example, the system folder becomes the sandbox path followed by the full test path. The desktop
// moves to "userfiles" under the root model folder and is created, and the root is exported in
// ZVS_OVERRIDEINI.
TEST_F(DirsTest, OverrideFileRootRelocatesEverything)
{
    OS_TEST_MODULE("opt/flash/flash.bin.so");
    const std::string szSandbox = PathOf("sandbox");
    OsTestWriteFile(PathOf("opt/flash/flash.bin_override.ini"), "[main]\nroot=" + szSandbox + "\n");
    OsCfgBlock &b = Make();
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    const std::string szW = szSandbox + PathOf("sysroot/var/lib/zvs_zorva");
    EXPECT_EQ(std::string(b.m_szRootWriteableDirectory), szW);
    EXPECT_EQ(std::string(b.m_szSystemDirectory), szSandbox + PathOf("sysroot/usr/lib/zorva"));
    EXPECT_EQ(std::string(b.m_szDesktopDirectory), szW + "/flashtender/userfiles");
    EXPECT_TRUE(std::filesystem::is_directory(b.m_szDesktopDirectory));
    ASSERT_NE(getenv("ZVS_OVERRIDEINI"), nullptr);
    EXPECT_EQ(std::string(getenv("ZVS_OVERRIDEINI")), szSandbox);
}

// The writeable key is used only once its folder exists. The first set-up ignores it. After the
// folder is made, only the writeable root is prefixed, the shared root stays, and nothing is
// exported.
TEST_F(DirsTest, OverrideFileWriteableOnlyWhenItExists)
{
    OS_TEST_MODULE("opt/flash/flash.so");
    const std::string szWriteable = PathOf("w");
    OsTestWriteFile(PathOf("opt/flash/flash_override.ini"), "[main]\nwriteable=" + szWriteable + "\n");
    OsCfgBlock &b = Make();
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(b.m_szRootWriteableDirectory), PathOf("sysroot/var/lib/zvs_zorva"));
    std::filesystem::create_directories(szWriteable);
    OsCfgBlock &b2 = Make();
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(b2.m_szRootWriteableDirectory), szWriteable + PathOf("sysroot/var/lib/zvs_zorva"));
    EXPECT_EQ(std::string(b2.m_szSharedRootWriteableDirectory), PathOf("sysroot/var/lib/zvs_zorva"));
    EXPECT_EQ(getenv("ZVS_OVERRIDEINI"), nullptr);
}

// An inherited ZVS_OVERRIDEINI alone changes nothing. Once the module has its own override file,
// even one with no root key, the root named in the inherited file applies.
TEST_F(DirsTest, InheritedOverrideIniNamesTheRoot)
{
    OS_TEST_MODULE("opt/flash/flash.so");
    const std::string szIni = PathOf("inherited.ini");
    OsTestWriteFile(szIni, "[main]\nroot=" + PathOf("inh") + "\n");
    setenv("ZVS_OVERRIDEINI", szIni.c_str(), 1);
    OsCfgBlock &b = Make();
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(b.m_szRootWriteableDirectory), PathOf("sysroot/var/lib/zvs_zorva")) << "no own file";
    OsTestWriteFile(PathOf("opt/flash/flash_override.ini"), "[main]\nother=1\n");
    OsCfgBlock &b2 = Make();
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(b2.m_szRootWriteableDirectory), PathOf("inh") + PathOf("sysroot/var/lib/zvs_zorva"));
}

// A root containing ".." is refused: the default root stays, nothing is exported, and exactly one
// refusal is logged.
TEST_F(DirsTest, OverrideRootsOutsideAbsoluteFoldersAreRefused)
{
    OS_TEST_MODULE("opt/flash/flash.so");
    OsTestWriteFile(PathOf("opt/flash/flash_override.ini"), "[main]\nroot=" + PathOf("a/../b") + "\n");
    OsCfgBlock &b = Make();
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(b.m_szRootWriteableDirectory), PathOf("sysroot/var/lib/zvs_zorva"));
    EXPECT_EQ(getenv("ZVS_OVERRIDEINI"), nullptr);
    EXPECT_EQ(m_poslogfile->Count("root refused"), 1u);
}

// ZVS_SHGETFOLDERPATH is ignored while its folder is missing and prefixes the root once it exists.
// In both cases all four roots, and every shared and legacy twin, resolve to the same paths as
// their main fields.
TEST_F(DirsTest, ShGetFolderPathMergesEveryRoot)
{
    OS_TEST_MODULE("opt/flash/flash.so");
    struct Case {
        bool blExists;
        std::string szW;
    };
    const std::string szMerged = PathOf("merged");
    const Case acase[] = {
        {false, PathOf("sysroot/var/lib/zvs_zorva")},
        {true, szMerged + PathOf("sysroot/var/lib/zvs_zorva")},
    };
    setenv("ZVS_SHGETFOLDERPATH", szMerged.c_str(), 1);
    for (const Case &c : acase) {
        // The folder is made only for the second case, so the first sees it missing; it is never
        // removed afterwards.
        if (c.blExists) {
            std::filesystem::create_directories(szMerged);
        }
        OsCfgBlock &b = Make();
        ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
        const std::string szW = b.m_szRootWriteableDirectory;
        EXPECT_EQ(szW, c.szW);
        for (const char *pszRoot : {b.m_szSharedRootWriteableDirectory, b.m_szLegacyRootWriteableDirectory,
                                    b.m_szUserRootWriteableDirectory}) {
            EXPECT_EQ(std::string(pszRoot), szW);
        }
        EXPECT_STREQ(b.m_szUserRootCommonDirectory, b.m_szRootCommonDirectory);
        EXPECT_STREQ(b.m_szLegacyRootModelDirectory, b.m_szRootModelDirectory);
        EXPECT_STREQ(b.m_szSharedUserDirectory, b.m_szUserDirectory);
        EXPECT_STREQ(b.m_szLegacyUserDirectory, b.m_szUserDirectory);
        EXPECT_STREQ(b.m_szLegacyDeviceDirectory, b.m_szCommonDirectory);
        EXPECT_STREQ(b.m_szSharedDeviceDirectory, b.m_szCommonDirectory);
        EXPECT_STREQ(b.m_szSharedConfigFilenameConstIni, b.m_szConfigFilenameConstIni);
    }
}

// The ".txt" name is chosen only when it exists and the plain file does not. Files build up across
// cases, so the third case has both files and gets the plain name.
TEST_F(DirsTest, ConstIniTxtOnlyWhenThePlainFileIsMissing)
{
    OS_TEST_MODULE("opt/flash/flash.so");
    const std::string szUser = PathOf("sysroot/var/lib/zvs_zorva/flashtender/flashtender");
    std::filesystem::create_directories(szUser);
    struct Case {
        bool blPlain;
        bool blTxt;
        const char *pszName;
    };
    const Case acase[] = {
        {false, false, "/const.ini"},
        {false, true, "/const.ini.txt"},
        {true, true, "/const.ini"},
    };
    for (const Case &c : acase) {
        if (c.blPlain) {
            OsTestWriteFile(szUser + "/const.ini", "");
        }
        if (c.blTxt) {
            OsTestWriteFile(szUser + "/const.ini.txt", "");
        }
        OsCfgBlock &b = Make();
        ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
        EXPECT_EQ(std::string(b.m_szConfigFilenameConstIni), szUser + c.pszName);
    }
}

// With the users folder on, the root is under the config folder. ZVS_NOLOGGING stops the legacy
// root and the common folders from being made, yet the log folder is still created.
TEST_F(DirsTest, NoLoggingStillMakesTheLogFolder)
{
    OS_TEST_MODULE("opt/flash/flash.so");
    setenv("ZVS_USEUSERSFOLDER", "1", 1);
    setenv("ZVS_NOLOGGING", "1", 1);
    OsCfgBlock &b = Make();
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(b.m_szRootWriteableDirectory), PathOf("config/zvs_zorva"));
    EXPECT_FALSE(std::filesystem::exists(b.m_szLegacyRootWriteableDirectory));
    EXPECT_FALSE(std::filesystem::exists(b.m_szRootCommonDirectory));
    EXPECT_FALSE(std::filesystem::exists(b.m_szCommonDirectory));
    EXPECT_TRUE(std::filesystem::is_directory(b.m_szLogDirectory));
}

// Even with ZVS_FORCESETACCESS, the legacy root, which this test requires to exist, must lack the
// others-write bit.
TEST_F(DirsTest, LegacyRootIsNeverWorldWritable)
{
    OS_TEST_MODULE("opt/flash/flash.so");
    setenv("ZVS_USEUSERSFOLDER", "1", 1);
    setenv("ZVS_FORCESETACCESS", "1", 1);
    OsCfgBlock &b = Make();
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    ASSERT_TRUE(std::filesystem::is_directory(b.m_szLegacyRootWriteableDirectory));
    EXPECT_FALSE(WorldWritable(b.m_szLegacyRootWriteableDirectory));
}

// A failure at any of these joins makes set-up fail, leaves the log folder empty and keeps the log
// status at not tried. Each failure logs at least one "path too long".
TEST_F(DirsTest, OverlongPathsFailTheSetUp)
{
    OS_TEST_MODULE("opt/flash/flash.so");
    // Each stops a different join: the data root, the user folder and the
    // log folder.
    const size_t asizetLength[] = {505, 480, 470};
    for (size_t sizetLength : asizetLength) {
        std::string szAppData = PathOf("");
        // Pads the test folder path with 'a' to the exact total length; for example, a
        // 25-character folder gets 480 'a's for the 505 case. This requires PathOf("") to be
        // shorter than 470 characters.
        szAppData += std::string(sizetLength - szAppData.size(), 'a');
        setenv("ZVS_APPDATADIR", szAppData.c_str(), 1);
        OsCfgBlock &b = Make();
        EXPECT_EQ(SetUpFolders(), OS_STS_FAIL) << sizetLength;
        EXPECT_STREQ(b.m_szLogDirectory, "");
        EXPECT_EQ(b.m_lLogDirectoryStatus, OS_CFG_LOGDIRECTORYNOTTRIED);
    }
    EXPECT_GE(m_poslogfile->Count("path too long"), 3u);
}

TEST_F(DirsTest, NamesWithSeparatorsAreRefused)
{
    OS_TEST_MODULE("opt/flash/flash.so");
    OsCfgBlock &b = Make();
    // Written after the brand was applied, so set-up sees the bad name. It falls back to the
    // default system folder and logs one refusal.
    strcpy(b.m_oscfgbrand.m_szCompanyNameShort, "../evil");
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(b.m_szSystemDirectory), PathOf("sysroot/usr/lib/zorva"));
    EXPECT_EQ(m_poslogfile->Count("short company name refused"), 1u);
    // A unique name that is "..", or that contains either slash, fails the whole set-up and leaves
    // the user folder empty.
    for (const char *pszUnique : {"..", "a/b", "a\\b"}) {
        OsCfgBlock &b2 = Make(pszUnique);
        EXPECT_EQ(SetUpFolders(), OS_STS_FAIL) << pszUnique;
        EXPECT_STREQ(b2.m_szUserDirectory, "");
    }
}

// For a utility, the log file's location decides the folders. The user and log folders are the log
// file's folder, firmware is its sibling, and the shared user folder reads "(not valid)". The
// model folder matches the first folder of the log path, the real model name comes from two levels
// above the module, and the common folder and const.ini sit under the model folder plus "vaza".
TEST_F(DirsTest, UtilityLayoutFollowsTheLog)
{
    OS_TEST_MODULE("pf/Zorva/vaza/x.so");
    // Closes the fixture's log before the new one is opened inside the product-style folder, which
    // must exist first.
    m_poslogfile.reset();
    std::filesystem::create_directories(PathOf("prod/x/log.1/u"));
    m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("prod/x/log.1/u/vaza.log"));
    OsCfgBlock &b = Make("vaza_tool", OS_CFGENTITY_UTILITY);
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    const std::string szW = PathOf("sysroot/var/lib/zvs_zorva");
    EXPECT_STREQ(b.m_szModelDirectory, "prod");
    EXPECT_STREQ(b.m_szModelDirectoryReal, "Zorva");
    EXPECT_EQ(std::string(b.m_szCommonDirectory), szW + "/prod/vaza");
    EXPECT_EQ(std::string(b.m_szUserDirectory), PathOf("prod/x/log.1/u"));
    EXPECT_STREQ(b.m_szSharedUserDirectory, "(not valid)");
    EXPECT_EQ(std::string(b.m_szLogDirectory), PathOf("prod/x/log.1/u"));
    EXPECT_EQ(std::string(b.m_szFwDirectory), PathOf("prod/x/log.1/firmware"));
    EXPECT_EQ(std::string(b.m_szLogFilename), PathOf("prod/x/log.1/u/vaza.log"));
    EXPECT_EQ(std::string(b.m_szConfigFilenameConstIni), szW + "/prod/vaza/const.ini");
}

// A "lib" folder above the module is skipped, so the model is the folder above it and the parent
// one level higher. The root buffer gets the base with a trailing slash, and the path buffer gets
// the base plus the data folder name.
TEST_F(DirsTest, QueryFromALibFolder)
{
    OS_TEST_MODULE("pf/Zorva/vaza/lib/x.so");
    Make("vaza", OS_CFGENTITY_UTILITY, false);
    char szPath[512];
    char szModel[512];
    // 64 bytes is enough for the one folder name "Zorva".
    char szParent[64];
    char szRoot[512];
    ASSERT_EQ(m_poscfgimpl->SetDirectories(szPath, sizeof(szPath), szModel, sizeof(szModel), szParent,
                                           sizeof(szParent), szRoot, sizeof(szRoot)),
              OS_STS_SUCCESS);
    EXPECT_STREQ(szModel, "vaza");
    EXPECT_STREQ(szParent, "Zorva");
    EXPECT_EQ(std::string(szRoot), PathOf("sysroot/var/lib/"));
    EXPECT_EQ(std::string(szPath), PathOf("sysroot/var/lib/zvs_zorva"));
}

// Without parent and root buffers, the path buffer receives the base with its trailing slash
// rather than the data folder below it.
TEST_F(DirsTest, QueryWithoutLibFolder)
{
    OS_TEST_MODULE("pf/Zorva/vaza/x.so");
    Make("vaza", OS_CFGENTITY_UTILITY, false);
    char szPath[512];
    char szModel[64];
    ASSERT_EQ(m_poscfgimpl->SetDirectories(szPath, sizeof(szPath), szModel, sizeof(szModel), nullptr, 0, nullptr, 0),
              OS_STS_SUCCESS);
    EXPECT_STREQ(szModel, "vaza");
    EXPECT_EQ(std::string(szPath), PathOf("sysroot/var/lib/"));
}

// With ZVS_DEBUG set, set-up must leave at least one file in the log folder; the test checks only
// that the folder is not empty.
TEST_F(DirsTest, DebugWritesTheDumpIntoTheLogFolder)
{
    OS_TEST_MODULE("opt/flash/flash.so");
    setenv("ZVS_DEBUG", "1", 1);
    OsCfgBlock &b = Make();
    ASSERT_EQ(SetUpFolders(), OS_STS_SUCCESS);
    ASSERT_TRUE(std::filesystem::is_directory(b.m_szLogDirectory));
    EXPECT_FALSE(std::filesystem::is_empty(b.m_szLogDirectory));
}
