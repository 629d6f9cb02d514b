/*
 * Checks the cached configuration switches: the loaded-object host check, the WIA-disabled and
 * users-folder choices, the TLS level, the module identity, the per-user data folder and the DSM
 * search. Each switch is worked out once and cached until OsCfgSwitchesReset. Each case therefore
 * resets first, then sets environment variables, the const.ini text and the reported product type
 * before it asks. SetUp builds a folder tree under sysroot and writes a second const.ini whose
 * values differ from the defaults, so reading it would change the answers the cases expect.
 */
#include "os_coscfgswitch.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "os_cosmem.h"
#include "os_testenv.h"
#include "os_testlogfile.h"
#include "verifyversion.h"

// This program's "BRAND" resource names the short company name "..": the
// switches must not read "const.ini" from the folder above the system
// folder.
namespace {

class SwitchTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("switch.log"));
        // TearDown frees this allocator through g_posmem.
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
        OsCfgSwitchesReset();
        // The brand folder holds the const.ini that ConstIni edits; the folder created next is one
        // level above the system folder.
        std::filesystem::create_directories(PathOf("sysroot/usr/lib/zorva/common"));
        std::filesystem::create_directories(PathOf("sysroot/usr/common"));
        // Where a ".." short name would lead.
        OsTestWriteFile(PathOf("sysroot/usr/common/const.ini"),
                        "\nwiadisabled=1\nuseusersfolder=0\nuselocal=1\ntlssecuritylevel=0\n");
    }
    void TearDown() override
    {
        OsCfgSwitchesReset();
        // Drops any system version that Server installed, so the override does not reach later
        // tests.
        OsPlatVersionSetSystem(nullptr);
        delete g_posmem;
        m_poslogfile.reset();
        OsTestEnv::TearDown();
    }
    // Writes the const.ini the switches read, or removes it when given null, so a case can also
    // test the file being absent.
    void ConstIni(const char *a_szText)
    {
        std::string szPath = PathOf("sysroot/usr/lib/zorva/common/const.ini");
        if (a_szText == nullptr) {
            std::filesystem::remove(szPath);
            return;
        }
        OsTestWriteFile(szPath, a_szText);
    }
    // Installs a system version with product type 3 for a server and 1 otherwise. Each WIA case
    // checks that IsServerOs follows it.
    static void Server(bool a_blServer)
    {
        OsPlatVersionSystem osplatversion = OS_PLAT_VERSION_DEFAULT;
        osplatversion.u8ProductType = a_blServer ? 3 : 1;
        OsPlatVersionSetSystem(&osplatversion);
    }
    // Null unsets the variable so a case can fall through to the file or the default. Overwrite is
    // on, so a value left by an earlier case is replaced.
    static void Env(const char *a_szName, const char *a_szValue)
    {
        if (a_szValue == nullptr) {
            unsetenv(a_szName);
        } else {
            setenv(a_szName, a_szValue, 1);
        }
    }

    std::unique_ptr<OsTestLogFile> m_poslogfile;
};

// Filler for a first line, so that a key on the next line starts past the bytes the switches read.
std::string Padding(size_t a_sizetBytes)
{
    return std::string(a_sizetBytes, '#');
}

} // namespace

TEST_F(SwitchTest, WiaHostFollowsTheLoadedObjects)
{
    // No matching object is loaded yet, so the answer is 0. It is then cached, so loading an
    // object does not change it until a reset.
    EXPECT_EQ(IsWiaHost(), 0);
    std::filesystem::copy_file(ZVS_FAKEOBJECT_A, PathOf("WIAENTRY.so"));
    std::filesystem::copy_file(ZVS_FAKEOBJECT_B, PathOf("wiawia.so"));
    void *pvEntry = dlopen(PathOf("WIAENTRY.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pvEntry, nullptr) << dlerror();
    EXPECT_EQ(IsWiaHost(), 0) << "cached until reset";
    OsCfgSwitchesReset();
    // With only WIAENTRY.so loaded, the answer after a reset is 2.
    EXPECT_EQ(IsWiaHost(), 2);
    void *pvWia = dlopen(PathOf("wiawia.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pvWia, nullptr) << dlerror();
    OsCfgSwitchesReset();
    // With wiawia.so loaded as well, the answer becomes 1.
    EXPECT_EQ(IsWiaHost(), 1);
    dlclose(pvWia);
    dlclose(pvEntry);
}

TEST_F(SwitchTest, WiaDisabledByVariableFileOrServerDefault)
{
    struct Case {
        const char *pszEnv;
        const char *pszIni;
        bool blServer;
        bool blDisabled;
    };
    // 1023 filler bytes and a newline put the key at byte 1024.
    const std::string szLate = Padding(1023) + "\nwiadisabled=1";
    // The variable decides over both the file and the server default. The file decides over the
    // server default. The key matches in any case. A key on the first line is not seen, and "yes"
    // reads as not disabled even on a server.
    const Case acase[] = {
        {"1", "\nwiadisabled=0", false, true},
        {"0", "\nwiadisabled=1", true, false},
        {nullptr, nullptr, true, true},
        {nullptr, nullptr, false, false},
        {nullptr, "wiadisabled=1\n", false, false}, // a key on the first line is not seen
        {nullptr, "wiadisabled=0\n", true, true},
        {nullptr, "x\nWiaDisabled=1", false, true},
        {nullptr, "x\nwiadisabled=yes", true, false},
        {nullptr, szLate.c_str(), false, false}, // beyond the first 1023 bytes
    };
    for (const Case &c : acase) {
        OsCfgSwitchesReset();
        Env("ZVS_WIADISABLED", c.pszEnv);
        ConstIni(c.pszIni);
        Server(c.blServer);
        EXPECT_EQ(IsWiaDisabled(), c.blDisabled) << (c.pszEnv ? c.pszEnv : "-") << " " << (c.pszIni ? c.pszIni : "-");
        // IsServerOs must follow Server() in every case.
        EXPECT_EQ(IsServerOs(), c.blServer);
    }
}

TEST_F(SwitchTest, UsersFolderFromVariablesThenFileThenModelDefault)
{
    struct Case {
        const char *pszLocal;
        const char *pszUsers;
        const char *pszIni;
        int32_t lRaw;
        int32_t lUseLocal;
    };
    // ZVS_USEUSERSFOLDER decides over the file and is passed through raw, so "3" answers 3. In the
    // file only "useusersfolder=0" and "=2" both turn the raw value to 0. With the users variable
    // unset, the file's uselocal=0 outweighs ZVS_USEUSERSFOLDERLOCAL=1. An empty file, or a key on
    // the first line, leaves the default of 1.
    const Case acase[] = {
        // The test program lies in an ordinary folder: the default is on.
        {nullptr, nullptr, nullptr, 1, 0},
        {nullptr, "0", "\nuseusersfolder=1", 0, 0},
        {"1", "3", nullptr, 3, 1},
        {nullptr, "1", "\nuselocal=1", 1, 0}, // the file is not read
        {"7", nullptr, "x\nuseusersfolder=1\nuselocal=1", 1, 1},
        {"1", nullptr, "x\nuselocal=0", 1, 0},
        {nullptr, nullptr, "x\nuseusersfolder=0", 0, 0},
        {nullptr, nullptr, "x\nuseusersfolder=2", 0, 0},
        {nullptr, nullptr, "useusersfolder=0\n", 1, 0},
        {nullptr, nullptr, "", 1, 0},
    };
    for (const Case &c : acase) {
        OsCfgSwitchesReset();
        Env("ZVS_USEUSERSFOLDERLOCAL", c.pszLocal);
        Env("ZVS_USEUSERSFOLDER", c.pszUsers);
        ConstIni(c.pszIni);
        // -5 shows whether the call writes the out-value at all.
        int32_t lUseLocal = -5;
        EXPECT_EQ(UseUsersFolder(true, &lUseLocal), c.lRaw) << (c.pszIni ? c.pszIni : "-");
        EXPECT_EQ(lUseLocal, c.lUseLocal) << (c.pszIni ? c.pszIni : "-");
        lUseLocal = -5;
        // The plain form answers 1 only for a raw 1, so the variable's 3 reads as 0 here.
        EXPECT_EQ(UseUsersFolder(false, &lUseLocal), c.lRaw == 1 ? 1 : 0);
        EXPECT_EQ(lUseLocal, c.lUseLocal) << "written from the cache too";
    }
    // A null out-pointer is accepted. The last case, an empty file, left 1 in the cache.
    EXPECT_EQ(UseUsersFolder(false, nullptr), 1);
}

TEST_F(SwitchTest, TlsLevelTakesTheFirstValueInTestOrder)
{
    struct Case {
        const char *pszIni;
        int32_t lLevel;
    };
    // With both levels present, the later 0 wins over the earlier 2, so line order does not
    // decide. A level of 5, a key on the first line, an empty file or an absent file all give the
    // default of 1. The key matches in any case.
    const Case acase[] = {
        {nullptr, 1},
        {"", 1},
        {"\ntlssecuritylevel=2\ntlssecuritylevel=0", 0},
        {"x\nTlsSecurityLevel=2", 2},
        {"x\ntlssecuritylevel=5", 1},
        {"tlssecuritylevel=0", 1},
    };
    for (const Case &c : acase) {
        OsCfgSwitchesReset();
        ConstIni(c.pszIni);
        EXPECT_EQ(TlsSecurityLevel(), c.lLevel) << (c.pszIni ? c.pszIni : "-");
    }
    // The file changes without a reset, so the 1 cached by the last case stands.
    ConstIni("x\ntlssecuritylevel=2");
    EXPECT_EQ(TlsSecurityLevel(), 1) << "cached until reset";
}

TEST_F(SwitchTest, RefusedShortNameAndSysRootAreLogged)
{
    // Nothing is logged until the switches first read const.ini.
    EXPECT_EQ(m_poslogfile->Count("companynameshort refused, not one folder name...<..>"), 0u);
    ConstIni(nullptr);
    // With const.ini removed the level is still the default of 1, and the refusal of the short
    // name is logged exactly once.
    EXPECT_EQ(TlsSecurityLevel(), 1);
    EXPECT_EQ(m_poslogfile->Count("companynameshort refused, not one folder name...<..>"), 1u);
    OsCfgSwitchesReset();
    // A relative ZVS_SYSROOT is ignored and logged, and the folder asked for falls back to
    // /usr/lib.
    setenv("ZVS_SYSROOT", "relative", 1);
    char szPath[512];
    EXPECT_EQ(OsCfgKnownFolder(0x25, szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_STREQ(szPath, "/usr/lib");
    EXPECT_EQ(m_poslogfile->Count("ZVS_SYSROOT ignored"), 1u);
}

TEST_F(SwitchTest, ProgramIsTheModuleOnceResolved)
{
    char szLink[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", szLink, sizeof(szLink) - 1), 0);
    EXPECT_FALSE(OsCfgModuleIsCustom());
    void *pvProgram = dlopen(nullptr, RTLD_NOW);
    // With no module stored before first use, the module is the program: glibc's dlopen(nullptr)
    // answers the handle of the main program.
    EXPECT_EQ(OsCfgModuleHandle(), pvProgram);
    OsCfgModuleSet(&szLink); // too late: ignored
    EXPECT_EQ(OsCfgModuleHandle(), pvProgram);
    EXPECT_FALSE(OsCfgModuleIsCustom());
    char szPath[512];
    OsCfgApplicationPath(szPath, sizeof(szPath));
    EXPECT_STREQ(szPath, szLink);
    // The 4-byte buffer cannot hold the path, yet its last byte must still be a terminator.
    char szShort[4] = "xxx";
    OsCfgApplicationPath(szShort, sizeof(szShort));
    EXPECT_EQ(szShort[sizeof(szShort) - 1], '\0');
}

TEST_F(SwitchTest, StoredModuleIsCustom)
{
    std::string szCopy = PathOf("lib/Custom.so");
    std::filesystem::create_directories(PathOf("lib"));
    std::filesystem::copy_file(ZVS_FAKEOBJECT_A, szCopy);
    void *pvCopy = dlopen(szCopy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pvCopy, nullptr) << dlerror();
    // A module stored before the identity is first resolved becomes the module. The identity is
    // fixed once per process, so the case skips itself when an earlier test has already resolved
    // it.
    OsCfgModuleSet(pvCopy);
    if (!OsCfgModuleIsCustom()) {
        GTEST_SKIP() << "the module identity was resolved earlier in this process";
    }
    EXPECT_EQ(OsCfgModuleHandle(), pvCopy);
    char szPath[512];
    OsCfgApplicationPath(szPath, sizeof(szPath));
    // The application path is then the copied library's path, not the program's.
    EXPECT_EQ(std::string(szPath), szCopy);
}

TEST_F(SwitchTest, UserAppDataFolderOfTheBrand)
{
    struct Case {
        std::string szAppData;
        const char *pszUser;
        std::string szExpected;
    };
    struct passwd *ppasswd = getpwuid(geteuid());
    ASSERT_NE(ppasswd, nullptr);
    // With no user named, an absolute APPDATA is the base, while an unset or relative one falls
    // back to the config folder under the test folder. Naming the effective user gives that user's
    // home .config instead. zvs_zorva is appended in every case.
    const Case acase[] = {
        {"", nullptr, PathOf("config/zvs_zorva")},
        {"relative", nullptr, PathOf("config/zvs_zorva")},
        {PathOf("roaming"), nullptr, PathOf("roaming/zvs_zorva")},
        {"", ppasswd->pw_name, std::string(ppasswd->pw_dir) + "/.config/zvs_zorva"},
    };
    for (const Case &c : acase) {
        Env("APPDATA", c.szAppData.empty() ? nullptr : c.szAppData.c_str());
        char szBuffer[512];
        bool blExists = OsCfgUserAppDataDirectory(c.pszUser, szBuffer, sizeof(szBuffer), true);
        EXPECT_EQ(std::string(szBuffer), c.szExpected);
        // The answer must agree with whether the folder exists after the call.
        EXPECT_EQ(blExists, std::filesystem::exists(c.szExpected)) << c.szExpected;
    }
    unsetenv("APPDATA");
    std::filesystem::create_directories(PathOf("config/zvs_zorva"));
    char szBuffer[512];
    // The folder now exists, so an empty user name answers true. A name holding "../" answers
    // false and leaves the buffer empty.
    EXPECT_TRUE(OsCfgUserAppDataDirectory("", szBuffer, sizeof(szBuffer), false));
    EXPECT_FALSE(OsCfgUserAppDataDirectory("../x", szBuffer, sizeof(szBuffer), false));
    EXPECT_STREQ(szBuffer, "");
}

TEST_F(SwitchTest, DataSourceManagerSearchOrder)
{
    const std::string szSystemDsm = PathOf("sysroot/usr/lib/TWAINDSM.so");
    const std::string szWindowsDsm = PathOf("sysroot/usr/share/TWAIN_32.so");
    const std::string szAlternate = PathOf("alt.so");
    char szBuffer[512];
    // With neither file present the search fails, but the buffer still holds the share-folder
    // candidate.
    EXPECT_FALSE(OsCfgFindDsm(szBuffer, sizeof(szBuffer), true));
    EXPECT_EQ(std::string(szBuffer), szWindowsDsm) << "the path is kept";
    OsTestWriteFile(szWindowsDsm, "x");
    OsTestWriteFile(szSystemDsm, "x");
    setenv("ZVS_ALTERNATEDSM", szAlternate.c_str(), 1);
    struct Case {
        bool blAlternate;
        bool blTwainDsm;
        std::string szExpected;
    };
    // With both files present, asking for the system DSM finds it before the share copy; otherwise
    // the share copy is found. ZVS_ALTERNATEDSM is set from the start, but it counts only once its
    // file exists, and then it is taken before the share copy.
    const Case acase[] = {
        {false, true, szSystemDsm},
        {false, false, szWindowsDsm},
        {true, false, szAlternate},
    };
    for (const Case &c : acase) {
        if (c.blAlternate) {
            OsTestWriteFile(szAlternate, "x");
        }
        EXPECT_TRUE(OsCfgFindDsm(szBuffer, sizeof(szBuffer), c.blTwainDsm));
        EXPECT_EQ(std::string(szBuffer), c.szExpected);
    }
}
