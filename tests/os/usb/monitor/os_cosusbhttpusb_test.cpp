/*
 * Drives COsUsbHttp's request and reply path over a USB scanner built from a fake pipe provider.
 * kScanner's functions, installed with OsPlatUsbScanSetProvider, all act on one Scanner through
 * s_pscanner, which each test fills with bytes to send and faults to show. Each frame has an
 * 8-byte header, whose first four bytes give the whole frame's length least significant byte first
 * and whose fifth gives its kind, followed by the HTTP text. UsbHttpUsbTest makes the test's own
 * thread the channel's Monitor thread and opens the pipes, so WriteRead writes each request and
 * reads its reply on that thread. The last tests send the same calls over the network and through
 * a scripted peer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_testenv.h"
#include "os_testhttp.h"
#include "os_testhttpscanner.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpimpl.h"
#include "usb/session/os_cosusbwait.h"
#include "usbscan.h"

namespace {

// This device name has the number 7, the only number ScannerOpen accepts. Any other name, such as
// Usbscan8, gets OS_STS_FILENOTFOUND.
constexpr char kDevice[] = "\\\\.\\Usbscan7";
// Indexes of the bulk in and out pipes in the configuration that ScannerIoControl reports.
constexpr uint32_t kPipeIn = 0;
constexpr uint32_t kPipeOut = 1;

// The scanner's side of the two pipes: a byte stream it sends, the frames
// it was written, and a few ways to misbehave.
struct Scanner {
    // Guards the fields below. The provider's functions and the fixture's Send and Written take
    // it.
    std::mutex mutex;
    // Bytes the scanner has still to send; each read takes them from the front.
    std::string szIn;
    size_t sizetChunk = 0; // most bytes a read gets; 0: no limit
    // A read parks even when bytes are waiting and takes them only when it is cancelled. The flag
    // is cleared then, so it holds just one read.
    bool blHoldUntilCancel = false;
    // When non-zero, every write is refused at once with this code.
    uint32_t u32WriteError = 0;
    // A write that is taken and fails afterwards, from another thread, or
    // never ends.
    uint32_t u32WriteLaterError = 0;
    // Completes the write for u32WriteLaterError, and the test joins it.
    std::thread threadLater;
    // Writes never complete; each request is kept in prequestWrite until it is cancelled.
    bool blHoldWrites = false;
    OsPlatUsbScanRequest *prequestWrite = nullptr;
    // A read that finds nothing to take fails with it.
    uint32_t u32ReadError = 0;
    // The pipe configuration then counts only one pipe, so opening fails.
    bool blNoOutPipe = false;
    // Runs once, before the read that takes the last byte sent ends.
    std::function<void()> fnLastByte;
    // Each frame written, in order.
    std::vector<std::string> vszWritten;
    // The parked read, with its buffer and size, kept for ScannerCancel to end.
    OsPlatUsbScanRequest *prequestPending = nullptr;
    uint8_t *pu8Pending = nullptr;
    uint32_t u32Pending = 0;
    // Open handles. Each close lowers the count, so it is 0 when all are closed.
    int lOpen = 0;
};

// The fixture sets this before installing the provider, and the provider's functions use it
// without a null check.
Scanner *s_pscanner = nullptr;
// Handles are addresses into this table: one slot per pipe, plus a last slot that ScannerOpen
// gives to a name with a negative pipe number.
int32_t s_alPipe[OS_PLATUSBSCAN_PIPES + 1];

// Takes what a read gets now; the lock is held.
uint32_t Take(uint8_t *a_pu8, uint32_t a_u32Size)
{
    // Takes the smallest of the read's size, what is waiting and the chunk limit. With 30 bytes
    // waiting, a 512-byte read and a chunk of 16, it copies 16 and leaves 14.
    size_t sizetTake = std::min<size_t>(a_u32Size, s_pscanner->szIn.size());
    if (s_pscanner->sizetChunk != 0) {
        sizetTake = std::min(sizetTake, s_pscanner->sizetChunk);
    }
    memcpy(a_pu8, s_pscanner->szIn.data(), sizetTake);
    s_pscanner->szIn.erase(0, sizetTake);
    return static_cast<uint32_t>(sizetTake);
}

EOSSTS ScannerOpen(const char *a_szName, void **a_ppvHandle)
{
    uint32_t u32Number = 0;
    int32_t lPipe = 0;
    // Only a name that parses and has number 7 opens, and the pipe number picks the slot.
    if (!OsPlatUsbScanParseName(a_szName, &u32Number, &lPipe) || u32Number != 7) {
        return OS_STS_FILENOTFOUND;
    }
    std::lock_guard<std::mutex> lock(s_pscanner->mutex);
    s_pscanner->lOpen++;
    *a_ppvHandle = &s_alPipe[lPipe < 0 ? OS_PLATUSBSCAN_PIPES : static_cast<uint32_t>(lPipe)];
    return OS_STS_SUCCESS;
}

EOSSTS ScannerIoControl(void *, uint32_t a_u32Code, const void *, uint32_t, void *a_pvOut, uint32_t a_u32Out,
                        uint32_t *a_pu32Returned)
{
    // Only the pipe configuration query is answered; any other code succeeds with nothing
    // returned.
    if (a_u32Code != OS_PLATUSBSCAN_GETPIPECONFIGURATION) {
        return OS_STS_SUCCESS;
    }
    OsPlatUsbScanPipeConfiguration pipeconfiguration{};
    // Both pipes' info is always filled in; only the count tells the channel that the out pipe is
    // missing.
    pipeconfiguration.u32NumberOfPipes = s_pscanner->blNoOutPipe ? 1 : 2;
    pipeconfiguration.aPipeInfo[kPipeIn] = {512, 0x83, 0, OS_PLATUSBSCAN_PIPE_BULK};
    pipeconfiguration.aPipeInfo[kPipeOut] = {512, 0x03, 0, OS_PLATUSBSCAN_PIPE_BULK};
    // A buffer smaller than the whole structure gets OS_STS_NOMEMORY, and nothing is copied.
    if (a_u32Out < sizeof(pipeconfiguration)) {
        return OS_STS_NOMEMORY;
    }
    memcpy(a_pvOut, &pipeconfiguration, sizeof(pipeconfiguration));
    if (a_pu32Returned != nullptr) {
        *a_pu32Returned = sizeof(pipeconfiguration);
    }
    return OS_STS_SUCCESS;
}

void ScannerClose(void *)
{
    std::lock_guard<std::mutex> lock(s_pscanner->mutex);
    s_pscanner->lOpen--;
}

void ScannerTerminate() {}

// A write is checked in this order: refused, held, or recorded; a recorded write then either fails
// later from threadLater or completes at once with its full size. A read fails with u32ReadError
// only when nothing is waiting, parks when held or when nothing is waiting, and otherwise takes
// what it can and completes.
uint32_t ScannerSubmit(void *, const OsPlatUsbScanTransfer *a_ptransfer, OsPlatUsbScanRequest *a_prequest)
{
    std::unique_lock<std::mutex> lock(s_pscanner->mutex);
    if (a_ptransfer->eosplatusbscankind == OS_PLATUSBSCAN_WRITE) {
        if (s_pscanner->u32WriteError != 0) {
            return s_pscanner->u32WriteError;
        }
        if (s_pscanner->blHoldWrites) {
            s_pscanner->prequestWrite = a_prequest;
            return 0;
        }
        s_pscanner->vszWritten.emplace_back(static_cast<const char *>(a_ptransfer->pvIn), a_ptransfer->u32In);
        if (s_pscanner->u32WriteLaterError != 0) {
            uint32_t u32Error = s_pscanner->u32WriteLaterError;
            s_pscanner->threadLater =
                std::thread([a_prequest, u32Error] { OsPlatUsbScanComplete(a_prequest, 0, u32Error); });
            return 0;
        }
        lock.unlock();
        OsPlatUsbScanComplete(a_prequest, a_ptransfer->u32In, 0);
        return 0;
    }
    auto *pu8Out = static_cast<uint8_t *>(a_ptransfer->pvOut);
    // While bytes are still waiting, no read error is given, so a later read of a frame fails only
    // once the sent part is used up.
    if (s_pscanner->u32ReadError != 0 && s_pscanner->szIn.empty()) {
        uint32_t u32Error = s_pscanner->u32ReadError;
        lock.unlock();
        OsPlatUsbScanComplete(a_prequest, 0, u32Error);
        return 0;
    }
    // A parked read keeps its buffer and size so that a cancel can fill it.
    if (s_pscanner->blHoldUntilCancel || s_pscanner->szIn.empty()) {
        s_pscanner->prequestPending = a_prequest;
        s_pscanner->pu8Pending = pu8Out;
        s_pscanner->u32Pending = a_ptransfer->u32Out;
        return 0;
    }
    uint32_t u32Count = Take(pu8Out, a_ptransfer->u32Out);
    std::function<void()> fnLastByte;
    if (s_pscanner->szIn.empty()) {
        // Swapping moves the callback out and leaves the field empty. It therefore runs once, and
        // only for the read that empties szIn.
        fnLastByte.swap(s_pscanner->fnLastByte);
    }
    lock.unlock();
    // It runs before the completion, so whatever it sets is in place by the time the read that
    // took the last byte ends.
    if (fnLastByte) {
        fnLastByte();
    }
    OsPlatUsbScanComplete(a_prequest, u32Count, 0);
    return 0;
}

// A held read gets, as it is cancelled, what had arrived by then: ended
// as cancelled (995) with that count, as the system's back ends end it.
void ScannerCancel(void *, OsPlatUsbScanRequest *a_prequest)
{
    // A held write ends aborted with no bytes. A request that is neither the held write nor the
    // parked read is left alone.
    std::unique_lock<std::mutex> lock(s_pscanner->mutex);
    if (s_pscanner->prequestWrite == a_prequest) {
        s_pscanner->prequestWrite = nullptr;
        lock.unlock();
        OsPlatUsbScanComplete(a_prequest, 0, OS_PLATUSBSCAN_ERROR_ABORTED);
        return;
    }
    if (s_pscanner->prequestPending != a_prequest) {
        return;
    }
    s_pscanner->prequestPending = nullptr;
    uint32_t u32Count = 0;
    // Only a read held by blHoldUntilCancel takes bytes here; a read parked because nothing was
    // waiting ends with 0.
    if (s_pscanner->blHoldUntilCancel) {
        s_pscanner->blHoldUntilCancel = false;
        u32Count = Take(s_pscanner->pu8Pending, s_pscanner->u32Pending);
    }
    lock.unlock();
    OsPlatUsbScanComplete(a_prequest, u32Count, OS_PLATUSBSCAN_ERROR_ABORTED);
}

const OsPlatUsbScanProvider kScanner = {ScannerOpen,      ScannerIoControl, ScannerClose,
                                        ScannerTerminate, ScannerSubmit,    ScannerCancel};

// The length goes least significant byte first, whatever the host's order.
std::string Frame(uint8_t a_u8Kind, const std::string &a_szText, uint32_t a_u32Length = 0)
{
    // The default length counts the 8 header bytes: a 12-byte text gives 20, sent as 14 00 00 00,
    // and bytes 5 to 7 stay zero. Passing a_u32Length writes any length, true or not.
    uint32_t u32Length = a_u32Length != 0 ? a_u32Length : static_cast<uint32_t>(a_szText.size() + 8);
    std::string szFrame(8, '\0');
    for (int i = 0; i < 4; ++i) {
        szFrame[i] = static_cast<char>(u32Length >> (8 * i));
    }
    szFrame[4] = static_cast<char>(a_u8Kind);
    return szFrame + a_szText;
}

std::string Reply(const std::string &a_szStatus, const std::string &a_szBody, uint8_t a_u8Kind = '9')
{
    // A reply frame with a Status line, a JSON content type and the body after the blank line. The
    // kind defaults to '9', the kind that GET and POST requests go out as here.
    return Frame(a_u8Kind, "Status: " + a_szStatus + "\r\nContent-Type: application/json\r\n\r\n" + a_szBody);
}

// The pauses RecordWait was asked for, in milliseconds.
std::vector<int32_t> s_vlWaits;

// Records a pause instead of making it.
bool RecordWait(int32_t a_lMilliseconds, OsPlatHandle *, COsThread *)
{
    // Returning true without waiting lets a timeout run out in counted steps. The queue test
    // expects a 100 ms wait to take five pauses of 20.
    s_vlWaits.push_back(a_lMilliseconds);
    return true;
}

std::vector<std::string> s_vszTrace;
std::mutex s_mutexTrace;

// The channel gets this as its trace callback, and the mutex guards the list.
void TraceText(const char *a_szText)
{
    std::lock_guard<std::mutex> lock(s_mutexTrace);
    s_vszTrace.emplace_back(a_szText);
}

// Makes the calling thread the channel's Monitor thread on a USB scanner,
// so that WriteRead reads its replies itself.
COsUsbHttpImpl *ActAsMonitor(COsUsbHttp *a_posusbhttp, COsThread *a_posthread, const std::string &a_szDevice)
{
    // The serial number holds a space, a slash and dots; the dump file named after it shows them
    // as "_SN_1_.._x_". A status of 0 marks a running Monitor, and setting this thread's id makes
    // WriteRead read replies here rather than take them from the queue.
    COsUsbHttpImpl *p = OsUsbHttpImplOf(a_posusbhttp);
    p->m_osusbfind.eosusbwire = OS_USBWIRE_USB;
    SStrCpy(p->m_osusbfind.szDevicefilename, sizeof(p->m_osusbfind.szDevicefilename), a_szDevice.c_str());
    SStrCpy(p->m_osusbfind.szSerialNumber, sizeof(p->m_osusbfind.szSerialNumber), "SN 1/../x");
    SStrCpy(p->m_szBaseUrl, sizeof(p->m_szBaseUrl), "http://usb");
    p->m_posthreadMonitor = a_posthread;
    p->m_lMonitorStatus = 0;
    p->m_u64MonitorThreadId = OsThreadGetThreadId();
    return p;
}

// A channel with a test folder, tracing into s_vszTrace.
class UsbHttpChannelEnv : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        // The channel works in the test folder and uses TraceText as its trace callback.
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zq100");
        std::filesystem::create_directories(PathOf("test"));
        s_vszTrace.clear();
        m_pchannel = std::make_unique<COsUsbHttp>(-1, PathOf("test").c_str(), TraceText, true, nullptr, 0);
    }
    void TearDown() override
    {
        m_pchannel.reset();
        OsTestStartedEnv::TearDown();
    }

    std::unique_ptr<COsUsbHttp> m_pchannel;
};

// A channel whose Monitor thread is the test's: its pipes are open on the
// scanner above.
class UsbHttpUsbTest : public UsbHttpChannelEnv {
protected:
    void SetUp() override
    {
        // The fake scanner is in place before the channel exists, the channel becomes the
        // Monitor's before its queues are made, and the pipes open last. A failure at any of these
        // steps stops SetUp.
        s_pscanner = &m_scanner;
        OsPlatUsbScanSetProvider(&kScanner);
        ASSERT_NO_FATAL_FAILURE(UsbHttpChannelEnv::SetUp());
        p = ActAsMonitor(m_pchannel.get(), &m_osthread, kDevice);
        // The reply and event queues hold OsUsbHttpReply entries, which Empty frees in TearDown.
        p->m_poslnkReplies = new COsLnk(sizeof(OsUsbHttpReply), 8);
        p->m_poslnkEvents = new COsLnk(sizeof(OsUsbHttpReply), 8);
        ASSERT_EQ(m_pchannel->UsbOpen(), OS_STS_SUCCESS);
    }
    void TearDown() override
    {
        // p stays null if SetUp stopped early. Closing must leave no handle open. The Monitor
        // pointer is cleared because m_osthread belongs to the fixture, and both queues are
        // emptied so their texts are freed.
        if (p != nullptr) {
            m_pchannel->UsbClose();
            EXPECT_EQ(m_scanner.lOpen, 0);
            p->m_posthreadMonitor = nullptr;
            Empty(p->m_poslnkReplies);
            Empty(p->m_poslnkEvents);
        }
        UsbHttpChannelEnv::TearDown();
        OsPlatUsbScanSetProvider(nullptr);
        s_pscanner = nullptr;
    }
    // Lists the queue's entries as "status text", frees each text, deletes the entries, unlocks,
    // deletes the queue and nulls the pointer passed in. A test that empties a queue before
    // TearDown must therefore put a new one back.
    static std::vector<std::string> Empty(COsLnk *&a_poslnk)
    {
        std::vector<std::string> vszTexts;
        auto *pReply = static_cast<OsUsbHttpReply *>(a_poslnk->GetFirst(__func__, __FILE__, __LINE__, 1));
        for (; pReply != nullptr; pReply = static_cast<OsUsbHttpReply *>(a_poslnk->GetNext(pReply))) {
            vszTexts.push_back(std::to_string(pReply->u32Status) + " " + pReply->pszReply);
            OsMemFree(pReply->pszReply, __FILE__, __LINE__, 0);
        }
        a_poslnk->Delete(nullptr, 1, 0);
        a_poslnk->Unlock();
        delete a_poslnk;
        a_poslnk = nullptr;
        return vszTexts;
    }
    // Takes the scanner's lock, because the provider's functions change szIn under it.
    void Send(const std::string &a_szBytes)
    {
        std::lock_guard<std::mutex> lock(m_scanner.mutex);
        m_scanner.szIn += a_szBytes;
    }
    std::vector<std::string> Written()
    {
        std::lock_guard<std::mutex> lock(m_scanner.mutex);
        return m_scanner.vszWritten;
    }
    // A GET with its reply: the result, the status and the reply text.
    struct Got {
        EOSSTS eossts;
        uint32_t u32Status;
        std::string szReply;
        int32_t lLength;
    };
    // The length starts at -1, so a call that never sets it shows up. Any reply text is copied and
    // then freed here.
    Got Get(int32_t a_lTimeoutMs = 2000, bool a_blFailOnError = false, const char *a_szMethod = "GET")
    {
        char *pszReply = nullptr;
        Got got{OS_STS_FAIL, 0, "", -1};
        got.eossts = m_pchannel->WriteRead(a_szMethod, "api/config/settings", nullptr, 0, &pszReply, &got.lLength,
                                           a_lTimeoutMs, a_blFailOnError, &got.u32Status);
        if (pszReply != nullptr) {
            got.szReply = pszReply;
            OsMemFree(pszReply, __FILE__, __LINE__, 0);
        }
        return got;
    }

    Scanner m_scanner;
    COsThread m_osthread;
    COsUsbHttpImpl *p = nullptr;
};

} // namespace

// Every request has a Host line. DELETE adds an Accept line and goes out as kind '8'. POST adds
// its length and a JSON content type. GET and POST go out as kind '9', and a frame built with the
// event kind goes out as 'E'.
TEST_F(UsbHttpUsbTest, RequestFramesAreWrittenByteForByte)
{
    struct Case {
        const char *szMethod;
        const char *szEndpoint;
        const char *szBody;
        char chKind;
        std::string szText;
    };
    const Case acase[] = {
        {"GET", "api/config/settings", nullptr, '9',
         "GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r\n"},
        {"DELETE", "api/scanner/event?PCID=abc", nullptr, '8',
         "DELETE http://usb/api/scanner/event?PCID=abc HTTP/1.1\r\nHost: USB\r\nAccept: text/html, */*; "
         "q=0.01\r\n\r\n"},
        {"POST", "api/scanner/event", "{\"a\":\"b\"}", '9',
         "POST http://usb/api/scanner/event HTTP/1.1\r\nHost: USB\r\nContent-Length: 9\r\nContent-Type: "
         "application/json; charset=UTF-8\r\n\r\n{\"a\":\"b\"}"},
    };
    for (const Case &c : acase) {
        EOSSTS eossts = m_pchannel->WriteRead(c.szMethod, c.szEndpoint, c.szBody,
                                              c.szBody != nullptr ? static_cast<int32_t>(strlen(c.szBody)) : 0,
                                              nullptr, nullptr, 1000, false, nullptr);
        EXPECT_EQ(eossts, OS_STS_SUCCESS) << c.szMethod;
        ASSERT_FALSE(Written().empty());
        EXPECT_EQ(Written().back(), Frame(static_cast<uint8_t>(c.chKind), c.szText)) << c.szMethod;
    }
    uint32_t u32Length = 0;
    uint8_t *pu8Frame = OsUsbHttpFrameBuild("GET", "http://usb/api/scanner/event?LP", nullptr, 0,
                                            OS_USBHTTPKIND_EVENT, &u32Length);
    ASSERT_NE(pu8Frame, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pu8Frame), u32Length),
              Frame('E', "GET http://usb/api/scanner/event?LP HTTP/1.1\r\nHost: USB\r\n\r\n"));
    OsMemFree(pu8Frame, __FILE__, __LINE__, 0);
    size_t sizetWritten = Written().size();
    // An unknown method fails before anything is written, and the failure is logged.
    EXPECT_EQ(m_pchannel->WriteRead("PUT", "api/x", nullptr, 0, nullptr, nullptr, 1000, false, nullptr), OS_STS_FAIL);
    EXPECT_EQ(Written().size(), sizetWritten);
    EXPECT_TRUE(OsTestLogContains("unrecognized method...<PUT>"));
}

TEST_F(UsbHttpUsbTest, RepliesAreReadAsTheirFramesSay)
{
    struct Case {
        const char *szName;
        std::string szSent;
        bool blFailOnError;
        EOSSTS eossts;
        uint32_t u32Status;
        std::string szReply;
        size_t sizetChunk;
    };
    const std::string szBody = "{\"SerialNumber\":\"A1\"}";
    // Line ends may be bare LF, and a reply may arrive in 3-byte reads. A reply with no body, or
    // with no blank line, fails even though its status is read. Error statuses give no text and
    // succeed unless told to fail: 429 gives OS_STS_RETRY and 403 gives OS_STS_NOTSUPPORTED. A
    // status too long to hold fails with 0. A frame of another kind is skipped. A length below the
    // 8-byte header, or above OS_USBHTTP_REPLYMAX plus the header, ends the read cancelled.
    const Case acase[] = {
        {"ok", Reply("200", szBody), false, OS_STS_SUCCESS, 200, szBody, 0},
        {"bare line ends", Frame('9', "Status: 200\n\n" + szBody), false, OS_STS_SUCCESS, 200, szBody, 0},
        {"split", Reply("200", szBody), false, OS_STS_SUCCESS, 200, szBody, 3},
        {"no body", Reply("200", ""), false, OS_STS_FAIL, 200, "", 0},
        {"no empty line", Frame('9', "Status: 200\r\n" + szBody), false, OS_STS_FAIL, 200, "", 0},
        {"not found", Reply("404", "gone"), false, OS_STS_SUCCESS, 404, "", 0},
        {"not found, fail on error", Reply("404", "gone"), true, OS_STS_FAIL, 404, "", 0},
        {"too many", Reply("429", "later"), false, OS_STS_RETRY, 429, "", 0},
        {"forbidden", Reply("403", "no"), false, OS_STS_NOTSUPPORTED, 403, "", 0},
        {"status overflows", Reply("99999999999999999999999", "x"), true, OS_STS_FAIL, 0, "", 0},
        {"other kind skipped", Reply("200", "old", '8') + Reply("200", szBody), false, OS_STS_SUCCESS, 200, szBody,
         0},
        {"length below the header", Frame('9', "", 7), false, OS_STS_CANCELLED, 0, "", 0},
        {"length above the cap", Frame('9', "", OS_USBHTTP_REPLYMAX + 9), false, OS_STS_CANCELLED, 0, "", 0},
    };
    for (const Case &c : acase) {
        m_scanner.sizetChunk = c.sizetChunk;
        // Drops whatever an earlier case left unread.
        m_scanner.szIn.clear();
        Send(c.szSent);
        size_t sizetFrom = OsTestLogText().size();
        Got got = Get(2000, c.blFailOnError);
        EXPECT_EQ(got.eossts, c.eossts) << c.szName;
        EXPECT_EQ(got.u32Status, c.u32Status) << c.szName;
        EXPECT_EQ(got.szReply, c.szReply) << c.szName;
        // The length matches the text, and is 0 when no text came.
        EXPECT_EQ(got.lLength, static_cast<int32_t>(c.szReply.size())) << c.szName;
        if (c.eossts == OS_STS_CANCELLED) {
            EXPECT_NE(OsTestLogText().substr(sizetFrom).find("event>>> rsp <error>"), std::string::npos) << c.szName;
        }
    }
    EXPECT_TRUE(OsTestLogContains("event>>> rsp no data..."));
}

// A press that arrives while a request waits for its reply is not lost.
TEST_F(UsbHttpUsbTest, EventArrivingBeforeTheReplyIsQueuedForTheEventThread)
{
    // The event frame comes ahead of the reply. WriteRead hands the reply to the caller and queues
    // the event.
    Send(Reply("200", "{\"EventSeqNum\":\"skip\",\"Event\":\"3\"}", 'E') + Reply("200", "{\"ok\":1}"));
    Got got = Get();
    EXPECT_EQ(got.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(got.szReply, "{\"ok\":1}");
    EXPECT_EQ(Empty(p->m_poslnkEvents),
              std::vector<std::string>{"200 {\"EventSeqNum\":\"skip\",\"Event\":\"3\"}"});
    // Empty deleted the event queue, so a new one goes back for TearDown.
    p->m_poslnkEvents = new COsLnk(sizeof(OsUsbHttpReply), 8);
}

TEST_F(UsbHttpUsbTest, LargeRepliesAndOneOfTheExactBufferSizeAreReadWhole)
{
    const std::string szHead = "Status: 200\r\n\r\n";
    // The sizes lie at 65536 and on either side of it. The body fills the rest of the frame: for
    // 65536, that is 65536 - 8 - 15 = 65513 bytes after the 15-byte head.
    for (size_t sizetFrame : {size_t(100 * 1024), size_t(65536), size_t(65535), size_t(65537)}) {
        std::string szBody(sizetFrame - 8 - szHead.size(), 'b');
        Send(Frame('9', szHead + szBody));
        Got got = Get();
        EXPECT_EQ(got.eossts, OS_STS_SUCCESS) << sizetFrame;
        EXPECT_EQ(got.szReply.size(), szBody.size()) << sizetFrame;
        EXPECT_EQ(got.szReply, szBody) << sizetFrame;
    }
}

TEST_F(UsbHttpUsbTest, NoReplyTimesOut)
{
    // With 30 ms and nothing sent, the result is a timeout with length 0.
    Got got = Get(30);
    EXPECT_EQ(got.eossts, OS_STS_TIMEOUT);
    EXPECT_EQ(got.lLength, 0);
    EXPECT_TRUE(OsTestLogContains("event>>> rsp <timeout>"));
}

// What a cut-short read had received already begins the frame.
TEST_F(UsbHttpUsbTest, CancelledReadKeepsWhatItHadReceived)
{
    // The read parks even though the reply is already waiting, and gets it only when cancelled.
    m_scanner.blHoldUntilCancel = true;
    Send(Reply("200", "{\"ok\":2}"));
    // The update event cuts the wait for the frame's start at once.
    OsPlatHandleSetEvent(p->m_hUpdateEvent);
    Got got = Get();
    EXPECT_EQ(got.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(got.szReply, "{\"ok\":2}");
}

// A frame whose last piece comes in the read at which the stop is seen was
// answered whole: the request succeeds and owes the stop's withdrawal no
// wait for an answer, whether the rest came in one read or in pieces.
TEST_F(UsbHttpUsbTest, AFrameFinishedByTheReadThatSeesTheStopIsAnswered)
{
    // The pad makes the body long enough that 16-byte reads take it in several pieces.
    const std::string szBody = "{\"ok\":3,\"pad\":\"0123456789abcdef0123456789abcdef\"}";
    for (size_t sizetChunk : {size_t{0}, size_t{16}}) {
        SCOPED_TRACE(sizetChunk);
        // Each pass starts with the stop cleared, and fnLastByte sets it during the read that
        // takes the frame's last byte.
        p->m_blStopping = 0;
        OsPlatHandleResetEvent(p->m_hStopEvent);
        m_scanner.sizetChunk = sizetChunk;
        Send(Reply("200", szBody));
        m_scanner.fnLastByte = [this] {
            p->m_blStopping = 1;
            OsPlatHandleSetEvent(p->m_hStopEvent);
        };
        Got got = Get();
        EXPECT_EQ(got.eossts, OS_STS_SUCCESS);
        EXPECT_EQ(got.szReply, szBody);
        // No frame is owed after the stop.
        EXPECT_EQ(p->m_u8FrameOwed, 0);
    }
    // The stop is left cleared after the loop.
    p->m_blStopping = 0;
}

// A request that gave up in the middle of a frame, or of its length,
// leaves its tail to come: the next read drops exactly that and takes the
// frame behind it, also when the tail comes in pieces and when a drain
// takes part of it.
TEST_F(UsbHttpUsbTest, TheTailOfAnAbandonedFrameIsDroppedBeforeTheNextFrame)
{
    // szLate is cut at 12 bytes (inside its body) or at 2 or 3 bytes (inside its length), and the
    // first request gives up after 50 ms. The rest of szLate comes before the next reply, and in
    // the drain cases 4 of its bytes pass through DrainUsb first.
    const std::string szLate = Reply("200", "{\"late\":1}");
    struct Case {
        const char *szName;
        size_t sizetCut;
        size_t sizetChunk;
        bool blDrain;
    } acase[] = {
        {"whole", 12, 0, false},
        {"in pieces", 12, 5, false},
        {"partly drained", 12, 0, true},
        {"within the length", 2, 0, false},
        {"within the length, in pieces", 3, 1, false},
        {"within the length, partly drained", 2, 0, true},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szName);
        m_scanner.sizetChunk = c.sizetChunk;
        Send(szLate.substr(0, c.sizetCut));
        EXPECT_EQ(Get(50).eossts, OS_STS_TIMEOUT);
        // Counts the bytes of szLate already sent.
        size_t sizetSent = c.sizetCut;
        if (c.blDrain) {
            Send(szLate.substr(sizetSent, 4));
            sizetSent += 4;
            m_pchannel->DrainUsb();
        }
        Send(szLate.substr(sizetSent) + Reply("200", "{\"next\":2}"));
        Got got = Get();
        EXPECT_EQ(got.eossts, OS_STS_SUCCESS);
        EXPECT_EQ(got.szReply, "{\"next\":2}");
    }
    EXPECT_FALSE(OsTestLogContains("bad frame length"));
}

// The failure lines of the requests' and the poll's writes, and of the
// first and the later reads of a frame.
TEST_F(UsbHttpUsbTest, FailureLinesSayWhichWriteOrReadFailed)
{
    // Every failure line ends with this code as a number.
    const std::string szError = std::to_string(OS_PLATUSBSCAN_ERROR_ACCESSDENIED);
    const std::string szFrame = Frame('E', "GET http://usb/api/scanner/event?LP HTTP/1.1\r\nHost: USB\r\n\r\n");
    struct Case {
        const char *szName;
        std::function<void()> fnRun;
        std::string szLine;
        std::string szNotLine;
    };
    // The poll writes an event frame straight through OsUsbHttpUsbWrite with 30 ms; the request is
    // a 30 ms GET.
    auto fnPoll = [&] {
        OsUsbHttpUsbWrite(p, reinterpret_cast<const uint8_t *>(szFrame.data()),
                          static_cast<uint32_t>(szFrame.size()), 30, true);
    };
    auto fnRequest = [&] { Get(30); };
    // Request lines put "..." before the code, and poll lines put a space. A held write must time
    // out without a later-result line. The first read's failure line lacks the "ReadUsb:" prefix,
    // which appears in the line of a later read that follows 12 bytes of a frame.
    const Case acase[] = {
        {"request refused", [&] { m_scanner.u32WriteError = OS_PLATUSBSCAN_ERROR_ACCESSDENIED; fnRequest(); },
         "event>>> rsp <writefile failed>..." + szError, ""},
        {"poll refused", [&] { m_scanner.u32WriteError = OS_PLATUSBSCAN_ERROR_ACCESSDENIED; fnPoll(); },
         "event>>> rsp <writefile failed> " + szError, ""},
        {"request failed later",
         [&] { m_scanner.u32WriteLaterError = OS_PLATUSBSCAN_ERROR_ACCESSDENIED; fnRequest(); },
         "event>>> rsp <getoverlappedresult failed>..." + szError, ""},
        {"poll failed later", [&] { m_scanner.u32WriteLaterError = OS_PLATUSBSCAN_ERROR_ACCESSDENIED; fnPoll(); },
         "event>>> rsp <getoverlappedresult failed> " + szError, ""},
        {"poll never written", [&] { m_scanner.blHoldWrites = true; fnPoll(); },
         "event>>> rsp <waitforsingleobject timeout>", "<getoverlappedresult failed>"},
        {"first read", [&] { m_scanner.u32ReadError = OS_PLATUSBSCAN_ERROR_ACCESSDENIED; fnRequest(); },
         "GetOverlappedResult failed..." + szError, "ReadUsb: GetOverlappedResult failed"},
        {"later read",
         [&] {
             m_scanner.u32ReadError = OS_PLATUSBSCAN_ERROR_ACCESSDENIED;
             Send(Reply("200", "{}").substr(0, 12));
             fnRequest();
         },
         "event>>> COsUsbHttp::ReadUsb: GetOverlappedResult failed..." + szError, ""},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szName);
        // Every fault, the waiting bytes and the frame skip are reset, so no case sees what an
        // earlier one left, such as the 12 bytes of the later-read case.
        m_scanner.u32WriteError = 0;
        m_scanner.u32WriteLaterError = 0;
        m_scanner.blHoldWrites = false;
        m_scanner.u32ReadError = 0;
        m_scanner.szIn.clear();
        p->m_u32FrameSkip = 0;
        size_t sizetFrom = OsTestLogText().size();
        c.fnRun();
        // The write-later cases complete from threadLater, which must be joined before the log is
        // read.
        if (m_scanner.threadLater.joinable()) {
            m_scanner.threadLater.join();
        }
        std::string szLog = OsTestLogText().substr(sizetFrom);
        EXPECT_NE(szLog.find(c.szLine), std::string::npos) << szLog;
        if (!c.szNotLine.empty()) {
            EXPECT_EQ(szLog.find(c.szNotLine), std::string::npos) << szLog;
        }
    }
}

TEST_F(UsbHttpUsbTest, DeleteGoesOnWithoutTheLockAfterItsFiftiethTry)
{
    std::mutex mutexGate;
    std::condition_variable cond;
    bool blHeld = false;
    bool blRelease = false;
    // The helper thread holds m_mutexUsbRequest until told to let go, and each side waits at most
    // 10 s.
    std::thread thread([&] {
        std::lock_guard<std::mutex> lockRequest(p->m_mutexUsbRequest);
        std::unique_lock<std::mutex> lock(mutexGate);
        blHeld = true;
        cond.notify_all();
        cond.wait_for(lock, std::chrono::seconds(10), [&] { return blRelease; });
    });
    {
        std::unique_lock<std::mutex> lock(mutexGate);
        cond.wait_for(lock, std::chrono::seconds(10), [&] { return blHeld; });
    }
    // The DELETE still succeeds while the lock is held elsewhere. It logs once that it keeps
    // going, and writes a single kind '8' frame.
    EXPECT_EQ(m_pchannel->WriteRead("DELETE", "api/scanner/event?PCID=a", nullptr, 0, nullptr, nullptr, 1000, false,
                                    nullptr),
              OS_STS_SUCCESS);
    {
        std::lock_guard<std::mutex> lock(mutexGate);
        blRelease = true;
        cond.notify_all();
    }
    thread.join();
    EXPECT_EQ(OsTestLogCount("OsSyncSpinLockNoWait timeout on delete (keep going)..."), 1u);
    ASSERT_EQ(Written().size(), 1u);
    EXPECT_EQ(Written()[0][4], '8');
}

TEST_F(UsbHttpUsbTest, WriteFailuresAreReported)
{
    struct Case {
        uint32_t u32Error;
        EOSSTS eossts;
    };
    // A general failure reads as a lost device, and access denied reads as a plain failure.
    const Case acase[] = {{OS_PLATUSBSCAN_ERROR_GENFAILURE, OS_STS_DISCONNECTED},
                          {OS_PLATUSBSCAN_ERROR_ACCESSDENIED, OS_STS_FAIL}};
    for (const Case &c : acase) {
        m_scanner.u32WriteError = c.u32Error;
        EXPECT_EQ(Get().eossts, c.eossts) << c.u32Error;
    }
    EXPECT_TRUE(OsTestLogContains("event>>> rsp <writefile failed>...31"));
}

TEST_F(UsbHttpUsbTest, SecretsAreMaskedInLogTraceAndDump)
{
    SetCfg(OS_CFGTAG_FORCEUSBEVENTDUMP, "1");
    // Masking keeps each value's length as written: "4321" becomes four stars, and pa\"ir, six
    // characters including its backslash, becomes six. Name is not masked, even though its value
    // starts with 4321.
    const std::string szBody = "{\"SecurityPin\":\"4321\",\"PairingId\": \"pa\\\"ir\",\"Name\":\"4321x\"}";
    const std::string szMasked = "{\"SecurityPin\":\"****\",\"PairingId\": \"******\",\"Name\":\"4321x\"}";
    EXPECT_EQ(m_pchannel->WriteRead("POST", "api/scanner/event", szBody.c_str(), static_cast<int32_t>(szBody.size()),
                                    nullptr, nullptr, 1000, false, nullptr),
              OS_STS_SUCCESS);
    ASSERT_EQ(Written().size(), 1u);
    EXPECT_NE(Written()[0].find(szBody), std::string::npos) << "the scanner gets the real values";
    std::string szLog = OsTestLogText();
    EXPECT_NE(szLog.find(szMasked), std::string::npos);
    EXPECT_EQ(szLog.find("\"4321\""), std::string::npos);
    EXPECT_EQ(szLog.find("pa\\\"ir"), std::string::npos);
    std::string szTrace;
    for (const std::string &szText : s_vszTrace) {
        szTrace += szText;
    }
    EXPECT_NE(szTrace.find(szMasked), std::string::npos);
    EXPECT_EQ(szTrace.find("\"4321\""), std::string::npos);
    std::string szFolder = std::string(OsCfgText(OS_CFGTAG_LOGDIRECTORY)) + "/usb";
    std::vector<std::filesystem::path> vpath;
    for (const auto &entry : std::filesystem::directory_iterator(szFolder)) {
        vpath.push_back(entry.path());
    }
    ASSERT_EQ(vpath.size(), 1u);
    // The dump file name carries the serial, with its spaces and slashes turned into underscores,
    // and ends in _send.txt.
    EXPECT_NE(vpath[0].filename().string().find("_SN_1_.._x_send.txt"), std::string::npos) << vpath[0];
    struct stat st {};
    ASSERT_EQ(lstat(vpath[0].c_str(), &st), 0);
    // The dump is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string szDump = OsTestReadFile(vpath[0].string());
    EXPECT_NE(szDump.find(szMasked), std::string::npos);
    EXPECT_EQ(szDump.find("\"4321\""), std::string::npos);
}

TEST_F(UsbHttpUsbTest, DumpWithoutDataSaysSo)
{
    SetCfg(OS_CFGTAG_FORCEUSBEVENTDUMP, "1");
    // A trace with no data still writes one dump, whose text is "bad value: (nil) 0".
    OsUsbHttpTrace(false, "S", nullptr, 0);
    std::string szFolder = std::string(OsCfgText(OS_CFGTAG_LOGDIRECTORY)) + "/usb";
    std::vector<std::string> vszDumps;
    for (const auto &entry : std::filesystem::directory_iterator(szFolder)) {
        vszDumps.push_back(OsTestReadFile(entry.path().string()));
    }
    EXPECT_EQ(vszDumps, std::vector<std::string>{"bad value: (nil) 0"});
}

TEST_F(UsbHttpUsbTest, RepliesForOtherThreadsComeFromTheQueue)
{
    // With thread id 0, WriteRead is not on the Monitor's thread, so it takes its reply from the
    // queue. A queued 404 still gives OS_STS_SUCCESS, along with its text.
    p->m_u64MonitorThreadId = 0;
    char *pszReply = OsStrDup("{\"x\":1}", 0, __FILE__, __LINE__);
    OsUsbHttpReply osusbhttpreply{404, pszReply};
    ASSERT_TRUE(p->m_poslnkReplies->Add(&osusbhttpreply));
    Got got = Get();
    EXPECT_EQ(got.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(got.u32Status, 404u);
    EXPECT_EQ(got.szReply, "{\"x\":1}");
    s_vlWaits.clear();
    // With the queue empty and waits recorded, 100 ms runs out as five pauses of 20 ms.
    OsUsbSetWait(RecordWait);
    got = Get(100);
    OsUsbSetWait(nullptr);
    EXPECT_EQ(got.eossts, OS_STS_TIMEOUT);
    EXPECT_EQ(s_vlWaits, std::vector<int32_t>(5, 20));
    EXPECT_TRUE(OsTestLogContains("Timeout waiting for event reply on USB..."));
}

TEST_F(UsbHttpUsbTest, RequestsWaitForTheMonitorToRun)
{
    // Status 1 fails the request, and OS_USBHTTP_STARTING is returned as the result. Neither case
    // writes anything.
    p->m_lMonitorStatus = 1;
    EXPECT_EQ(Get().eossts, OS_STS_FAIL);
    p->m_lMonitorStatus = OS_USBHTTP_STARTING;
    EXPECT_EQ(Get().eossts, static_cast<EOSSTS>(OS_USBHTTP_STARTING));
    EXPECT_TRUE(Written().empty());
}

TEST_F(UsbHttpUsbTest, OpenNeedsBothPipesAndLeavesNothingOpenWithout)
{
    // Closes the pipes SetUp opened before trying again.
    m_pchannel->UsbClose();
    m_scanner.blNoOutPipe = true;
    EXPECT_EQ(m_pchannel->UsbOpen(), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("Missing one or more pipes..."));
    EXPECT_EQ(m_scanner.lOpen, 0);
    // The failed open leaves no handle open and the pipe pointer null.
    EXPECT_EQ(p->m_pfileBulkinterrupt, nullptr);
    SStrCpy(p->m_osusbfind.szDevicefilename, sizeof(p->m_osusbfind.szDevicefilename), "\\\\.\\Usbscan8");
    EXPECT_EQ(m_pchannel->UsbOpen(), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("CreateFileW failed...<\\\\.\\Usbscan8\\0>"));
}

TEST_F(UsbHttpUsbTest, DrainDiscardsWhatIsWaitingAndEnds)
{
    // All 20000 bytes are gone after DrainUsb, and the reply sent afterwards is read normally.
    Send(std::string(20000, 'j'));
    m_pchannel->DrainUsb();
    EXPECT_TRUE(m_scanner.szIn.empty());
    Send(Reply("200", "{\"after\":1}"));
    EXPECT_EQ(Get().szReply, "{\"after\":1}");
}

// The network wire takes the same call through the socket's client.
TEST_F(UsbHttpUsbTest, NetworkWireRequestsGoThroughTheClient)
{
    // The USB pipes stay open, but the wire is set to network and the base URL to a local server.
    // The request line then carries only the path, where the USB frame carried the full URL.
    OsTestHttpServer server({OsTestHttpReply("200 OK", "{\"n\":1}")});
    p->m_osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    SStrPrintf(p->m_szBaseUrl, sizeof(p->m_szBaseUrl), "http://127.0.0.1:%u", server.Port());
    p->m_possocket = new COsSocket();
    Got got = Get(5000);
    delete p->m_possocket;
    p->m_possocket = nullptr;
    EXPECT_EQ(got.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(got.u32Status, 200u);
    EXPECT_EQ(got.szReply, "{\"n\":1}");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].rfind("GET /api/config/settings HTTP/1.1\r\n", 0), 0u) << server.Requests()[0];
}

// Uses the scripted peer instead of the fake provider. The helper expects success and returns the
// reply text.
class UsbHttpPeerTest : public UsbHttpChannelEnv {
protected:
    std::string Settings(uint32_t *a_pu32Status)
    {
        char *pszReply = nullptr;
        int32_t lLength = 0;
        EXPECT_EQ(m_pchannel->WriteRead("GET", "api/config/settings", nullptr, 0, &pszReply, &lLength, 5000, false,
                                        a_pu32Status),
                  OS_STS_SUCCESS);
        std::string szReply = pszReply != nullptr ? pszReply : "";
        if (pszReply != nullptr) {
            OsMemFree(pszReply, __FILE__, __LINE__, 0);
        }
        return szReply;
    }

    OsTestHttpScanner m_scanner;
};

TEST_F(UsbHttpPeerTest, SettingsReadOverUsb)
{
    const std::string szSettings = OsTestHttpStatusJson(OsTestHttpStatusDoc::Serial);
    m_scanner.Script(OsTestHttpEndpoint::Settings, {OsTestHttpAnswerReply(200, szSettings)});
    // The peer serves its script on a USB device. The channel opens that device as the Monitor,
    // reads once, and must leave no file open.
    OsTestHttpScannerUsb usb(m_scanner);
    COsThread osthread;
    COsUsbHttpImpl *p = ActAsMonitor(m_pchannel.get(), &osthread, usb.DeviceName());
    ASSERT_EQ(m_pchannel->UsbOpen(), OS_STS_SUCCESS);
    uint32_t u32Status = 0;
    EXPECT_EQ(Settings(&u32Status), szSettings);
    EXPECT_EQ(u32Status, 200u);
    m_pchannel->UsbClose();
    p->m_posthreadMonitor = nullptr;
    EXPECT_EQ(usb.OpenFiles(), 0u);
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Settings), 1u);
    EXPECT_EQ(m_scanner.Violations(), std::vector<std::string>{});
}

TEST_F(UsbHttpPeerTest, SettingsReadOverTheNetwork)
{
    const std::string szSettings = OsTestHttpStatusJson(OsTestHttpStatusDoc::Serial);
    m_scanner.Script(OsTestHttpEndpoint::Settings, {OsTestHttpAnswerReply(200, szSettings)});
    // The same script goes over the network: the base URL points at the peer's port with a fresh
    // socket, which is freed afterwards.
    OsTestHttpScannerNet net(m_scanner);
    COsUsbHttpImpl *p = OsUsbHttpImplOf(m_pchannel.get());
    p->m_osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    SStrPrintf(p->m_szBaseUrl, sizeof(p->m_szBaseUrl), "http://127.0.0.1:%u", net.Port());
    p->m_possocket = new COsSocket();
    uint32_t u32Status = 0;
    EXPECT_EQ(Settings(&u32Status), szSettings);
    EXPECT_EQ(u32Status, 200u);
    delete p->m_possocket;
    p->m_possocket = nullptr;
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Settings), 1u);
    EXPECT_EQ(m_scanner.Violations(), std::vector<std::string>{});
}
