/*
 * Checks the socket slots of a network session's pod against a loopback scanner peer, and the
 * file-based ping lock that gates lock exchanges. Connect hands a connected socket to a pipe slot
 * with OsUsbNetSocketSet; COsUsbNetSocket then takes a holder on that slot, and FreeSockets
 * empties every slot while any socket still held stays alive, cancelled, until its last holder
 * lets go. The echo tests send a fresh token through a slot's socket, and the echo switch is read
 * from the environment and cached until OsUsbTerminateStatic. The ping-lock tests exclude two
 * sessions of one process, and a second copy of this test binary, started with kPingPeerMark,
 * takes and releases the lock on the parent's word.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbimplpod.h"
#include "usb/session/os_cosusbnetsock.h"
#include "os_testenv.h"
#include "os_testpeer.h"
#include "os_testscannerpeer.h"

namespace {

using Pipe = OsTestScannerPipe;

// Pairs the peer's listener for a pipe with the session's slot index, so one list drives both the
// connects and the checks.
struct PipeOf {
    Pipe pipe;
    int32_t eosusbpipe;
};

// Uses only the pod of a COsUsb that is never initialised or opened, so the slots can be filled
// and freed directly.
class UsbNetSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_peer.IsReady());
        ASSERT_NE(m_osusb.GetImpl(), nullptr);
        m_pod = m_osusb.GetImpl()->GetPod();
        // The pointer and the embedded info must name the same object, because the checks below
        // read m_osusbinfo.aposocket directly.
        m_pod->m_posusbinfo = &m_pod->m_osusbinfo;
        m_pod->m_osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    }

    // A socket connected to the peer's listener of the pipe, in the slot.
    void Connect(const PipeOf &a_pipeof)
    {
        // The unique_ptr owns the socket only until the release in the set call, so a failed
        // connect frees it here.
        auto possocket = std::make_unique<COsSocket>();
        ASSERT_EQ(possocket->Connect("127.0.0.1", std::to_string(m_peer.Port(a_pipeof.pipe)).c_str(), "test", 0, 1,
                                     2000, true, false, OS_SOCKETTLS_NONE),
                  OS_STS_SUCCESS);
        ASSERT_TRUE(OsUsbNetSocketSet(m_pod, a_pipeof.eosusbpipe, possocket.release()));
    }

    // A short a_lWaitMs is meant to time out, which shows that no close has happened yet.
    bool Closed(Pipe a_pipe, int a_lWaitMs = 5000)
    {
        return m_peer.AwaitLine(std::string(OsTestScannerPipeName(a_pipe)) + " close end-of-stream", a_lWaitMs);
    }

    // Waits up to 5 s for the connections of the pipe to close.
    int Closes(Pipe a_pipe)
    {
        const std::string szLine = std::string(OsTestScannerPipeName(a_pipe)) + " close end-of-stream";
        int lCloses = 0;
        // Polls every 20 ms, at most 250 times (5 s), and stops early once the closes match the
        // connections the peer accepted; on timeout the smaller count is returned.
        for (int i = 0; i < 250 && lCloses < m_peer.Connections(a_pipe); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::vector<std::string> vsz = m_peer.Transcript();
            lCloses = static_cast<int>(std::count(vsz.begin(), vsz.end(), szLine));
        }
        return lCloses;
    }

    OsTestScannerPeer m_peer;
    COsUsb m_osusb;
    OsUsbImplPod *m_pod = nullptr;
};

// The connection order names some pipes; the lock pipes and an unlisted
// pipe are freed by the second walk.
TEST_F(UsbNetSocketTest, FreeSocketsClosesEveryConnectionAndEmptiesEverySlot)
{
    const std::vector<PipeOf> vpipeof{{Pipe::LockOut, OS_USBPIPE_LOCKOUT},
                                      {Pipe::LockIn, OS_USBPIPE_LOCKIN},
                                      {Pipe::BulkOut, OS_USBPIPE_BULKOUT},
                                      {Pipe::BulkIn, OS_USBPIPE_BULKIN},
                                      {Pipe::Interrupt, OS_USBPIPE_INTERRUPT},
                                      {Pipe::MgrOut, OS_USBPIPE_MGROUT}};
    for (const PipeOf &pipeof : vpipeof) {
        Connect(pipeof);
    }
    // Only bulk out, bulk in and interrupt are in the connection order; lock out, lock in and mgr
    // out must still be freed.
    m_pod->m_aeosusbpipeSocket[0] = OS_USBPIPE_BULKOUT;
    m_pod->m_aeosusbpipeSocket[1] = OS_USBPIPE_BULKIN;
    m_pod->m_aeosusbpipeSocket[2] = OS_USBPIPE_INTERRUPT;
    // Flags set here so that the test can see FreeSockets reset them.
    m_pod->m_ablOverflow[OS_USBPIPE_BULKIN] = 1;
    m_pod->m_blLockSent = 1;
    m_pod->m_blUnlockSent = 1;

    m_osusb.GetImpl()->FreeSockets();

    for (const PipeOf &pipeof : vpipeof) {
        SCOPED_TRACE(OsTestScannerPipeName(pipeof.pipe));
        EXPECT_FALSE(COsUsbNetSocket(m_pod, pipeof.eosusbpipe));
        EXPECT_EQ(m_pod->m_osusbinfo.aposocket[pipeof.eosusbpipe], nullptr);
        EXPECT_TRUE(Closed(pipeof.pipe));
        // Still one connection per pipe: freeing a slot does not reconnect it.
        EXPECT_EQ(m_peer.Connections(pipeof.pipe), 1);
    }
    EXPECT_EQ(m_pod->m_ablOverflow[OS_USBPIPE_BULKIN], 0);
    EXPECT_EQ(m_pod->m_blLockSent, 0);
    EXPECT_EQ(m_pod->m_blUnlockSent, 0);
    EXPECT_TRUE(m_peer.Violations().empty());
}

TEST_F(UsbNetSocketTest, AHeldSocketIsCancelledByFreeSocketsAndClosedByItsLastHolder)
{
    Connect({Pipe::BulkIn, OS_USBPIPE_BULKIN});
    // This holder is taken before the free, so the socket must survive FreeSockets.
    COsUsbNetSocket socket(m_pod, OS_USBPIPE_BULKIN);
    ASSERT_TRUE(socket);

    m_osusb.GetImpl()->FreeSockets();

    EXPECT_FALSE(COsUsbNetSocket(m_pod, OS_USBPIPE_BULKIN));
    char ach[8];
    uint32_t u32Read = 0;
    // The free cancelled the held socket, so its read ends as disconnected instead of waiting out
    // the 2000 ms.
    EXPECT_EQ(socket->Read(ach, sizeof(ach), &u32Read, 2000, 0, nullptr, nullptr, true), OS_STS_DISCONNECTED);
    EXPECT_FALSE(Closed(Pipe::BulkIn, 100)) << "closed while still held";
    // Assigning an empty holder drops the last reference, and only then does the peer see the
    // close.
    socket = COsUsbNetSocket();
    EXPECT_TRUE(Closed(Pipe::BulkIn));
}

TEST_F(UsbNetSocketTest, AnOccupiedSlotRefusesASecondSocketAndDeletesIt)
{
    Connect({Pipe::Control, OS_USBPIPE_CONTROL});
    COsUsbNetSocket first(m_pod, OS_USBPIPE_CONTROL);
    // The occupied slot keeps its first socket, and OS_USBPIPE_LAST lies past the last slot; both
    // calls return false.
    EXPECT_FALSE(OsUsbNetSocketSet(m_pod, OS_USBPIPE_CONTROL, new COsSocket));
    EXPECT_FALSE(OsUsbNetSocketSet(m_pod, OS_USBPIPE_LAST, new COsSocket));
    EXPECT_EQ(COsUsbNetSocket(m_pod, OS_USBPIPE_CONTROL).Get(), first.Get());
}

TEST_F(UsbNetSocketTest, ASocketPassesTheEchoOnlyWithTheWholeTokenInOneRead)
{
    struct Case {
        OsTestEcho echo;
        int32_t lTimeout;
        EOSSTS eossts;
    };
    // Only a whole echo within the timeout passes; a close, a wrong token, silence past 200 ms or
    // a token split over two reads gives busy. A zero timeout passes even against a silent peer,
    // and the peer's echo line is not awaited then.
    const std::vector<Case> vcase{{OsTestEcho::Echo, 2000, OS_STS_SUCCESS}, {OsTestEcho::Close, 2000, OS_STS_BUSY},
                                  {OsTestEcho::Wrong, 2000, OS_STS_BUSY},   {OsTestEcho::Silent, 200, OS_STS_BUSY},
                                  {OsTestEcho::Split, 2000, OS_STS_BUSY},   {OsTestEcho::Silent, 0, OS_STS_SUCCESS}};
    ASSERT_TRUE(OsUsbNetEchoOn());
    for (size_t i = 0; i < vcase.size(); ++i) {
        SCOPED_TRACE(i);
        m_peer.ScriptEcho(Pipe::Control, vcase[i].echo);
        Connect({Pipe::Control, OS_USBPIPE_CONTROL});
        char szToken[32];
        // The performance counter makes each case's token differ, so an echo left over from an
        // earlier case cannot match.
        snprintf(szToken, sizeof(szToken), "%llu", static_cast<unsigned long long>(OsSyncPerformanceCounter()));
        COsUsbNetSocket socket(m_pod, OS_USBPIPE_CONTROL);
        EXPECT_EQ(OsUsbNetSocketEcho(socket.Get(), szToken, vcase[i].lTimeout, "control"), vcase[i].eossts);
        if (vcase[i].lTimeout != 0) {
            EXPECT_TRUE(m_peer.AwaitLine(std::string("control echo ") + szToken));
        }
        // The holder is dropped before the free so that the slot is empty for the next case's
        // Connect, whose set would otherwise fail.
        socket = COsUsbNetSocket();
        m_osusb.GetImpl()->FreeSockets();
    }
}

// The switch is read once and kept, until the process-wide state is reset
// as a stop of the services does.
TEST_F(UsbNetSocketTest, TheEchoSwitchIsKeptUntilTheStaticStateIsReset)
{
    // The reset clears the cached switch, so the next OsUsbNetEchoOn reads the variable again.
    setenv("ZVS_NETCONNECTECHO", "0", 1);
    OsUsbTerminateStatic();
    EXPECT_FALSE(OsUsbNetEchoOn());
    setenv("ZVS_NETCONNECTECHO", "1", 1);
    EXPECT_FALSE(OsUsbNetEchoOn()) << "kept";
    OsUsbTerminateStatic();
    EXPECT_TRUE(OsUsbNetEchoOn());
    // Unset and reset again so that later tests read the switch from the default environment.
    unsetenv("ZVS_NETCONNECTECHO");
    OsUsbTerminateStatic();
}

// A reader takes the socket anew for each read, as the interrupt thread
// does, and another thread cancels it, while the slots are freed and
// filled again: nothing runs on a deleted socket.
TEST_F(UsbNetSocketTest, ReadersNeverSeeASocketDeletedByFreeSockets)
{
    std::atomic<bool> blStop{false};
    std::atomic<int> lReads{0};
    std::vector<std::thread> vthread;
    vthread.emplace_back([&] {
        while (!blStop.load()) {
            // The holder is taken anew for each read and lives for that one read, since
            // FreeSockets may empty the slot at any moment.
            COsUsbNetSocket socket(m_pod, OS_USBPIPE_INTERRUPT);
            if (!socket) {
                std::this_thread::yield();
                continue;
            }
            char ach[8];
            uint32_t u32Read = 0;
            // The 500 ms timeout bounds a read on a silent pipe; the canceller or the free may end
            // it sooner, and its result is not checked.
            socket->Read(ach, sizeof(ach), &u32Read, 500, 0, nullptr, nullptr, true);
            lReads.fetch_add(1);
        }
    });
    vthread.emplace_back([&] {
        while (!blStop.load()) {
            COsUsbNetSocket socket(m_pod, OS_USBPIPE_INTERRUPT);
            if (socket) {
                socket->Cancel();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Five connect-and-free rounds, so the peer counts five interrupt connections.
    for (int i = 0; i < 5; ++i) {
        Connect({Pipe::Interrupt, OS_USBPIPE_INTERRUPT});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_osusb.GetImpl()->FreeSockets();
    }
    blStop.store(true);
    for (std::thread &thread : vthread) {
        thread.join();
    }
    EXPECT_GT(lReads.load(), 0);
    EXPECT_EQ(m_peer.Connections(Pipe::Interrupt), 5);
    EXPECT_TRUE(m_peer.AwaitLine("interrupt close end-of-stream"));
    // Frees whatever the last round left; every one of the five sockets must close once its
    // holders are gone, including those held by the reader during a free.
    m_osusb.GetImpl()->FreeSockets();
    EXPECT_EQ(Closes(Pipe::Interrupt), 5);
}

// The argument that makes a re-run copy of this binary act as the ping-lock holder.
constexpr char kPingPeerMark[] = "--zvs-pinglock-peer";

// The holder, in the copy: a session that takes and gives back the ping
// lock on the parent's word and answers each with its result.
int PingPeerHolder()
{
    COsUsb osusb;
    if (osusb.GetImpl() == nullptr) {
        return 2;
    }
    // An empty word ends the loop and the holder exits with 0.
    for (std::string szWord = OsTestPeerHear(); !szWord.empty(); szWord = OsTestPeerHear()) {
        if (szWord == "hold") {
            OsTestPeerSay("held " + std::to_string(osusb.GetImpl()->PingLock()));
        } else if (szWord == "release") {
            osusb.GetImpl()->PingUnlock();
            OsTestPeerSay("released");
        }
    }
    return 0;
}

// SetUp runs in both processes; in the copy, given the mark and one argument, it serves as the
// holder against the parent's common folder and then leaves with _exit, so the copy never runs the
// test bodies.
class UsbPingLockTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        // A 10 ms ping timeout makes a refused PingLock return busy quickly.
        SetCfg(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, "10");
        std::vector<std::string> vszArg;
        if (OsTestPeerArgs(kPingPeerMark, &vszArg) && vszArg.size() == 1) {
            SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, vszArg[0]);
            int lExit = PingPeerHolder();
            // _exit skips destructors and exit handlers, so the environment is torn down and the
            // output flushed first.
            OsTestStartedEnv::TearDown();
            fflush(nullptr);
            _exit(lExit);
        }
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, PathOf("devices"));
    }
};

// Two sessions of one process exclude each other as two processes do.
TEST_F(UsbPingLockTest, OneHolderAtATimeAndTheNextOnceItIsReleased)
{
    COsUsb osusbFirst;
    COsUsb osusbSecond;
    COsUsbImpl *posusbimplFirst = osusbFirst.GetImpl();
    COsUsbImpl *posusbimplSecond = osusbSecond.GetImpl();
    // The ping file is opened when the session is built, before any PingLock.
    ASSERT_NE(posusbimplFirst->GetPod()->m_posfilePing, nullptr);

    EXPECT_EQ(posusbimplFirst->PingLock(), OS_STS_SUCCESS);
    EXPECT_TRUE(OsTestExists(PathOf("common/zqscannerservice/ping/lock")));
    EXPECT_EQ(posusbimplSecond->PingLock(), OS_STS_BUSY);
    EXPECT_TRUE(OsTestLogContains("usb>>> COsUsbImpl::DeviceLock: ping failed, we're changing this to a busy...4"));
    posusbimplFirst->PingUnlock();
    EXPECT_EQ(posusbimplSecond->PingLock(), OS_STS_SUCCESS);

    // A separate handle on the same file sees the lock on its first byte, so the lock is visible
    // outside the sessions.
    COsFile osfile;
    ASSERT_EQ(osfile.Open(PathOf("common/zqscannerservice/ping/lock").c_str(), OS_FILEOPEN_OPENALWAYS,
                          OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    EXPECT_EQ(osfile.LockTest(0, 1), OS_STS_BUSY) << "held by the second session";
    posusbimplSecond->PingUnlock();
    EXPECT_EQ(osfile.LockTest(0, 1), OS_STS_SUCCESS);
}

// While another process holds the ping lock, a lock exchange here never
// reaches the scanner; once it lets go, the exchange runs, and holds the
// lock against that process until it ends.
TEST_F(UsbPingLockTest, AnotherProcessesExchangeKeepsThisOneFromTheScanner)
{
    OsTestScannerPeer peer;
    ASSERT_TRUE(peer.IsReady());
    // The holder uses the parent's common folder, so both processes lock the same file.
    OsTestPeer holder(kPingPeerMark, {PathOf("common")});
    ASSERT_EQ(holder.Ask("hold"), "held 0");
    COsUsb osusb;
    OsUsbImplPod *p = osusb.GetImpl()->GetPod();
    // A pod built by hand as an open ether session with the peer's lock ports, so Lock runs the
    // exchange without a find or an open.
    OsUsbFind &osusbfind = p->m_osusbinfo.osusbfind;
    osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    osusbfind.eosusbconnection = OS_USBCONNECTION_ADDED;
    osusbfind.lTls = OS_SOCKETTLS_NONE;
    SStrCpy(osusbfind.szAddress, sizeof(osusbfind.szAddress), "127.0.0.1");
    SStrPrintf(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), "PING%d", static_cast<int>(getpid()));
    p->m_posusbinfo = &p->m_osusbinfo;
    p->m_lIsOpen = 1;
    p->m_u16NetVersion = 1;
    for (int32_t eosusbpipe : {OS_USBPIPE_LOCKIN, OS_USBPIPE_LOCKOUT}) {
        p->m_osusbopen.osusbopenpipe[eosusbpipe].eosusbpipe = static_cast<EOSUSBPIPE>(eosusbpipe);
    }
    p->m_alPort[0] = peer.Port(Pipe::LockIn);
    p->m_alPort[1] = peer.Port(Pipe::LockOut);

    // Busy, and no connection reached the lock-out listener: the ping lock is checked before any
    // socket opens.
    EXPECT_EQ(osusb.Lock(0), OS_STS_BUSY);
    EXPECT_EQ(peer.Connections(Pipe::LockOut), 0);
    EXPECT_EQ(holder.Ask("release"), "released");
    EXPECT_EQ(osusb.Lock(0), OS_STS_SUCCESS);
    EXPECT_EQ(peer.Connections(Pipe::LockIn), 1);
    // Taking the lock again in the other process shows that the ping lock is held only for the
    // exchange, not for the device lock.
    EXPECT_EQ(holder.Ask("hold"), "held 0") << "the exchange let go of it";
    EXPECT_EQ(osusb.Unlock(), OS_STS_SUCCESS);
    // End returns the holder's exit code, which is 0 after a normal end of its loop.
    EXPECT_EQ(holder.End(), 0);
}

// No exchange runs without the ping lock: a folder that cannot be made
// leaves it busy until the folder can be.
TEST_F(UsbPingLockTest, WithoutItsFolderThePingLockIsBusy)
{
    std::filesystem::create_directories(PathOf("common"));
    // A regular file where the folder belongs makes creating the ping folder fail.
    OsTestWriteFile(PathOf("common/zqscannerservice"), "a file where the folder belongs");
    ASSERT_TRUE(std::filesystem::is_regular_file(PathOf("common/zqscannerservice")));
    COsUsb osusb;
    EXPECT_EQ(osusb.GetImpl()->PingLock(), OS_STS_BUSY);
    EXPECT_TRUE(
        OsTestLogContains("usb>>> COsUsbImpl::DeviceLock: ping failed, we're changing this to a busy...1"));
    // The file object stays even though the lock failed, and the next PingLock tries again with
    // it.
    EXPECT_NE(osusb.GetImpl()->GetPod()->m_posfilePing, nullptr);
    EXPECT_EQ(osusb.GetImpl()->PingLock(), OS_STS_BUSY);
    std::filesystem::remove(PathOf("common/zqscannerservice"));
    // Once the blocking file is gone, the same session takes the lock without being rebuilt.
    EXPECT_EQ(osusb.GetImpl()->PingLock(), OS_STS_SUCCESS);
    osusb.GetImpl()->PingUnlock();
}

} // namespace
