/*
 * Checks the security configuration on a POSIX system: the three shared attribute records,
 * applying their modes to one named path, lexical full-path resolution over UTF-16 text, and
 * looking up the file name of a loaded module. Each test runs in its own OsTestEnv folder with a
 * fresh security.log. SetUp creates the records with OsCfgSecurityCreate and TearDown frees them,
 * so each test starts with granted records. Modes are read back with lstat, and several tests also
 * require the log to stay empty when a call fails.
 */
#include "os_coscfgsecurity.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dynlib.h"
#include "os_testenv.h"
#include "os_testlogfile.h"
#include "security.h"

namespace {

// Folder named by the ZVS_REDOZ_DIR macro that holds redoz.so; the module-name test copies that
// library under the test folder.
const std::string s_szredozdir = ZVS_REDOZ_DIR;

// Answers the permission bits of a path, including setuid, setgid and sticky (mask 07777), without
// following a final symlink. 0xffffffff marks a path lstat cannot read, and no masked mode can
// equal it, so a missing path never matches an expected mode.
uint32_t ModeOf(const std::string &a_szPath)
{
    struct stat statPath;
    return lstat(a_szPath.c_str(), &statPath) == 0 ? (statPath.st_mode & 07777) : 0xffffffff;
}

// True when every byte of the record equals a value-initialised record. The static record has
// static storage, so all of its bytes, padding included, are zero, and a freed record must be
// cleared byte for byte to match it.
bool IsZero(const OsPlatSecurityAttributes *a_posplatsecurity)
{
    static const OsPlatSecurityAttributes s_osplatsecurityzero = {};
    return memcmp(a_posplatsecurity, &s_osplatsecurityzero, sizeof(s_osplatsecurityzero)) == 0;
}

// Widens each byte to one UTF-16 unit without decoding UTF-8, so a byte above 0x7f becomes a unit
// of the same value. It builds the expected full path from Dir().
std::u16string Wide(const std::string &a_sz)
{
    std::u16string wsz;
    for (char ch : a_sz) {
        wsz += static_cast<char16_t>(static_cast<unsigned char>(ch));
    }
    return wsz;
}

// SetUp opens security.log before it creates the records, and TearDown frees them before it closes
// the log, so anything logged during create or free lands in this test's log.
class CfgSecurityTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("security.log"));
        OsCfgSecurityCreate();
    }
    void TearDown() override
    {
        OsCfgSecurityFree();
        m_poslogfile.reset();
        OsTestEnv::TearDown();
    }
    const OsTestLogFile &Log() const { return *m_poslogfile; }

    std::unique_ptr<OsTestLogFile> m_poslogfile;
};

// --- The records ---

TEST_F(CfgSecurityTest, RecordsGrantOwnerAndGroupUntilTheyAreFreed)
{
    // Keeps the three record pointers so they can be read again after the free; the two inequality
    // checks compare neighbours only.
    OsPlatSecurityAttributes *aposplatsecurity[] = {OsCfgSecurityAttributes(), OsCfgSecurityAttributesEvent(),
                                                    OsCfgSecurityAttributesMutex()};
    EXPECT_NE(aposplatsecurity[0], aposplatsecurity[1]);
    EXPECT_NE(aposplatsecurity[1], aposplatsecurity[2]);
    for (OsPlatSecurityAttributes *posplatsecurity : aposplatsecurity) {
        EXPECT_EQ(posplatsecurity->u32Length, sizeof(OsPlatSecurityAttributes));
        EXPECT_EQ(OsPlatSecurityObjectMode(posplatsecurity), 0660u);
        EXPECT_EQ(OsPlatSecurityFolderMode(posplatsecurity), 0770u);
    }
    // Freeing clears the records in place: the same pointers are read afterwards and must be all
    // zero.
    OsCfgSecurityFree();
    for (OsPlatSecurityAttributes *posplatsecurity : aposplatsecurity) {
        EXPECT_TRUE(IsZero(posplatsecurity));
        // A zero record is the private default, never mode 0.
        EXPECT_EQ(OsPlatSecurityObjectMode(posplatsecurity), 0600u);
        EXPECT_EQ(OsPlatSecurityFolderMode(posplatsecurity), 0700u);
    }
    // After the free the getter still answers the same storage.
    EXPECT_EQ(OsCfgSecurityAttributes(), aposplatsecurity[0]);
}

// --- Named security ---

TEST_F(CfgSecurityTest, NamedSecurityChangesOnlyThePathItselfForKind3)
{
    // The folder and files start private (0700 and 0600), so any widening to 0770 or 0660 comes
    // from the call, and the child shows whether a folder change reaches its contents.
    ASSERT_EQ(mkdir(PathOf("shared").c_str(), 0700), 0);
    OsTestWriteFile(PathOf("shared/child"), "x");
    ASSERT_EQ(chmod(PathOf("shared/child").c_str(), 0600), 0);
    OsTestWriteFile(PathOf("file"), "x");
    ASSERT_EQ(chmod(PathOf("file").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(PathOf("kept").c_str(), 0700), 0);

    struct Case {
        std::string szPath;
        int32_t lKind;
        std::string szChanged;
        uint32_t u32Mode;
    };
    // OS_CFG_NAMEDSECURITY_FILE gives a folder the record's folder mode and a file its object
    // mode. The trailing "/\//" still reaches "shared" itself. Kinds 1 and 0 succeed but leave
    // "kept" at 0700.
    const Case acase[] = {
        {PathOf("shared") + "/\\//", OS_CFG_NAMEDSECURITY_FILE, "shared", 0770},
        {PathOf("file"), OS_CFG_NAMEDSECURITY_FILE, "file", 0660},
        {PathOf("kept"), 1, "kept", 0700},
        {PathOf("kept"), 0, "kept", 0700},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(OsCfgSetNamedSecurity(c.szPath.c_str(), c.lKind), OS_STS_SUCCESS) << c.szPath;
        EXPECT_EQ(ModeOf(PathOf(c.szChanged)), c.u32Mode) << c.szPath;
    }
    // The file inside the folder keeps 0600, so only the named path is changed.
    EXPECT_EQ(ModeOf(PathOf("shared/child")), 0600u);
}

TEST_F(CfgSecurityTest, NamedSecurityFailuresAnswer1WithoutALogLine)
{
    OsTestWriteFile(PathOf("target"), "x");
    ASSERT_EQ(chmod(PathOf("target").c_str(), 0600), 0);
    ASSERT_EQ(symlink(PathOf("target").c_str(), PathOf("link").c_str()), 0);
    // A 512-byte absolute path: "/" followed by 511 letters.
    std::string szLong = "/" + std::string(511, 'a');
    // A symlink, a missing path, the long path and the root folder must each answer OS_STS_FAIL.
    const std::string aszpath[] = {PathOf("link"), PathOf("missing"), szLong, "/"};
    for (const std::string &szPath : aszpath) {
        EXPECT_EQ(OsCfgSetNamedSecurity(szPath.c_str(), OS_CFG_NAMEDSECURITY_FILE), OS_STS_FAIL) << szPath;
    }
    EXPECT_EQ(OsCfgSetNamedSecurity(nullptr, OS_CFG_NAMEDSECURITY_FILE), OS_STS_FAIL);
    EXPECT_EQ(ModeOf(PathOf("target")), 0600u) << "a link is never followed";
    // Without records there is nothing to apply.
    OsCfgSecurityFree();
    EXPECT_EQ(OsCfgSetNamedSecurity(PathOf("target").c_str(), OS_CFG_NAMEDSECURITY_FILE), OS_STS_FAIL);
    // None of the failures above, including the one after the free, may write a log line.
    EXPECT_TRUE(Log().Lines().empty());
}

// --- Full paths ---

TEST_F(CfgSecurityTest, FullPathIsLexicalAndCountsUtf16Units)
{
    struct Case {
        std::u16string wszName;
        std::u16string wszFull;
    };
    // A relative name resolves against Dir(). The name "/x/../y/" resolves even though /x is not
    // expected to exist, and its trailing slash is kept. Non-ASCII text passes through unchanged.
    const Case acase[] = {
        {u"a/./b/../c", Wide(Dir()) + u"/a/c"},
        {u"/x/../y/", u"/y/"},
        {u"/\u00e9/\U0001D11E", u"/\u00e9/\U0001D11E"},
    };
    for (const Case &c : acase) {
        char16_t wszFull[512] = {};
        // The answer is the length in UTF-16 units without the terminator. The clef U+1D11E takes
        // two units, so "/é/𝄞" answers 5.
        EXPECT_EQ(LockGetFullPathName(c.wszName.c_str(), wszFull, 512), c.wszFull.size());
        EXPECT_EQ(std::u16string(wszFull), c.wszFull);
    }
}

TEST_F(CfgSecurityTest, FullPathTooLongForTheBufferAnswersTheSizeNeeded)
{
    const std::u16string wszName = u"/abc/\U0001D11E";
    const uint32_t u32Needed = 8; // "/abc/" 5 units, the clef 2, the terminator 1
    // Buffers of 4 and 7 units are both short. In each case the call answers the full need of 8,
    // including the terminator, and leaves the buffer untouched.
    for (uint32_t u32Buffer : {4u, u32Needed - 1}) {
        char16_t wszFull[16] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
        EXPECT_EQ(LockGetFullPathName(wszName.c_str(), wszFull, u32Buffer), u32Needed);
        EXPECT_EQ(wszFull[0], u'x') << "nothing written";
    }
    char16_t wszFull[16];
    // With exactly 8 units the call writes the path and answers 7, its length without the
    // terminator.
    EXPECT_EQ(LockGetFullPathName(wszName.c_str(), wszFull, u32Needed), u32Needed - 1);
    // An empty or null name answers 0.
    EXPECT_EQ(LockGetFullPathName(u"", wszFull, 16), 0u);
    EXPECT_EQ(LockGetFullPathName(nullptr, wszFull, 16), 0u);
}

// --- Module file names ---

std::string ProgramPath()
{
    // Resolves the running executable through /proc/self/exe. readlink does not add a terminator,
    // so the string is built from the length it answers, and failure gives an empty string.
    char szLink[PATH_MAX] = {};
    ssize_t sizetLink = readlink("/proc/self/exe", szLink, sizeof(szLink) - 1);
    return sizetLink > 0 ? std::string(szLink, static_cast<size_t>(sizetLink)) : std::string();
}

TEST_F(CfgSecurityTest, ModuleFileNameOfTheProgramAndOfALibraryLoadedByARelativeName)
{
    char szBuffer[512];
    // A null handle names the program itself.
    OsCfgModuleFileName(nullptr, szBuffer, sizeof(szBuffer), 1);
    EXPECT_EQ(std::string(szBuffer), ProgramPath());

    std::filesystem::create_directories(PathOf("lib"));
    std::filesystem::copy_file(s_szredozdir + "/redoz.so", PathOf("lib/redoz.so"));
    // The library is loaded by a path relative to the test folder, yet its name must come back in
    // the absolute PathOf form.
    void *hLibrary = OsPlatLoadLibrary("./lib/redoz.so");
    ASSERT_NE(hLibrary, nullptr);
    OsCfgModuleFileName(hLibrary, szBuffer, sizeof(szBuffer), 1);
    EXPECT_EQ(std::string(szBuffer), PathOf("lib/redoz.so"));
    OsPlatFreeLibrary(hLibrary);
    // A successful look-up writes nothing to the log.
    EXPECT_TRUE(Log().Lines().empty());
}

TEST_F(CfgSecurityTest, ModuleFileNameOfNoModuleLeavesAZeroFilledBuffer)
{
    // The address of a stack variable is not a module handle. The whole 64-byte buffer, not just
    // its first byte, must come back zero.
    int lNotAModule = 0;
    for (uint8_t blLog : {0, 1}) {
        char szBuffer[64];
        memset(szBuffer, 'x', sizeof(szBuffer));
        OsCfgModuleFileName(&lNotAModule, szBuffer, sizeof(szBuffer), blLog);
        EXPECT_EQ(std::string(szBuffer, sizeof(szBuffer)), std::string(sizeof(szBuffer), '\0'));
        // Count is cumulative over the loop. It equals blLog only because the quiet pass runs
        // first and adds no line.
        EXPECT_EQ(Log().Count("GetModuleFileNameW failed..."), blLog);
    }
}

} // namespace
