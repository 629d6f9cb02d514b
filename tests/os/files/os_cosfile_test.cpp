/*
 * These tests cover COsFile on a POSIX system: how Open maps failures to status codes, argument
 * checks, share-mode conflicts within one process and across processes, temporary and shared opens
 * on a name with a second link, byte-range locks, reads and writes refused inside another holder's
 * range, 64-bit sizes and file pointers, truncation, Printf, file times, answers from a closed
 * object, and OsFileMove. FileTest builds on OsTestServicesEnv, which supplies a per-test folder
 * (PathOf, Dir) and a log file that LogHas searches. Child forks a process that runs one part,
 * reports its result as a byte over a pipe, then keeps everything it opened until Finish. This
 * lets the parent test conflicts against a live second process.
 */
#include "os_cosfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_testenv.h"

namespace {

class FileTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
    }

    void TearDown() override
    {
        OsTestServicesEnv::TearDown();
    }

    // Reads the whole log file on every call, so any earlier text in the same test also counts.
    bool LogHas(const std::string &a_szText) const
    {
        return OsTestReadFile(LogPath()).find(a_szText) != std::string::npos;
    }

    // Writes the file and returns its full path. The default content is ten digits.
    std::string Made(const std::string &a_szName, const std::string &a_szData = "0123456789")
    {
        OsTestWriteFile(PathOf(a_szName), a_szData);
        return PathOf(a_szName);
    }
};

// Another process that does its part (answering a byte for the parent to
// check), then holds what it took until the parent lets it go.
class Child {
public:
    // The constructor returns only after the child has written its byte, so Result is ready when
    // it returns. The byte holds only the low 8 bits of the part's result, and it stays 0xFF if
    // the read gets nothing. If a pipe fails, no process is started and Result stays -1.
    explicit Child(const std::function<int()> &a_fnPart)
    {
        if (pipe(m_ahToParent) != 0 || pipe(m_ahToChild) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // In the child, the part runs and the result is sent, then the child blocks on the
            // second pipe. That keeps its handles and locks alive while the parent tests against
            // them.
            unsigned char u8Result = static_cast<unsigned char>(a_fnPart());
            (void)!write(m_ahToParent[1], &u8Result, 1);
            char ch;
            (void)!read(m_ahToChild[0], &ch, 1);
            // _exit skips atexit handlers and static destructors in the forked copy, so the static
            // COsFile the part opened is not closed early and the parent's test state is not torn
            // down in the child.
            _exit(0);
        }
        unsigned char u8Result = 0xFF;
        (void)!read(m_ahToParent[0], &u8Result, 1);
        m_lResult = u8Result;
    }

    // Finish runs even when an ASSERT leaves the test early, so the child is always released and
    // reaped.
    ~Child() { Finish(); }

    int Result() const { return m_lResult; }

    // Lets the child end and waits for it: whatever it held is dropped.
    void Finish()
    {
        // Guards both the case where no process was started and a second call after Finish.
        if (m_pid <= 0) {
            return;
        }
        (void)!write(m_ahToChild[1], "x", 1);
        int lStatus = 0;
        waitpid(m_pid, &lStatus, 0);
        m_pid = -1;
        for (int h : {m_ahToParent[0], m_ahToParent[1], m_ahToChild[0], m_ahToChild[1]}) {
            close(h);
        }
    }

private:
    // Each pair is a pipe: [0] is the read end, [1] the write end.
    int m_ahToParent[2] = {-1, -1};
    int m_ahToChild[2] = {-1, -1};
    pid_t m_pid = -1;
    int m_lResult = -1;
};

TEST_F(FileTest, OpenAnswersTheMappedStatus)
{
    std::string szFile = Made("file");
    ASSERT_EQ(mkdir(PathOf("folder").c_str(), 0755), 0);
    struct Case {
        std::string szName;
        EOSFILEOPEN eosfileopen;
        EOSFILEACCESS eosfileaccess;
        EOSSTS eosstsExpected;
    };
    // A path through a regular file also maps to FILENOTFOUND. A folder opened as a file is
    // ACCESSDENIED, but the DIRECTORY mode opens it. A query with OPENALWAYS does not create a
    // missing file, and a 600-character name gives a plain FAIL.
    const Case acases[] = {
        {PathOf("missing"), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_STS_FILENOTFOUND},
        {PathOf("nofolder/x"), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_STS_FILENOTFOUND},
        {szFile + "/x", OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_STS_FILENOTFOUND},
        {PathOf("folder"), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_STS_ACCESSDENIED},
        {PathOf("folder"), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_WRITE, OS_STS_ACCESSDENIED},
        {PathOf("folder"), OS_FILEOPEN_DIRECTORY, OS_FILEACCESS_READWRITE, OS_STS_SUCCESS},
        {szFile, OS_FILEOPEN_DIRECTORY, OS_FILEACCESS_READ, OS_STS_FILENOTFOUND},
        {szFile, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_QUERY, OS_STS_SUCCESS},
        {PathOf("missing"), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_QUERY, OS_STS_FILENOTFOUND},
        {PathOf(std::string(600, 'n')), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_STS_FAIL},
    };
    for (const Case &c : acases) {
        COsFile file;
        EXPECT_EQ(file.Open(c.szName.c_str(), c.eosfileopen, c.eosfileaccess, OS_FILESHARE_READWRITE), c.eosstsExpected)
            << c.szName.substr(Dir().size()) << " " << c.eosfileopen << " " << c.eosfileaccess;
        EXPECT_EQ(file.IsOpen(), c.eosstsExpected == OS_STS_SUCCESS);
    }
    EXPECT_FALSE(OsTestExists(PathOf("missing"))) << "a query created the file";
}

TEST_F(FileTest, BadArgumentsLeaveAnOpenFileOpen)
{
    std::string szFile = Made("file");
    struct Case {
        int32_t lOpen;
        int32_t lAccess;
        int32_t lShare;
        const char *pszMessage;
    };
    // Open values 0 and 8, and access and share values 0 and 5, are rejected, each with its own
    // log message.
    const Case acases[] = {
        {0, 1, 4, "a_eosfileopen is bad..."},   {8, 1, 4, "a_eosfileopen is bad..."},
        {2, 0, 4, "a_eosfileaccess is bad..."}, {2, 5, 4, "a_eosfileaccess is bad..."},
        {2, 1, 0, "a_eosfileshare is bad..."},  {2, 1, 5, "a_eosfileshare is bad..."},
    };
    COsFile file;
    ASSERT_EQ(file.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), 0);
    // Arguments are checked before anything closes the current handle, so the earlier open
    // survives every refused call, including the one with a null name.
    for (const Case &c : acases) {
        EXPECT_EQ(file.Open(szFile.c_str(), static_cast<EOSFILEOPEN>(c.lOpen), static_cast<EOSFILEACCESS>(c.lAccess),
                            static_cast<EOSFILESHARE>(c.lShare)),
                  OS_STS_BADARG)
            << c.pszMessage;
        EXPECT_TRUE(LogHas(c.pszMessage)) << c.pszMessage;
        EXPECT_TRUE(file.IsOpen());
    }
    EXPECT_EQ(file.Open(nullptr, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), OS_STS_BADARG);
    EXPECT_TRUE(file.IsOpen());
}

TEST_F(FileTest, ConflictingShareModeFailsWith260)
{
    struct Side {
        EOSFILEACCESS eosfileaccess;
        EOSFILESHARE eosfileshare;
    };
    struct Case {
        Side sideFirst;
        Side sideSecond;
        EOSSTS eosstsSecond;
    };
    // The second open succeeds only when each side's access is allowed by the other side's share.
    // RW/RW then READ/READ fails because the first side writes and the second doesn't share
    // writes. QUERY access conflicts with nothing, even under SHARE_NONE.
    const Case acases[] = {
        {{OS_FILEACCESS_READ, OS_FILESHARE_READ}, {OS_FILEACCESS_READ, OS_FILESHARE_READ}, OS_STS_SUCCESS},
        {{OS_FILEACCESS_READ, OS_FILESHARE_READ},
         {OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE},
         OS_STS_SHARINGVIOLATION},
        {{OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE},
         {OS_FILEACCESS_READ, OS_FILESHARE_READ},
         OS_STS_SHARINGVIOLATION},
        {{OS_FILEACCESS_READ, OS_FILESHARE_NONE},
         {OS_FILEACCESS_READ, OS_FILESHARE_READWRITE},
         OS_STS_SHARINGVIOLATION},
        {{OS_FILEACCESS_WRITE, OS_FILESHARE_READ}, {OS_FILEACCESS_READ, OS_FILESHARE_WRITE}, OS_STS_SUCCESS},
        {{OS_FILEACCESS_WRITE, OS_FILESHARE_READ},
         {OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE},
         OS_STS_SHARINGVIOLATION},
        {{OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE}, {OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE}, OS_STS_SUCCESS},
        {{OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE}, {OS_FILEACCESS_QUERY, OS_FILESHARE_NONE}, OS_STS_SUCCESS},
        {{OS_FILEACCESS_QUERY, OS_FILESHARE_NONE}, {OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE}, OS_STS_SUCCESS},
    };
    std::string szFile = Made("shared");
    for (const Case &c : acases) {
        COsFile fileFirst;
        COsFile fileSecond;
        ASSERT_EQ(fileFirst.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, c.sideFirst.eosfileaccess,
                                 c.sideFirst.eosfileshare),
                  0);
        EXPECT_EQ(fileSecond.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, c.sideSecond.eosfileaccess,
                                  c.sideSecond.eosfileshare),
                  c.eosstsSecond)
            << c.sideFirst.eosfileaccess << "/" << c.sideFirst.eosfileshare << " then " << c.sideSecond.eosfileaccess
            << "/" << c.sideSecond.eosfileshare;
        // Once the first object is closed, the same second open succeeds, so a conflict lasts only
        // while a holder is open. The same object is reused after its refused open.
        fileFirst.Close();
        EXPECT_EQ(fileSecond.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, c.sideSecond.eosfileaccess,
                                  c.sideSecond.eosfileshare),
                  OS_STS_SUCCESS)
            << "after the first closed";
    }
}

TEST_F(FileTest, RefusedCreateAlwaysLeavesTheHeldFileWhole)
{
    std::string szFile = Made("held", "keep me");
    COsFile fileHolder;
    ASSERT_EQ(fileHolder.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_NONE), 0);
    COsFile fileCreator;
    // The share check comes before truncation, so a refused CREATEALWAYS leaves "keep me" intact.
    // After the holder closes, the same call empties the file.
    EXPECT_EQ(fileCreator.Open(szFile.c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE),
              OS_STS_SHARINGVIOLATION);
    EXPECT_EQ(OsTestReadFile(szFile), "keep me");
    fileHolder.Close();
    EXPECT_EQ(fileCreator.Open(szFile.c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE),
              0);
    EXPECT_EQ(OsTestReadFile(szFile), "");
}

TEST_F(FileTest, ConflictingShareModeFailsWith260AcrossProcesses)
{
    std::string szFile = Made("locked.lock");
    Child child([&] {
        // Static so the open file outlives the lambda and is held until the child process exits.
        static COsFile s_file;
        return s_file.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE);
    });
    ASSERT_EQ(child.Result(), 0);
    COsFile file;
    // The share mode taken in the child also refuses an open in the parent.
    EXPECT_EQ(file.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE),
              OS_STS_SHARINGVIOLATION);
    child.Finish();
    EXPECT_EQ(file.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), 0);
}

TEST_F(FileTest, TemporaryFileIsDeletedAtCloseAndByTheDestructor)
{
    std::string szFile = Made("temp", "old");
    {
        COsFile file;
        // A temporary open truncates an existing file. Both Close and the destructor delete it,
        // while a CREATEALWAYS object's Close keeps the file.
        ASSERT_EQ(file.Open(szFile.c_str(), OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
        EXPECT_EQ(OsTestReadFile(szFile), "") << "a temporary file starts empty";
        EXPECT_EQ(file.Write("new", 3, nullptr), 0);
        file.Close();
        EXPECT_FALSE(OsTestExists(szFile));
        ASSERT_EQ(file.Open(szFile.c_str(), OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE), 0);
        EXPECT_TRUE(OsTestExists(szFile));
    }
    EXPECT_FALSE(OsTestExists(szFile));
    COsFile fileKept;
    ASSERT_EQ(fileKept.Open(szFile.c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE), 0);
    fileKept.Close();
    EXPECT_TRUE(OsTestExists(szFile)) << "only a temporary open deletes";
}

// A marker or lock file with a known name in a folder others write: a hard
// link planted at that name must not let the opener empty the file it names
// (a temporary) or give it the group's mode (a new, empty lock file).
TEST_F(FileTest, KnownNameOpensRefuseAFileWithASecondLink)
{
    // "full" shows that a temporary open did not empty a linked file. "empty", set to 0600 and
    // checked at the end, shows that a shared open did not change the mode of a linked file.
    std::string szFull = Made("full", "keep");
    std::string szEmpty = Made("empty", "");
    ASSERT_EQ(chmod(szEmpty.c_str(), 0600), 0);
    for (EOSFILEOPEN eosfileopen : {OS_FILEOPEN_TEMPORARY, OS_FILEOPEN_SHARED}) {
        SCOPED_TRACE(eosfileopen);
        std::string szLink = PathOf("planted");
        // The planted name is a second link, so both names point to one file with a link count of
        // 2. The open is refused as ACCESSDENIED.
        ASSERT_EQ(link((eosfileopen == OS_FILEOPEN_TEMPORARY ? szFull : szEmpty).c_str(), szLink.c_str()), 0);
        COsFile file;
        EXPECT_EQ(file.Open(szLink.c_str(), eosfileopen, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
                  OS_STS_ACCESSDENIED);
        ASSERT_EQ(unlink(szLink.c_str()), 0);
        // With the link removed, the name no longer exists, and the same open creates and takes a
        // new file.
        EXPECT_EQ(file.Open(szLink.c_str(), eosfileopen, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0)
            << "a file of its own is taken";
    }
    EXPECT_EQ(OsTestReadFile(szFull), "keep");
    struct stat statEmpty = {};
    ASSERT_EQ(stat(szEmpty.c_str(), &statEmpty), 0);
    EXPECT_EQ(statEmpty.st_mode & 07777, 0600u);
}

TEST_F(FileTest, RegionLocksWithinOneObject)
{
    std::string szFile = Made("slots");
    COsFile file;
    COsFile fileOther;
    ASSERT_EQ(file.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
    ASSERT_EQ(fileOther.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
              0);
    // Locking an exactly held range again succeeds, but an overlapping one is BUSY. A single
    // Unlock frees the range that was locked twice, as the other object's LockTest then shows.
    // Unlocking a range never locked succeeds.
    EXPECT_EQ(file.Lock(0, 10, 0, "first", 1), 0);
    EXPECT_EQ(file.Lock(0, 10, 0, "again", 1), 0) << "a range held exactly is reported held";
    EXPECT_EQ(file.Lock(5, 10, 0, "overlap", 1), OS_STS_BUSY) << "an overlap with the object's own range";
    EXPECT_EQ(file.Unlock(0, 10), 0);
    EXPECT_EQ(fileOther.LockTest(0, 10), 0) << "one unlock released the range held twice";
    EXPECT_EQ(file.Unlock(100, 1), 0) << "a range never locked";
    EXPECT_EQ(file.Lock(0, 0, 0, nullptr, 1), OS_STS_FAIL);
    EXPECT_TRUE(LogHas("a_sizetRegion must be greater than zero..."));
    // A size of 2^32 does not fit the 32-bit range and fails.
    EXPECT_EQ(file.Lock(0, size_t{1} << 32, 0, nullptr, 1), OS_STS_FAIL) << "ranges are 32-bit";

    // Fills 64 slots with one-byte ranges at even offsets 0 through 126. A 65th distinct range
    // fails with a log, but the held range at 126 still reports held.
    for (uint32_t u32Slot = 0; u32Slot < 64; ++u32Slot) {
        ASSERT_EQ(file.Lock(u32Slot * 2, 1, 0, nullptr, 1), 0) << u32Slot;
    }
    EXPECT_EQ(file.Lock(1000, 1, 0, nullptr, 1), OS_STS_FAIL);
    EXPECT_TRUE(LogHas("lock slots are all full..."));
    EXPECT_EQ(file.Lock(126, 1, 0, nullptr, 1), 0) << "a held range still answers when the slots are full";
}

TEST_F(FileTest, RegionLocksExcludeAnotherObjectOfTheProcess)
{
    std::string szFile = Made("objects");
    COsFile fileA;
    COsFile fileB;
    ASSERT_EQ(fileA.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
    ASSERT_EQ(fileB.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
    // LockTest only probes, so fileB can still lock the same range afterwards.
    EXPECT_EQ(fileB.LockTest(0, 4), 0);
    EXPECT_EQ(fileB.Lock(0, 4, 0, nullptr, 1), 0) << "LockTest left the range free";
    EXPECT_EQ(fileB.Unlock(0, 4), 0);
    ASSERT_EQ(fileA.Lock(0, 4, 0, nullptr, 1), 0);
    // Any overlap with the range held by the other object is BUSY, both from Lock and from
    // LockTest. The adjoining range 4..7 stays free.
    EXPECT_EQ(fileB.Lock(2, 1, 0, nullptr, 1), OS_STS_BUSY);
    EXPECT_EQ(fileB.LockTest(0, 4), OS_STS_BUSY);
    EXPECT_EQ(fileB.Lock(4, 4, 0, nullptr, 1), 0) << "the next range is free";
    fileA.Close();
    EXPECT_EQ(fileB.Lock(0, 4, 0, nullptr, 1), 0) << "closing dropped the lock";
}

TEST_F(FileTest, ReopenedObjectHoldsNoStaleRange)
{
    std::string szFile = Made("reopen");
    COsFile fileA;
    COsFile fileB;
    ASSERT_EQ(fileA.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
    ASSERT_EQ(fileA.Lock(0, 1, 0, nullptr, 1), 0);
    // Reopening fileA drops the range it held, so fileB can take it, and fileA is then BUSY on
    // that range.
    ASSERT_EQ(fileA.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
    ASSERT_EQ(fileB.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
    ASSERT_EQ(fileB.Lock(0, 1, 0, nullptr, 1), 0);
    EXPECT_EQ(fileA.Lock(0, 1, 0, nullptr, 1), OS_STS_BUSY) << "two holders of one range";
}

TEST_F(FileTest, ReadersShareARangeThatKeepsWritersOut)
{
    std::string szFile = Made("readers");
    COsFile fileReader1;
    COsFile fileReader2;
    COsFile fileWriter;
    // Both readers lock the same byte, so read-access objects share a range. The write-access
    // object is refused.
    for (COsFile *posfile : {&fileReader1, &fileReader2}) {
        ASSERT_EQ(posfile->Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE),
                  0);
        EXPECT_EQ(posfile->Lock(0, 1, 0, nullptr, 1), 0);
    }
    ASSERT_EQ(fileWriter.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE),
              0);
    EXPECT_EQ(fileWriter.Lock(0, 1, 0, nullptr, 1), OS_STS_BUSY);
}

TEST_F(FileTest, RegionLocksExcludeAnotherProcess)
{
    std::string szFile = Made("process");
    Child child([&] {
        static COsFile s_file;
        if (s_file.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) !=
            0) {
            return 1;
        }
        // The child holds bytes 2 through 4.
        return static_cast<int>(s_file.Lock(2, 3, 0, nullptr, 1));
    });
    ASSERT_EQ(child.Result(), 0);
    COsFile file;
    ASSERT_EQ(file.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
    // Offset 4 is inside the child's range and is BUSY. Bytes 0 and 1 are outside it and can be
    // locked.
    EXPECT_EQ(file.Lock(4, 1, 0, nullptr, 1), OS_STS_BUSY);
    EXPECT_EQ(file.Lock(0, 2, 0, nullptr, 1), 0);
    char achData[4];
    uint32_t u32Read = 0;
    EXPECT_EQ(file.SetFilePointer(OS_FILEPOINTER_BEGIN, 3), 0);
    // The pointer at 3 falls inside the child's range, so the read fails. Because the failed read
    // leaves the pointer at 3, the read at 764 reads that byte once the child has ended.
    EXPECT_EQ(file.Read(achData, 1, &u32Read), OS_STS_FAIL) << "a read inside the other process's range";
    child.Finish();
    EXPECT_EQ(file.Lock(4, 1, 0, nullptr, 1), 0) << "the lock ended with its process";
    EXPECT_EQ(file.Read(achData, 1, &u32Read), 0);
}

TEST_F(FileTest, ReadsAndWritesInsideAnotherHoldersRangeAreRefused)
{
    std::string szFile = Made("mandatory", "abcdefghij");
    COsFile fileHolder;
    COsFile fileOther;
    ASSERT_EQ(
        fileHolder.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
    ASSERT_EQ(fileOther.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
              0);
    ASSERT_EQ(fileHolder.Lock(4, 2, 0, nullptr, 1), 0);
    struct Case {
        int32_t lPosition;
        uint32_t u32Bytes;
        bool blWrite;
        EOSSTS eosstsExpected;
    };
    // The holder owns bytes 4 and 5. Ranges that only touch it (0+4 ending at 4, 6+4 starting at
    // 6) succeed, and any overlap fails. Only the write of four 'X' at 0 lands, which gives
    // "XXXXefghij".
    const Case acases[] = {
        {0, 4, false, OS_STS_SUCCESS}, {0, 5, false, OS_STS_FAIL},   {5, 3, false, OS_STS_FAIL},
        {6, 4, false, OS_STS_SUCCESS}, {0, 4, true, OS_STS_SUCCESS}, {3, 2, true, OS_STS_FAIL},
    };
    for (const Case &c : acases) {
        char achData[16] = "XXXXXXXXXXXXXXX";
        uint32_t u32Done = 99;
        ASSERT_EQ(fileOther.SetFilePointer(OS_FILEPOINTER_BEGIN, c.lPosition), 0);
        EOSSTS eossts =
            c.blWrite ? fileOther.Write(achData, c.u32Bytes, &u32Done) : fileOther.Read(achData, c.u32Bytes, &u32Done);
        EXPECT_EQ(eossts, c.eosstsExpected) << c.lPosition << "+" << c.u32Bytes << (c.blWrite ? " write" : " read");
        // The done count is 0 on failure and equals the request on success.
        EXPECT_EQ(u32Done, c.eosstsExpected == OS_STS_SUCCESS ? c.u32Bytes : 0u);
    }
    EXPECT_EQ(OsTestReadFile(szFile), "XXXXefghij");
    char achData[10];
    ASSERT_EQ(fileHolder.SetFilePointer(OS_FILEPOINTER_BEGIN, 0), 0);
    EXPECT_EQ(fileHolder.Read(achData, sizeof(achData), nullptr), 0) << "the holder itself reads its range";
}

TEST_F(FileTest, SizesAndPositionsPast4GiB)
{
    const uint64_t u64Far = 0x100000003ULL; // 4 GiB + 3
    COsFile file;
    ASSERT_EQ(file.Open(PathOf("big").c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE),
              0);
    // Writing one byte at 4 GiB + 3 makes the size 4 GiB + 4. The 32-bit Size and GetFilePointer
    // calls return the low 32 bits, 0x100000004 giving 4.
    ASSERT_EQ(file.SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(u64Far)), 0);
    ASSERT_EQ(file.Write("Z", 1, nullptr), 0);
    uint64_t u64Value = 0;
    EXPECT_EQ(file.Size64(&u64Value), 0);
    EXPECT_EQ(u64Value, u64Far + 1);
    size_t sizetValue = 0;
    EXPECT_EQ(file.Size(&sizetValue), 0);
    EXPECT_EQ(sizetValue, 4u) << "the low 32 bits";
    EXPECT_EQ(file.GetFilePointer64(&u64Value), 0);
    EXPECT_EQ(u64Value, u64Far + 1);
    EXPECT_EQ(file.GetFilePointer(&sizetValue), 0);
    EXPECT_EQ(sizetValue, 4u);
    ASSERT_EQ(file.SetFilePointer64(OS_FILEPOINTER_END, -1), 0);
    char ch = 0;
    EXPECT_EQ(file.Read(&ch, 1, nullptr), 0);
    EXPECT_EQ(ch, 'Z');
}

TEST_F(FileTest, FilePointerOrigins)
{
    std::string szFile = Made("pointer", "0123456789");
    COsFile file;
    ASSERT_EQ(file.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), 0);
    struct Case {
        bool bl64;
        int32_t lOrigin;
        int32_t lDistance;
        EOSSTS eosstsExpected;
        size_t sizetPosition;
    };
    // Each step starts from the previous position.
    const Case acases[] = {
        {false, OS_FILEPOINTER_BEGIN, 4, OS_STS_SUCCESS, 4},
        {false, OS_FILEPOINTER_CURRENT, 2, OS_STS_SUCCESS, 6},
        {false, OS_FILEPOINTER_END, -3, OS_STS_SUCCESS, 7},
        {false, 7, 1, OS_STS_SUCCESS, 1},
        {false, OS_FILEPOINTER_BEGIN, -1, OS_STS_FAIL, 1},
        {true, 7, 5, OS_STS_SUCCESS, 1},
        {true, 0, 5, OS_STS_SUCCESS, 1},
        {true, OS_FILEPOINTER_CURRENT, -2, OS_STS_FAIL, 1},
        {true, OS_FILEPOINTER_END, 0, OS_STS_SUCCESS, 10},
    };
    for (const Case &c : acases) {
        EOSFILEPOINTER eosfilepointer = static_cast<EOSFILEPOINTER>(c.lOrigin);
        EXPECT_EQ(c.bl64 ? file.SetFilePointer64(eosfilepointer, c.lDistance)
                         : file.SetFilePointer(eosfilepointer, c.lDistance),
                  c.eosstsExpected)
            << c.lOrigin << " " << c.lDistance;
        size_t sizetPosition = 99;
        EXPECT_EQ(file.GetFilePointer(&sizetPosition), 0);
        EXPECT_EQ(sizetPosition, c.sizetPosition) << c.lOrigin << " " << c.lDistance;
    }
}

TEST_F(FileTest, ReadWriteAndEndOfFile)
{
    COsFile file;
    ASSERT_EQ(file.Open(PathOf("rw").c_str(), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE), 0);
    uint32_t u32Done = 0;
    // Writes 11 bytes and truncates at 5. A read asking for 32 bytes gets 5 and still succeeds.
    // Then SetEndOfFile at 8 extends the file with zeros.
    EXPECT_EQ(file.Write("hello world", 11, &u32Done), 0);
    EXPECT_EQ(u32Done, 11u);
    ASSERT_EQ(file.SetFilePointer(OS_FILEPOINTER_BEGIN, 5), 0);
    EXPECT_EQ(file.SetEndOfFile(), 0);
    EXPECT_EQ(file.Flush(), 0);
    ASSERT_EQ(file.SetFilePointer(OS_FILEPOINTER_BEGIN, 0), 0);
    char achData[32] = {};
    EXPECT_EQ(file.Read(achData, sizeof(achData), &u32Done), 0) << "fewer bytes than asked is success";
    EXPECT_EQ(u32Done, 5u);
    EXPECT_STREQ(achData, "hello");
    ASSERT_EQ(file.SetFilePointer(OS_FILEPOINTER_BEGIN, 8), 0);
    EXPECT_EQ(file.SetEndOfFile(), 0);
    EXPECT_EQ(OsTestReadFile(PathOf("rw")), std::string("hello\0\0\0", 8)) << "extended with zeros";
    char szName[512];
    EXPECT_EQ(file.GetName(szName, sizeof(szName)), 0);
    EXPECT_EQ(std::string(szName), PathOf("rw"));
    // The full path does not fit in 4 bytes, which gives NOMEMORY instead of a cut name.
    EXPECT_EQ(file.GetName(szName, 4), OS_STS_NOMEMORY);
}

TEST_F(FileTest, PrintfWritesTheFormattedText)
{
    COsFile file;
    ASSERT_EQ(file.Open(PathOf("printf").c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE), 0);
    // Returns the number of bytes written: "value=42\n" is 9. Empty output returns -1.
    EXPECT_EQ(file.Printf("%s=%d\n", "value", 42), 9);
    EXPECT_EQ(file.Printf("%s", ""), -1) << "an empty result";
    // Returns the previous buffer size. With 8 bytes, the 17-character text fails and writes
    // nothing, while "1234567" (7 plus the terminator) fits, as the file content shows.
    EXPECT_EQ(file.SetPrintfBufferSize(8), 65536);
    EXPECT_EQ(file.Printf("%s", "longer than eight"), -1);
    EXPECT_EQ(file.Printf("%d", 1234567), 7);
    file.Close();
    EXPECT_EQ(OsTestReadFile(PathOf("printf")), "value=42\n1234567");
    EXPECT_EQ(file.Printf("%d", 1), -1) << "closed";
}

TEST_F(FileTest, FileTimesRoundTripInUtc)
{
    std::string szFile = Made("times");
    COsFile file;
    ASSERT_EQ(file.Open(szFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), 0);
    // The fields run year, month, day of week, day, hour, minute, second, millisecond. The day of
    // week is left 0 on input.
    OsTimeRecord timerecordAccess = {2021, 3, 0, 14, 15, 9, 26, 535};
    OsTimeRecord timerecordWrite = {1999, 12, 0, 31, 23, 59, 58, 7};
    ASSERT_EQ(file.SetFileTimes(&timerecordAccess, &timerecordWrite), 0);
    OsTimeRecord timerecordAccessOut = {};
    OsTimeRecord timerecordWriteOut = {};
    ASSERT_EQ(file.GetFileTimes(&timerecordAccessOut, &timerecordWriteOut), 0);
    // GetFileTimes fills in the day of week, so the expected records are given it before the
    // byte-wise compare.
    timerecordAccess.u16DayOfWeek = 0; // Sunday
    timerecordWrite.u16DayOfWeek = 5;  // Friday
    EXPECT_EQ(memcmp(&timerecordAccessOut, &timerecordAccess, sizeof(OsTimeRecord)), 0);
    EXPECT_EQ(memcmp(&timerecordWriteOut, &timerecordWrite, sizeof(OsTimeRecord)), 0);

    uint64_t u64Access = 0;
    uint64_t u64Write = 0;
    ASSERT_EQ(file.GetFileTimes64(&u64Access, &u64Write), 0);
    // 1999-12-31 23:59:58.007 UTC in 100-ns units since 1601.
    EXPECT_EQ(u64Write, (946684798ULL + 11644473600ULL) * 10000000ULL + 70000ULL);
    struct stat statFile;
    ASSERT_EQ(stat(szFile.c_str(), &statFile), 0);
    // The stat time holds whole seconds, 946684798.
    EXPECT_EQ(statFile.st_mtime, 946684798);

    OsTimeRecord timerecordOnlyWrite = {2001, 1, 0, 1, 0, 0, 0, 0};
    // A null access record leaves the access time as it was set.
    ASSERT_EQ(file.SetFileTimes(nullptr, &timerecordOnlyWrite), 0);
    ASSERT_EQ(file.GetFileTimes(&timerecordAccessOut, nullptr), 0);
    EXPECT_EQ(memcmp(&timerecordAccessOut, &timerecordAccess, sizeof(OsTimeRecord)), 0) << "access time kept";
}

TEST_F(FileTest, ClosedObjectAnswers)
{
    COsFile file;
    char achData[4];
    size_t sizetValue = 77;
    uint64_t u64Value = 0;
    OsTimeRecord timerecord = {};
    // On a closed object most calls return BADARG. GetFilePointer64, GetName, Lock and Unlock
    // return FAIL, and the last three log. Size zeroes its output. Close succeeds on a closed
    // object, even twice.
    EXPECT_EQ(file.Read(achData, 1, nullptr), OS_STS_BADARG);
    EXPECT_EQ(file.Write(achData, 1, nullptr), OS_STS_BADARG);
    EXPECT_EQ(file.Flush(), OS_STS_BADARG);
    EXPECT_EQ(file.SetEndOfFile(), OS_STS_BADARG);
    EXPECT_EQ(file.SetFilePointer(OS_FILEPOINTER_BEGIN, 0), OS_STS_BADARG);
    EXPECT_EQ(file.SetFilePointer64(OS_FILEPOINTER_BEGIN, 0), OS_STS_BADARG);
    EXPECT_EQ(file.GetFilePointer(&sizetValue), OS_STS_BADARG);
    EXPECT_EQ(file.GetFilePointer64(&u64Value), OS_STS_FAIL);
    EXPECT_EQ(file.Size(&sizetValue), OS_STS_BADARG);
    EXPECT_EQ(sizetValue, 0u);
    EXPECT_EQ(file.Size64(&u64Value), OS_STS_BADARG);
    EXPECT_EQ(file.GetFileTimes(&timerecord, nullptr), OS_STS_BADARG);
    EXPECT_EQ(file.GetFileTimes64(&u64Value, nullptr), OS_STS_BADARG);
    EXPECT_EQ(file.SetFileTimes(&timerecord, nullptr), OS_STS_BADARG);
    EXPECT_EQ(file.GetName(achData, sizeof(achData)), OS_STS_FAIL);
    EXPECT_TRUE(LogHas("file must be open to get the name..."));
    EXPECT_EQ(file.Lock(0, 1, 0, nullptr, 1), OS_STS_FAIL);
    EXPECT_EQ(file.Unlock(0, 1), OS_STS_FAIL);
    EXPECT_TRUE(LogHas("Need to open a file first..."));
    EXPECT_EQ(file.Close(), 0);
    EXPECT_EQ(file.Close(), 0);

    // Size checks for a null output before the open state, so it answers FAIL with its own log
    // instead of BADARG. Read reports a null buffer as BADARG with a log.
    EXPECT_EQ(file.Size(nullptr), OS_STS_FAIL);
    EXPECT_TRUE(LogHas("a_psizetBytes is null..."));
    EXPECT_EQ(file.GetFilePointer(nullptr), OS_STS_BADARG);
    EXPECT_EQ(file.GetFilePointer64(nullptr), OS_STS_FAIL);
    EXPECT_EQ(file.Read(nullptr, 1, nullptr), OS_STS_BADARG);
    EXPECT_TRUE(LogHas("a_pBuffer is NULL..."));
}

TEST_F(FileTest, WriteToAFullDeviceFails)
{
    // On Linux, /dev/full refuses every write for lack of space.
    if (!OsTestExists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full on this machine";
    }
    COsFile file;
    ASSERT_EQ(file.Open("/dev/full", OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE), 0);
    uint32_t u32Written = 99;
    // A failed write reports 0 bytes written, and Printf returns -1.
    EXPECT_EQ(file.Write("data", 4, &u32Written), OS_STS_FAIL);
    EXPECT_EQ(u32Written, 0u);
    EXPECT_EQ(file.Printf("%s", "data"), -1);
}

TEST_F(FileTest, MoveRefusesAnExistingTarget)
{
    std::string szFrom = Made("from", "from");
    std::string szTo = Made("to", "to");
    // An existing target is refused: the log names the failed move, and both files keep their
    // contents. A new target name moves the file. A missing source fails, and a null name on
    // either side is BADARG.
    EXPECT_EQ(OsFileMove(szFrom.c_str(), szTo.c_str()), OS_STS_FAIL);
    EXPECT_TRUE(LogHas("MoveFileW failed..."));
    EXPECT_EQ(OsTestReadFile(szFrom), "from");
    EXPECT_EQ(OsTestReadFile(szTo), "to");
    EXPECT_EQ(OsFileMove(szFrom.c_str(), PathOf("moved").c_str()), 0);
    EXPECT_FALSE(OsTestExists(szFrom));
    EXPECT_EQ(OsTestReadFile(PathOf("moved")), "from");
    EXPECT_EQ(OsFileMove(PathOf("missing").c_str(), PathOf("other").c_str()), OS_STS_FAIL);
    EXPECT_EQ(OsFileMove(nullptr, szTo.c_str()), OS_STS_BADARG);
    EXPECT_EQ(OsFileMove(szTo.c_str(), nullptr), OS_STS_BADARG);
}

} // namespace
