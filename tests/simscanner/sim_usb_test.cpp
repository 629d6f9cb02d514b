/*
 * Loads the simulated USB library with dlopen, looks up its SimulationCallback hook and calls it
 * as a scanner session would. Each test first writes a scenario, then checks the hook's result
 * code, the count it returns, the data buffer it leaves behind and the transcript the library
 * writes. The main thread and worker threads share the one hook. A thread's request may stay
 * pending, and WaitForWaiting polls the transcript until that request is logged as waiting; only
 * then does the main thread cancel or close. Violations gathers the transcript lines starting with
 * "VIOLATION", which the library writes when a call departs from the contract.
 */
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim_testenv.h"

namespace {

using HookFn = int32_t (*)(int32_t, int32_t, void *, uint32_t, void *, uint32_t, uint32_t *, int32_t, void *, void *);
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Timeout for reads that wait until data comes or another thread cancels; the transcript records
// it as timeout=-1.
constexpr int32_t kNoLimit = -1;
// Default timeout of every call; the transcript shows it as timeout=120000.
constexpr int32_t kTimeout = 120000;
// Long enough never to run out in a passing test, short enough that a lost
// cancel fails it instead of hanging.
constexpr int32_t kLongWait = 30000;
// Read fills buffers with this byte, so bytes the hook did not write read back as "ee".
constexpr uint8_t kFiller = 0xEE;

// One hook call as seen by the caller: its return value, the count it wrote and a copy of the data
// buffer afterwards.
struct Reply {
    int32_t nResult;
    uint32_t u32Count;
    Bytes au8Data; // the data buffer after the call
};

// Elapsed milliseconds on the steady clock, used to check that a scripted delay or a timeout was
// actually waited out.
long long MsSince(Clock::time_point a_tStart)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_tStart).count();
}

class SimUsbTest : public SimTestEnv {
protected:
    SimUsbTest() : SimTestEnv("simusb.so") {}

    // Deleting the old transcript before the load makes Lines() and Violations() see only this
    // load's lines; DeparturesFromTheContractAreViolations relies on that when it opens once per
    // case.
    void Open(const std::string &a_szScenario = "")
    {
        Scenario(a_szScenario);
        unlink(Transcript().c_str());
        Load();
        m_pfnHook = reinterpret_cast<HookFn>(Symbol("SimulationCallback"));
        ASSERT_NE(m_pfnHook, nullptr);
    }

    // A call as the session's simulation route makes it: no buffer is passed
    // for an empty one.
    Reply Call(int32_t a_nOperation, Bytes a_au8Data, Bytes a_au8Command = {}, int32_t a_nTimeout = kTimeout,
               int32_t a_nCancel = 0) const
    {
        // A count the hook never writes stays 0xFFFFFFFF and fails any count check.
        uint32_t u32Returned = 0xFFFFFFFF;
        // The two trailing pointers stay null, which the transcript records as rec=0 thr=0;
        // passing non-null ones shows rec=1 thr=1.
        int32_t nResult = m_pfnHook(a_nOperation, a_nCancel, a_au8Command.empty() ? nullptr : a_au8Command.data(),
                                    static_cast<uint32_t>(a_au8Command.size()),
                                    a_au8Data.empty() ? nullptr : a_au8Data.data(),
                                    static_cast<uint32_t>(a_au8Data.size()), &u32Returned, a_nTimeout, nullptr, nullptr);
        // a_au8Data is a by-value copy, so the returned bytes are what the hook wrote into that
        // copy.
        return {nResult, u32Returned, a_au8Data};
    }

    Reply Read(int32_t a_nOperation, size_t a_sizetSize, int32_t a_nTimeout = kTimeout) const
    {
        return Call(a_nOperation, Bytes(a_sizetSize, kFiller), {}, a_nTimeout);
    }

    // Cancel flag 1 and no buffers; the hook answers 0 when it had a request to end and 1 for a
    // cancel with nothing pending.
    int32_t Cancel(int32_t a_nOperation) const { return Call(a_nOperation, {}, {}, kTimeout, 1).nResult; }

    // What a closing session sends: operation 12, the cancel flag, all else 0.
    int32_t CloseCancel() const { return m_pfnHook(12, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr); }

    // Bounded: a request that never starts to wait fails the test.
    bool WaitForWaiting(int32_t a_nOperation, size_t a_sizetCount) const
    {
        // A line ending in " op=N waiting" marks a request of operation N that began to wait; the
        // length check leaves out a line holding only that suffix.
        const std::string szEnd = " op=" + std::to_string(a_nOperation) + " waiting";
        // 10000 tries with 1 ms sleeps give at least 10 s before the test fails.
        for (int i = 0; i < 10000; ++i) {
            size_t sizetSeen = 0;
            for (const std::string &szLine : Lines()) {
                // Every waiting line of the operation counts, so a_sizetCount of 3 waits for its
                // third read to start waiting.
                sizetSeen += szLine.size() > szEnd.size() && szLine.ends_with(szEnd) ? 1 : 0;
            }
            if (sizetSeen >= a_sizetCount) {
                return true;
            }
            usleep(1000);
        }
        return false;
    }

    HookFn m_pfnHook = nullptr;
};

TEST_F(SimUsbTest, ReadsGiveTheScriptedAnswersWithinTheBuffer)
{
    Open("usb.1.read=0102030405\nusb.1.read#2=aa\nusb.4.read=00112233445566778899\nusb.3.read=c0ffee\n"
         "usb.6.read=5a\n");
    struct Case {
        int32_t nOperation;
        Bytes au8Command;
        size_t sizetSize;
        std::string szAnswer;
    };
    // Trace: op 1 gets "0102030405", then "aa" from #2, then the default again; op 4's 10 scripted
    // bytes are cut to its 4-byte buffer; unscripted op 44 returns count 0 and leaves the filler;
    // op 3's setup packet asks for 2 bytes (bytes 6 and 7, little-endian), so only "c0ff" lands in
    // its 4-byte buffer.
    const Case acases[] = {
        {1, {}, 8, "0102030405"},
        {1, {}, 8, "aa"},
        {1, {}, 8, "0102030405"},
        {4, {}, 4, "00112233"},
        {44, {}, 4, ""},
        {3, {0xC0, 1, 0, 0, 0, 0, 2, 0}, 4, "c0ff"},
        {6, {}, 2, "5a"},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.nOperation);
        Reply reply = Call(c.nOperation, Bytes(c.sizetSize, kFiller), c.au8Command);
        Bytes au8Want(c.sizetSize, kFiller);
        // Each pair of hex digits becomes one expected byte; the rest of au8Want keeps the filler.
        for (size_t i = 0; i < c.szAnswer.size() / 2; ++i) {
            au8Want[i] = static_cast<uint8_t>(std::stoul(c.szAnswer.substr(2 * i, 2), nullptr, 16));
        }
        EXPECT_EQ(reply.nResult, 0);
        EXPECT_EQ(reply.u32Count, c.szAnswer.size() / 2);
        EXPECT_EQ(Hex(reply.au8Data), Hex(au8Want));
    }
    EXPECT_TRUE(Violations().empty()) << AllLines();
}

TEST_F(SimUsbTest, WritesAndControlRequestsAreTranscribedWhole)
{
    // count#2=3 makes only the second op 2 write report 3 of its 4 bytes, and op 45 always reports
    // 0; the transcript's out= still shows every byte sent.
    Open("usb.2.count#2=3\nusb.45.count=0\n");
    EXPECT_EQ(Call(2, {1, 2, 3, 4}).u32Count, 4u);
    EXPECT_EQ(Call(2, {0xA, 0xB, 0xC, 0xD}).u32Count, 3u);
    // The transcript shows only the first 64 of the 70 bytes, followed by "...".
    EXPECT_EQ(Call(45, Pattern(70)).u32Count, 0u);
    // Command 0x40 with length 2 in its setup packet: count 2 and out=1122 although the buffer
    // holds 3 bytes.
    EXPECT_EQ(Call(3, {0x11, 0x22, 0x33}, {0x40, 9, 1, 0, 0, 0, 2, 0}).u32Count, 2u);
    uint8_t u8Data = 0xFF;
    uint32_t u32Returned = 0;
    int nRecord = 0;
    EXPECT_EQ(m_pfnHook(52, 0, nullptr, 0, &u8Data, 1, &u32Returned, kNoLimit, &nRecord, &nRecord), 0);
    // Unloading first puts the "unload" line into the transcript before it is read.
    Unload();
    EXPECT_EQ(AllLines(), "usb 1 0 load pid=" + std::to_string(getpid()) +
                              "\n"
                              "usb 1 1 op=2 cancel=0 cmd=0 data=4 timeout=120000 rec=0 thr=0 res=0 count=4 out=01020304\n"
                              "usb 1 2 op=2 cancel=0 cmd=0 data=4 timeout=120000 rec=0 thr=0 res=0 count=3 out=0a0b0c0d\n"
                              "usb 1 3 op=45 cancel=0 cmd=0 data=70 timeout=120000 rec=0 thr=0 res=0 count=0 out=" +
                              Hex(Pattern(64)) +
                              "...\n"
                              "usb 1 4 op=3 cancel=0 cmd=8 data=3 timeout=120000 rec=0 thr=0 res=0 count=2 "
                              "command=4009010000000200 out=1122\n"
                              "usb 1 5 op=52 cancel=0 cmd=0 data=1 timeout=-1 rec=1 thr=1 res=0 count=1 out=ff\n"
                              "usb 1 0 unload\n");
}

TEST_F(SimUsbTest, ScriptedResultsComeBackWithoutData)
{
    Open("usb.1.read=0102\nusb.1.result#1=1\nusb.1.result#2=5\nusb.1.result#3=7\nusb.1.result#4=8\n"
         "usb.2.result=7\n");
    struct Case {
        int32_t nOperation;
        int32_t nResult;
        uint32_t u32Count;
    };
    // result#1 to #4 answer the first four op 1 calls with those codes and no data ("eeee"); the
    // fifth falls back to the scripted read "0102" with count 2; op 2 always answers 7.
    const Case acases[] = {{1, 1, 0}, {1, 5, 0}, {1, 7, 0}, {1, 8, 0}, {1, 0, 2}, {2, 7, 0}};
    for (const Case &c : acases) {
        Reply reply = Read(c.nOperation, 2);
        EXPECT_EQ(reply.nResult, c.nResult);
        EXPECT_EQ(reply.u32Count, c.u32Count);
        EXPECT_EQ(Hex(reply.au8Data), c.nResult == 0 ? "0102" : "eeee");
    }
    EXPECT_TRUE(Violations().empty()) << AllLines();
}

TEST_F(SimUsbTest, PendingRequestEndsWithEightWhenAnotherThreadCancels)
{
    // Op 1 never answers and op 2 answers only after 600 s, so both reads end only through the
    // cancel, with 8 and count 0.
    Open("usb.1.result=pending\nusb.2.delay=600000\n");
    for (int32_t nOperation : {1, 2}) {
        SCOPED_TRACE(nOperation);
        Reply reply{};
        std::thread thread([&] { reply = Read(nOperation, 4, kLongWait); });
        // Cancelling before the request waits would be a cancel with nothing pending, which the
        // library reports as a violation.
        EXPECT_TRUE(WaitForWaiting(nOperation, 1));
        EXPECT_EQ(Cancel(nOperation), 0);
        thread.join();
        EXPECT_EQ(reply.nResult, 8);
        EXPECT_EQ(reply.u32Count, 0u);
    }
    EXPECT_TRUE(Violations().empty()) << AllLines();
}

TEST_F(SimUsbTest, WaitThatOutlastsTheTimeoutGivesFive)
{
    Open("usb.1.result=pending\nusb.4.delay=600000\nusb.5.read=01\nusb.5.delay=20\n");
    struct Case {
        int32_t nOperation;
        int32_t nTimeout;
        int32_t nResult;
        long long llAtLeastMs;
    };
    // Trace: pending op 1 with a 20 ms timeout gives 5 after at least 20 ms; op 4's 600 s delay
    // outlasts its 20 ms timeout and also gives 5; timeout 0 gives 5 without waiting; op 5's 20 ms
    // delay within a 60 s timeout gives 0 and count 1.
    const Case acases[] = {{1, 20, 5, 20}, {4, 20, 5, 20}, {1, 0, 5, 0}, {5, 60000, 0, 20}};
    for (const Case &c : acases) {
        SCOPED_TRACE(c.nOperation);
        Clock::time_point tStart = Clock::now();
        Reply reply = Read(c.nOperation, 1, c.nTimeout);
        EXPECT_GE(MsSince(tStart), c.llAtLeastMs);
        EXPECT_EQ(reply.nResult, c.nResult);
        EXPECT_EQ(reply.u32Count, c.nResult == 0 ? 1u : 0u);
    }
    EXPECT_TRUE(Violations().empty()) << AllLines();
}

// The interrupt thread's loop: read until a result other than 0.
TEST_F(SimUsbTest, InterruptEventsArriveAfterTheirDelays)
{
    // The first read returns "0a0b" after 30 ms and the second "0c" after 10 ms; the third has no
    // script and waits until the cancel, which ends it with 8.
    Open("usb.6.read#1=0a0b\nusb.6.delay#1=30\nusb.6.read#2=0c\nusb.6.delay#2=10\n");
    std::vector<std::string> aszEvents;
    long long llFirstMs = 0;
    int32_t nLast = 0;
    std::thread thread([&] {
        Clock::time_point tStart = Clock::now();
        // At most 10 reads, so an unexpected stream of data cannot keep the thread alive.
        for (int i = 0; i < 10 && nLast == 0; ++i) {
            Reply reply = Read(6, 8, kNoLimit);
            nLast = reply.nResult;
            // Set once, after the first read returns, and kept from then on.
            llFirstMs = aszEvents.empty() ? MsSince(tStart) : llFirstMs;
            if (nLast == 0) {
                // Only the u32Count bytes the read returned are kept, not the rest of the 8-byte
                // buffer.
                aszEvents.push_back(Hex(Bytes(reply.au8Data.begin(), reply.au8Data.begin() + reply.u32Count)));
            }
        }
    });
    // Each of the three reads logs a waiting line, so the third one shows that the unscripted read
    // is pending.
    EXPECT_TRUE(WaitForWaiting(6, 3));
    EXPECT_EQ(Cancel(6), 0);
    thread.join();
    EXPECT_EQ(aszEvents, (std::vector<std::string>{"0a0b", "0c"}));
    EXPECT_GE(llFirstMs, 30);
    EXPECT_EQ(nLast, 8);
    EXPECT_TRUE(Violations().empty()) << AllLines();
}

// Between two reads of the interrupt thread the device's cancel event stays
// set, so a cancel there ends the next read; once the thread stopped reading
// there is nothing to cancel.
TEST_F(SimUsbTest, CancelBetweenInterruptReadsEndsTheNextRead)
{
    // Trace: read 1 returns 0; cancel 2 with nothing pending returns 0 and is logged as latched;
    // read 3 ends with 8; cancel 4 then finds nothing and is the only violation.
    Open("usb.6.read=01\n");
    EXPECT_EQ(Read(6, 1).nResult, 0);
    EXPECT_EQ(Cancel(6), 0);
    EXPECT_EQ(Read(6, 1).nResult, 8);
    EXPECT_EQ(Cancel(6), 1);
    EXPECT_TRUE(HasLine("usb 1 2 op=6 cancel=1 cmd=0 data=0 timeout=120000 rec=0 thr=0 res=0 count=0 latched"))
        << AllLines();
    EXPECT_EQ(Violations(), (std::vector<std::string>{"VIOLATION usb 1 4 cancel of operation 6 with nothing pending"}));
}

TEST_F(SimUsbTest, CloseEndsEveryPendingRequestAndNothingMayFollow)
{
    Open("usb.1.result=pending\n");
    Reply replyEvent{};
    Reply replyRead{};
    std::thread threadEvent([&] { replyEvent = Read(6, 8, kNoLimit); });
    std::thread threadRead([&] { replyRead = Read(1, 4, kLongWait); });
    EXPECT_TRUE(WaitForWaiting(6, 1));
    EXPECT_TRUE(WaitForWaiting(1, 1));
    // Operation 12 with the cancel flag returns 0 and ends both pending reads with 8; the
    // transcript names the ended operations as ended=1,6.
    EXPECT_EQ(CloseCancel(), 0);
    threadEvent.join();
    threadRead.join();
    EXPECT_EQ(replyEvent.nResult, 8);
    EXPECT_EQ(replyRead.nResult, 8);
    EXPECT_TRUE(HasLine("usb 1 3 op=12 cancel=1 cmd=0 data=0 timeout=0 rec=0 thr=0 res=0 count=0 close ended=1,6"))
        << AllLines();
    // After the close's cancel, every call returns 7 and counts as a violation.
    EXPECT_EQ(Call(2, {1}).nResult, 7);
    EXPECT_EQ(Violations(), (std::vector<std::string>{"VIOLATION usb 1 4 call after the close's cancel (12, 1)"}));
}

TEST_F(SimUsbTest, DeparturesFromTheContractAreViolations)
{
    struct Case {
        std::function<int32_t()> fnCalls;
        int32_t nResult;
        std::string szViolation;
    };
    // Each case opens afresh and must produce exactly one violation, prefixed with its call
    // number; in the last case the close returns 0, so the sum is the 7 of the call that follows
    // it, which is call 2.
    const Case acases[] = {
        {[&] { return Cancel(1); }, 1, "1 cancel of operation 1 with nothing pending"},
        {[&] { return Call(9, {0}).nResult; }, 1, "1 operation 9 is no pipe's transfer"},
        {[&] { return Call(12, {0}).nResult; }, 1, "1 operation 12 is no pipe's transfer"},
        {[&] { return Call(1, {0}, {}, kTimeout, 2).nResult; }, 1, "1 cancel flag 2"},
        {[&] { return m_pfnHook(1, 0, nullptr, 0, nullptr, 4, nullptr, kTimeout, nullptr, nullptr); }, 1,
         "1 null data buffer of 4 bytes"},
        {[&] { return Call(3, {0, 0}, {0x80, 6, 0, 1}).nResult; }, 1,
         "1 control request with a 4-byte command, not an 8-byte setup packet"},
        {[&] { return Call(3, {0, 0}, {0xC0, 1, 0, 0, 0, 0, 4, 0}).nResult; }, 1,
         "1 control request for 4 bytes with a 2-byte data buffer"},
        {[&] { return Call(6, {}).nResult; }, 1, "1 interrupt read without a data buffer"},
        {[&] { return CloseCancel() + Call(1, {0}).nResult; }, 7, "2 call after the close's cancel (12, 1)"},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szViolation);
        Open();
        EXPECT_EQ(c.fnCalls(), c.nResult);
        EXPECT_EQ(Violations(), (std::vector<std::string>{"VIOLATION usb 1 " + c.szViolation}));
    }
}

TEST_F(SimUsbTest, SecondRequestOnAPendingPipeIsRefusedAndOtherPipesGoOn)
{
    // While op 44 waits in the thread, a second op 44 request is refused with 1 and count 0, and
    // op 46 still gets its scripted byte.
    Open("usb.44.result=pending\nusb.46.read=07\n");
    Reply reply{};
    std::thread thread([&] { reply = Read(44, 4, kLongWait); });
    EXPECT_TRUE(WaitForWaiting(44, 1));
    Reply replySecond = Read(44, 4, 50);
    EXPECT_EQ(replySecond.nResult, 1);
    EXPECT_EQ(replySecond.u32Count, 0u);
    EXPECT_EQ(Read(46, 1).u32Count, 1u);
    EXPECT_EQ(Cancel(44), 0);
    thread.join();
    EXPECT_EQ(reply.nResult, 8);
    EXPECT_EQ(Violations(),
              (std::vector<std::string>{"VIOLATION usb 1 2 second request on operation 44 (pipe 8) with one pending"}));
}

TEST_F(SimUsbTest, ScenarioKeysAreCheckedAtLoad)
{
    // The library checks these keys at load and reports six of them: usb.2.read, usb.1.count,
    // usb.9.result, result value 4, the delay "soon" and the odd-length hex "abc".
    // usb.6.result#2@1, usb.3.count and usb.03.read pass.
    Open("usb.2.read=01\nusb.1.count=1\nusb.9.result=0\nusb.1.result=4\nusb.1.delay=soon\nusb.1.read=abc\n"
         "usb.6.result#2@1=pending\nusb.3.count=2\nusb.03.read=01\n");
    EXPECT_EQ(Violations(), (std::vector<std::string>{
                                "VIOLATION usb 1 0 unknown scenario key 'usb.2.read'",
                                "VIOLATION usb 1 0 unknown scenario key 'usb.1.count'",
                                "VIOLATION usb 1 0 unknown scenario key 'usb.9.result'",
                                "VIOLATION usb 1 0 bad value for scenario key 'usb.1.result': '4'",
                                "VIOLATION usb 1 0 bad value for scenario key 'usb.1.delay': 'soon'",
                                "VIOLATION usb 1 0 bad value for scenario key 'usb.1.read': 'abc'",
                            }));
    // usb.03.read answers op 3's one-byte control read, so the leading zero in the key is
    // accepted.
    EXPECT_EQ(Hex(Call(3, {0}, {0xC0, 1, 0, 0, 0, 0, 1, 0}).au8Data), "01");
}

TEST_F(SimUsbTest, UnloadsOnDlcloseAndCountsItsLoads)
{
    Open();
    EXPECT_EQ(Read(1, 1).nResult, 0);
    Unload();
    EXPECT_FALSE(StillLoaded());
    // Load() does not delete the transcript, so the second load's line follows the unload line and
    // carries load count 2.
    EXPECT_EQ(Lines().back(), "usb 1 0 unload");
    Load();
    EXPECT_EQ(Lines().back(), "usb 2 0 load pid=" + std::to_string(getpid()));
}

TEST_F(SimUsbTest, ThreadsOnSeveralPipesKeepTheirOwnRequests)
{
    // Expected counts: op 1's one scripted byte, op 2's write of all 4 bytes, op 44's two scripted
    // bytes and op 45's write of all 4 bytes.
    Open("usb.1.read=01\nusb.44.read=0203\n");
    const int32_t anOperations[] = {1, 2, 44, 45};
    const uint32_t au32Counts[] = {1, 4, 2, 4};
    constexpr int kCalls = 200;
    int anGood[4] = {};
    std::vector<std::thread> athreads;
    for (size_t i = 0; i < 4; ++i) {
        athreads.emplace_back([&, i] {
            for (int k = 0; k < kCalls; ++k) {
                Reply reply = Read(anOperations[i], 4);
                anGood[i] += reply.nResult == 0 && reply.u32Count == au32Counts[i] ? 1 : 0;
            }
        });
    }
    for (std::thread &thread : athreads) {
        thread.join();
    }
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(anGood[i], kCalls) << anOperations[i];
    }
    // One load line plus one line per call: 1 + 4 × 200 = 801.
    EXPECT_EQ(Lines().size(), 1u + 4 * kCalls);
    EXPECT_TRUE(Violations().empty());
}

} // namespace
