// One network scanner from the service's list to the full close against the
// loopback scanner: the open's lock exchange and pipe sockets, framed
// transfers both ways with a frame's surplus kept, a dropped data pipe
// reconnected, the scanner lost and back, and a close that leaves no
// socket; then transfers, the interrupt thread and connection changes at
// once, for the thread checker. Pauses run on the session's recorded wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_testenv.h"
#include "os_testscannerpeer.h"
#include "os_testusbsession.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbconnection.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbioctl.h"
#include "usb/session/os_cosusbnetsock.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

namespace {

using Pipe = OsTestScannerPipe;

std::atomic<int32_t> s_lNetE2eWaits{0};

// Recorded, with a real millisecond so that other threads move on.
bool NetE2eWait(int32_t, OsPlatHandle *, COsThread *)
{
    s_lNetE2eWaits.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

int32_t NetE2eService(bool)
{
    return 1;
}

// The first interrupt cancel that found a request running holds there
// until the test opens the gate; later ones pass.
std::atomic<int32_t> s_lNetE2eCancelsAtGate{0};
std::atomic<bool> s_blNetE2eGateOpen{false};

void NetE2eCancelGate()
{
    if (s_lNetE2eCancelsAtGate.fetch_add(1) == 0) {
        OsTestUsbEventually([] { return s_blNetE2eGateOpen.load(); });
    }
}

struct NetE2eClient {
    std::mutex mutex;
    std::vector<int32_t> vlConnection;
    std::vector<std::string> vszEvent;

    std::vector<int32_t> Connections()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vlConnection;
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vszEvent;
    }
};

EOSSTS NetE2eOnConnection(OsUsbCallback *a_posusbcallback)
{
    auto *pclient = static_cast<NetE2eClient *>(a_posusbcallback->pvUser);
    std::lock_guard<std::mutex> lock(pclient->mutex);
    pclient->vlConnection.push_back(a_posusbcallback->eosusbconnection);
    return OS_STS_SUCCESS;
}

EOSSTS NetE2eOnEvent(OsUsbCallback *a_posusbcallback)
{
    auto *pclient = static_cast<NetE2eClient *>(a_posusbcallback->pvUser);
    std::lock_guard<std::mutex> lock(pclient->mutex);
    if (a_posusbcallback->blError == 0) {
        const auto *pch = static_cast<const char *>(a_posusbcallback->osusbinterrupt.pvData);
        pclient->vszEvent.emplace_back(pch, a_posusbcallback->osusbinterrupt.sizetReturned);
    }
    return OS_STS_SUCCESS;
}

const char kNetE2eModels[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>N</model>"
    "<devicefriendlyname>Scanner N</devicefriendlyname><ether><vid>04b8</vid><pid>0150</pid></ether>"
    "<zqscannerservice>true</zqscannerservice></device></devicelist>";

class UsbNetSessionE2eTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        ASSERT_TRUE(m_peer.IsReady());
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, PathOf("common"));
        SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, PathOf("locks"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zx");
        for (int32_t lTag :
             {OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT,
              OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECT,
              OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO,
              OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECTECHO,
              OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, OS_CFGTAG_FORCENETTIMEOUTBULKINREAD}) {
            SetCfg(lTag, "2000");
        }
        SetCfg(OS_CFGTAG_FORCENETCLOSEDELAY, "500");
        SetCfg(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, "100");
        g_pfnOsUsbUseScannerService.store(NetE2eService);
        OsUsbSetWait(NetE2eWait);
        s_lNetE2eWaits = 0;
        WriteList();
    }
    void TearDown() override
    {
        OsUsbSetInterruptCancelGate(nullptr);
        OsUsbSetWait(nullptr);
        g_pfnOsUsbUseScannerService.store(nullptr);
        OsTestStartedEnv::TearDown();
    }

    // The service lists the scanner for the model's clients, at the peer's
    // lock and event ports.
    void WriteList()
    {
        std::string szEther = "<ether><vid>04b8</vid><pid>0150</pid><serialnumber>NETE2E" +
                              std::to_string(getpid()) + "</serialnumber><mdnsname>scanner-n._zq._tcp.local</mdnsname>"
                              "<ipv4>127.0.0.1</ipv4><lockportin>" +
                              std::to_string(m_peer.Port(Pipe::LockIn)) + "</lockportin><lockportout>" +
                              std::to_string(m_peer.Port(Pipe::LockOut)) + "</lockportout><eventportin>" +
                              std::to_string(m_peer.Port(Pipe::Interrupt)) +
                              "</eventportin><tls>off</tls></ether>";
        std::filesystem::create_directories(PathOf("common/zqscannerservice/lists"));
        OsTestWriteFile(PathOf("common/zqscannerservice/lists/zx.pnp.list"),
                        "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>N</model>" +
                            szEther + "<zqscannerservice>true</zqscannerservice></device></devicelist>");
    }

    // Every connection the peer accepted has ended.
    bool AllClosed()
    {
        return OsTestUsbEventually([&] {
            std::vector<std::string> vsz = m_peer.Transcript();
            for (size_t i = 0; i < kOsTestScannerPipes; ++i) {
                auto pipe = static_cast<Pipe>(i);
                std::string szEnd = std::string(OsTestScannerPipeName(pipe)) + " end ";
                auto lEnds = std::count_if(vsz.begin(), vsz.end(),
                                           [&](const std::string &a_sz) { return a_sz.rfind(szEnd, 0) == 0; });
                if (lEnds < m_peer.Connections(pipe)) {
                    return false;
                }
            }
            return true;
        });
    }

    bool NoSocket(const OsUsbImplPod *a_pod) const
    {
        for (int32_t eosusbpipe = OS_USBPIPE_BULKIN; eosusbpipe < OS_USBPIPE_LAST; ++eosusbpipe) {
            if (COsUsbNetSocket(a_pod, eosusbpipe) || a_pod->m_osusbinfo.aposocket[eosusbpipe] != nullptr) {
                return false;
            }
        }
        return true;
    }

    // Opens the scanner found in the list with bulk in, bulk out and the
    // interrupt pipe.
    void Open(COsUsb *a_posusb, OsUsbFind *a_posusbfind)
    {
        ASSERT_EQ(a_posusb->Init(OS_USBWIRE_ETHER, kNetE2eModels, nullptr, nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(a_posusb->FindFirst(a_posusbfind, "models"), OS_STS_SUCCESS);
        OsUsbOpen osusbopen{};
        osusbopen.pvHandle = a_posusbfind;
        osusbopen.blMonitorButtonEvents = 1;
        osusbopen.osusbopenpipe[0] = {OS_USBPIPE_LOCKIN, 0, {}, 0, {}};
        osusbopen.osusbopenpipe[1] = {OS_USBPIPE_LOCKOUT, 0, {}, 0, {}};
        osusbopen.osusbopenpipe[2] = {OS_USBPIPE_BULKIN, 0, {}, 0, {}};
        osusbopen.osusbopenpipe[3] = {OS_USBPIPE_BULKOUT, 0, {}, 0, {}};
        osusbopen.osusbopenpipe[4] = {OS_USBPIPE_INTERRUPT, 0, {}, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS, {}};
        ASSERT_EQ(a_posusb->Open(&osusbopen, true), OS_STS_SUCCESS);
    }
    // Opened as above once the client hears its changes and its events.
    void Open(COsUsb *a_posusb, NetE2eClient *a_pclient, const OsTestLockReply &a_reply, OsUsbFind *a_posusbfind)
    {
        ASSERT_EQ(a_posusb->RegisterCallback(0, OS_USBCALLBACK_CONNECTIONCHANGED, NetE2eOnConnection, a_pclient),
                  OS_STS_SUCCESS);
        ASSERT_EQ(a_posusb->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_IOCOMPLETE, NetE2eOnEvent,
                                             a_pclient),
                  OS_STS_SUCCESS);
        m_peer.ScriptLock(a_reply);
        Open(a_posusb, a_posusbfind);
    }

    // Opened as above with the interrupt pipe, and a first request that
    // heard the scanner's first event and still runs.
    void OpenWithARunningRequest(COsUsb *a_posusb, NetE2eClient *a_pclient)
    {
        OsTestLockReply reply;
        reply.vpipePorts = {Pipe::BulkOut, Pipe::BulkIn, Pipe::Interrupt};
        ASSERT_NO_FATAL_FAILURE(Open(a_posusb, a_pclient, reply, &m_osusbfind));
        m_peer.ScriptData(Pipe::Interrupt, {OsTestDataStep::Kind::Send, "first"});
        ASSERT_EQ(a_posusb->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, m_szEvent, sizeof(m_szEvent), nullptr, 0),
                  OS_STS_SUCCESS);
        ASSERT_TRUE(OsTestUsbEventually([&] { return a_pclient->Events().size() == 1; }));
    }

    // After the cancels of the first request: the next one hears the
    // scanner's next event on the same connection, no change is reported,
    // and the close leaves no socket.
    void ExpectTheNextRequestHearsItsEvent(COsUsb *a_posusb, NetE2eClient *a_pclient)
    {
        OsUsbImplPod *p = a_posusb->GetImpl()->GetPod();
        char szEvent[16] = {};
        m_peer.ScriptData(Pipe::Interrupt, {OsTestDataStep::Kind::Send, "second"});
        ASSERT_EQ(a_posusb->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, szEvent, sizeof(szEvent), nullptr, 0),
                  OS_STS_SUCCESS);
        EXPECT_TRUE(OsTestUsbEventually([&] { return a_pclient->Events().size() == 2; }));
        EXPECT_EQ(a_pclient->Events(), (std::vector<std::string>{"first", "second"}));
        EXPECT_TRUE(a_pclient->Connections().empty());
        EXPECT_EQ(m_peer.Connections(Pipe::Interrupt), 1);
        a_posusb->Close(false, "test", __LINE__);
        EXPECT_TRUE(NoSocket(p));
        EXPECT_TRUE(m_peer.Violations().empty()) << m_peer.Violations().front();
    }

    OsTestScannerPeer m_peer;
    OsUsbFind m_osusbfind{};
    // The first request's buffer.
    char m_szEvent[16] = {};
};

// Runs the step until the stop or its count is reached.
void NetE2eLoop(const std::atomic<bool> &a_blStop, int a_lCount, const std::function<void()> &a_fnStep)
{
    for (int i = 0; i < a_lCount && !a_blStop.load(); ++i) {
        a_fnStep();
    }
}

} // namespace

TEST_F(UsbNetSessionE2eTest, AScannerIsOpenedDrivenLostFoundAgainAndClosedLeavingNoSocket)
{
    // Found in the service's list, opened: the lock exchange grants lock 42
    // and names the data pipes' ports, whose sockets connect in the
    // answer's order.
    COsUsb osusb;
    NetE2eClient client;
    OsTestLockReply reply;
    reply.u32LockId = 42;
    reply.vpipePorts = {Pipe::BulkOut, Pipe::BulkIn, Pipe::Interrupt};
    OsUsbFind osusbfind{};
    ASSERT_NO_FATAL_FAILURE(Open(&osusb, &client, reply, &osusbfind));
    EXPECT_EQ(osusbfind.eosusbwire, OS_USBWIRE_ETHER);
    OsUsbImplPod *p = osusb.GetImpl()->GetPod();
    EXPECT_EQ(p->m_lIsOpen.load(), 1);
    EXPECT_EQ(p->m_lLockId.load(), 42);
    EXPECT_EQ(osusb.IsDeviceLocked(), 1);
    for (Pipe pipe : {Pipe::LockIn, Pipe::LockOut, Pipe::BulkIn, Pipe::BulkOut, Pipe::Interrupt}) {
        EXPECT_EQ(m_peer.Connections(pipe), 1) << OsTestScannerPipeName(pipe);
    }
    EXPECT_EQ(m_peer.Connections(Pipe::Control), 0) << "not in the answer";
    ASSERT_NE(p->m_posthreadInterrupt, nullptr);

    // Framed transfers both ways; a frame longer than the reader's buffer
    // keeps its surplus for the next read.
    std::string szOut(100, 'o');
    uint32_t u32Count = 0;
    ASSERT_EQ(osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, szOut.data(), 100, &u32Count, 0), OS_STS_SUCCESS);
    EXPECT_EQ(u32Count, 100u);
    EXPECT_TRUE(m_peer.AwaitLine("bulkout < total=116 version=1 header=16 lockid=42"));
    m_peer.ScriptData(Pipe::BulkIn, {OsTestDataStep::Kind::Send, std::string(60, 'a') + std::string(40, 'b')});
    std::string szIn(60, '\0');
    ASSERT_EQ(osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, szIn.data(), 60, &u32Count, 0), OS_STS_SUCCESS);
    EXPECT_EQ(szIn, std::string(60, 'a'));
    ASSERT_EQ(osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, szIn.data(), 60, &u32Count, 0), OS_STS_SUCCESS);
    EXPECT_EQ(u32Count, 40u);
    EXPECT_EQ(szIn.substr(0, 40), std::string(40, 'b'));

    // A dropped data pipe: the client hears 2, and with two attempts the
    // read reconnects through the device lock and takes the next frame.
    int32_t alRetry[2] = {2, 2000};
    ASSERT_EQ(osusb.Ioctl(OS_USBIOCTL_RETRYBULKIN, alRetry, sizeof(alRetry), nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
    m_peer.ScriptData(Pipe::BulkIn, {OsTestDataStep::Kind::Drop, ""});
    m_peer.ScriptData(Pipe::BulkIn, {OsTestDataStep::Kind::Send, "again"});
    ASSERT_EQ(osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, szIn.data(), 60, &u32Count, 0), OS_STS_SUCCESS);
    EXPECT_EQ(szIn.substr(0, u32Count), "again");
    EXPECT_EQ(m_peer.Connections(Pipe::BulkIn), 2);
    EXPECT_EQ(client.Connections(), std::vector<int32_t>{OS_USBCONNECTION_REMOVED});
    alRetry[0] = 1;
    ASSERT_EQ(osusb.Ioctl(OS_USBIOCTL_RETRYBULKIN, alRetry, sizeof(alRetry), nullptr, 0, nullptr, 0), OS_STS_SUCCESS);

    // Lost: the bulk-in pipe drops; the client hears 2 and the read fails.
    m_peer.ScriptData(Pipe::BulkIn, {OsTestDataStep::Kind::Drop, ""});
    EXPECT_EQ(osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, szIn.data(), 60, &u32Count, 0), OS_STS_DISCONNECTED);
    EXPECT_EQ(client.Connections(), (std::vector<int32_t>{OS_USBCONNECTION_REMOVED, OS_USBCONNECTION_REMOVED}));
    EXPECT_EQ(OsUsbInfoConnection(&p->m_osusbinfo), OS_USBCONNECTION_REMOVED);

    // While the scanner answers no lock request the session stays off line.
    m_peer.ScriptLock({.kind = OsTestLockReply::Kind::Drop, .lTimes = 3});
    EXPECT_EQ(osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, szOut.data(), 100, &u32Count, 0), OS_STS_DISCONNECTED);
    EXPECT_EQ(OsUsbInfoConnection(&p->m_osusbinfo), OS_USBCONNECTION_REMOVED);

    // Back: the scanner grants the lock again; the next transfer reopens
    // the session, the client hears 1 and the data flows.
    ASSERT_EQ(osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, szOut.data(), 100, &u32Count, 0), OS_STS_SUCCESS);
    EXPECT_EQ(OsUsbInfoConnection(&p->m_osusbinfo), OS_USBCONNECTION_ADDED);
    EXPECT_EQ(client.Connections(),
              (std::vector<int32_t>{OS_USBCONNECTION_REMOVED, OS_USBCONNECTION_REMOVED, OS_USBCONNECTION_ADDED}));
    EXPECT_TRUE(m_peer.AwaitLine("bulkout < total=116 version=1 header=16 lockid=1"));

    // An interrupt request hears the scanner's event frame. Its later
    // answers named a bulk-interrupt port, which the interrupt socket
    // prefers.
    EXPECT_GT(m_peer.Connections(Pipe::BulkInterrupt), 0);
    m_peer.ScriptData(Pipe::BulkInterrupt, {OsTestDataStep::Kind::Send, "button"});
    char szEvent[16] = {};
    ASSERT_EQ(osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, szEvent, sizeof(szEvent), nullptr, 0), OS_STS_SUCCESS);
    ASSERT_TRUE(OsTestUsbEventually([&] { return client.Events().size() == 1; }));
    EXPECT_EQ(client.Events()[0], "button");

    // Cancelled, the request ends and the connection stays: no change is
    // reported, and the next request reads on.
    int lInterruptConnections = m_peer.Connections(Pipe::BulkInterrupt);
    size_t sizetHeard = client.Connections().size();
    ASSERT_EQ(osusb.Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(p->m_blInterruptRunning.load(), 0);
    EXPECT_EQ(OsUsbInfoConnection(&p->m_osusbinfo), OS_USBCONNECTION_ADDED);
    m_peer.ScriptData(Pipe::BulkInterrupt, {OsTestDataStep::Kind::Send, "again"});
    ASSERT_EQ(osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, szEvent, sizeof(szEvent), nullptr, 0), OS_STS_SUCCESS);
    ASSERT_TRUE(OsTestUsbEventually([&] { return client.Events().size() == 2; }));
    EXPECT_EQ(client.Events()[1], "again");
    EXPECT_EQ(m_peer.Connections(Pipe::BulkInterrupt), lInterruptConnections);
    EXPECT_EQ(client.Connections().size(), sizetHeard);

    // The full close returns the lock and leaves no socket.
    osusb.Close(false, "test", __LINE__);
    EXPECT_TRUE(NoSocket(p));
    EXPECT_EQ(p->m_posthreadInterrupt, nullptr);
    EXPECT_TRUE(m_peer.AwaitLine("lockout < total="));
    EXPECT_TRUE(AllClosed());
    EXPECT_TRUE(m_peer.Violations().empty()) << m_peer.Violations().front();
}

// A cancel ends the interrupt request it was meant for and returns with the
// thread ready for the next one; a cancel while no request runs ends
// nothing, so the next request hears the scanner's event and no change is
// reported.
TEST_F(UsbNetSessionE2eTest, AnInterruptCancelEndsItsOwnRequestAndNoLaterOne)
{
    COsUsb osusb;
    NetE2eClient client;
    ASSERT_NO_FATAL_FAILURE(OpenWithARunningRequest(&osusb, &client));
    OsUsbImplPod *p = osusb.GetImpl()->GetPod();
    ASSERT_EQ(osusb.Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);

    // Between two requests.
    ASSERT_EQ(p->m_blInterruptRunning.load(), 0);
    ASSERT_EQ(osusb.Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
    ExpectTheNextRequestHearsItsEvent(&osusb, &client);
}

// Two cancels of one request at once: the first holds once it found the
// request running, and the second ends the request meanwhile. Between them
// they end that request alone: no socket cancel is left to end the next.
TEST_F(UsbNetSessionE2eTest, TwoCancelsOfOneRequestEndItAndNoLaterOne)
{
    COsUsb osusb;
    NetE2eClient client;
    ASSERT_NO_FATAL_FAILURE(OpenWithARunningRequest(&osusb, &client));
    OsUsbImplPod *p = osusb.GetImpl()->GetPod();

    s_lNetE2eCancelsAtGate = 0;
    s_blNetE2eGateOpen = false;
    OsUsbSetInterruptCancelGate(NetE2eCancelGate);
    EOSSTS eosstsHeld = OS_STS_FAIL;
    std::thread threadHeld([&osusb, &eosstsHeld] {
        eosstsHeld = osusb.Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0);
    });
    bool blHeld = OsTestUsbEventually([] { return s_lNetE2eCancelsAtGate.load() == 1; });
    EXPECT_EQ(osusb.Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(p->m_blInterruptRunning.load(), 0);
    s_blNetE2eGateOpen = true;
    threadHeld.join();
    ASSERT_TRUE(blHeld) << "the first cancel never found the request running";
    EXPECT_EQ(eosstsHeld, OS_STS_SUCCESS);
    ExpectTheNextRequestHearsItsEvent(&osusb, &client);
}

// A transfer or the interrupt thread that finds no socket reconnects
// through the open; once a full close has begun it must not, or the
// session would be open again behind the close.
TEST_F(UsbNetSessionE2eTest, AReconnectDuringTheFullCloseLeavesTheSessionClosed)
{
    COsUsb osusb;
    OsUsbFind osusbfind{};
    ASSERT_NO_FATAL_FAILURE(Open(&osusb, &osusbfind));
    OsUsbImplPod *p = osusb.GetImpl()->GetPod();
    int lLockIns = m_peer.Connections(Pipe::LockIn);
    p->m_lIsOpen.store(0);
    EXPECT_EQ(osusb.GetImpl()->OpenSocketAndDeviceLock(nullptr, true, false), OS_STS_DISCONNECTED);
    EXPECT_TRUE(OsTestLogContains("usb>>> the session is not open, so it is not reconnected..."));
    EXPECT_EQ(p->m_lIsOpen.load(), 0);
    EXPECT_EQ(m_peer.Connections(Pipe::LockIn), lLockIns);
    p->m_lIsOpen.store(1);
    osusb.Close(false, "test", __LINE__);
    EXPECT_EQ(osusb.GetImpl()->OpenSocketAndDeviceLock(nullptr, true, false), OS_STS_DISCONNECTED);
    EXPECT_EQ(p->m_lIsOpen.load(), 0);
}

// Transfers on two pipes, the interrupt thread reading its pipe and
// connection changes that close and reopen every socket, all at once: no
// socket may be deleted while a thread still reads or writes it.
TEST_F(UsbNetSessionE2eTest, SocketsOutliveEveryThreadThatUsesThemWhileConnectionsChange)
{
    COsUsb osusb;
    NetE2eClient client;
    ASSERT_EQ(osusb.RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_IOCOMPLETE, NetE2eOnEvent, &client),
              OS_STS_SUCCESS);
    SetCfg(OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, "20");
    OsTestLockReply reply;
    reply.vpipePorts = {Pipe::BulkIn, Pipe::BulkOut, Pipe::Interrupt};
    reply.lTimes = 1000;
    m_peer.ScriptLock(reply);
    OsUsbFind osusbfind{};
    ASSERT_NO_FATAL_FAILURE(Open(&osusb, &osusbfind));
    COsUsbImpl *posusbimpl = osusb.GetImpl();
    char szEvent[16] = {};
    ASSERT_EQ(osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, szEvent, sizeof(szEvent), nullptr, 0), OS_STS_SUCCESS);

    std::atomic<bool> blStop{false};
    std::atomic<int> lTransfers{0};
    std::vector<std::thread> vthread;
    vthread.emplace_back([&] {
        NetE2eLoop(blStop, 200, [&] {
            char ach[64] = {};
            uint32_t u32Count = 0;
            if (osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, ach, sizeof(ach), &u32Count, 0) == OS_STS_SUCCESS) {
                lTransfers.fetch_add(1);
            }
        });
    });
    vthread.emplace_back([&] {
        NetE2eLoop(blStop, 50, [&] {
            char ach[64] = {};
            uint32_t u32Count = 0;
            osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, sizeof(ach), &u32Count, 0);
        });
    });
    vthread.emplace_back([&] {
        NetE2eLoop(blStop, 10, [&] {
            m_peer.ScriptData(Pipe::Interrupt, {OsTestDataStep::Kind::Send, "event"});
            posusbimpl->OsUsbSetConnection(OS_USBCONNECTION_REMOVED, true, false, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            posusbimpl->OsUsbSetConnection(OS_USBCONNECTION_ADDED, false, false, false);
        });
    });
    for (std::thread &thread : vthread) {
        thread.join();
    }
    EXPECT_GT(lTransfers.load(), 0);

    osusb.Close(false, "test", __LINE__);
    EXPECT_TRUE(NoSocket(osusb.GetImpl()->GetPod()));
    EXPECT_TRUE(AllClosed());
}
