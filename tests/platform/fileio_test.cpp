/*
 * Tests the conversion between Unix time and file time, plus the file layer. It covers writing and
 * reading at the end of a file, refused seeks, opening a FIFO, telling regular files apart, and
 * OsPlatFileCreateBlock. That last call creates private files, refuses links and non-regular
 * files, and empties a file only when no other open holds it. OsTestEnv gives each fixture its own
 * folder, reached through PathOf.
 */
#include "fileio.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "filelock.h"
#include "os_testenv.h"

namespace {

TEST(FileTime, ConvertsBetweenUnixAndFileTimes)
{
    struct Case {
        int64_t s64Seconds;
        int64_t s64Nanoseconds;
        uint64_t u64FileTime;
    };
    const Case acases[] = {
        {0, 0, 116444736000000000ULL},
        {0, 999999999, 116444736009999999ULL},
        {-11644473600LL, 0, 0},
        {1700000000, 123456700, 133444736001234567ULL},
    };
    // File time counts 100-nanosecond ticks: 1700000000 s times 10^7 is 17000000000000000 ticks,
    // plus the tick count at Unix time 0 gives 133444736000000000, and 123456700 ns adds 1234567.
    // Converting back loses the last two nanosecond digits, which is why the expected value uses
    // /100*100.
    for (const Case &c : acases) {
        EXPECT_EQ(OsPlatFileTimeFromUnix(c.s64Seconds, c.s64Nanoseconds), c.u64FileTime) << c.s64Seconds;
        int64_t s64Seconds = 0;
        int64_t s64Nanoseconds = 0;
        OsPlatFileTimeToUnix(c.u64FileTime, &s64Seconds, &s64Nanoseconds);
        EXPECT_EQ(s64Seconds, c.s64Seconds);
        EXPECT_EQ(s64Nanoseconds, c.s64Nanoseconds / 100 * 100);
    }
    // A time one second before file time 0 gives 0.
    EXPECT_EQ(OsPlatFileTimeFromUnix(-11644473601LL, 0), 0u) << "before 1601";
}

class FileIoTest : public OsTestEnv {};

TEST_F(FileIoTest, ReadStopsAtTheEndAndWriteMovesEveryByte)
{
    OsPlatFile osplatfile;
    ASSERT_EQ(OsPlatFileCreate(PathOf("f").c_str(), OS_PLATCREATE_ALWAYS, OS_PLATFILE_READ | OS_PLATFILE_WRITE,
                               OS_PLATFILE_READ, &osplatfile),
              OS_STS_SUCCESS);
    // Large enough that a single underlying write could move fewer bytes; sizetDone must still
    // equal the full size.
    std::string szData(200000, 'x');
    size_t sizetDone = 0;
    EXPECT_EQ(OsPlatFileWrite(&osplatfile, szData.data(), szData.size(), &sizetDone), OS_STS_SUCCESS);
    EXPECT_EQ(sizetDone, szData.size());
    uint64_t u64Position = 0;
    ASSERT_EQ(OsPlatFileSeek(&osplatfile, -10, SEEK_END, &u64Position), OS_STS_SUCCESS);
    EXPECT_EQ(u64Position, szData.size() - 10);
    char achBuffer[64];
    // The read asks for 64 bytes but only 10 remain before the end, so it succeeds with 10.
    EXPECT_EQ(OsPlatFileRead(&osplatfile, achBuffer, sizeof(achBuffer), &sizetDone), OS_STS_SUCCESS);
    EXPECT_EQ(sizetDone, 10u);
    EXPECT_EQ(OsPlatFileSeek(&osplatfile, -1, SEEK_SET, &u64Position), OS_STS_FAIL);
    EXPECT_EQ(u64Position, szData.size() - 10) << "a refused seek reports nothing";
    OsPlatFileClose(&osplatfile, nullptr);
    // Closing twice is allowed, and the file stays closed.
    OsPlatFileClose(&osplatfile, nullptr);
    EXPECT_FALSE(OsPlatFileIsOpen(&osplatfile));
}

TEST_F(FileIoTest, FifoOpensWithoutWaitingAndOnlyARegularFileIsRegular)
{
    ASSERT_EQ(mkfifo(PathOf("pipe").c_str(), 0600), 0);
    OsTestWriteFile(PathOf("plain"), "x");
    struct Case {
        const char *szName;
        uint32_t u32Access;
        EOSSTS eossts;
        bool blRegular;
    };
    // Opening a FIFO to read returns at once without waiting for a writer. Opening it to write
    // with no reader fails.
    const Case acases[] = {
        {"pipe", OS_PLATFILE_READ, OS_STS_SUCCESS, false},
        {"pipe", OS_PLATFILE_WRITE, OS_STS_FAIL, false}, // no reader: ENXIO
        {"plain", OS_PLATFILE_READ, OS_STS_SUCCESS, true},
    };
    for (const Case &c : acases) {
        OsPlatFile osplatfile;
        EXPECT_EQ(OsPlatFileCreate(PathOf(c.szName).c_str(), OS_PLATCREATE_EXISTING, c.u32Access, OS_PLATFILE_READ,
                                   &osplatfile),
                  c.eossts)
            << c.szName << " " << c.u32Access;
        // Only the plain file is regular, and after close nothing is.
        EXPECT_EQ(OsPlatFileIsRegular(&osplatfile), c.blRegular) << c.szName << " " << c.u32Access;
        OsPlatFileClose(&osplatfile, nullptr);
        EXPECT_FALSE(OsPlatFileIsRegular(&osplatfile));
    }
}

} // namespace

namespace {

class FileIoBlockTest : public OsTestEnv {};

TEST_F(FileIoBlockTest, BlockFileIsPrivateAndNeverReachedThroughALink)
{
    OsTestWriteFile(PathOf("target"), "keep");
    ASSERT_EQ(symlink(PathOf("target").c_str(), PathOf("link").c_str()), 0);
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
    struct Case {
        const char *szName;
        EOSPLATCREATE eosplatcreate;
        uint32_t u32Options;
        EOSSTS eosstsExpected;
        uint8_t blExisted;
    };
    // OPENALWAYS on an existing file reports blExisted 1, and ALWAYS with OS_PLATBLOCK_EXCLUSIVE
    // on an existing file fails. A link is denied both for opening and for creating, and so is a
    // FIFO. A missing file with EXISTING is not found.
    const Case acases[] = {
        {"new", OS_PLATCREATE_ALWAYS, 0, OS_STS_SUCCESS, 0},
        {"target", OS_PLATCREATE_OPENALWAYS, 0, OS_STS_SUCCESS, 1},
        {"target", OS_PLATCREATE_ALWAYS, OS_PLATBLOCK_EXCLUSIVE, OS_STS_FAIL, 0},
        {"link", OS_PLATCREATE_EXISTING, 0, OS_STS_ACCESSDENIED, 0},
        {"link", OS_PLATCREATE_ALWAYS, 0, OS_STS_ACCESSDENIED, 0},
        {"fifo", OS_PLATCREATE_EXISTING, 0, OS_STS_ACCESSDENIED, 0},
        {"missing", OS_PLATCREATE_EXISTING, 0, OS_STS_FILENOTFOUND, 0},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(std::string(c.szName) + " " + std::to_string(c.eosplatcreate));
        OsPlatFile osplatfile;
        // 9 marks the value as untouched, and a failed call must leave it so.
        uint8_t blExisted = 9;
        EXPECT_EQ(OsPlatFileCreateBlock(PathOf(c.szName).c_str(), c.eosplatcreate, OS_PLATFILE_READ | OS_PLATFILE_WRITE,
                                        c.u32Options, &osplatfile, &blExisted),
                  c.eosstsExpected);
        EXPECT_EQ(blExisted, c.eosstsExpected == OS_STS_SUCCESS ? c.blExisted : 9);
        OsPlatFileClose(&osplatfile, nullptr);
    }
    struct stat st;
    ASSERT_EQ(stat(PathOf("new").c_str(), &st), 0);
    // A newly created block file gets mode 0600: read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Neither the link cases nor the failed exclusive create changed the target's content.
    EXPECT_EQ(OsTestReadFile(PathOf("target")), "keep");
}

TEST_F(FileIoBlockTest, EmptyingWaitsUntilNoOtherOpenHoldsTheFile)
{
    OsTestWriteFile(PathOf("held"), "data");
    OsPlatFile osplatfileHolder;
    ASSERT_EQ(OsPlatFileCreateBlock(PathOf("held").c_str(), OS_PLATCREATE_EXISTING, OS_PLATFILE_READ, 0,
                                    &osplatfileHolder, nullptr),
              OS_STS_SUCCESS);
    OsPlatFile osplatfile;
    // Emptying with ALWAYS while another open holds the file is a sharing violation, and the data
    // stays in place.
    EXPECT_EQ(OsPlatFileCreateBlock(PathOf("held").c_str(), OS_PLATCREATE_ALWAYS, OS_PLATFILE_READ | OS_PLATFILE_WRITE,
                                    0, &osplatfile, nullptr),
              OS_STS_SHARINGVIOLATION);
    EXPECT_EQ(OsTestReadFile(PathOf("held")), "data");
    OsPlatFileClose(&osplatfileHolder, nullptr);
    // Once the holder has closed, the same request succeeds and empties the file.
    ASSERT_EQ(OsPlatFileCreateBlock(PathOf("held").c_str(), OS_PLATCREATE_ALWAYS, OS_PLATFILE_READ | OS_PLATFILE_WRITE,
                                    0, &osplatfile, nullptr),
              OS_STS_SUCCESS);
    EXPECT_FALSE(OsPlatFileOpenElsewhere(&osplatfile));
    EXPECT_EQ(OsTestReadFile(PathOf("held")), "");
    OsPlatFileClose(&osplatfile, nullptr);
}

} // namespace
