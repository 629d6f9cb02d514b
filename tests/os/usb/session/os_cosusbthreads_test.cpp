// The session's threads: the interrupt thread serving the client's
// request on the device-file fake and, for a network wire, through the
// simulation hook; the device monitor taking a vanished scanner off line.
// Waits are recorded on a test clock with a short real pause, so the
// threads' passes run quickly and never spin.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

constexpr char kDevice[] = "\\\\.\\Usbscan1005";
constexpr char kModels[] = "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>A</model>"
                           "<devicefriendlyname>Scanner A</devicefriendlyname><usb><vid>04b8</vid><pid>0142</pid>"
                           "</usb></device></devicelist>";
// The interrupt endpoint is the driver's third pipe.
constexpr int32_t kInterruptIndex = 2;
constexpr auto kPatience = std::chrono::seconds(10);

std::atomic<int64_t> s_s64ClockMs{1000000};
std::atomic<int32_t> s_lThreadWaits{0};

int64_t TestClock()
{
    return s_s64ClockMs.load();
}

// The recorder: the test clock moves by the wait, and a real pause of a
// few milliseconds lets other threads run; a set handle or a stop ends it.
bool TestWait(int32_t a_lMilliseconds, OsPlatHandle *a_hWake, COsThread *a_posthread)
{
    if (a_lMilliseconds <= 0) {
        return true;
    }
    if (a_posthread != nullptr) {
        s_lThreadWaits.fetch_add(1);
    }
    s_s64ClockMs.fetch_add(a_lMilliseconds);
    if (a_hWake != nullptr && OsPlatHandleWait(a_hWake, 2) == OS_STS_SUCCESS) {
        return false;
    }
    if (a_posthread != nullptr) {
        return a_posthread->GetStopMode() == OS_THREADSTOPMODE_RUN && a_posthread->WaitForStop(2) == OS_STS_TIMEOUT;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}

int32_t ThreadsTestNoService(bool)
{
    return 0;
}

EOSSTS ThreadsTestLock(COsUsb *, const char *)
{
    return OS_STS_SUCCESS;
}

std::string PipeFile(int32_t a_lIndex)
{
    return std::string(kDevice) + "\\" + std::to_string(a_lIndex);
}

// Until the condition holds or the patience ends.
bool Eventually(const std::function<bool()> &a_fnCondition)
{
    auto tEnd = std::chrono::steady_clock::now() + kPatience;
    while (!a_fnCondition()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What the client's interrupt completions brought.
struct Completions {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> vvu8Event;
    int32_t lErrors = 0;

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vvu8Event.size();
    }
};

EOSSTS OnComplete(OsUsbCallback *a_posusbcallback)
{
    auto *pcompletions = static_cast<Completions *>(a_posusbcallback->pvUser);
    std::lock_guard<std::mutex> lock(pcompletions->mutex);
    if (a_posusbcallback->blError != 0) {
        ++pcompletions->lErrors;
        return OS_STS_SUCCESS;
    }
    const auto *pu8 = static_cast<const uint8_t *>(a_posusbcallback->osusbinterrupt.pvData);
    pcompletions->vvu8Event.emplace_back(pu8, pu8 + a_posusbcallback->osusbinterrupt.sizetReturned);
    return OS_STS_SUCCESS;
}

class UsbThreadsTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, PathOf("common"));
        SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, PathOf("locks"));
        SetCfg(OS_CFGTAG_DEVICEDIRECTORYSHARED, PathOf("shared"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zx");
        std::filesystem::create_directories(PathOf("shared"));
        g_pfnOsUsbUseScannerService.store(ThreadsTestNoService);
        COsUsbProbeLegacy::SetDeviceLock(ThreadsTestLock);
        s_lThreadWaits = 0;
        OsUsbSetWait(TestWait);
        OsPlatBootClockSetHook(TestClock);
        ASSERT_EQ(OsPlatEventCreate(1, 0, &m_peventWatch), OS_STS_SUCCESS);
        g_peventOsUsbMonitorWatchFake.store(m_peventWatch);
        OsPlatStillImageSetSnapshot(nullptr);
        OsPlatStillImageSetRoot(PathOf("sys").c_str());
        OsPlatUsbScanFakeReset();
        AddSysfsScanner();
    }
    void TearDown() override
    {
        m_posusb.reset();
        g_peventOsUsbMonitorWatchFake.store(nullptr);
        OsPlatEventClose(m_peventWatch);
        OsPlatBootClockSetHook(nullptr);
        OsUsbSetWait(nullptr);
        COsUsbProbeLegacy::SetDeviceLock(nullptr);
        g_pfnOsUsbUseScannerService.store(nullptr);
        OsPlatStillImageSetRoot(nullptr);
        OsPlatUsbScanSetProvider(nullptr);
        OsTestStartedEnv::TearDown();
    }

    // Bulk in 0x81, bulk out 0x02 and interrupt in 0x83, in sysfs for the
    // probe and in the fake for the open.
    void AddSysfsScanner()
    {
        std::string szDevice = PathOf("sys/bus/usb/devices/1-2");
        std::filesystem::create_directories(szDevice + "/1-2:1.0/ep_81");
        std::filesystem::create_directories(szDevice + "/1-2:1.0/ep_02");
        for (const auto &file : std::vector<std::pair<std::string, std::string>>{
                 {"idVendor", "04b8"}, {"idProduct", "0142"}, {"bDeviceClass", "00"}, {"busnum", "1"},
                 {"devnum", "5"}, {"serial", "SNA"}, {"1-2:1.0/bInterfaceClass", "ff"},
                 {"1-2:1.0/ep_81/type", "Bulk"}, {"1-2:1.0/ep_81/direction", "in"},
                 {"1-2:1.0/ep_81/wMaxPacketSize", "0200"}, {"1-2:1.0/ep_02/type", "Bulk"},
                 {"1-2:1.0/ep_02/direction", "out"}, {"1-2:1.0/ep_02/wMaxPacketSize", "0200"}}) {
            OsTestWriteFile(szDevice + "/" + file.first, file.second + "\n");
        }
        OsPlatUsbScanFakeOpen(kDevice, OS_STS_SUCCESS);
        OsPlatUsbScanChannelAlign align{8, 512, 512};
        OsPlatUsbScanFakeControl(kDevice, OS_PLATUSBSCAN_GETCHANNELALIGN, OS_STS_SUCCESS, &align, sizeof(align));
        OsPlatUsbScanDeviceDescriptor descriptor{18, 1, 0x200, 0, 0, 0, 64, 0x04b8, 0x0142, 0x100, 1, 2, 3, 1};
        OsPlatUsbScanFakeControl(kDevice, OS_PLATUSBSCAN_GETUSBDESCRIPTOR, OS_STS_SUCCESS, &descriptor,
                                 sizeof(descriptor));
        OsPlatUsbScanPipeConfiguration configuration{3, {{512, 0x81, 0, 2}, {512, 0x02, 0, 2}, {8, 0x83, 10, 3}}};
        OsPlatUsbScanFakeControl(kDevice, OS_PLATUSBSCAN_GETPIPECONFIGURATION, OS_STS_SUCCESS, &configuration,
                                 sizeof(configuration));
        for (int32_t lIndex = 0; lIndex < 3; ++lIndex) {
            OsPlatUsbScanFakeOpen(PipeFile(lIndex).c_str(), OS_STS_SUCCESS);
        }
    }

    // Found and opened, with the interrupt pipe for button events.
    void Open()
    {
        m_posusb = std::make_unique<COsUsb>();
        ASSERT_EQ(m_posusb->Init(1, kModels, nullptr, nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(m_posusb->FindFirst(&m_osusbfind, "models"), OS_STS_SUCCESS);
        OsUsbOpen osusbopen{};
        osusbopen.pvHandle = &m_osusbfind;
        osusbopen.blMonitorButtonEvents = 1;
        const std::pair<EOSUSBPIPE, uint8_t> apipe[] = {
            {OS_USBPIPE_BULKIN, 0x81}, {OS_USBPIPE_BULKOUT, 0x02}, {OS_USBPIPE_INTERRUPT, 0x03}};
        for (size_t i = 0; i < std::size(apipe); ++i) {
            osusbopen.osusbopenpipe[i].eosusbpipe = apipe[i].first;
            osusbopen.osusbopenpipe[i].u8Endpoint = apipe[i].second;
        }
        osusbopen.osusbopenpipe[2].u32PipeFlags = OS_USBPIPEFLAGS_MONITORBUTTONEVENTS;
        ASSERT_EQ(m_posusb->Open(&osusbopen, false), OS_STS_SUCCESS);
    }

    OsUsbImplPod *Pod() const { return m_posusb->GetImpl()->GetPod(); }
    int32_t Connection() const { return OsUsbInfoConnection(&Pod()->m_osusbinfo); }

    // Lets the monitor make passes of its own.
    bool MonitorPasses(int32_t a_lPasses)
    {
        int32_t lTarget = s_lThreadWaits.load() + a_lPasses;
        return Eventually([lTarget] { return s_lThreadWaits.load() >= lTarget; });
    }

    std::unique_ptr<COsUsb> m_posusb;
    OsUsbFind m_osusbfind{};
    OsPlatEvent *m_peventWatch = nullptr;
};

} // namespace

// Each event the device sends reaches the client's completion callback; a
// second request is refused while one is served, a cancel ends it and the
// thread serves the next; the full close stops both threads.
TEST_F(UsbThreadsTest, TheInterruptThreadServesRequestsUntilCancelledAndStopsWithTheClose)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NE(Pod()->m_posthreadInterrupt, nullptr);
    ASSERT_NE(Pod()->m_posthreadMonitor, nullptr);
    EXPECT_EQ(Pod()->m_blInterruptStarted.load(), 1);
    std::string szInterrupt = PipeFile(kInterruptIndex);
    for (const std::vector<uint8_t> &vu8 : {std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{4, 5}}) {
        OsPlatUsbScanFakeScript(szInterrupt.c_str(), OS_PLATUSBSCAN_WAITONDEVICEEVENT,
                                {OS_PLATUSBSCANFAKE_LATER, 0, 1, vu8});
    }
    OsPlatUsbScanFakeScript(szInterrupt.c_str(), OS_PLATUSBSCAN_WAITONDEVICEEVENT,
                            {OS_PLATUSBSCANFAKE_UNTILCANCEL, 0, 0, {}});
    Completions completions;
    ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_IOCOMPLETE, OnComplete, &completions),
              OS_STS_SUCCESS);
    uint8_t au8Event[8] = {};
    ASSERT_EQ(m_posusb->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8Event, sizeof(au8Event), nullptr, 0),
              OS_STS_SUCCESS);
    EXPECT_EQ(Pod()->m_blInterruptRunning.load(), 1);
    ASSERT_TRUE(Eventually([&] { return completions.Count() == 2; }));
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8Event, sizeof(au8Event), nullptr, 0),
              OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usb>>> an interrupt request is already running..."));

    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(Pod()->m_blInterruptRunning.load(), 0);
    EXPECT_TRUE(OsTestLogContains("usb>>> InterruptThread canceled..."));
    ASSERT_TRUE(Eventually([&] { return Pod()->m_ablAwake[OS_USBPIPE_INTERRUPT].load() == 0; })) << "asleep again";
    ASSERT_EQ(m_posusb->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8Event, sizeof(au8Event), nullptr, 0),
              OS_STS_SUCCESS)
        << "the next request is served";

    m_posusb->Close(false, "test", 1);
    EXPECT_EQ(Pod()->m_posthreadInterrupt, nullptr);
    EXPECT_EQ(Pod()->m_posthreadMonitor, nullptr);
    EXPECT_EQ(Pod()->m_hInterruptReply, nullptr);
    EXPECT_TRUE(OsTestLogContains("usb>>> InterruptThread exiting..."));
    EXPECT_TRUE(OsTestLogContains("usb>>> MonitorUsbThread being asked to stop..."));
    std::lock_guard<std::mutex> lock(completions.mutex);
    EXPECT_EQ(completions.vvu8Event, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4, 5}}));
    EXPECT_EQ(completions.lErrors, 0) << "a stop ends the thread without an error record";
    EXPECT_EQ(OsPlatUsbScanFakeViolations(), 0u);
}

// The device monitor checks the device file after the watch saw a USB
// change: a scanner whose file no longer opens goes off line.
TEST_F(UsbThreadsTest, TheMonitorTakesAVanishedScannerOffLineOnceTheWatchSawAChange)
{
    SetCfg(OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY, "1");
    ASSERT_NO_FATAL_FAILURE(Open());
    OsPlatUsbScanFakeOpen(kDevice, OS_STS_FILENOTFOUND);
    ASSERT_TRUE(MonitorPasses(5));
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED) << "nothing changed on the bus: the device is not checked";
    ASSERT_EQ(OsPlatEventSet(m_peventWatch), OS_STS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return Connection() == OS_USBCONNECTION_REMOVED; }));
    EXPECT_TRUE(OsTestLogContains("usb>>> we've lost our USBSCAN file...<\\\\.\\Usbscan1005>"));
    m_posusb->Close(false, "test", 1);
}

// A scanner still there goes off line when the machine slept longer than
// the configured limit, or while the suspend file exists.
TEST_F(UsbThreadsTest, TheMonitorTakesTheScannerOffLineAfterASleepOrForTheSuspendFile)
{
    struct Case {
        const char *szName;
        std::function<void()> fnCause;
        const char *szLine;
    };
    std::string szSuspend = PathOf("shared/suspend");
    const std::vector<Case> vcase = {
        {"a sleep of the machine", [] { s_s64ClockMs.fetch_add(40000); }, "usb>>> exceeded timeout (4"},
        {"the suspend file", [&szSuspend] { OsTestWriteFile(szSuspend, ""); },
         "suspend file: detected, going off-line..."},
    };
    SetCfg(OS_CFGTAG_FORCEUSBMONITORTIMEOUT, "30");
    for (const Case &c : vcase) {
        SCOPED_TRACE(c.szName);
        AddSysfsScanner();
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_TRUE(MonitorPasses(3));
        EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED);
        c.fnCause();
        ASSERT_TRUE(Eventually([&] { return Connection() == OS_USBCONNECTION_REMOVED; }));
        EXPECT_TRUE(OsTestLogContains(c.szLine)) << c.szLine;
        m_posusb->Close(false, "test", 1);
        m_posusb.reset();
        std::filesystem::remove(szSuspend);
    }
}
