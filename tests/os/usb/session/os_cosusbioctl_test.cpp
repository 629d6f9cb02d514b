/*
 * Tests the USB session's Ioctl dispatch and what it relies on. This covers the order of refusals,
 * the chunk size derived from wire, USB version, open pipes, page-table entries and configuration,
 * and the per-pipe timeouts sent to the driver. It also covers settings and queries answered in
 * buffers, transfers through a scripted fake scanner back end, simulation hooks, cancels,
 * interrupt requests served by a thread, network wires and trace output. Each test works on an
 * OsTestUsbSession whose pod is seeded as Init leaves it, and the page-table-entry source and the
 * wait are replaced by hooks. The fake back end's transcript and scripts show what reached the
 * driver, and NewLines isolates the log lines each step adds.
 */
#include "usb/session/os_cosusbioctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handle.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "os_testenv.h"
#include "os_testusbsession.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbwait.h"
#include "usbscan.h"

namespace {

// Value the page-table-entry hook reports. SetUp resets it, so a case that lowers it does not
// carry over into the next test.
std::atomic<uint32_t> s_u32IoctlPageTableEntries{0xFFFFFFFF};

uint32_t IoctlPageTableEntries()
{
    return s_u32IoctlPageTableEntries.load();
}

// Every wait the session asks for, in milliseconds, while IoctlRecordWait is installed.
std::vector<int32_t> s_alIoctlWaits;

// Records the wait and returns true at once instead of sleeping.
bool IoctlRecordWait(int32_t a_lMilliseconds, OsPlatHandle *, COsThread *)
{
    s_alIoctlWaits.push_back(a_lMilliseconds);
    return true;
}

class UsbIoctlTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        s_u32IoctlPageTableEntries = 0xFFFFFFFF;
        // The page-table source is installed before the session is made. NewLines runs last, so
        // the lines logged while building the session are not seen by the tests.
        OsUsbSetPageTableEntriesSource(IoctlPageTableEntries);
        s_alIoctlWaits.clear();
        NewSession();
        ASSERT_NE(nullptr, m_psession->Pod());
        NewLines();
    }
    void TearDown() override
    {
        // The session is released before the hooks are removed.
        m_psession.reset();
        OsUsbSetPageTableEntriesSource(nullptr);
        OsUsbSetWait(nullptr);
        OsTestStartedEnv::TearDown();
    }

    // The old session goes first: its end puts the build's back end back.
    void NewSession()
    {
        m_psession.reset();
        m_psession = std::make_unique<OsTestUsbSession>();
        // As an Init leaves them.
        for (int32_t lPipe = 0; lPipe < OS_USBPIPE_LAST; lPipe++) {
            m_psession->Pod()->m_alTimeout[lPipe] = 120000;
        }
        m_psession->Pod()->m_u64ChunkSize = 4194304;
    }

    COsUsb *Usb() { return m_psession->Usb(); }
    OsUsbImplPod *Pod() { return m_psession->Pod(); }

    // The lines this thread logged since the last call, as "<level letter>
    // <text>": the log's own threads write beside the case.
    std::vector<std::string> NewLines()
    {
        std::string szLog = OsTestLogText();
        // Taking the smaller offset keeps the start inside the text if the log is now shorter than
        // what was last seen.
        std::vector<std::string> aszLines = OsTestLogLines(std::min(m_sizetSeen, szLog.size()), true);
        m_sizetSeen = szLog.size();
        return aszLines;
    }

    std::unique_ptr<OsTestUsbSession> m_psession;
    size_t m_sizetSeen = 0;
};

} // namespace

TEST_F(UsbIoctlTest, RefusalsComeBeforeAnyTraceOrTransfer)
{
    g_poslog->SetDebug(0);
    Pod()->m_u64ChunkSize = 262144;
    struct Case {
        int32_t lOp;
        int32_t lIsOpen;
        int32_t lConnection;
        EOSSTS eossts;
        const char *szLine;
    };
    // Op numbers 0, 35, 38, 53, 54 and -1 are unrecognized, and op 20 is logged as unhandled at
    // another level. A closed session is refused by its open flag. An offline connection (2) gives
    // DISCONNECTED even for op 53, so the connection check comes before the op check.
    const Case acase[] = {
        {0, 1, 1, OS_STS_FAIL, "E usb>>> unrecognized a_eosusbioctl...0"},
        {35, 1, 1, OS_STS_FAIL, "E usb>>> unrecognized a_eosusbioctl...35"},
        {38, 1, 1, OS_STS_FAIL, "E usb>>> unrecognized a_eosusbioctl...38"},
        {53, 1, 1, OS_STS_FAIL, "E usb>>> unrecognized a_eosusbioctl...53"},
        {54, 1, 1, OS_STS_FAIL, "E usb>>> unrecognized a_eosusbioctl...54"},
        {-1, 1, 1, OS_STS_FAIL, "E usb>>> unrecognized a_eosusbioctl...-1"},
        {20, 1, 1, OS_STS_FAIL, "A unhandled a_eosusbioctl...20"},
        {1, 0, 1, OS_STS_FAIL, "E m_lIsOpen isn't open..."},
        {2, 1, 2, OS_STS_DISCONNECTED, "E usb>>> device is offline..."},
        {53, 1, 2, OS_STS_DISCONNECTED, "E usb>>> device is offline..."},
    };
    for (const Case &c : acase) {
        Pod()->m_lIsOpen = c.lIsOpen;
        Pod()->m_osusbinfo.osusbfind.eosusbconnection = c.lConnection;
        uint32_t u32Returned = 99;
        EXPECT_EQ(c.eossts, Usb()->Ioctl(static_cast<EOSUSBIOCTL>(c.lOp), nullptr, 0, nullptr, 0, &u32Returned, 0))
            << c.lOp;
        // Each refusal logs exactly one line.
        EXPECT_EQ(std::vector<std::string>{c.szLine}, NewLines()) << c.lOp;
    }
    // Nothing reached the fake driver in any case.
    EXPECT_TRUE(OsPlatUsbScanFakeTranscript(nullptr).empty());
}

TEST_F(UsbIoctlTest, DataUpToTheChunkSizePasses)
{
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKIN));
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKOUT));
    // With USB 1.1 and no stored size, the chunk size comes out as 262144. A transfer of exactly
    // that many bytes passes, and one byte more is refused with both sizes logged.
    Pod()->m_osusbinfo.osusbfind.eosusbversion = OS_USBVERSION_USB11;
    Pod()->m_u64ChunkSize = 0;
    std::vector<uint8_t> vu8(262145, 0x5a);
    uint32_t u32Returned = 0;
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, vu8.data(), 262144, &u32Returned, 0));
    EXPECT_EQ(262144u, u32Returned);
    NewLines();
    EXPECT_EQ(OS_STS_FAIL, Usb()->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, vu8.data(), 262145, &u32Returned, 0));
    EXPECT_EQ(std::vector<std::string>{"E usb>>> ioctl data size exceeds max chunk size...262145 > 262144"},
              NewLines());
}

TEST_F(UsbIoctlTest, ChunkSizeFollowsVersionPipesAndPageTables)
{
    struct Case {
        int32_t lVersion;
        bool blImagePipes;
        bool blInputPipe;
        uint32_t u32Entries;
        bool blNoResources;
        const char *szForced;
        uint64_t u64Chunk;
        uint64_t u64Kept;
    };
    // A USB 1.1 device gets 262144 and USB 2.0 gets 4194304; USB 3.0 with both image pipes open
    // gets 2097152. With 9999 page-table entries a 2.0 device drops to 2097152, and with 4999 or 0
    // entries to 262144, as it also does when m_blNoSystemResources is set. A forced 1000000 is
    // taken as it is unless the entries are as low as 4000, which win with 262144. Without an open
    // bulk-in pipe, the size is returned but not stored.
    const Case acase[] = {
        {0x101, false, true, 0xFFFFFFFF, false, nullptr, 262144, 262144},
        {0x200, false, true, 0xFFFFFFFF, false, nullptr, 4194304, 4194304},
        {0x300, true, true, 0xFFFFFFFF, false, nullptr, 2097152, 2097152},
        {0x200, false, true, 9999, false, nullptr, 2097152, 2097152},
        {0x200, false, true, 4999, false, nullptr, 262144, 262144},
        {0x200, false, true, 0, false, nullptr, 262144, 262144},
        {0x200, false, true, 0xFFFFFFFF, true, nullptr, 262144, 262144},
        {0x200, false, true, 0xFFFFFFFF, false, "1000000", 1000000, 1000000},
        {0x200, false, true, 4000, false, "1000000", 262144, 262144},
        {0x200, false, false, 4000, false, nullptr, 4194304, 0},
    };
    for (const Case &c : acase) {
        // Each case starts from a new session, so the previous case's pipes and stored size are
        // gone.
        NewSession();
        Pod()->m_osusbinfo.osusbfind.eosusbversion = c.lVersion;
        if (c.blInputPipe) {
            m_psession->OpenPipe(OS_USBPIPE_BULKIN);
        }
        if (c.blImagePipes) {
            m_psession->OpenPipe(OS_USBPIPE_IMAGEFRONT);
            m_psession->OpenPipe(OS_USBPIPE_IMAGEREAR);
        }
        s_u32IoctlPageTableEntries = c.u32Entries;
        Pod()->m_blNoSystemResources = c.blNoResources ? 1 : 0;
        // A forced value of 0 leaves the computed size in place.
        SetCfg(OS_CFGTAG_FORCEMAXCHUNKUSB, c.szForced != nullptr ? c.szForced : "0");
        EXPECT_EQ(c.u64Chunk, Usb()->GetImpl()->GetChunkSize(OS_USBWIRE_USB, false)) << c.lVersion << " "
                                                                                        << c.u32Entries;
        EXPECT_EQ(c.u64Kept, Pod()->m_u64ChunkSize.load()) << c.lVersion << " " << c.u32Entries;
    }
    // The 1394 wire gives 2097152 and stores it. The undefined wire returns 0 and logs, but leaves
    // the stored size alone.
    EXPECT_EQ(2097152u, Usb()->GetImpl()->GetChunkSize(OS_USBWIRE_1394, false));
    NewLines();
    EXPECT_EQ(0u, Usb()->GetImpl()->GetChunkSize(OS_USBWIRE_UNDEFINED, false));
    EXPECT_EQ(std::vector<std::string>{"E unrecognized eosusbwire...0"}, NewLines());
    EXPECT_EQ(2097152u, Pod()->m_u64ChunkSize.load());
}

// Bit 27 of the network setting marks a fixed size, which skips the socket
// tuning; neither it nor bit 31 is ever part of the size.
TEST_F(UsbIoctlTest, NetworkChunkSettingsGiveAtMostTwoGibibytes)
{
    struct Case {
        const char *szForced;
        uint64_t u64Chunk;
        bool blTuned;
    };
    // A setting of 0 gives the 1048576 default.
    const Case acase[] = {
        {"0", 1048576, true},
        {"500000", 500000, true},
        {"134217728", 1048576, false},  // bit 27 alone: the default, fixed
        {"134283264", 65536, false},    // bit 27 and 64 KiB
        {"2147549184", 65536, true},    // bit 31 and 64 KiB
        {"2147483648", 1048576, true},  // bit 31 alone
        {"2281766912", 65536, false},   // bits 31 and 27 and 64 KiB
    };
    // The pod's wire is set to Ethernet as well as being passed to GetChunkSize.
    Pod()->m_osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    for (const Case &c : acase) {
        SetCfg(OS_CFGTAG_FORCEMAXCHUNKSOCKET, c.szForced);
        NewLines();
        EXPECT_EQ(c.u64Chunk, Usb()->GetImpl()->GetChunkSize(OS_USBWIRE_ETHER, false)) << c.szForced;
        // Every result, fixed or tuned, is also stored in the pod.
        EXPECT_EQ(c.u64Chunk, Pod()->m_u64ChunkSize.load()) << c.szForced;
        std::vector<std::string> vszLines = NewLines();
        // Socket tuning shows up as a chunk-size line in the log.
        bool blTuned = std::any_of(vszLines.begin(), vszLines.end(), [](const std::string &a_sz) {
            return a_sz.find("usb>>> chunk size...") != std::string::npos;
        });
        EXPECT_EQ(c.blTuned, blTuned) << c.szForced;
    }
}

TEST_F(UsbIoctlTest, TimeoutsReachTheDriverInSecondsAndKeepTheMilliseconds)
{
    g_poslog->SetDebug(0);
    struct Case {
        int32_t lTimeout;
        const char *szDriver;
        const char *szLine;
    };
    // The driver gets whole seconds while the pod keeps the milliseconds given. 0 resets to a
    // 30-second default, 150000 is capped at 120 seconds, 999 truncates to 0 seconds, and 45000
    // gives 45.
    const Case acase[] = {
        {0, "1e0000001e00000000000000", ". USBTMO : Resetting timeout to default 30 seconds..."},
        {150000, "780000007800000000000000", ". USBTMO : maximum timeout exceeded...150, max is 120 seconds..."},
        {999, "000000000000000000000000", ". USBTMO : Setting timeout to 0 seconds..."},
        {45000, "2d0000002d00000000000000", ". USBTMO : Setting timeout to 45 seconds..."},
    };
    std::string szDevice = OsTestUsbSession::PipeFile(OS_USBPIPE_CONTROL);
    // SetTimeout returns the pipe's previous value, so each case expects the value of the case
    // before it, starting from 120000.
    int32_t lPrevious = 120000;
    Pod()->m_alTimeout[OS_USBPIPE_BULKIN] = lPrevious;
    for (const Case &c : acase) {
        NewSession();
        Pod()->m_alTimeout[OS_USBPIPE_BULKIN] = lPrevious;
        NewLines();
        EXPECT_EQ(lPrevious, Usb()->SetTimeout(OS_USBPIPE_BULKIN, c.lTimeout));
        EXPECT_EQ(c.lTimeout, Pod()->m_alTimeout[OS_USBPIPE_BULKIN].load());
        std::vector<std::string> aszTranscript = OsPlatUsbScanFakeTranscript(szDevice.c_str());
        ASSERT_FALSE(aszTranscript.empty());
        // The control call's arguments are compared as hex text in the first transcript entry of
        // the control device.
        EXPECT_NE(std::string::npos, aszTranscript[0].find(std::string("control 8000202c ") + c.szDriver))
            << aszTranscript[0];
        std::vector<std::string> aszLines = NewLines();
        EXPECT_NE(aszLines.end(), std::find(aszLines.begin(), aszLines.end(), c.szLine)) << c.lTimeout;
        lPrevious = c.lTimeout;
    }
}

TEST_F(UsbIoctlTest, AFailedDriverTimeoutKeepsTheOldValue)
{
    g_poslog->SetDebug(0);
    std::string szDevice = OsTestUsbSession::PipeFile(OS_USBPIPE_CONTROL);
    // The fake refuses the set-timeout call, so SetTimeout returns the old 7000 and stores
    // nothing.
    OsPlatUsbScanFakeScript(szDevice.c_str(), OS_PLATUSBSCAN_SETTIMEOUT,
                            OsPlatUsbScanFakeStep{OS_PLATUSBSCANFAKE_REFUSE, OS_PLATUSBSCAN_ERROR_NOTSUPPORTED, 0, {}});
    Pod()->m_alTimeout[OS_USBPIPE_BULKOUT] = 7000;
    EXPECT_EQ(7000, Usb()->SetTimeout(OS_USBPIPE_BULKOUT, 9000));
    EXPECT_EQ(7000, Pod()->m_alTimeout[OS_USBPIPE_BULKOUT].load());
    std::vector<std::string> aszLines = NewLines();
    ASSERT_FALSE(aszLines.empty());
    EXPECT_EQ("E usb>>> IOCTL_SET_TIMEOUT failed...1", aszLines.back());
    // The pod holds 14 timeouts, so pipes 14 and -1 are out of range; each returns 0 and logs the
    // pipe number.
    EXPECT_EQ(0, Usb()->SetTimeout(14, 5));
    EXPECT_EQ(0, Usb()->SetTimeout(-1, 5));
    EXPECT_EQ((std::vector<std::string>{"E usb>>> COsUsbImpl::SetTimeout: unrecognized pipe...14",
                                        "E usb>>> COsUsbImpl::SetTimeout: unrecognized pipe...-1"}),
              NewLines());
}

TEST_F(UsbIoctlTest, SettingsAndQueriesAnswerInTheirBuffers)
{
    g_poslog->SetDebug(0);
    // Simulation is on, and the stored chunk size is a full 64-bit value, so the bulk-in query
    // shows every byte of it.
    Pod()->m_blSimulation = 1;
    Pod()->m_u64ChunkSize = 0x123456789ull;
    struct Case {
        int32_t lOp;
        std::vector<uint8_t> vu8Command;
        uint32_t u32Data;
        EOSSTS eossts;
        std::vector<uint8_t> vu8Answer;
        uint32_t u32Returned;
    };
    const std::vector<uint8_t> vu8Retry = {3, 0, 0, 0, 0xe8, 3, 0, 0};
    // A 4-byte command sets the bulk-out timeout, and the data buffer gets the old value. The
    // first call gets the value NewSession set, and the second gets what the first stored. A
    // 3-byte command or an 8-byte buffer is refused. A retry command is echoed back, an empty one
    // yields eight zero bytes, and a 0-byte buffer is refused. Chunk-size queries fill 8 or 4
    // bytes, but a 2-byte buffer fails. The minimum-transfer setting leaves its buffer untouched
    // and reports 4.
    const Case acase[] = {
        {OS_USBIOCTL_TIMEOUTBULKOUT, {0x10, 0x27, 0, 0}, 4, OS_STS_SUCCESS, {0xc0, 0xd4, 0x01, 0}, 4},
        {OS_USBIOCTL_TIMEOUTBULKOUT, {}, 4, OS_STS_SUCCESS, {0x10, 0x27, 0, 0}, 4},
        {OS_USBIOCTL_TIMEOUTBULKOUT, {1, 2, 3}, 4, OS_STS_FAIL, {}, 0},
        {OS_USBIOCTL_TIMEOUTBULKOUT, {}, 8, OS_STS_FAIL, {}, 0},
        {OS_USBIOCTL_RETRYIMAGEREAR, vu8Retry, 8, OS_STS_SUCCESS, vu8Retry, 8},
        {OS_USBIOCTL_RETRYIMAGEREAR, {}, 8, OS_STS_SUCCESS, std::vector<uint8_t>(8, 0), 8},
        {OS_USBIOCTL_RETRYIMAGEREAR, {1, 2, 3, 4}, 0, OS_STS_FAIL, {}, 0},
        {OS_USBIOCTL_GETCHUNKSIZECONTROL, {}, 8, OS_STS_SUCCESS, {0, 0x10, 0, 0, 0, 0, 0, 0}, 8},
        {OS_USBIOCTL_GETCHUNKSIZEINTERRUPT, {}, 4, OS_STS_SUCCESS, {8, 0, 0, 0}, 4},
        {OS_USBIOCTL_GETCHUNKSIZEBULKIN, {}, 8, OS_STS_SUCCESS, {0x89, 0x67, 0x45, 0x23, 1, 0, 0, 0}, 8},
        {OS_USBIOCTL_GETCHUNKSIZEBULKIN, {}, 2, OS_STS_FAIL, {}, 0},
        {OS_USBIOCTL_SETMINIMUMDATAXFER, {}, 4, OS_STS_SUCCESS, {0xee, 0xee, 0xee, 0xee}, 4},
        {OS_USBIOCTL_SETMINIMUMDATAXFER, {}, 0, OS_STS_FAIL, {}, 0},
    };
    for (const Case &c : acase) {
        std::vector<uint8_t> vu8Command = c.vu8Command;
        std::vector<uint8_t> vu8Data(c.u32Data, 0xee);
        uint32_t u32Returned = 0;
        EXPECT_EQ(c.eossts, Usb()->Ioctl(static_cast<EOSUSBIOCTL>(c.lOp), vu8Command.empty() ? nullptr : vu8Command.data(),
                                         static_cast<uint32_t>(vu8Command.size()),
                                         vu8Data.empty() ? nullptr : vu8Data.data(), c.u32Data, &u32Returned, 0))
            << c.lOp;
        // On failure only the returned count is compared, and it must stay 0.
        if (c.eossts == OS_STS_SUCCESS) {
            EXPECT_EQ(c.vu8Answer, vu8Data) << c.lOp;
        }
        EXPECT_EQ(c.u32Returned, u32Returned) << c.lOp;
    }
    uint32_t u32Returned = 0;
    // With no buffer at all, SCANBEGIN still reports 8 bytes returned, and the bulk-out chunk
    // query succeeds reporting 0.
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_SCANBEGIN, nullptr, 0, nullptr, 0, &u32Returned, 0));
    EXPECT_EQ(8u, u32Returned);
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKOUT, nullptr, 0, nullptr, 0, &u32Returned, 0));
    EXPECT_EQ(0u, u32Returned);
}

TEST_F(UsbIoctlTest, TransfersCarryTheDriversAnswer)
{
    g_poslog->SetDebug(0);
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKIN));
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKOUT));
    std::string szIn = OsTestUsbSession::PipeFile(OS_USBPIPE_BULKIN);
    std::string szDevice = OsTestUsbSession::PipeFile(OS_USBPIPE_CONTROL);
    // The fake answers the next bulk-in read later with three bytes, and only those three are
    // counted.
    OsPlatUsbScanFakeScript(szIn.c_str(), 0, OsPlatUsbScanFakeStep{OS_PLATUSBSCANFAKE_LATER, 0, 1, {1, 2, 3}});
    uint8_t au8[16] = {};
    uint32_t u32Returned = 0;
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Returned, 0));
    EXPECT_EQ(3u, u32Returned);
    EXPECT_EQ(0, memcmp(au8, "\x01\x02\x03", 3));

    // An 8-byte setup packet whose length field (low byte at index 6) asks for 4 bytes; the
    // scripted answer fills them.
    uint8_t au8Setup[8] = {0xc0, 0x42, 0x34, 0x12, 0, 0, 4, 0};
    OsPlatUsbScanFakeScript(szDevice.c_str(), OS_PLATUSBSCAN_SENDUSBREQUEST, OsPlatUsbScanFakeStep{OS_PLATUSBSCANFAKE_NOW, 0, 0, {9, 8, 7, 6}});
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_CONTROL, au8Setup, 8, au8, 4, &u32Returned, 0));
    EXPECT_EQ(4u, u32Returned);
    NewLines();
    struct Refusal {
        uint32_t u32Command;
        uint8_t u8LengthLow;
        bool blData;
        const char *szLine;
    };
    // Three setups are each refused with one line: one of 7 bytes, one asking for 5 bytes against
    // a 4-byte buffer, and one with any length and no buffer, which counts as 0.
    const Refusal arefusal[] = {
        {7, 4, true, "E usb>>> control request must be exactly eight bytes in size...7"},
        {8, 5, true, "E usb>>> control request length exceeds the data buffer...5 > 4"},
        {8, 1, false, "E usb>>> control request length exceeds the data buffer...1 > 0"},
    };
    for (const Refusal &r : arefusal) {
        au8Setup[6] = r.u8LengthLow;
        EXPECT_EQ(OS_STS_FAIL, Usb()->Ioctl(OS_USBIOCTL_CONTROL, au8Setup, r.u32Command, r.blData ? au8 : nullptr, 4,
                                            &u32Returned, 0));
        EXPECT_EQ(std::vector<std::string>{r.szLine}, NewLines());
    }

    // With a 20 ms timeout and a read that only ends on cancel, the transfer times out.
    Pod()->m_alTimeout[OS_USBPIPE_BULKIN] = 20;
    OsPlatUsbScanFakeScript(szIn.c_str(), 0, OsPlatUsbScanFakeStep{OS_PLATUSBSCANFAKE_UNTILCANCEL, 0, 0, {}});
    EXPECT_EQ(OS_STS_TIMEOUT, Usb()->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Returned, 0));
    std::vector<std::string> aszLines = NewLines();
    ASSERT_FALSE(aszLines.empty());
    EXPECT_EQ(". usb>>> BULKIN timeout...5 20", aszLines.back());

    // With -1, the read runs until the helper thread sees it in the transcript (it waits up to
    // about a second) and cancels bulk-in, so the transfer reports CANCELLED.
    Pod()->m_alTimeout[OS_USBPIPE_BULKIN] = -1;
    std::thread threadCancel([this] {
        for (int l = 0; l < 1000 && OsPlatUsbScanFakeTranscript(nullptr).back().find("read") == std::string::npos;
             l++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Usb()->Ioctl(OS_USBIOCTL_CANCELIOBULKIN, nullptr, 0, nullptr, 0, nullptr, 0);
    });
    EXPECT_EQ(OS_STS_CANCELLED, Usb()->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Returned, 0));
    threadCancel.join();

    // A not-connected error from the fake becomes DISCONNECTED, and the following bulk-out, which
    // has no script, reports the same.
    OsPlatUsbScanFakeScript(szIn.c_str(), 0,
                            OsPlatUsbScanFakeStep{OS_PLATUSBSCANFAKE_NOW, OS_PLATUSBSCAN_ERROR_NOTCONNECTED, 0, {}});
    EXPECT_EQ(OS_STS_DISCONNECTED, Usb()->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Returned, 0));
    EXPECT_EQ(OS_STS_DISCONNECTED, Usb()->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, au8, 1, &u32Returned, 0));
}

namespace {

std::atomic<EOSSTS> s_eosstsIoctlHook{OS_STS_SUCCESS};
std::vector<std::pair<int32_t, int32_t>> s_avIoctlHookCalls;

// Records each call's op number and cancel flag and answers with the chosen status.
int32_t IoctlHook(int32_t a_eosusbioctl, int32_t a_blCancel, void *, uint32_t, void *, uint32_t, uint32_t *, int32_t,
                  void *, void *)
{
    s_avIoctlHookCalls.emplace_back(a_eosusbioctl, a_blCancel);
    return s_eosstsIoctlHook.load();
}

} // namespace

// A simulation answers with its hook's result, cancels included.
TEST_F(UsbIoctlTest, SimulationResultsPassThrough)
{
    g_poslog->SetDebug(0);
    Pod()->m_blSimulation = 1;
    s_avIoctlHookCalls.clear();
    ASSERT_EQ(OS_STS_SUCCESS, Usb()->RegisterCallback(0, OS_USBCALLBACK_IOHOOK, IoctlHook, nullptr));
    uint8_t au8[4] = {};
    for (EOSSTS eossts : {OS_STS_SUCCESS, OS_STS_FAIL, OS_STS_BUSY, OS_STS_TIMEOUT, OS_STS_DISCONNECTED,
                          OS_STS_CANCELLED}) {
        s_eosstsIoctlHook = eossts;
        EXPECT_EQ(eossts, Usb()->Ioctl(OS_USBIOCTL_MGRIN, nullptr, 0, au8, sizeof(au8), nullptr, 0));
    }
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_CANCELIOMGRIN, nullptr, 0, nullptr, 0, nullptr, 0));
    // Six transfers and one cancel make seven hook calls. The transfers pass cancel flag 0, and
    // the cancel passes 1 with the same op number.
    ASSERT_EQ(7u, s_avIoctlHookCalls.size());
    EXPECT_EQ(std::make_pair(46, 0), s_avIoctlHookCalls[0]);
    EXPECT_EQ(std::make_pair(46, 1), s_avIoctlHookCalls[6]);
}

TEST_F(UsbIoctlTest, CancelsSetThePipesEventOrSayThereIsNone)
{
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_MGROUT));
    g_poslog->SetDebug(0);
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_CANCELIOMGROUT, nullptr, 0, nullptr, 0, nullptr, 0));
    // The cancel left the pipe's event set, so a zero wait succeeds.
    EXPECT_EQ(OS_STS_SUCCESS, OsPlatHandleWait(Pod()->m_osusbinfo.ahCancel[OS_USBPIPE_MGROUT], 0));
    // The lock-out pipe was never opened, so it has no cancel handle.
    EXPECT_EQ(OS_STS_FAIL, Usb()->Ioctl(OS_USBIOCTL_CANCELIOLOCKOUT, nullptr, 0, nullptr, 0, nullptr, 0));
    EXPECT_EQ(std::vector<std::string>{"E usb>>> can't cancel, no handle..."}, NewLines());
}

TEST_F(UsbIoctlTest, InterruptRequestsWaitForTheThreadsAnswer)
{
    g_poslog->SetDebug(0);
    uint8_t au8[8] = {};
    // With no interrupt thread, the request fails at once.
    EXPECT_EQ(OS_STS_FAIL, Usb()->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8, sizeof(au8), nullptr, 0));
    EXPECT_EQ(std::vector<std::string>{"E usb>>> the Interrupt Thread isn't running..."}, NewLines());

    // A stand-in thread that answers each request as the interrupt thread
    // does: served (0), then refused (1).
    OsPlatHandle *hReply = nullptr;
    ASSERT_EQ(OS_STS_SUCCESS, OsPlatHandleCreateEvent(0, 0, &hReply));
    Pod()->m_hInterruptReply = hReply;
    COsThread osthread;
    ASSERT_EQ(OS_STS_SUCCESS, osthread.Start("InterruptThread", [](COsThread *a_posthread) -> uint32_t {
        auto *pod = static_cast<OsUsbImplPod *>(a_posthread->GetData());
        // A wake-up ends the wait as a stop does; the stop mode tells them
        // apart.
        for (EOSSTS eossts : {OS_STS_SUCCESS, OS_STS_FAIL}) {
            a_posthread->WaitForStop(-1);
            if (a_posthread->GetStopMode() == OS_THREADSTOPMODE_STOP) {
                return 0;
            }
            pod->m_lInterruptReply = pod->m_osusbinterrupt.sizetData == 8 ? eossts : OS_STS_FAIL;
            OsPlatHandleSetEvent(pod->m_hInterruptReply);
        }
        a_posthread->WaitForStop(-1);
        return 0;
    }, Pod()));
    Pod()->m_posthreadInterrupt = &osthread;
    // A request without data is refused without waking the thread. Had it reached the thread, it
    // would have used up the success answer meant for the next call.
    EXPECT_EQ(OS_STS_FAIL, Usb()->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0));
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8, sizeof(au8), nullptr, 0));
    EXPECT_EQ(OS_STS_FAIL, Usb()->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8, sizeof(au8), nullptr, 0));
    // With the pipe marked awake, a further request is refused as already running.
    Pod()->m_ablAwake[OS_USBPIPE_INTERRUPT] = 1;
    NewLines();
    EXPECT_EQ(OS_STS_FAIL, Usb()->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8, sizeof(au8), nullptr, 0));
    EXPECT_EQ(std::vector<std::string>{"E usb>>> an interrupt request is already running..."}, NewLines());
    // Stopping the thread ends its final wait. The pod pointers are cleared before the event is
    // closed.
    osthread.Stop(0, 5000);
    Pod()->m_posthreadInterrupt = nullptr;
    Pod()->m_hInterruptReply = nullptr;
    OsPlatHandleClose(hReply);
}

TEST_F(UsbIoctlTest, CancellingTheInterruptRequestWaitsForItToStop)
{
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_INTERRUPT));
    OsUsbSetWait(IoctlRecordWait);
    Pod()->m_blInterruptRunning = 1;
    // While the request reports running, the cancel waits 500 times for 10 ms, 5 seconds in all,
    // and then gives TIMEOUT.
    EXPECT_EQ(OS_STS_TIMEOUT, Usb()->Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0));
    EXPECT_EQ(std::vector<int32_t>(500, 10), s_alIoctlWaits);
    Pod()->m_blInterruptRunning = 0;
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0));
    // Cancelling the interrupt request works off line.
    Pod()->m_osusbinfo.osusbfind.eosusbconnection = OS_USBCONNECTION_REMOVED;
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0));
}

TEST_F(UsbIoctlTest, NetworkWiresTakeTheirDefaultsAndRefuseControl)
{
    g_poslog->SetDebug(0);
    // Network pipe timeouts come from configuration: 10000 for bulk-in reads, 0 for bulk-out
    // writes and 7000 for lock-in reads.
    Pod()->m_osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    Pod()->m_u64ChunkSize = 1048576;
    SetCfg(OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, "10000");
    SetCfg(OS_CFGTAG_FORCENETTIMEOUTBULKOUTWRITE, "0");
    SetCfg(OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, "7000");
    struct Case {
        int32_t lOp;
        int32_t lPipe;
        int32_t lTimeout;
    };
    // A timeout or retry op with no command loads the configured value for its pipe; each pipe
    // starts at 1 so the change shows. The image-rear op takes the bulk-in value, and the
    // interrupt and control ops take the lock-in value.
    for (const Case &c : {Case{OS_USBIOCTL_TIMEOUTIMAGEREAR, 5, 10000}, Case{OS_USBIOCTL_TIMEOUTBULKOUT, 2, 0},
                          Case{OS_USBIOCTL_TIMEOUTINTERRUPT, 6, 7000}, Case{OS_USBIOCTL_RETRYCONTROL, 3, 7000}}) {
        Pod()->m_alTimeout[c.lPipe] = 1;
        EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(static_cast<EOSUSBIOCTL>(c.lOp), nullptr, 0, nullptr, 0, nullptr, 0));
        EXPECT_EQ(c.lTimeout, Pod()->m_alTimeout[c.lPipe].load()) << c.lOp;
    }
    uint8_t au8Retry[8] = {2, 0, 0, 0, 0x88, 0x13, 0, 0};
    // A retry command that carries bytes sets the bulk-in timeout to 5000 instead of the
    // configured value.
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_RETRYBULKIN, au8Retry, 8, nullptr, 0, nullptr, 0));
    EXPECT_EQ(5000, Pod()->m_alTimeout[OS_USBPIPE_BULKIN].load());
    NewLines();
    uint8_t au8Setup[8] = {0xc0, 1, 0, 0, 0, 0, 0, 0};
    // On the network wire a control request is refused, and the bulk-in cancel and the reset
    // succeed with one "no socket" line between them. Op 20, SCSIIN, is unrecognized here rather
    // than unhandled.
    EXPECT_EQ(OS_STS_FAIL, Usb()->Ioctl(OS_USBIOCTL_CONTROL, au8Setup, 8, nullptr, 0, nullptr, 0));
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_CANCELIOBULKIN, nullptr, 0, nullptr, 0, nullptr, 0));
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_RESETALL, nullptr, 0, nullptr, 0, nullptr, 0));
    EXPECT_EQ(OS_STS_FAIL, Usb()->Ioctl(OS_USBIOCTL_SCSIIN, nullptr, 0, nullptr, 0, nullptr, 0));
    EXPECT_EQ((std::vector<std::string>{"E usb>>> control not supported for sockets...", "E we have no socket...",
                                        "E usb>>> unrecognized a_eosusbioctl...20"}),
              NewLines());
}

TEST_F(UsbIoctlTest, TraceNamesTheOperationAndDumpsItsBytes)
{
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKOUT));
    Pod()->m_alTimeout[OS_USBPIPE_BULKOUT] = 3000;
    uint8_t au8[3] = {0xde, 0xad, 0x01};
    NewLines();
    // The last argument, 77, appears after the pipe's 3000 ms timeout in the argument line.
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, au8, sizeof(au8), nullptr, 77));
    std::vector<std::string> aszLines = NewLines();
    // The trace is a blank line, then the argument line naming the op with data size 3, then a hex
    // dump of the bytes sent.
    ASSERT_GE(aszLines.size(), 3u);
    EXPECT_EQ(". ", aszLines[0]);
    EXPECT_EQ(0u, aszLines[1].rfind("P USBARG: ioctl:bulkout cmd:", 0)) << aszLines[1];
    EXPECT_NE(std::string::npos, aszLines[1].find("/3 timeout:3000/77")) << aszLines[1];
    EXPECT_EQ("P USBPUT: de ad 01", aszLines[2]);
    // Op 53 has a name even though Ioctl refuses it as unrecognized; ops 37 and 54 have none.
    EXPECT_STREQ("canceliobulkoutinterrupt", OsUsbIoctlName(53));
    EXPECT_STREQ("???", OsUsbIoctlName(37));
    EXPECT_STREQ("???", OsUsbIoctlName(54));
}
