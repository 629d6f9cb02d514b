#include "filemapping.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os_testenv.h"

namespace {

class FileMappingTest : public OsTestEnv {};

void Mark(void *a_pvView, void *a_pvArg)
{
    memcpy(a_pvView, a_pvArg, 4);
}

TEST_F(FileMappingTest, CreatedFileIsPrivateInitialisedAndSharedByLaterOpens)
{
    std::string szPath = PathOf("block");
    OsPlatFileMapping *pfirst = nullptr;
    OsPlatFileMapping *psecond = nullptr;
    uint8_t blCreated = 0;
    char achMark[] = "ZVS";
    EXPECT_EQ(OsPlatFileMappingOpen(szPath.c_str(), 64, 0, nullptr, nullptr, &pfirst, nullptr), OS_STS_FILENOTFOUND);
    ASSERT_EQ(OsPlatFileMappingOpen(szPath.c_str(), 64, 1, Mark, achMark, &pfirst, &blCreated), OS_STS_SUCCESS);
    EXPECT_EQ(blCreated, 1);
    ASSERT_EQ(OsPlatFileMappingOpen(szPath.c_str(), 64, 1, Mark, achMark, &psecond, &blCreated), OS_STS_SUCCESS);
    EXPECT_EQ(blCreated, 0);
    EXPECT_STREQ(static_cast<char *>(OsPlatFileMappingView(psecond)), "ZVS");
    static_cast<char *>(OsPlatFileMappingView(pfirst))[0] = 'z';
    EXPECT_EQ(static_cast<char *>(OsPlatFileMappingView(psecond))[0], 'z');
    struct stat st;
    ASSERT_EQ(stat(szPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 64);

    OsPlatFileMappingUnlink(pfirst);
    EXPECT_FALSE(OsTestExists(szPath));
    EXPECT_FALSE(OsPlatFileMappingIsLinked(psecond));
    OsPlatFileMappingClose(pfirst);
    OsPlatFileMappingClose(psecond);
}

TEST_F(FileMappingTest, RefusesLinksShortFilesAndFolders)
{
    OsTestWriteFile(PathOf("target"), std::string(64, 'x'));
    ASSERT_EQ(symlink(PathOf("target").c_str(), PathOf("link").c_str()), 0);
    OsTestWriteFile(PathOf("short"), "abc");
    OsPlatFileMapping *pmapping = nullptr;
    for (const char *pszName : {"link", "short", "."}) {
        EXPECT_NE(OsPlatFileMappingOpen(PathOf(pszName).c_str(), 64, 1, nullptr, nullptr, &pmapping, nullptr),
                  OS_STS_SUCCESS)
            << pszName;
    }
    EXPECT_EQ(OsTestReadFile(PathOf("target")), std::string(64, 'x'));
}

TEST_F(FileMappingTest, UnlinkLeavesAFileThatReplacedTheMappedOne)
{
    std::string szPath = PathOf("block");
    OsPlatFileMapping *pmapping = nullptr;
    ASSERT_EQ(OsPlatFileMappingOpen(szPath.c_str(), 16, 1, nullptr, nullptr, &pmapping, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(unlink(szPath.c_str()), 0);
    OsTestWriteFile(szPath, std::string(16, 'n'));
    OsPlatFileMappingUnlink(pmapping);
    EXPECT_TRUE(OsTestExists(szPath));
    OsPlatFileMappingClose(pmapping);
}

} // namespace
