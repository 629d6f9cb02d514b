/*
 * Tests share modes and region locks on files opened with OsPlatFileCreate, where the last
 * access-like argument sets what later opens may do. The tests cover one holder at a time under
 * share 0 with racing threads, and a write-only open that keeps hShare apart from hData. Region
 * locks block by kind and only over overlapping bytes, and an open with no access takes no share
 * hold and cannot lock.
 */
#include "filelock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fileio.h"
#include "os_testenv.h"

namespace {

class FileLockTest : public OsTestEnv {
protected:
    // Writes a fresh 10-byte file and returns its path.
    std::string Made()
    {
        OsTestWriteFile(PathOf("f"), "0123456789");
        return PathOf("f");
    }
};

// Opens that race from many threads: the test of the other opens and the
// taking of this one's markers must be one step, or two would pass at once.
TEST_F(FileLockTest, ShareNoneAdmitsOneHolderAtATime)
{
    std::string szFile = Made();
    std::atomic<int> lHolders{0};
    std::atomic<int> lMost{0};
    std::atomic<int> lGranted{0};
    std::vector<std::thread> athreads;
    // 8 threads try 200 opens each with share 0, and a refused open is simply skipped.
    for (int lThread = 0; lThread < 8; ++lThread) {
        athreads.emplace_back([&] {
            for (int lTry = 0; lTry < 200; ++lTry) {
                OsPlatFile osplatfile;
                if (OsPlatFileCreate(szFile.c_str(), OS_PLATCREATE_EXISTING, OS_PLATFILE_READ | OS_PLATFILE_WRITE, 0,
                                     &osplatfile) != OS_STS_SUCCESS) {
                    continue;
                }
                // Counts the holders right after a successful open and raises lMost to the highest
                // count seen; with correct exclusion it never goes past 1.
                int lNow = ++lHolders;
                // On failure, compare_exchange_weak reloads lSeen, so the loop ends once lMost is
                // at least lNow.
                for (int lSeen = lMost; lNow > lSeen && !lMost.compare_exchange_weak(lSeen, lNow);) {
                }
                ++lGranted;
                --lHolders;
                OsPlatFileClose(&osplatfile, nullptr);
            }
        });
    }
    for (std::thread &thread : athreads) {
        thread.join();
    }
    EXPECT_EQ(lMost.load(), 1);
    // At least one open got through, so the test cannot pass just by refusing every open.
    EXPECT_GT(lGranted.load(), 0);
}

TEST_F(FileLockTest, WriteOnlyOpenCarriesItsMarkersOnASecondDescriptor)
{
    std::string szFile = Made();
    OsPlatFile osplatfileWriter;
    ASSERT_EQ(OsPlatFileCreate(szFile.c_str(), OS_PLATCREATE_EXISTING, OS_PLATFILE_WRITE, OS_PLATFILE_WRITE,
                               &osplatfileWriter),
              OS_STS_SUCCESS);
    // A write-only open still has its own hShare descriptor, distinct from hData.
    EXPECT_GE(osplatfileWriter.hShare, 0);
    EXPECT_NE(osplatfileWriter.hShare, osplatfileWriter.hData);
    OsPlatFile osplatfileReader;
    // The writer shares only writing, so a read open is refused and its hData stays -1.
    EXPECT_EQ(OsPlatFileCreate(szFile.c_str(), OS_PLATCREATE_EXISTING, OS_PLATFILE_READ,
                               OS_PLATFILE_READ | OS_PLATFILE_WRITE, &osplatfileReader),
              OS_STS_SHARINGVIOLATION)
        << "the writer shares no reading";
    EXPECT_EQ(osplatfileReader.hData, -1);
    OsPlatFileClose(&osplatfileWriter, nullptr);
    // Close sets both descriptors back to -1.
    EXPECT_EQ(osplatfileWriter.hData, -1);
    EXPECT_EQ(osplatfileWriter.hShare, -1);
}

TEST_F(FileLockTest, RegionsBlockByKind)
{
    std::string szFile = Made();
    OsPlatFile osplatfileWriter;
    OsPlatFile osplatfileReader;
    OsPlatFile osplatfileOther;
    const uint32_t u32All = OS_PLATFILE_READ | OS_PLATFILE_WRITE;
    ASSERT_EQ(OsPlatFileCreate(szFile.c_str(), OS_PLATCREATE_EXISTING, u32All, u32All, &osplatfileWriter), 0);
    ASSERT_EQ(OsPlatFileCreate(szFile.c_str(), OS_PLATCREATE_EXISTING, OS_PLATFILE_READ, u32All, &osplatfileReader), 0);
    ASSERT_EQ(OsPlatFileCreate(szFile.c_str(), OS_PLATCREATE_EXISTING, u32All, u32All, &osplatfileOther), 0);

    // The reader locks 2 bytes at offset 0. A lock taken through a read-only open blocks others'
    // writes but not their reads, and not the locker itself. The writer's lock on byte 1 overlaps
    // it and gets OS_STS_BUSY.
    ASSERT_EQ(OsPlatFileLockRegion(&osplatfileReader, 0, 2), OS_STS_SUCCESS);
    EXPECT_TRUE(OsPlatFileRegionBlocked(&osplatfileOther, 1, 1, true)) << "a reader's lock refuses writes";
    EXPECT_FALSE(OsPlatFileRegionBlocked(&osplatfileOther, 1, 1, false)) << "and lets reads through";
    EXPECT_FALSE(OsPlatFileRegionBlocked(&osplatfileReader, 0, 2, true)) << "its own lock";
    EXPECT_EQ(OsPlatFileLockRegion(&osplatfileWriter, 1, 1), OS_STS_BUSY);

    ASSERT_EQ(OsPlatFileLockRegion(&osplatfileWriter, 5, 2), OS_STS_SUCCESS);
    // The writer's lock covers bytes 5 and 6 and blocks even reads. A range starting at 6 overlaps
    // it, while one starting at 7 does not.
    EXPECT_TRUE(OsPlatFileRegionBlocked(&osplatfileOther, 6, 10, false));
    EXPECT_FALSE(OsPlatFileRegionBlocked(&osplatfileOther, 7, 10, false));
    EXPECT_FALSE(OsPlatFileRegionBlocked(&osplatfileOther, 5, 0, true)) << "an empty range";
    EXPECT_EQ(OsPlatFileUnlockRegion(&osplatfileWriter, 5, 2), OS_STS_SUCCESS);
    // After the unlock, the same range is free.
    EXPECT_FALSE(OsPlatFileRegionBlocked(&osplatfileOther, 6, 10, false));

    for (OsPlatFile *posplatfile : {&osplatfileWriter, &osplatfileReader, &osplatfileOther}) {
        OsPlatFileClose(posplatfile, nullptr);
    }
}

TEST_F(FileLockTest, QueryOpensNeitherHoldNorLock)
{
    std::string szFile = Made();
    OsPlatFile osplatfileQuery;
    // Access 0 opens for query only, so there is no hShare descriptor and a region lock fails.
    ASSERT_EQ(OsPlatFileCreate(szFile.c_str(), OS_PLATCREATE_EXISTING, 0, 0, &osplatfileQuery), 0);
    EXPECT_EQ(osplatfileQuery.hShare, -1);
    EXPECT_EQ(OsPlatFileLockRegion(&osplatfileQuery, 0, 1), OS_STS_FAIL);
    OsPlatFile osplatfileExclusive;
    // An open with share 0 and full access still succeeds while the query open is held, because a
    // query holds no share.
    EXPECT_EQ(OsPlatFileCreate(szFile.c_str(), OS_PLATCREATE_EXISTING, OS_PLATFILE_READ | OS_PLATFILE_WRITE, 0,
                               &osplatfileExclusive),
              OS_STS_SUCCESS);
    OsPlatFileClose(&osplatfileExclusive, nullptr);
    OsPlatFileClose(&osplatfileQuery, nullptr);
}

} // namespace
