/*
 * Tests two calls. OsPlatGetFullPathName joins a name to the current folder and folds "." and
 * "..", treating '\\' as '/' and collapsing repeated separators. OsPlatGetResolvedPath follows
 * links and answers a status. A trailing separator survives, and ".." at the root stays at the
 * root.
 */
#include "fullpath.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os_testenv.h"

namespace {

class FullPathTest : public OsTestEnv {};

TEST_F(FullPathTest, FoldsDotsAgainstTheCurrentFolder)
{
    char szCwd[PATH_MAX];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    std::string szBase = szCwd;
    struct Case {
        const char *pszName;
        std::string szFull;
    };
    const Case acases[] = {
        {"a", szBase + "/a"}, {"./a/./b", szBase + "/a/b"},
        {"a/..", szBase},     {"a/../", szBase + "/"},
        {"/x/../../y", "/y"}, {"\\x\\y\\..", "/x"},
        {"/", "/"},           {"//", "/"},
        {"/..", "/"},         {"a//b\\\\c", szBase + "/a/b/c"},
    };
    for (const Case &c : acases) {
        char szFull[PATH_MAX];
        EXPECT_EQ(OsPlatGetFullPathName(c.pszName, szFull, sizeof(szFull)), c.szFull.size()) << c.pszName;
        EXPECT_EQ(std::string(szFull), c.szFull) << c.pszName;
    }
}

TEST_F(FullPathTest, TooSmallBufferAnswersTheSizeNeeded)
{
    char szFull[8];
    strcpy(szFull, "kept");
    // Sizes count the final null. "/abcdefgh" is 9 characters, so with room for 4 the call answers
    // 10 and leaves "kept" alone. "/abcdefg" needs 9 bytes but has 8, while "/abcdef" fits and the
    // answer 7 is its length without the null.
    EXPECT_EQ(OsPlatGetFullPathName("/abcdefgh", szFull, 4), 10u);
    EXPECT_STREQ(szFull, "kept");
    EXPECT_EQ(OsPlatGetFullPathName("/abcdefg", szFull, sizeof(szFull)), 9u);
    EXPECT_EQ(OsPlatGetFullPathName("/abcdef", szFull, sizeof(szFull)), 7u);
    EXPECT_STREQ(szFull, "/abcdef");
    EXPECT_EQ(OsPlatGetFullPathName("", szFull, sizeof(szFull)), 0u);
    EXPECT_EQ(OsPlatGetFullPathName(nullptr, szFull, sizeof(szFull)), 0u);
}

TEST_F(FullPathTest, TheResolvedPathFollowsLinks)
{
    char szDir[PATH_MAX];
    ASSERT_NE(realpath(Dir().c_str(), szDir), nullptr);
    std::string szReal = szDir;
    ASSERT_EQ(mkdir(PathOf("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(PathOf("real").c_str(), PathOf("link").c_str()), 0);
    char szResolved[PATH_MAX];
    EXPECT_EQ(OsPlatGetResolvedPath(PathOf("link/").c_str(), szResolved, sizeof(szResolved)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szResolved), szReal + "/real");
    // The resolved path is szReal plus "/real", which is szReal.size() + 5 characters, so a buffer
    // of that size has no room for the null and answers NOMEMORY.
    EXPECT_EQ(OsPlatGetResolvedPath(PathOf("link").c_str(), szResolved, szReal.size() + 5), OS_STS_NOMEMORY);
    EXPECT_EQ(OsPlatGetResolvedPath(PathOf("missing").c_str(), szResolved, sizeof(szResolved)),
              OS_STS_FILENOTFOUND);
}

} // namespace
