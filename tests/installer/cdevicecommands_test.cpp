/*
 * Tests CDeviceCommands and its command-block helpers against a fake scanner that sits behind the
 * DeviceControl entry point. The fake remembers the command of the last 20-byte command block
 * written by bulk-out, and answers the following 12-byte status reads and data reads for that
 * command. Each test therefore sets status bytes, time-outs or data first, calls Download, Reboot
 * or GetLog, and then checks the recorded blocks, chunks and calls. The clock and the scanner
 * pointer are globals; tests that build their own scanner repoint s_pfakescanner and set it back
 * to the fixture's before returning.
 */
#include "cdevicecommands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "os_cosmem.h"
#include "os_testenv.h"

namespace {

// A scanner behind DeviceControl: answers the commands it is sent, records
// every call, and fails or times out where the test says.
struct FakeScanner {
    std::vector<std::string> vecCalls;                // "op/len" of every call
    std::vector<std::vector<uint8_t>> vecBlocks;      // command blocks written
    std::vector<uint32_t> vecChunks;                  // lengths of the 0x81 data phases
    std::map<uint16_t, uint8_t> mapStatus;            // status byte by command
    std::map<uint16_t, uint32_t> mapTimeouts;         // status reads that time out, by command
    std::vector<uint8_t> vecLog;                      // served by 0x8071
    // Served as bytes 0..3 of the answer to the download begin command, with u32MaxTransfer in
    // bytes 4..7.
    uint32_t u32Timeout = 10000;
    uint32_t u32MaxTransfer = 65536;
    // Served little-endian to the chunk-size query, whose result is u32Op29Result.
    uint32_t u32BlockingFactor = 65536;
    uint32_t u32Op29Result = 0;
    uint32_t u32LockResult = 0;
    // Copied as the two bytes of the reboot query's answer.
    uint8_t au8RebootAnswer[2] = {0x00, 0x11};
    uint32_t u32FailCall = 0; // 1-based call that fails with u32FailResult
    uint32_t u32FailResult = 1;
    uint32_t u32StatusLength = 12; // bytes of the status block actually filled
    // Written big-endian into bytes 0..3 of every status block.
    uint32_t au8Signature = 0x53545300;
    // The command of the last command block written; later status and data reads are answered for
    // it.
    uint16_t u16Command = 0;
    // Counts every 12-byte read, timed-out ones included.
    uint32_t u32StatusReads = 0;

    uint32_t Call(uint32_t a_u32Op, uint8_t *a_pu8Buffer, uint32_t a_u32Length);
};

FakeScanner *s_pfakescanner = nullptr;
// Advanced by one for each timed-out status read, and reset to 1000 in SetUp.
int64_t s_s64Now = 1000;

int64_t FakeClock()
{
    return s_s64Now;
}

uint32_t s_u32Sleeps = 0;

void FakeSleep(int32_t a_lMilliseconds)
{
    // A retry must pause for a positive time.
    EXPECT_GT(a_lMilliseconds, 0);
    ++s_u32Sleeps;
}

uint32_t FakeDeviceControl(uint32_t a_u32Op, uint32_t, uint32_t, void *a_pvBuffer, uint32_t a_u32Length,
                           uint32_t *a_pu32Transferred)
{
    // Every call must supply a transferred-count pointer, though the fake never writes it.
    EXPECT_NE(a_pu32Transferred, nullptr);
    return s_pfakescanner->Call(a_u32Op, static_cast<uint8_t *>(a_pvBuffer), a_u32Length);
}

void PutBe32(uint8_t *a_pu8, uint32_t a_u32)
{
    a_pu8[0] = static_cast<uint8_t>(a_u32 >> 24);
    a_pu8[1] = static_cast<uint8_t>(a_u32 >> 16);
    a_pu8[2] = static_cast<uint8_t>(a_u32 >> 8);
    a_pu8[3] = static_cast<uint8_t>(a_u32);
}

uint32_t FakeScanner::Call(uint32_t a_u32Op, uint8_t *a_pu8Buffer, uint32_t a_u32Length)
{
    // The call is recorded before the failure check, so the failing call still shows in vecCalls.
    vecCalls.push_back(std::to_string(a_u32Op) + "/" + std::to_string(a_u32Length));
    // After the push, vecCalls.size() is this call's 1-based number.
    if (u32FailCall != 0 && vecCalls.size() == u32FailCall) {
        return u32FailResult;
    }
    switch (a_u32Op) {
    case OS_USBIOCTL_LOCKSCANNER:
        return u32LockResult;
    case OS_USBIOCTL_UNLOCKSCANNER:
        return 0;
    case OS_USBIOCTL_GETCHUNKSIZEBULKOUT:
        a_pu8Buffer[0] = static_cast<uint8_t>(u32BlockingFactor);
        a_pu8Buffer[1] = static_cast<uint8_t>(u32BlockingFactor >> 8);
        a_pu8Buffer[2] = static_cast<uint8_t>(u32BlockingFactor >> 16);
        a_pu8Buffer[3] = static_cast<uint8_t>(u32BlockingFactor >> 24);
        return u32Op29Result;
    case OS_USBIOCTL_BULKOUT:
        // The four-byte compare includes the string's terminator. The command sits big-endian in
        // bytes 12 and 13, so 0x80, 0x70 give 0x8070.
        if (a_u32Length == 20 && memcmp(a_pu8Buffer, "CMD", 4) == 0) {
            vecBlocks.emplace_back(a_pu8Buffer, a_pu8Buffer + 20);
            u16Command = static_cast<uint16_t>((a_pu8Buffer[12] << 8) | a_pu8Buffer[13]);
            return 0;
        }
        // Any other bulk-out is a download data phase.
        vecChunks.push_back(a_u32Length);
        return 0;
    default:
        break;
    }
    // Any other operation that moves 12 bytes is taken as a status read.
    if (a_u32Length == 12) {
        ++u32StatusReads;
        // operator[] yields 0 for commands without an entry, so those never time out.
        if (mapTimeouts[u16Command] > 0) {
            --mapTimeouts[u16Command];
            ++s_s64Now;
            // Each timed-out read uses up one of the command's time-outs and moves the clock.
            return 5;
        }
        uint8_t au8Status[12] = {};
        PutBe32(au8Status, au8Signature);
        // The status byte sits at offset 8; it is 0 for commands without an entry.
        au8Status[8] = mapStatus[u16Command];
        // Only u32StatusLength bytes reach the caller; the rest of its block keeps whatever the
        // caller put there.
        memcpy(a_pu8Buffer, au8Status, u32StatusLength);
        return 0;
    }
    switch (u16Command) {
    case DEVICE_CMD_LOGSIZE:
        PutBe32(a_pu8Buffer, static_cast<uint32_t>(vecLog.size()));
        break;
    case DEVICE_CMD_LOGREAD:
        // The length asked for must not exceed vecLog.size().
        memcpy(a_pu8Buffer, vecLog.data(), a_u32Length);
        break;
    case DEVICE_CMD_DOWNLOADBEGIN:
        // The time-out comes first, then the maximum transfer, both big-endian.
        PutBe32(a_pu8Buffer, u32Timeout);
        PutBe32(a_pu8Buffer + 4, u32MaxTransfer);
        break;
    case DEVICE_CMD_REBOOTQUERY:
        memcpy(a_pu8Buffer, au8RebootAnswer, 2);
        break;
    default:
        break;
    }
    return 0;
}

class CDeviceCommandsTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        s_pfakescanner = &m_fakescanner;
        s_s64Now = 1000;
        // The entry point must be set before any command. Only the clock is replaced here, with no
        // sleep function.
        ASSERT_EQ(m_devicecommands.InitEntryPoint(FakeDeviceControl), 0);
        m_devicecommands.SetClock(FakeClock);
    }
    void TearDown() override
    {
        s_pfakescanner = nullptr;
        OsTestServicesEnv::TearDown();
    }

    std::vector<uint16_t> Commands() const
    {
        std::vector<uint16_t> vecCommands;
        for (const auto &vecBlock : m_fakescanner.vecBlocks) {
            // Uses the same big-endian command bytes that the fake decodes.
            vecCommands.push_back(static_cast<uint16_t>((vecBlock[12] << 8) | vecBlock[13]));
        }
        return vecCommands;
    }
    std::vector<uint32_t> Sequences() const
    {
        std::vector<uint32_t> vecSequences;
        for (const auto &vecBlock : m_fakescanner.vecBlocks) {
            // The sequence number is big-endian at bytes 4..7.
            vecSequences.push_back(DeviceReadBe32(vecBlock.data() + 4));
        }
        return vecSequences;
    }

    FakeScanner m_fakescanner;
    CDeviceCommands m_devicecommands;
};

std::string Hex(const uint8_t *a_pu8, size_t a_sizet)
{
    std::string sz;
    char ach[3];
    for (size_t sizet = 0; sizet < a_sizet; ++sizet) {
        // Three bytes hold the two digits and the terminator.
        snprintf(ach, sizeof(ach), "%02x", a_pu8[sizet]);
        sz += ach;
    }
    return sz;
}

} // namespace

TEST(DeviceCommandBlock, BuildsBigEndianFieldsByteForByte)
{
    struct Case {
        uint32_t u32Sequence;
        uint32_t u32Length;
        uint16_t u16Command;
        uint8_t au8P[4];
        const char *szHex;
    };
    // Each expected string is 20 bytes: four fixed leading bytes, then sequence and length as
    // big-endian 32-bit values, the command big-endian, the four parameter bytes in order, and two
    // zero bytes. The third case exposes the byte order with 0x01020304 and 0x0A0B0C0D.
    const Case acase[] = {
        {1, 4, 0x8070, {4, 0, 0, 0}, "434d440000000001000000048070040000000000"},
        {2, 8, 0x8080, {0x04, 0xE7, 0xBC, 0x1B}, "434d440000000002000000088080" "04e7bc1b" "0000"},
        {0x01020304, 0x0A0B0C0D, 0x0081, {0, 0, 0, 0}, "434d4400010203040a0b0c0d0081000000000000"},
        {7, 2, 0x8001, {0, 0x11, 0, 0}, "434d440000000007000000028001001100000000"},
    };
    for (const Case &c : acase) {
        DeviceCommandBlock block;
        DeviceCommandBlockBuild(&block, c.u32Sequence, c.u32Length, c.u16Command, c.au8P[0], c.au8P[1], c.au8P[2],
                                c.au8P[3]);
        EXPECT_EQ(Hex(block.au8Bytes, sizeof(block.au8Bytes)), c.szHex) << c.u16Command;
    }
}

TEST(DeviceCommandBlock, ReadsEachByteOrderExplicitly)
{
    const uint8_t au8[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(DeviceReadBe32(au8), 0x12345678u);
    EXPECT_EQ(DeviceReadLe32(au8), 0x78563412u);
    EXPECT_EQ(DeviceReadLe16(au8), 0x3412u);
}

TEST_F(CDeviceCommandsTest, DownloadSendsChunksOfTheSmallerSizeThenTheEnd)
{
    // The chunk is the smaller of the maximum transfer and the blocking factor, here 4096, so
    // 10000 bytes go as 4096, 4096 and 1808.
    m_fakescanner.u32MaxTransfer = 4096;
    m_fakescanner.u32BlockingFactor = 65536;
    std::vector<uint8_t> vecPackage(10000, 0x5A);
    EXPECT_EQ(m_devicecommands.Download(vecPackage.data(), static_cast<uint32_t>(vecPackage.size())), 0);
    EXPECT_EQ(Commands(), (std::vector<uint16_t>{0x8080, 0x81, 0x81, 0x81, 0x82}));
    EXPECT_EQ(m_fakescanner.vecChunks, (std::vector<uint32_t>{4096, 4096, 1808}));
    EXPECT_EQ(Sequences(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    // The begin block carries the package size in parameter bytes 14..17; 10000 is 0x2710.
    EXPECT_EQ(Hex(m_fakescanner.vecBlocks[0].data() + 14, 4), "00002710");
}

TEST_F(CDeviceCommandsTest, DownloadOfTheShippedSizeCarriesItsBytesMostSignificantFirst)
{
    // 82295835 is 0x04E7BC1B, so its most significant byte must come first.
    std::vector<uint8_t> vecPackage(82295835);
    m_fakescanner.u32MaxTransfer = 8 * 1024 * 1024;
    EXPECT_EQ(m_devicecommands.Download(vecPackage.data(), static_cast<uint32_t>(vecPackage.size())), 0);
    EXPECT_EQ(Hex(m_fakescanner.vecBlocks[0].data() + 14, 4), "04e7bc1b");
}

TEST_F(CDeviceCommandsTest, ChunkSizeZeroEndsTheDownloadAsFailedWithoutLooping)
{
    struct Case {
        uint32_t u32MaxTransfer;
        uint32_t u32Op29Result;
    };
    // A zero maximum transfer and a failing chunk-size query must each end with begin, end and
    // result 1, without sending any data.
    for (const Case &c : {Case{0, 0}, Case{4096, 1}}) {
        FakeScanner fakescanner;
        fakescanner.u32MaxTransfer = c.u32MaxTransfer;
        fakescanner.u32Op29Result = c.u32Op29Result;
        s_pfakescanner = &fakescanner;
        CDeviceCommands devicecommands;
        ASSERT_EQ(devicecommands.InitEntryPoint(FakeDeviceControl), 0);
        uint8_t au8Package[100] = {};
        EXPECT_EQ(devicecommands.Download(au8Package, sizeof(au8Package)), 1);
        EXPECT_TRUE(fakescanner.vecChunks.empty());
        ASSERT_EQ(fakescanner.vecBlocks.size(), 2u);
        // Byte 13 is the low byte of the end command.
        EXPECT_EQ(fakescanner.vecBlocks[1][13], 0x82);
    }
    s_pfakescanner = &m_fakescanner;
}

TEST_F(CDeviceCommandsTest, EmptyPackageSendsOnlyBeginAndEnd)
{
    // A null package of length 0 is accepted.
    EXPECT_EQ(m_devicecommands.Download(nullptr, 0), 0);
    EXPECT_EQ(Commands(), (std::vector<uint16_t>{0x8080, 0x82}));
}

TEST_F(CDeviceCommandsTest, FailedChunkStillEndsTheDownloadAndFails)
{
    // Every chunk's status reads as failed, yet the end block must still be sent.
    m_fakescanner.mapStatus[0x81] = DEVICE_STATUS_FAILED;
    uint8_t au8Package[10] = {};
    EXPECT_EQ(m_devicecommands.Download(au8Package, sizeof(au8Package)), 1);
    EXPECT_EQ(Commands(), (std::vector<uint16_t>{0x8080, 0x81, 0x82}));
}

TEST_F(CDeviceCommandsTest, FailedBeginSendsNoEnd)
{
    m_fakescanner.mapStatus[0x8080] = DEVICE_STATUS_FAILED;
    uint8_t au8Package[10] = {};
    EXPECT_EQ(m_devicecommands.Download(au8Package, sizeof(au8Package)), 1);
    EXPECT_EQ(Commands(), (std::vector<uint16_t>{0x8080}));
}

TEST_F(CDeviceCommandsTest, SequenceCountsFailuresAfterTheLockButNotAFailedLock)
{
    // Call 2 is the first command block write; call 7 the second lock.
    m_fakescanner.u32FailCall = 2;
    uint8_t *pu8Log = nullptr;
    uint32_t u32Size = 0;
    // The failed block write uses up sequence 1, so Reboot's blocks start at 2.
    EXPECT_EQ(m_devicecommands.GetLog(&pu8Log, &u32Size), 1);
    m_fakescanner.u32FailCall = 0;
    m_fakescanner.u32LockResult = 9;
    // A refused lock sends no block and takes no sequence number.
    EXPECT_EQ(m_devicecommands.GetLog(&pu8Log, &u32Size), 1);
    m_fakescanner.u32LockResult = 0;
    EXPECT_EQ(m_devicecommands.Reboot(), 0);
    EXPECT_EQ(Sequences(), (std::vector<uint32_t>{2, 3}));
    // The failed write is not recorded as a block, but the lock before it
    // and the unlock after it are.
    EXPECT_EQ(m_fakescanner.vecCalls[0], "35/4");
    EXPECT_EQ(m_fakescanner.vecCalls[2], "36/4");
}

TEST_F(CDeviceCommandsTest, StatusBlockDecidesTheOutcome)
{
    struct Case {
        uint32_t u32Signature;
        uint8_t u8Status;
        uint32_t u32StatusLength;
        int32_t lExpected;
    };
    const Case acase[] = {
        {0x53545300, 0, 12, 0},
        {0x53545300, 3, 12, 0},  // logged, counts as success
        {0x53545300, 6, 12, 1},  // the command failed
        {0x53545301, 0, 12, 1},  // wrong signature
        {0x53545300, 0, 0, 1},   // nothing read: the zero-filled block has no signature
    };
    for (const Case &c : acase) {
        FakeScanner fakescanner;
        fakescanner.au8Signature = c.u32Signature;
        fakescanner.mapStatus[0x8001] = c.u8Status;
        fakescanner.u32StatusLength = c.u32StatusLength;
        s_pfakescanner = &fakescanner;
        CDeviceCommands devicecommands;
        ASSERT_EQ(devicecommands.InitEntryPoint(FakeDeviceControl), 0);
        int32_t lResult = devicecommands.Reboot();
        EXPECT_EQ(lResult == 0 ? 0 : 1, c.lExpected) << c.u32Signature << " " << int(c.u8Status);
        // Whatever the status, the last call is the unlock.
        EXPECT_EQ(fakescanner.vecCalls[fakescanner.vecCalls.size() - 1], "36/4");
    }
    s_pfakescanner = &m_fakescanner;
}

TEST_F(CDeviceCommandsTest, StatusTimeoutBeforeADownloadFailsAtOnce)
{
    m_fakescanner.mapTimeouts[0x8001] = 1;
    EXPECT_EQ(m_devicecommands.Reboot(), 1);
    // Reboot makes a single status read, and a time-out there is not retried.
    EXPECT_EQ(m_fakescanner.u32StatusReads, 1u);
}

TEST_F(CDeviceCommandsTest, StatusTimeoutPollsUntilTheDeadlineFixedAtTheFirstTimeout)
{
    struct Case {
        uint32_t u32TimeoutMs;
        uint32_t u32Timeouts;
        int32_t lExpected;
        uint32_t u32Reads; // status reads of the chunk command
    };
    // The fake clock moves one second per timed-out read.
    const Case acase[] = {
        {2500, 100, 1, 3}, // deadline = first time-out + 2 s
        {999, 100, 1, 1},  // deadline not later than now: fails at once
        {2500, 2, 0, 3},   // answered before the deadline
        {0, 1, 1, 1},
    };
    for (const Case &c : acase) {
        FakeScanner fakescanner;
        // The answer to the begin command sets the time-out that the chunk's status poll uses.
        fakescanner.u32Timeout = c.u32TimeoutMs;
        fakescanner.mapTimeouts[0x81] = c.u32Timeouts;
        s_pfakescanner = &fakescanner;
        CDeviceCommands devicecommands;
        ASSERT_EQ(devicecommands.InitEntryPoint(FakeDeviceControl), 0);
        // A newly built object needs the fake clock set again.
        devicecommands.SetClock(FakeClock);
        uint8_t au8Package[10] = {};
        EXPECT_EQ(devicecommands.Download(au8Package, sizeof(au8Package)) == 0 ? 0 : 1, c.lExpected)
            << c.u32TimeoutMs << " " << c.u32Timeouts;
        // One read for 0x8080, the chunk's reads, and one for 0x82.
        EXPECT_EQ(fakescanner.u32StatusReads, c.u32Reads + 2) << c.u32TimeoutMs << " " << c.u32Timeouts;
    }
    s_pfakescanner = &m_fakescanner;
}

TEST_F(CDeviceCommandsTest, TimedOutStatusReadsPauseBeforeEachRetry)
{
    m_fakescanner.mapTimeouts[0x81] = 2;
    s_u32Sleeps = 0;
    m_devicecommands.SetClock(FakeClock, FakeSleep);
    uint8_t au8Package[10] = {};
    EXPECT_EQ(m_devicecommands.Download(au8Package, sizeof(au8Package)), 0);
    // One pause per timed-out read, each checked to be positive by FakeSleep.
    EXPECT_EQ(s_u32Sleeps, 2u);
}

TEST_F(CDeviceCommandsTest, StatusTimeoutIsBoundedToADay)
{
    struct Case {
        uint32_t u32Answer;
        int32_t lExpected;
    };
    const Case acase[] = {
        {2500, 2500}, {86400000, 86400000}, {86400001, 86400000}, {0x7FFFFFFF, 86400000}, {0, 0},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(DeviceStatusTimeout(c.u32Answer), c.lExpected) << c.u32Answer;
    }
    // A scanner that never answers lets the poll end a day after the first time-out.
    m_fakescanner.u32Timeout = 0x7FFFFFFF;
    m_fakescanner.mapTimeouts[0x81] = 1000000;
    m_devicecommands.SetClock(FakeClock, FakeSleep);
    uint8_t au8Package[10] = {};
    EXPECT_EQ(m_devicecommands.Download(au8Package, sizeof(au8Package)), 1);
    // 86401 of the chunk's time-outs are used: the first, which fixes the deadline, and one per
    // second of the day as the clock moves.
    EXPECT_EQ(m_fakescanner.mapTimeouts[0x81], 1000000u - 86401u);
    // The cut is logged with both the scanner's value and the bound.
    EXPECT_NE(LogLine("Scanner status time-out of 2147483647 ms cut to 86400000 ms..."), "");
}

TEST_F(CDeviceCommandsTest, RebootQueryAnswerIsReadLowByteFirst)
{
    struct Case {
        uint8_t au8Answer[2];
        int32_t lExpected;
        size_t sizetBlocks;
    };
    // The two answer bytes form a 16-bit value, low byte first, so 00 11 and 11 00 are different
    // answers; the refused answer sends no block after the query.
    const Case acase[] = {{{0x00, 0x11}, 0, 2}, {{0x10, 0x00}, 1, 1}, {{0x11, 0x00}, 0, 2}};
    for (const Case &c : acase) {
        FakeScanner fakescanner;
        memcpy(fakescanner.au8RebootAnswer, c.au8Answer, 2);
        s_pfakescanner = &fakescanner;
        CDeviceCommands devicecommands;
        ASSERT_EQ(devicecommands.InitEntryPoint(FakeDeviceControl), 0);
        EXPECT_EQ(devicecommands.Reboot(), c.lExpected);
        ASSERT_EQ(fakescanner.vecBlocks.size(), c.sizetBlocks);
        // The query block is the same in every case.
        EXPECT_EQ(Hex(fakescanner.vecBlocks[0].data(), 20), "434d440000000001000000028001001100000000");
    }
    s_pfakescanner = &m_fakescanner;
}

TEST_F(CDeviceCommandsTest, GetLogReadsSizeLogAndEnd)
{
    m_fakescanner.vecLog = {0x00, 'F', 0x00, 'W'};
    uint8_t *pu8Log = nullptr;
    uint32_t u32Size = 0;
    ASSERT_EQ(m_devicecommands.GetLog(&pu8Log, &u32Size), 0);
    EXPECT_EQ(u32Size, 4u);
    EXPECT_EQ(memcmp(pu8Log, m_fakescanner.vecLog.data(), 4), 0);
    // GetLog allocates the log, and the caller frees it.
    OsMemFree(pu8Log, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
    EXPECT_EQ(Commands(), (std::vector<uint16_t>{0x8070, 0x8071, 0x72}));
    // Bytes 8..17 of the size block: length 4, command 0x8070 and first parameter 4.
    EXPECT_EQ(Hex(m_fakescanner.vecBlocks[0].data() + 8, 10), "00000004807004000000");
}

TEST_F(CDeviceCommandsTest, OversizedLogIsRefused)
{
    // A log two bytes over the limit makes GetLog stop after the size command, reading nothing.
    m_fakescanner.vecLog.resize(DEVICE_LOG_MAXSIZE + 2);
    uint8_t *pu8Log = nullptr;
    uint32_t u32Size = 0;
    EXPECT_EQ(m_devicecommands.GetLog(&pu8Log, &u32Size), 1);
    EXPECT_EQ(Commands(), (std::vector<uint16_t>{0x8070}));
}

TEST_F(CDeviceCommandsTest, InitFailsWithoutASystemFolder)
{
    CDeviceCommands devicecommands;
    // An empty first argument makes Init fail, and the failure is logged.
    EXPECT_EQ(devicecommands.Init("", "t7300", 0), 1);
    EXPECT_NE(OsTestReadFile(LogPath()).find("SystemDirectory is empty"), std::string::npos);
}
