/*
 * Tests COsRingBuffer, a message ring in a file-backed shared block that one writer and one reader
 * attach to. Each test checks the statuses the calls return and also reads the block's header
 * straight from the file. The fixture decodes the header's little-endian fields (total, free,
 * write and read offsets, counter), so each step can be compared with exact numbers. Poke writes
 * into the live mapping to corrupt it. Create must come before Connect, because Connect attaches
 * to an existing block and Create refuses an existing file. Two-process tests run one side in an
 * OsTestChild and poll with RingTestIdle until the peer acts or has been silent too long.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_cosmem.h"
#include "os_cosmemshared.h"
#include "os_cosringbuffer.h"
#include "os_testenv.h"

namespace {

// Polls in a row that find nothing for this side: the first ones only
// yield, the rest wait a millisecond each, so a peer that starts slowly
// (sanitizers, a loaded machine) has about 30 s before the test gives up.
constexpr int kRingTestIdlePolls = 30000;
constexpr int kRingTestYields = 1000;

// Counts an idle poll and waits before the next; false once the peer has
// been silent too long.
bool RingTestIdle(int *a_plIdle)
{
    ++*a_plIdle;
    if (*a_plIdle > kRingTestYields) {
        usleep(1000);
    } else {
        sched_yield();
    }
    // True up to the 30999th idle poll in a row and false on the 31000th. Callers reset the count
    // to 0 after each call that moved data, so only an unbroken run of empty polls ends a loop.
    return *a_plIdle < kRingTestYields + kRingTestIdlePolls;
}

// The header fields as Header decodes them from the file: u32Total from byte 2, u32Free from 6,
// u32Write from 10, u32Read from 14 and u8Counter from byte 18. All offsets count from the start
// of the block.
struct RingTestHeader {
    uint32_t u32Total;
    uint32_t u32Free;
    uint32_t u32Write;
    uint32_t u32Read;
    uint8_t u8Counter;
};

// Builds the value from the four bytes at a_sizetAt with the lowest byte first, so the bytes 58 00
// 00 00 (hex) give 88. The caller must keep a_sizetAt + 4 within the string.
uint32_t RingTestGet32(const std::string &a_szBytes, size_t a_sizetAt)
{
    uint32_t u32Value = 0;
    for (size_t sizetByte = 0; sizetByte < 4; ++sizetByte) {
        u32Value |= static_cast<uint32_t>(static_cast<uint8_t>(a_szBytes[a_sizetAt + sizetByte])) << (8 * sizetByte);
    }
    return u32Value;
}

// The byte of the test stream at a position: a pattern that no shift or
// repeat of a part of it can match.
uint8_t RingTestStreamByte(uint64_t a_u64At)
{
    // Multiplies the position by an odd constant in 64-bit arithmetic and keeps bits 13 to 20.
    // Each process can therefore recompute the expected byte from a stream position alone, with no
    // shared table.
    return static_cast<uint8_t>((a_u64At * 2654435761u) >> 13);
}

// Fixture for one ring file in the test's folder; PathOf and LogLine come from the base
// environment.
class RingTest : public OsTestServicesEnv {
protected:
    std::string RingPath() const { return PathOf("ring"); }

    // Reads the header back from the file rather than through a ring object, so the test sees what
    // is actually stored in the block. A file shorter than the header records a failure and yields
    // all-zero fields, so the comparisons that follow fail as well instead of reading past the
    // string.
    RingTestHeader Header() const
    {
        std::string szBlock = OsTestReadFile(RingPath());
        EXPECT_GE(szBlock.size(), OS_RING_HEADER_SIZE);
        if (szBlock.size() < OS_RING_HEADER_SIZE) {
            return {};
        }
        return {RingTestGet32(szBlock, 2), RingTestGet32(szBlock, 6), RingTestGet32(szBlock, 10),
                RingTestGet32(szBlock, 14), static_cast<uint8_t>(szBlock[18])};
    }

    // Compares every decoded field except u32Total, which the tests check on their own where it
    // matters.
    void ExpectHeader(uint32_t a_u32Free, uint32_t a_u32Write, uint32_t a_u32Read, uint8_t a_u8Counter) const
    {
        RingTestHeader header = Header();
        EXPECT_EQ(header.u32Free, a_u32Free);
        EXPECT_EQ(header.u32Write, a_u32Write);
        EXPECT_EQ(header.u32Read, a_u32Read);
        EXPECT_EQ(header.u8Counter, a_u8Counter);
    }

    // A writer that made the ring and a reader attached to it.
    void Pair(COsRingBuffer *a_poswriter, COsRingBuffer *a_posreader, uint32_t a_u32Size) const
    {
        // The second argument picks the side: 1 for the writer and 0 for the reader, as every
        // Create and Connect in these tests uses it. Create has to run first, since it makes the
        // file that Connect attaches to.
        ASSERT_EQ(a_poswriter->Create(RingPath().c_str(), 1, a_u32Size), OS_STS_SUCCESS);
        ASSERT_EQ(a_posreader->Connect(RingPath().c_str(), 0), OS_STS_SUCCESS);
    }

    // Pokes bytes into the block behind the ring's back, as a peer could.
    void Poke(size_t a_sizetAt, const void *a_pvBytes, size_t a_sizetCount) const
    {
        OsMemSettings osmemsettings = {};
        // Looks up the address of the ring's mapping by name and copies straight into it. The ring
        // objects in this process then meet the change on their next call, without any
        // COsRingBuffer method having written it.
        ASSERT_EQ(g_posmem->OsMemGetSettingsByName(RingPath().c_str(), &osmemsettings, 0), OS_STS_SUCCESS);
        memcpy(static_cast<uint8_t *>(osmemsettings.pvAddress) + a_sizetAt, a_pvBytes, a_sizetCount);
    }

    // LogLine gives an empty string when no logged line contains the text, so a non-empty result
    // means the line was written.
    bool LogHas(const std::string &a_szText) const { return !LogLine(a_szText).empty(); }
};

TEST_F(RingTest, CreateAndConnectWriteTheHeader)
{
    COsRingBuffer oswriter;
    COsRingBuffer osreader;
    // Both values are reported before any ring exists, so they do not depend on the size asked
    // for.
    EXPECT_EQ(oswriter.GetOverhead(), 104u);
    EXPECT_EQ(oswriter.GetUserAreaSize(), 64u);
    ASSERT_EQ(oswriter.Create(RingPath().c_str(), 1, 100), OS_STS_SUCCESS);
    std::string szBlock = OsTestReadFile(RingPath());
    EXPECT_EQ(szBlock[0], 1);
    EXPECT_EQ(szBlock[1], 1);
    // A request of 100 plus the 104 bytes of overhead is 204, which is stored rounded up to a
    // total of 208.
    EXPECT_EQ(Header().u32Total, 208u);
    // A fresh ring has 120 bytes free between the data area's start at 88 and the end at 208, with
    // the write offset at 88. The read offset stays 0 until a reader attaches.
    ExpectHeader(120, 88, 0, 0);
    ASSERT_EQ(osreader.Connect(RingPath().c_str(), 0), OS_STS_SUCCESS);
    // Connecting as reader sets the read offset to the data area's start, equal to the write
    // offset, which means an empty ring.
    ExpectHeader(120, 88, 88, 0);
}

TEST_F(RingTest, RecordsWrapSkipTheTailAndSplitIntoPartialWritesAndReads)
{
    COsRingBuffer oswriter;
    COsRingBuffer osreader;
    Pair(&oswriter, &osreader, 100);
    const std::string szData(200, 'd');
    char achBuffer[200];
    // The data area is 120 bytes at 88..208.
    struct Step {
        bool blWrite;
        uint32_t u32Count;
        EOSSTS eosstsExpected;
        uint32_t u32Moved;
        uint32_t u32Remaining;
        uint32_t u32Free;
        uint32_t u32WriteOffset;
        uint32_t u32ReadOffset;
    };
    // Each row is one call followed by the header it leaves. A record takes its length plus 16,
    // rounded up to 8: a 10-byte write uses 32 (free drops from 120 to 88, the write offset moves
    // from 88 to 120), and a 64-byte write uses 80. The second write finds only 88 bytes up to the
    // block's end, so it stores 72 and wraps the write offset to 88. A record's space comes back
    // only once all its bytes are read, which is why free stays 0 after the 4-byte read.
    const Step asteps[] = {
        {true, 10, OS_STS_SUCCESS, 10, 0, 88, 120, 88},
        {true, 100, OS_STS_SUCCESS, 72, 0, 0, 88, 88}, // only what fits, up to the block's end
        {true, 5, OS_STS_NOTFOUND, 0, 0, 0, 88, 88},   // full
        {false, 4, OS_STS_SUCCESS, 4, 6, 0, 88, 88},   // part of a message
        {false, 100, OS_STS_SUCCESS, 6, 0, 32, 88, 120},
        {false, 100, OS_STS_SUCCESS, 72, 0, 120, 88, 88},
        {false, 100, OS_STS_NOTFOUND, 0, 0, 120, 88, 88}, // empty
        {true, 64, OS_STS_SUCCESS, 64, 0, 40, 168, 88},
        {true, 16, OS_STS_SUCCESS, 16, 0, 8, 200, 88}, // 8 bytes left: too few for a header
        {false, 100, OS_STS_SUCCESS, 64, 0, 88, 200, 168},
        {false, 100, OS_STS_SUCCESS, 16, 0, 120, 200, 200},
        {true, 20, OS_STS_SUCCESS, 20, 0, 72, 128, 200},    // the tail given up, the record at 88
        {false, 100, OS_STS_SUCCESS, 20, 0, 120, 128, 128}, // and given back
        {true, 80, OS_STS_SUCCESS, 80, 0, 24, 104, 128},    // the data wraps past the end
        {false, 100, OS_STS_SUCCESS, 80, 0, 120, 104, 104},
    };
    // Rows run in order against one pair, so each row starts from the header the previous one
    // left. With 8 bytes left at 200, a 20-byte record (40 bytes) cannot start there. The writer
    // gives up the tail, so free becomes 120-8-40=72 and the record sits at 88 with the write
    // offset at 128; reading that record also gives the tail back. An 80-byte record (96 bytes) at
    // 128 runs 80 bytes to the end and 16 from 88, leaving the write offset at 104.
    for (size_t sizetStep = 0; sizetStep < sizeof(asteps) / sizeof(asteps[0]); ++sizetStep) {
        const Step &step = asteps[sizetStep];
        SCOPED_TRACE(sizetStep);
        uint32_t u32Moved = 0;
        uint32_t u32Remaining = 0;
        // Both calls take a buffer, an offset of 0 and a count. Only Read fills u32Remaining, with
        // the bytes of the current message still unread, so it stays 0 for writes.
        EOSSTS eossts = step.blWrite ? oswriter.Write(szData.data(), 0, step.u32Count, &u32Moved)
                                     : osreader.Read(achBuffer, 0, step.u32Count, &u32Moved, &u32Remaining);
        EXPECT_EQ(eossts, step.eosstsExpected);
        EXPECT_EQ(u32Moved, step.u32Moved);
        EXPECT_EQ(u32Remaining, step.u32Remaining);
        RingTestHeader header = Header();
        EXPECT_EQ(header.u32Free, step.u32Free);
        EXPECT_EQ(header.u32Write, step.u32WriteOffset);
        EXPECT_EQ(header.u32Read, step.u32ReadOffset);
    }
}

TEST_F(RingTest, PeekLooksPastTheTailAtTheDataAreasStart)
{
    COsRingBuffer oswriter;
    COsRingBuffer osreader;
    Pair(&oswriter, &osreader, 100);
    char achBuffer[100];
    uint32_t u32Done = 0;
    uint32_t u32Remaining = 0;
    // Peek reports the unread bytes of the next message, and 0 on an empty ring.
    EXPECT_EQ(osreader.Peek(), 0u);
    ASSERT_EQ(oswriter.Write("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 0, 64, &u32Done),
              OS_STS_SUCCESS);
    ASSERT_EQ(oswriter.Write("0123456789abcdef", 0, 16, &u32Done), OS_STS_SUCCESS);
    // Only the first of the two waiting messages counts, not their sum.
    EXPECT_EQ(osreader.Peek(), 64u);
    ASSERT_EQ(osreader.Read(achBuffer, 0, 100, &u32Done, &u32Remaining), OS_STS_SUCCESS);
    ASSERT_EQ(osreader.Read(achBuffer, 0, 100, &u32Done, &u32Remaining), OS_STS_SUCCESS);
    // Both records are read and the read offset sits at 200, where only 8 bytes remain before the
    // block's end.
    ASSERT_EQ(Header().u32Read, 200u);
    ASSERT_EQ(oswriter.Write("01234567", 0, 8, &u32Done), OS_STS_SUCCESS);
    // The 8-byte record needed 24 bytes, so it went to 88 and not into the 8-byte tail; Peek skips
    // the tail to find it instead of reporting 0.
    EXPECT_EQ(osreader.Peek(), 8u);
    ASSERT_EQ(osreader.Read(achBuffer, 0, 3, &u32Done, &u32Remaining), OS_STS_SUCCESS);
    // After 3 of the 8 bytes are read, Peek reports the 5 still unread in the same message.
    EXPECT_EQ(osreader.Peek(), 5u);
}

TEST_F(RingTest, ManyUnreadMessagesAreNotTakenForNone)
{
    COsRingBuffer oswriter;
    COsRingBuffer osreader;
    // Asks for room for 256 one-byte records of 24 bytes each (1 + 16, rounded up to 8).
    Pair(&oswriter, &osreader, 256 * 24);
    uint32_t u32Done = 0;
    for (int lMessage = 0; lMessage < 256; ++lMessage) {
        ASSERT_EQ(oswriter.Write("m", 0, 1, &u32Done), OS_STS_SUCCESS);
    }
    // The 8-bit counter goes round once in 256 writes and is back at 0, its value on an empty
    // ring. The reads below must still find every message.
    ASSERT_EQ(Header().u8Counter, 0);
    char ch = 0;
    uint32_t u32Remaining = 0;
    for (int lMessage = 0; lMessage < 256; ++lMessage) {
        ASSERT_EQ(osreader.Read(&ch, 0, 1, &u32Done, &u32Remaining), OS_STS_SUCCESS) << lMessage;
    }
    EXPECT_EQ(osreader.Read(&ch, 0, 1, &u32Done, &u32Remaining), OS_STS_NOTFOUND);
}

TEST_F(RingTest, MisuseAndTooLargeRingsAreRefused)
{
    COsRingBuffer osring;
    char ch = 0;
    uint32_t u32Done = 0;
    // An object that neither created nor connected to a ring fails Write, Read and UserAreaRead,
    // and logs why.
    EXPECT_EQ(osring.Write("x", 0, 1, &u32Done), OS_STS_FAIL);
    EXPECT_TRUE(LogHas("memory not created/connected OR not setup as writer"));
    EXPECT_EQ(osring.Read(&ch, 0, 1, &u32Done, &u32Done), OS_STS_FAIL);
    EXPECT_TRUE(LogHas("memory not created/connected OR not setup as reader"));
    EXPECT_EQ(osring.UserAreaRead(&ch, 1, &u32Done), OS_STS_FAIL);
    EXPECT_TRUE(LogHas("memory not created/connected"));
    EXPECT_EQ(osring.Create(nullptr, 1, 10), OS_STS_FAIL);
    EXPECT_TRUE(LogHas("memory already created or connected to"));
    // The largest size the limit lets through would round past INT32_MAX.
    for (uint32_t u32Size : {uint32_t{INT32_MAX - 104}, uint32_t{INT32_MAX - 103}, uint32_t{UINT32_MAX}}) {
        SCOPED_TRACE(u32Size);
        EXPECT_EQ(osring.Create(RingPath().c_str(), 1, u32Size), OS_STS_FAIL);
    }
    EXPECT_TRUE(LogHas("requested size too large"));
    // A refused size leaves no file behind.
    EXPECT_FALSE(OsTestExists(RingPath()));
    ASSERT_EQ(osring.Create(RingPath().c_str(), 1, 10), OS_STS_SUCCESS);
    // A ring made as writer refuses Read, and a second Create on the same object fails.
    EXPECT_EQ(osring.Read(&ch, 0, 1, &u32Done, &u32Done), OS_STS_FAIL);
    EXPECT_EQ(osring.Create(RingPath().c_str(), 1, 10), OS_STS_FAIL);
}

TEST_F(RingTest, EachSideAttachesOnceAndAnExistingFileIsNeverTaken)
{
    OsTestWriteFile(PathOf("taken"), "someone else's");
    COsRingBuffer osplanted;
    // Create refuses a path that already exists and leaves its content as it was.
    EXPECT_EQ(osplanted.Create(PathOf("taken").c_str(), 1, 100), OS_STS_FAIL);
    EXPECT_EQ(OsTestReadFile(PathOf("taken")), "someone else's");
    COsRingBuffer oswriter;
    COsRingBuffer osreader;
    Pair(&oswriter, &osreader, 100);
    struct Case {
        uint8_t blWriter;
        const char *szLine;
    };
    const Case acases[] = {{1, "writer process is already in use"}, {0, "reader process is already in use"}};
    // While the first pair is attached, a second object can take neither side; blWriter is passed
    // as Connect's side argument.
    for (const Case &c : acases) {
        COsRingBuffer ossecond;
        EXPECT_EQ(ossecond.Connect(RingPath().c_str(), c.blWriter), OS_STS_FAIL);
        EXPECT_TRUE(LogHas(c.szLine));
    }
    // Calling Close twice in a row must be harmless.
    osreader.Close();
    osreader.Close();
    COsRingBuffer osreplacement;
    // Even after the reader closed, a new reader is refused.
    EXPECT_EQ(osreplacement.Connect(RingPath().c_str(), 0), OS_STS_FAIL);
}

TEST_F(RingTest, CorruptHeaderOrLengthIsRefusedWithALogLine)
{
    struct Case {
        const char *szWhat;
        size_t sizetAt;
        uint32_t u32Value;
    };
    // The reader's ring: total 208, the writer's message of 10 bytes at 88.
    const Case acases[] = {
        {"total past the mapping", 2, 1u << 30}, {"total too small", 2, 40},
        {"free past the data area", 6, 128},     {"free not aligned", 6, 84},
        {"read offset inside a record", 14, 92}, {"read offset past the end", 14, 208},
        {"write offset past the end", 10, 4000}, {"length past the data area", 88, 200},
        {"bytes read past the length", 92, 11},
    };
    // The header fields sit at 2 (total), 6 (free), 10 (write offset) and 14 (read offset). The
    // record at 88 keeps its length at 88 and the count of bytes already read at 92. Each value
    // breaks one rule. 84 is not a multiple of 8, and 92 falls inside the 32-byte record at 88.
    // 128 and a length of 200 exceed the 120-byte data area, and 11 exceeds the record's length of
    // 10.
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szWhat);
        // Create refuses an existing file, so each round first removes the one the previous round
        // left.
        unlink(RingPath().c_str());
        COsRingBuffer oswriter;
        COsRingBuffer osreader;
        Pair(&oswriter, &osreader, 100);
        uint32_t u32Done = 0;
        ASSERT_EQ(oswriter.Write("0123456789", 0, 10, &u32Done), OS_STS_SUCCESS);
        // Stores the value with the lowest byte first, the order Header reads it in.
        uint8_t au8Value[4] = {static_cast<uint8_t>(c.u32Value), static_cast<uint8_t>(c.u32Value >> 8),
                               static_cast<uint8_t>(c.u32Value >> 16), static_cast<uint8_t>(c.u32Value >> 24)};
        Poke(c.sizetAt, au8Value, sizeof(au8Value));
        char achBuffer[300];
        uint32_t u32Remaining = 0;
        // The 300-byte buffer is larger than the whole data area, so the failure can only come
        // from the poked field; Peek afterwards must not trust that field either.
        EXPECT_EQ(osreader.Read(achBuffer, 0, sizeof(achBuffer), &u32Done, &u32Remaining), OS_STS_FAIL);
        EXPECT_TRUE(LogHas("ring header is corrupt...") || LogHas("ring message is corrupt..."));
        EXPECT_EQ(osreader.Peek(), 0u);
    }
}

TEST_F(RingTest, UserAreaCarriesDataBetweenProcesses)
{
    COsRingBuffer osring;
    // This object is the reader (0), and the child connects as writer (1); both sides may use the
    // user area.
    ASSERT_EQ(osring.Create(RingPath().c_str(), 0, 100), OS_STS_SUCCESS);
    uint32_t u32Done = 0;
    std::string szMine(80, 'c');
    // 80 bytes are offered and 64 taken, since the user area holds 64 bytes whatever the ring's
    // size.
    ASSERT_EQ(osring.UserAreaWrite(szMine.data(), 80, &u32Done), OS_STS_SUCCESS);
    EXPECT_EQ(u32Done, 64u);
    // The child's return value is its answer: 1 if it could not attach or did not find the
    // parent's 64 bytes, 2 if its own write failed.
    OsTestChild child([&] {
        COsRingBuffer osconnector;
        char achArea[64] = {};
        uint32_t u32Read = 0;
        if (osconnector.Connect(RingPath().c_str(), 1) != OS_STS_SUCCESS ||
            osconnector.UserAreaRead(achArea, sizeof(achArea), &u32Read) != OS_STS_SUCCESS || u32Read != 64 ||
            std::string(achArea, 64) != std::string(64, 'c')) {
            return 1;
        }
        return osconnector.UserAreaWrite("connector", 9, &u32Read) == OS_STS_SUCCESS ? 0 : 2;
    });
    ASSERT_EQ(child.Answer(), 0);
    char achArea[100] = {};
    // The child's 9 bytes replaced only the start of the area and left the rest of the parent's
    // bytes, so byte 9 is still 'c'.
    ASSERT_EQ(osring.UserAreaRead(achArea, sizeof(achArea), &u32Done), OS_STS_SUCCESS);
    EXPECT_EQ(u32Done, 64u);
    EXPECT_EQ(std::string(achArea, 9), "connector");
    EXPECT_EQ(achArea[9], 'c');
}

TEST_F(RingTest, TwoProcessesStreamMixedMessagesThroughAWrappingRing)
{
    // 2 MiB passes through a ring asked to hold 1000 bytes, with messages of up to 1500 bytes, so
    // the ring wraps many times and writes and reads are often partial.
    constexpr uint64_t kBytes = 2 * 1024 * 1024;
    COsRingBuffer osreader;
    ASSERT_EQ(osreader.Create(RingPath().c_str(), 0, 1000), OS_STS_SUCCESS);
    OsTestChild child([&] {
        COsRingBuffer oswriter;
        int lIdle = 0;
        EOSSTS eosstsConnect = OS_STS_BUSY;
        // Connects as writer, retrying for as long as Connect answers OS_STS_BUSY and RingTestIdle
        // allows.
        while ((eosstsConnect = oswriter.Connect(RingPath().c_str(), 1)) == OS_STS_BUSY && RingTestIdle(&lIdle)) {
        }
        if (eosstsConnect != OS_STS_SUCCESS) {
            return 1;
        }
        std::vector<uint8_t> au8Message(1500);
        uint64_t u64Sent = 0;
        uint32_t u32Seed = 7;
        lIdle = 0;
        bool blWaiting = true;
        while (u64Sent < kBytes && blWaiting) {
            u32Seed = u32Seed * 1103515245u + 12345u;
            // Message sizes come from a linear congruential sequence, 1 to 1500 bytes each, cut so
            // the total ends at exactly kBytes.
            uint32_t u32Count = static_cast<uint32_t>(std::min<uint64_t>(1 + (u32Seed >> 16) % 1500, kBytes - u64Sent));
            // The bytes come from their stream position, so after a partial write the next message
            // starts with the first byte not yet sent.
            for (uint32_t u32At = 0; u32At < u32Count; ++u32At) {
                au8Message[u32At] = RingTestStreamByte(u64Sent + u32At);
            }
            uint32_t u32Written = 0;
            EOSSTS eossts = oswriter.Write(au8Message.data(), 0, u32Count, &u32Written);
            // Only OS_STS_FAIL ends the child. Any other status that is not success, such as a
            // full ring, counts as an idle poll.
            if (eossts == OS_STS_FAIL) {
                return 2;
            }
            if (eossts != OS_STS_SUCCESS) {
                blWaiting = RingTestIdle(&lIdle);
                continue;
            }
            lIdle = 0;
            // Only the bytes the ring took count; the rest are built again into the next message.
            u64Sent += u32Written;
        }
        return u64Sent == kBytes ? 0 : 3;
    });
    std::vector<uint8_t> au8Buffer(1500);
    uint64_t u64Received = 0;
    uint32_t u32Seed = 11;
    int lIdle = 0;
    uint64_t u64Mismatches = 0;
    bool blWaiting = true;
    // The reader uses its own seed, so its read sizes fall out of step with the writer's message
    // sizes and reads often end inside a message.
    while (u64Received < kBytes && blWaiting) {
        u32Seed = u32Seed * 1103515245u + 12345u;
        uint32_t u32Size = 1 + (u32Seed >> 16) % 1500;
        uint32_t u32Read = 0;
        uint32_t u32Remaining = 0;
        EOSSTS eossts = osreader.Read(au8Buffer.data(), 0, u32Size, &u32Read, &u32Remaining);
        ASSERT_NE(eossts, OS_STS_FAIL);
        if (eossts != OS_STS_SUCCESS) {
            blWaiting = RingTestIdle(&lIdle);
            continue;
        }
        lIdle = 0;
        for (uint32_t u32At = 0; u32At < u32Read; ++u32At) {
            // Counts wrong bytes instead of stopping at the first, so a failure shows how much of
            // the stream was damaged.
            u64Mismatches += au8Buffer[u32At] != RingTestStreamByte(u64Received + u32At) ? 1 : 0;
        }
        u64Received += u32Read;
    }
    EXPECT_EQ(u64Received, kBytes);
    EXPECT_EQ(u64Mismatches, 0u);
    // A 0 from the child means it sent all kBytes. 1, 2 and 3 mean that Connect failed, a Write
    // failed, or it waited too long.
    EXPECT_EQ(child.Answer(), 0);
}

TEST_F(RingTest, ASideThatDiesHoldingTheLockLeavesTheRingUsable)
{
    COsRingBuffer osreader;
    ASSERT_EQ(osreader.Create(RingPath().c_str(), 0, 100), OS_STS_SUCCESS);
    OsTestChild child([&] {
        // Kept attached until the kill.
        auto *poswriter = new COsRingBuffer();
        uint32_t u32Written = 0;
        if (poswriter->Connect(RingPath().c_str(), 1) != OS_STS_SUCCESS ||
            poswriter->Write("whole", 0, 5, &u32Written) != OS_STS_SUCCESS) {
            return 1;
        }
        // Stops inside the lock, as a writer killed in mid-message: the
        // lock word (bytes 20 to 23) names the writer.
        OsMemSettings osmemsettings = {};
        if (g_posmem->OsMemGetSettingsByName(RingPath().c_str(), &osmemsettings, 0) != OS_STS_SUCCESS) {
            return 2;
        }
        static_cast<uint8_t *>(osmemsettings.pvAddress)[20] = 1;
        return 0;
    });
    ASSERT_EQ(child.Answer(), 0);
    system("cat /proc/locks | grep OFD");
    char achBuffer[16] = {};
    uint32_t u32Read = 0;
    uint32_t u32Remaining = 0;
    // While the writer's process lives and the lock word names it, the reader answers busy instead
    // of taking the ring.
    EXPECT_EQ(osreader.Read(achBuffer, 0, sizeof(achBuffer), &u32Read, &u32Remaining), OS_STS_BUSY);
    child.Kill();
    // Once the writer's process is gone, the reader gets past the stale lock and finds the message
    // that was written before it.
    ASSERT_EQ(osreader.Read(achBuffer, 0, sizeof(achBuffer), &u32Read, &u32Remaining), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(achBuffer, u32Read), "whole");
    // The message is read only once; after that the ring is empty.
    EXPECT_EQ(osreader.Read(achBuffer, 0, sizeof(achBuffer), &u32Read, &u32Remaining), OS_STS_NOTFOUND);
}

TEST_F(RingTest, AFileCutUnderTheMappingFailsEveryCallInsteadOfKillingTheProcess)
{
    // The ring is 1 MiB, so either cut (to 0 or to 4096 bytes) leaves most of the mapping with no
    // file behind it.
    constexpr uint32_t kSize = 1 << 20;
    for (off_t offCut : {off_t{0}, off_t{4096}}) {
        COsRingBuffer oswriter;
        COsRingBuffer osreader;
        // ASSERT_NO_FATAL_FAILURE ends the test if an ASSERT inside Pair failed, since that ASSERT
        // on its own only leaves Pair.
        ASSERT_NO_FATAL_FAILURE(Pair(&oswriter, &osreader, kSize));
        uint32_t u32Done = 0;
        ASSERT_EQ(oswriter.Write("before", 0, 6, &u32Done), OS_STS_SUCCESS);
        // Cuts the file while both objects still have it mapped.
        ASSERT_EQ(truncate(RingPath().c_str(), offCut), 0);
        // In a child: before the check, the first touch past the end was SIGBUS.
        OsTestChild child([&] {
            std::vector<uint8_t> au8Buffer(kSize);
            uint32_t u32Remaining = 0;
            std::vector<uint8_t> au8Data(kSize / 2, 0x5a);
            // Every transfer and user-area call must fail and Peek must report 0. Answer is 0 only
            // if all five checks held.
            bool blAllFailed =
                oswriter.Write(au8Data.data(), 0, static_cast<uint32_t>(au8Data.size()), &u32Done) == OS_STS_FAIL &&
                osreader.Read(au8Buffer.data(), 0, kSize, &u32Done, &u32Remaining) == OS_STS_FAIL &&
                osreader.Peek() == 0 && osreader.UserAreaRead(au8Buffer.data(), 16, &u32Done) == OS_STS_FAIL &&
                oswriter.UserAreaWrite(au8Buffer.data(), 16, &u32Done) == OS_STS_FAIL;
            return blAllFailed ? 0 : 1;
        });
        EXPECT_EQ(child.Answer(), 0) << offCut;
        // Each cut is logged together with the file's new size.
        EXPECT_TRUE(LogHas("ring file cut to " + std::to_string(offCut) + " bytes")) << offCut;
        // The file is removed with the ring; the next round makes it anew.
    }
    COsRingBuffer oslate;
    ASSERT_EQ(oslate.Create(RingPath().c_str(), 1, 100), OS_STS_SUCCESS);
    // A file cut after Create is refused at Connect too, not only by calls on objects that were
    // already attached.
    ASSERT_EQ(truncate(RingPath().c_str(), 0), 0);
    COsRingBuffer osconnector;
    EXPECT_EQ(osconnector.Connect(RingPath().c_str(), 0), OS_STS_FAIL) << "attaching to a cut file";
}

} // namespace
