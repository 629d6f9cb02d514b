/*
 * These tests check the socket framing behind a USB session's transfers, where each transfer
 * travels as one frame: a 16-byte header followed by the payload. The fixture opens a COsUsb,
 * brings its network session on line, and connects only the pipes each test needs, either to the
 * loopback scanner peer or to a RawSink. All transfers go through IoctlSocket by way of the Ioctl,
 * Write and Read helpers. Tests set fields of the shared OsUsbImplPod directly and queue the
 * peer's scripted steps before the transfers that use them. They then check the returned status,
 * the byte counts, the pod's state, the log lines and the peer's transcript.
 */
#include "usb/session/os_cosusbnetframe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_testenv.h"
#include "os_testscannerpeer.h"
#include "os_testusbsession.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbdevicelock.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbioctl.h"
#include "usb/session/os_cosusbnetsock.h"

using namespace std::string_literals;

namespace {

using Pipe = OsTestScannerPipe;
using Step = OsTestDataStep::Kind;

// Bound given to OsTestUsbNetSessionReady for bringing the network session on line in SetUp.
constexpr int32_t kPipeTimeoutMs = 2000;
// Short read time-out for the cases where the scanner is scripted to stay silent, so that each of
// them ends quickly.
constexpr int32_t kSilenceMs = 200;

// A lock task whose bytes contain "<resourcelock>", the marker a lock-out write looks for before
// it sets m_blLockSent.
const std::string kLockRequest =
    "<task id='1' reply='0'>\n\t<resourcelock>\n\t\t<userid><![CDATA[me]]></userid>\n\t\t<pcid>pc</pcid>\n"
    "\t</resourcelock>\n</task>\n"s;
// An unlock task whose bytes contain "<resourceunlock>", which sets m_blUnlockSent when written to
// the lock-out pipe.
const std::string kUnlockRequest = "<task id='2' reply='0'>\n\t<resourceunlock>\n\t\t<lockid>77</lockid>\n"
                                   "\t</resourceunlock>\n</task>\n"s;

// Builds a_sizet bytes that cycle through 23 values starting at a_chFirst, so misordered or
// shifted bytes show up in a comparison. For example, Bytes(100, 'a') runs 'a' to 'w' and begins
// again at 'a' at index 23.
std::string Bytes(size_t a_sizet, char a_chFirst)
{
    std::string sz;
    for (size_t i = 0; i < a_sizet; ++i) {
        sz.push_back(static_cast<char>(a_chFirst + i % 23));
    }
    return sz;
}

// A loopback listener whose one connection the test reads itself, or
// leaves unread so that the client's buffers fill.
class RawSink {
public:
    // Binds to loopback with port 0 (addr is zeroed), lets the kernel choose a port, and reads the
    // chosen port back with getsockname. m_blReady is true only if bind, listen and getsockname
    // all succeed; the && chain stops at the first failure.
    RawSink()
    {
        m_hListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set on the listener before listen so that the accepted connection also starts with a
        // small receive buffer, which lets a client's writes fill it quickly.
        int lSmall = 4096;
        setsockopt(m_hListen, SOL_SOCKET, SO_RCVBUF, &lSmall, sizeof(lSmall));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t socklen = sizeof(addr);
        m_blReady = bind(m_hListen, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
                    listen(m_hListen, 1) == 0 &&
                    getsockname(m_hListen, reinterpret_cast<sockaddr *>(&addr), &socklen) == 0;
        // When bind or getsockname fails, addr keeps its zeroed port and Port() returns 0.
        m_u16Port = ntohs(addr.sin_port);
    }
    // Joins the drain first, so the thread no longer uses m_hConnection when the handles are
    // closed. The drain sets m_hConnection to -1 after closing it, so that handle is not closed
    // twice here.
    ~RawSink()
    {
        if (m_threadDrain.joinable()) {
            m_threadDrain.join();
        }
        for (int h : {m_hListen, m_hConnection}) {
            if (h >= 0) {
                close(h);
            }
        }
    }
    // The object owns two descriptors and a thread, so copying is forbidden.
    RawSink(const RawSink &) = delete;
    RawSink &operator=(const RawSink &) = delete;

    bool IsReady() const { return m_blReady; }
    uint16_t Port() const { return m_u16Port; }

    // After a pause, reads everything until the client closes (at most 10 s).
    void DrainAfter(int a_lPauseMs)
    {
        // Blocks until a client connects. Tests call ConnectPort before this, so the connection is
        // already waiting in the backlog of one.
        m_hConnection = accept4(m_hListen, nullptr, nullptr, SOCK_CLOEXEC);
        // Polls in 20 ms slices up to 500 times (about 10 s when nothing arrives). A recv of 0
        // (the client closed) or an error ends the loop and closes the connection.
        m_threadDrain = std::thread([this, a_lPauseMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(a_lPauseMs));
            char ach[65536];
            for (int i = 0; i < 500; ++i) {
                pollfd pfd{m_hConnection, POLLIN, 0};
                if (poll(&pfd, 1, 20) != 1) {
                    continue;
                }
                ssize_t sRead = recv(m_hConnection, ach, sizeof(ach), 0);
                if (sRead <= 0) {
                    // The client's graceful close waits for this one.
                    close(m_hConnection);
                    m_hConnection = -1;
                    return;
                }
                m_szReceived.append(ach, static_cast<size_t>(sRead));
            }
        });
    }

    // What the drain read, once the client has closed.
    std::string Received()
    {
        // Joins the drain thread, so it must only follow DrainAfter. It returns once the drain has
        // seen the client close or has used up its polls.
        m_threadDrain.join();
        return m_szReceived;
    }

private:
    int m_hListen = -1;
    int m_hConnection = -1;
    uint16_t m_u16Port = 0;
    bool m_blReady = false;
    std::thread m_threadDrain;
    std::string m_szReceived;
};

// A network session made by hand: open, on line, its pipes connected one
// by one to the loopback scanner (or another listener) as a test needs.
class UsbNetFrameTest : public OsTestStartedEnv {
protected:
    // m_pod points into the impl that m_posusb owns. It stays valid only until TearDown resets
    // m_posusb. No pipe is connected here; each test connects its own.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        ASSERT_TRUE(m_peer.IsReady());
        m_posusb = std::make_unique<COsUsb>();
        ASSERT_NE(m_posusb->GetImpl(), nullptr);
        m_pod = m_posusb->GetImpl()->GetPod();
        OsTestUsbNetSessionReady(m_pod, kPipeTimeoutMs);
    }

    void TearDown() override
    {
        // The session is destroyed first, while the environment it was started in still stands.
        m_posusb.reset();
        OsTestStartedEnv::TearDown();
    }

    // Connects a COsSocket to the given loopback port, optionally runs the "12345" echo, and then
    // hands the socket to the pod's slot for a_eosusbpipe through release. A failed ASSERT here
    // returns only from this helper, so the calling test goes on running.
    void ConnectPort(uint16_t a_u16Port, int32_t a_eosusbpipe, bool a_blEcho = false)
    {
        auto possocket = std::make_unique<COsSocket>();
        ASSERT_EQ(possocket->Connect("127.0.0.1", std::to_string(a_u16Port).c_str(), "test", 0, 1, 2000, true, false,
                                     OS_SOCKETTLS_NONE),
                  OS_STS_SUCCESS);
        if (a_blEcho) {
            ASSERT_EQ(OsUsbNetSocketEcho(possocket.get(), "12345", 2000, "test"), OS_STS_SUCCESS);
        }
        ASSERT_TRUE(OsUsbNetSocketSet(m_pod, a_eosusbpipe, possocket.release()));
    }

    // Echoed as the device lock proves a socket, so the scanner serves the
    // connection by the time it is in the slot.
    void Connect(Pipe a_pipe, int32_t a_eosusbpipe) { ConnectPort(m_peer.Port(a_pipe), a_eosusbpipe, true); }

    // Calls IoctlSocket with no input buffer. The single data buffer serves as the source for
    // writes and the destination for reads, which is why the const is cast away.
    EOSSTS Ioctl(int32_t a_eosusbioctl, const void *a_pvData, uint32_t a_u32Data, uint32_t *a_pu32Returned,
                 bool a_blLockExchange = false, int32_t a_lTimeout = 0)
    {
        return m_posusb->GetImpl()->IoctlSocket(a_eosusbioctl, nullptr, 0, const_cast<void *>(a_pvData), a_u32Data,
                                                a_pu32Returned, a_blLockExchange, a_lTimeout);
    }

    // Sends the string's bytes as one transfer. The count returned is dropped, so callers that
    // need it use Ioctl directly.
    EOSSTS Write(int32_t a_eosusbioctl, const std::string &a_szData, bool a_blLockExchange = false)
    {
        uint32_t u32Returned = 0;
        return Ioctl(a_eosusbioctl, a_szData.data(), static_cast<uint32_t>(a_szData.size()), &u32Returned,
                     a_blLockExchange);
    }

    // One read of up to a_u32Size bytes; the status goes out.
    std::string Read(int32_t a_eosusbioctl, uint32_t a_u32Size, EOSSTS *a_peossts, bool a_blLockExchange = false,
                     int32_t a_lTimeout = 0)
    {
        // The count starts at 99 so that an unset count is visible. For example, with 512 bytes of
        // room, an untouched count would give 99 zero bytes rather than "". A test that expects ""
        // therefore also proves the count was set to 0. The min keeps the result within the room
        // that was asked for.
        std::string sz(a_u32Size, '\0');
        uint32_t u32Returned = 99;
        *a_peossts = Ioctl(a_eosusbioctl, sz.data(), a_u32Size, &u32Returned, a_blLockExchange, a_lTimeout);
        sz.resize(std::min(u32Returned, a_u32Size));
        return sz;
    }

    // The payloads the scanner took on the pipe, once it has taken a_sizet.
    std::vector<std::string> Received(Pipe a_pipe, size_t a_sizet = 1)
    {
        // Waits, bounded at 5000 ms, until the peer has taken at least a_sizet payloads on the
        // pipe, then reads the list again. The returned list may therefore hold more than a_sizet
        // entries.
        OsTestUsbEventually([&] { return m_peer.Received(a_pipe).size() >= a_sizet; }, 5000);
        return m_peer.Received(a_pipe);
    }

    // Declared before m_posusb, so the peer outlives the session even without TearDown's explicit
    // reset.
    OsTestScannerPeer m_peer;
    std::unique_ptr<COsUsb> m_posusb;
    OsUsbImplPod *m_pod = nullptr;
};

} // namespace

// However a frame arrives and however much room each read has, the reads
// give its payload in order and the stream stays aligned on the next header.
TEST_F(UsbNetFrameTest, ReadsGiveAFramesPayloadInOrderAndStayAlignedOnTheNextHeader)
{
    // Each case gives the peer's delivery step, the read ioctl, the room offered to each
    // successive read, and the size each read should return.
    const struct {
        const char *szName;
        Step step;
        int32_t eosusbioctl;
        std::vector<uint32_t> vu32Room;
        std::vector<size_t> vsizetGot;
    } acase[] = {
        {"whole", Step::Send, OS_USBIOCTL_BULKIN, {100}, {100}},
        {"split header", Step::SplitHeader, OS_USBIOCTL_IMAGEFRONT, {100}, {100}},
        {"surplus", Step::Send, OS_USBIOCTL_BULKIN, {60, 60}, {60, 40}},
        {"split payload, plain read", Step::SplitPayload, OS_USBIOCTL_IMAGEREAR, {100}, {100}},
        {"split payload, variable read", Step::SplitPayload, OS_USBIOCTL_BULKINVARIABLE, {100, 100}, {50, 50}},
    };
    // Each pipe is connected once, before the loop. The frame read in one case must therefore
    // leave its stream aligned for the next case on the same pipe.
    Connect(Pipe::BulkIn, OS_USBPIPE_BULKIN);
    Connect(Pipe::ImageFront, OS_USBPIPE_IMAGEFRONT);
    Connect(Pipe::ImageRear, OS_USBPIPE_IMAGEREAR);
    const std::string szFrame = Bytes(100, 'a');
    for (const auto &c : acase) {
        SCOPED_TRACE(c.szName);
        // Maps the ioctl to the peer's pipe. Both BULKIN and BULKINVARIABLE fall through to
        // BulkIn.
        Pipe pipe = OsUsbIoctlPipe(c.eosusbioctl) == OS_USBPIPE_IMAGEFRONT  ? Pipe::ImageFront
                    : OsUsbIoctlPipe(c.eosusbioctl) == OS_USBPIPE_IMAGEREAR ? Pipe::ImageRear
                                                                            : Pipe::BulkIn;
        m_peer.ScriptData(pipe, {c.step, szFrame});
        // A second short frame follows every test frame. If the reads left any of the first
        // frame's bytes behind, or ate part of the next header, the read after them would not
        // return exactly "next".
        m_peer.ScriptData(pipe, {Step::Send, "next"});
        std::string szAll;
        // In the "surplus" case the second read offers 60 bytes but only 40 remain, so it returns
        // 40 and stops at the frame's end. The variable read returns each half as it arrives (50
        // and 50), while the plain read waits for all 100 bytes.
        for (size_t i = 0; i < c.vu32Room.size(); ++i) {
            EOSSTS eossts = OS_STS_FAIL;
            std::string sz = Read(c.eosusbioctl, c.vu32Room[i], &eossts);
            EXPECT_EQ(eossts, OS_STS_SUCCESS);
            EXPECT_EQ(sz.size(), c.vsizetGot[i]) << i;
            szAll += sz;
        }
        EXPECT_EQ(szAll, szFrame);
        EOSSTS eossts = OS_STS_FAIL;
        EXPECT_EQ(Read(c.eosusbioctl, 60, &eossts), "next");
        EXPECT_EQ(eossts, OS_STS_SUCCESS);
        // After a whole frame has been consumed, the pipe's overflow flag must still be clear.
        EXPECT_EQ(m_pod->m_ablOverflow[OsUsbIoctlPipe(c.eosusbioctl)].load(), 0);
    }
    // Only the "surplus" case asks for more than remains, so this log line is written once across
    // all cases.
    EXPECT_EQ(OsTestLogCount("usb>>> size error, request greater than available...60 >= 40"), 1u);
    EXPECT_TRUE(m_peer.Violations().empty());
}

TEST_F(UsbNetFrameTest, AWriteSendsOneFrameAndCountsOnlyItsPayloadWhateverTheRetryRecord)
{
    Connect(Pipe::BulkOut, OS_USBPIPE_BULKOUT);
    m_pod->m_lLockId = 42;
    const std::string szData = Bytes(100, 'A');
    // Covers a zero, a negative and a positive retry record. Each write needs its own scripted
    // Receive step on the peer.
    for (int32_t lAttempts : {0, -1, 3}) {
        SCOPED_TRACE(lAttempts);
        m_pod->m_aosusbretry[OS_USBPIPE_BULKOUT].lAttempts = lAttempts;
        m_peer.ScriptData(Pipe::BulkOut, {Step::Receive, ""});
        uint32_t u32Returned = 0;
        EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKOUT, szData.data(), 100, &u32Returned), OS_STS_SUCCESS);
        // The count covers only the payload: 100, not the 116 bytes that go out on the wire.
        EXPECT_EQ(u32Returned, 100u);
    }
    EXPECT_EQ(Received(Pipe::BulkOut, 3), std::vector<std::string>(3, szData));
    std::vector<std::string> vszFrames;
    for (const std::string &sz : m_peer.Transcript()) {
        if (sz.rfind("bulkout < ", 0) == 0) {
            vszFrames.push_back(sz);
        }
    }
    // 116 is the 16-byte header plus 100 payload bytes. The lock id 42 comes from m_lLockId, which
    // the test set above.
    EXPECT_EQ(vszFrames, std::vector<std::string>(3, "bulkout < total=116 version=1 header=16 lockid=42"));
    // Only the record of 3 logs an attempt line, and the first attempt succeeds, so no second
    // attempt is logged.
    EXPECT_EQ(OsTestLogCount("usb>>> attempt 1 of 3"), 1u);
    EXPECT_EQ(OsTestLogCount("usb>>> attempt 2 of 3"), 0u);
    EXPECT_TRUE(m_peer.Violations().empty());
}

// The first write ends as a disconnect while nothing of it went out; the
// second sends the whole frame once the receiver reads again.
TEST_F(UsbNetFrameTest, AWriteThatEndsAsADisconnectIsSentOnceMore)
{
    RawSink sink;
    ASSERT_TRUE(sink.IsReady());
    ConnectPort(sink.Port(), OS_USBPIPE_BULKOUT);
    // SetBufferSizes shrinks the client's buffers to 4096 bytes. A 4 MiB write to a sink that
    // reads nothing must then fail with no retries. Afterwards the retry count is restored and the
    // socket is cancelled, so the next write starts after a failure.
    COsUsbNetSocket socket(m_pod, OS_USBPIPE_BULKOUT);
    ASSERT_EQ(socket->SetBufferSizes(4096, 4096), OS_STS_SUCCESS);
    const std::string szFill(4 * 1024 * 1024, 'f');
    uint32_t u32Written = 0;
    int32_t lRetries = socket->GetWriteRetries();
    socket->SetWriteRetries(0);
    ASSERT_NE(socket->Write(szFill.data(), static_cast<uint32_t>(szFill.size()), &u32Written, 100, 0, true),
              OS_STS_SUCCESS)
        << "the buffers are full";
    socket->SetWriteRetries(lRetries);
    socket->Cancel();
    // The sink starts reading only 300 ms later. The 5000 ms pipe time-out lets the test's write
    // outlast that pause once its first attempt ends as a disconnect.
    sink.DrainAfter(300);
    m_pod->m_alTimeout[OS_USBPIPE_BULKOUT] = 5000;
    const std::string szData = Bytes(100, 'A');

    EXPECT_EQ(Write(OS_USBIOCTL_BULKOUT, szData), OS_STS_SUCCESS);

    EXPECT_EQ(OsTestLogCount("usbpnp>>> retry (we may be recovering from a lock timeout)..."), 1u);
    // The wrapper is emptied and the sockets are freed. This closes the client side, which is the
    // close the drain waits for before Received can return.
    socket = COsUsbNetSocket();
    m_posusb->GetImpl()->FreeSockets();
    std::string szReceived = sink.Received();
    // Part of the filler from the failed write may arrive first, so only the last 116 bytes
    // (header and payload) are compared with the frame.
    ASSERT_GE(szReceived.size(), 116u);
    EXPECT_EQ(szReceived.substr(szReceived.size() - 116), OsTestScannerFrame(szData));
}

// A lock-in frame's header carries the lock id every later frame sends.
TEST_F(UsbNetFrameTest, TheLockIdOfALockInHeaderGoesOutInLaterFrames)
{
    Connect(Pipe::LockOut, OS_USBPIPE_LOCKOUT);
    Connect(Pipe::LockIn, OS_USBPIPE_LOCKIN);
    Connect(Pipe::BulkOut, OS_USBPIPE_BULKOUT);
    OsTestLockReply reply;
    reply.u32LockId = 77;
    reply.blInquiry = false;
    // The scripted lock answer carries lock id 77 and is not an inquiry.
    m_peer.ScriptLock(reply);
    m_peer.ScriptData(Pipe::BulkOut, {Step::Receive, ""});

    EXPECT_EQ(Write(OS_USBIOCTL_LOCKOUT, kLockRequest, true), OS_STS_SUCCESS);
    EXPECT_EQ(m_pod->m_blLockSent.load(), 1);
    EOSSTS eossts = OS_STS_FAIL;
    std::string szAnswer = Read(OS_USBIOCTL_LOCKIN, 1024, &eossts, true);
    EXPECT_EQ(eossts, OS_STS_SUCCESS);
    EXPECT_NE(szAnswer.find("<lockid>77</lockid>"), std::string::npos) << szAnswer;
    // The lock id is taken from the lock-in frame. The next bulk-out header (total 20 = 16 + 4
    // bytes of "data") must then carry 77.
    EXPECT_EQ(m_pod->m_lLockId.load(), 77);
    EXPECT_EQ(Write(OS_USBIOCTL_BULKOUT, "data"), OS_STS_SUCCESS);
    EXPECT_TRUE(m_peer.AwaitLine("bulkout < total=20 version=1 header=16 lockid=77"));
    EXPECT_TRUE(m_peer.Violations().empty());
}

// The lock requests are looked for in the data's bytes, which need not be
// text, and only within the size given.
TEST_F(UsbNetFrameTest, ALockOutWriteNotesTheRequestItCarries)
{
    RawSink sink;
    ASSERT_TRUE(sink.IsReady());
    ConnectPort(sink.Port(), OS_USBPIPE_LOCKOUT);
    ConnectPort(sink.Port(), OS_USBPIPE_BULKOUT);
    // Each case fixes the bytes written, how many of them are passed as the size, and the lock
    // flags expected afterwards. Both flags are preset to 1 before every write.
    const struct {
        int32_t eosusbioctl;
        std::string szData;
        size_t sizetSent;
        uint8_t blLockSent;
        uint8_t blUnlockSent;
    } acase[] = {
        {OS_USBIOCTL_LOCKOUT, "\0\x01<resourcelock>"s, 16, 1, 0},
        {OS_USBIOCTL_LOCKOUT, "\0<resourceunlock>\0"s, 18, 0, 1},
        {OS_USBIOCTL_LOCKOUT, "\0<resourcelock>"s, 14, 0, 0},
        {OS_USBIOCTL_LOCKOUT, "no request"s, 10, 0, 0},
        {OS_USBIOCTL_BULKOUT, "<resourcelock>"s, 14, 0, 0},
    };
    for (const auto &c : acase) {
        SCOPED_TRACE(c.szData);
        m_pod->m_blLockSent = 1;
        m_pod->m_blUnlockSent = 1;
        uint32_t u32Returned = 0;
        EXPECT_EQ(Ioctl(c.eosusbioctl, c.szData.data(), static_cast<uint32_t>(c.sizetSent), &u32Returned),
                  OS_STS_SUCCESS);
        // The count is the size passed in, whatever the data holds.
        EXPECT_EQ(u32Returned, c.sizetSent);
        EXPECT_EQ(m_pod->m_blLockSent.load(), c.blLockSent);
        EXPECT_EQ(m_pod->m_blUnlockSent.load(), c.blUnlockSent);
    }
}

// After an unlock the scanner may close the lock pipes at once: that is
// no failure. After a lock request, no answer is a busy scanner.
TEST_F(UsbNetFrameTest, ALockInReadWithoutAnAnswerEndsByTheRequestLastSent)
{
    // szRequest binds to one of the two global requests, so no string is copied per case.
    const struct {
        const char *szName;
        const std::string &szRequest;
        bool blLockIn;
        EOSSTS eossts;
    } acase[] = {
        {"unlock, lock-in gone", kUnlockRequest, false, OS_STS_SUCCESS},
        {"unlock, no answer", kUnlockRequest, true, OS_STS_SUCCESS},
        {"lock, no answer", kLockRequest, true, OS_STS_BUSY},
    };
    for (const auto &c : acase) {
        SCOPED_TRACE(c.szName);
        // Each pass connects afresh, and FreeSockets at the end of the pass empties the slots for
        // the next case.
        Connect(Pipe::LockOut, OS_USBPIPE_LOCKOUT);
        if (c.blLockIn) {
            Connect(Pipe::LockIn, OS_USBPIPE_LOCKIN);
        }
        OsTestLockReply reply;
        reply.kind = OsTestLockReply::Kind::Silence;
        m_peer.ScriptLock(reply);
        ASSERT_EQ(Write(OS_USBIOCTL_LOCKOUT, c.szRequest), OS_STS_SUCCESS);
        EOSSTS eossts = OS_STS_FAIL;
        // The 200 ms read time-out meets the peer's silence. The "" check relies on Read's count
        // starting at 99, so it proves the count was set to 0.
        EXPECT_EQ(Read(OS_USBIOCTL_LOCKIN, 512, &eossts, false, kSilenceMs), "");
        EXPECT_EQ(eossts, c.eossts);
        // When lock-in was connected, the failed read frees the sockets and the lock-out slot is
        // empty. When lock-in was never connected, the lock-out socket remains.
        EXPECT_EQ(static_cast<bool>(COsUsbNetSocket(m_pod, OS_USBPIPE_LOCKOUT)), !c.blLockIn)
            << "a failed read frees the sockets";
        // Whichever request was written, the read leaves the unlock note cleared, and the
        // connection record stays ADDED.
        EXPECT_EQ(m_pod->m_blUnlockSent.load(), 0);
        EXPECT_EQ(m_pod->m_osusbinfo.osusbfind.eosusbconnection, OS_USBCONNECTION_ADDED);
        m_posusb->GetImpl()->FreeSockets();
    }
    // Only the first case, with no lock-in pipe, logs this line.
    EXPECT_EQ(OsTestLogCount("USBXFR: 0 (already disconnected)"), 1u);
    EXPECT_TRUE(m_peer.Violations().empty());
}

TEST_F(UsbNetFrameTest, AnUnlockWithTheLockOutPipeGoneIsDoneWithoutAReconnect)
{
    // No pipe is connected in this test, so the lock-out slot is empty when this unlock, which
    // begins with a NUL byte, is written.
    std::string szData = "\0"s + kUnlockRequest;
    uint32_t u32Returned = 99;
    EXPECT_EQ(Ioctl(OS_USBIOCTL_LOCKOUT, szData.data(), static_cast<uint32_t>(szData.size()), &u32Returned),
              OS_STS_SUCCESS);
    // The call succeeds, but nothing was sent, so the count is 0.
    EXPECT_EQ(u32Returned, 0u);
    EXPECT_TRUE(OsTestLogContains("USBXFR: 0 (already disconnected)"));
    EXPECT_FALSE(OsTestLogContains("usb>>> OpenSocketAndDeviceLock failed..."));
}

// A header whose length field is not 16 or whose total is below it would
// misalign the stream or wrap to a 4 GiB payload: the frame is a lost
// connection and nothing of it is kept.
TEST_F(UsbNetFrameTest, ABadHeaderIsALostConnection)
{
    // In the first case the header length field reads 20 instead of 16. In the second the total is
    // 8, less than the header: 8 − 16 as an unsigned 32-bit value would give a payload of
    // 0xFFFFFFF8 bytes.
    const struct {
        Step step;
        const char *szLine;
    } acase[] = {
        {Step::WrongHeaderLength, "usb>>> bad frame header, taking it for a lost connection...total=20 header=20"},
        {Step::ShortTotal, "usb>>> bad frame header, taking it for a lost connection...total=8 header=16"},
    };
    for (const auto &c : acase) {
        SCOPED_TRACE(c.szLine);
        // Set again on each pass so that the second case starts from the same open, on-line record
        // as the first.
        m_pod->m_osusbinfo.osusbfind.eosusbconnection = OS_USBCONNECTION_ADDED;
        m_pod->m_lIsOpen = 1;
        Connect(Pipe::BulkIn, OS_USBPIPE_BULKIN);
        m_peer.ScriptData(Pipe::BulkIn, {c.step, "abcd"});
        EOSSTS eossts = OS_STS_FAIL;
        Read(OS_USBIOCTL_BULKIN, 100, &eossts);
        EXPECT_EQ(eossts, OS_STS_DISCONNECTED);
        EXPECT_TRUE(OsTestLogContains(c.szLine));
        // Nothing of the bad frame is kept as surplus for a later read.
        EXPECT_EQ(m_pod->m_ablOverflow[OS_USBPIPE_BULKIN].load(), 0);
        m_posusb->GetImpl()->FreeSockets();
    }
    // One lost connection is logged per case.
    EXPECT_EQ(OsTestLogCount("usbpnp>>> looks like we've lost the connection..."), 2u);
}

// A frame that comes a byte at a time, each well within the time-out, is
// cut at the time-out all the same, in its header or in its payload.
TEST_F(UsbNetFrameTest, ATrickledFrameEndsAtItsTimeOutAsAWhole)
{
    const struct {
        const char *szCase;
        int32_t lTimeout;
    } acase[] = {{"in the header", 500}, {"in the payload", 2000}};
    for (const auto &c : acase) {
        SCOPED_TRACE(c.szCase);
        m_pod->m_osusbinfo.osusbfind.eosusbconnection = OS_USBCONNECTION_ADDED;
        m_pod->m_lIsOpen = 1;
        Connect(Pipe::BulkIn, OS_USBPIPE_BULKIN);
        OsTestDataStep step{Step::Send, Bytes(100, 'a')};
        step.lTrickleMs = 100;
        m_peer.ScriptData(Pipe::BulkIn, step);
        // Waits until the peer has started trickling, so that the timing measures only the read.
        ASSERT_TRUE(m_peer.AwaitLine("trickle=100"));
        EOSSTS eossts = OS_STS_FAIL;
        auto tStart = std::chrono::steady_clock::now();
        Read(OS_USBIOCTL_BULKIN, 100, &eossts, false, c.lTimeout);
        auto msTaken = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart);
        EXPECT_EQ(eossts, OS_STS_DISCONNECTED) << "a read that times out is a lost connection";
        // The read must last at least its time-out minus 100 ms and end within 1 s after the
        // time-out.
        EXPECT_GE(msTaken.count(), c.lTimeout - 100);
        EXPECT_LT(msTaken.count(), c.lTimeout + 1000);
        m_posusb->GetImpl()->FreeSockets();
    }
}

// Without the device lock's ports no reconnect brings a socket: each
// attempt ends as a lost connection, however few the record asks for.
TEST_F(UsbNetFrameTest, AReadWhoseReconnectBringsNoSocketTriesEachAttemptAndEndsOffLine)
{
    const struct {
        int32_t lAttempts;
        size_t sizetLost;
    } acase[] = {{3, 3}, {0, 1}, {-2, 1}};
    for (const auto &c : acase) {
        SCOPED_TRACE(c.lAttempts);
        m_pod->m_osusbinfo.osusbfind.eosusbconnection = OS_USBCONNECTION_ADDED;
        m_pod->m_lIsOpen = 1;
        m_pod->m_aosusbretry[OS_USBPIPE_BULKIN].lAttempts = c.lAttempts;
        size_t sizetBefore = OsTestLogCount("usbpnp>>> looks like we've lost the connection...");
        EOSSTS eossts = OS_STS_FAIL;
        Read(OS_USBIOCTL_BULKIN, 100, &eossts);
        EXPECT_EQ(eossts, OS_STS_DISCONNECTED);
        EXPECT_EQ(OsTestLogCount("usbpnp>>> looks like we've lost the connection...") - sizetBefore, c.sizetLost);
    }
    // Only the case with a record of 3 reaches this attempt line.
    EXPECT_EQ(OsTestLogCount("usb>>> attempt 3 of 3"), 1u);
    EXPECT_EQ(OsTestLogCount("usb>>> eosusbpipe 1 failed...7"), 3u);
}

TEST_F(UsbNetFrameTest, AWriteWhoseReconnectFailsGivesItsResult)
{
    // With no socket in the slot, the write's reconnect runs the device lock, which fails, and its
    // FAIL is returned as the result.
    EXPECT_EQ(Write(OS_USBIOCTL_BULKOUT, "data"), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usb>>> OpenSocketAndDeviceLock failed..."));
}

// The lock exchange holds the session's lock word: its transfers never
// run the device lock again, and an off-line record is only marked on line.
TEST_F(UsbNetFrameTest, TheLockExchangesTransfersNeverReconnect)
{
    m_pod->m_osusbinfo.osusbfind.eosusbconnection = OS_USBCONNECTION_REMOVED;
    // The lock exchange's write still fails, since no socket is present, but the record is set to
    // ADDED rather than reconnected through the device lock.
    EXPECT_EQ(Write(OS_USBIOCTL_LOCKOUT, kLockRequest, true), OS_STS_DISCONNECTED);
    EXPECT_EQ(m_pod->m_osusbinfo.osusbfind.eosusbconnection, OS_USBCONNECTION_ADDED);
    EXPECT_TRUE(OsTestLogContains("IoctlSocket:: reconnecting...9 2 0"));
    EOSSTS eossts = OS_STS_FAIL;
    Read(OS_USBIOCTL_LOCKIN, 1024, &eossts, true);
    EXPECT_EQ(eossts, OS_STS_DISCONNECTED);
    // The absence of this line shows that the lock-in read did not run the device lock either.
    EXPECT_FALSE(OsTestLogContains("Missing lock port"));
}

// An unlock runs under the session's lock word: its transfers find an
// off-line record off line and start no connection change, whose word
// comes before the lock word.
TEST_F(UsbNetFrameTest, UnderTheLockWordAnOffLineDeviceStartsNoConnectionChange)
{
    m_pod->m_osusbinfo.osusbfind.eosusbconnection = OS_USBCONNECTION_REMOVED;
    // Holds the session's lock word for the rest of the test while the unlock is written.
    COsUsbLockSpin lockspin(m_pod, 0);
    EXPECT_EQ(Write(OS_USBIOCTL_LOCKOUT, kUnlockRequest), OS_STS_DISCONNECTED);
    EXPECT_TRUE(OsTestLogContains("usb>>> device is offline..."));
    EXPECT_FALSE(OsTestLogContains("OsUsbSetConnection: 1"));
    // The connection spin was never taken, so its owner is still 0.
    EXPECT_EQ(m_pod->m_u64ConnectionSpinOwner.load(), 0u);
}

TEST_F(UsbNetFrameTest, AnOffLineDeviceIsReconnectedFirstAndRefusedWhenThatFails)
{
    m_pod->m_osusbinfo.osusbfind.eosusbconnection = OS_USBCONNECTION_REMOVED;
    EOSSTS eossts = OS_STS_SUCCESS;
    Read(OS_USBIOCTL_BULKIN, 100, &eossts);
    EXPECT_EQ(eossts, OS_STS_DISCONNECTED);
    EXPECT_TRUE(OsTestLogContains("IoctlSocket:: reconnecting...1 2 0"));
    EXPECT_TRUE(OsTestLogContains("usb>>> device is offline..."));
    // An off-line device, one whose reconnect has failed, still accepts the cancel of the
    // interrupt request, with every buffer null.
    EXPECT_EQ(m_posusb->GetImpl()->IoctlSocket(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, false,
                                               0),
              OS_STS_SUCCESS)
        << "the interrupt request is cancelled off line";
}

TEST_F(UsbNetFrameTest, RefusalsOfTheEntryComeBeforeAnyTransfer)
{
    // Unknown ioctl codes are refused whether or not the session is open. Known codes are refused
    // when m_lIsOpen is 0.
    const struct {
        int32_t eosusbioctl;
        int32_t lIsOpen;
        const char *szLine;
    } acase[] = {
        {OS_USBIOCTL_UNDEFINED, 1, "usb>>> unrecognized a_eosusbioctl...0"},
        {OS_USBIOCTL_LOCKSCANNER, 1, "usb>>> unrecognized a_eosusbioctl...35"},
        {38, 1, "usb>>> unrecognized a_eosusbioctl...38"},
        {OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT, 1, "usb>>> unrecognized a_eosusbioctl...53"},
        {OS_USBIOCTL_LAST, 1, "usb>>> unrecognized a_eosusbioctl...54"},
        {OS_USBIOCTL_BULKIN, 0, "m_lIsOpen isn't open..."},
        {OS_USBIOCTL_MGROUT, 0, "m_lIsOpen isn't open..."},
    };
    for (const auto &c : acase) {
        SCOPED_TRACE(c.szLine);
        m_pod->m_lIsOpen = c.lIsOpen;
        size_t sizetBefore = OsTestLogCount(c.szLine);
        EXPECT_EQ(Write(c.eosusbioctl, "data"), OS_STS_FAIL);
        // Each refusal writes its log line exactly once.
        EXPECT_EQ(OsTestLogCount(c.szLine), sizetBefore + 1);
    }
    // No refused call connects to the peer, and none reaches the checks that write USBARG lines.
    EXPECT_EQ(m_peer.Connections(Pipe::BulkIn) + m_peer.Connections(Pipe::MgrOut), 0);
    EXPECT_FALSE(OsTestLogContains("USBARG:"));
}

// The device lock runs its exchange before the session is open.
TEST_F(UsbNetFrameTest, TheLockPipesWorkBeforeTheSessionIsOpen)
{
    // Even with the session marked closed, the lock-out write goes through; the log notes that it
    // was allowed.
    m_pod->m_lIsOpen = 0;
    Connect(Pipe::LockOut, OS_USBPIPE_LOCKOUT);
    EXPECT_EQ(Write(OS_USBIOCTL_LOCKOUT, kLockRequest, true), OS_STS_SUCCESS);
    EXPECT_TRUE(OsTestLogContains("usb>>> allowing locking IO, even though we don't think we're open..."));
    EXPECT_TRUE(m_peer.AwaitLine("lockout lock request answered success"));
    EXPECT_TRUE(m_peer.Violations().empty());
}

namespace {

// Set by each case before its call; the hook returns it as the transfer's status.
std::atomic<int32_t> s_lHookResult{0};

// Fills the whole data buffer with 's' and reports every byte as transferred, whatever the pipe or
// direction. This is why the count is 4 in every case, even when the returned status is a failure.
int32_t HookAnswer(int32_t, int32_t, void *, uint32_t, void *a_pvData, uint32_t a_u32Data, uint32_t *a_pu32Returned,
                   int32_t, void *, void *)
{
    memset(a_pvData, 's', a_u32Data);
    *a_pu32Returned = a_u32Data;
    return s_lHookResult.load();
}

} // namespace

// A simulated device's hook takes the transfers in place of the sockets.
TEST_F(UsbNetFrameTest, ASimulatedDevicesHookTakesTheTransfers)
{
    // With simulation on and a hook registered for both bulk pipes, IoctlSocket passes transfers
    // to the hook instead of the sockets.
    m_pod->m_blSimulation = 1;
    for (int32_t eosusbpipe : {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT}) {
        ASSERT_EQ(m_posusb->RegisterCallback(eosusbpipe, OS_USBCALLBACK_IOHOOK, HookAnswer, nullptr), OS_STS_SUCCESS);
    }
    const struct {
        int32_t eosusbioctl;
        int32_t lResult;
        const char *szLine;
    } acase[] = {
        {OS_USBIOCTL_BULKIN, OS_STS_SUCCESS, "USBXFR: 4"},
        {OS_USBIOCTL_BULKIN, OS_STS_TIMEOUT, "usb>>> eosusbpipe 1 timeout...5 2000"},
        {OS_USBIOCTL_BULKIN, OS_STS_NOTFOUND, "usb>>> eosusbpipe 1 failed...14"},
        {OS_USBIOCTL_BULKOUT, OS_STS_SUCCESS, "USBXFR: 4"},
        {OS_USBIOCTL_BULKOUT, OS_STS_BUSY, "usb>>> Socket write failed...4"},
    };
    for (const auto &c : acase) {
        SCOPED_TRACE(c.szLine);
        s_lHookResult = c.lResult;
        size_t sizetBefore = OsTestLogCount(c.szLine);
        char ach[4] = {};
        uint32_t u32Returned = 0;
        // The hook's status comes back unchanged, and its result determines which log line is
        // written.
        EXPECT_EQ(Ioctl(c.eosusbioctl, ach, sizeof(ach), &u32Returned), c.lResult);
        EXPECT_EQ(u32Returned, 4u);
        EXPECT_EQ(OsTestLogCount(c.szLine), sizetBefore + 1);
    }
    // No case reaches the peer, so the sockets were never used.
    EXPECT_EQ(m_peer.Connections(Pipe::BulkIn) + m_peer.Connections(Pipe::BulkOut), 0);
}

TEST(UsbNetFrameHeaderTest, TheHeaderIsLittleEndianWhateverTheHostOrder)
{
    // The header fields take 4, 2, 2, 4 and 4 bytes, 16 in all. Each field is written low byte
    // first, so 0x01020304 comes out as 04 03 02 01 and −2 as fe ff ff ff.
    const OsUsbNetHeader osusbnetheader{0x01020304, 1, 16, 0, -2};
    uint8_t au8[OS_USBNETHEADER_SIZE];
    OsUsbNetHeaderWrite(osusbnetheader, au8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(au8), sizeof(au8)),
              "\x04\x03\x02\x01\x01\0\x10\0\0\0\0\0\xfe\xff\xff\xff"s);
    OsUsbNetHeader osusbnetheaderRead = OsUsbNetHeaderRead(au8);
    EXPECT_EQ(osusbnetheaderRead.u32TotalLength, 0x01020304u);
    EXPECT_EQ(osusbnetheaderRead.lLockId, -2);
    uint64_t u64Payload = 0;
    // A total of 0xffffffff minus the 16 header bytes gives a payload of 0xffffffef. This is
    // computed in 64 bits, so the subtraction cannot wrap.
    EXPECT_TRUE(OsUsbNetHeaderPayload(OsUsbNetHeader{0xffffffff, 1, 16, 0, 0}, &u64Payload));
    EXPECT_EQ(u64Payload, 0xffffffefu);
    // After a read of 100 bytes, the surplus is what remains of the payload: 0xffffffef − 100.
    EXPECT_EQ(OsUsbNetFrameTake(u64Payload, 100).u32Surplus, 0xffffffefu - 100);
}
