/*
 * Tests what a COsCfg holds right after construction: the built-in defaults without const.ini,
 * overrides from the shared and legacy const.ini, a failed folder set-up, and flags derived from
 * the program file name. It also covers who frees the processor records and who starts the
 * log-folder thread. Make deletes any earlier configuration and builds one for a fixed name and
 * version texts, so a test can rebuild with another program path. TearDown deletes it and clears
 * the shared OS facts, the arguments-owner flag and the version variable. Values are read back
 * through Get by section and tag, and warnings are found in the log file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_coscfgbrand.h"
#include "os_coscfgimpl.h"
#include "os_coscfginfo.h"
#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cosservicesargs.h"
#include "os_costhread.h"
#include "os_testenv.h"

namespace {

const std::string s_szfixtures = ZVS_COSCFGFIXTURES;

class DefaultsTest : public OsTestServicesEnv {
protected:
    void TearDown() override
    {
        // The configuration is deleted first so it can free what it owns before the services
        // environment goes.
        delete m_poscfg;
        // As the services' stop does, so that the next configuration
        // gathers the facts again.
        OsCfgOsInfoReset();
        // Some tests set this flag, and while it is set a new configuration starts the log-folder
        // thread.
        s_blargumentsowner = 0;
        unsetenv("ZIVARIZUD_VERSION");
        OsTestServicesEnv::TearDown();
    }

    COsCfg *Make(const char *a_szApp = "/opt/zorva/flashtender", EOSCFGENTITY a_eoscfgentity = OS_CFGENTITY_APPLICATION)
    {
        // The texts are read back as the major number "03" (first) and the year "2018" (last).
        static const char s_aszversion[OS_CFG_VERSIONTEXTS][OS_CFG_VERSIONSIZE] = {"03", "00", "00",  "00",
                                                                                   "18", "05", "2018"};
        delete m_poscfg;
        m_poscfg = new COsCfg("flashtender", a_eoscfgentity, nullptr, s_aszversion, 0, a_szApp);
        return m_poscfg;
    }
    OsCfgBlock *Block() const { return OsCfgImplOf(m_poscfg)->m_poscfgblock; }
    std::string Log() const { return OsTestReadFile(LogPath()); }

    static void Place(const std::string &a_szFixture, const std::string &a_szPath)
    {
        // The parent folders are created first because copy_file throws when the target folder is
        // missing. It also throws if the target already exists.
        std::filesystem::create_directories(std::filesystem::path(a_szPath).parent_path());
        std::filesystem::copy_file(s_szfixtures + "/" + a_szFixture, a_szPath);
    }

    COsCfg *m_poscfg = nullptr;
};

struct Expected {
    int32_t lSection;
    int32_t lTag;
    const char *pszValue;
};

void ExpectValues(COsCfg *a_poscfg, const std::vector<Expected> &a_aexpected)
{
    for (const Expected &expected : a_aexpected) {
        // EXPECT_STREQ keeps going after a mismatch, and the section and tag label each failure,
        // so one wrong entry does not hide the others.
        EXPECT_STREQ(a_poscfg->Get(expected.lSection, expected.lTag), expected.pszValue)
            << expected.lSection << "," << expected.lTag;
    }
}

// The values a caller sees with no "const.ini" anywhere, the ones easily
// got wrong among them.
TEST_F(DefaultsTest, BuiltInValuesWithoutConstIni)
{
    // The ZIVARIZUDVERSION tag is checked against this value, which shows it is taken from the
    // environment.
    setenv("ZIVARIZUD_VERSION", "12345678", 1);
    COsCfg *poscfg = Make();
    ExpectValues(poscfg, {
                             {1, OS_CFGTAG_DEBUG, "0"},
                             {1, OS_CFGTAG_DEBUGDISPLAYLENGTH, "512"},
                             {1, OS_CFGTAG_LOGBACKUP, "6"},
                             {1, OS_CFGTAG_FORCEPINGFORMATWINDOWS, "ping.exe -n 1 -w 10000 %s"},
                             {1, OS_CFGTAG_FORCEDESKTOP, "WinSta0\\Default"},
                             {1, OS_CFGTAG_FORCEBUTTONEVENTGRACEPERIOD, "1"},
                             {1, OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY, "10"},
                             {1, OS_CFGTAG_FORCEUSBUPDATESFILTERFILE, "1"},
                             {1, OS_CFGTAG_FORCEUSBEVENTDUMP, "0"},
                             {1, OS_CFGTAG_FORCESTATICIPLOGTHROTTLE, "300"},
                             {1, OS_CFGTAG_FORCEMONITORMASK, "-1"},
                             {1, OS_CFGTAG_FORCENETTIMEOUTMGRINREAD, "120000"},
                             {1, OS_CFGTAG_FORCEUNITSBEHAVIOR, "2"},
                             {1, OS_CFGTAG_VERSION_MAJORNUM, "03"},
                             {1, OS_CFGTAG_VERSION_YEAR, "2018"},
                             {1, OS_CFGTAG_ZIVARIZUDVERSION, "12345678"},
                             {1, OS_CFGTAG_APPLICATIONTRESK, "0"},
                             {1, OS_CFGTAG_APPLICATIONWHQL, ""},
                             {1, OS_CFGTAG_APPLICATIONVELLOTAP, ""},
                             {1, OS_CFGTAG_APPLICATIONVUXEXE, ""},
                             {1, OS_CFGTAG_APPLICATIONDRIVERVUXEXE, ""},
                             {1, OS_CFGTAG_APPLICATION, "/opt/zorva/flashtender"},
                             {1, OS_CFGTAG_DRIVERDIRECTORY, ""},
                             {1, OS_CFGTAG_DEFAULTLANGUAGE, ""},
                             {1, OS_CFGTAG_PDFRASTERPFXPASSWORD00, ""},
                             {OS_CFGSECTION_BRAND, OS_CFGTAG_URLSUPPORT, ""},
                             {OS_CFGSECTION_SIMULATION, OS_CFGTAG_SIMULATION, "false"},
                             {OS_CFGSECTION_SIMULATION, OS_CFGTAG_SIMMODEL, "0"},
                             {OS_CFGSECTION_SIMULATION, OS_CFGTAG_SIMPRINTER, ""},
                             {OS_CFGSECTION_ZVS_ALL, OS_CFGTAG_JPEGQUANTIZATION_Y_00, ""},
                             {OS_CFGSECTION_ZVS_ALL, OS_CFGTAG_JPEGQUANTIZATION_CBCR_95, ""},
                             {OS_CFGSECTION_ZVS_ALL, OS_CFGTAG_JPEGQUANTIZATION_Y_90,
                              "08090A0B0E12171D090A0B0D0F13181F0A0B0D1013171C230B0D1014181D232A0E0F13181F252D3512131"
                              "71D252F394517181C232D3947581D1F232A3545586F"},
                         });
    // The CBCR 100 table is built as 64 repetitions of "01", 128 characters in all.
    std::string szOne;
    for (int lByte = 0; lByte < 64; ++lByte) {
        szOne += "01";
    }
    EXPECT_EQ(poscfg->Get(OS_CFGSECTION_ZVS_ALL, OS_CFGTAG_JPEGQUANTIZATION_CBCR_100), szOne);
    // Every supported-size slot from N0 through N50 is empty when no const.ini exists.
    for (int32_t lTag = OS_CFGTAG_N0; lTag <= OS_CFGTAG_N50; ++lTag) {
        EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_SUPPORTEDSIZES, lTag), "") << lTag;
    }
    // Folders and files point at the members the folder set-up filled.
    OsCfgBlock *poscfgblock = Block();
    // EXPECT_EQ on raw pointers checks that Get returns the block's own buffer, not a copy with
    // equal text.
    EXPECT_EQ(poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY), poscfgblock->m_szLogDirectory);
    EXPECT_EQ(poscfg->Get(1, OS_CFGTAG_ZVS_LOG), poscfgblock->m_szLogFilename);
    EXPECT_EQ(std::string(poscfg->Get(1, OS_CFGTAG_SETUP001_INI)),
              std::string(poscfg->Get(1, OS_CFGTAG_USERDIRECTORY)) + "/setup001.ini");
    EXPECT_EQ(std::string(poscfg->Get(1, OS_CFGTAG_RAMSCAN_TXT)),
              std::string(poscfg->Get(1, OS_CFGTAG_HOMEDIRECTORY)) + "/ramscan.txt");
    // The log moved to this run's file.
    char szLogFile[OS_CFG_PATHSIZE];
    g_poslog->GetFileName(szLogFile, sizeof(szLogFile));
    EXPECT_STREQ(szLogFile, poscfg->Get(1, OS_CFGTAG_ZVS_LOG));
    // rfind from position 0 checks that the log path starts with this test's folder.
    EXPECT_EQ(std::string(szLogFile).rfind(Dir(), 0), 0u) << szLogFile;
}

// "const.ini" is applied by section and tag names, the shared file over the
// legacy one; folders and files stay the set-up's.
// The configuration frees the processor records it gathered when it goes,
// without the services' stop; the folder query's short-lived implementation
// leaves them.
TEST_F(DefaultsTest, ConfigurationFreesTheProcessorRecordsItself)
{
    Make();
    // Asking for the processor total gathers the OS facts, which allocates the records checked
    // next.
    ASSERT_GT(COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, false), 0);
    ASSERT_NE(OsCfgOsInfoGet()->posprocessor, nullptr);
    {
        COsCfgImpl oscfgimpl("vaza", OS_CFGENTITY_UTILITY);
    }
    EXPECT_NE(OsCfgOsInfoGet()->posprocessor, nullptr);
    delete m_poscfg;
    m_poscfg = nullptr;
    EXPECT_EQ(OsCfgOsInfoGet()->posprocessor, nullptr);
}

TEST_F(DefaultsTest, ConstIniFilesReplaceDefaultsButNotFolders)
{
    COsCfg *poscfg = Make();
    ASSERT_NE(UseUsersFolder(false, nullptr), 0) << "the legacy file is read with the users folder only";
    Place("const.ini", Block()->m_szSharedConfigFilenameConstIni);
    Place("legacy_const.ini", Block()->m_szLegacyConfigFilenameConstIni);
    // The constructor already ran SetDefaults before the files existed, so it is run again to read
    // them.
    poscfg->SetDefaults();
    OsCfgBlock *poscfgblock = Block();
    ExpectValues(poscfg, {
                             {1, OS_CFGTAG_DEBUG, "010"},
                             {1, OS_CFGTAG_LOGBACKUP, "5"},
                             {1, OS_CFGTAG_DESKTOPDIRECTORY, "/desk/top"},
                             {1, OS_CFGTAG_SHAREDDESKTOPDIRECTORY, "/desk/top"},
                             {1, OS_CFGTAG_SETUP001_INI, "/given/setup001.ini"},
                             {1, OS_CFGTAG_APPLICATION, "/opt/tools/Imaging.exe"},
                             {1, OS_CFGTAG_APPLICATIONIMAGING, "1"},
                             {1, OS_CFGTAG_FORCEUNITSBEHAVIOR, "1"},
                             {OS_CFGSECTION_SIMULATION, OS_CFGTAG_SIMULATION, "true"},
                             {OS_CFGSECTION_SUPPORTEDSIZES, OS_CFGTAG_N3, "A4"},
                             {OS_CFGSECTION_ZVS_ALL, OS_CFGTAG_JPEGQUANTIZATION_Y_100, "FF"},
                         });
    // The log directory and root path still point at the block's buffers, so const.ini did not
    // move them.
    EXPECT_EQ(poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY), poscfgblock->m_szLogDirectory);
    EXPECT_EQ(poscfg->Get(1, OS_CFGTAG_ROOTPATH), poscfgblock->m_szRootWriteableDirectory);
    EXPECT_EQ(std::string(poscfgblock->m_szLogDirectory).rfind(Dir(), 0), 0u);
    // The built-in minor text is "00", so the "3.7" reported here comes from the placed files.
    EXPECT_STREQ(poscfg->GetVersion(), "3.7");
    // Base 0: "010" is 8.
    EXPECT_NE(g_poslog->IsDebug() & 8u, 0u);
    // The repeated run kept the log in this run's folder, which exists.
    char szLogFile[OS_CFG_PATHSIZE];
    g_poslog->GetFileName(szLogFile, sizeof(szLogFile));
    EXPECT_STREQ(szLogFile, poscfgblock->m_szLogFilename);
    EXPECT_TRUE(OsTestExists(poscfgblock->m_szLogDirectory));
}

// A failed folder set-up keeps the built-in values; only what needs the
// folders is skipped.
TEST_F(DefaultsTest, FailedFolderSetUpStillStoresBuiltInValues)
{
    s_blargumentsowner = 1;
    // Entity 9 is not recognized, so the folder set-up fails. The owner flag is set to show the
    // log-folder thread still does not start.
    COsCfg *poscfg = Make("/opt/zorva/flashtender", static_cast<EOSCFGENTITY>(9));
    ExpectValues(poscfg, {
                             {1, OS_CFGTAG_LOGBACKUP, "6"},
                             {1, OS_CFGTAG_FORCEUSBMONITORTIMEOUT, Block()->m_szForceUsbMonitorTimeout},
                             {OS_CFGSECTION_SIMULATION, OS_CFGTAG_SIMFLATBED, "0"},
                             {1, OS_CFGTAG_SETUP001_INI, ""},
                         });
    EXPECT_EQ(Block()->m_posthreadManageLogDirectories, nullptr);
    std::string szLog = Log();
    EXPECT_NE(szLog.find("SetDirectories failed..."), std::string::npos);
    size_t sizetFirst = szLog.find("Unrecognized entity...9");
    ASSERT_NE(sizetFirst, std::string::npos);
    // The search resumes past the first hit, so the unrecognized-entity line must be logged at
    // least twice.
    EXPECT_NE(szLog.find("Unrecognized entity...9", sizetFirst + 1), std::string::npos);
}

TEST_F(DefaultsTest, ProgramFileNameSetsItsFlag)
{
    struct Case {
        const char *pszApp;
        int32_t lTag; // 0: no flag
    };
    // Each row gives a program path and the one flag tag it should set, or 0 for none. Upper case
    // and backslashes still match, and a further extension such as .exe.old prevents a match.
    const Case acase[] = {
        {"/opt/a/brakmont.exe", OS_CFGTAG_APPLICATIONTRESK},
        {"\\win\\tools\\PSP.EXE", OS_CFGTAG_APPLICATIONPSP},
        {"paint shop pro", OS_CFGTAG_APPLICATIONPSP},
        {"/x/yvvo.exe", OS_CFGTAG_APPLICATIONVELLOTAP},
        {"/x/zorvaimg.exe", OS_CFGTAG_APPLICATIONIMAGING},
        {"/x/photoshop.exe.old", 0},
        {"/x/ostranova", 0},
    };
    const int32_t alFlag[] = {OS_CFGTAG_APPLICATIONTRESK, OS_CFGTAG_APPLICATIONPSP, OS_CFGTAG_APPLICATIONVELLOTAP,
                              OS_CFGTAG_APPLICATIONIMAGING, OS_CFGTAG_APPLICATIONPHOTOSHOP,
                              OS_CFGTAG_APPLICATIONOSTRANOVA};
    for (const Case &c : acase) {
        COsCfg *poscfg = Make(c.pszApp);
        for (int32_t lFlag : alFlag) {
            // Flags that are not set read "0", except VELLOTAP, which has no built-in value and
            // reads empty.
            const char *pszExpected = lFlag == c.lTag ? "1" : (lFlag == OS_CFGTAG_APPLICATIONVELLOTAP ? "" : "0");
            EXPECT_STREQ(poscfg->Get(1, lFlag), pszExpected) << c.pszApp << " " << lFlag;
        }
        // Only the imaging program changes FORCEUNITSBEHAVIOR, from its default 2 to 1.
        EXPECT_STREQ(poscfg->Get(1, OS_CFGTAG_FORCEUNITSBEHAVIOR),
                     c.lTag == OS_CFGTAG_APPLICATIONIMAGING ? "1" : "2")
            << c.pszApp;
    }
    // Separators turn to '/'.
    EXPECT_STREQ(Make("\\win\\tools\\PSP.EXE")->Get(1, OS_CFGTAG_APPLICATION), "/win/tools/PSP.EXE");
}

// The owner of the published arguments cleans up old log folders; running
// the step again keeps one thread.
TEST_F(DefaultsTest, ArgumentsOwnerStartsTheLogFolderThread)
{
    COsCfg *poscfg = Make();
    // The configuration was built without the owner flag, so no thread exists until the flag is
    // set and SetDefaults runs.
    EXPECT_EQ(Block()->m_posthreadManageLogDirectories, nullptr);
    s_blargumentsowner = 1;
    poscfg->SetDefaults();
    poscfg->SetDefaults();
    COsThread *posthread = Block()->m_posthreadManageLogDirectories;
    ASSERT_NE(posthread, nullptr);
    // Waiting with -1 lets the thread finish, so the lock file it leaves in the log folder can be
    // checked.
    posthread->ThreadWait(-1);
    EXPECT_TRUE(OsTestExists(std::string(Block()->m_szLogDirectory) + "/log.lock"));
    std::string szLogDirectory = Block()->m_szLogDirectory;
    // Deleting the configuration must remove that lock file.
    delete m_poscfg;
    m_poscfg = nullptr;
    EXPECT_FALSE(OsTestExists(szLogDirectory + "/log.lock"));
}

} // namespace
