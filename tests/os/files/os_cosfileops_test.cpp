/*
 * Tests the OS file layer's whole-file reads and writes, conditional reads, copies, folder
 * creation, deletion, find, name building and current-folder calls, all through GoogleTest
 * fixtures built on OsTestServicesEnv, which supplies Dir, PathOf and LogPath. FileOpsTest tears
 * the file layer's static state down on both sides of every test and offers helpers that make
 * files and folders, read modes without following links and collect the sorted names a search
 * gives. CopyTreeTest and FindTest derive from it and build fixed trees in SetUp. Some tests set
 * environment switches (ZVS_USEUSERSFOLDER, ZVS_TRACE_COSFILE_CREATE), and OsCfgSwitchesReset is
 * called so the switches are read again.
 */
#include "os_cosfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sched.h>
#include <string>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_testenv.h"

namespace {

// Fixture for every test in this file, and the base of CopyTreeTest and FindTest, so their SetUp
// must call FileOpsTest::SetUp first.
class FileOpsTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        // Runs after the base SetUp and again in TearDown before the base TearDown, so each test
        // starts and ends with the file layer's static state terminated, whatever an earlier test
        // left behind.
        OsFileTerminateStatic();
    }

    void TearDown() override
    {
        OsFileTerminateStatic();
        OsTestServicesEnv::TearDown();
    }

    // Reads the whole log on every call, so it matches text written at any earlier point of the
    // test, not only by the last call.
    bool LogHas(const std::string &a_szText) const
    {
        return OsTestReadFile(LogPath()).find(a_szText) != std::string::npos;
    }

    // Writes a_szData to the path PathOf gives for a_szName and returns that path; the default
    // content "data" makes a 4-byte file.
    std::string Made(const std::string &a_szName, const std::string &a_szData = "data")
    {
        OsTestWriteFile(PathOf(a_szName), a_szData);
        return PathOf(a_szName);
    }

    std::string Folder(const std::string &a_szName)
    {
        // A failed mkdir is a non-fatal EXPECT, so the test carries on and later steps report the
        // real damage.
        EXPECT_EQ(mkdir(PathOf(a_szName).c_str(), 0755), 0) << a_szName;
        return PathOf(a_szName);
    }

    static mode_t ModeOf(const std::string &a_szPath)
    {
        struct stat statEntry = {};
        // lstat rather than stat, so a symlink reports its own S_IFLNK mode and not its target's;
        // if lstat fails the zeroed struct yields mode 0, which is neither a file nor a folder.
        lstat(a_szPath.c_str(), &statEntry);
        return statEntry.st_mode;
    }

    // The names a search of a_szPattern gives, sorted.
    static std::vector<std::string> Found(const std::string &a_szPattern)
    {
        std::vector<std::string> aszNames;
        OsFileInfo osfileinfo = {};
        // The loop ends on the first status other than success, so both the end of the entries and
        // an error stop the collection.
        for (EOSSTS eossts = OsFileFindFirst(a_szPattern.c_str(), &osfileinfo); eossts == OS_STS_SUCCESS;
             eossts = OsFileFindNext(&osfileinfo)) {
            aszNames.push_back(osfileinfo.szName);
        }
        // After the last entry the search is expected to have released its own find handle;
        // OsFileFindClose is still called on the finished record.
        EXPECT_EQ(osfileinfo.pvFind, nullptr) << "the search ended open";
        OsFileFindClose(&osfileinfo);
        // Sorted because the order in which a folder lists its entries is not fixed, so cases can
        // compare with a fixed list.
        std::sort(aszNames.begin(), aszNames.end());
        return aszNames;
    }
};

// --- Whole files ---

TEST_F(FileOpsTest, ReadFileIntoNewOrGivenBuffers)
{
    std::string szEmpty = Made("empty", "");
    std::string szHello = Made("hello", "hello");
    struct Case {
        std::string szPath;
        size_t sizetBuffer;
        EOSSTS eosstsExpected;
        std::string szExpected;
    };
    // A sizetBuffer of 0 makes pvData the address of a char pointer that the call fills with a new
    // allocation; a nonzero size hands over achBuffer itself. "hello" needs 6 bytes with its
    // terminator, so 6 succeeds and 5 gives OS_STS_NOMEMORY; "HELLO" shows the lookup for reading
    // matches the exact case.
    const Case acases[] = {
        {szEmpty, 0, OS_STS_SUCCESS, ""},
        {szHello, 0, OS_STS_SUCCESS, "hello"},
        {szHello, 6, OS_STS_SUCCESS, "hello"},
        {szHello, 5, OS_STS_NOMEMORY, ""},
        {PathOf("missing"), 0, OS_STS_FILENOTFOUND, ""},
        {PathOf("HELLO"), 0, OS_STS_FILENOTFOUND, ""},
    };
    for (const Case &c : acases) {
        // Drops the Dir prefix so messages show only the leaf and size, e.g. "/hello 5".
        std::string szWhat = c.szPath.substr(Dir().size()) + " " + std::to_string(c.sizetBuffer);
        char achBuffer[8];
        // The 'Q' fill, the pointer value 1 and the count 99 are markers: each must be
        // overwritten, so a call that leaves an output untouched is caught.
        memset(achBuffer, 'Q', sizeof(achBuffer));
        char *pszAllocated = reinterpret_cast<char *>(1);
        size_t sizetBytes = 99;
        void *pvData = c.sizetBuffer > 0 ? static_cast<void *>(achBuffer) : static_cast<void *>(&pszAllocated);
        EXPECT_EQ(OsFileReadFile(c.szPath.c_str(), pvData, 0, c.sizetBuffer, &sizetBytes, -1), c.eosstsExpected)
            << szWhat;
        const char *pszData = c.sizetBuffer > 0 ? achBuffer : pszAllocated;
        if (c.eosstsExpected == OS_STS_SUCCESS) {
            ASSERT_NE(pszData, nullptr) << szWhat;
            EXPECT_EQ(sizetBytes, c.szExpected.size()) << szWhat;
            EXPECT_EQ(std::string(pszData), c.szExpected) << szWhat << " (terminated)";
        } else {
            EXPECT_EQ(sizetBytes, 0u) << szWhat;
            // On failure the given buffer must start with a terminator, or the allocated pointer
            // must be null; the expression maps both to 0, so any leftover marker shows as 1 or
            // 'Q'.
            EXPECT_EQ(c.sizetBuffer > 0 ? achBuffer[0] : (pszAllocated == nullptr ? 0 : 1), 0) << szWhat;
        }
        // Only the allocating mode owns memory, and an empty file still yields a non-null
        // allocation that must be freed.
        if (c.sizetBuffer == 0 && pszAllocated != nullptr) {
            OsMemFree(pszAllocated, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
    }
    // A missing file is reported only through its status and must not be logged as an open
    // failure.
    EXPECT_FALSE(LogHas("Open failed")) << "a missing file is not an error";
}

TEST_F(FileOpsTest, ReadFileWaitsForByteZero)
{
    std::string szFile = Made("guarded", "content");
    COsFile fileHolder;
    ASSERT_EQ(
        fileHolder.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
    // The holder locks one byte at offset 0, the byte the whole-file calls wait on.
    ASSERT_EQ(fileHolder.Lock(0, 1, 0, nullptr, 1), 0);
    char achBuffer[16];
    // A last argument of 0 means no waiting, so the read gives up at once with OS_STS_TIMEOUT.
    EXPECT_EQ(OsFileReadFile(szFile.c_str(), achBuffer, 0, sizeof(achBuffer), nullptr, 0), OS_STS_TIMEOUT);
    // Per the message, a third argument of 1 skips the byte-zero lock, so the read runs into the
    // holder's locked range and fails outright even with the -1 wait.
    EXPECT_EQ(OsFileReadFile(szFile.c_str(), achBuffer, 1, sizeof(achBuffer), nullptr, -1), OS_STS_FAIL)
        << "without a lock the read meets the holder's range";
    // The writer waits on the same byte and times out, and the following read shows the content
    // was not touched.
    EXPECT_EQ(OsFileWriteFile(szFile.c_str(), "other", 0, 0, 0, 0), OS_STS_TIMEOUT);
    EXPECT_EQ(OsTestReadFile(szFile), "content");
    fileHolder.Unlock(0, 1);
    // Once the byte is unlocked the same call succeeds and leaves achBuffer terminated, which
    // EXPECT_STREQ relies on.
    EXPECT_EQ(OsFileReadFile(szFile.c_str(), achBuffer, 0, sizeof(achBuffer), nullptr, 0), 0);
    EXPECT_STREQ(achBuffer, "content");
}

TEST_F(FileOpsTest, WriteFileReplacesTheContent)
{
    struct Case {
        std::string szBefore; // "-" for no file
        std::string szData;
        size_t sizetBytes;
        std::string szAfter;
    };
    // A byte count of 0 takes the data as a terminated string, so "" writes an empty file; the
    // embedded terminator case needs the explicit count 3 to keep all three bytes.
    const Case acases[] = {
        {"a much longer text", "short", 0, "short"},
        {"-", "new", 0, "new"},
        {"something", "", 0, ""},
        {"-", "", 0, ""},
        {"old", std::string("a\0b", 3), 3, std::string("a\0b", 3)},
    };
    for (const Case &c : acases) {
        std::string szFile = PathOf("written");
        // Removed first so each case starts either from no file or from exactly szBefore.
        unlink(szFile.c_str());
        if (c.szBefore != "-") {
            OsTestWriteFile(szFile, c.szBefore);
        }
        EXPECT_EQ(OsFileWriteFile(szFile.c_str(), c.szData.data(), 0, 1, 0, c.sizetBytes), 0) << c.szBefore;
        EXPECT_EQ(OsTestReadFile(szFile), c.szAfter) << c.szBefore;
    }
    // A missing parent folder makes the write fail; the folder is not created.
    EXPECT_EQ(OsFileWriteFile(PathOf("nofolder/x").c_str(), "x", 1, 0, -1, 0), OS_STS_FAIL);
    // A null path fails with OS_STS_FAIL and is logged as a null argument.
    EXPECT_EQ(OsFileWriteFile(nullptr, "x", 0, 0, -1, 0), OS_STS_FAIL);
    EXPECT_TRUE(LogHas("null argument..."));
}

TEST_F(FileOpsTest, WriteToAFullOrReadOnlyTargetFailsAndKeepsTheOldContent)
{
    std::string szMount = Folder("small");
    std::string szTarget = szMount + "/target";
    // Each failing step answers its own number.
    int lResult = OsTestInSmallTmpfs(szMount, [&] {
        if (OsFileWriteFile(szTarget.c_str(), "old content", 0, 0, 0, 0) != 0) {
            return 1;
        }
        COsFile fileFiller;
        if (fileFiller.Open((szMount + "/filler").c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE,
                            OS_FILESHARE_NONE) != 0) {
            return 2;
        }
        std::string szChunk(4096, 'f');
        int lChunks = 0;
        // Fills the file system in 4096-byte chunks until a write fails; more than 64 chunks,
        // 262144 bytes, means it never filled and the step reports 3.
        while (fileFiller.Write(szChunk.data(), 4096, nullptr) == 0) {
            if (++lChunks > 64) {
                return 3;
            }
        }
        // A file system with a file open for writing cannot be made read-only.
        fileFiller.Close();
        // 32768 bytes cannot fit on the full file system; steps 4 and 5 require the write to fail
        // and the old content to stay readable, so the failed write did not cut the target short.
        std::string szNew(32768, 'n');
        if (OsFileWriteFile(szTarget.c_str(), szNew.c_str(), 1, 0, 0, 0) != OS_STS_FAIL) {
            return 4;
        }
        if (OsTestReadFile(szTarget) != "old content") {
            return 5;
        }
        // Remounts the tmpfs read-only; writing through OsFileWriteFile must then fail and opening
        // for writing must give exactly OS_STS_ACCESSDENIED, not a general failure.
        if (mount("tmpfs", szMount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            return 6;
        }
        if (OsFileWriteFile(szTarget.c_str(), "x", 1, 0, 0, 0) != OS_STS_FAIL) {
            return 7;
        }
        COsFile file;
        if (file.Open(szTarget.c_str(), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE) !=
            OS_STS_ACCESSDENIED) {
            return 8;
        }
        return OsTestReadFile(szTarget) == "old content" ? 0 : 9;
    });
    if (lResult < 0) {
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (no mount namespace)";
    }
    EXPECT_EQ(lResult, 0) << "the step that failed";
}

// A writer killed in mid-write leaves the old content, and one that shares
// no writing with the file's holder is refused before it writes.
TEST_F(FileOpsTest, WriteFileKilledOrRefusedKeepsTheOldContent)
{
    const std::string szTarget = Made("target", "old content");
    const std::string szNew(200000, 'n');
    // The lambda runs under a 100000-byte file-size limit, and the 200000-byte write crosses it,
    // so the run ends by SIGXFSZ rather than by the lambda's return value.
    int lStatus = OsTestRunWithFileLimit(100000, true, [&szTarget, &szNew] {
        return OsFileWriteFile(szTarget.c_str(), szNew.c_str(), 1, 0, 0, 0) == OS_STS_FAIL ? 0 : 1;
    });
    ASSERT_TRUE(WIFSIGNALED(lStatus));
    EXPECT_EQ(WTERMSIG(lStatus), SIGXFSZ);
    // Exactly one leftover entry starting with ".zvs" shows the data was being written to a
    // separate file, not into the target, when the kill came.
    EXPECT_EQ(OsTestNamesStartingWith(Dir(), ".zvs").size(), 1u) << "killed while writing the file";
    EXPECT_EQ(OsTestReadFile(szTarget), "old content");

    COsFile fileHolder;
    // The holder shares only reading, so the writer, which needs write sharing, is refused and the
    // target stays as it was.
    ASSERT_EQ(fileHolder.Open(szTarget.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ), 0);
    EXPECT_EQ(OsFileWriteFile(szTarget.c_str(), "x", 1, 0, 0, 0), OS_STS_FAIL);
    EXPECT_EQ(OsTestReadFile(szTarget), "old content");
}

TEST_F(FileOpsTest, ReadFileWhenWaitsForTheCondition)
{
    std::string szEmpty = Made("empty", "");
    std::string szFive = Made("five", "12345");
    struct Case {
        std::string szPath;
        const char *pszCondition;
        uint32_t u32Value;
        EOSSTS eosstsExpected;
    };
    // The second and third arguments are two timings; conditions compare the file size with
    // u32Value, and "Empty-Or-NotFound" is matched in any case. The five-byte file fails that
    // condition with 0 but passes with 5. An unmet condition ends with OS_STS_FILENOTFOUND, a
    // missing file never meets "<=" 100, and an unknown operator gives OS_STS_BADARG.
    const Case acases[] = {
        {PathOf("missing"), "EMPTY-OR-NOTFOUND", 0, OS_STS_SUCCESS},
        {szEmpty, "empty-or-notfound", 0, OS_STS_SUCCESS},
        {szFive, "Empty-Or-NotFound", 0, OS_STS_FILENOTFOUND},
        {szFive, "Empty-Or-NotFound", 5, OS_STS_SUCCESS},
        {szFive, ">", 4, OS_STS_SUCCESS},
        {szFive, ">=", 6, OS_STS_FILENOTFOUND},
        {szFive, "!=", 5, OS_STS_FILENOTFOUND},
        {szFive, "=", 5, OS_STS_SUCCESS},
        {szFive, "<", 6, OS_STS_SUCCESS},
        {szFive, "<=", 4, OS_STS_FILENOTFOUND},
        {PathOf("missing"), "<=", 100, OS_STS_FILENOTFOUND},
        {szFive, "~", 0, OS_STS_BADARG},
    };
    for (const Case &c : acases) {
        // Markers again: after the call pszData must be null and sizetBytes 0 unless the call
        // succeeded on a file that exists.
        char *pszData = reinterpret_cast<char *>(1);
        size_t sizetBytes = 99;
        EXPECT_EQ(
            OsFileReadFileWhen(c.szPath.c_str(), 20, 10, &pszData, &sizetBytes, c.pszCondition, c.u32Value, nullptr),
            c.eosstsExpected)
            << c.szPath.substr(Dir().size()) << " " << c.pszCondition << " " << c.u32Value;
        // A success on a missing file carries no data, so only a met condition on an existing file
        // is expected to hand back the content.
        bool blWithData = c.eosstsExpected == OS_STS_SUCCESS && OsTestExists(c.szPath);
        std::string szContent = blWithData ? OsTestReadFile(c.szPath) : "";
        EXPECT_EQ(pszData != nullptr, blWithData) << c.pszCondition;
        EXPECT_EQ(sizetBytes, szContent.size()) << c.pszCondition;
        if (pszData != nullptr) {
            EXPECT_EQ(std::string(pszData), szContent);
            OsMemFree(pszData, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
    }
    EXPECT_TRUE(LogHas("We don't support ~"));
    // Either timing at 0, or a null condition, is refused with OS_STS_BADARG even when no outputs
    // are given.
    EXPECT_EQ(OsFileReadFileWhen(szFive.c_str(), 0, 10, nullptr, nullptr, "=", 5, nullptr), OS_STS_BADARG);
    EXPECT_EQ(OsFileReadFileWhen(szFive.c_str(), 10, 0, nullptr, nullptr, "=", 5, nullptr), OS_STS_BADARG);
    EXPECT_EQ(OsFileReadFileWhen(szFive.c_str(), 10, 10, nullptr, nullptr, nullptr, 5, nullptr), OS_STS_BADARG);
}

// Carries the path into the waiting thread and its status back out, through the thread's data
// pointer.
struct WaitResult {
    std::string szPath;
    EOSSTS eossts;
};

// Waits INT32_MAX for a file that is never made to grow past 1000 bytes, passing its own thread so
// that a stop request can end the wait.
uint32_t WaitForever(COsThread *a_posthread)
{
    WaitResult *pwaitresult = static_cast<WaitResult *>(a_posthread->GetData());
    pwaitresult->eossts =
        OsFileReadFileWhen(pwaitresult->szPath.c_str(), INT32_MAX, 20, nullptr, nullptr, ">", 1000, a_posthread);
    return 0;
}

TEST_F(FileOpsTest, ReadFileWhenEndsWhenItsThreadIsStopped)
{
    WaitResult waitresult = {PathOf("never"), OS_STS_SUCCESS};
    COsThread thread;
    ASSERT_EQ(thread.Start("readwhen", WaitForever, &waitresult), 0);
    // The wait cannot end by itself, so OS_STS_CANCELLED shows the call notices the stop while
    // polling.
    thread.Stop(0, 60000);
    EXPECT_EQ(waitresult.eossts, OS_STS_CANCELLED);

    COsThread threadStopped;
    // A thread object that was never started but is already in stop mode makes the call return
    // OS_STS_CANCELLED instead of waiting out its 1000.
    threadStopped.SetStopMode(OS_THREADSTOPMODE_STOP, 0);
    EXPECT_EQ(OsFileReadFileWhen(PathOf("never").c_str(), 1000, 10, nullptr, nullptr, ">", 1, &threadStopped),
              OS_STS_CANCELLED);
}

// --- Copies ---

TEST_F(FileOpsTest, CopyKeepsBytesModeAndTimeAndRefusesAnExistingTarget)
{
    std::string szSource = Made("source", "copied bytes");
    ASSERT_EQ(chmod(szSource.c_str(), 0640), 0);
    // utimensat takes access time first and modification time second, so the copy must carry the
    // mtime 1200000000.
    const struct timespec atimespec[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, szSource.c_str(), atimespec, 0), 0);
    EXPECT_EQ(OsFileCopy(szSource.c_str(), PathOf("copy").c_str()), 0);
    EXPECT_EQ(OsTestReadFile(PathOf("copy")), "copied bytes");
    EXPECT_EQ(ModeOf(PathOf("copy")) & 0777, 0640u);
    struct stat statCopy;
    ASSERT_EQ(stat(PathOf("copy").c_str(), &statCopy), 0);
    EXPECT_EQ(statCopy.st_mtime, 1200000000);

    std::string szTarget = Made("target", "keep");
    // An existing target makes the copy fail and keeps "keep" intact.
    EXPECT_EQ(OsFileCopy(szSource.c_str(), szTarget.c_str()), OS_STS_FAIL);
    EXPECT_EQ(OsTestReadFile(szTarget), "keep");
    EXPECT_EQ(OsFileCopy(PathOf("missing").c_str(), PathOf("nothing").c_str()), OS_STS_FAIL);
    EXPECT_FALSE(OsTestExists(PathOf("nothing")));
    // Copying a folder fails, and the check after it shows no partial target was left.
    EXPECT_EQ(OsFileCopy(Dir().c_str(), PathOf("folder-copy").c_str()), OS_STS_FAIL);
    EXPECT_FALSE(OsTestExists(PathOf("folder-copy"))) << "no partial target";
    // A null source gives OS_STS_BADARG, not the OS_STS_FAIL of the failing copies above.
    EXPECT_EQ(OsFileCopy(nullptr, szTarget.c_str()), OS_STS_BADARG);
}

// src: a.txt, sub/b.txt, sub/deep/c.txt, empty/, tolink -> a.txt,
// outlink -> ../outside (a folder outside the tree holding secret.txt).
class CopyTreeTest : public FileOpsTest {
protected:
    // outside sits beside src, so following outlink would reach secret.txt; tolink is relative and
    // points at a file inside the tree.
    void SetUp() override
    {
        FileOpsTest::SetUp();
        Folder("outside");
        Made("outside/secret.txt", "secret");
        Folder("src");
        Made("src/a.txt", "a");
        Folder("src/sub");
        Made("src/sub/b.txt", "b");
        Folder("src/sub/deep");
        Made("src/sub/deep/c.txt", "c");
        Folder("src/empty");
        ASSERT_EQ(symlink("a.txt", PathOf("src/tolink").c_str()), 0);
        ASSERT_EQ(symlink("../outside", PathOf("src/outlink").c_str()), 0);
    }

    // Static so the static Callback can reach them; they keep their values from test to test, so
    // each test sets them before copying.
    static std::vector<std::string> s_aszAsked;
    static EOSSTS s_eosstsFolders;
    static EOSSTS s_eosstsFiles;

    // Records the leaf name of every source it is asked about; a null posfileinfo marks a folder
    // record, so folders and files get separate answers.
    static EOSSTS Callback(OsFileCopyTreeRecord *a_posfilecopytreerecord)
    {
        // Checks the size field the copy stamps into the record matches the record's size.
        EXPECT_EQ(a_posfilecopytreerecord->u32Size, sizeof(OsFileCopyTreeRecord));
        std::string szSource = a_posfilecopytreerecord->pszSource;
        s_aszAsked.push_back(szSource.substr(szSource.rfind('/') + 1));
        return a_posfilecopytreerecord->posfileinfo == nullptr ? s_eosstsFolders : s_eosstsFiles;
    }
};

std::vector<std::string> CopyTreeTest::s_aszAsked;
EOSSTS CopyTreeTest::s_eosstsFolders = OS_STS_SUCCESS;
EOSSTS CopyTreeTest::s_eosstsFiles = OS_STS_SUCCESS;

TEST_F(CopyTreeTest, CopiesTheTreeAndRecreatesLinksAsLinks)
{
    // The third argument 1 enables recursion; the checks show links are recreated as links with
    // their text, e.g. "../outside", and that nothing from outside the tree is copied.
    EXPECT_EQ(OsFileCopyTree(PathOf("src").c_str(), PathOf("dst").c_str(), 1, nullptr, nullptr), 0);
    EXPECT_EQ(OsTestReadFile(PathOf("dst/a.txt")), "a");
    EXPECT_EQ(OsTestReadFile(PathOf("dst/sub/b.txt")), "b");
    EXPECT_EQ(OsTestReadFile(PathOf("dst/sub/deep/c.txt")), "c");
    EXPECT_TRUE(S_ISDIR(ModeOf(PathOf("dst/empty"))));
    ASSERT_TRUE(S_ISLNK(ModeOf(PathOf("dst/outlink")))) << "the linked folder was entered";
    char szContents[PATH_MAX] = {};
    ASSERT_GT(readlink(PathOf("dst/outlink").c_str(), szContents, sizeof(szContents) - 1), 0);
    EXPECT_STREQ(szContents, "../outside");
    EXPECT_TRUE(S_ISLNK(ModeOf(PathOf("dst/tolink"))));
    EXPECT_FALSE(OsTestExists(PathOf("dst/secret.txt")));

    // With 0 only the top level is copied: a.txt arrives, sub does not.
    EXPECT_EQ(OsFileCopyTree(PathOf("src").c_str(), PathOf("flat").c_str(), 0, nullptr, nullptr), 0);
    EXPECT_TRUE(OsTestExists(PathOf("flat/a.txt")));
    EXPECT_FALSE(OsTestExists(PathOf("flat/sub"))) << "folders only with the recurse flag";

    // Copying again over dst fails because each file copy refuses an existing target, and the
    // failure is logged.
    EXPECT_EQ(OsFileCopyTree(PathOf("src").c_str(), PathOf("dst").c_str(), 1, nullptr, nullptr), OS_STS_FAIL)
        << "the files are there already";
    EXPECT_TRUE(LogHas("OsFileCopy failed..."));
}

TEST_F(CopyTreeTest, CallbackSkipsEntriesAndCreatesOnlyWhatIsUsed)
{
    // Every entry cancelled: the call still returns 0, and the target root "none" is not made,
    // since nothing was copied into it.
    s_eosstsFolders = OS_STS_CANCELLED;
    s_eosstsFiles = OS_STS_CANCELLED;
    EXPECT_EQ(OsFileCopyTree(PathOf("src").c_str(), PathOf("none").c_str(), 1, Callback, nullptr), 0);
    EXPECT_FALSE(OsTestExists(PathOf("none")));

    // "sub" is handed over whole: nothing below it is asked about.
    s_aszAsked.clear();
    // OS_STS_NOMORE for a folder copies it whole without asking about its contents, so only the
    // five top-level names are recorded while sub/deep/c.txt still arrives.
    s_eosstsFolders = OS_STS_NOMORE;
    s_eosstsFiles = OS_STS_SUCCESS;
    EXPECT_EQ(OsFileCopyTree(PathOf("src").c_str(), PathOf("some").c_str(), 1, Callback, nullptr), 0);
    std::sort(s_aszAsked.begin(), s_aszAsked.end());
    EXPECT_EQ(s_aszAsked, (std::vector<std::string>{"a.txt", "empty", "outlink", "sub", "tolink"}));
    EXPECT_EQ(OsTestReadFile(PathOf("some/sub/deep/c.txt")), "c");

    s_eosstsFolders = OS_STS_CANCELLED;
    // OS_STS_BUSY is no answer the copy knows, so it is returned as the result and logged, and
    // nothing is created.
    s_eosstsFiles = OS_STS_BUSY;
    EXPECT_EQ(OsFileCopyTree(PathOf("src").c_str(), PathOf("odd").c_str(), 1, Callback, nullptr), OS_STS_BUSY);
    EXPECT_TRUE(LogHas("Unexpected callback status: 4"));
    EXPECT_FALSE(OsTestExists(PathOf("odd")));
}

// --- Folders ---

TEST_F(FileOpsTest, CreateDirectoryMakesEveryLevel)
{
    std::string szDeep = PathOf("a/b/c");
    // Makes every missing level in one call; the same call again reports OS_STS_ALREADYEXISTS.
    EXPECT_EQ(OsFileCreateDirectory(szDeep.c_str(), nullptr), 0);
    EXPECT_TRUE(S_ISDIR(ModeOf(szDeep)));
    EXPECT_EQ(OsFileCreateDirectory(szDeep.c_str(), nullptr), OS_STS_ALREADYEXISTS);
    // The doubled slash and the backslash both act as separators, and the check under PathOf shows
    // the current folder is Dir during the test.
    EXPECT_EQ(OsFileCreateDirectory("rel//x\\y", nullptr), 0) << "relative to the current folder";
    EXPECT_TRUE(S_ISDIR(ModeOf(PathOf("rel/x/y"))));

    Folder("Upper");
    // With only "Upper" present, the lstat check on a case-sensitive file system can pass only if
    // a level spelled "upper" now exists.
    EXPECT_EQ(OsFileCreateDirectory(PathOf("upper/x").c_str(), nullptr), 0) << "a level only in another case";
    EXPECT_TRUE(S_ISDIR(ModeOf(PathOf("upper/x"))));

    std::string szFile = Made("plain");
    // A plain file in the middle of the path gives OS_STS_FILENOTFOUND; a null path gives
    // OS_STS_FAIL and a log line.
    EXPECT_EQ(OsFileCreateDirectory((szFile + "/x").c_str(), nullptr), OS_STS_FILENOTFOUND);
    EXPECT_EQ(OsFileCreateDirectory(nullptr, nullptr), OS_STS_FAIL);
    EXPECT_TRUE(LogHas("a_szDirectory is NULL..."));

    // Shared modes apply only with the users folder switched off.
    setenv("ZVS_USEUSERSFOLDER", "0", 1);
    // A nonzero value asks for a shared folder.
    int lShared = 1;
    EXPECT_EQ(OsFileCreateDirectory(PathOf("shared/one").c_str(), &lShared), 0);
    EXPECT_EQ(ModeOf(PathOf("shared/one")) & 0777, 0770u) << "group-writable, never world-writable";
    setenv("ZVS_USEUSERSFOLDER", "1", 1);
    OsCfgSwitchesReset();
    // With the users folder switched on after the reset, the group-write bit 0020 stays off even
    // though sharing was asked for.
    EXPECT_EQ(OsFileCreateDirectory(PathOf("shared/two").c_str(), &lShared), 0);
    EXPECT_EQ(ModeOf(PathOf("shared/two")) & 0020, 0u) << "a user's folder is not shared";
}

TEST_F(FileOpsTest, CreateDirectoryUnderUmaskZeroIsNeverWorldWritable)
{
    struct Case {
        const char *pszLeaf;
        const char *pszUseUsersFolder;
        mode_t modeExpected;
    };
    const Case acase[] = {
        {"users/a/b", "0", 0770},
        {"own/a/b", "1", 0700},
    };
    int lShared = 1;
    // umask 0 lets the created modes show exactly what the call chose; the old mask is put back
    // after the loop.
    mode_t modeSaved = umask(0);
    for (const Case &c : acase) {
        setenv("ZVS_USEUSERSFOLDER", c.pszUseUsersFolder, 1);
        OsCfgSwitchesReset();
        std::string szLeaf = PathOf(c.pszLeaf);
        EXPECT_EQ(OsFileCreateDirectory(szLeaf.c_str(), &lShared), 0) << c.pszLeaf;
        // Checks each level from the leaf upward, e.g. users/a/b, users/a, users, stopping once
        // only the base folder's prefix remains, so levels created on the way must get the same
        // mode as the leaf.
        for (std::string szLevel = szLeaf; szLevel.size() > PathOf("").size(); szLevel.resize(szLevel.rfind('/'))) {
            EXPECT_EQ(ModeOf(szLevel) & 07777, c.modeExpected) << szLevel;
        }
    }
    umask(modeSaved);
}

TEST_F(FileOpsTest, CreateDirectoryTracesToTheNamedFile)
{
    std::string szTrace = PathOf("trace.txt");
    // The switch names the file that each create call appends a trace line to.
    setenv("ZVS_TRACE_COSFILE_CREATE", szTrace.c_str(), 1);
    EXPECT_EQ(OsFileCreateDirectory(PathOf("t1").c_str(), nullptr), 0);
    EXPECT_EQ(OsFileCreateDirectory(PathOf("t1").c_str(), nullptr), OS_STS_ALREADYEXISTS);
    std::string szText = OsTestReadFile(szTrace);
    // Each line holds a status word padded to one width, two 15-character fields, the path and
    // CRLF; regex_match needs the whole text, so there must be exactly these two lines.
    std::regex regexLines("pass:   .{15} .{15} " + PathOf("t1") + "\r\nexists: .{15} .{15} " + PathOf("t1") + "\r\n");
    EXPECT_TRUE(std::regex_match(szText, regexLines)) << szText;
    unsetenv("ZVS_TRACE_COSFILE_CREATE");
}

TEST_F(FileOpsTest, DeleteFilesAndFolders)
{
    std::string szFile = Made("file");
    std::string szFolder = Folder("folder");
    // A type that does not match the entry fails both ways and, as checked next, deletes nothing.
    EXPECT_EQ(OsFileDelete(szFolder.c_str(), OS_FILETYPE_FILE, 0, 0), OS_STS_FAIL);
    EXPECT_EQ(OsFileDelete(szFile.c_str(), OS_FILETYPE_DIRECTORY, 0, 0), OS_STS_FAIL);
    EXPECT_TRUE(OsTestExists(szFolder) && OsTestExists(szFile)) << "a type mismatch deletes nothing";
    ASSERT_EQ(chmod(szFile.c_str(), 0444), 0);
    // A file with mode 0444 is still deleted.
    EXPECT_EQ(OsFileDelete(szFile.c_str(), OS_FILETYPE_FILE, 0, 0), 0) << "a read-only file";
    EXPECT_FALSE(OsTestExists(szFile));
    EXPECT_EQ(OsFileDelete(szFile.c_str(), OS_FILETYPE_FILE, 0, 0), OS_STS_FAIL) << "missing";
    // With the last argument 0 a wildcard is refused with OS_STS_BADARG, as is a null path.
    EXPECT_EQ(OsFileDelete(PathOf("*.txt").c_str(), OS_FILETYPE_FILE, 0, 0), OS_STS_BADARG);
    EXPECT_EQ(OsFileDelete(nullptr, OS_FILETYPE_FILE, 0, 0), OS_STS_BADARG);

    Made("folder/inner");
    // The third argument enables recursion; without it a folder holding a file is not removed.
    EXPECT_EQ(OsFileDelete(szFolder.c_str(), OS_FILETYPE_DIRECTORY, 0, 0), OS_STS_FAIL) << "not empty";
    EXPECT_EQ(OsFileDelete(szFolder.c_str(), OS_FILETYPE_DIRECTORY, 1, 0), 0);
    EXPECT_FALSE(OsTestExists(szFolder));
}

TEST_F(FileOpsTest, DeleteByPatternNeverTakesDotOrDotDot)
{
    std::string szSentinel = Made("sentinel");
    Folder("box");
    Made("box/one.tmp");
    Made("box/TWO.TMP");
    Made("box/keep.txt");
    Folder("box/sub");
    Made("box/sub/x");
    // The last argument 1 takes the path as a pattern; "*.tmp" also takes TWO.TMP, so the match
    // ignores case.
    EXPECT_EQ(OsFileDelete(PathOf("box/*.tmp").c_str(), OS_FILETYPE_FILE, 0, 1), 0);
    EXPECT_EQ(Found(PathOf("box/*")), (std::vector<std::string>{".", "..", "keep.txt", "sub"}));
    // A folder pattern with recursion removes sub and its file, but not keep.txt, which is a file,
    // nor "." or ".."; the sentinel outside box shows ".." was not emptied.
    EXPECT_EQ(OsFileDelete(PathOf("box/*").c_str(), OS_FILETYPE_DIRECTORY, 1, 1), 0);
    EXPECT_EQ(Found(PathOf("box/*")), (std::vector<std::string>{".", "..", "keep.txt"}));
    EXPECT_TRUE(OsTestExists(szSentinel)) << "the parent folder was emptied";
}

TEST_F(FileOpsTest, RecursiveDeleteDoesNotFollowAPlantedLink)
{
    Folder("outside");
    Made("outside/secret.txt", "secret");
    Folder("tree");
    Folder("tree/locked");
    Made("tree/locked/f");
    // Mode 0555 on tree/locked keeps its file from being unlinked unless the folder's mode is
    // changed first, yet the whole tree must still go.
    ASSERT_EQ(chmod(PathOf("tree/locked").c_str(), 0555), 0);
    ASSERT_EQ(symlink(PathOf("outside").c_str(), PathOf("tree/link").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere", PathOf("tree/dangling").c_str()), 0);
    // Both links are removed as links: the absolute one into outside is not entered, and the one
    // to a missing target causes no failure.
    EXPECT_EQ(OsFileDelete(PathOf("tree").c_str(), OS_FILETYPE_DIRECTORY, 1, 0), 0);
    EXPECT_FALSE(OsTestExists(PathOf("tree")));
    EXPECT_EQ(OsTestReadFile(PathOf("outside/secret.txt")), "secret");
}

TEST_F(FileOpsTest, RecursiveDeleteStopsAtASystemEntry)
{
    Folder("tree");
    ASSERT_EQ(mkfifo(PathOf("tree/pipe").c_str(), 0644), 0);
    // A FIFO inside the tree makes the recursive delete fail, and the FIFO is left in place.
    EXPECT_EQ(OsFileDelete(PathOf("tree").c_str(), OS_FILETYPE_DIRECTORY, 1, 0), OS_STS_FAIL);
    EXPECT_TRUE(OsTestExists(PathOf("tree/pipe")));
}

// --- Find ---

class FindTest : public FileOpsTest {
protected:
    void SetUp() override
    {
        FileOpsTest::SetUp();
        Folder("f");
        for (const char *pszName : {"Alpha.TXT", "beta.txt", "gamma.log", "with space.txt",
                                    "\xc3\xbcnic\xc3\xb6"
                                    "de.txt",
                                    "noext"}) {
            // Each file's content is its own name, so its size is the name's length, e.g. 9 for
            // Alpha.TXT, which RecordDescribesTheEntry checks.
            Made(std::string("f/") + pszName, pszName);
        }
        Folder("f/Sub");
        Folder("f/empty");
    }
};

TEST_F(FindTest, WildcardsMatchWithoutRegardToCase)
{
    // Listed in std::sort order: uppercase before lowercase, and the name with bytes above 0x7f
    // last, since std::string compares bytes as unsigned.
    const std::string szAll[] = {".",
                                 "..",
                                 "Alpha.TXT",
                                 "Sub",
                                 "beta.txt",
                                 "empty",
                                 "gamma.log",
                                 "noext",
                                 "with space.txt",
                                 "\xc3\xbcnic\xc3\xb6"
                                 "de.txt"};
    struct Case {
        std::string szPattern;
        std::vector<std::string> aszExpected;
    };
    const Case acases[] = {
        {"f/*", std::vector<std::string>(std::begin(szAll), std::end(szAll))},
        {"f/*.*", std::vector<std::string>(std::begin(szAll), std::end(szAll))},
        {"f/*.TXT",
         {"Alpha.TXT", "beta.txt", "with space.txt",
          "\xc3\xbcnic\xc3\xb6"
          "de.txt"}},
        {"f/?????.txt", {"Alpha.TXT"}},
        {"f/?nic?de.txt",
         {"\xc3\xbcnic\xc3\xb6"
          "de.txt"}},
        {"f/w* *", {"with space.txt"}},
        {"f/alpha.txt", {"Alpha.TXT"}},
        {"f/with space.txt", {"with space.txt"}},
        {"f\\SUB\\", {"Sub"}},
        {"f/empty/*", {".", ".."}},
        {"f/x*", {}},
        {"nofolder/*", {}},
    };
    for (const Case &c : acases) {
        EXPECT_EQ(Found(c.szPattern), c.aszExpected) << c.szPattern;
        // Each pattern must give the same names when made absolute with PathOf.
        EXPECT_EQ(Found(PathOf(c.szPattern)), c.aszExpected) << "absolute " << c.szPattern;
    }
    // The root alone gives no entries, since it has no name to report.
    EXPECT_EQ(Found("/"), std::vector<std::string>{}) << "the root without a name";
}

TEST_F(FindTest, ExactSpellingWinsOverAnotherCase)
{
    Made("f/alpha.txt", "lower");
    OsFileInfo osfileinfo = {};
    // With both spellings present, an exact spelling finds that exact entry.
    ASSERT_EQ(OsFileFindFirst("f/alpha.txt", &osfileinfo), 0);
    EXPECT_STREQ(osfileinfo.szName, "alpha.txt");
    OsFileFindClose(&osfileinfo);
    ASSERT_EQ(OsFileFindFirst("f/ALPHA.TXT", &osfileinfo), 0);
    EXPECT_EQ(strcasecmp(osfileinfo.szName, "alpha.txt"), 0);
    // A pattern without wildcards names one entry, so the next call reports OS_STS_FILENOTFOUND
    // even though two names match without regard to case.
    EXPECT_EQ(OsFileFindNext(&osfileinfo), OS_STS_FILENOTFOUND) << "a name without wildcards names one entry";
}

TEST_F(FindTest, RecordDescribesTheEntry)
{
    ASSERT_EQ(chmod(PathOf("f/beta.txt").c_str(), 0444), 0);
    ASSERT_EQ(symlink("Sub", PathOf("f/link").c_str()), 0);
    ASSERT_EQ(mkfifo(PathOf("f/fifo").c_str(), 0644), 0);
    struct Case {
        std::string szName;
        std::string szLower;
        int32_t eosfiletype;
        int32_t eosfileaccess;
        uint32_t u32Size;
    };
    // The link to Sub is reported as a file of 3 bytes, the length of its text "Sub", so the
    // record describes the link itself; the FIFO is OS_FILETYPE_SYSTEM, mode 0444 reads as
    // OS_FILEACCESS_READ, and a folder's size is not checked.
    const Case acases[] = {
        {"Alpha.TXT", "alpha.txt", OS_FILETYPE_FILE, OS_FILEACCESS_READWRITE, 9},
        {"beta.txt", "beta.txt", OS_FILETYPE_FILE, OS_FILEACCESS_READ, 8},
        {"Sub", "sub", OS_FILETYPE_DIRECTORY, OS_FILEACCESS_READWRITE, 0},
        {"link", "link", OS_FILETYPE_FILE, OS_FILEACCESS_READWRITE, 3},
        {"fifo", "fifo", OS_FILETYPE_SYSTEM, OS_FILEACCESS_READWRITE, 0},
    };
    char szCwd[PATH_MAX];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    for (const Case &c : acases) {
        OsFileInfo osfileinfo = {};
        ASSERT_EQ(OsFileFindFirst(("f/" + c.szName).c_str(), &osfileinfo), 0) << c.szName;
        EXPECT_STREQ(osfileinfo.szNameLower, c.szLower.c_str());
        EXPECT_EQ(osfileinfo.eosfiletype, c.eosfiletype) << c.szName;
        EXPECT_EQ(osfileinfo.eosfileaccess, c.eosfileaccess) << c.szName;
        if (c.eosfiletype != OS_FILETYPE_DIRECTORY) {
            EXPECT_EQ(osfileinfo.u32Size, c.u32Size) << c.szName;
        }
        // szPath is absolute, built from the current folder even though the pattern was relative.
        EXPECT_EQ(std::string(osfileinfo.szPath), std::string(szCwd) + "/f/" + c.szName);
        // The files were just made, so a modified year below 2020 means the time was not filled
        // in.
        EXPECT_GE(osfileinfo.timerecordModified.u16Year, 2020) << c.szName;
        OsFileFindClose(&osfileinfo);
    }
}

TEST_F(FindTest, FullPathsOfDotEntriesAndFollowingEntries)
{
    OsFileInfo osfileinfo = {};
    std::vector<std::string> aszPaths;
    // The ".." in the pattern is resolved, so the paths come out under f/empty, as the expected
    // list shows.
    for (EOSSTS eossts = OsFileFindFirst(PathOf("f/empty/../empty/*").c_str(), &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo)) {
        aszPaths.push_back(osfileinfo.szPath);
    }
    std::sort(aszPaths.begin(), aszPaths.end());
    EXPECT_EQ(aszPaths, (std::vector<std::string>{PathOf("f/empty/."), PathOf("f/empty/..")}));
    // Asking again after the end still reports OS_STS_FILENOTFOUND.
    EXPECT_EQ(OsFileFindNext(&osfileinfo), OS_STS_FILENOTFOUND) << "after the end";
    EXPECT_EQ(OsFileFindFirst(nullptr, &osfileinfo), OS_STS_BADARG);
    EXPECT_EQ(OsFileFindFirst("f/*", nullptr), OS_STS_BADARG);
    EXPECT_EQ(OsFileFindNext(nullptr), OS_STS_BADARG);
}

TEST_F(FindTest, ExistsLooksWithoutRegardToCase)
{
    // Existence ignores case and accepts a wildcard; a null name is false and logged.
    EXPECT_TRUE(OsFileExists("f/ALPHA.txt"));
    EXPECT_TRUE(OsFileExists("f/sub"));
    EXPECT_TRUE(OsFileExists("f/*.log"));
    EXPECT_FALSE(OsFileExists("f/missing"));
    EXPECT_FALSE(OsFileExists(nullptr));
    EXPECT_TRUE(LogHas("a_szFilename is NULL"));
}

// --- Names and folders ---

TEST_F(FileOpsTest, SafeFileNames)
{
    struct Case {
        std::string szSource;
        size_t sizetDst;
        std::string szExpected; // "=" when the destination stays as it was
    };
    // Every byte other than a letter, digit, '-' or '_' becomes '_', one per byte, so five bytes
    // give "__t__". The size must leave room for the terminator: "12345" fits in 6, "123456" does
    // not, so the destination stays "=" and the failure is logged.
    const Case acases[] = {
        {"a b/c.txt", 64, "a_b_c_txt"},
        {"Keep-This_09", 64, "Keep-This_09"},
        {"\xc3\xa9t\xc3\xa9", 64, "__t__"},
        {"12345", 6, "12345"},
        {"123456", 6, "="},
        {"", 1, ""},
    };
    for (const Case &c : acases) {
        char szDst[64];
        strcpy(szDst, "=");
        GetSafeFileName(szDst, c.sizetDst, c.szSource.c_str());
        EXPECT_EQ(std::string(szDst), c.szExpected) << c.szSource;
    }
    EXPECT_TRUE(LogHas("GetSafeFileName failed (destination string is too short...123456"));
    GetSafeFileName(nullptr, 5, "x");
    EXPECT_TRUE(LogHas("GetSafeFileName failed (bad argument)..."));
}

TEST_F(FileOpsTest, TempFileNamesAreCreatedExclusively)
{
    char szName[512];
    // The temporary file is made at once, empty with mode 0600, and its name begins with Dir, a
    // slash and the prefix.
    ASSERT_EQ(OsFileGetTempFileName(Dir().c_str(), szName, "zvs", sizeof(szName)), 0);
    std::string szFirst = szName;
    EXPECT_EQ(szFirst.rfind(Dir() + "/zvs", 0), 0u) << szFirst;
    EXPECT_EQ(ModeOf(szFirst) & 0777, 0600u);
    EXPECT_EQ(OsTestReadFile(szFirst), "");
    // A folder given with a trailing slash also works, and the new name differs from the first
    // one.
    ASSERT_EQ(OsFileGetTempFileName((Dir() + "/").c_str(), szName, "zvs", sizeof(szName)), 0);
    EXPECT_NE(szFirst, std::string(szName));

    strcpy(szName, "unchanged");
    // In a missing folder no file is made and the name is cleared to an empty string.
    EXPECT_EQ(OsFileGetTempFileName(PathOf("missing").c_str(), szName, "zvs", sizeof(szName)), OS_STS_FAIL);
    EXPECT_STREQ(szName, "") << "no name handed out for a file that was not made";
    // A size of 8 cannot hold the folder path plus the name, so the call fails.
    EXPECT_EQ(OsFileGetTempFileName(Dir().c_str(), szName, "zvs", 8), OS_STS_FAIL) << "the name cannot fit";
    EXPECT_EQ(OsFileGetTempFileName(nullptr, szName, "zvs", sizeof(szName)), OS_STS_BADARG);
    // The log line for a null folder ends with the given size, 512.
    EXPECT_TRUE(LogHas("a_szTempDir is NULL...512"));
    EXPECT_EQ(OsFileGetTempFileName(Dir().c_str(), nullptr, "zvs", sizeof(szName)), OS_STS_BADARG);
    EXPECT_EQ(OsFileGetTempFileName(Dir().c_str(), szName, nullptr, sizeof(szName)), OS_STS_BADARG);
}

TEST_F(FileOpsTest, CurrentDirectory)
{
    char szExpected[PATH_MAX];
    ASSERT_NE(getcwd(szExpected, sizeof(szExpected)), nullptr);
    size_t sizetLength = strlen(szExpected);
    std::vector<char> achBuffer(sizetLength + 1);
    // A size equal to the path's length leaves no room for the terminator, so OS_STS_NOMEMORY; one
    // more byte succeeds.
    EXPECT_EQ(OsFileGetCurrentDirectory(achBuffer.data(), sizetLength), OS_STS_NOMEMORY);
    EXPECT_EQ(OsFileGetCurrentDirectory(achBuffer.data(), sizetLength + 1), 0);
    EXPECT_STREQ(achBuffer.data(), szExpected);

    Folder("next");
    // A relative name moves the current folder to the one below, which the getcwd check shows.
    EXPECT_EQ(OsFileSetCurrentDirectory("next"), 0);
    EXPECT_EQ(std::string(getcwd(szExpected, sizeof(szExpected))), std::string(achBuffer.data()) + "/next");
    EXPECT_EQ(OsFileSetCurrentDirectory("missing"), OS_STS_FAIL);
    EXPECT_EQ(OsFileSetCurrentDirectory(nullptr), OS_STS_BADARG);
}

TEST_F(FileOpsTest, SetFileAccessChangesFilesOnlyAndNeverFollowsLinks)
{
    Folder("outside");
    std::string szSecret = Made("outside/secret.txt");
    ASSERT_EQ(chmod(szSecret.c_str(), 0644), 0);
    Folder("tree");
    std::string szTop = Made("tree/top.txt");
    Folder("tree/sub");
    std::string szDeep = Made("tree/sub/deep.txt");
    ASSERT_EQ(symlink(szSecret.c_str(), PathOf("tree/link").c_str()), 0);

    // With recursion, and the trailing "//" accepted, every file in the tree loses all three write
    // bits 0222 while folders keep theirs, and the link is not followed to the file outside.
    EXPECT_EQ(SetFileAccess((PathOf("tree") + "//").c_str(), OS_FILEACCESS_READ, 1, 0), 0);
    EXPECT_EQ(ModeOf(szTop) & 0222, 0u);
    EXPECT_EQ(ModeOf(szDeep) & 0222, 0u);
    EXPECT_NE(ModeOf(PathOf("tree/sub")) & S_IWUSR, 0u) << "a folder keeps its write permission";
    EXPECT_EQ(ModeOf(szSecret) & 0777, 0644u) << "the link was followed";

    // Without recursion only the named file changes; deep.txt stays read-only.
    EXPECT_EQ(SetFileAccess(szTop.c_str(), OS_FILEACCESS_READWRITE, 0, 0), 0);
    EXPECT_NE(ModeOf(szTop) & S_IWUSR, 0u);
    EXPECT_EQ(ModeOf(szDeep) & 0222, 0u);

    // 2 is no access value the call accepts; a missing file gives OS_STS_FILENOTFOUND and a log
    // line.
    EXPECT_EQ(SetFileAccess(szTop.c_str(), 2, 0, 0), OS_STS_BADARG);
    EXPECT_EQ(SetFileAccess(PathOf("missing").c_str(), OS_FILEACCESS_READ, 0, 0), OS_STS_FILENOTFOUND);
    EXPECT_TRUE(LogHas("Can't find file to set its access: "));
    EXPECT_EQ(SetFileAccess(nullptr, OS_FILEACCESS_READ, 0, 0), OS_STS_BADARG);
}

// The configuration is not built yet: both folders come out as for a
// process without one.
TEST_F(FileOpsTest, FoldersWithoutAConfiguration)
{
    char szName[512] = "x";
    // The name is a slash, six digits and the given name; with no folder set up, nothing comes
    // before the slash.
    EXPECT_EQ(OsFileGetTimedLogName("run.log", szName, sizeof(szName)), 0);
    EXPECT_TRUE(std::regex_match(std::string(szName), std::regex("/[0-9]{6}run\\.log"))) << szName;
    char szTemp[512] = "x";
    // Without a configuration the temporary folder is an empty string, and a null buffer gives
    // OS_STS_BADARG.
    EXPECT_EQ(OsFileGetTempDirectory(szTemp, sizeof(szTemp)), 0);
    EXPECT_STREQ(szTemp, "");
    EXPECT_EQ(OsFileGetTempDirectory(nullptr, 0), OS_STS_BADARG);
}

} // namespace
