#include "changenotify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "event.h"
#include "fileio.h"
#include "os_testenv.h"

namespace {

constexpr int64_t kChangeNotifyTestWaitMs = 5000;

class ChangeNotifyTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_szFolder = PathOf("watched");
        std::filesystem::create_directory(m_szFolder);
        OsTestWriteFile(m_szFolder + "/a.txt", "one");
        ASSERT_EQ(OsPlatEventCreate(0, 0, &m_peventStop), OS_STS_SUCCESS);
    }
    void TearDown() override
    {
        OsPlatChangeNotifyClose(m_pchangenotify);
        OsPlatEventClose(m_peventStop);
        OsTestEnv::TearDown();
    }

    EOSSTS Wait() { return OsPlatChangeNotifyWait(m_pchangenotify, m_peventStop, kChangeNotifyTestWaitMs); }

    std::string m_szFolder;
    OsPlatChangeNotify *m_pchangenotify = nullptr;
    OsPlatEvent *m_peventStop = nullptr;
};

TEST_F(ChangeNotifyTest, CreateRefusesWhatIsNoFolder)
{
    EXPECT_EQ(OsPlatChangeNotifyCreate(PathOf("missing").c_str(), &m_pchangenotify), OS_STS_FILENOTFOUND);
    EXPECT_NE(OsPlatChangeNotifyCreate((m_szFolder + "/a.txt").c_str(), &m_pchangenotify), OS_STS_SUCCESS);
    EXPECT_EQ(m_pchangenotify, nullptr);
    EXPECT_EQ(OsPlatChangeNotifyWait(nullptr, m_peventStop, 0), OS_STS_BADARG);
}

// Each kind of change wakes the waiter once, however many events it raised.
TEST_F(ChangeNotifyTest, EachChangeWakesOnceAndIsDrained)
{
    const std::string szFile = m_szFolder + "/a.txt";
    const std::string szOther = m_szFolder + "/b.txt";
    struct Case {
        const char *szWhat;
        std::function<void()> fnChange;
    } acase[] = {
        {"create", [&] { OsTestWriteFile(szOther, "new"); }},
        {"write", [&] { OsTestWriteFile(szFile, "two"); }},
        {"time", [&] { utimensat(AT_FDCWD, szFile.c_str(), nullptr, 0); }},
        {"rename", [&] { std::filesystem::rename(szOther, m_szFolder + "/c.txt"); }},
        {"delete", [&] { std::filesystem::remove(m_szFolder + "/c.txt"); }},
        {"burst",
         [&] {
             for (int i = 0; i < 500; ++i) {
                 OsTestWriteFile(szFile, std::to_string(i));
             }
         }},
    };
    ASSERT_EQ(OsPlatChangeNotifyCreate(m_szFolder.c_str(), &m_pchangenotify), OS_STS_SUCCESS);
    for (const Case &testcase : acase) {
        testcase.fnChange();
        EXPECT_EQ(Wait(), OS_STS_SUCCESS) << testcase.szWhat;
        OsPlatEventSet(m_peventStop);
        EXPECT_EQ(Wait(), OS_STS_CANCELLED) << testcase.szWhat;
    }
}

TEST_F(ChangeNotifyTest, ChangesBelowASubfolderAreNotSeen)
{
    std::filesystem::create_directory(m_szFolder + "/sub");
    ASSERT_EQ(OsPlatChangeNotifyCreate(m_szFolder.c_str(), &m_pchangenotify), OS_STS_SUCCESS);
    OsTestWriteFile(m_szFolder + "/sub/deep.txt", "x");
    EXPECT_EQ(OsPlatChangeNotifyWait(m_pchangenotify, m_peventStop, 0), OS_STS_TIMEOUT);
}

TEST_F(ChangeNotifyTest, RemovedOrMovedFolderEndsTheWatch)
{
    for (bool blMove : {false, true}) {
        std::filesystem::create_directory(PathOf("gone"));
        ASSERT_EQ(OsPlatChangeNotifyCreate(PathOf("gone").c_str(), &m_pchangenotify), OS_STS_SUCCESS);
        if (blMove) {
            std::filesystem::rename(PathOf("gone"), PathOf("moved"));
        } else {
            std::filesystem::remove(PathOf("gone"));
        }
        EXPECT_EQ(Wait(), OS_STS_FILENOTFOUND) << blMove;
        OsPlatChangeNotifyClose(m_pchangenotify);
        m_pchangenotify = nullptr;
    }
}

// Each of these leaves a different stamp, even within one clock tick.
TEST_F(ChangeNotifyTest, StampTellsTimeInodeAndSize)
{
    const std::string szFile = m_szFolder + "/a.txt";
    OsPlatFileStamp stampBefore = {};
    ASSERT_EQ(OsPlatChangeNotifyStamp(szFile.c_str(), &stampBefore), OS_STS_SUCCESS);
    struct Case {
        const char *szWhat;
        std::function<void()> fnChange;
    } acase[] = {
        {"time", [&] {
             timespec atime[2] = {{0, UTIME_OMIT}, {stampBefore.s64Seconds, stampBefore.s64Nanoseconds + 1}};
             utimensat(AT_FDCWD, szFile.c_str(), atime, 0);
         }},
        {"size", [&] { truncate(szFile.c_str(), 10); }},
        {"replaced", [&] {
             OsTestWriteFile(szFile + ".new", "one");
             std::filesystem::rename(szFile + ".new", szFile);
         }},
    };
    for (const Case &testcase : acase) {
        ASSERT_EQ(OsPlatChangeNotifyStamp(szFile.c_str(), &stampBefore), OS_STS_SUCCESS);
        testcase.fnChange();
        OsPlatFileStamp stampAfter = {};
        ASSERT_EQ(OsPlatChangeNotifyStamp(szFile.c_str(), &stampAfter), OS_STS_SUCCESS);
        EXPECT_FALSE(OsPlatFileStampEqual(stampBefore, stampAfter)) << testcase.szWhat;
    }
    EXPECT_EQ(OsPlatChangeNotifyStamp(PathOf("missing").c_str(), &stampBefore), OS_STS_FILENOTFOUND);
}

// An open file's stamp is the one its name had when it was opened, and stays
// the file's own once another is renamed over the name.
TEST_F(ChangeNotifyTest, OpenFileStampIsTheFilesOwn)
{
    const std::string szFile = m_szFolder + "/a.txt";
    OsPlatFile osplatfile;
    OsPlatFileInit(&osplatfile);
    ASSERT_EQ(OsPlatFileCreate(szFile.c_str(), OS_PLATCREATE_EXISTING, OS_PLATFILE_READ, OS_PLATFILE_READ, &osplatfile),
              OS_STS_SUCCESS);
    OsPlatFileStamp stampNamed = {};
    OsPlatFileStamp stampOpen = {};
    ASSERT_EQ(OsPlatChangeNotifyStamp(szFile.c_str(), &stampNamed), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatFileStampOf(&osplatfile, &stampOpen), OS_STS_SUCCESS);
    EXPECT_TRUE(OsPlatFileStampEqual(stampNamed, stampOpen));
    OsTestWriteFile(szFile + ".new", "one");
    std::filesystem::rename(szFile + ".new", szFile);
    OsPlatFileStamp stampLater = {};
    ASSERT_EQ(OsPlatFileStampOf(&osplatfile, &stampLater), OS_STS_SUCCESS);
    EXPECT_TRUE(OsPlatFileStampEqual(stampOpen, stampLater));
    ASSERT_EQ(OsPlatChangeNotifyStamp(szFile.c_str(), &stampNamed), OS_STS_SUCCESS);
    EXPECT_FALSE(OsPlatFileStampEqual(stampNamed, stampLater));
    OsPlatFileClose(&osplatfile, nullptr);
    EXPECT_NE(OsPlatFileStampOf(&osplatfile, &stampLater), OS_STS_SUCCESS);
}

} // namespace
