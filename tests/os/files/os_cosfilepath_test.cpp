/*
 * Checks the path helpers against tables of inputs: separator folding, bounded copy and append,
 * trimming and splitting, library and program names, textual absolute paths, the library lookup
 * and the redirection call. Each fixture run opens a fresh global log in the test folder and
 * records the working folder. Each test compares the changed buffer and, for failures, searches
 * that log for the message written. TearDown deletes the log before the base environment is torn
 * down, so each test reads only its own lines.
 */
#include "os_cosfile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#include "os_coslog.h"
#include "os_testenv.h"

namespace {

class FilePathTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // The code under test writes through g_poslog, so pointing it at pathtest.log in the test
        // folder is what lets LogHas find its messages.
        g_poslog = new COsLog("pathtest", PathOf("pathtest.log").c_str(), 0, nullptr);
        // The working folder is read once here so the absolute-path cases can build their expected
        // text from it; if it cannot be read the test stops.
        ASSERT_NE(getcwd(m_szCwd, sizeof(m_szCwd)), nullptr);
    }

    void TearDown() override
    {
        delete g_poslog;
        // Cleared after the delete so the global does not keep pointing at a freed log.
        g_poslog = nullptr;
        OsTestEnv::TearDown();
    }

    bool LogHas(const std::string &a_szText) const
    {
        // The whole file is read on each call, so a match may come from any earlier step of the
        // same test, not only from the last call.
        return OsTestReadFile(PathOf("pathtest.log")).find(a_szText) != std::string::npos;
    }

    char m_szCwd[PATH_MAX];
};

// Runs mixing '/' and '\' fold to one chosen separator, except that two leading backslashes stay
// as they are even when '/' is chosen: three backslashes then x become two backslashes, '/', x.
// Two leading forward slashes are folded, so "//a" gives "/a".
TEST_F(FilePathTest, NormalizeCollapsesEverySeparatorRun)
{
    struct Case {
        std::string szIn;
        char chSeparator;
        std::string szOut;
    };
    const Case acases[] = {
        {"a/b//c\\\\d", '/', "a/b/c/d"},
        {"a/b//c\\\\d", '\\', "a\\b\\c\\d"},
        {"\\\\server//share\\\\x", '\\', "\\\\server\\share\\x"},
        {"\\\\server//share", '/', "\\\\server/share"},
        {"\\\\\\x", '/', "\\\\/x"},
        {"//a", '/', "/a"},
        {"/\\/", '/', "/"},
        {"a\\\\", '/', "a/"},
        {"plain", '/', "plain"},
        {"", '/', ""},
    };
    for (const Case &c : acases) {
        std::string szPath = c.szIn;
        // The count expected is the input length, not the folded one: a/b//c\\d (9 characters)
        // returns 9 although a/b/c/d is 7.
        EXPECT_EQ(OsFilePathNormalize(szPath.data(), c.chSeparator), c.szIn.size()) << c.szIn;
        // c_str() stops at the terminator the call writes, since the std::string keeps its old
        // size.
        EXPECT_EQ(std::string(szPath.c_str()), c.szOut) << c.szIn << " " << c.chSeparator;
    }
    EXPECT_EQ(OsFilePathNormalize(nullptr, '/'), 0u);
}

// A source is copied and folded only when it fits with its terminator: 511 characters fit in 512
// bytes, 512 do not, and "abcd" needs 5 bytes so 4 fails. On overflow the target is emptied rather
// than cut, and the log names the size and the start of the source.
TEST_F(FilePathTest, CopyNormalisesOrEmptiesOnOverflow)
{
    struct Case {
        std::string szSource;
        size_t sizetDst;
        std::string szExpected;
    };
    const Case acases[] = {
        {"a\\b//c", 512, "a/b/c"},
        {std::string(511, 'x'), 512, std::string(511, 'x')},
        {std::string(512, 'x'), 512, ""},
        {"abcd", 4, ""},
        {"abc", 4, "abc"},
    };
    for (const Case &c : acases) {
        char szDst[600];
        // Seeding the buffer shows that an empty result comes from the call clearing it.
        strcpy(szDst, "previous");
        OsFilePathCopy(szDst, c.sizetDst, c.szSource.c_str());
        EXPECT_EQ(std::string(szDst), c.szExpected) << c.szSource.size() << " into " << c.sizetDst;
    }
    EXPECT_TRUE(LogHas("buffer overflow...512 <xxx"));
    // With a null source the target keeps its old text and only the log changes.
    char szDst[8] = "kept";
    OsFilePathCopy(szDst, sizeof(szDst), nullptr);
    EXPECT_STREQ(szDst, "kept");
    EXPECT_TRUE(LogHas("null argument..."));
}

// Exactly one '/' joins the parts whatever separators they end or start with, backslashes in the
// part are folded, and a drive-like "c:/b" stays as plain text with no stripping message. Sizes
// count the terminator: "/abc/defg" is 9 characters and fits in 10, one more character empties the
// buffer and returns 0. An empty part still fails when "1234567" already fills 7 of 8 bytes.
TEST_F(FilePathTest, AppendJoinsWithOneSeparatorAndNoDrive)
{
    struct Case {
        std::string szPath;
        std::string szPart;
        size_t sizetPath;
        std::string szExpected;
    };
    const Case acases[] = {
        {"/data", "/temp/x", 512, "/data/temp/x"},
        {"/a/", "\\b", 512, "/a/b"},
        {"/a", "b", 512, "/a/b"},
        {"", "b", 512, "/b"},
        {"/", "x", 512, "/x"},
        {"/a", "c:/b", 512, "/a/c:/b"},
        {"/a", "..\\b", 512, "/a/../b"},
        {"/abc", "defg", 10, "/abc/defg"},
        {"/abc", "defgh", 10, ""},
        {"1234567", "", 8, ""},
    };
    for (const Case &c : acases) {
        char szPath[512];
        strcpy(szPath, c.szPath.c_str());
        size_t sizetAnswer = PathAppend(szPath, c.sizetPath, c.szPart.c_str());
        EXPECT_EQ(std::string(szPath), c.szExpected) << c.szPath << " + " << c.szPart;
        // A zero return is expected exactly when the buffer was emptied.
        EXPECT_EQ(sizetAnswer == 0, c.szExpected.empty()) << c.szPath << " + " << c.szPart;
    }
    EXPECT_FALSE(LogHas("PathAppend stripping drive letter"));
}

// Trailing separators of either kind are removed; the count expected is not always the new length,
// as "/a/" becomes "/a" with 3 expected.
TEST_F(FilePathTest, TrimSlashAndSplit)
{
    struct TrimCase {
        std::string szIn;
        std::string szOut;
        size_t sizetAnswer;
    };
    const TrimCase atrimcases[] = {
        {"/a/", "/a", 3}, {"/", "", 1}, {"a\\\\", "a", 2}, {"a", "a", 1}, {"", "", 0},
    };
    for (const TrimCase &c : atrimcases) {
        std::string szPath = c.szIn;
        EXPECT_EQ(OsFilePathTrimSlash(szPath.data()), c.sizetAnswer) << c.szIn;
        EXPECT_EQ(std::string(szPath.c_str()), c.szOut) << c.szIn;
    }

    struct SplitCase {
        std::string szIn;
        size_t sizetFolder;
        std::string szName;
    };
    // The folder length counts the characters before the last run of separators, and the name
    // starts after that run: "a//b" gives 1 and "b", "/name" gives 0, and "dir/" gives 3 with an
    // empty name.
    const SplitCase asplitcases[] = {
        {"/a/b\\c.txt", 4, "c.txt"}, {"name", 0, "name"}, {"/name", 0, "name"}, {"a//b", 1, "b"}, {"dir/", 3, ""},
    };
    for (const SplitCase &c : asplitcases) {
        std::string szPath = c.szIn;
        // Seeded with 99 so a 0 result proves the call wrote the field even when there is no
        // folder.
        size_t sizetFolder = 99;
        char *pszName = nullptr;
        OsFilePathSplit(szPath.data(), &sizetFolder, &pszName);
        EXPECT_EQ(sizetFolder, c.sizetFolder) << c.szIn;
        ASSERT_NE(pszName, nullptr);
        EXPECT_EQ(std::string(pszName), c.szName) << c.szIn;
    }
}

// A ".dll" ending of any case becomes ".so", ".so" is added when the last extension is neither,
// and ".SO" is kept; only the final extension counts, so "a.dll.x" gets ".so" appended. "abc.so"
// needs 7 bytes and fits, "abcd.so" needs 8 and empties a 6-byte buffer. AddExe only folds
// separators and adds nothing.
TEST_F(FilePathTest, LibraryAndProgramNames)
{
    struct Case {
        std::string szIn;
        size_t sizetPath;
        bool blDll;
        std::string szOut;
    };
    const Case acases[] = {
        {"device.DLL", 512, true, "device.so"},
        {"device", 512, true, "device.so"},
        {"d", 512, true, "d.so"},
        {"lib\\x.so", 512, true, "lib/x.so"},
        {"lib.SO", 512, true, "lib.SO"},
        {"a.dll.x", 512, true, "a.dll.x.so"},
        {"abcd", 6, true, ""},
        {"abc", 7, true, "abc.so"},
        {"bin\\tool.exe", 512, false, "bin/tool.exe"},
        {"tool", 512, false, "tool"},
    };
    for (const Case &c : acases) {
        char szPath[512];
        strcpy(szPath, c.szIn.c_str());
        if (c.blDll) {
            OsFilePathAddDll(szPath, c.sizetPath);
        } else {
            OsFilePathAddExe(szPath, c.sizetPath);
        }
        EXPECT_EQ(std::string(szPath), c.szOut) << c.szIn << " " << c.sizetPath;
    }
    OsFilePathAddDll(nullptr, 8);
    EXPECT_TRUE(LogHas("a_szPath is null..."));
}

// Dots are folded as text against the working folder: "link" points to /elsewhere, yet "link/../f"
// gives the working folder plus /f and "link" stays as written. Extra ".." at the root stop at
// "/", and a trailing '/' is kept.
TEST_F(FilePathTest, AbsoluteFoldsTheTextWithoutResolvingLinks)
{
    // The link target need not exist; a call that followed links would turn "link/../f" into "/f".
    ASSERT_EQ(symlink("/elsewhere", PathOf("link").c_str()), 0);
    std::string szCwd = m_szCwd;
    struct Case {
        std::string szName;
        std::string szExpected;
    };
    const Case acases[] = {
        {"x/./y/../z", szCwd + "/x/z"}, {"link/../f", szCwd + "/f"},
        {"link", szCwd + "/link"},      {"/a/b/../c", "/a/c"},
        {"\\a\\\\b", "/a/b"},           {"/../..", "/"},
        {"dir/", szCwd + "/dir/"},      {"..", szCwd.substr(0, szCwd.rfind('/'))},
    };
    for (const Case &c : acases) {
        char szAbsolute[512] = "";
        EXPECT_EQ(OsFilePathAbsolute(szAbsolute, sizeof(szAbsolute), c.szName.c_str()), 0) << c.szName;
        EXPECT_EQ(std::string(szAbsolute), c.szExpected) << c.szName;
    }
    char szAbsolute[8] = "kept";
    // "/abcdef" is 7 characters and needs 8 bytes with the terminator, so a size of 7 fails,
    // leaves the buffer as it was and logs the name, while 8 succeeds.
    EXPECT_EQ(OsFilePathAbsolute(szAbsolute, 7, "/abcdef"), OS_STS_FAIL) << "no room for the terminator";
    EXPECT_STREQ(szAbsolute, "kept");
    EXPECT_TRUE(LogHas("LockGetFullPathName failed...</abcdef>"));
    EXPECT_EQ(OsFilePathAbsolute(szAbsolute, 8, "/abcdef"), OS_STS_SUCCESS);
    EXPECT_STREQ(szAbsolute, "/abcdef");
    EXPECT_EQ(OsFilePathAbsolute(szAbsolute, 8, ""), OS_STS_FAIL);
    EXPECT_EQ(OsFilePathAbsolute(nullptr, 8, "x"), OS_STS_FAIL);
    EXPECT_EQ(OsFilePathAbsolute(szAbsolute, 8, nullptr), OS_STS_FAIL);
}

// The name is taken without its extension and ".so" is added before the lookup: "driver.so"
// becomes driver.so.so and is missing, while "device.dll" finds device.dll.so but also logs the
// badly formed name warning. Empty and null names are rejected.
TEST_F(FilePathTest, LibraryExistsAppendsTheExtension)
{
    OsTestWriteFile(PathOf("driver.so"), "");
    OsTestWriteFile(PathOf("device.dll.so"), "");
    EXPECT_TRUE(OsFileLibraryExists(PathOf("driver").c_str()));
    EXPECT_TRUE(OsFileLibraryExists("driver"));
    EXPECT_FALSE(OsFileLibraryExists(PathOf("driver.so").c_str()));
    EXPECT_TRUE(OsFileLibraryExists(PathOf("device.dll").c_str()));
    EXPECT_TRUE(LogHas("badly formed name (don't include the extension!)..."));
    EXPECT_FALSE(OsFileLibraryExists(""));
    EXPECT_TRUE(LogHas("a_szFilename is empty..."));
    EXPECT_FALSE(OsFileLibraryExists(nullptr));
}

TEST_F(FilePathTest, RedirectionIsNeverNeeded)
{
    // Both arguments give 0 and nothing about redirection is logged.
    EXPECT_EQ(OsFileWow64Redirection(0), 0);
    EXPECT_EQ(OsFileWow64Redirection(1), 0);
    EXPECT_FALSE(LogHas("redirection"));
}

} // namespace
