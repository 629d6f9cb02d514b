// One USB scanner from the probe to the full close on the device-file fake,
// with the session's own threads: transfers and interrupt events, an
// unplug the device monitor notices, a re-plug under a new device number
// that reopens the session, and a close that leaves nothing behind. Waits
// are recorded on a test clock with a short real pause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event.h"
#include "handle.h"
#include "os_coscfg.h"
#include "os_costhread.h"
#include "perfcounter.h"
#include "stillimage.h"
#include "usbscan.h"
#include "usb/devicelist/os_cosusbprobelegacy.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbconnection.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbthreads.h"
#include "usb/session/os_cosusbwait.h"
#include "os_testenv.h"
#include "os_testusbsession.h"

namespace {

constexpr int32_t kE2eInterruptIndex = 2;



// What the client's callbacks heard, from whichever thread.
struct E2eClient {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> vvu8Event;
    std::vector<int32_t> vlConnection;

    template <typename T>
    T Read(const std::function<T()> &a_fn)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return a_fn();
    }
};

EOSSTS E2eOnEvent(OsUsbCallback *a_posusbcallback)
{
    auto *pclient = static_cast<E2eClient *>(a_posusbcallback->pvUser);
    std::lock_guard<std::mutex> lock(pclient->mutex);
    if (a_posusbcallback->blError == 0) {
        const auto *pu8 = static_cast<const uint8_t *>(a_posusbcallback->osusbinterrupt.pvData);
        pclient->vvu8Event.emplace_back(pu8, pu8 + a_posusbcallback->osusbinterrupt.sizetReturned);
    }
    return OS_STS_SUCCESS;
}

EOSSTS E2eOnConnection(OsUsbCallback *a_posusbcallback)
{
    auto *pclient = static_cast<E2eClient *>(a_posusbcallback->pvUser);
    std::lock_guard<std::mutex> lock(pclient->mutex);
    pclient->vlConnection.push_back(a_posusbcallback->eosusbconnection);
    return OS_STS_SUCCESS;
}

class UsbSessionE2eTest : public OsTestUsbScannerEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestUsbScannerEnv::SetUp());
        SetCfg(OS_CFGTAG_DEVICEDIRECTORYSHARED, PathOf("shared"));
        SetCfg(OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY, "1");
        std::filesystem::create_directories(PathOf("shared"));
        COsUsbProbeLegacy::SetDeviceLock(OsTestUsbLegacyLock);
        OsUsbSetWait(OsTestUsbClockWait);
        OsPlatBootClockSetHook(OsTestUsbClockMs);
        ASSERT_EQ(OsPlatEventCreate(1, 0, &m_peventWatch), OS_STS_SUCCESS);
        g_peventOsUsbMonitorWatchFake.store(m_peventWatch);
    }
    void TearDown() override
    {
        m_posusb.reset();
        g_peventOsUsbMonitorWatchFake.store(nullptr);
        OsPlatEventClose(m_peventWatch);
        OsTestUsbScannerEnv::TearDown();
    }

    // Bulk in 0x81, bulk out 0x02 and interrupt in 0x83 under the number;
    // the interrupt pipe sends the events, then waits until the request
    // ends.
    void Plug(int32_t a_lDevnum, const std::vector<std::vector<uint8_t>> &a_vvu8Event = {})
    {
        OsPlatUsbScanPipeConfiguration configuration{3, {{512, 0x81, 0, 2}, {512, 0x02, 0, 2}, {8, 0x83, 10, 3}}};
        OsTestUsbPlugScanner(PathOf("sys"), a_lDevnum, configuration);
        std::string szInterrupt = OsTestUsbScannerFile(a_lDevnum) + "\\" + std::to_string(kE2eInterruptIndex);
        for (const std::vector<uint8_t> &vu8 : a_vvu8Event) {
            OsPlatUsbScanFakeScript(szInterrupt.c_str(), OS_PLATUSBSCAN_WAITONDEVICEEVENT,
                                    {OS_PLATUSBSCANFAKE_LATER, 0, 1, vu8});
        }
        OsPlatUsbScanFakeScript(szInterrupt.c_str(), OS_PLATUSBSCAN_WAITONDEVICEEVENT,
                                {OS_PLATUSBSCANFAKE_UNTILCANCEL, 0, 0, {}});
    }

    OsUsbImplPod *Pod() const { return m_posusb->GetImpl()->GetPod(); }
    int32_t Connection() const { return OsUsbInfoConnection(&Pod()->m_osusbinfo); }

    std::unique_ptr<COsUsb> m_posusb;
    OsPlatEvent *m_peventWatch = nullptr;
};

} // namespace

TEST_F(UsbSessionE2eTest, AScannerIsDrivenUnpluggedPluggedInAgainAndClosedLeavingNothing)
{
    // Probe.
    Plug(5, {{1, 2, 3}, {4, 5}});
    m_posusb = std::make_unique<COsUsb>();
    ASSERT_EQ(m_posusb->Init(1, g_szOsTestUsbModels, nullptr, nullptr), OS_STS_SUCCESS);
    OsUsbFind osusbfind{};
    ASSERT_EQ(m_posusb->FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
    ASSERT_STREQ(osusbfind.szDevicefilename, OsTestUsbScannerFile(5).c_str());
    size_t sizetFds = OsTestUsbOpenFds();

    // Open: the lock file, the device's controls, its pipe files, events
    // and named objects, and the two threads.
    E2eClient client;
    ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_IOCOMPLETE, E2eOnEvent, &client),
              OS_STS_SUCCESS);
    ASSERT_EQ(m_posusb->RegisterCallback(0, OS_USBCALLBACK_CONNECTIONCHANGED, E2eOnConnection, &client),
              OS_STS_SUCCESS);
    OsUsbOpen osusbopen{};
    osusbopen.pvHandle = &osusbfind;
    osusbopen.blMonitorButtonEvents = 1;
    osusbopen.osusbopenpipe[0] = {OS_USBPIPE_BULKIN, 0x81, {}, OS_USBPIPEFLAGS_PAUSE, {}};
    osusbopen.osusbopenpipe[1] = {OS_USBPIPE_BULKOUT, 0x02, {}, 0, {}};
    osusbopen.osusbopenpipe[2] = {OS_USBPIPE_INTERRUPT, 0x03, {}, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS, {}};
    ASSERT_EQ(m_posusb->Open(&osusbopen, false), OS_STS_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(PathOf(std::string("locks/usb04b80142") + OsTestUsbScannerSerial() + ".lock")));
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 4u);
    EXPECT_TRUE(OsTestUsbScannerObjectExists(OS_USBPIPE_BULKIN, "mutex"));
    EXPECT_TRUE(OsTestUsbScannerObjectExists(OS_USBPIPE_BULKIN, "pause_event"));
    ASSERT_NE(Pod()->m_posthreadInterrupt, nullptr);
    ASSERT_NE(Pod()->m_posthreadMonitor, nullptr);
    EXPECT_EQ(m_posusb->Unlock(), OS_STS_SUCCESS);

    // Transfers and an interrupt request with scripted events.
    std::string szBulkIn5 = OsTestUsbScannerFile(5) + "\\0";
    OsPlatUsbScanFakeScript(szBulkIn5.c_str(), 0, {OS_PLATUSBSCANFAKE_LATER, 0, 1, {7, 8, 9}});
    uint8_t au8Out[4] = {1, 2, 3, 4};
    uint32_t u32Count = 0;
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, au8Out, sizeof(au8Out), &u32Count, 0),
              OS_STS_SUCCESS);
    EXPECT_EQ(u32Count, 4u);
    uint8_t au8In[8] = {};
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8In, sizeof(au8In), &u32Count, 0), OS_STS_SUCCESS);
    EXPECT_EQ(u32Count, 3u);
    EXPECT_EQ(au8In[2], 9);
    uint8_t au8Event[8] = {};
    ASSERT_EQ(m_posusb->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8Event, sizeof(au8Event), nullptr, 0),
              OS_STS_SUCCESS);
    ASSERT_TRUE(OsTestUsbEventually([&] { return client.Read<size_t>([&] { return client.vvu8Event.size(); }) == 2; }));

    // Unplugged: the monitor sees the change on the bus, the device file
    // is gone, the session goes off line and the client hears 2.
    OsTestUsbUnplugScanner(PathOf("sys"), 5);
    ASSERT_EQ(OsPlatEventSet(m_peventWatch), OS_STS_SUCCESS);
    ASSERT_TRUE(OsTestUsbEventually([&] { return Connection() == OS_USBCONNECTION_REMOVED; }));
    ASSERT_TRUE(OsTestUsbEventually([&] { return client.Read<size_t>([&] { return client.vlConnection.size(); }) == 1; }));
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, au8Out, sizeof(au8Out), &u32Count, 0),
              OS_STS_DISCONNECTED);

    // Plugged in again under another number: the probe finds it there and
    // the session reopens on the new device file; the client hears 1.
    Plug(6, {{6, 7}});
    ASSERT_TRUE(OsTestUsbEventually([&] { return Connection() == OS_USBCONNECTION_ADDED; }));
    ASSERT_TRUE(OsTestUsbEventually([&] { return client.Read<size_t>([&] { return client.vlConnection.size(); }) == 2; }));
    EXPECT_EQ(client.Read<std::vector<int32_t>>([&] { return client.vlConnection; }), (std::vector<int32_t>{2, 1}));
    EXPECT_STREQ(Pod()->m_osusbinfo.osusbfind.szDevicefilename, OsTestUsbScannerFile(6).c_str());
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, au8Out, sizeof(au8Out), &u32Count, 0),
              OS_STS_SUCCESS);
    EXPECT_TRUE(OsTestLogContains("usb>>> Online reports true..."));
    // Once the client says the device is ready, the interrupt request is
    // served again on the new device.
    EXPECT_EQ(m_posusb->SetDeviceIsReady(), OS_STS_SUCCESS);
    ASSERT_TRUE(OsTestUsbEventually([&] { return client.Read<size_t>([&] { return client.vvu8Event.size(); }) == 3; }));
    EXPECT_EQ(client.Read<std::vector<uint8_t>>([&] { return client.vvu8Event.back(); }), (std::vector<uint8_t>{6, 7}));

    // The full close leaves no file, event, named object or request.
    m_posusb->Close(false, "test", __LINE__);
    EXPECT_EQ(Pod()->m_posthreadInterrupt, nullptr);
    EXPECT_EQ(Pod()->m_posthreadMonitor, nullptr);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
    EXPECT_EQ(OsTestUsbOpenFds(), sizetFds) << "events and files";
    EXPECT_FALSE(OsTestUsbScannerObjectExists(OS_USBPIPE_BULKIN, "mutex"));
    EXPECT_FALSE(OsTestUsbScannerObjectExists(OS_USBPIPE_BULKIN, "pause_event"));
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
    EXPECT_EQ(OsPlatUsbScanFakeViolations(), 0u);
}
