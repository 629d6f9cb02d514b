/*
 * Exercises COsUsbImpl::LocalDeviceIoControl, UsbResetAll and OsUsbSetConnection against a
 * scripted fake device-file layer. Each test queues per-pipe responses with Script and drives a
 * read, write or control request through Read or LocalDeviceIoControl. It then checks the status,
 * the returned count, the caller's buffer, the fake's per-pipe transcript and the log. The fixture
 * installs TransferRecordWait as the session wait, so retry sleeps are recorded instead of slept.
 * Helper threads play remote requesters, cancels and thread stops, and file-scope globals carry
 * what callbacks and hooks saw back to the assertions.
 */
#include "usb/session/os_cosusbtransfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "handle.h"
#include "namedobject.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemshared.h"
#include "os_costhread.h"
#include "os_testenv.h"
#include "os_testusbsession.h"
#include "perfcounter.h"
#include "usb/devicelist/os_cosusbopen.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbconnection.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// The session wait's recorder: every sleep of a transfer, in order; the
// cancel it is told to give on the nth sleep ends the retries.
std::vector<int32_t> s_alSlept;
// One-based index of the sleep on which TransferRecordWait sets the wake handle; 0 means it never
// does.
size_t s_sizetCancelAt = 0;

// Records the requested milliseconds instead of sleeping. Once the recorded count reaches a
// nonzero s_sizetCancelAt and a wake handle was given, it sets that handle and returns false. With
// s_sizetCancelAt = 3, the read in NotReadyRetriesEndOnCancelOrClose records three 3000 ms sleeps
// and then answers OS_STS_CANCELLED.
bool TransferRecordWait(int32_t a_lMilliseconds, OsPlatHandle *a_hWake, COsThread *)
{
    s_alSlept.push_back(a_lMilliseconds);
    if (s_sizetCancelAt != 0 && s_alSlept.size() >= s_sizetCancelAt && a_hWake != nullptr) {
        OsPlatHandleSetEvent(a_hWake);
        return false;
    }
    return true;
}

// Fill byte for buffers that must stay untouched, so any late write by a cancelled or timed-out
// request shows up as a changed byte.
constexpr uint8_t kGuard = 0xA5;

class UsbTransferTest : public OsTestStartedEnv {
protected:
    // The globals outlive each test, so the recorder and cancel point are reset here. The wait is
    // installed before the session is built, and a null Pod stops the test at once.
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        s_alSlept.clear();
        s_sizetCancelAt = 0;
        OsUsbSetWait(TransferRecordWait);
        m_psession = std::make_unique<OsTestUsbSession>();
        ASSERT_NE(nullptr, m_psession->Pod());
    }
    // The session is released first, while the wait hook is still installed. Then the wait and
    // boot-clock hooks are cleared with null, so a later test does not inherit SleepingClock.
    void TearDown() override
    {
        m_psession.reset();
        OsUsbSetWait(nullptr);
        OsPlatBootClockSetHook(nullptr);
        OsTestStartedEnv::TearDown();
    }

    COsUsbImpl *Impl() const { return m_psession->Impl(); }
    OsUsbInfo *Info() const { return m_psession->Info(); }

    // The request a pipe's script answers: the control pipe's USB requests,
    // the interrupt pipe's event waits, else reads and writes.
    static uint32_t ScriptedCode(int32_t a_lPipe)
    {
        // The fake files scripts under a pipe file and a request code; code 0 covers plain reads
        // and writes on the other pipes.
        if (a_lPipe == OS_USBPIPE_CONTROL) {
            return OS_PLATUSBSCAN_SENDUSBREQUEST;
        }
        return a_lPipe == OS_USBPIPE_INTERRUPT ? OS_PLATUSBSCAN_WAITONDEVICEEVENT : 0;
    }

    // Queues one response on a pipe's fake file: its kind (now, later, refuse or until cancel), a
    // Windows error, a delay in milliseconds and the bytes to return. In these tests each new
    // request on the pipe takes the next queued response.
    static void Script(int32_t a_lPipe, uint32_t a_u32Kind, uint32_t a_u32Error = 0, uint32_t a_u32DelayMs = 0,
                       const std::string &a_szData = "")
    {
        OsPlatUsbScanFakeScript(OsTestUsbSession::PipeFile(a_lPipe).c_str(), ScriptedCode(a_lPipe),
                                {a_u32Kind, a_u32Error, a_u32DelayMs, {a_szData.begin(), a_szData.end()}});
    }

    // The fake's log lines for one pipe's file; tests match them by suffix with Has.
    static std::vector<std::string> Transcript(int32_t a_lPipe)
    {
        return OsPlatUsbScanFakeTranscript(OsTestUsbSession::PipeFile(a_lPipe).c_str());
    }

    // True when any line ends with a_szEnd. The size check comes first so compare is never given a
    // start past the end. An empty list matches nothing.
    static bool Has(const std::vector<std::string> &a_vsz, const std::string &a_szEnd)
    {
        for (const std::string &sz : a_vsz) {
            if (sz.size() >= a_szEnd.size() && sz.compare(sz.size() - a_szEnd.size(), a_szEnd.size(), a_szEnd) == 0) {
                return true;
            }
        }
        return false;
    }

    // A read with request code 0 and no input; the final true flag marks the transfer as inbound.
    // The 2000 ms default bounds tests that expect an answer, and -1 gives an unlimited wait that
    // tests end with a cancel, a stop or a scripted answer.
    EOSSTS Read(int32_t a_lPipe, void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Returned, int32_t a_lTimeout = 2000,
                OsUsbCallback *a_posusbcallback = nullptr)
    {
        return Impl()->LocalDeviceIoControl(a_lPipe, 0, nullptr, 0, a_pvOut, a_u32Out, a_pu32Returned, a_lTimeout,
                                            a_posusbcallback, nullptr, nullptr, true);
    }

    // The session's current connection state, compared against OS_USBCONNECTION_ADDED or
    // OS_USBCONNECTION_REMOVED.
    int32_t Connection() const { return OsUsbInfoConnection(Info()); }

    // A fresh session; the old one is closed first, since a new one resets
    // the fake.
    void Renew()
    {
        m_psession.reset();
        m_psession = std::make_unique<OsTestUsbSession>();
    }

    std::unique_ptr<OsTestUsbSession> m_psession;
};

// Filled by CountCompletion: how many completions ran, plus the count and user pointer of the last
// one. SetUp never resets them, so ASimulatedSessionGoesToTheHook clears s_lCompletions itself
// before each case.
std::atomic<int> s_lCompletions{0};
uint32_t s_u32LastCount = 0;
void *s_pvLastUser = nullptr;

// Completion callback that keeps what it was given. It reads sizetReturned from the interrupt part
// of the record: 6 after the six-byte read in the first test, and 0 after the write made without a
// caller record.
EOSSTS CountCompletion(OsUsbCallback *a_posusbcallback)
{
    s_lCompletions++;
    s_u32LastCount = a_posusbcallback->osusbinterrupt.sizetReturned;
    s_pvLastUser = a_posusbcallback->pvUser;
    return OS_STS_SUCCESS;
}

// Throws from inside the completion, so the test can check that LocalDeviceIoControl catches it
// and answers OS_STS_DISCONNECTED.
EOSSTS ThrowingCompletion(OsUsbCallback *)
{
    throw std::runtime_error("client fault");
}

} // namespace

TEST_F(UsbTransferTest, ReadsWritesAndControlsCompleteWithTheirCounts)
{
    // Both bulk pipes are opened before use. The completion callback registered next takes &lUser
    // as its user pointer, which must come back unchanged in s_pvLastUser.
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKIN));
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKOUT));
    int lUser = 0;
    ASSERT_EQ(OS_STS_SUCCESS, m_psession->Usb()->RegisterCallback(0, OS_USBCALLBACK_IOCOMPLETE,
                                                                  static_cast<PFNOSUSBCALLBACK>(CountCompletion),
                                                                  &lUser));
    // The read is answered 5 ms after the submit with six bytes, so the call has to wait for the
    // later completion and take its count.
    Script(OS_USBPIPE_BULKIN, OS_PLATUSBSCANFAKE_LATER, 0, 5, "abcdef");
    char achIn[64] = {};
    // Preset to 99 so a count that was never written would show.
    uint32_t u32Count = 99;
    OsUsbCallback osusbcallback{};
    EXPECT_EQ(OS_STS_SUCCESS, Read(OS_USBPIPE_BULKIN, achIn, sizeof(achIn), &u32Count, 2000, &osusbcallback));
    EXPECT_EQ(6u, u32Count);
    EXPECT_EQ("abcdef", std::string(achIn));
    EXPECT_EQ(6u, s_u32LastCount);
    EXPECT_EQ(&lUser, s_pvLastUser);
    // The caller's record is stamped with the pipe the completion came from.
    EXPECT_EQ(OS_USBPIPE_BULKIN, osusbcallback.eosusbpipe);

    char achOut[] = "hello";
    // A write passes its bytes in the output buffer with the direction flag false, and the count
    // comes back as the 5 bytes written.
    EXPECT_EQ(OS_STS_SUCCESS, Impl()->LocalDeviceIoControl(OS_USBPIPE_BULKOUT, 0, nullptr, 0, achOut, 5, &u32Count,
                                                           2000, nullptr, nullptr, nullptr, false));
    EXPECT_EQ(5u, u32Count);
    EXPECT_TRUE(Has(Transcript(OS_USBPIPE_BULKOUT), "write 5 68656c6c6f"));
    // Without the caller's record the callback's count stays 0.
    EXPECT_EQ(0u, s_u32LastCount);

    // A control read takes the completion's count, though it completed later.
    Script(OS_USBPIPE_CONTROL, OS_PLATUSBSCANFAKE_LATER, 0, 5, "wxyz");
    // Bytes 6 and 7 form the request's length, as SetupPacketsBuildTheDriversRecord checks, and
    // here they give 4. The 16-byte answer buffer is larger, so the count of 4 comes from the
    // completion, not from the buffer size.
    const uint8_t au8Setup[8] = {0xC1, 0x05, 0x34, 0x12, 0x78, 0x56, 0x04, 0x00};
    uint8_t au8Answer[16] = {};
    EXPECT_EQ(OS_STS_SUCCESS,
              Impl()->LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_PLATUSBSCAN_SENDUSBREQUEST,
                                           const_cast<uint8_t *>(au8Setup), 8, au8Answer, sizeof(au8Answer),
                                           &u32Count, 2000, nullptr, nullptr, nullptr, true));
    EXPECT_EQ(4u, u32Count);
    EXPECT_EQ(0, memcmp(au8Answer, "wxyz", 4));
    // The driver's record carries the setup packet whole (the fake rebuilds
    // it from the record); the output is wLength.
    std::vector<std::string> vszControl = Transcript(OS_USBPIPE_CONTROL);
    ASSERT_FALSE(vszControl.empty());
    std::string szLine = vszControl.front();
    // The transcript line is matched in lower case, so the prefix built from kDevice is
    // lower-cased first; the request code in it is taken as it stands.
    std::string szPrefix = std::string(OsTestUsbSession::kDevice) + " control 80002024 ";
    for (char &ch : szPrefix) {
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    // find must return 0: the line has to begin with the prefix, not merely contain it.
    ASSERT_EQ(0u, szLine.find(szPrefix));
    std::string szHex = szLine.substr(szPrefix.size());
    // The rest is the setup packet as the fake rebuilds it from the driver's record, then the
    // output length.
    EXPECT_EQ("c005341278560400 4", szHex);
    // No request broke the fake's rules at any point in the test.
    EXPECT_EQ(0u, OsPlatUsbScanFakeViolations());
}

TEST_F(UsbTransferTest, SetupPacketsBuildTheDriversRecord)
{
    struct Case {
        uint8_t u8Type;
        uint8_t u8RequestType;
        uint8_t u8In;
    };
    // Each case pairs a first setup byte with the bmRequestType and direction the record must
    // carry. The other seven bytes stay fixed, so the word fields are checked the same way in
    // every case.
    const Case acase[] = {{0x80, 0, 1}, {0x21, 1, 0}, {0xC1, 2, 1}, {0x40, 2, 0}};
    for (const Case &c : acase) {
        // Bytes 2 to 7 are read as little-endian pairs (0x01, 0x02 gives 0x0201), and byte 1
        // becomes bRequest.
        const uint8_t au8Setup[8] = {c.u8Type, 9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
        uint8_t u8Data = 0;
        IO_BLOCK_EX ioblockex = OsUsbIoBlockFromSetup(au8Setup, &u8Data);
        EXPECT_EQ(0x0201u, ioblockex.uOffset);
        EXPECT_EQ(0x0403u, ioblockex.uIndex);
        EXPECT_EQ(0x0605u, ioblockex.uLength);
        EXPECT_EQ(9, ioblockex.bRequest);
        // The record points at the caller's data byte instead of holding a copy.
        EXPECT_EQ(&u8Data, ioblockex.pbyData);
        EXPECT_EQ(c.u8RequestType, ioblockex.bmRequestType) << int(c.u8Type);
        EXPECT_EQ(c.u8In, ioblockex.fTransferDirectionIn) << int(c.u8Type);
    }
}

TEST_F(UsbTransferTest, ACancelEndsTheRequestBeforeTheCallReturns)
{
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKIN));
    // The pipe's cancel event, set from another thread to end the pending read.
    OsPlatHandle *hCancel = Info()->ahCancel[OS_USBPIPE_BULKIN];
    // Pending until cancelled, then one that would complete after the cancel:
    // the fake drops a cancelled request, so the transcript shows that its
    // data can never arrive.
    Script(OS_USBPIPE_BULKIN, OS_PLATUSBSCANFAKE_UNTILCANCEL);
    Script(OS_USBPIPE_BULKIN, OS_PLATUSBSCANFAKE_LATER, 0, 5000, std::string(32, 'x'));
    // Two turns. The first ends the request that pends until cancel. The second ends the one due
    // to deliver 32 bytes after 5 s, before it can.
    for (int lTurn = 0; lTurn < 2; ++lTurn) {
        std::vector<uint8_t> vu8Buffer(32, kGuard);
        // The cancel comes 20 ms in, while the unlimited read is waiting.
        std::thread threadCancel([hCancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            OsPlatHandleSetEvent(hCancel);
        });
        uint32_t u32Count = 0;
        EXPECT_EQ(OS_STS_CANCELLED, Read(OS_USBPIPE_BULKIN, vu8Buffer.data(), 32, &u32Count, -1));
        threadCancel.join();
        // Waits past the cancel, so any late delivery into the buffer would land before the guard
        // check.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(std::vector<uint8_t>(32, kGuard), vu8Buffer) << lTurn;
        // A 0 ms wait that times out means the event was reset: the cancel was consumed and is not
        // left set for the next request.
        EXPECT_EQ(OS_STS_TIMEOUT, OsPlatHandleWait(hCancel, 0)) << "the cancel is answered";
    }
    std::vector<std::string> vsz = Transcript(OS_USBPIPE_BULKIN);
    // Each turn leaves exactly one completion line with error 995 and count 0, and no line shows
    // the 32 bytes arriving.
    EXPECT_EQ(2, std::count_if(vsz.begin(), vsz.end(), [](const std::string &a_sz) {
                  return a_sz.ends_with(" done 995 0");
              }));
    EXPECT_FALSE(Has(vsz, " done 0 32"));
    EXPECT_TRUE(OsTestLogContains("usb>>> Cancel received...pipe:OS_USBPIPE_BULKIN"));
    // A time-out ends the request the same way.
    uint8_t u8 = kGuard;
    // A 20 ms time-out with a null count pointer. After 50 ms the guard byte must still be intact,
    // so the aborted read wrote nothing once the call returned.
    EXPECT_EQ(OS_STS_TIMEOUT, Read(OS_USBPIPE_BULKIN, &u8, 1, nullptr, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(kGuard, u8);
    EXPECT_TRUE(OsTestLogContains("usb>>> LocalDeviceIoControl: cancelio on pipe 1..."));
    // Neither the cancels nor the time-out changed the connection.
    EXPECT_EQ(OS_USBCONNECTION_ADDED, Connection());
    EXPECT_EQ(0u, OsPlatUsbScanFakeViolations());
}

// Another process's pause, played by a thread with its own handles: it takes
// the pipe's mutex, sets the pause event, waits for the owner to answer, then
// resumes (releases) or ends holding the mutex.
TEST_F(UsbTransferTest, APauseHoldsTheRequestUntilTheRequesterLetsGo)
{
    struct Case {
        bool blDie;
        const char *szLine;
    };
    // Both cases must log the auto-resume; only the number in the line differs, depending on
    // whether the requester released the mutex or ended still holding it.
    const Case acase[] = {
        {false, "rc>>> remote died during pause, auto-resuming...1 pipe:OS_USBPIPE_BULKIN"},
        {true, "rc>>> remote died during pause, auto-resuming...129 pipe:OS_USBPIPE_BULKIN"},
    };
    // Opened with OS_USBPIPEFLAGS_PAUSE, the flag under which a read answers a requester's pause.
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKIN, OS_USBPIPEFLAGS_PAUSE));
    for (const Case &c : acase) {
        // The first response pends until cancelled and the second answers at once with "after".
        // The pause must end the pending read, and the resumed read takes the second response.
        Script(OS_USBPIPE_BULKIN, OS_PLATUSBSCANFAKE_UNTILCANCEL);
        Script(OS_USBPIPE_BULKIN, OS_PLATUSBSCANFAKE_NOW, 0, 0, "after");
        std::atomic<bool> blAnswered{false};
        std::thread threadRequester([&blAnswered, &c] {
            OsPlatHandle *hMutex = nullptr;
            OsPlatHandle *hPause = nullptr;
            // Session 1's named objects, opened on the thread's own handles, as another process
            // would open them.
            OsPlatHandleOpenNamed(OS_PLATNAMED_MUTEX, OsTestUsbSession::ObjectName(1, "mutex").c_str(), &hMutex);
            OsPlatHandleOpenNamed(OS_PLATNAMED_EVENT, OsTestUsbSession::ObjectName(1, "pause_event").c_str(), &hPause);
            // Takes the mutex, then sets the event. The loop polls up to 200 times at 5 ms for the
            // owner to reset the event as its answer.
            OsPlatHandleWait(hMutex, 1000);
            OsPlatHandleSetEvent(hPause);
            for (int l = 0; l < 200 && OsPlatHandleWait(hPause, 0) == OS_STS_SUCCESS; ++l) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // A 0 ms wait that times out means the owner reset the event; the flag carries this to
            // the main thread.
            blAnswered = OsPlatHandleWait(hPause, 0) == OS_STS_TIMEOUT;
            // Holds the pause for 30 ms before letting go, so the read is still waiting when it
            // ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // In the dying case the mutex is never released, and the handles are closed while it
            // is still held; the read must still resume.
            if (!c.blDie) {
                OsPlatHandleReleaseMutex(hMutex);
            }
            OsPlatHandleClose(hPause);
            OsPlatHandleClose(hMutex);
        });
        char achIn[16] = {};
        uint32_t u32Count = 0;
        // An unlimited read that returns only after the pause ends. Success with "after" shows it
        // resumed onto the second response.
        EXPECT_EQ(OS_STS_SUCCESS, Read(OS_USBPIPE_BULKIN, achIn, sizeof(achIn), &u32Count, -1));
        threadRequester.join();
        EXPECT_TRUE(blAnswered);
        EXPECT_EQ("after", std::string(achIn, u32Count));
        EXPECT_TRUE(OsTestLogContains("rc>>> Pause received...pipe:OS_USBPIPE_BULKIN"));
        EXPECT_TRUE(OsTestLogContains(c.szLine)) << c.szLine;
        // A fresh session for each case, reopened with the pause flag, so the loop and the part
        // below both start from the same state.
        Renew();
        ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKIN, OS_USBPIPEFLAGS_PAUSE));
    }
    // The pipe's own cancel ends a pause too.
    Script(OS_USBPIPE_BULKIN, OS_PLATUSBSCANFAKE_UNTILCANCEL);
    OsPlatHandle *hMutex = nullptr;
    OsPlatHandle *hPause = nullptr;
    OsPlatHandle *hCancel = Info()->ahCancel[OS_USBPIPE_BULKIN];
    // This requester sets the pipe's cancel event while it still holds the mutex and releases it
    // 50 ms later. The read must answer CANCELLED instead of resuming.
    std::thread threadRequester([&hMutex, &hPause, hCancel] {
        OsPlatHandleOpenNamed(OS_PLATNAMED_MUTEX, OsTestUsbSession::ObjectName(1, "mutex").c_str(), &hMutex);
        OsPlatHandleOpenNamed(OS_PLATNAMED_EVENT, OsTestUsbSession::ObjectName(1, "pause_event").c_str(), &hPause);
        OsPlatHandleWait(hMutex, 1000);
        OsPlatHandleSetEvent(hPause);
        for (int l = 0; l < 200 && OsPlatHandleWait(hPause, 0) == OS_STS_SUCCESS; ++l) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        OsPlatHandleSetEvent(hCancel);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        OsPlatHandleReleaseMutex(hMutex);
    });
    uint8_t u8 = 0;
    EXPECT_EQ(OS_STS_CANCELLED, Read(OS_USBPIPE_BULKIN, &u8, 1, nullptr, -1));
    threadRequester.join();
    // The handles are closed only after join, since the thread filled them through references.
    OsPlatHandleClose(hPause);
    OsPlatHandleClose(hMutex);
    EXPECT_TRUE(OsTestLogContains("rc>>> canceled during pause...0 pipe:OS_USBPIPE_BULKIN"));
    EXPECT_EQ(0u, OsPlatUsbScanFakeViolations());
}

TEST_F(UsbTransferTest, AlternateDataIsTakenInPlaceOfTheRead)
{
    // The alternate block is a shared-memory file under the configured common root, so the
    // directory is created first; mkdir -p also succeeds when it already exists.
    std::string szRoot = OsCfgText(OS_CFGTAG_ROOTCOMMONDIRECTORY);
    ASSERT_FALSE(szRoot.empty());
    ASSERT_EQ(0, system(("mkdir -p '" + szRoot + "'").c_str()));
    // The read finds its block by this name, which carries the test serial and the pipe.
    std::string szPath = szRoot + "/zvs_04f9_60a1_" + OsTestUsbSession::Serial() + "_bulkin_alternate.shm";
    struct Case {
        uint32_t u32Claimed; // the data size the block says it holds
        uint32_t u32Out;
        EOSSTS eossts;
        std::string szRead; // what the call reads
        const char *szLine;
    };
    // Three outcomes. The whole block is read; the block is cut to the caller's 4 bytes with a
    // loss logged; or the block's claimed size is refused and the device read runs instead.
    const Case acase[] = {
        {10, 64, OS_STS_SUCCESS, "0123456789", "rc>>> Alternate complete...pipe:OS_USBPIPE_BULKIN"},
        {10, 4, OS_STS_SUCCESS, "0123", "usb>>> we're losing data...sorry...10 4 pipe:OS_USBPIPE_BULKIN"},
        // A block that claims more than it holds is refused; the read
        // then runs again.
        {5000, 64, OS_STS_SUCCESS, "device", "usb>>> alternate data runs past its block...5000 281 pipe:"},
    };
    for (const Case &c : acase) {
        Renew();
        ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKIN, OS_USBPIPEFLAGS_ALTERNATE));
        Script(OS_USBPIPE_BULKIN, OS_PLATUSBSCANFAKE_UNTILCANCEL);
        Script(OS_USBPIPE_BULKIN, OS_PLATUSBSCANFAKE_NOW, 0, 0, "device");
        // 281 bytes in all: 271 bytes of header room plus the 10 data bytes. The third case's log
        // line names both the claimed 5000 and this 281.
        const uint64_t u64Block = 10 + 271;
        auto *pu8Block = static_cast<uint8_t *>(OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, szPath.c_str(), u64Block,
                                                                 0, u64Block, OS_SHAREDLOCK_NONE, 0, __FILE__,
                                                                 __LINE__));
        ASSERT_NE(nullptr, pu8Block);
        int32_t lVid = OsTestUsbSession::kVid;
        // Vendor id at offset 0, and the serial with its terminator at offset 8; a taken block
        // copies both into the caller's record.
        memcpy(pu8Block, &lVid, 4);
        memcpy(pu8Block + 8, OsTestUsbSession::Serial(), strlen(OsTestUsbSession::Serial()) + 1);
        // The claimed data size goes at 264 and the data at 268; a claim of 5000 runs far past the
        // 281-byte block.
        memcpy(pu8Block + 264, &c.u32Claimed, 4);
        memcpy(pu8Block + 268, "0123456789", 10);
        OsPlatHandle *hAlternate = nullptr;
        // Session 1's alternate event, set by another thread 20 ms in to offer the block.
        ASSERT_EQ(OS_STS_SUCCESS,
                  OsPlatHandleOpenNamed(OS_PLATNAMED_EVENT,
                                        OsTestUsbSession::ObjectName(1, "alternate_event").c_str(), &hAlternate));
        std::thread threadRequester([hAlternate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            OsPlatHandleSetEvent(hAlternate);
        });
        std::vector<char> vchIn(64, 0);
        uint32_t u32Count = 0;
        OsUsbCallback osusbcallback{};
        // The unlimited read pends on the first response until the event comes. u32Out is the
        // buffer size the code sees, 4 in the second case.
        EXPECT_EQ(c.eossts, Read(OS_USBPIPE_BULKIN, vchIn.data(), c.u32Out, &u32Count, -1, &osusbcallback));
        threadRequester.join();
        EXPECT_EQ(c.szRead, std::string(vchIn.data(), u32Count));
        // The sender's identity comes with its data.
        bool blTaken = c.szRead != "device";
        EXPECT_EQ(blTaken ? OsTestUsbSession::kVid : 0, osusbcallback.lVid);
        EXPECT_EQ(blTaken ? OsTestUsbSession::Serial() : "", std::string(osusbcallback.szSerialNumber));
        EXPECT_EQ(OS_STS_TIMEOUT, OsPlatHandleWait(hAlternate, 0)) << "the owner answers by resetting";
        EXPECT_TRUE(OsTestLogContains(c.szLine)) << c.szLine;
        // The waiting read was ended before the data was taken.
        std::vector<std::string> vsz = Transcript(OS_USBPIPE_BULKIN);
        EXPECT_TRUE(Has(vsz, " done 995 0"));
        EXPECT_EQ(0u, OsPlatUsbScanFakeViolations());
        // Freed each turn, so the next case builds its block afresh at the same path.
        OsPlatHandleClose(hAlternate);
        OsMemFree(pu8Block, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
}

// The device-file interface's Windows errors, refused at the submit or met
// at the completion, and what each makes of the call.
TEST_F(UsbTransferTest, RequestErrorsMapToResultsAndConnectionChanges)
{
    // Short names keep the table narrow: R refuses at the submit, and L fails when the request
    // completes.
    constexpr uint32_t R = OS_PLATUSBSCANFAKE_REFUSE;
    constexpr uint32_t L = OS_PLATUSBSCANFAKE_LATER;
    struct Case {
        int32_t lPipe;
        uint32_t u32Kind;
        uint32_t u32Error;
        EOSSTS eossts;
        bool blRemoved;
        const char *szLine;
    };
    // Most errors must end with the device removed. The not-supported case fails without removal.
    // An abort on OS_USBPIPE_MGRIN counts as a time-out, while on OS_USBPIPE_LOCKOUT it is a plain
    // failure.
    const Case acase[] = {
        {2, R, 5, OS_STS_DISCONNECTED, true,
         "usb>>> DeviceIoControl failed...(access denied)...pipe:OS_USBPIPE_BULKOUT"},
        {1, R, 6, OS_STS_DISCONNECTED, true,
         "usb>>> DeviceIoControl failed...(invalid handle)...pipe:OS_USBPIPE_BULKIN"},
        {1, R, 31, OS_STS_DISCONNECTED, true, "usb>>> DeviceIoControl failed...pipe:OS_USBPIPE_BULKIN"},
        {1, L, 31, OS_STS_DISCONNECTED, true, "usb>>> GetOverlappedResult failed...pipe:OS_USBPIPE_BULKIN"},
        {1, R, 50, OS_STS_FAIL, false,
         "usb>>> DeviceIoControl failed...(not supported, this is okay for 1394)...pipe:1"},
        {1, R, 87, OS_STS_DISCONNECTED, true,
         "usb>>> DeviceIoControl failed...(bad parameter)...pipe:OS_USBPIPE_BULKIN"},
        {1, R, 121, OS_STS_DISCONNECTED, true,
         "usb>>> DeviceIoControl failed...(semaphore timeout)...pipe:OS_USBPIPE_BULKIN"},
        {10, L, 995, OS_STS_TIMEOUT, false,
         "usb>>> DeviceIoControl failed...(operation aborted)...we're going to treat it like a timeout...pipe:"
         "OS_USBPIPE_MGRIN"},
        {9, L, 995, OS_STS_FAIL, false,
         "usb>>> DeviceIoControl failed...(operation aborted)...pipe:OS_USBPIPE_LOCKOUT"},
        {1, R, 1450, OS_STS_DISCONNECTED, true,
         "usb>>> DeviceIoControl failed...(no system resources)...pipe:OS_USBPIPE_BULKIN"},
        {1, L, 1167, OS_STS_DISCONNECTED, true, "usb>>> GetOverlappedResult failed...pipe:OS_USBPIPE_BULKIN"},
        {7, R, 0, OS_STS_DISCONNECTED, true, "usb>>> unrecognized a_eosusbpipe...7"},
    };
    for (const Case &c : acase) {
        Renew();
        // A case on OS_USBPIPE_BULKINTERRUPT is never opened. For it the count must keep its
        // preset 7, and its pipe slot must be null.
        if (c.lPipe != OS_USBPIPE_BULKINTERRUPT) {
            ASSERT_TRUE(m_psession->OpenPipe(c.lPipe));
        }
        // A 1 ms delay, so a completion-time failure really comes after the submit.
        Script(c.lPipe, c.u32Kind, c.u32Error, 1);
        // Only the two out pipes are writes.
        bool blRead = c.lPipe != OS_USBPIPE_BULKOUT && c.lPipe != OS_USBPIPE_LOCKOUT;
        uint8_t au8[8] = {};
        // Preset to 7, so the zeroing that each case on an opened pipe must do is visible.
        uint32_t u32Count = 7;
        EXPECT_EQ(c.eossts, Impl()->LocalDeviceIoControl(c.lPipe, 0, nullptr, 0, au8, sizeof(au8), &u32Count, 2000,
                                                         nullptr, nullptr, nullptr, blRead))
            << c.szLine;
        EXPECT_EQ(c.lPipe == OS_USBPIPE_BULKINTERRUPT ? 7u : 0u, u32Count) << c.szLine;
        EXPECT_TRUE(OsTestLogContains(c.szLine)) << c.szLine;
        EXPECT_EQ(c.blRemoved ? OS_USBCONNECTION_REMOVED : OS_USBCONNECTION_ADDED, Connection()) << c.szLine;
        // A removal also clears the ready flag, and only error 1450 sets the no-resources flag.
        EXPECT_EQ(c.blRemoved ? 0 : 1, m_psession->Pod()->m_blDeviceIsReady.load()) << c.szLine;
        EXPECT_EQ(c.u32Error == 1450 ? 1 : 0, m_psession->Pod()->m_blNoSystemResources.load()) << c.szLine;
        // The connection change closes the pipes of a removed device.
        EXPECT_EQ(c.blRemoved || c.lPipe == OS_USBPIPE_BULKINTERRUPT, Info()->apfilePipe[c.lPipe] == nullptr)
            << c.szLine;
    }
    // The failure exit reports a removal, neither forced nor keeping the lock.
    EXPECT_TRUE(OsTestLogContains("OsUsbSetConnection: 2 0 0"));
    EXPECT_TRUE(OsTestLogContains("!!! Device has been removed..."));
}

// The interrupt pipe retries what passes: an aborted read after 100 ms, a
// semaphore time-out at once and, when it comes again, after 100 ms, and in
// the service a general failure for up to 5 s, each time on the session wait.
TEST_F(UsbTransferTest, TheInterruptPipeRetriesTransientErrors)
{
    struct Case {
        uint32_t u32Kind;
        uint32_t u32Error;
        uint8_t blInService;
        int32_t lTimes;
        std::vector<int32_t> alSlept;
    };
    // An abort, whether refused or completed, sleeps 100 ms once. A single semaphore time-out
    // retries at once, and four in a row sleep 100 ms before each of the last three. In the
    // service, one general failure yields fifty 100 ms sleeps, 5000 ms in all, before the answer.
    const Case acase[] = {
        {OS_PLATUSBSCANFAKE_REFUSE, 995, 0, 1, {100}},
        {OS_PLATUSBSCANFAKE_LATER, 995, 0, 1, {100}},
        {OS_PLATUSBSCANFAKE_REFUSE, 121, 0, 1, {}},
        {OS_PLATUSBSCANFAKE_REFUSE, 121, 0, 4, {100, 100, 100}},
        {OS_PLATUSBSCANFAKE_LATER, 121, 0, 2, {100}},
        {OS_PLATUSBSCANFAKE_LATER, 31, 1, 1, std::vector<int32_t>(50, 100)},
    };
    for (const Case &c : acase) {
        Renew();
        // Cleared per case, so only this case's sleeps are compared.
        s_alSlept.clear();
        // Set before the pipe opens; only the last case runs in the service.
        m_psession->Pod()->m_blInService = c.blInService;
        ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_INTERRUPT));
        for (int32_t l = 0; l < c.lTimes; ++l) {
            Script(OS_USBPIPE_INTERRUPT, c.u32Kind, c.u32Error, 1);
        }
        // The final answer has two bytes, so a count of 2 proves the retries reached it.
        Script(OS_USBPIPE_INTERRUPT, OS_PLATUSBSCANFAKE_NOW, 0, 0, "ev");
        uint8_t au8[8] = {};
        uint32_t u32Count = 0;
        EXPECT_EQ(OS_STS_SUCCESS,
                  Impl()->LocalDeviceIoControl(OS_USBPIPE_INTERRUPT, OS_PLATUSBSCAN_WAITONDEVICEEVENT, nullptr, 0, au8,
                                               sizeof(au8), &u32Count, 2000, nullptr, nullptr, nullptr, true));
        EXPECT_EQ(2u, u32Count);
        EXPECT_EQ(c.alSlept, s_alSlept) << c.u32Error;
        EXPECT_EQ(OS_USBCONNECTION_ADDED, Connection());
    }
    // Outside the service a general failure is the device's end.
    Renew();
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_INTERRUPT));
    Script(OS_USBPIPE_INTERRUPT, OS_PLATUSBSCANFAKE_LATER, 31, 1);
    uint8_t au8[8] = {};
    EXPECT_EQ(OS_STS_DISCONNECTED,
              Impl()->LocalDeviceIoControl(OS_USBPIPE_INTERRUPT, OS_PLATUSBSCAN_WAITONDEVICEEVENT, nullptr, 0, au8,
                                           sizeof(au8), nullptr, 2000, nullptr, nullptr, nullptr, true));
    EXPECT_TRUE(OsTestLogContains("usb>>> GetOverlappedResult failed...pipe:OS_USBPIPE_INTERRUPT"));
}

namespace {

// Shared by the test and the reader thread: the session to call, and the result, which stays -1
// until the call returns.
struct StopCase {
    COsUsbImpl *posusbimpl;
    std::atomic<int32_t> lResult{-1};
};

// Makes an unlimited interrupt wait and passes its own COsThread, so stopping that thread can end
// the wait. The result is stored atomically, for the test to read after Stop.
uint32_t InterruptReader(COsThread *a_posthread)
{
    auto *pstopcase = static_cast<StopCase *>(a_posthread->GetData());
    uint8_t au8[8] = {};
    pstopcase->lResult = pstopcase->posusbimpl->LocalDeviceIoControl(
        OS_USBPIPE_INTERRUPT, OS_PLATUSBSCAN_WAITONDEVICEEVENT, nullptr, 0, au8, sizeof(au8), nullptr, -1, nullptr,
        a_posthread, nullptr, true);
    return 0;
}

} // namespace

TEST_F(UsbTransferTest, AnUnlimitedInterruptWaitEndsWithItsThreadsStop)
{
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_INTERRUPT));
    Script(OS_USBPIPE_INTERRUPT, OS_PLATUSBSCANFAKE_UNTILCANCEL);
    StopCase stopcase;
    stopcase.posusbimpl = Impl();
    COsThread osthread;
    ASSERT_EQ(OS_STS_SUCCESS, osthread.Start("InterruptThread", InterruptReader, &stopcase));
    // Gives the thread 50 ms to enter the wait before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    osthread.Stop(0, 5000);
    // The stopped wait answers CANCELLED, and the fake records the pending request as aborted.
    EXPECT_EQ(OS_STS_CANCELLED, stopcase.lResult.load());
    EXPECT_TRUE(OsTestLogContains("usb>>> the thread is being cancelled...pipe:OS_USBPIPE_INTERRUPT"));
    EXPECT_TRUE(Has(Transcript(OS_USBPIPE_INTERRUPT), " done 995 0"));
}

TEST_F(UsbTransferTest, NotReadyRetriesEndOnCancelOrClose)
{
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKIN));
    // The submit is refused with error 21, and the read retries it after 3000 ms sleeps on the
    // session wait.
    Script(OS_USBPIPE_BULKIN, OS_PLATUSBSCANFAKE_REFUSE, 21);
    // The recorder cancels on the third sleep, so exactly three sleeps are recorded.
    s_sizetCancelAt = 3;
    uint8_t u8 = 0;
    EXPECT_EQ(OS_STS_CANCELLED, Read(OS_USBPIPE_BULKIN, &u8, 1, nullptr, -1));
    EXPECT_EQ(std::vector<int32_t>({3000, 3000, 3000}), s_alSlept);
    EXPECT_EQ(OS_STS_TIMEOUT, OsPlatHandleWait(Info()->ahCancel[OS_USBPIPE_BULKIN], 0)) << "the cancel is answered";
    // A closing session does not wait at all.
    s_alSlept.clear();
    s_sizetCancelAt = 0;
    // With the session marked closing, the refused read gives up at once with CANCELLED and
    // records no sleep.
    m_psession->Pod()->m_vblIsClosing.store(1);
    EXPECT_EQ(OS_STS_CANCELLED, Read(OS_USBPIPE_BULKIN, &u8, 1, nullptr, -1));
    EXPECT_TRUE(s_alSlept.empty());
    EXPECT_EQ(OS_USBCONNECTION_ADDED, Connection());
}

TEST_F(UsbTransferTest, AVanishedDeviceAnswersDisconnected)
{
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKIN));
    // Removing the device clears the ready flag and closes its open pipes, so the later read fails
    // before any transfer.
    EXPECT_EQ(OS_STS_SUCCESS, Impl()->OsUsbSetConnection(OS_USBCONNECTION_REMOVED, false, false, true));
    EXPECT_EQ(OS_USBCONNECTION_REMOVED, Connection());
    EXPECT_EQ(0, m_psession->Pod()->m_blDeviceIsReady.load());
    EXPECT_TRUE(OsTestLogContains("!!! Device has been removed..."));
    EXPECT_EQ(nullptr, Info()->apfilePipe[OS_USBPIPE_BULKIN]) << "the pipe is closed";
    uint8_t u8 = 0;
    // The read on the closed pipe answers DISCONNECTED and logs the device as offline.
    EXPECT_EQ(OS_STS_DISCONNECTED, Read(OS_USBPIPE_BULKIN, &u8, 1, nullptr));
    EXPECT_TRUE(OsTestLogContains("usb>>> device is offline...pipe:OS_USBPIPE_BULKIN"));
    // The removal cancelled and closed the pipe; nothing was sent.
    std::vector<std::string> vszTranscript = Transcript(OS_USBPIPE_BULKIN);
    // No read line may appear, while a close line must.
    for (const std::string &sz : vszTranscript) {
        EXPECT_EQ(std::string::npos, sz.find(" read ")) << sz;
    }
    EXPECT_TRUE(Has(vszTranscript, " close"));
}

TEST_F(UsbTransferTest, AnExceptionAnswersDisconnectedWithoutAConnectionChange)
{
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_BULKIN));
    ASSERT_EQ(OS_STS_SUCCESS, m_psession->Usb()->RegisterCallback(1, OS_USBCALLBACK_IOCOMPLETE,
                                                                  static_cast<PFNOSUSBCALLBACK>(ThrowingCompletion),
                                                                  nullptr));
    uint8_t u8 = 0;
    // The completion throws; the call logs the exception and answers DISCONNECTED, yet the
    // connection stays added.
    EXPECT_EQ(OS_STS_DISCONNECTED, Read(OS_USBPIPE_BULKIN, &u8, 1, nullptr));
    EXPECT_TRUE(OsTestLogContains("usb>>> LocalDeviceIoControl exception...pipe:OS_USBPIPE_BULKIN"));
    EXPECT_EQ(OS_USBCONNECTION_ADDED, Connection());
}

namespace {

// Fake boot clock in milliseconds, advanced by each reading.
std::atomic<int64_t> s_s64BootMs{0};

// Each reading of the clock is half a minute after the last: every slice
// looks as if the machine slept through it.
int64_t SleepingClock()
{
    // fetch_add returns the old value, so readings go 0, 31000, 62000. Each 31 s gap is more than
    // the 30 s the standby test configures.
    return s_s64BootMs.fetch_add(31000);
}

} // namespace

TEST_F(UsbTransferTest, AnInterruptWaitThatSpansAStandbyEndsAsATimeOut)
{
    // A 30 s monitor limit, with a clock that jumps 31 s per reading. The unlimited interrupt wait
    // sees a gap it takes for standby, logs 31 seconds and ends as a time-out.
    SetCfg(OS_CFGTAG_FORCEUSBMONITORTIMEOUT, "30");
    OsPlatBootClockSetHook(SleepingClock);
    ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_INTERRUPT));
    Script(OS_USBPIPE_INTERRUPT, OS_PLATUSBSCANFAKE_UNTILCANCEL);
    // Only the first byte is set to the guard; the rest are zero.
    uint8_t au8[8] = {kGuard};
    EXPECT_EQ(OS_STS_TIMEOUT,
              Impl()->LocalDeviceIoControl(OS_USBPIPE_INTERRUPT, OS_PLATUSBSCAN_WAITONDEVICEEVENT, nullptr, 0, au8,
                                           sizeof(au8), nullptr, -1, nullptr, nullptr, nullptr, true));
    EXPECT_TRUE(OsTestLogContains("usb>>> possible standby/hibernate: 31 seconds...pipe:OS_USBPIPE_INTERRUPT"));
    EXPECT_TRUE(Has(Transcript(OS_USBPIPE_INTERRUPT), " done 995 0"));
    EXPECT_EQ(OS_USBCONNECTION_ADDED, Connection());
}

TEST_F(UsbTransferTest, ResetAllResetsThePipesOfItsMode)
{
    struct Case {
        int32_t lMode;
        uint32_t u32InterruptFlags;
        const char *szForceUsbReset;
        std::vector<int32_t> alReset;
    };
    // Mode 0 resets every opened pipe, and pipe 6 as well when the interrupt pipe is opened as
    // bulk-interrupt. Mode 1 resets pipes 8 and 9, and mode 2 resets the rest. With the reset
    // config at "0", nothing is reset.
    const Case acase[] = {
        {0, 0, "1", {1, 2, 8, 9, 10}},
        {0, OS_USBPIPEFLAGS_BULKINTERRUPT, "1", {1, 2, 6, 8, 9, 10}},
        {1, OS_USBPIPEFLAGS_BULKINTERRUPT, "1", {8, 9}},
        {2, OS_USBPIPEFLAGS_BULKINTERRUPT, "1", {1, 2, 6, 10}},
        {0, OS_USBPIPEFLAGS_BULKINTERRUPT, "0", {}},
    };
    for (const Case &c : acase) {
        Renew();
        SetCfg(OS_CFGTAG_FORCEUSBRESET, c.szForceUsbReset);
        // Pipes 1, 2, 8, 9 and 10 are opened in every case, then the interrupt pipe with the
        // case's flags.
        for (int32_t lPipe : {1, 2, 8, 9, 10}) {
            ASSERT_TRUE(m_psession->OpenPipe(lPipe));
        }
        ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_INTERRUPT, c.u32InterruptFlags));
        EXPECT_EQ(OS_STS_SUCCESS, Impl()->UsbResetAll(c.lMode));
        std::vector<int32_t> alReset;
        // A pipe counts as reset when its transcript holds the reset control line with output 0.
        // Pipes 1, 6, 8 and 10 carry the in direction word, the others the out word.
        for (int32_t lPipe = 1; lPipe <= 12; ++lPipe) {
            bool blIn = lPipe == 1 || lPipe == 6 || lPipe == 8 || lPipe == 10;
            if (Has(Transcript(lPipe), std::string(" control 8000201c ") + (blIn ? "01000000" : "02000000") + " 0")) {
                alReset.push_back(lPipe);
            }
        }
        EXPECT_EQ(c.alReset, alReset) << c.lMode << " " << c.u32InterruptFlags << " " << c.szForceUsbReset;
        EXPECT_TRUE(Transcript(OS_USBPIPE_CONTROL).empty()) << "the control pipe is never reset";
    }
    EXPECT_TRUE(OsTestLogContains("usb>>> reset...pipe:OS_USBPIPE_BULKINTERRUPT (it's really the bulkinterrupt)"));
    EXPECT_TRUE(OsTestLogContains("usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)..."));
}

namespace {

// One call seen by RecordingHook: the operation number and the cancel flag it was passed.
struct HookCall {
    int32_t eosusbioctl;
    int32_t blCancel;
};
std::vector<HookCall> s_vhookcall;
EOSSTS s_eosstsHook = OS_STS_SUCCESS;

// Records each call and reports half the output size as the count, 8 for the 16-byte buffer. It
// returns whatever status the current case set.
int32_t RecordingHook(int32_t a_eosusbioctl, int32_t a_blCancel, void *, uint32_t, void *, uint32_t a_u32Data,
                      uint32_t *a_pu32Returned, int32_t, void *, void *)
{
    s_vhookcall.push_back({a_eosusbioctl, a_blCancel});
    if (a_pu32Returned != nullptr) {
        *a_pu32Returned = a_u32Data / 2;
    }
    return s_eosstsHook;
}

} // namespace

TEST_F(UsbTransferTest, ASimulatedSessionGoesToTheHook)
{
    // With simulation on, transfers are routed to the hook registered below instead of the fake
    // device file.
    m_psession->Pod()->m_blSimulation = 1;
    ASSERT_EQ(OS_STS_SUCCESS, m_psession->Usb()->RegisterCallback(0, OS_USBCALLBACK_IOHOOK,
                                                                  RecordingHook, nullptr));
    ASSERT_EQ(OS_STS_SUCCESS, m_psession->Usb()->RegisterCallback(0, OS_USBCALLBACK_IOCOMPLETE,
                                                                  static_cast<PFNOSUSBCALLBACK>(CountCompletion),
                                                                  nullptr));
    struct Case {
        int32_t lPipe;
        uint32_t u32Code;
        EOSSTS eosstsHook;
        EOSSTS eossts;
        int32_t lOperation; // -1: the hook is not called
        int32_t blCancel;
        uint32_t u32Count;
    };
    // Each row gives the pipe and code, the hook's status, the call's result, the operation the
    // hook must see, its cancel flag and the count. Pipe 7 maps to the same operation as pipe 6,
    // and cancel-io arrives as the cancel flag. The time-out and reset-pipe codes bypass the hook
    // and succeed with 16, and a pipe-configuration request fails without reaching it.
    const Case acase[] = {
        {1, 0, OS_STS_SUCCESS, OS_STS_SUCCESS, 1, 0, 8},
        {2, 0, OS_STS_SUCCESS, OS_STS_SUCCESS, 2, 0, 8},
        {6, OS_PLATUSBSCAN_WAITONDEVICEEVENT, OS_STS_CANCELLED, OS_STS_CANCELLED, 6, 0, 8},
        {7, 0, OS_STS_SUCCESS, OS_STS_SUCCESS, 6, 0, 8},
        {8, 0, OS_STS_TIMEOUT, OS_STS_TIMEOUT, 44, 0, 8},
        {9, 0, OS_STS_DISCONNECTED, OS_STS_DISCONNECTED, 45, 0, 8},
        {10, OS_PLATUSBSCAN_CANCELIO, OS_STS_SUCCESS, OS_STS_SUCCESS, 46, 1, 8},
        {11, 0, OS_STS_SUCCESS, OS_STS_SUCCESS, 47, 0, 8},
        {12, 0, OS_STS_SUCCESS, OS_STS_SUCCESS, 52, 0, 8},
        {3, OS_PLATUSBSCAN_SENDUSBREQUEST, OS_STS_SUCCESS, OS_STS_SUCCESS, 3, 0, 8},
        {3, OS_PLATUSBSCAN_SETTIMEOUT, OS_STS_FAIL, OS_STS_SUCCESS, -1, 0, 16},
        {4, OS_PLATUSBSCAN_RESETPIPE, OS_STS_FAIL, OS_STS_SUCCESS, -1, 0, 16},
        {4, OS_PLATUSBSCAN_GETPIPECONFIGURATION, OS_STS_SUCCESS, OS_STS_FAIL, -1, 0, 0},
    };
    for (const Case &c : acase) {
        s_vhookcall.clear();
        s_eosstsHook = c.eosstsHook;
        s_lCompletions = 0;
        // Refilled with the guard each case, so the cleared first word of a request that bypasses
        // the hook is visible.
        uint8_t au8[16];
        memset(au8, kGuard, sizeof(au8));
        uint32_t u32Count = 0;
        EXPECT_EQ(c.eossts, Impl()->LocalDeviceIoControl(c.lPipe, c.u32Code, nullptr, 0, au8, sizeof(au8), &u32Count,
                                                         100, nullptr, nullptr, nullptr, true))
            << c.lPipe;
        ASSERT_EQ(c.lOperation < 0 ? 0u : 1u, s_vhookcall.size()) << c.lPipe;
        if (c.lOperation >= 0) {
            EXPECT_EQ(c.lOperation, s_vhookcall[0].eosusbioctl) << c.lPipe;
            EXPECT_EQ(c.blCancel, s_vhookcall[0].blCancel) << c.lPipe;
        }
        // Only a success reaches the completion callback.
        EXPECT_EQ(c.eossts == OS_STS_SUCCESS ? 1 : 0, s_lCompletions.load()) << c.lPipe;
        if (c.eossts == OS_STS_SUCCESS) {
            EXPECT_EQ(c.u32Count, u32Count) << c.lPipe;
        }
        // For requests answered without the hook, the first four bytes are zeroed and the fifth
        // keeps the guard, so only one 32-bit word is written.
        if (c.lOperation < 0 && c.eossts == OS_STS_SUCCESS) {
            EXPECT_EQ(0, au8[0] | au8[1] | au8[2] | au8[3]) << "the first word is cleared";
            EXPECT_EQ(kGuard, au8[4]);
        }
    }
    EXPECT_TRUE(OsTestLogContains("usb>>> unexpected IOCTL..."));
    EXPECT_EQ(OS_USBCONNECTION_ADDED, Connection());
}
