/*
 * Tests how a POSIX mode becomes security attributes and how OsPlatSetNamedSecurity applies them
 * to a file, a folder and a link. The paths come from the fixture's PathOf.
 */
#include "security.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lasterror.h"
#include "os_testenv.h"

namespace {

// lstat reports on a link itself rather than its target. The mask keeps the permission, setuid,
// setgid and sticky bits, and 0xffffffff marks a failed lstat.
uint32_t ModeOf(const std::string &a_szPath)
{
    struct stat statPath;
    return lstat(a_szPath.c_str(), &statPath) == 0 ? (statPath.st_mode & 07777) : 0xffffffff;
}

class SecurityTest : public OsTestEnv {};

TEST_F(SecurityTest, RecordsRefuseWorldWriteAndNonPermissionBits)
{
    struct Case {
        uint32_t u32Mode;
        EOSSTS eossts;
        uint32_t u32Folder;
    };
    // A folder gets execute wherever read is granted: 0640 gives 0750 and 0644 gives 0755. Modes
    // with world write (0666, 0662), setgid or setuid are refused and leave u32Length at 0.
    const Case acase[] = {
        {0660, OS_STS_SUCCESS, 0770}, {0640, OS_STS_SUCCESS, 0750}, {0600, OS_STS_SUCCESS, 0700},
        {0644, OS_STS_SUCCESS, 0755}, {0666, OS_STS_BADARG, 0},     {0662, OS_STS_BADARG, 0},
        {02660, OS_STS_BADARG, 0},    {04600, OS_STS_BADARG, 0},
    };
    for (const Case &c : acase) {
        OsPlatSecurityAttributes osplatsecurity = {};
        EXPECT_EQ(OsPlatSecurityBuild(&osplatsecurity, c.u32Mode), c.eossts) << std::oct << c.u32Mode;
        if (c.eossts == OS_STS_SUCCESS) {
            EXPECT_EQ(OsPlatSecurityObjectMode(&osplatsecurity), c.u32Mode);
            EXPECT_EQ(OsPlatSecurityFolderMode(&osplatsecurity), c.u32Folder) << std::oct << c.u32Mode;
        } else {
            EXPECT_EQ(osplatsecurity.u32Length, 0u);
        }
    }
    // Without attributes, both modes fall back to the defaults.
    EXPECT_EQ(OsPlatSecurityObjectMode(nullptr), OS_PLATSECURITY_DEFAULTMODE);
    EXPECT_EQ(OsPlatSecurityFolderMode(nullptr), OS_PLATSECURITY_DEFAULTFOLDERMODE);
}

TEST_F(SecurityTest, NamedSecurityGivesFilesAndFoldersTheirModesAndRefusesLinks)
{
    OsPlatSecurityAttributes osplatsecurity = {};
    ASSERT_EQ(OsPlatSecurityBuild(&osplatsecurity, OS_PLATSECURITY_SHAREDMODE), OS_STS_SUCCESS);
    ASSERT_EQ(mkdir(PathOf("folder").c_str(), 0700), 0);
    OsTestWriteFile(PathOf("file"), "x");
    ASSERT_EQ(chmod(PathOf("file").c_str(), 0600), 0);
    ASSERT_EQ(symlink(PathOf("folder").c_str(), PathOf("link").c_str()), 0);

    // A link is refused with ELOOP, and its target folder keeps 0700.
    EXPECT_EQ(OsPlatSetNamedSecurity(PathOf("link").c_str(), &osplatsecurity), OS_STS_FAIL);
    EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(ELOOP));
    EXPECT_EQ(ModeOf(PathOf("folder")), 0700u);
    // OS_PLATSECURITY_SHAREDMODE gives a folder 0770 and a file 0660.
    EXPECT_EQ(OsPlatSetNamedSecurity(PathOf("folder").c_str(), &osplatsecurity), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(PathOf("folder")), 0770u);
    EXPECT_EQ(OsPlatSetNamedSecurity(PathOf("file").c_str(), &osplatsecurity), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(PathOf("file")), 0660u);

    const OsPlatSecurityAttributes osplatsecurityZero = {};
    // Zeroed attributes are refused as bad arguments, and a missing path gives
    // OS_STS_FILENOTFOUND.
    EXPECT_EQ(OsPlatSetNamedSecurity(PathOf("file").c_str(), &osplatsecurityZero), OS_STS_BADARG);
    EXPECT_EQ(OsPlatSetNamedSecurity(PathOf("missing").c_str(), &osplatsecurity), OS_STS_FILENOTFOUND);
}

} // namespace
