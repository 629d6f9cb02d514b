// Connection changes of an open USB session on the device-file fake: the
// scanner leaves and returns, the pipes close and open again, the device
// lock is kept or given back, and the client hears of it through its
// connection-changed callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "stillimage.h"
#include "usbscan.h"
#include "usb/devicelist/os_cosusbprobelegacy.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbconnection.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/session/os_cosusbwait.h"
#include "os_testenv.h"
#include "os_testmonitorport.h"
#include "os_testusbsession.h"

namespace {


bool ConnectionTestWait(int32_t, OsPlatHandle *, COsThread *)
{
    return true;
}

std::atomic<int32_t> s_lLegacyLocks{0};

EOSSTS ConnectionTestLock(COsUsb *, const char *)
{
    s_lLegacyLocks.fetch_add(1);
    return OS_STS_SUCCESS;
}

// What the client's connection-changed callback heard, and what it does.
struct Heard {
    std::vector<int32_t> vlConnection;
    std::atomic<int32_t> lNotices{0};
    EOSSTS eosstsAnswer = OS_STS_SUCCESS;
    // Run inside the callback, once.
    std::function<void(COsUsb *)> fnInside;
};
Heard s_heard;

void ClearHeard()
{
    s_heard.vlConnection.clear();
    s_heard.lNotices = 0;
    s_heard.eosstsAnswer = OS_STS_SUCCESS;
    s_heard.fnInside = nullptr;
}

EOSSTS ConnectionChanged(OsUsbCallback *a_posusbcallback)
{
    EXPECT_EQ(a_posusbcallback->eosusbcallback, OS_USBCALLBACK_CONNECTIONCHANGED);
    EXPECT_EQ(a_posusbcallback->eosusbpipe, 0);
    EXPECT_EQ(a_posusbcallback->pvUser, &s_heard);
    s_heard.vlConnection.push_back(a_posusbcallback->eosusbconnection);
    s_heard.lNotices.fetch_add(1);
    if (s_heard.fnInside) {
        auto fn = std::move(s_heard.fnInside);
        s_heard.fnInside = nullptr;
        fn(a_posusbcallback->posusb);
    }
    return s_heard.eosstsAnswer;
}

class UsbConnectionTest : public OsTestUsbScannerEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestUsbScannerEnv::SetUp());
        // The changes are made here by hand, not by the device monitor.
        SetCfg(OS_CFGTAG_FORCEDISCONNECTPASS, "1");
        s_lLegacyLocks = 0;
        COsUsbProbeLegacy::SetDeviceLock(ConnectionTestLock);
        OsUsbSetWait(ConnectionTestWait);
        ClearHeard();
        Plug(5);
        ASSERT_NO_FATAL_FAILURE(OpenSession());
    }
    void TearDown() override
    {
        m_posusb.reset();
        ClearHeard();
        OsTestUsbScannerEnv::TearDown();
    }

    // The scanner with bulk in 0x81 and bulk out 0x02 under the device
    // number.
    void Plug(int32_t a_lDevnum)
    {
        OsPlatUsbScanPipeConfiguration configuration{2, {{512, 0x81, 0, 2}, {512, 0x02, 0, 2}}};
        OsTestUsbPlugScanner(PathOf("sys"), a_lDevnum, configuration);
    }
    void Unplug(int32_t a_lDevnum) { OsTestUsbUnplugScanner(PathOf("sys"), a_lDevnum); }

    // Found, opened with bulk in and out, and listening for connection
    // changes; a client that asks the pnp list first has a session with one.
    void OpenSession(bool a_blAskPnpList = false)
    {
        m_posusb = std::make_unique<COsUsb>();
        ASSERT_EQ(m_posusb->Init(1, g_szOsTestUsbModels, nullptr, nullptr), OS_STS_SUCCESS);
        if (a_blAskPnpList) {
            m_posusb->IsResourceAvailable(OsTestUsbScannerFile(5).c_str());
            ASSERT_NE(Pod()->m_posusbpnplist, nullptr);
        }
        OsUsbFind osusbfind{};
        ASSERT_EQ(m_posusb->FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
        OsUsbOpen osusbopen{};
        osusbopen.pvHandle = &osusbfind;
        osusbopen.osusbopenpipe[0] = {OS_USBPIPE_BULKIN, 0x81, {}, 0, {}};
        osusbopen.osusbopenpipe[1] = {OS_USBPIPE_BULKOUT, 0x02, {}, 0, {}};
        ASSERT_EQ(m_posusb->Open(&osusbopen, false), OS_STS_SUCCESS);
        ASSERT_EQ(m_posusb->RegisterCallback(0, OS_USBCALLBACK_CONNECTIONCHANGED,
                                             static_cast<PFNOSUSBCALLBACK>(ConnectionChanged), &s_heard),
                  OS_STS_SUCCESS);
        // The open keeps the lock it took; a session on line holds none.
        m_posusb->Unlock();
    }

    // A removal on one thread tells the client; its callback waits until a
    // rebuild on another has begun its close (which then waits for that
    // change) and makes the call there. Both threads end.
    void RebuildWhileARemovalsCallbackCalls(const std::function<void(COsUsb *)> &a_fnCall, EOSSTS *a_peosstsReopen)
    {
        OsUsbFind osusbfind = Pod()->m_posusbinfo->osusbfind;
        std::atomic<bool> blInside{false};
        s_heard.fnInside = [this, &blInside, &a_fnCall](COsUsb *a_posusb) {
            blInside = true;
            if (OsTestUsbEventually([this] { return Pod()->m_vblIsClosing.load() != 0; }, 10000)) {
                a_fnCall(a_posusb);
            }
        };
        std::atomic<int32_t> lEnded{0};
        std::thread threadChange([this, &lEnded] {
            Set(OS_USBCONNECTION_REMOVED);
            lEnded.fetch_add(1);
        });
        ASSERT_TRUE(OsTestUsbEventually([&blInside] { return blInside.load(); }, 10000));
        std::thread threadWatch([this, &osusbfind, a_peosstsReopen, &lEnded] {
            *a_peosstsReopen = Impl()->ReopenDevice(&osusbfind);
            lEnded.fetch_add(1);
        });
        // Both threads are stuck for good when the callback waits for the
        // session: the program ends here with this failure.
        ASSERT_TRUE(OsTestUsbEventually([&lEnded] { return lEnded.load() == 2; }, 20000))
            << "the change's callback and the rebuild wait for each other";
        threadChange.join();
        threadWatch.join();
    }

    COsUsbImpl *Impl() const { return m_posusb->GetImpl(); }
    OsUsbImplPod *Pod() const { return Impl()->GetPod(); }
    int32_t Connection() const { return OsUsbInfoConnection(Pod()->m_posusbinfo); }
    EOSSTS Set(int32_t a_eosusbconnection, bool a_blForce = false, bool a_blKeepLock = false)
    {
        return Impl()->OsUsbSetConnection(a_eosusbconnection, a_blForce, a_blKeepLock, false);
    }
    static uint32_t DeviceOpens(int32_t a_lDevnum) { return OsPlatUsbScanFakeOpenCount(OsTestUsbScannerFile(a_lDevnum).c_str()); }

    std::unique_ptr<COsUsb> m_posusb;
};

} // namespace

TEST_F(UsbConnectionTest, ARemovalClosesThePipesAndAnAdditionOpensThemAgainWithANoticeEach)
{
    ASSERT_EQ(Connection(), OS_USBCONNECTION_ADDED);
    uint32_t u32Opens = DeviceOpens(5);
    Pod()->m_blDeviceIsReady.store(1);
    ASSERT_EQ(m_posusb->Lock(0), OS_STS_SUCCESS);

    EXPECT_EQ(Set(OS_USBCONNECTION_REMOVED), OS_STS_SUCCESS);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_REMOVED);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u) << "device and pipe files closed";
    EXPECT_EQ(Impl()->IsDeviceLocked(), 0) << "the lock goes with the device";
    EXPECT_EQ(Pod()->m_blDeviceIsReady.load(), 0);
    EXPECT_NE(Pod()->m_tRemoved.load(), 0);
    EXPECT_TRUE(OsTestLogContains("!!! Device has been removed..."));
    EXPECT_EQ(Pod()->m_lIsOpen.load(), 1) << "the session stays open, off line";
    // Already off line: nothing more happens.
    EXPECT_EQ(Set(OS_USBCONNECTION_REMOVED), OS_STS_SUCCESS);

    EXPECT_EQ(Set(OS_USBCONNECTION_ADDED), OS_STS_SUCCESS);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED);
    EXPECT_EQ(DeviceOpens(5), u32Opens + 1);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 3u);
    EXPECT_EQ(Impl()->IsDeviceLocked(), 0) << "on line, but the scanner is not held";
    EXPECT_TRUE(OsTestLogContains("!!! Device has been added..."));
    // Added while on line reopens nothing.
    EXPECT_EQ(Set(OS_USBCONNECTION_ADDED), OS_STS_SUCCESS);
    EXPECT_EQ(DeviceOpens(5), u32Opens + 1);
    EXPECT_EQ(s_heard.vlConnection, (std::vector<int32_t>{2, 1, 3}));
    EXPECT_EQ(OsPlatUsbScanFakeViolations(), 0u);
}

// After a re-add the lock is kept only when the client asked so.
TEST_F(UsbConnectionTest, ARemovalKeepsTheLockWhereAskedAndAReAddReleasesOneReference)
{
    struct Case {
        const char *szName;
        bool blForce;
        bool blKeepLock;
        bool blServing;
        bool blWontUnlock;
        int32_t lAfterRemoval;
        int32_t lAfterAddition;
    };
    const Case acase[] = {
        {"plain", false, false, false, false, 0, 0},
        {"forced", true, false, false, false, 0, 0},
        {"forced, keep lock", true, true, false, false, 2, 2},
        {"interrupt served", false, false, true, false, 2, 2},
        {"forced, interrupt served", true, false, true, false, 2, 2},
        {"disconnect won't unlock", false, false, false, true, 0, 1},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szName);
        m_posusb->Unlock();
        Impl()->DeviceUnlock(1, 0);
        ASSERT_EQ(m_posusb->Lock(0), OS_STS_SUCCESS);
        ASSERT_EQ(m_posusb->Lock(0), OS_STS_SUCCESS);
        m_posusb->SetDisconnectWontUnlock(c.blWontUnlock);
        Pod()->m_blInterruptRunning.store(c.blServing ? 1 : 0);
        EXPECT_EQ(Set(OS_USBCONNECTION_REMOVED, c.blForce, c.blKeepLock), OS_STS_SUCCESS);
        EXPECT_EQ(Connection(), OS_USBCONNECTION_REMOVED);
        EXPECT_EQ(Impl()->IsDeviceLocked(), c.lAfterRemoval);
        Pod()->m_blInterruptRunning.store(0);
        EXPECT_EQ(Set(OS_USBCONNECTION_ADDED), OS_STS_SUCCESS);
        EXPECT_EQ(Impl()->IsDeviceLocked(), c.lAfterAddition);
    }
}

TEST_F(UsbConnectionTest, AForcedRemovalBeforeAnyLockTaskMakesTheNextAdditionQuietOnce)
{
    EXPECT_EQ(Set(OS_USBCONNECTION_REMOVED, true), OS_STS_SUCCESS);
    size_t sizetFrom = OsTestLogText().size();
    EXPECT_EQ(Set(OS_USBCONNECTION_ADDED), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestLogText().find("!!! Device has been added...", sizetFrom), std::string::npos);
    EXPECT_TRUE(s_heard.vlConnection.empty()) << "a forced removal and a quiet addition send nothing";
    EXPECT_EQ(Set(OS_USBCONNECTION_REMOVED), OS_STS_SUCCESS);
    EXPECT_EQ(Set(OS_USBCONNECTION_ADDED), OS_STS_SUCCESS);
    EXPECT_EQ(s_heard.vlConnection, (std::vector<int32_t>{2, 1}));
    // With a lock task sent, a forced removal is not quiet.
    Pod()->m_lLockTaskCount = 1;
    EXPECT_EQ(Set(OS_USBCONNECTION_REMOVED, true), OS_STS_SUCCESS);
    EXPECT_EQ(Set(OS_USBCONNECTION_ADDED), OS_STS_SUCCESS);
    EXPECT_EQ(s_heard.vlConnection, (std::vector<int32_t>{2, 1, 1}));
}

TEST_F(UsbConnectionTest, AfterTheSessionEndThePipesStillCloseAndOpenWithoutNotices)
{
    m_posusb->SetSessionEnd();
    EXPECT_EQ(Set(OS_USBCONNECTION_REMOVED), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
    EXPECT_EQ(Set(OS_USBCONNECTION_ADDED), OS_STS_SUCCESS);
    EXPECT_EQ(Set(OS_USBCONNECTION_ADDED), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 3u);
    EXPECT_TRUE(s_heard.vlConnection.empty());
}

TEST_F(UsbConnectionTest, ARefusedAdditionOrAFailedReopenLeavesTheSessionOffLine)
{
    EXPECT_EQ(Set(OS_USBCONNECTION_REMOVED), OS_STS_SUCCESS);
    s_heard.eosstsAnswer = OS_STS_BUSY;
    EXPECT_EQ(Set(OS_USBCONNECTION_ADDED), OS_STS_BUSY);
    EXPECT_TRUE(OsTestLogContains("!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...4"));
    EXPECT_EQ(Connection(), OS_USBCONNECTION_REMOVED);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
    s_heard.eosstsAnswer = OS_STS_SUCCESS;

    Unplug(5);
    EXPECT_EQ(Set(OS_USBCONNECTION_ADDED), OS_STS_FAIL);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_REMOVED);
    EXPECT_EQ(Impl()->IsDeviceLocked(), 0);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
    EXPECT_EQ(s_heard.vlConnection, (std::vector<int32_t>{2, 1}));
}

TEST_F(UsbConnectionTest, ChangesAreSkippedOrRefusedWhereTheSessionCannotTakeThem)
{
    EXPECT_EQ(Set(7), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("OsUsbSetConnection: unrecognized a_eosusbconnection...7"));
    Pod()->m_blDisableOsUsbSetConnection = 1;
    EXPECT_EQ(Set(OS_USBCONNECTION_REMOVED), OS_STS_SUCCESS);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED);
    Pod()->m_blDisableOsUsbSetConnection = 0;
    Pod()->m_vblIsClosing.store(1);
    EXPECT_EQ(Set(OS_USBCONNECTION_REMOVED), OS_STS_SUCCESS);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED);
    Pod()->m_vblIsClosing.store(0);
    m_posusb->Close(false, __FILE__, __LINE__);
    EXPECT_EQ(Set(OS_USBCONNECTION_REMOVED), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("OsUsbSetConnection: m_posusbinfo is NULL..."));
}

// The callback runs under the connection word: a change or a full close
// it starts is refused with a line instead of waiting for itself.
TEST_F(UsbConnectionTest, TheCallbackCannotStartAChangeOrCloseTheSession)
{
    EOSSTS eosstsInside = OS_STS_SUCCESS;
    s_heard.fnInside = [&eosstsInside](COsUsb *a_posusb) {
        eosstsInside = a_posusb->GetImpl()->OsUsbSetConnection(OS_USBCONNECTION_ADDED, false, false, false);
        a_posusb->Close(false, __FILE__, __LINE__);
    };
    EXPECT_EQ(Set(OS_USBCONNECTION_REMOVED), OS_STS_SUCCESS);
    EXPECT_EQ(eosstsInside, OS_STS_BUSY);
    EXPECT_TRUE(OsTestLogContains("OsUsbSetConnection: a connection change runs on this thread already...1"));
    EXPECT_TRUE(OsTestLogContains("E usb>>> closing osusb (not from the connection-changed callback)..."));
    EXPECT_FALSE(OsTestLogContains("Unable to fully close COsUsbImpl"));
    EXPECT_EQ(Pod()->m_lIsOpen.load(), 1);
    EXPECT_EQ(Set(OS_USBCONNECTION_ADDED), OS_STS_SUCCESS);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED);
}

TEST_F(UsbConnectionTest, SetConnectionTakesOnlyAddedOrRemoved)
{
    EXPECT_EQ(m_posusb->SetConnection(OS_USBCONNECTION_REMOVED), OS_STS_SUCCESS);
    EXPECT_EQ(Pod()->m_lWiaRequest.load(), 2);
    EXPECT_EQ(m_posusb->SetConnection(OS_USBCONNECTION_STILLADDED), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usb>>> unrecognized a_eosusbconnection...3"));
    EXPECT_EQ(Pod()->m_lWiaRequest.load(), 2);
    EXPECT_EQ(m_posusb->SetConnection(OS_USBCONNECTION_ADDED), OS_STS_SUCCESS);
    EXPECT_EQ(Pod()->m_lWiaRequest.load(), 1);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED) << "only a request to the monitor";
}

// The watch of the pnp list: unplugged, the session goes off line and
// gives the lock back; plugged in again under another device number, the
// probe names the new device file and the session opens it and locks again.
TEST_F(UsbConnectionTest, APnpListChangeFollowsTheScannerToItsNewDeviceFile)
{
    // An interrupt request keeps the lock through the removal; the watch
    // gives it back and takes it again on the return.
    ASSERT_EQ(m_posusb->Lock(0), OS_STS_SUCCESS);
    Pod()->m_blInterruptRunning.store(1);
    Unplug(5);
    EXPECT_EQ(Impl()->MonitorPnpList(nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_REMOVED);
    EXPECT_EQ(Impl()->IsDeviceLocked(), 0);
    EXPECT_EQ(Pod()->m_blRelockPending, 1);
    Pod()->m_blInterruptRunning.store(0);

    Plug(6);
    EXPECT_EQ(Impl()->MonitorPnpList(nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED);
    EXPECT_STREQ(Pod()->m_posusbinfo->osusbfind.szDevicefilename, OsTestUsbScannerFile(6).c_str());
    EXPECT_EQ(DeviceOpens(6), 2u) << "the probe's look and the reopen";
    EXPECT_EQ(Impl()->IsDeviceLocked(), 1) << "the lock released at the removal is taken again";
    EXPECT_EQ(Pod()->m_blRelockPending, 0);
    EXPECT_EQ(s_heard.vlConnection, (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(s_lLegacyLocks.load(), 1);
    EXPECT_TRUE(OsTestLogContains("usb>>> COsUsbImpl::DeviceLock: device lock requested...0 spin=0 ref=0 "
                                  "tmo=30000 <MonitorPnpList>"));
}

TEST_F(UsbConnectionTest, ThePnpListCallbackIgnoresTheWatchsFirstCall)
{
    std::filesystem::create_directories(PathOf("lists"));
    COsFile osfile;
    ASSERT_EQ(osfile.MonitorFolder("test", PathOf("lists").c_str(), "*.pnp.list", OsUsbPnpListCallback, Impl()),
              OS_STS_SUCCESS);
    EXPECT_EQ(OsUsbPnpListCallback(nullptr), OS_STS_SUCCESS);
    osfile.MonitorStop();
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED);
    EXPECT_FALSE(OsTestLogContains("OsUsbSetConnection: "));
}

// A session built with a watch file object learns of its scanner through
// the pnp lists, not the device monitor; the scanner service keeps those
// lists and watches nothing.
TEST_F(UsbConnectionTest, AWatchingSessionStartsThePnpListWatchWithItsOpen)
{
    m_posusb.reset();
    OsTestMonitorPort ostestmonitorport;
    for (const char *szTestMode : {"0", "1"}) {
        setenv("ZVS_VUXTSTASZQSCANNERSERVICE", szTestMode, 1);
        OsUsbTerminateStatic();
        m_posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, false, 4);
        ASSERT_NE(Pod()->m_posfileMonitor, nullptr);
        ASSERT_EQ(m_posusb->Init(1, g_szOsTestUsbModels, nullptr, nullptr), OS_STS_SUCCESS);
        OsUsbFind osusbfind{};
        ASSERT_EQ(m_posusb->FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
        OsUsbOpen osusbopen{};
        osusbopen.pvHandle = &osusbfind;
        osusbopen.osusbopenpipe[0] = {OS_USBPIPE_BULKIN, 0x81, {}, 0, {}};
        ASSERT_EQ(m_posusb->Open(&osusbopen, false), OS_STS_SUCCESS);
        bool blWatching = szTestMode[0] == '0';
        EXPECT_EQ(Pod()->m_blMonitorStarted, blWatching ? 1 : 0) << szTestMode;
        EXPECT_EQ(Pod()->m_posthreadMonitor, nullptr) << szTestMode;
        OsMonitorCallback pfnCallback = nullptr;
        void *pvUser = nullptr;
        EOSSTS eossts = Pod()->m_posfileMonitor->MonitorGet(nullptr, nullptr, 0, nullptr, &pfnCallback, &pvUser);
        EXPECT_EQ(eossts == OS_STS_SUCCESS && pfnCallback == OsUsbPnpListCallback && pvUser == Impl(), blWatching)
            << szTestMode;
        m_posusb.reset();
    }
    unsetenv("ZVS_VUXTSTASZQSCANNERSERVICE");
    OsUsbTerminateStatic();
}

// A rebuild keeps what the client gave and opens the scanner again: the
// client's callbacks hear "removed" and, once the open succeeded, "added",
// even after the session end.
TEST_F(UsbConnectionTest, AReopenRebuildsTheSessionAndKeepsTheClientsCallbacks)
{
    m_posusb->SetSessionEnd();
    OsUsbFind osusbfind = Pod()->m_posusbinfo->osusbfind;
    uint32_t u32Opens = DeviceOpens(5);
    EXPECT_EQ(Impl()->ReopenDevice(&osusbfind), OS_STS_SUCCESS);
    EXPECT_EQ(DeviceOpens(5), u32Opens + 2) << "found and opened again";
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED);
    EXPECT_EQ(Pod()->m_lWireMask, 1);
    EXPECT_STREQ(Pod()->m_pszDeviceList, g_szOsTestUsbModels);
    EXPECT_EQ(Pod()->m_osusbopen.osusbopenpipe[OS_USBPIPE_BULKOUT].u8Endpoint, 0x02);
    EXPECT_EQ(Impl()->IsDeviceLocked(), 0);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 3u);
    EXPECT_EQ(s_heard.vlConnection, (std::vector<int32_t>{2, 1}));

    // A failed open sends no "added" and leaves the session off line.
    Unplug(5);
    EXPECT_NE(Impl()->ReopenDevice(&osusbfind), OS_STS_SUCCESS);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_UNDEFINED);
    EXPECT_EQ(s_heard.vlConnection, (std::vector<int32_t>{2, 1, 2}));
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
}

// A client that asked the pnp list before it opened has a session with a
// pnp list; its rebuild closes the old session as any other does, so no
// device or pipe file outlives it.
TEST_F(UsbConnectionTest, AReopenOfASessionWithAPnpListLeavesNoOldFileOpen)
{
    m_posusb.reset();
    ASSERT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
    ASSERT_NO_FATAL_FAILURE(OpenSession(true));
    ASSERT_EQ(OsPlatUsbScanFakeOpenFiles(), 3u);

    OsUsbFind osusbfind = Pod()->m_posusbinfo->osusbfind;
    EXPECT_EQ(Impl()->ReopenDevice(&osusbfind), OS_STS_SUCCESS);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 3u) << "the new session's device file and two pipe files";
    EXPECT_EQ(s_heard.vlConnection, (std::vector<int32_t>{2, 1}));
    m_posusb.reset();
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
    EXPECT_EQ(OsPlatUsbScanFakeViolations(), 0u);
}

// A transfer reads its pipe's file while changes on another thread close
// and open it again: the change takes the file out before it closes it, so
// the transfer submits on an open file or on none.
TEST_F(UsbConnectionTest, TransfersBesideConnectionChangesNeverSubmitOnAClosedFile)
{
    std::atomic<bool> blStop{false};
    std::thread threadTransfer([this, &blStop] {
        uint8_t au8[8] = {};
        while (!blStop.load()) {
            if (Impl()->LocalDeviceIoControl(OS_USBPIPE_BULKIN, 0, nullptr, 0, au8, sizeof(au8), nullptr, 1000,
                                             nullptr, nullptr, nullptr, true) != OS_STS_SUCCESS) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    for (int32_t l = 0; l < 200; ++l) {
        Set(OS_USBCONNECTION_REMOVED);
        Set(OS_USBCONNECTION_ADDED);
    }
    blStop.store(true);
    threadTransfer.join();
    // The transfer may have reported the last removal itself.
    Set(OS_USBCONNECTION_ADDED);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 3u);
    EXPECT_EQ(OsPlatUsbScanFakeViolations(), 0u);
}

// Without a device monitor (as with a pnp-list watch) the client's full
// close still waits for an addition running on another thread, so nothing
// the addition opened outlives the close.
TEST_F(UsbConnectionTest, AFullCloseWaitsForAnAdditionOnAnotherThread)
{
    ASSERT_EQ(Pod()->m_posthreadMonitor, nullptr);
    for (int32_t l = 0; l < 20; ++l) {
        if (m_posusb == nullptr) {
            ASSERT_NO_FATAL_FAILURE(OpenSession());
        }
        ASSERT_EQ(Set(OS_USBCONNECTION_REMOVED), OS_STS_SUCCESS);
        std::thread threadWatch([this] { Set(OS_USBCONNECTION_ADDED); });
        m_posusb->Close(false, __FILE__, __LINE__);
        threadWatch.join();
        EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u) << l;
        EXPECT_EQ(Pod()->m_lIsOpen.load(), 0) << l;
        EXPECT_EQ(Pod()->m_posthreadInterrupt, nullptr) << l;
        m_posusb.reset();
    }
}

// A public call in progress holds the rebuild off until it returns.
TEST_F(UsbConnectionTest, ARebuildWaitsForThePublicCallInProgress)
{
    OsUsbFind osusbfind = Pod()->m_posusbinfo->osusbfind;
    std::atomic<bool> blDone{false};
    std::thread threadReopen;
    {
        auto share = Impl()->ShareSession();
        threadReopen = std::thread([this, &osusbfind, &blDone] {
            Impl()->ReopenDevice(&osusbfind);
            blDone = true;
        });
        for (int32_t l = 0; l < 100 && s_heard.lNotices.load() == 0; ++l) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(blDone.load());
        EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED) << "nothing torn down yet";
    }
    threadReopen.join();
    EXPECT_TRUE(blDone.load());
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED);
}

// A change on another thread (the interrupt thread's lost read) tells the
// client while a pnp-list rebuild holds the session alone and its close
// waits for that change: the callback calls into the session there, and
// the change, the rebuild and the call all end. The callback calls only
// once the rebuild has begun its close.
TEST_F(UsbConnectionTest, ACallbackCallsTheSessionWhileARebuildWaitsForItsChange)
{
    std::atomic<int32_t> lLocked{-1};
    EOSSTS eosstsReopen = OS_STS_FAIL;
    ASSERT_NO_FATAL_FAILURE(RebuildWhileARemovalsCallbackCalls(
        [&lLocked](COsUsb *a_posusb) { lLocked = a_posusb->IsDeviceLocked(); }, &eosstsReopen));
    EXPECT_EQ(lLocked.load(), 0) << "the callback's call ran while the rebuild closed the session";
    EXPECT_EQ(eosstsReopen, OS_STS_SUCCESS);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED);
    EXPECT_EQ(s_heard.vlConnection, (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 3u);
}

// A close or a lock the client asks from a callback while a rebuild runs
// (the rebuild's own "removed" notice, or a removal's callback on another
// thread that the rebuild's close waits for) holds after the rebuild: the
// session stays closed as a close leaves it, not made again, and a lock
// answers what is true afterwards.
TEST_F(UsbConnectionTest, ACloseOrLockAskedFromACallbackDuringARebuildHoldsAfterIt)
{
    struct Case {
        const char *szName;
        bool blBeside;
        bool blClose;
    };
    const Case acase[] = {
        {"close from a removal's callback", true, true},
        {"lock from a removal's callback", true, false},
        {"close from the rebuild's notice", false, true},
        {"lock from the rebuild's notice", false, false},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szName);
        m_posusb.reset();
        ClearHeard();
        ASSERT_NO_FATAL_FAILURE(OpenSession());
        uint32_t u32Opens = DeviceOpens(5);
        EOSSTS eosstsLock = OS_STS_FAIL;
        auto fnCall = [&c, &eosstsLock](COsUsb *a_posusb) {
            if (c.blClose) {
                a_posusb->Close(false, __FILE__, __LINE__);
            } else {
                eosstsLock = a_posusb->Lock(0);
            }
        };
        EOSSTS eosstsReopen = OS_STS_FAIL;
        if (c.blBeside) {
            ASSERT_NO_FATAL_FAILURE(RebuildWhileARemovalsCallbackCalls(fnCall, &eosstsReopen));
        } else {
            s_heard.fnInside = fnCall;
            OsUsbFind osusbfind = Pod()->m_posusbinfo->osusbfind;
            eosstsReopen = Impl()->ReopenDevice(&osusbfind);
        }
        if (c.blClose) {
            EXPECT_NE(eosstsReopen, OS_STS_SUCCESS);
            EXPECT_EQ(Pod()->m_lIsOpen.load(), 0);
            EXPECT_EQ(Pod()->m_vblIsClosing.load(), 1);
            EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
            EXPECT_EQ(DeviceOpens(5), u32Opens) << "not made again";
            EXPECT_EQ(s_heard.vlConnection, (std::vector<int32_t>{2}));
            continue;
        }
        EXPECT_EQ(eosstsReopen, OS_STS_SUCCESS);
        EXPECT_TRUE(eosstsLock == OS_STS_SUCCESS || eosstsLock == OS_STS_BUSY) << eosstsLock;
        EXPECT_EQ(Impl()->IsDeviceLocked() != 0, eosstsLock == OS_STS_SUCCESS) << eosstsLock;
    }
}
