/*
 * Tests replacing a file through a temporary. OsPlatReplaceBegin makes a temporary for the target,
 * Write and Printf fill it, Commit puts it in the target's place and Abort drops it.
 * OsPlatReplaceFile does all of this in one call, and a batch collects many temporaries and puts
 * them all in place at its commit. The tests check the result's content and mode, that a link at
 * the target name is replaced and never followed, and that refusals and failed or killed writers
 * leave the old file whole. They also check that no name starting with ".zvs" is left behind.
 * Cases needing a file-size limit, signals or a full file system run in a child or in a small
 * tmpfs.
 */
#include "filereplace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <linux/capability.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lasterror.h"
#include "os_testenv.h"

namespace {

namespace fs = std::filesystem;

// The content the failure cases expect to read back unchanged.
const std::string kOld = "old content that must survive\n";

class FileReplaceTest : public OsTestEnv {
protected:
    static mode_t ModeOf(const std::string &a_szPath)
    {
        struct stat statEntry = {};
        lstat(a_szPath.c_str(), &statEntry);
        return statEntry.st_mode;
    }
    // Temporaries are known by the ".zvs" prefix, so any such name left in the test folder shows a
    // temporary that escaped cleanup.
    std::vector<std::string> Leftovers() const { return OsTestNamesStartingWith(Dir(), ".zvs"); }
};

struct ModeCase {
    const char *szName;
    int lTargetMode; // -1: no target
    // The mode the caller asks for; modeExpected is compared with the result masked to 07777.
    uint32_t u32Mode;
    uint32_t u32Flags;
    mode_t modeExpected;
};

// The umask is 022 for these cases.
const ModeCase kamodecase[] = {
    {"existing keeps its mode", 0640, 0666, 0, 0640},
    {"existing executable keeps its mode", 0751, 0600, 0, 0751},
    {"new takes the caller's mode less the umask", -1, 0666, 0, 0644},
    {"own mode narrows an existing file", 0644, 0600, OS_PLATREPLACE_OWNMODE, 0600},
    {"own mode is exact on a new file", -1, 0660, OS_PLATREPLACE_OWNMODE, 0660},
};

TEST_F(FileReplaceTest, ContentAndModeOfTheReplacement)
{
    // Under umask 022, a new file asked as 0666 without OWNMODE comes out 0644, as the table
    // expects.
    mode_t modeOld = umask(022);
    for (const ModeCase &modecase : kamodecase) {
        const std::string szPath = PathOf(modecase.szName);
        if (modecase.lTargetMode >= 0) {
            OsTestWriteFile(szPath, kOld);
            ASSERT_EQ(chmod(szPath.c_str(), static_cast<mode_t>(modecase.lTargetMode)), 0);
        }
        OsPlatReplace osplatreplace;
        ASSERT_EQ(OsPlatReplaceBegin(szPath.c_str(), modecase.u32Mode, modecase.u32Flags, &osplatreplace),
                  OS_STS_SUCCESS)
            << modecase.szName;
        EXPECT_EQ(OsPlatReplaceWrite(&osplatreplace, "new ", 4), OS_STS_SUCCESS);
        // Printf appends after the earlier Write, so the file reads "new content-7".
        EXPECT_EQ(OsPlatReplacePrintf(&osplatreplace, "%s-%d", "content", 7), OS_STS_SUCCESS);
        EXPECT_EQ(OsPlatReplaceCommit(&osplatreplace), OS_STS_SUCCESS) << modecase.szName;
        EXPECT_EQ(OsTestReadFile(szPath), "new content-7") << modecase.szName;
        // Without OWNMODE an existing target keeps its own mode, so 0640 stays although 0666 was
        // asked. With OWNMODE the asked mode is exact, so 0660 survives umask 022.
        EXPECT_EQ(ModeOf(szPath) & 07777, modecase.modeExpected) << modecase.szName;
        EXPECT_TRUE(Leftovers().empty()) << modecase.szName;
        // An abort after a successful commit must leave the committed file alone.
        OsPlatReplaceAbort(&osplatreplace);
        EXPECT_EQ(OsTestReadFile(szPath), "new content-7") << modecase.szName;
    }
    umask(modeOld);
}

// A long name stays within NAME_MAX however long the target's name is, and
// a long formatted text is written whole.
TEST_F(FileReplaceTest, LongNamesAndLongTexts)
{
    // The target's name is already NAME_MAX long; the temporary's name must still fit within that
    // limit.
    const std::string szPath = PathOf(std::string(NAME_MAX, 'n'));
    OsTestWriteFile(szPath, kOld);
    const std::string szLong(5000, 'x');
    OsPlatReplace osplatreplace;
    ASSERT_EQ(OsPlatReplaceBegin(szPath.c_str(), 0666, 0, &osplatreplace), OS_STS_SUCCESS);
    // A formatted text of over 5000 characters must reach the file whole.
    EXPECT_EQ(OsPlatReplacePrintf(&osplatreplace, "<%s>", szLong.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatReplaceCommit(&osplatreplace), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(szPath), "<" + szLong + ">");

    // chdir makes the relative name resolve in the test folder; the process stays in that folder
    // after the test.
    ASSERT_EQ(chdir(Dir().c_str()), 0);
    EXPECT_EQ(OsPlatReplaceFile("relative", "r", 1, 0666), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("relative")), "r");
}

// A link planted at the target's name is replaced; what it points at is
// never written.
TEST_F(FileReplaceTest, PlantedLinkIsReplacedNeverFollowed)
{
    OsTestWriteFile(PathOf("victim"), kOld);
    ASSERT_EQ(symlink(PathOf("victim").c_str(), PathOf("target").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("nowhere").c_str(), PathOf("dangling").c_str()), 0);
    // Both a link to a file and a dangling link become regular files holding "new".
    for (const char *pszName : {"target", "dangling"}) {
        ASSERT_EQ(OsPlatReplaceFile(PathOf(pszName).c_str(), "new", 3, 0600), OS_STS_SUCCESS) << pszName;
        EXPECT_TRUE(S_ISREG(ModeOf(PathOf(pszName)))) << pszName;
        EXPECT_EQ(OsTestReadFile(PathOf(pszName)), "new") << pszName;
    }
    EXPECT_EQ(OsTestReadFile(PathOf("victim")), kOld);
    // The dangling link's target must not be created by writing through it.
    EXPECT_FALSE(OsTestExists(PathOf("nowhere")));
}

// A batch puts its files in place only at its commit, in the order made
// (the later of two for one target wins), over a read-only file or a link
// too; a dropped or uncommitted temporary leaves nothing behind.
TEST_F(FileReplaceTest, BatchPutsEveryFileInPlaceAtItsCommit)
{
    ASSERT_EQ(mkdir(PathOf("sub").c_str(), 0755), 0);
    OsTestWriteFile(PathOf("readonly"), kOld);
    ASSERT_EQ(chmod(PathOf("readonly").c_str(), 0444), 0);
    OsTestWriteFile(PathOf("victim"), kOld);
    ASSERT_EQ(symlink(PathOf("victim").c_str(), PathOf("link").c_str()), 0);
    OsPlatReplaceBatch *pbatch = nullptr;
    ASSERT_EQ(OsPlatReplaceBatchCreate(&pbatch), OS_STS_SUCCESS);
    const struct {
        const char *szTarget;
        const char *szContent;
    } acase[] = {{"new", "first"}, {"sub/inner", "inner"}, {"readonly", "replaced"}, {"link", "no link"},
                 {"new", "second"},  {"dropped", "never"}};
    for (const auto &c : acase) {
        char szTemp[512] = "";
        ASSERT_EQ(OsPlatReplaceBatchTemp(pbatch, PathOf(c.szTarget).c_str(), szTemp, sizeof(szTemp)), OS_STS_SUCCESS)
            << c.szTarget;
        // Each temporary lies in its target's folder, so the rename at commit stays on one file
        // system.
        EXPECT_EQ(fs::path(szTemp).parent_path(), fs::path(PathOf(c.szTarget)).parent_path());
        OsTestWriteFile(szTemp, c.szContent);
    }
    // Only the last temporary made, for "dropped", is dropped.
    OsPlatReplaceBatchDropLast(pbatch);
    // Until the commit, no target changes.
    EXPECT_FALSE(OsTestExists(PathOf("new")));
    EXPECT_EQ(OsTestReadFile(PathOf("readonly")), kOld);
    ASSERT_EQ(OsPlatReplaceBatchCommit(pbatch), OS_STS_SUCCESS);
    // "new" was listed twice, and the later temporary, holding "second", wins, as the renames
    // follow the order made.
    EXPECT_EQ(OsTestReadFile(PathOf("new")), "second");
    EXPECT_EQ(OsTestReadFile(PathOf("sub/inner")), "inner");
    EXPECT_EQ(OsTestReadFile(PathOf("readonly")), "replaced");
    EXPECT_TRUE(S_ISREG(ModeOf(PathOf("link"))));
    EXPECT_EQ(OsTestReadFile(PathOf("victim")), kOld);
    EXPECT_FALSE(OsTestExists(PathOf("dropped")));
    char szTemp[512] = "";
    // A temporary made after the commit and never committed must be removed by Free.
    ASSERT_EQ(OsPlatReplaceBatchTemp(pbatch, PathOf("abandoned").c_str(), szTemp, sizeof(szTemp)), OS_STS_SUCCESS);
    OsPlatReplaceBatchFree(pbatch);
    EXPECT_FALSE(OsTestExists(PathOf("abandoned")));
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_TRUE(OsTestNamesStartingWith(PathOf("sub"), ".zvs").empty());
    // Free on a null batch must do nothing.
    OsPlatReplaceBatchFree(nullptr);
}

// Files in more folders than a batch keeps open all arrive, and the batch
// never holds a descriptor per folder.
TEST_F(FileReplaceTest, BatchOverManyFoldersKeepsFewDescriptors)
{
    auto fnOpenDescriptors = [] {
        // The iterator's own descriptor is counted too, but equally on every call, so the
        // differences stay exact.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto lBefore = fnOpenDescriptors();
    OsPlatReplaceBatch *pbatch = nullptr;
    ASSERT_EQ(OsPlatReplaceBatchCreate(&pbatch), OS_STS_SUCCESS);
    long lMost = 0;
    for (int lFolder = 0; lFolder < 600; ++lFolder) {
        std::string szFolder = PathOf("d" + std::to_string(lFolder));
        ASSERT_EQ(mkdir(szFolder.c_str(), 0755), 0);
        char szTemp[512] = "";
        ASSERT_EQ(OsPlatReplaceBatchTemp(pbatch, (szFolder + "/f").c_str(), szTemp, sizeof(szTemp)), OS_STS_SUCCESS);
        OsTestWriteFile(szTemp, szFolder);
        lMost = std::max<long>(lMost, fnOpenDescriptors() - lBefore);
    }
    ASSERT_EQ(OsPlatReplaceBatchCommit(pbatch), OS_STS_SUCCESS);
    OsPlatReplaceBatchFree(pbatch);
    EXPECT_LE(lMost, 300);
    EXPECT_EQ(fnOpenDescriptors(), lBefore);
    for (int lFolder = 0; lFolder < 600; ++lFolder) {
        std::string szFolder = PathOf("d" + std::to_string(lFolder));
        ASSERT_EQ(OsTestReadFile(szFolder + "/f"), szFolder);
        ASSERT_TRUE(OsTestNamesStartingWith(szFolder, ".zvs").empty());
    }
}

// A target that cannot take the file (a folder) fails the commit, which
// puts nothing more in place and leaves no temporary.
TEST_F(FileReplaceTest, BatchCommitStopsAtTheFirstFailure)
{
    ASSERT_EQ(mkdir(PathOf("folder").c_str(), 0755), 0);
    OsTestWriteFile(PathOf("folder/keep"), kOld);
    OsPlatReplaceBatch *pbatch = nullptr;
    ASSERT_EQ(OsPlatReplaceBatchCreate(&pbatch), OS_STS_SUCCESS);
    // "folder" names an existing folder, so putting a file in its place must fail at the commit.
    for (const char *szTarget : {"before", "folder", "after"}) {
        char szTemp[512] = "";
        ASSERT_EQ(OsPlatReplaceBatchTemp(pbatch, PathOf(szTarget).c_str(), szTemp, sizeof(szTemp)), OS_STS_SUCCESS);
        OsTestWriteFile(szTemp, szTarget);
    }
    EXPECT_NE(OsPlatReplaceBatchCommit(pbatch), OS_STS_SUCCESS);
    // "before" stays in place, since it came first; the folder's content is untouched, "after" is
    // never made and no temporary is left.
    EXPECT_EQ(OsTestReadFile(PathOf("before")), "before");
    EXPECT_EQ(OsTestReadFile(PathOf("folder/keep")), kOld);
    EXPECT_FALSE(OsTestExists(PathOf("after")));
    EXPECT_TRUE(Leftovers().empty());
    OsPlatReplaceBatchFree(pbatch);
}

struct RefusalCase {
    const char *szName;
    std::string szPath;
    EOSSTS eossts;
    int lErrno;
};

TEST_F(FileReplaceTest, RefusalsLeaveTheTargetAndNoTemporary)
{
    ASSERT_EQ(mkdir(PathOf("folder").c_str(), 0755), 0);
    OsTestWriteFile(PathOf("file"), kOld);
    // Each path resolving to a folder fails with EISDIR. A missing parent gives ENOENT, and a file
    // used as a folder gives ENOTDIR, reported as not found. A name one past NAME_MAX is a bad
    // argument with ENAMETOOLONG.
    const RefusalCase arefusalcase[] = {
        {"folder", PathOf("folder"), OS_STS_FAIL, EISDIR},
        {"trailing slash", PathOf("folder/"), OS_STS_FAIL, EISDIR},
        {"dot dot", PathOf("folder/.."), OS_STS_FAIL, EISDIR},
        {"missing folder", PathOf("missing/file"), OS_STS_FILENOTFOUND, ENOENT},
        {"file as folder", PathOf("file/x"), OS_STS_FILENOTFOUND, ENOTDIR},
        {"name too long", PathOf(std::string(NAME_MAX + 1, 'n')), OS_STS_BADARG, ENAMETOOLONG},
    };
    for (const RefusalCase &refusalcase : arefusalcase) {
        // The last error is reset, so a value left from an earlier case cannot match.
        OsPlatSetLastError(0);
        OsPlatReplace osplatreplace;
        EXPECT_EQ(OsPlatReplaceBegin(refusalcase.szPath.c_str(), 0666, 0, &osplatreplace), refusalcase.eossts)
            << refusalcase.szName;
        EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(refusalcase.lErrno)) << refusalcase.szName;
        // A failed Begin must leave the struct so that Write and Commit refuse it with
        // OS_STS_BADARG.
        EXPECT_EQ(OsPlatReplaceWrite(&osplatreplace, "x", 1), OS_STS_BADARG) << refusalcase.szName;
        EXPECT_EQ(OsPlatReplaceCommit(&osplatreplace), OS_STS_BADARG) << refusalcase.szName;
    }
    // A null path is a bad argument.
    EXPECT_EQ(OsPlatReplaceFile(nullptr, "x", 1, 0666), OS_STS_BADARG);
    EXPECT_TRUE(S_ISDIR(ModeOf(PathOf("folder"))));
    EXPECT_EQ(OsTestReadFile(PathOf("file")), kOld);
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_TRUE(OsTestNamesStartingWith(PathOf("folder"), ".zvs").empty());
}

// Windows refuses to replace a read-only file. Root drops its power to
// write anything first, in a child.
TEST_F(FileReplaceTest, ReadOnlyTargetIsRefusedWithAccessDenied)
{
    OsTestWriteFile(PathOf("file"), kOld);
    ASSERT_EQ(chmod(PathOf("file").c_str(), 0444), 0);
    const std::string szPath = PathOf("file");
    // The child runs with no file-size limit and clears all its capability sets, so even root
    // cannot override file permissions there; a return of 3 means capset failed.
    int lStatus = OsTestRunWithFileLimit(RLIM_INFINITY, false, [&szPath] {
        struct __user_cap_header_struct capheader = {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct acapdata[2] = {};
        if (syscall(SYS_capset, &capheader, acapdata) != 0) {
            return 3;
        }
        EOSSTS eossts = OsPlatReplaceFile(szPath.c_str(), "x", 1, 0666);
        // Exit 0 only when the replace is refused with OS_STS_ACCESSDENIED and EACCES as the last
        // error.
        return eossts == OS_STS_ACCESSDENIED && OsPlatGetLastError() == EACCES ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(lStatus));
    EXPECT_EQ(WEXITSTATUS(lStatus), 0);
    EXPECT_EQ(OsTestReadFile(szPath), kOld);
    EXPECT_TRUE(Leftovers().empty());
}

// A write refused for want of room fails the commit with the write's errno,
// though later writes and a successful sync come after it.
TEST_F(FileReplaceTest, FullFileSizeLimitFailsTheCommitAndKeepsTheTarget)
{
    OsTestWriteFile(PathOf("file"), kOld);
    const std::string szPath = PathOf("file");
    // With a 1024-byte limit and false as the second argument, the child is expected to survive a
    // write past the limit and get EFBIG.
    int lStatus = OsTestRunWithFileLimit(1024, false, [&szPath] {
        OsPlatReplace osplatreplace;
        if (OsPlatReplaceBegin(szPath.c_str(), 0666, 0, &osplatreplace) != OS_STS_SUCCESS) {
            return 2;
        }
        const std::string szBig(4096, 'b');
        // This 4096-byte write runs past the limit. The later "tail" write may succeed, yet the
        // commit must still report the first failure, with EFBIG.
        OsPlatReplaceWrite(&osplatreplace, szBig.data(), szBig.size());
        OsPlatReplaceWrite(&osplatreplace, "tail", 4);
        EOSSTS eossts = OsPlatReplaceCommit(&osplatreplace);
        return eossts == OS_STS_FAIL && OsPlatGetLastError() == EFBIG ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(lStatus));
    EXPECT_EQ(WEXITSTATUS(lStatus), 0);
    EXPECT_EQ(OsTestReadFile(szPath), kOld);
    EXPECT_TRUE(Leftovers().empty());
}

// The same on a real full file system.
TEST_F(FileReplaceTest, FullFileSystemFailsTheCommitAndKeepsTheTarget)
{
    const std::string szMount = PathOf("small");
    ASSERT_EQ(mkdir(szMount.c_str(), 0755), 0);
    const std::string szPath = szMount + "/file";
    // A negative result means the small mount could not be made, and the test is skipped below.
    int lResult = OsTestInSmallTmpfs(szMount, [&szMount, &szPath] {
        OsTestWriteFile(szPath, kOld);
        const std::string szBig(256 * 1024, 'b');
        // The content is meant to overflow the small mount; the expected result is
        // OS_STS_CANNOTMAKE with ENOSPC, the old content kept and no temporary left.
        EOSSTS eossts = OsPlatReplaceFile(szPath.c_str(), szBig.data(), szBig.size(), 0666);
        bool blKept = eossts == OS_STS_CANNOTMAKE && OsPlatGetLastError() == ENOSPC && OsTestReadFile(szPath) == kOld &&
                      OsTestNamesStartingWith(szMount, ".zvs").empty();
        return blKept ? 0 : 1;
    });
    if (lResult < 0) {
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (no mount namespace)";
    }
    EXPECT_EQ(lResult, 0);
}

// A writer killed in mid-write, at a write past its file-size limit or by
// a kill between two writes, leaves the old file whole.
TEST_F(FileReplaceTest, WriterKilledInMidWriteLeavesTheTarget)
{
    OsTestWriteFile(PathOf("file"), kOld);
    const std::string szPath = PathOf("file");
    for (bool blBySize : {true, false}) {
        // With the size limit at 1024, the second 1000-byte write takes the total to 2000 and the
        // child is expected to die by SIGXFSZ. Otherwise the limit is 1 MiB and the child kills
        // itself between the two writes.
        int lStatus = OsTestRunWithFileLimit(blBySize ? 1024 : 1 << 20, true, [&szPath, blBySize] {
            OsPlatReplace osplatreplace;
            if (OsPlatReplaceBegin(szPath.c_str(), 0666, 0, &osplatreplace) != OS_STS_SUCCESS) {
                return 2;
            }
            const std::string szHalf(1000, 'h');
            OsPlatReplaceWrite(&osplatreplace, szHalf.data(), szHalf.size());
            if (!blBySize) {
                raise(SIGKILL);
            }
            OsPlatReplaceWrite(&osplatreplace, szHalf.data(), szHalf.size());
            OsPlatReplaceCommit(&osplatreplace);
            return 1;
        });
        ASSERT_TRUE(WIFSIGNALED(lStatus)) << blBySize;
        EXPECT_EQ(WTERMSIG(lStatus), blBySize ? SIGXFSZ : SIGKILL);
        EXPECT_EQ(OsTestReadFile(szPath), kOld) << blBySize;
    }
}

} // namespace
