/*
 * Tests shared memory blocks: blocks backed by a file named by path, temporary blocks whose file
 * holds link text that points at a section, and unnamed blocks shared across fork. Each test works
 * through OsMemSharedAlloc and the lock, remap, flush and check calls, and uses OsTestChild to run
 * a second process that opens the same path. File sizes and view offsets are checked against a 64
 * KiB granularity, and refusals are checked through the log lines they write. ShmTest adds helpers
 * that create a file block whose view spans its whole size and open one with a view of -1.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "namedobject.h"
#include "os_cosmem.h"
#include "os_cosmemshared.h"
#include "os_testenv.h"
#include "procmem.h"

namespace {

// File sizes come out in multiples of this: a 100-byte block leaves a 65536-byte file, and 3 ×
// 65536 + 100 bytes leave 4 × 65536.
constexpr uint64_t kShmTestGranularity = 65536;

class ShmTest : public OsTestServicesEnv {
protected:
    // A kept file-backed block, read-write.
    void *CreateFileBlock(const std::string &a_szName, uint64_t a_u64Size)
    {
        // NOPAGEFILE backs the block by the file itself, and a view equal to the size maps all of
        // it.
        return OsMemSharedAlloc(OS_SHAREDALLOC_CREATE, PathOf(a_szName).c_str(), a_u64Size, 0,
                                static_cast<int64_t>(a_u64Size), OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_NOPAGEFILE, __FILE__,
                                __LINE__);
    }

    void *OpenBlock(const std::string &a_szName, uint32_t a_u32Flags = 0, int64_t a_s64View = -1)
    {
        // A size of 0 and a view of -1 open whatever is there; -1 is accepted only for
        // OS_SHAREDALLOC_OPEN.
        return OsMemSharedAlloc(OS_SHAREDALLOC_OPEN, PathOf(a_szName).c_str(), 0, 0, a_s64View, OS_SHAREDLOCK_NONE,
                                a_u32Flags, __FILE__, __LINE__);
    }

    static void Free(void *a_pvMem) { OsMemFree(a_pvMem, __FILE__, __LINE__, OS_LOGFLAG_NORMAL); }

    bool LogHas(const std::string &a_szText) const { return !LogLine(a_szText).empty(); }
};

TEST_F(ShmTest, TwoProcessesExchangeDataThroughFileAndLinkBlocks)
{
    struct Case {
        const char *szWhat;
        uint32_t eosAction;
        uint32_t u32Flags;
    };
    // A file block keeps its data in the file; a link block's file only names a page-file section,
    // yet a child opening either path must see the same bytes.
    const Case acases[] = {
        {"file", OS_SHAREDALLOC_CREATE, OS_SHAREDFLAG_NOPAGEFILE},
        {"link", OS_SHAREDALLOC_CREATETEMP, OS_SHAREDFLAG_PAGEFILE},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szWhat);
        std::string szPath = PathOf(c.szWhat);
        auto *pch = static_cast<char *>(OsMemSharedAlloc(c.eosAction, szPath.c_str(), 5000, 0, 5000, OS_SHAREDLOCK_NONE,
                                                         c.u32Flags, __FILE__, __LINE__));
        ASSERT_NE(pch, nullptr);
        // The parent writes before the child starts; the child answers 1 if its view doesn't show
        // this, and otherwise writes back for the parent to read.
        strcpy(pch + 4000, "from the parent");
        OsTestChild child([&] {
            auto *pchOpened = static_cast<char *>(OpenBlock(c.szWhat));
            if (pchOpened == nullptr || strcmp(pchOpened + 4000, "from the parent") != 0) {
                return 1;
            }
            strcpy(pchOpened + 10, "from the child");
            return 0;
        });
        EXPECT_EQ(child.Answer(), 0);
        EXPECT_STREQ(pch + 10, "from the child");
        child.Release();
        Free(pch);
    }
}

TEST_F(ShmTest, UnnamedBlockIsSharedWithAForkedChild)
{
    // With no name the block can only be shared by inheritance; the child's write must show in the
    // parent, so the mapping is shared, not copied on fork.
    auto *pch = static_cast<char *>(
        OsMemSharedAlloc(OS_SHAREDALLOC_CREATE, nullptr, 100, 0, 100, OS_SHAREDLOCK_NONE, 0, __FILE__, __LINE__));
    ASSERT_NE(pch, nullptr);
    OsTestChild child([&] {
        strcpy(pch, "seen");
        return 0;
    });
    EXPECT_EQ(child.Answer(), 0);
    EXPECT_STREQ(pch, "seen");
    Free(pch);
}

TEST_F(ShmTest, ByteZeroLockExcludesOtherProcessesAndDiesWithItsHolder)
{
    void *pvMem = CreateFileBlock("locked", 100);
    ASSERT_NE(pvMem, nullptr);
    OsTestChild child([&] {
        void *pvChild = OpenBlock("locked", OS_SHAREDFLAG_NOLINK);
        // The child takes the lock on byte zero and still holds it when it answers.
        return pvChild != nullptr ? OsMemSharedLock(pvChild, __FILE__, __LINE__) : 0;
    });
    ASSERT_EQ(child.Answer(), OS_STS_LOCKED);
    // UNLOCKED here means the parent did not get the lock, and IsLocked reports only this
    // process's hold.
    EXPECT_EQ(OsMemSharedLock(pvMem, __FILE__, __LINE__), OS_STS_UNLOCKED);
    EXPECT_EQ(OsMemSharedIsLocked(pvMem, __FILE__, __LINE__), OS_STS_UNLOCKED);
    // Killing the child frees its lock, which is why the parent can take it next.
    child.Kill();
    // Holding it already answers LOCKED again, without a count.
    EXPECT_EQ(OsMemSharedLock(pvMem, __FILE__, __LINE__), OS_STS_LOCKED);
    EXPECT_EQ(OsMemSharedLock(pvMem, __FILE__, __LINE__), OS_STS_LOCKED);
    EXPECT_EQ(OsMemSharedIsLocked(pvMem, __FILE__, __LINE__), OS_STS_LOCKED);
    // One unlock releases however many locks were taken, and unlocking again just answers
    // UNLOCKED.
    EXPECT_EQ(OsMemSharedUnlock(pvMem, __FILE__, __LINE__), OS_STS_UNLOCKED);
    EXPECT_EQ(OsMemSharedIsLocked(pvMem, __FILE__, __LINE__), OS_STS_UNLOCKED);
    EXPECT_EQ(OsMemSharedUnlock(pvMem, __FILE__, __LINE__), OS_STS_UNLOCKED);
    Free(pvMem);
}

TEST_F(ShmTest, RemapMovesTheViewAndCutsAViewToTheBlockEnd)
{
    const uint64_t u64Size = 3 * kShmTestGranularity + 100;
    auto *pch = static_cast<char *>(CreateFileBlock("big", u64Size));
    ASSERT_NE(pch, nullptr);
    // Remap keeps the block and changes the view: here 16 bytes at offset 0.
    auto *pchSmall = static_cast<char *>(OsMemSharedRemap(pch, 0, 16, __FILE__, __LINE__, 1, 0));
    ASSERT_NE(pchSmall, nullptr);
    strcpy(pchSmall, "start");
    // A size of 1 << 30 is cut to the block end: 196708 - 65546 = 131162 bytes from offset 65546.
    void *pvFar = OsMemSharedRemap(pchSmall, kShmTestGranularity + 10, 1 << 30, __FILE__, __LINE__, 1, 0);
    ASSERT_NE(pvFar, nullptr);
    OsMemSettings osmemsettings = {};
    ASSERT_EQ(g_posmem->OsMemGetSettings(pvFar, &osmemsettings, 0), OS_STS_SUCCESS);
    EXPECT_EQ(osmemsettings.sizetOffset, kShmTestGranularity + 10);
    EXPECT_EQ(osmemsettings.sizetView, u64Size - kShmTestGranularity - 10);
    // The view reaches the block's last byte.
    static_cast<char *>(pvFar)[osmemsettings.sizetView - 1] = 'z';
    auto *pchBack = static_cast<char *>(OsMemSharedRemap(pvFar, 0, 8, __FILE__, __LINE__, 1, 0));
    ASSERT_NE(pchBack, nullptr);
    EXPECT_STREQ(pchBack, "start");
    // Only the newest pointer is freed: each successful remap takes the place of the view it was
    // given.
    Free(pchBack);
    std::string szFile = OsTestReadFile(PathOf("big"));
    ASSERT_GE(szFile.size(), u64Size);
    EXPECT_EQ(szFile[u64Size - 1], 'z');
}

TEST_F(ShmTest, RemapWithASmallerSizeCutsTheFileUnlessAnotherProcessMapsIt)
{
    const uint64_t u64Size = 3 * kShmTestGranularity + 100;
    for (bool blMappedElsewhere : {true, false}) {
        SCOPED_TRACE(blMappedElsewhere);
        void *pvMem = CreateFileBlock("cut", u64Size);
        ASSERT_NE(pvMem, nullptr);
        // The child answers 0 when it opened the file or was told not to; a true result converts
        // to 1.
        OsTestChild child([&] { return blMappedElsewhere && OpenBlock("cut", OS_SHAREDFLAG_NOLINK) == nullptr; });
        ASSERT_EQ(child.Answer(), 0);
        // The last argument sets a new size of 65541, so a view from offset 10 to the end holds
        // 65531 bytes, 65536 - 5.
        void *pvCut = OsMemSharedRemap(pvMem, 10, -1, __FILE__, __LINE__, 1, kShmTestGranularity + 5);
        ASSERT_NE(pvCut, nullptr);
        OsMemSettings osmemsettings = {};
        ASSERT_EQ(g_posmem->OsMemGetSettings(pvCut, &osmemsettings, 0), OS_STS_SUCCESS);
        EXPECT_EQ(osmemsettings.sizetView, kShmTestGranularity - 5);
        struct stat st;
        ASSERT_EQ(stat(PathOf("cut").c_str(), &st), 0);
        // Unmapped elsewhere, the file is cut to 65541 rounded up, 131072; mapped by the child it
        // keeps 262144, the old 196708 rounded up, and the recorded size stays as it was.
        EXPECT_EQ(static_cast<uint64_t>(st.st_size),
                  blMappedElsewhere ? 4 * kShmTestGranularity : 2 * kShmTestGranularity);
        EXPECT_EQ(osmemsettings.sizetSize, blMappedElsewhere ? u64Size : kShmTestGranularity + 5);
        child.Release();
        Free(pvCut);
    }
}

TEST_F(ShmTest, OnlyCreatingAndSetSizeCutAnExistingFile)
{
    // A 100-byte block over a file that holds 200,000 bytes, or 1,000, or
    // none; what the file holds afterwards. Opening grows a short file to the
    // section, as the section does on Windows, but never cuts one.
    struct Case {
        uint32_t eosAction;
        uint32_t u32Flags;
        uint64_t u64Before; // 0: no file
        uint64_t u64After;
    };
    const Case acases[] = {
        {OS_SHAREDALLOC_OPENALWAYS, 0, 200000, 200000},
        {OS_SHAREDALLOC_OPENALWAYS, 0, 1000, kShmTestGranularity},
        {OS_SHAREDALLOC_OPENALWAYS, 0, 0, kShmTestGranularity},
        {OS_SHAREDALLOC_OPEN, 0, 200000, 200000},
        {OS_SHAREDALLOC_OPEN, OS_SHAREDFLAG_SETSIZE, 200000, kShmTestGranularity},
        {OS_SHAREDALLOC_CREATE, 0, 200000, kShmTestGranularity},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(testing::Message() << "action " << c.eosAction << " flags " << c.u32Flags << " file "
                                        << c.u64Before);
        std::string szPath = PathOf("sized");
        // Removed first so the no-file case really starts without a file.
        unlink(szPath.c_str());
        if (c.u64Before != 0) {
            OsTestWriteFile(szPath, std::string(c.u64Before, 'k'));
        }
        void *pvMem = OsMemSharedAlloc(c.eosAction, szPath.c_str(), 100, 0, 100, OS_SHAREDLOCK_NONE,
                                       c.u32Flags | OS_SHAREDFLAG_NOPAGEFILE, __FILE__, __LINE__);
        ASSERT_NE(pvMem, nullptr);
        Free(pvMem);
        struct stat st;
        ASSERT_EQ(stat(szPath.c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.u64After);
    }
}

TEST_F(ShmTest, FailedRemapLeavesTheOldViewInPlace)
{
    auto *pch = static_cast<char *>(CreateFileBlock("kept", 1000));
    ASSERT_NE(pch, nullptr);
    strcpy(pch, "still here");
    // Offset 1000 on a 1000-byte block is refused; the old view must stay mapped, unlocked and
    // unchanged.
    EXPECT_EQ(OsMemSharedRemap(pch, 1000, 10, __FILE__, __LINE__, 1, 0), nullptr);
    EXPECT_TRUE(LogHas("mem>>> The offset is larger than the file..."));
    EXPECT_EQ(OsMemSharedIsLocked(pch, __FILE__, __LINE__), OS_STS_UNLOCKED);
    EXPECT_STREQ(pch, "still here");
    Free(pch);
}

TEST_F(ShmTest, RemapToTheFirstViewTellsItsOwnFailure)
{
    auto *pch = static_cast<char *>(CreateFileBlock("first", 3 * kShmTestGranularity));
    ASSERT_NE(pch, nullptr);
    void *pvFar = OsMemSharedRemap(pch, 2 * kShmTestGranularity, 16, __FILE__, __LINE__, 1, 0);
    ASSERT_NE(pvFar, nullptr);
    // No room is left for one more view in the child's address space.
    OsTestChild child([&] {
        OsPlatProcessMemoryCounters counters;
        struct rlimit rlimitAs = {};
        if (OsPlatGetProcessMemoryInfo(&counters) != OS_STS_SUCCESS) {
            return 2;
        }
        // The address-space limit is set half a granularity above the usage figure
        // OsPlatGetProcessMemoryInfo reports, too little room for a new 65536-byte view.
        rlimitAs.rlim_cur = rlimitAs.rlim_max = counters.u64PagefileUsage + kShmTestGranularity / 2;
        if (setrlimit(RLIMIT_AS, &rlimitAs) != 0) {
            return 3;
        }
        // Answers 0 only if remapping to offset 0 fails; 2 and 3 mark that the limit couldn't be
        // set up.
        return OsMemSharedRemap(pvFar, 0, 0, __FILE__, __LINE__, 1, 0) == nullptr ? 0 : 1;
    });
    ASSERT_EQ(child.Answer(), 0);
    child.Release();
    std::string szLine = LogLine("mem>>> MapViewOfFile failed...<" + PathOf("first") + ">");
    // After the path, the failure line must end with an eight-digit hex field and 65536.
    EXPECT_TRUE(std::regex_search(szLine, std::regex(R"(> 0x[0-9a-f]{8} 65536\s*$)"))) << szLine;
    Free(pvFar);
}

TEST_F(ShmTest, FlushWritesTheViewToTheFile)
{
    auto *pch = static_cast<char *>(CreateFileBlock("flushed", 100));
    ASSERT_NE(pch, nullptr);
    strcpy(pch + 3, "on disk");
    // After the flush the text must be readable through ordinary file reads at the same offset.
    EXPECT_EQ(OsMemSharedFlush(pch), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("flushed")).substr(3, 7), "on disk");
    Free(pch);
}

TEST_F(ShmTest, TemporaryBlockFileGoesWithItsCreatorsRelease)
{
    // A temporary block with NOPAGEFILE keeps its data in the file, which is removed when its
    // creator frees the block.
    void *pvMem = OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, PathOf("temp").c_str(), 100, 0, 100, OS_SHAREDLOCK_NONE,
                                   OS_SHAREDFLAG_NOPAGEFILE, __FILE__, __LINE__);
    ASSERT_NE(pvMem, nullptr);
    EXPECT_TRUE(OsTestExists(PathOf("temp")));
    Free(pvMem);
    EXPECT_FALSE(OsTestExists(PathOf("temp")));
}

TEST_F(ShmTest, LinkFileHoldsExactlyTheTextAndItsZero)
{
    // Clears the static state so that the next allocation starts with no mode decided.
    OsMemSharedTerminateStatic();
    // Linux is no Windows 2000: the first decision makes temporary blocks
    // paging-file blocks.
    void *pvMem = OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, PathOf("link").c_str(), 1234, 0, 1234, OS_SHAREDLOCK_NONE,
                                   0, __FILE__, __LINE__);
    ASSERT_NE(pvMem, nullptr);
    EXPECT_EQ(OsMemSharedExchangeMode(OS_SHAREDMODE_MAPPAGEFILEASNEEDED), OS_SHAREDMODE_MAPPAGEFILEASNEEDED);
    std::string szLink = OsTestReadFile(PathOf("link"));
    ASSERT_FALSE(szLink.empty());
    // The file ends in exactly one zero byte, which is checked and removed before the text is
    // matched.
    EXPECT_EQ(szLink.back(), '\0');
    szLink.pop_back();
    EXPECT_EQ(szLink.find('\0'), std::string::npos);
    char szPid[32];
    snprintf(szPid, sizeof(szPid), "%llx", static_cast<unsigned long long>(getpid()));
    // The pid is in hex, the map handle a hex number, and the maximum size the requested 1234 in
    // decimal.
    std::regex regexLink(std::string("<osmem>\n\t<pid>") + szPid +
                         "</pid>\t<maphandle>0x[0-9a-f]+</maphandle>\n<maxsize>1234</maxsize></osmem>\n");
    EXPECT_TRUE(std::regex_match(szLink, regexLink)) << szLink;
    Free(pvMem);
}

TEST_F(ShmTest, CreatingALinkBlockRemovesSectionsOfCreatorsThatAreGone)
{
    // A child that exits at once gives a pid whose process is surely gone once it has been reaped.
    pid_t pidGone = fork();
    ASSERT_GE(pidGone, 0);
    if (pidGone == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(pidGone, nullptr, 0), pidGone);
    char szName[64];
    // An orphan section under a name built from the gone pid in hex.
    snprintf(szName, sizeof(szName), "shm.%llx.1", static_cast<unsigned long long>(pidGone));
    char szOrphan[512];
    ASSERT_EQ(OsPlatNamedObjectPath(szName, szOrphan, sizeof(szOrphan)), OS_STS_SUCCESS);
    int hFd = open(szOrphan, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(hFd, 0);
    EXPECT_EQ(ftruncate(hFd, 4096), 0);
    close(hFd);
    void *pvMem = OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, PathOf("link").c_str(), 100, 0, 100, OS_SHAREDLOCK_NONE,
                                   OS_SHAREDFLAG_PAGEFILE, __FILE__, __LINE__);
    ASSERT_NE(pvMem, nullptr);
    // Creating the link block must have removed the orphan; the unlink cleans up if it didn't.
    EXPECT_FALSE(OsTestExists(szOrphan));
    unlink(szOrphan);
    Free(pvMem);
}

TEST_F(ShmTest, OpenersFailCleanlyWhereTheBlockIsNotThere)
{
    void *pvLink = OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, PathOf("gone").c_str(), 100, 0, 100, OS_SHAREDLOCK_NONE,
                                    OS_SHAREDFLAG_PAGEFILE, __FILE__, __LINE__);
    ASSERT_NE(pvLink, nullptr);
    std::string szLink = OsTestReadFile(PathOf("gone"));
    Free(pvLink);
    // The creator has released its section; its link text is left behind.
    OsTestWriteFile(PathOf("stale"), szLink);
    OsTestWriteFile(PathOf("plain"), std::string(100, 'p'));
    const std::string szPid = "<osmem>\n\t<pid>" + std::to_string(getpid()) + "</pid>\t";
    OsTestWriteFile(PathOf("nopid"),
                    "<osmem>\n\t<pid>0</pid>\t<maphandle>0x1</maphandle>\n<maxsize>9</maxsize></osmem>\n");
    OsTestWriteFile(PathOf("nohandle"), szPid + "<maphandle>0x0</maphandle>\n<maxsize>9</maxsize></osmem>\n");
    OsTestWriteFile(PathOf("untagged"), szPid + "\n<maxsize>9</maxsize></osmem>\n");
    struct Case {
        const char *szName;
        const char *szLine;
    };
    // Each case must fail and log its reason with the path: a missing file, link text whose
    // section is gone, a plain file opened read-write, pid 0, map handle 0 and no map handle tag.
    const Case acases[] = {
        {"missing", "mem>>> CreateFile failed...<"},
        {"stale", "mem>>> DuplicateHandle failed...<"},
        {"plain", "mem>>> MapViewOfFile failed...<"},
        {"nopid", "mem>>> failed to convert pid...<"},
        {"nohandle", "mem>>> failed to convert maphandle...<"},
        {"untagged", "mem>>> failed to find the maphandle...<"},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(OpenBlock(c.szName), nullptr);
        EXPECT_TRUE(LogHas(std::string(c.szLine) + PathOf(c.szName))) << c.szLine;
    }
    // A small file that is no link still opens for reading.
    void *pvPlain = OpenBlock("plain", OS_SHAREDFLAG_READONLY);
    ASSERT_NE(pvPlain, nullptr);
    EXPECT_EQ(static_cast<char *>(pvPlain)[99], 'p');
    Free(pvPlain);
}

TEST_F(ShmTest, EmptyingCreateIsRefusedWhileAnotherProcessMapsTheFile)
{
    void *pvMem = CreateFileBlock("mapped", 100);
    ASSERT_NE(pvMem, nullptr);
    // The file stays after the free, so the child opens it as a plain file block.
    Free(pvMem);
    OsTestChild child([&] {
        auto *pch = static_cast<char *>(OpenBlock("mapped", OS_SHAREDFLAG_NOLINK));
        if (pch == nullptr) {
            return 1;
        }
        pch[99] = 'c';
        return 0;
    });
    ASSERT_EQ(child.Answer(), 0);
    // CREATE would empty the file, so it is refused while the child maps it, and the child's byte
    // 99 survives.
    EXPECT_EQ(CreateFileBlock("mapped", 100), nullptr);
    EXPECT_TRUE(LogHas("mem>>> CreateFile failed...<" + PathOf("mapped")));
    EXPECT_EQ(OsTestReadFile(PathOf("mapped"))[99], 'c');
    // Release returns the child's wait status, which must show a normal exit with 0.
    int lStatus = child.Release();
    EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0);
}

TEST_F(ShmTest, ExclusiveCreateAndLinksAtTheNameAreRefused)
{
    OsTestWriteFile(PathOf("target"), "keep me");
    ASSERT_EQ(symlink(PathOf("target").c_str(), PathOf("link").c_str()), 0);
    for (const char *szName : {"target", "link"}) {
        SCOPED_TRACE(szName);
        // EXCLUSIVE creation is refused over an existing file and over a symbolic link.
        EXPECT_EQ(OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, PathOf(szName).c_str(), 100, 0, 100, OS_SHAREDLOCK_LOCK,
                                   OS_SHAREDFLAG_NOPAGEFILE | OS_SHAREDFLAG_EXCLUSIVE, __FILE__, __LINE__),
                  nullptr);
    }
    // Plain creation through the symbolic link is refused too, so the target keeps its text.
    EXPECT_EQ(CreateFileBlock("link", 100), nullptr);
    EXPECT_EQ(OsTestReadFile(PathOf("target")), "keep me");
}

TEST_F(ShmTest, AnotherUsersBlockIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to own a file as another user and to drop to that user";
    }
    constexpr uid_t kNobody = 65534;
    // The directory is opened to all so the child, once it runs as kNobody, can still reach its
    // file.
    ASSERT_EQ(chmod(Dir().c_str(), 0777), 0);
    OsTestWriteFile(PathOf("theirs"), std::string(1000, 't'));
    ASSERT_EQ(chown(PathOf("theirs").c_str(), kNobody, kNobody), 0);
    // A file owned by another user is refused even to root.
    EXPECT_EQ(OpenBlock("theirs", OS_SHAREDFLAG_NOLINK), nullptr);
    void *pvMine = CreateFileBlock("mine", 1000);
    ASSERT_NE(pvMine, nullptr);
    OsTestChild child([&] {
        // The group is dropped before the user, because after setuid the process can no longer
        // change its group.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            return 2;
        }
        return OpenBlock("mine", OS_SHAREDFLAG_NOLINK) == nullptr ? 0 : 1;
    });
    EXPECT_EQ(child.Answer(), 0);
    Free(pvMine);
}

TEST_F(ShmTest, PointerOperationsRefuseWhatIsNoSharedBlock)
{
    void *pvPlain = OsMemAlloc(16, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    int lLocal = 0;
    struct Case {
        void *pvMem;
        const char *szLine;
    };
    const Case acases[] = {
        {nullptr, "mem>>> a_pvMem is NULL..."},
        {&lLocal, "mem>>> Manage didn't find mapping..."},
        {pvPlain, "mem>>> This isn't a memory mapped pointer..."},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szLine);
        // OsMemSharedCheck answers success even for these; only the log line tells each refusal.
        EXPECT_EQ(OsMemSharedCheck(c.pvMem), OS_STS_SUCCESS);
        EXPECT_TRUE(LogHas(c.szLine));
        // Remap refuses each of them with nullptr.
        EXPECT_EQ(OsMemSharedRemap(c.pvMem, 0, 1, __FILE__, __LINE__, 1, 0), nullptr);
    }
    OsMemFree(pvPlain, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

TEST_F(ShmTest, RefusedRequestsWriteTheMemoryReport)
{
    struct Case {
        uint32_t eosAction;
        int64_t s64View;
        uint32_t eosLock;
        const char *szLine;
    };
    // A view of -1 with CREATE, action 9 and lock 7 are each refused with their own log line.
    const Case acases[] = {
        {OS_SHAREDALLOC_CREATE, -1, OS_SHAREDLOCK_NONE, "mem>>> a_sizetView can only be -1 for OS_SHAREDALLOC_OPEN..."},
        {9, 10, OS_SHAREDLOCK_NONE, "mem>>> Unrecognized a_eossharedalloc...<9>"},
        {OS_SHAREDALLOC_CREATE, 10, 7, "mem>>> Unrecognized a_eossharedlock...<7>"},
    };
    OsTestWriteFile(PathOf("kept"), std::string(70000, 'k'));
    // SETSIZE with a size of UINT64_MAX must be refused before anything touches the 70000-byte
    // file.
    EXPECT_EQ(OsMemSharedAlloc(OS_SHAREDALLOC_OPEN, PathOf("kept").c_str(), UINT64_MAX, 0, 10, OS_SHAREDLOCK_NONE,
                               OS_SHAREDFLAG_SETSIZE, __FILE__, __LINE__),
              nullptr);
    EXPECT_EQ(OsTestReadFile(PathOf("kept")).size(), 70000u) << "a size that rounds past the top cuts nothing";
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szLine);
        EXPECT_EQ(
            OsMemSharedAlloc(c.eosAction, PathOf("x").c_str(), 10, 0, c.s64View, c.eosLock, 0, __FILE__, __LINE__),
            nullptr);
        EXPECT_TRUE(LogHas(c.szLine));
    }
    // Refused requests also leave a memory report file in the test directory.
    EXPECT_FALSE(OsTestNamesStartingWith(Dir(), "ZvsMemCrash").empty()) << "the memory report";
}

} // namespace
