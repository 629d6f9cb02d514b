#include "fileops.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lasterror.h"
#include "os_testenv.h"

namespace {

class FileOpsPlatTest : public OsTestEnv {
protected:
    static mode_t ModeOf(const std::string &a_szPath)
    {
        struct stat statEntry = {};
        lstat(a_szPath.c_str(), &statEntry);
        return statEntry.st_mode;
    }
};

// Each entry from "/" down is checked on the descriptor it is opened as.
TEST_F(FileOpsPlatTest, TrustedProgramsOpenOnlyThroughTrustedFolders)
{
    constexpr uid_t kOther = 65534;
    for (const char *pszFolder : {"ok", "open", "theirs", "sticky", "sticky/sub"}) {
        ASSERT_EQ(mkdir(PathOf(pszFolder).c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod(PathOf("open").c_str(), 0777), 0);
    ASSERT_EQ(chown(PathOf("theirs").c_str(), kOther, 0), 0);
    ASSERT_EQ(chmod(PathOf("sticky").c_str(), 01777), 0);
    for (const char *pszProgram : {"ok/prog", "open/prog", "theirs/prog", "sticky/sub/prog", "ok/group",
                                   "ok/foreign", "ok/noexec"}) {
        OsTestWriteFile(PathOf(pszProgram), "#!/bin/sh\n");
        ASSERT_EQ(chmod(PathOf(pszProgram).c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod(PathOf("ok/group").c_str(), 0775), 0);
    ASSERT_EQ(chown(PathOf("ok/foreign").c_str(), kOther, 0), 0);
    ASSERT_EQ(chmod(PathOf("ok/noexec").c_str(), 0644), 0);
    ASSERT_EQ(symlink(PathOf("ok/prog").c_str(), PathOf("ok/link").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("ok").c_str(), PathOf("via").c_str()), 0);
    struct Case {
        std::string szPath;
        EOSSTS eossts;
    };
    const Case acases[] = {
        {PathOf("ok/prog"), OS_STS_SUCCESS},
        {PathOf("sticky/sub/prog"), OS_STS_SUCCESS},
        {PathOf("ok//prog"), OS_STS_SUCCESS},
        {PathOf("open/prog"), OS_STS_ACCESSDENIED},
        {PathOf("theirs/prog"), OS_STS_ACCESSDENIED},
        {PathOf("ok/group"), OS_STS_ACCESSDENIED},
        {PathOf("ok/foreign"), OS_STS_ACCESSDENIED},
        {PathOf("ok/noexec"), OS_STS_ACCESSDENIED},
        {PathOf("ok/link"), OS_STS_ACCESSDENIED},
        {PathOf("via/prog"), OS_STS_ACCESSDENIED},
        {PathOf("ok"), OS_STS_ACCESSDENIED},
        {PathOf("ok/missing"), OS_STS_FILENOTFOUND},
        {PathOf("ok/../ok/prog"), OS_STS_BADARG},
        {"ok/prog", OS_STS_BADARG},
        {"/", OS_STS_BADARG},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szPath);
        int lFd = -1;
        EXPECT_EQ(OsPlatFileOpenTrustedProgram(c.szPath.c_str(), &lFd), c.eossts);
        EXPECT_EQ(lFd >= 0, c.eossts == OS_STS_SUCCESS);
        if (lFd >= 0) {
            EXPECT_EQ(fcntl(lFd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            close(lFd);
        }
    }
}

TEST_F(FileOpsPlatTest, MoveNeverReplacesAndCrossesFileSystems)
{
    OsTestWriteFile(PathOf("a"), "a");
    OsTestWriteFile(PathOf("b"), "b");
    EXPECT_EQ(OsPlatFileMove(PathOf("a").c_str(), PathOf("b").c_str()), OS_STS_ALREADYEXISTS);
    EXPECT_EQ(OsTestReadFile(PathOf("b")), "b");
    ASSERT_EQ(mkdir(PathOf("dir").c_str(), 0755), 0);
    EXPECT_EQ(OsPlatFileMove(PathOf("dir").c_str(), PathOf("dir2").c_str()), OS_STS_SUCCESS);

    struct stat statHere;
    struct stat statShm;
    if (stat(Dir().c_str(), &statHere) != 0 || stat("/dev/shm", &statShm) != 0 || statHere.st_dev == statShm.st_dev) {
        GTEST_SKIP() << "no second file system (/dev/shm) to move across";
    }
    std::string szAway = "/dev/shm/zvs-filemove-" + std::to_string(getpid());
    EXPECT_EQ(OsPlatFileMove(PathOf("a").c_str(), szAway.c_str()), OS_STS_SUCCESS);
    EXPECT_FALSE(OsTestExists(PathOf("a")));
    EXPECT_EQ(OsTestReadFile(szAway), "a");
    EXPECT_EQ(OsPlatFileMove(szAway.c_str(), PathOf("b").c_str()), OS_STS_ALREADYEXISTS);
    EXPECT_TRUE(OsTestExists(szAway)) << "a refused move keeps the source";
    unlink(szAway.c_str());
    EXPECT_EQ(OsPlatFileMove(PathOf("dir2").c_str(), szAway.c_str()), OS_STS_FAIL) << "a folder does not cross";
}

// Unlike OsPlatPathExists, both follow a link; only a regular file is one.
TEST_F(FileOpsPlatTest, ResolvesAndIsFileFollowLinks)
{
    OsTestWriteFile(PathOf("file"), "x");
    std::filesystem::create_directory(PathOf("folder"));
    symlink(PathOf("file").c_str(), PathOf("tofile").c_str());
    symlink(PathOf("gone").c_str(), PathOf("dangling").c_str());
    struct Case {
        const char *pszName;
        bool blResolves;
        bool blIsFile;
    };
    const Case acases[] = {{"file", true, true},
                           {"folder", true, false},
                           {"tofile", true, true},
                           {"dangling", false, false},
                           {"missing", false, false}};
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(OsPlatPathResolves(PathOf(c.pszName).c_str()), c.blResolves);
        EXPECT_EQ(OsPlatPathIsFile(PathOf(c.pszName).c_str()), c.blIsFile);
    }
    EXPECT_TRUE(OsPlatPathExists(PathOf("dangling").c_str()));
}

TEST_F(FileOpsPlatTest, CopyRefusesWhatIsNotARegularFile)
{
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
    EXPECT_NE(OsPlatFileCopy(PathOf("fifo").c_str(), PathOf("copy").c_str()), OS_STS_SUCCESS) << "and does not hang";
    EXPECT_FALSE(OsTestExists(PathOf("copy")));
    OsTestWriteFile(PathOf("target"), "t");
    ASSERT_EQ(symlink("target", PathOf("link").c_str()), 0);
    EXPECT_EQ(OsPlatFileCopy(PathOf("link").c_str(), PathOf("followed").c_str()), OS_STS_SUCCESS);
    EXPECT_TRUE(S_ISREG(ModeOf(PathOf("followed"))));
    EXPECT_EQ(OsPlatLinkCopy(PathOf("link").c_str(), PathOf("relinked").c_str()), OS_STS_SUCCESS);
    EXPECT_TRUE(S_ISLNK(ModeOf(PathOf("relinked"))));
    EXPECT_EQ(OsTestReadFile(PathOf("relinked")), "t");
}

TEST_F(FileOpsPlatTest, ReadOnlyTouchesRegularFilesOnly)
{
    OsTestWriteFile(PathOf("f"), "");
    ASSERT_EQ(chmod(PathOf("f").c_str(), 0664), 0);
    ASSERT_EQ(symlink("f", PathOf("l").c_str()), 0);
    EXPECT_EQ(OsPlatFileSetReadOnly(PathOf("l").c_str(), true), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(PathOf("f")) & 0777, 0664u);
    EXPECT_EQ(OsPlatFileSetReadOnly(PathOf("f").c_str(), true), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(PathOf("f")) & 0777, 0444u);
    EXPECT_EQ(OsPlatFileSetReadOnly(PathOf("f").c_str(), false), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(PathOf("f")) & 0777, 0644u);
    EXPECT_EQ(OsPlatFileSetReadOnly(PathOf("missing").c_str(), false), OS_STS_FILENOTFOUND);
}

TEST_F(FileOpsPlatTest, FoldersAndTheirModes)
{
    EXPECT_EQ(OsPlatFolderCreate(PathOf("shared").c_str(), true), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(PathOf("shared")) & 0777, 0770u);
    EXPECT_EQ(OsPlatFolderCreate(PathOf("shared").c_str(), false), OS_STS_ALREADYEXISTS);
    ASSERT_EQ(chmod(PathOf("shared").c_str(), 0), 0);
    EXPECT_EQ(OsPlatFolderOpenUp(PathOf("shared").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(PathOf("shared")) & 0777, 0700u);
    EXPECT_EQ(OsPlatFolderRemove(PathOf("shared").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatFolderRemove(PathOf("shared").c_str()), OS_STS_FILENOTFOUND);
    EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(ENOENT));
}

TEST_F(FileOpsPlatTest, FolderModesIgnoreTheUmask)
{
    struct Case {
        mode_t modeUmask;
        bool blShared;
        mode_t modeExpected;
    };
    const Case acase[] = {
        {0000, false, 0700}, {0000, true, 0770}, {0077, true, 0770}, {0777, false, 0700}, {0777, true, 0770},
    };
    int lCase = 0;
    for (const Case &c : acase) {
        std::string szPath = PathOf("folder" + std::to_string(lCase++));
        mode_t modeSaved = umask(c.modeUmask);
        EOSSTS eossts = OsPlatFolderCreate(szPath.c_str(), c.blShared);
        umask(modeSaved);
        EXPECT_EQ(eossts, OS_STS_SUCCESS) << szPath;
        EXPECT_EQ(ModeOf(szPath) & 07777, c.modeExpected) << std::oct << c.modeUmask << " " << c.blShared;
    }
}

TEST_F(FileOpsPlatTest, ReplaceMoveReplacesFilesAndLinksNotTheirTargets)
{
    OsTestWriteFile(PathOf("target"), "kept");
    ASSERT_EQ(symlink(PathOf("target").c_str(), PathOf("link").c_str()), 0);
    OsTestWriteFile(PathOf("readonly"), "old");
    chmod(PathOf("readonly").c_str(), 0444);
    for (const char *szName : {"link", "readonly", "new"}) {
        OsTestWriteFile(PathOf("src"), szName);
        EXPECT_EQ(OsPlatFileReplaceMove(PathOf("src").c_str(), PathOf(szName).c_str()), OS_STS_SUCCESS) << szName;
        EXPECT_EQ(OsTestReadFile(PathOf(szName)), szName);
        EXPECT_TRUE(S_ISREG(ModeOf(PathOf(szName))));
    }
    EXPECT_EQ(OsTestReadFile(PathOf("target")), "kept");
    EXPECT_EQ(OsPlatFileReplaceMove(PathOf("missing").c_str(), PathOf("new").c_str()), OS_STS_FILENOTFOUND);
}

TEST_F(FileOpsPlatTest, PrivateFoldersAreNewAndOwnerOnly)
{
    char szFirst[512];
    char szSecond[512];
    ASSERT_EQ(OsPlatPrivateFolder(Dir().c_str(), "work.", szFirst, sizeof(szFirst)), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatPrivateFolder((Dir() + "/").c_str(), "work.", szSecond, sizeof(szSecond)), OS_STS_SUCCESS);
    EXPECT_NE(std::string(szFirst), std::string(szSecond));
    EXPECT_EQ(std::string(szFirst).rfind(PathOf("work."), 0), 0U) << szFirst;
    EXPECT_EQ(ModeOf(szFirst) & 07777, 0700U);
    char szSmall[8] = "x";
    EXPECT_EQ(OsPlatPrivateFolder(Dir().c_str(), "work.", szSmall, sizeof(szSmall)), OS_STS_NOMEMORY);
    EXPECT_EQ(std::string(szSmall), "x");
    EXPECT_EQ(OsPlatPrivateFolder(PathOf("missing").c_str(), "work.", szFirst, sizeof(szFirst)), OS_STS_FILENOTFOUND);
}

} // namespace
