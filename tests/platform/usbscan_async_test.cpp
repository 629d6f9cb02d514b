/*
 * Tests the asynchronous USB scanner layer against its fake, where a scripted step per name and
 * code decides each read, write or control. A step may complete at once, be refused, complete
 * later from the fake's thread, or stay pending until cancelled. The fixture gives each test a
 * fresh fake with the device registered, plus an event and a request record. Tests check the
 * submit's code, the event, the result and the transcript the fake keeps per file name. Later
 * tests check that cancel and close wait for pending requests, that inputs are checked before the
 * fake sees them, and that a late-calling back end is waited for.
 */
#include "usbscan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "handle.h"

namespace {

// The transcript names these paths in lower case, as the calls to Named below show.
constexpr const char *kDevice = "\\\\.\\Usbscan1005";
constexpr const char *kPipe = "\\\\.\\Usbscan1005\\1";

// The fake, one pipe file open, a request record with its event.
class UsbScanAsyncTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Resetting first clears the scripts, transcripts and counts left by an earlier test.
        OsPlatUsbScanFakeReset();
        OsPlatUsbScanFakeOpen(kDevice, OS_STS_SUCCESS);
        ASSERT_EQ(OsPlatHandleCreateEvent(1, 0, &m_hEvent), OS_STS_SUCCESS);
        ASSERT_EQ(OsPlatUsbScanRequestCreate(m_hEvent, &m_prequest), OS_STS_SUCCESS);
    }
    void TearDown() override
    {
        // Tests that close the file themselves set m_pfile to null before this runs; the nullptr
        // provider undoes the back end installed by CancelAndCloseWaitForALateCallback.
        OsPlatUsbScanRequestClose(m_prequest);
        OsPlatUsbScanClose(m_pfile);
        OsPlatHandleClose(m_hEvent);
        OsPlatUsbScanSetProvider(nullptr);
    }
    void OpenPipe() { ASSERT_EQ(OsPlatUsbScanOpen(kPipe, &m_pfile), OS_STS_SUCCESS); }
    // A zero limit turns the wait into a check of whether the event is set now.
    bool Signalled() { return OsPlatHandleWait(m_hEvent, 0) == OS_STS_SUCCESS; }

    OsPlatHandle *m_hEvent = nullptr;
    OsPlatUsbScanRequest *m_prequest = nullptr;
    OsPlatUsbScanFile *m_pfile = nullptr;
};

// The struct takes its fields as kind, error, delay and data, so the argument order here differs
// from the struct's.
OsPlatUsbScanFakeStep Step(uint32_t a_eosplatusbscanfake, uint32_t a_u32Error, std::vector<uint8_t> a_vu8Data = {},
                           uint32_t a_u32DelayMs = 0)
{
    return {a_eosplatusbscanfake, a_u32Error, a_u32DelayMs, std::move(a_vu8Data)};
}

// The lines as the transcript writes them for the name.
std::vector<std::string> Named(const char *a_szName, std::vector<std::string> a_vszLines)
{
    for (std::string &szLine : a_vszLines) {
        // The parentheses make " " + szLine a std::string first, since a_szName + " " alone would
        // add two character pointers.
        szLine = a_szName + (" " + szLine);
    }
    return a_vszLines;
}

} // namespace

// Each outcome as the submit, the event and the result show it.
TEST_F(UsbScanAsyncTest, ReadsEndAsScripted)
{
    // Each case is one step scripted under code 0, which serves reads and writes, and each read
    // consumes one step in order. A submit of 997 means pending, and 996 is the result of a
    // request still running.
    struct Case {
        const char *szCase;
        OsPlatUsbScanFakeStep step;
        uint32_t u32Submit;
        bool blEvent;
        uint32_t u32Result;
        uint32_t u32Count;
    } acase[] = {
        {"done now", Step(OS_PLATUSBSCANFAKE_NOW, 0, {1, 2, 3}), 0, true, 0, 3},
        {"done now, cut to the buffer", Step(OS_PLATUSBSCANFAKE_NOW, 0, {1, 2, 3, 4, 5, 6}), 0, true, 0, 4},
        {"failed now", Step(OS_PLATUSBSCANFAKE_NOW, 31), 31, true, 31, 0},
        {"refused", Step(OS_PLATUSBSCANFAKE_REFUSE, 1167), 1167, false, 1167, 0},
        {"pending", Step(OS_PLATUSBSCANFAKE_UNTILCANCEL, 0), 997, false, 996, 0},
    };
    for (const Case &c : acase) {
        OsPlatUsbScanFakeScript(kPipe, 0, c.step);
    }
    OpenPipe();
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szCase);
        uint8_t au8Buffer[4] = {};
        // No case expects 99, so a count the read never wrote shows up.
        uint32_t u32Count = 99;
        ASSERT_EQ(OsPlatUsbScanRead(m_pfile, m_prequest, au8Buffer, sizeof(au8Buffer), &u32Count), c.u32Submit);
        EXPECT_EQ(Signalled(), c.blEvent);
        uint32_t u32Result = 99;
        EXPECT_EQ(OsPlatUsbScanResult(m_prequest, &u32Result), c.u32Result);
        // Only successful cases check the count: the 4-byte buffer cuts the six scripted bytes to
        // 4, and both such cases begin with the byte 1.
        if (c.u32Result == 0) {
            EXPECT_EQ(u32Count, c.u32Count);
            EXPECT_EQ(u32Result, c.u32Count);
            EXPECT_EQ(au8Buffer[0], 1);
        }
    }
    // The last case left its read pending; cancelling it sets the event and turns the result into
    // 995 with no bytes.
    OsPlatUsbScanCancel(m_pfile, m_prequest);
    EXPECT_TRUE(Signalled());
    uint32_t u32Count = 99;
    EXPECT_EQ(OsPlatUsbScanResult(m_prequest, &u32Count), 995u);
    EXPECT_EQ(u32Count, 0u);
}

TEST_F(UsbScanAsyncTest, TranscriptHoldsRequestsCancelsAndMissteps)
{
    // The three code-0 steps are taken by the read, the 70-byte write and the 1-byte write; the
    // write refused as a second request takes none, and the last step serves the time-out control.
    OsPlatUsbScanFakeScript(kPipe, 0, Step(OS_PLATUSBSCANFAKE_UNTILCANCEL, 0));
    OsPlatUsbScanFakeScript(kPipe, 0, Step(OS_PLATUSBSCANFAKE_NOW, 0));
    OsPlatUsbScanFakeScript(kPipe, 0, Step(OS_PLATUSBSCANFAKE_REFUSE, 170));
    OsPlatUsbScanFakeScript(kPipe, OS_PLATUSBSCAN_SETTIMEOUT, Step(OS_PLATUSBSCANFAKE_UNTILCANCEL, 0));
    OpenPipe();
    uint8_t au8Buffer[70] = {};
    au8Buffer[0] = 0xab;
    // A null count pointer is accepted on submit.
    EXPECT_EQ(OsPlatUsbScanRead(m_pfile, m_prequest, au8Buffer, 8, nullptr), 997u);
    // A second submit on the record while its read is pending gets 87, is written to the
    // transcript as a violation, and is counted once.
    EXPECT_EQ(OsPlatUsbScanWrite(m_pfile, m_prequest, au8Buffer, 2, nullptr), 87u);
    OsPlatUsbScanCancel(m_pfile, m_prequest);
    // The first cancel ends the read with 995; the second finds nothing pending and is only noted.
    OsPlatUsbScanCancel(m_pfile, m_prequest);
    uint32_t u32Count = 0;
    // The transcript shows 128 hex digits, the first 64 of the 70 bytes, then "...": ab followed
    // by zeros.
    EXPECT_EQ(OsPlatUsbScanWrite(m_pfile, m_prequest, au8Buffer, sizeof(au8Buffer), &u32Count), 0u);
    EXPECT_EQ(u32Count, 70u);
    EXPECT_EQ(OsPlatUsbScanWrite(m_pfile, m_prequest, au8Buffer, 1, &u32Count), 170u);
    // The control's transcript line gives its code, its input bytes in hex and the output size,
    // and the fake keeps the time-outs to be read back at the end.
    const USBSCAN_TIMEOUT timeout = {30, 31, 0x01020304};
    EXPECT_EQ(OsPlatUsbScanControl(m_pfile, m_prequest, OS_PLATUSBSCAN_SETTIMEOUT, &timeout, sizeof(timeout), nullptr,
                                   0, nullptr),
              997u);
    // Close is the transcript's last line, and m_pfile is cleared so TearDown does not close it
    // again.
    OsPlatUsbScanClose(m_pfile);
    m_pfile = nullptr;
    std::vector<std::string> vszExpected = {
        "read 8",
        "VIOLATION second request with one pending",
        "cancel",
        "done 995 0",
        "cancel with nothing pending",
        "write 70 ab" + std::string(126, '0') + "...",
        "done 0 70",
        "write 1 ab",
        "refused 170",
        "control 8000202c 1e0000001f00000004030201 0",
        "cancel",
        "done 995 0",
        "close",
    };
    EXPECT_EQ(OsPlatUsbScanFakeTranscript(kPipe), Named("\\\\.\\usbscan1005\\1", vszExpected));
    USBSCAN_TIMEOUT timeoutSet{};
    // The pipe kept the time-outs it was given, but the device file never got any.
    ASSERT_TRUE(OsPlatUsbScanFakeTimeout(kPipe, &timeoutSet));
    EXPECT_EQ(timeoutSet.u32TimeoutEvent, 0x01020304u);
    EXPECT_FALSE(OsPlatUsbScanFakeTimeout(kDevice, &timeoutSet));
    EXPECT_EQ(OsPlatUsbScanFakeViolations(), 1u);
}

// A request pending until cancelled, cancelled from another thread while
// the owner waits on the event.
TEST_F(UsbScanAsyncTest, ACancelFromAnotherThreadEndsTheOwnersWait)
{
    OsPlatUsbScanFakeScript(kPipe, 0, Step(OS_PLATUSBSCANFAKE_UNTILCANCEL, 0));
    OpenPipe();
    uint8_t au8Buffer[8] = {};
    ASSERT_EQ(OsPlatUsbScanRead(m_pfile, m_prequest, au8Buffer, sizeof(au8Buffer), nullptr), 997u);
    // The cancel runs while the main thread waits up to 5000 on the event, so the event is set
    // from the other thread.
    std::thread threadCancel([this] { OsPlatUsbScanCancel(m_pfile, m_prequest); });
    EXPECT_EQ(OsPlatHandleWait(m_hEvent, 5000), OS_STS_SUCCESS);
    threadCancel.join();
    EXPECT_EQ(OsPlatUsbScanResult(m_prequest, nullptr), 995u);
}

// A later completion lands in the buffer from the fake's thread; a write
// counts its bytes; an unscripted control answers as the synchronous one.
TEST_F(UsbScanAsyncTest, LaterCompletionsSetTheEventAndFillTheBuffer)
{
    // The read's step has a delay of 1 and the read is expected to stay pending; the two write
    // steps have no delay.
    OsPlatUsbScanFakeScript(kPipe, 0, Step(OS_PLATUSBSCANFAKE_LATER, 0, {7, 8}, 1));
    OsPlatUsbScanFakeScript(kPipe, 0, Step(OS_PLATUSBSCANFAKE_LATER, 0, {}, 0));
    OsPlatUsbScanFakeScript(kPipe, 0, Step(OS_PLATUSBSCANFAKE_LATER, 1167, {}, 0));
    OpenPipe();
    uint8_t au8Buffer[4] = {};
    ASSERT_EQ(OsPlatUsbScanRead(m_pfile, m_prequest, au8Buffer, sizeof(au8Buffer), nullptr), 997u);
    ASSERT_EQ(OsPlatHandleWait(m_hEvent, 5000), OS_STS_SUCCESS);
    uint32_t u32Count = 0;
    EXPECT_EQ(OsPlatUsbScanResult(m_prequest, &u32Count), 0u);
    EXPECT_EQ(u32Count, 2u);
    // The fake's thread wrote 7 and 8 into the first two bytes of the 4-byte buffer.
    EXPECT_EQ(au8Buffer[1], 8);
    // With no delay the fake's thread may finish before the submit looks:
    // done at once and pending are both right, the result is the same.
    const uint8_t au8Data[3] = {1, 2, 3};
    for (uint32_t u32Expected : {0u, 1167u}) {
        uint32_t u32Submit = OsPlatUsbScanWrite(m_pfile, m_prequest, au8Data, sizeof(au8Data), nullptr);
        EXPECT_TRUE(u32Submit == 997 || u32Submit == u32Expected) << u32Submit;
        ASSERT_EQ(OsPlatHandleWait(m_hEvent, 5000), OS_STS_SUCCESS);
        EXPECT_EQ(OsPlatUsbScanResult(m_prequest, &u32Count), u32Expected);
        // A successful write reports its 3 bytes, while the failing one reports 0.
        EXPECT_EQ(u32Count, u32Expected == 0 ? 3u : 0u);
    }

    OsPlatUsbScanFile *pfileDevice = nullptr;
    ASSERT_EQ(OsPlatUsbScanOpen(kDevice, &pfileDevice), OS_STS_SUCCESS);
    const OsPlatUsbScanChannelAlign alignScripted = {8, 512, 512};
    OsPlatUsbScanFakeControl(kDevice, OS_PLATUSBSCAN_GETCHANNELALIGN, OS_STS_SUCCESS, &alignScripted,
                             sizeof(alignScripted));
    OsPlatUsbScanChannelAlign align{};
    EXPECT_EQ(OsPlatUsbScanControl(pfileDevice, m_prequest, OS_PLATUSBSCAN_GETCHANNELALIGN, nullptr, 0, &align,
                                   sizeof(align), &u32Count),
              0u);
    EXPECT_EQ(u32Count, sizeof(align));
    EXPECT_EQ(align.u32ReadDataAlignment, 512u);
    // An 8-byte output, smaller than the record, gets 122; the unscripted GETPIPECONFIGURATION
    // gets 50, which a later test pairs with OS_STS_NOTSUPPORTED.
    EXPECT_EQ(OsPlatUsbScanControl(pfileDevice, m_prequest, OS_PLATUSBSCAN_GETCHANNELALIGN, nullptr, 0, &align, 8,
                                   &u32Count),
              122u);
    EXPECT_EQ(OsPlatUsbScanControl(pfileDevice, m_prequest, OS_PLATUSBSCAN_GETPIPECONFIGURATION, nullptr, 0, &align,
                                   sizeof(align), &u32Count),
              50u);
    OsPlatUsbScanClose(pfileDevice);
}

// Closing the file or the record ends what is pending on it first, and a
// missing event is no fault.
TEST_F(UsbScanAsyncTest, ClosingEndsPendingRequests)
{
    OsPlatUsbScanFakeScript(kPipe, 0, Step(OS_PLATUSBSCANFAKE_UNTILCANCEL, 0));
    OpenPipe();
    OsPlatUsbScanRequest *prequestBare = nullptr;
    // A record is accepted with a null event.
    ASSERT_EQ(OsPlatUsbScanRequestCreate(nullptr, &prequestBare), OS_STS_SUCCESS);
    uint8_t au8Buffer[4] = {};
    ASSERT_EQ(OsPlatUsbScanRead(m_pfile, m_prequest, au8Buffer, sizeof(au8Buffer), nullptr), 997u);
    // Using two records gives two pending reads on one file without a second-request violation.
    ASSERT_EQ(OsPlatUsbScanRead(m_pfile, prequestBare, au8Buffer, sizeof(au8Buffer), nullptr), 997u);
    OsPlatUsbScanRequestClose(prequestBare);
    OsPlatUsbScanClose(m_pfile);
    m_pfile = nullptr;
    EXPECT_TRUE(Signalled());
    EXPECT_EQ(OsPlatUsbScanResult(m_prequest, nullptr), 995u);
    // After both closes the fake has no file open and has noted no violation.
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
    EXPECT_EQ(OsPlatUsbScanFakeViolations(), 0u);
    OsPlatUsbScanRequestClose(nullptr);
    // A null file or record gets 87, and a cancel on a null file simply returns.
    EXPECT_EQ(OsPlatUsbScanRead(nullptr, m_prequest, au8Buffer, 1, nullptr), 87u);
    EXPECT_EQ(OsPlatUsbScanResult(nullptr, nullptr), 87u);
    OsPlatUsbScanCancel(nullptr, m_prequest);
}

// Two pipes in use on two threads while a third cancels: a cancel racing
// the fake's own completion returns only once the request has ended, and
// then the buffer is the caller's again.
TEST_F(UsbScanAsyncTest, CancelsRacingCompletionsReturnOnlyOnceTheRequestEnded)
{
    constexpr const char *kPipeOther = "\\\\.\\Usbscan1005\\2";
    // Both steps complete later with no delay, so each round's completion races the cancel.
    OsPlatUsbScanFakeScript(kPipe, 0, Step(OS_PLATUSBSCANFAKE_LATER, 0, {5, 5, 5, 5}, 0));
    OsPlatUsbScanFakeScript(kPipeOther, 0, Step(OS_PLATUSBSCANFAKE_LATER, 0, {6}, 0));
    OpenPipe();
    auto run = [](const char *a_szName, uint8_t a_u8Byte) {
        OsPlatUsbScanFile *pfile = nullptr;
        OsPlatUsbScanRequest *prequest = nullptr;
        ASSERT_EQ(OsPlatUsbScanOpen(a_szName, &pfile), OS_STS_SUCCESS);
        ASSERT_EQ(OsPlatUsbScanRequestCreate(nullptr, &prequest), OS_STS_SUCCESS);
        // The buffer lives only for one round, so a write after the cancel returned would land
        // outside it or be missed by the check.
        for (int lRound = 0; lRound < 200; ++lRound) {
            uint8_t au8Buffer[4] = {};
            uint32_t u32Submit = OsPlatUsbScanRead(pfile, prequest, au8Buffer, sizeof(au8Buffer), nullptr);
            // With no delay the completion may already be in when the submit looks, which is why
            // both 0 and 997 are accepted.
            ASSERT_TRUE(u32Submit == 0 || u32Submit == 997) << u32Submit;
            std::thread threadCancel([pfile, prequest] { OsPlatUsbScanCancel(pfile, prequest); });
            threadCancel.join();
            uint32_t u32Count = 0;
            uint32_t u32Result = OsPlatUsbScanResult(prequest, &u32Count);
            ASSERT_TRUE(u32Result == 0 || u32Result == 995) << u32Result;
            // The byte is in the buffer exactly when the request completed; a cancelled request
            // leaves it zero.
            EXPECT_EQ(au8Buffer[0], u32Result == 0 ? a_u8Byte : 0);
        }
        OsPlatUsbScanRequestClose(prequest);
        OsPlatUsbScanClose(pfile);
    };
    // The other pipe runs on its own thread while this thread runs kPipe, and each round starts
    // its own cancelling thread.
    std::thread threadOther(run, kPipeOther, 6);
    run(kPipe, 5);
    threadOther.join();
    EXPECT_EQ(OsPlatUsbScanFakeViolations(), 0u);
}

// Control requests show the packet a device would get and the data sent,
// never the record's pointer; a record the driver refuses never reaches
// the fake.
TEST_F(UsbScanAsyncTest, ControlRequestsShowTheirSetupPacket)
{
    OsPlatUsbScanFakeScript(kDevice, OS_PLATUSBSCAN_SENDUSBREQUEST, Step(OS_PLATUSBSCANFAKE_NOW, 0, {9, 8, 7}));
    ASSERT_EQ(OsPlatUsbScanOpen(kDevice, &m_pfile), OS_STS_SUCCESS);
    uint8_t au8Data[4] = {0xde, 0xad, 0xbe, 0xef};
    IO_BLOCK_EX blockIn = {0x0102, 3, au8Data, 0x0304, 0x0c, 2, 1};
    IO_BLOCK_EX blockOut = {0, 2, au8Data, 0, 0x09, 1, 0};
    // blockLong differs from blockOut only in its second field, 5 instead of 2. It is refused with
    // 87 before the fake sees it, so it adds no transcript line.
    IO_BLOCK_EX blockLong = {0, 5, au8Data, 0, 0x09, 1, 0};
    uint32_t u32Count = 0;
    // This call fills au8Data with 9, 8, 7, so the next call sends 09 08, as its transcript line
    // shows.
    EXPECT_EQ(OsPlatUsbScanControl(m_pfile, m_prequest, OS_PLATUSBSCAN_SENDUSBREQUEST, &blockIn, sizeof(blockIn),
                                   au8Data, 3, &u32Count),
              0u);
    EXPECT_EQ(u32Count, 3u);
    EXPECT_EQ(au8Data[0], 9);
    EXPECT_EQ(OsPlatUsbScanControl(m_pfile, m_prequest, OS_PLATUSBSCAN_SENDUSBREQUEST, &blockOut, sizeof(blockOut),
                                   au8Data, 2, &u32Count),
              0u);
    EXPECT_EQ(OsPlatUsbScanControl(m_pfile, m_prequest, OS_PLATUSBSCAN_SENDUSBREQUEST, &blockLong, sizeof(blockLong),
                                   au8Data, sizeof(au8Data), &u32Count),
              87u);
    std::vector<std::string> vszExpected = {
        "control 80002024 c00c020104030300 3",
        "done 0 3",
        "control 80002024 2009000000000200 2 0908",
        "done 0 2",
    };
    EXPECT_EQ(OsPlatUsbScanFakeTranscript(kDevice), Named("\\\\.\\usbscan1005", vszExpected));
}

// Inputs are checked before the fake sees them, for either kind of
// control; the settings the driver takes without an answer succeed
// unscripted.
TEST_F(UsbScanAsyncTest, ControlsRefuseInputsTheirCodesDoNotTake)
{
    ASSERT_EQ(OsPlatUsbScanOpen(kDevice, &m_pfile), OS_STS_SUCCESS);
    const USBSCAN_TIMEOUT timeout = {1, 2, 3};
    // The cast gives 3, a pipe type outside the two the driver takes.
    const PIPE_TYPE apipetype[] = {READ_DATA_PIPE, WRITE_DATA_PIPE, static_cast<PIPE_TYPE>(3)};
    const OsPlatUsbScanDescriptorRequest request = {1, 0, 0};
    uint8_t au8Out[18] = {};
    struct Case {
        const char *szCase;
        uint32_t u32Code;
        const void *pvIn;
        uint32_t u32In;
        uint32_t u32Result;
    } acase[] = {
        {"time-outs", OS_PLATUSBSCAN_SETTIMEOUT, &timeout, sizeof(timeout), 0},
        {"time-outs cut", OS_PLATUSBSCAN_SETTIMEOUT, &timeout, 8, 87},
        {"read pipe reset", OS_PLATUSBSCAN_RESETPIPE, &apipetype[0], sizeof(PIPE_TYPE), 0},
        {"write pipe reset", OS_PLATUSBSCAN_RESETPIPE, &apipetype[1], sizeof(PIPE_TYPE), 0},
        {"no such pipe type", OS_PLATUSBSCAN_RESETPIPE, &apipetype[2], sizeof(PIPE_TYPE), 87},
        {"reset without input", OS_PLATUSBSCAN_RESETPIPE, nullptr, 0, 87},
        {"descriptor request cut", OS_PLATUSBSCAN_GETUSBDESCRIPTOR, &request, 2, 87},
        {"descriptor unscripted", OS_PLATUSBSCAN_GETUSBDESCRIPTOR, &request, sizeof(request), 50},
        {"no control record", OS_PLATUSBSCAN_SENDUSBREQUEST, &request, sizeof(request), 87},
    };
    // The four inputs that fit are the time-outs, both resets and the unscripted descriptor
    // request; at 3 lines each they make the 12 counted at the end.
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szCase);
        uint32_t u32Returned = 0;
        // Each input goes through both the record-based control and the synchronous IoControlIn,
        // which must agree. 0 pairs with OS_STS_SUCCESS, 87 with OS_STS_BADARG, and any other
        // result with OS_STS_NOTSUPPORTED.
        EXPECT_EQ(OsPlatUsbScanControl(m_pfile, m_prequest, c.u32Code, c.pvIn, c.u32In, au8Out, sizeof(au8Out),
                                       &u32Returned),
                  c.u32Result);
        EOSSTS eossts = OsPlatUsbScanIoControlIn(m_pfile, c.u32Code, c.pvIn, c.u32In, au8Out, sizeof(au8Out),
                                                 &u32Returned);
        EXPECT_EQ(eossts, c.u32Result == 0    ? OS_STS_SUCCESS
                          : c.u32Result == 87 ? OS_STS_BADARG
                                              : OS_STS_NOTSUPPORTED);
    }
    // The four inputs that fit reached the fake: a request and its end,
    // then a synchronous control, each.
    EXPECT_EQ(OsPlatUsbScanFakeTranscript(kDevice).size(), 4u * 3);
}

namespace {

// A back end that, as libusb does, reports a cancelled transfer later from
// a thread of its own, after a last write into the buffer.
struct LateBackEnd {
    // The request and buffer of the one transfer the back end holds; threadCallback must be joined
    // before the next cancel assigns it again.
    OsPlatUsbScanRequest *prequest = nullptr;
    uint8_t *pu8Buffer = nullptr;
    std::thread threadCallback;
};
// Every file LateOpen opens shares this single back end.
LateBackEnd s_late;

EOSSTS LateOpen(const char *, void **a_ppvHandle)
{
    *a_ppvHandle = &s_late;
    return OS_STS_SUCCESS;
}

EOSSTS LateIoControl(void *, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *)
{
    return OS_STS_NOTSUPPORTED;
}

void LateClose(void *) {}

void LateTerminate() {}

// Takes the transfer by remembering its request and output buffer and returning 0, which the
// test's read reports as 997, pending.
uint32_t LateSubmit(void *, const OsPlatUsbScanTransfer *a_ptransfer, OsPlatUsbScanRequest *a_prequest)
{
    s_late.prequest = a_prequest;
    s_late.pu8Buffer = static_cast<uint8_t *>(a_ptransfer->pvOut);
    return 0;
}

void LateCancel(void *, OsPlatUsbScanRequest *)
{
    // The callback comes 20 ms after the cancel, writes 0x55 into the buffer, and only then
    // completes the request so its result reads 995.
    s_late.threadCallback = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s_late.pu8Buffer[0] = 0x55;
        OsPlatUsbScanComplete(s_late.prequest, 0, 995);
    });
}

constexpr OsPlatUsbScanProvider kLateProvider = {LateOpen,      LateIoControl, LateClose,
                                                 LateTerminate, LateSubmit,    LateCancel};

} // namespace

// A cancel, and a close, return only once the back end called back: the
// buffer is no longer written when the caller gets it back.
TEST_F(UsbScanAsyncTest, CancelAndCloseWaitForALateCallback)
{
    // The late back end replaces the fake for this test, and TearDown's nullptr provider undoes
    // it.
    OsPlatUsbScanSetProvider(&kLateProvider);
    for (bool blClose : {false, true}) {
        SCOPED_TRACE(blClose ? "close" : "cancel");
        OsPlatUsbScanFile *pfile = nullptr;
        ASSERT_EQ(OsPlatUsbScanOpen("\\\\.\\Usbscan1", &pfile), OS_STS_SUCCESS);
        uint8_t au8Buffer[4] = {};
        ASSERT_EQ(OsPlatUsbScanRead(pfile, m_prequest, au8Buffer, sizeof(au8Buffer), nullptr), 997u);
        if (blClose) {
            OsPlatUsbScanClose(pfile);
        } else {
            OsPlatUsbScanCancel(pfile, m_prequest);
        }
        // Finding 0x55 already in the buffer shows the cancel or close waited for the callback,
        // which comes 20 ms later.
        EXPECT_EQ(au8Buffer[0], 0x55);
        EXPECT_EQ(OsPlatUsbScanResult(m_prequest, nullptr), 995u);
        // Joining is needed before the next round, since assigning a new thread to a joinable
        // std::thread ends the program.
        s_late.threadCallback.join();
        if (!blClose) {
            OsPlatUsbScanClose(pfile);
        }
    }
}
