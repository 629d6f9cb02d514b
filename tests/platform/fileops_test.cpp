/*
 * Tests the POSIX file helpers. OsPlatFileOpenTrustedProgram opens a program and its folder as
 * descriptors once each step of the path, each link and any "#!" interpreter passes its owner and
 * mode rules. The other tests cover move, copy, replace-move, the read-only flag, folder creation
 * and modes, and private folders. Each test builds a small tree under the per-test folder, then
 * runs a table of cases or a short sequence of calls. It checks the returned status, the last
 * error and the resulting modes, which ModeOf reads with lstat. Some setups chown entries to
 * another uid, so building those trees needs that privilege.
 */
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
    // lstat gives a link's own mode rather than its target's. On failure the zeroed struct yields
    // mode 0, which matches no S_IS* test.
    static mode_t ModeOf(const std::string &a_szPath)
    {
        struct stat statEntry = {};
        lstat(a_szPath.c_str(), &statEntry);
        return statEntry.st_mode;
    }
};

// Each entry from "/" down is checked on the descriptor it is opened as; a
// link is followed where it and its folder pass the same rule.
TEST_F(FileOpsPlatTest, TrustedProgramsOpenOnlyThroughTrustedFolders)
{
    // A uid other than the test's own, used to give folders, files and links a different owner.
    constexpr uid_t kOther = 65534;
    for (const char *pszFolder : {"ok", "open", "theirs", "sticky", "sticky/sub", "usr", "usr/bin", "deep",
                                  "deep/sub"}) {
        ASSERT_EQ(mkdir(PathOf(pszFolder).c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod(PathOf("open").c_str(), 0777), 0);
    ASSERT_EQ(chown(PathOf("theirs").c_str(), kOther, 0), 0);
    ASSERT_EQ(chmod(PathOf("sticky").c_str(), 01777), 0);
    for (const char *pszProgram : {"ok/prog", "open/prog", "theirs/prog", "sticky/sub/prog", "ok/group",
                                   "ok/foreign", "ok/noexec", "usr/bin/tool", "deep/prog", "sticky/one",
                                   "sticky/two", "ok/two"}) {
        OsTestWriteFile(PathOf(pszProgram), "#!/bin/sh\n");
        ASSERT_EQ(chmod(PathOf(pszProgram).c_str(), 0755), 0);
    }
    // These three fail one rule each: the first is writable by its group, the second belongs to
    // the other uid and the third has no execute bit.
    ASSERT_EQ(chmod(PathOf("ok/group").c_str(), 0775), 0);
    ASSERT_EQ(chown(PathOf("ok/foreign").c_str(), kOther, 0), 0);
    ASSERT_EQ(chmod(PathOf("ok/noexec").c_str(), 0644), 0);
    // Others may plant a hard link in a folder they may write; not in ours.
    ASSERT_EQ(link(PathOf("sticky/two").c_str(), PathOf("sticky/twin").c_str()), 0);
    // The hard link in "ok" is accepted (ok/twin succeeds), but in the sticky folder both names of
    // the twice-linked file are refused, while "sticky/one", with a single link, passes.
    ASSERT_EQ(link(PathOf("ok/two").c_str(), PathOf("ok/twin").c_str()), 0);
    // As /bin on Debian 12.
    ASSERT_EQ(symlink("usr/bin", PathOf("bin").c_str()), 0);
    // An absolute link to a good program, followed by a link to a folder, a link owned by the
    // other uid, a relative link inside a folder owned by the other uid, a link into "open", a
    // link to itself and a dangling link.
    ASSERT_EQ(symlink(PathOf("ok/prog").c_str(), PathOf("ok/link").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("ok").c_str(), PathOf("via").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("ok/prog").c_str(), PathOf("theirlink").c_str()), 0);
    ASSERT_EQ(lchown(PathOf("theirlink").c_str(), kOther, 0), 0);
    ASSERT_EQ(symlink("../ok/prog", PathOf("theirs/link").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("open/prog").c_str(), PathOf("toopen").c_str()), 0);
    ASSERT_EQ(symlink("loop", PathOf("loop").c_str()), 0);
    ASSERT_EQ(symlink("missing", PathOf("dangling").c_str()), 0);
    // A relative link to deep/sub, used by the "lnk/../prog" case.
    ASSERT_EQ(symlink("deep/sub", PathOf("lnk").c_str()), 0);
    // c40 -> ok/prog, c39 -> c40 ... c0 -> c1: from c1 40 links, from c0 41.
    ASSERT_EQ(symlink(PathOf("ok/prog").c_str(), PathOf("c40").c_str()), 0);
    // The chain is built downward, so each link names the next; from c1 to ok/prog takes 40 links,
    // which is accepted, and from c0 it takes 41, which is refused.
    for (int i = 39; i >= 0; --i) {
        ASSERT_EQ(symlink(("c" + std::to_string(i + 1)).c_str(), PathOf("c" + std::to_string(i)).c_str()), 0);
    }
    struct Case {
        std::string szPath;
        EOSSTS eossts;
    };
    // Doubled slashes, "." and ".." are resolved like any path, and a trailing slash on a file is
    // not found. A folder, or "/" itself, is refused as a program. A path that is relative, or
    // whose single name is 300 characters, is a bad argument.
    const Case acases[] = {
        {PathOf("ok/prog"), OS_STS_SUCCESS},
        {PathOf("sticky/sub/prog"), OS_STS_SUCCESS},
        {PathOf("ok//prog"), OS_STS_SUCCESS},
        {PathOf("open/prog"), OS_STS_ACCESSDENIED},
        {PathOf("theirs/prog"), OS_STS_ACCESSDENIED},
        {PathOf("ok/group"), OS_STS_ACCESSDENIED},
        {PathOf("ok/foreign"), OS_STS_ACCESSDENIED},
        {PathOf("ok/noexec"), OS_STS_ACCESSDENIED},
        {PathOf("ok"), OS_STS_ACCESSDENIED},
        {PathOf("ok/missing"), OS_STS_FILENOTFOUND},
        {PathOf("ok/prog/"), OS_STS_FILENOTFOUND},
        {PathOf("ok/./prog"), OS_STS_SUCCESS},
        {PathOf("ok/../ok/prog"), OS_STS_SUCCESS},
        {PathOf("bin/tool"), OS_STS_SUCCESS},
        {PathOf("ok/link"), OS_STS_SUCCESS},
        {PathOf("via/prog"), OS_STS_SUCCESS},
        {PathOf("theirlink"), OS_STS_ACCESSDENIED},
        {PathOf("theirs/link"), OS_STS_ACCESSDENIED},
        {PathOf("toopen"), OS_STS_ACCESSDENIED},
        {PathOf("loop"), OS_STS_ACCESSDENIED},
        {PathOf("dangling"), OS_STS_FILENOTFOUND},
        {PathOf("c1"), OS_STS_SUCCESS},
        {PathOf("c0"), OS_STS_ACCESSDENIED},
        {PathOf("sticky/one"), OS_STS_SUCCESS},
        {PathOf("sticky/two"), OS_STS_ACCESSDENIED},
        {PathOf("sticky/twin"), OS_STS_ACCESSDENIED},
        {PathOf("ok/twin"), OS_STS_SUCCESS},
        {PathOf("lnk/../prog"), OS_STS_SUCCESS},
        {PathOf(std::string(300, 'n')), OS_STS_BADARG},
        {"ok/prog", OS_STS_BADARG},
        {"/", OS_STS_ACCESSDENIED},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szPath);
        OsPlatTrustedProgram osplattrusted;
        EXPECT_EQ(OsPlatFileOpenTrustedProgram(c.szPath.c_str(), &osplattrusted), c.eossts);
        // osplattrusted is never initialised by the test, so the call must set both descriptors on
        // failure as well: non-negative only on success.
        EXPECT_EQ(osplattrusted.lProgram >= 0, c.eossts == OS_STS_SUCCESS);
        EXPECT_EQ(osplattrusted.lFolder >= 0, c.eossts == OS_STS_SUCCESS);
        if (osplattrusted.lProgram >= 0) {
            // Both descriptors must carry FD_CLOEXEC, so neither is inherited by a program started
            // with exec.
            EXPECT_EQ(fcntl(osplattrusted.lProgram, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_EQ(fcntl(osplattrusted.lFolder, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_STREQ(osplattrusted.szInterpreter, "/bin/sh");
        }
        OsPlatFileCloseTrustedProgram(&osplattrusted);
        // The second close on the same struct is expected to do nothing, so the first close has to
        // leave it marked as closed.
        OsPlatFileCloseTrustedProgram(&osplattrusted);
    }
}

// ".." is the parent of the folder the kernel reached, not a word cut from
// the text, and the folder handed back is the one checked.
TEST_F(FileOpsPlatTest, TrustedProgramsFolderIsTheOneResolved)
{
    for (const char *pszFolder : {"deep", "deep/sub"}) {
        ASSERT_EQ(mkdir(PathOf(pszFolder).c_str(), 0755), 0);
    }
    OsTestWriteFile(PathOf("deep/prog"), "x");
    ASSERT_EQ(chmod(PathOf("deep/prog").c_str(), 0755), 0);
    ASSERT_EQ(symlink("deep/sub", PathOf("lnk").c_str()), 0);
    OsPlatTrustedProgram osplattrusted;
    // lnk points to deep/sub, so the ".." reached from it is deep, where prog exists. Cutting
    // "lnk/.." from the text would give the test folder itself, which holds no prog.
    ASSERT_EQ(OsPlatFileOpenTrustedProgram(PathOf("lnk/../prog").c_str(), &osplattrusted), OS_STS_SUCCESS);
    struct stat statFolder = {};
    struct stat statDeep = {};
    ASSERT_EQ(fstat(osplattrusted.lFolder, &statFolder), 0);
    ASSERT_EQ(stat(PathOf("deep").c_str(), &statDeep), 0);
    // Comparing inode numbers shows that the folder descriptor handed back is deep itself.
    EXPECT_EQ(statFolder.st_ino, statDeep.st_ino);
    EXPECT_EQ(osplattrusted.lInterpreter, -1) << "no \"#!\" line, no interpreter";
    OsPlatFileCloseTrustedProgram(&osplattrusted);
}

// A script's interpreter is what runs: it passes the program's check, and
// its "#!" line is split as the kernel splits it.
TEST_F(FileOpsPlatTest, TrustedScriptsNeedATrustedInterpreter)
{
    // A uid other than the test's own, used as the owner of entries that must be refused.
    constexpr uid_t kOther = 12345;
    for (const char *pszFolder : {"ok", "theirs"}) {
        ASSERT_EQ(mkdir(PathOf(pszFolder).c_str(), 0755), 0);
    }
    ASSERT_EQ(chown(PathOf("theirs").c_str(), kOther, 0), 0);
    for (const char *pszShell : {"ok/sh", "theirs/sh", "ok/foreign", "ok/group"}) {
        // Each interpreter is a real copy of the shell binary, so only its folder, owner, mode or
        // link decides the outcome.
        OsTestWriteFile(PathOf(pszShell), OsTestReadFile("/usr/bin/dash"));
        ASSERT_EQ(chmod(PathOf(pszShell).c_str(), 0755), 0);
    }
    ASSERT_EQ(chown(PathOf("ok/foreign").c_str(), kOther, 0), 0);
    ASSERT_EQ(chmod(PathOf("ok/group").c_str(), 0775), 0);
    ASSERT_EQ(symlink(PathOf("ok/sh").c_str(), PathOf("ok/theirlink").c_str()), 0);
    ASSERT_EQ(lchown(PathOf("ok/theirlink").c_str(), kOther, 0), 0);
    // ok/nested is itself a "#!" script; using it as an interpreter is expected to be refused.
    OsTestWriteFile(PathOf("ok/nested"), "#!" + PathOf("ok/sh") + "\n");
    ASSERT_EQ(chmod(PathOf("ok/nested").c_str(), 0755), 0);
    struct Case {
        std::string szLine;
        EOSSTS eossts;
        const char *pszInterpreter;
        const char *pszArgument;
    };
    const std::string szSh = PathOf("ok/sh");
    // After "#!", spaces and tabs are skipped and the interpreter runs up to the next blank. The
    // rest of the line, with trailing blanks dropped, is one argument, so " -e -x \t" gives "-e
    // -x". A missing newline is accepted. A relative name, an empty line and an over-long line are
    // refused.
    const Case acases[] = {
        {"#!" + szSh + "\n", OS_STS_SUCCESS, szSh.c_str(), ""},
        {"#! \t" + szSh + "  -e -x \t\nexit\n", OS_STS_SUCCESS, szSh.c_str(), "-e -x"},
        {"#!" + szSh, OS_STS_SUCCESS, szSh.c_str(), ""},
        {"#!/usr/bin/env sh\n", OS_STS_SUCCESS, "/usr/bin/env", "sh"},
        {"#!" + PathOf("theirs/sh") + "\n", OS_STS_ACCESSDENIED, "", ""},
        {"#!" + PathOf("ok/foreign") + "\n", OS_STS_ACCESSDENIED, "", ""},
        {"#!" + PathOf("ok/group") + "\n", OS_STS_ACCESSDENIED, "", ""},
        {"#!" + PathOf("ok/theirlink") + "\n", OS_STS_ACCESSDENIED, "", ""},
        {"#!" + PathOf("ok/nested") + "\n", OS_STS_ACCESSDENIED, "", ""},
        {"#!" + PathOf("ok/missing") + "\n", OS_STS_FILENOTFOUND, "", ""},
        {"#!sh\n", OS_STS_ACCESSDENIED, "", ""},
        {"#!\n", OS_STS_ACCESSDENIED, "", ""},
        {"#!" + szSh + " " + std::string(300, 'a') + "\n", OS_STS_ACCESSDENIED, "", ""},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szLine.substr(0, 80));
        // Each case starts from a new file, not one rewritten over the last case's script.
        std::filesystem::remove(PathOf("ok/script"));
        OsTestWriteFile(PathOf("ok/script"), c.szLine);
        ASSERT_EQ(chmod(PathOf("ok/script").c_str(), 0755), 0);
        OsPlatTrustedProgram osplattrusted;
        EXPECT_EQ(OsPlatFileOpenTrustedProgram(PathOf("ok/script").c_str(), &osplattrusted), c.eossts);
        // The interpreter descriptor must be open exactly when the call succeeds.
        EXPECT_EQ(osplattrusted.lInterpreter >= 0, c.eossts == OS_STS_SUCCESS);
        if (c.eossts == OS_STS_SUCCESS) {
            EXPECT_STREQ(osplattrusted.szInterpreter, c.pszInterpreter);
            EXPECT_STREQ(osplattrusted.szArgument, c.pszArgument);
        }
        OsPlatFileCloseTrustedProgram(&osplattrusted);
    }
}

TEST_F(FileOpsPlatTest, MoveNeverReplacesAndCrossesFileSystems)
{
    OsTestWriteFile(PathOf("a"), "a");
    OsTestWriteFile(PathOf("b"), "b");
    // A move onto an existing name returns OS_STS_ALREADYEXISTS and leaves the destination's
    // content as it was.
    EXPECT_EQ(OsPlatFileMove(PathOf("a").c_str(), PathOf("b").c_str()), OS_STS_ALREADYEXISTS);
    EXPECT_EQ(OsTestReadFile(PathOf("b")), "b");
    ASSERT_EQ(mkdir(PathOf("dir").c_str(), 0755), 0);
    EXPECT_EQ(OsPlatFileMove(PathOf("dir").c_str(), PathOf("dir2").c_str()), OS_STS_SUCCESS);

    struct stat statHere;
    struct stat statShm;
    // The cross-device part is skipped when /dev/shm is missing or lies on the same device as the
    // test folder, since no move would then cross file systems.
    if (stat(Dir().c_str(), &statHere) != 0 || stat("/dev/shm", &statShm) != 0 || statHere.st_dev == statShm.st_dev) {
        GTEST_SKIP() << "no second file system (/dev/shm) to move across";
    }
    // The process id in the name keeps parallel runs from colliding in the shared /dev/shm.
    std::string szAway = "/dev/shm/zvs-filemove-" + std::to_string(getpid());
    // Across file systems a file still moves: the source must be gone and its content must arrive
    // whole.
    EXPECT_EQ(OsPlatFileMove(PathOf("a").c_str(), szAway.c_str()), OS_STS_SUCCESS);
    EXPECT_FALSE(OsTestExists(PathOf("a")));
    EXPECT_EQ(OsTestReadFile(szAway), "a");
    // A refused cross-device move must not remove the source it has not delivered.
    EXPECT_EQ(OsPlatFileMove(szAway.c_str(), PathOf("b").c_str()), OS_STS_ALREADYEXISTS);
    EXPECT_TRUE(OsTestExists(szAway)) << "a refused move keeps the source";
    unlink(szAway.c_str());
    // A folder is not moved across file systems; OS_STS_FAIL is expected.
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
    // OsPlatPathExists looks at the link itself, so a dangling link counts as existing there,
    // where it neither resolves nor is a file.
    EXPECT_TRUE(OsPlatPathExists(PathOf("dangling").c_str()));
}

TEST_F(FileOpsPlatTest, CopyRefusesWhatIsNotARegularFile)
{
    // A FIFO with no writer could block a reader; the copy must return with a failure rather than
    // wait.
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
    EXPECT_NE(OsPlatFileCopy(PathOf("fifo").c_str(), PathOf("copy").c_str()), OS_STS_SUCCESS) << "and does not hang";
    // A refused copy must not leave a partial destination.
    EXPECT_FALSE(OsTestExists(PathOf("copy")));
    OsTestWriteFile(PathOf("target"), "t");
    ASSERT_EQ(symlink("target", PathOf("link").c_str()), 0);
    EXPECT_EQ(OsPlatFileCopy(PathOf("link").c_str(), PathOf("followed").c_str()), OS_STS_SUCCESS);
    EXPECT_TRUE(S_ISREG(ModeOf(PathOf("followed"))));
    EXPECT_EQ(OsPlatLinkCopy(PathOf("link").c_str(), PathOf("relinked").c_str()), OS_STS_SUCCESS);
    EXPECT_TRUE(S_ISLNK(ModeOf(PathOf("relinked"))));
    // The copied link's relative target "target" still resolves, because the copy lies in the same
    // folder.
    EXPECT_EQ(OsTestReadFile(PathOf("relinked")), "t");
}

TEST_F(FileOpsPlatTest, ReadOnlyTouchesRegularFilesOnly)
{
    OsTestWriteFile(PathOf("f"), "");
    ASSERT_EQ(chmod(PathOf("f").c_str(), 0664), 0);
    ASSERT_EQ(symlink("f", PathOf("l").c_str()), 0);
    // Through a link nothing changes, yet the call reports success; the target keeps 0664.
    EXPECT_EQ(OsPlatFileSetReadOnly(PathOf("l").c_str(), true), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(PathOf("f")) & 0777, 0664u);
    EXPECT_EQ(OsPlatFileSetReadOnly(PathOf("f").c_str(), true), OS_STS_SUCCESS);
    // Setting read-only clears every write bit, so 0664 becomes 0444.
    EXPECT_EQ(ModeOf(PathOf("f")) & 0777, 0444u);
    EXPECT_EQ(OsPlatFileSetReadOnly(PathOf("f").c_str(), false), OS_STS_SUCCESS);
    // Clearing read-only gives write back to the owner only: 0444 becomes 0644, not the earlier
    // 0664.
    EXPECT_EQ(ModeOf(PathOf("f")) & 0777, 0644u);
    EXPECT_EQ(OsPlatFileSetReadOnly(PathOf("missing").c_str(), false), OS_STS_FILENOTFOUND);
}

TEST_F(FileOpsPlatTest, FoldersAndTheirModes)
{
    EXPECT_EQ(OsPlatFolderCreate(PathOf("shared").c_str(), true), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(PathOf("shared")) & 0777, 0770u);
    // A folder that already exists is reported as OS_STS_ALREADYEXISTS, whatever the shared flag.
    EXPECT_EQ(OsPlatFolderCreate(PathOf("shared").c_str(), false), OS_STS_ALREADYEXISTS);
    ASSERT_EQ(chmod(PathOf("shared").c_str(), 0), 0);
    // From mode 0, opening up gives the owner read, write and search, 0700.
    EXPECT_EQ(OsPlatFolderOpenUp(PathOf("shared").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(PathOf("shared")) & 0777, 0700u);
    EXPECT_EQ(OsPlatFolderRemove(PathOf("shared").c_str()), OS_STS_SUCCESS);
    // A second remove fails as not found and leaves ENOENT as the last error.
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
    // Shared folders come out 0770 and private ones 0700 under every mask here, even 0777.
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
    // A missing source gives OS_STS_FILENOTFOUND.
    EXPECT_EQ(OsPlatFileReplaceMove(PathOf("missing").c_str(), PathOf("new").c_str()), OS_STS_FILENOTFOUND);
}

TEST_F(FileOpsPlatTest, PrivateFoldersAreNewAndOwnerOnly)
{
    char szFirst[512];
    char szSecond[512];
    ASSERT_EQ(OsPlatPrivateFolder(Dir().c_str(), "work.", szFirst, sizeof(szFirst)), OS_STS_SUCCESS);
    // The trailing slash must not change the prefix, and a second call must still yield a new,
    // distinct name.
    ASSERT_EQ(OsPlatPrivateFolder((Dir() + "/").c_str(), "work.", szSecond, sizeof(szSecond)), OS_STS_SUCCESS);
    EXPECT_NE(std::string(szFirst), std::string(szSecond));
    // rfind with position 0 tests for a prefix: the name must begin with the test folder's
    // "work.".
    EXPECT_EQ(std::string(szFirst).rfind(PathOf("work."), 0), 0U) << szFirst;
    EXPECT_EQ(ModeOf(szFirst) & 07777, 0700U);
    char szSmall[8] = "x";
    // An 8-byte buffer is too small; the call returns OS_STS_NOMEMORY and leaves the buffer
    // untouched, still "x".
    EXPECT_EQ(OsPlatPrivateFolder(Dir().c_str(), "work.", szSmall, sizeof(szSmall)), OS_STS_NOMEMORY);
    EXPECT_EQ(std::string(szSmall), "x");
    EXPECT_EQ(OsPlatPrivateFolder(PathOf("missing").c_str(), "work.", szFirst, sizeof(szFirst)), OS_STS_FILENOTFOUND);
}

} // namespace
