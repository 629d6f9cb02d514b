/*
 * Tests the known-folder lookups by CSIDL id, the system and Windows directory calls, the system
 * root, and the user name and home lookups. User folders come from XDG variables when set and
 * absolute, else from below HOME, else from below the password-database home. Common and system
 * folders lie below a root taken from ZVS_SYSROOT. The failures tested leave an empty string in
 * the buffer.
 */
#include "knownfolder.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "os_testenv.h"

namespace {

class KnownFolder : public OsTestEnv {
protected:
    // The buffer is pre-filled so that a success which wrote nothing shows as "unchanged"; EXPECT
    // lets the calling test go on after a failure.
    static std::string Folder(int32_t a_lCsidl)
    {
        char szPath[512] = "unchanged";
        EXPECT_EQ(OsPlatGetFolderPath(a_lCsidl, szPath, sizeof(szPath)), OS_STS_SUCCESS) << a_lCsidl;
        return szPath;
    }
};

std::string PasswdHome()
{
    struct passwd *ppasswd = getpwuid(geteuid());
    return ppasswd != nullptr ? ppasswd->pw_dir : "";
}

} // namespace

TEST_F(KnownFolder, EveryFolderFollowsTheRedirection)
{
    struct Case {
        int32_t lCsidl;
        const char *pszBelow;
    };
    // The two directory calls below must agree with the WINDOWS and SYSTEM rows.
    const Case acase[] = {
        {OS_PLAT_CSIDL_DESKTOPDIRECTORY, "desktop"},      {OS_PLAT_CSIDL_APPDATA, "config"},
        {OS_PLAT_CSIDL_LOCAL_APPDATA, "data"},            {OS_PLAT_CSIDL_COMMON_APPDATA, "sysroot/var/lib"},
        {OS_PLAT_CSIDL_WINDOWS, "sysroot/usr/share"},     {OS_PLAT_CSIDL_SYSTEM, "sysroot/usr/lib"},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(Folder(c.lCsidl), PathOf(c.pszBelow)) << c.lCsidl;
    }
    char szPath[512];
    EXPECT_EQ(OsPlatGetSystemDirectory(szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szPath), PathOf("sysroot/usr/lib"));
    EXPECT_EQ(OsPlatGetWindowsDirectory(szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szPath), PathOf("sysroot/usr/share"));
}

TEST_F(KnownFolder, UserFoldersFallBackBelowTheHome)
{
    // Unset and relative XDG values both fall back; a relative one would
    // make every data root depend on the current folder.
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    unsetenv("XDG_DATA_HOME");
    // An empty XDG_DESKTOP_DIR counts as unset, like the relative and unset values above it.
    setenv("XDG_DESKTOP_DIR", "", 1);
    EXPECT_EQ(Folder(OS_PLAT_CSIDL_APPDATA), PathOf("home/.config"));
    EXPECT_EQ(Folder(OS_PLAT_CSIDL_LOCAL_APPDATA), PathOf("home/.local/share"));
    EXPECT_EQ(Folder(OS_PLAT_CSIDL_DESKTOPDIRECTORY), PathOf("home/Desktop"));
    unsetenv("HOME");
    EXPECT_EQ(Folder(OS_PLAT_CSIDL_APPDATA), PasswdHome() + "/.config");
}

TEST_F(KnownFolder, SysRootOnlyWhenAbsoluteWithoutDotDot)
{
    struct Case {
        const char *pszValue;
        EOSSTS eossts;
        const char *pszCommon;
    };
    // A relative root and any ".." component, with either separator, are refused; names that
    // merely hold "..", like "..b", are kept. Trailing slashes are dropped ("/r//" gives
    // "/r/var/lib"), and a refused, "/" or empty value gives the plain "/var/lib".
    const Case acase[] = {
        {"relative/root", OS_STS_BADARG, "/var/lib"},
        {"/a/../b", OS_STS_BADARG, "/var/lib"},
        {"/a/..", OS_STS_BADARG, "/var/lib"},
        {"..", OS_STS_BADARG, "/var/lib"},
        {"/a\\..\\b", OS_STS_BADARG, "/var/lib"},
        {"/a/..b/c..", OS_STS_SUCCESS, "/a/..b/c../var/lib"},
        {"/r//", OS_STS_SUCCESS, "/r/var/lib"},
        {"/", OS_STS_SUCCESS, "/var/lib"},
        {"", OS_STS_SUCCESS, "/var/lib"},
    };
    for (const Case &c : acase) {
        setenv("ZVS_SYSROOT", c.pszValue, 1);
        char szRoot[512] = "unchanged";
        EXPECT_EQ(OsPlatSysRoot(szRoot, sizeof(szRoot)), c.eossts) << c.pszValue;
        EXPECT_EQ(Folder(OS_PLAT_CSIDL_COMMON_APPDATA), c.pszCommon) << c.pszValue;
    }
    unsetenv("ZVS_SYSROOT");
    EXPECT_EQ(Folder(OS_PLAT_CSIDL_SYSTEM), "/usr/lib");
}

TEST_F(KnownFolder, FailuresEmptyTheBuffer)
{
    std::string szFull = PathOf("sysroot/usr/lib");
    std::string szBuffer(szFull.size(), 'x');
    // A buffer exactly the path length has no room for the null, so it answers NOMEMORY and is
    // emptied; one byte more succeeds.
    EXPECT_EQ(OsPlatGetSystemDirectory(szBuffer.data(), szBuffer.size()), OS_STS_NOMEMORY);
    EXPECT_EQ(szBuffer[0], '\0');
    szBuffer.assign(szFull.size() + 1, 'x');
    EXPECT_EQ(OsPlatGetSystemDirectory(szBuffer.data(), szBuffer.size()), OS_STS_SUCCESS);
    char szPath[64] = "x";
    // Id 0x05 answers NOTFOUND, and the buffer is still emptied.
    EXPECT_EQ(OsPlatGetFolderPath(0x05, szPath, sizeof(szPath)), OS_STS_NOTFOUND);
    EXPECT_EQ(szPath[0], '\0');
    EXPECT_EQ(OsPlatGetFolderPath(OS_PLAT_CSIDL_SYSTEM, nullptr, 10), OS_STS_BADARG);
}

TEST_F(KnownFolder, UserNameAndHomesComeFromThePasswordDatabase)
{
    struct passwd *ppasswd = getpwuid(geteuid());
    ASSERT_NE(ppasswd, nullptr);
    std::string szName = ppasswd->pw_name;
    char szBuffer[512];
    ASSERT_EQ(OsPlatGetUserName(szBuffer, sizeof(szBuffer)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szBuffer), szName);
    ASSERT_EQ(OsPlatUserHome(szName.c_str(), szBuffer, sizeof(szBuffer)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szBuffer), PasswdHome());
    // With no name the home follows HOME, PathOf("home") here, rather than the database entry
    // checked just above.
    EXPECT_EQ(OsPlatUserHome(nullptr, szBuffer, sizeof(szBuffer)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szBuffer), PathOf("home"));
    EXPECT_EQ(OsPlatUserHome("no-such-user-zvs", szBuffer, sizeof(szBuffer)), OS_STS_NOTFOUND);
}
