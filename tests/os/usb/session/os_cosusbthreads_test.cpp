// The session's threads: the interrupt thread serving the client's
// request on the device-file fake and, for a network wire, through the
// simulation hook; the device monitor taking a vanished scanner off line.
// Waits are recorded on a test clock with a short real pause, so the
// threads' passes run quickly and never spin.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <dlfcn.h>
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
#include "os_coscfgswitch.h"
#include "os_costhread.h"
#include "perfcounter.h"
#include "stillimage.h"
#include "usbscan.h"
#include "usb/devicelist/os_cosusbpnplist.h"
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
// The interrupt endpoint is the driver's third pipe.
constexpr int32_t kInterruptIndex = 2;
constexpr auto kPatience = std::chrono::seconds(10);


std::string PipeFile(int32_t a_lIndex)
{
    return std::string(kDevice) + "\\" + std::to_string(a_lIndex);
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

class UsbThreadsTest : public OsTestUsbScannerEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestUsbScannerEnv::SetUp());
        SetCfg(OS_CFGTAG_DEVICEDIRECTORYSHARED, PathOf("shared"));
        std::filesystem::create_directories(PathOf("shared"));
        COsUsbProbeLegacy::SetDeviceLock(OsTestUsbLegacyLock);
        OsTestUsbThreadWaitsReset();
        OsUsbSetWait(OsTestUsbClockWait);
        OsPlatBootClockSetHook(OsTestUsbClockMs);
        ASSERT_EQ(OsPlatEventCreate(1, 0, &m_peventWatch), OS_STS_SUCCESS);
        g_peventOsUsbMonitorWatchFake.store(m_peventWatch);
        AddSysfsScanner();
    }
    void TearDown() override
    {
        m_posusb.reset();
        g_peventOsUsbMonitorWatchFake.store(nullptr);
        OsPlatEventClose(m_peventWatch);
        OsTestUsbScannerEnv::TearDown();
    }

    // Bulk in 0x81, bulk out 0x02 and interrupt in 0x83, in sysfs for the
    // probe and in the fake for the open.
    void AddSysfsScanner() { OsTestUsbAddScanner(PathOf("sys")); }

    // Found and opened, with the interrupt pipe for button events.
    void Open()
    {
        m_posusb = std::make_unique<COsUsb>();
        ASSERT_EQ(m_posusb->Init(1, g_szOsTestUsbModels, nullptr, nullptr), OS_STS_SUCCESS);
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
        int32_t lTarget = OsTestUsbThreadWaits() + a_lPasses;
        return OsTestUsbEventually([lTarget] { return OsTestUsbThreadWaits() >= lTarget; });
    }

    std::unique_ptr<COsUsb> m_posusb;
    OsUsbFind m_osusbfind{};
    OsPlatEvent *m_peventWatch = nullptr;
};

} // namespace

// Each event the device sends reaches the client's completion callback
// (its dump in the log stops at 69 bytes); a second request is refused
// while one is served, a cancel ends it and the thread serves the next; the
// full close stops both threads.
TEST_F(UsbThreadsTest, TheInterruptThreadServesRequestsUntilCancelledAndStopsWithTheClose)
{
    SetCfg(OS_CFGTAG_DEBUGDISPLAYLENGTH, "256");
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NE(Pod()->m_posthreadInterrupt, nullptr);
    ASSERT_NE(Pod()->m_posthreadMonitor, nullptr);
    EXPECT_EQ(Pod()->m_blInterruptStarted.load(), 1);
    std::string szInterrupt = PipeFile(kInterruptIndex);
    const std::vector<uint8_t> vu8Long(80, 0x7e);
    for (const std::vector<uint8_t> &vu8 : {std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{4, 5}, vu8Long}) {
        OsPlatUsbScanFakeScript(szInterrupt.c_str(), OS_PLATUSBSCAN_WAITONDEVICEEVENT,
                                {OS_PLATUSBSCANFAKE_LATER, 0, 1, vu8});
    }
    OsPlatUsbScanFakeScript(szInterrupt.c_str(), OS_PLATUSBSCAN_WAITONDEVICEEVENT,
                            {OS_PLATUSBSCANFAKE_UNTILCANCEL, 0, 0, {}});
    Completions completions;
    ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_IOCOMPLETE, OnComplete, &completions),
              OS_STS_SUCCESS);
    uint8_t au8Event[96] = {};
    ASSERT_EQ(m_posusb->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8Event, sizeof(au8Event), nullptr, 0),
              OS_STS_SUCCESS);
    EXPECT_EQ(Pod()->m_blInterruptRunning.load(), 1);
    ASSERT_TRUE(OsTestUsbEventually([&] { return completions.Count() == 3; }));
    std::string szDump = "USBINT:";
    for (int i = 0; i < 69; ++i) {
        szDump += " 7e";
    }
    // The thread dumps an event after its completion has run.
    EXPECT_TRUE(OsTestUsbEventually([&szDump] { return OsTestLogContains(szDump); }));
    EXPECT_FALSE(OsTestLogContains(szDump + " 7e")) << "the dump stops at 69 bytes";
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8Event, sizeof(au8Event), nullptr, 0),
              OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usb>>> an interrupt request is already running..."));

    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(Pod()->m_blInterruptRunning.load(), 0);
    EXPECT_TRUE(OsTestLogContains("usb>>> InterruptThread canceled..."));
    ASSERT_TRUE(OsTestUsbEventually([&] { return Pod()->m_ablAwake[OS_USBPIPE_INTERRUPT].load() == 0; })) << "asleep again";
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
    EXPECT_EQ(completions.vvu8Event, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4, 5}, vu8Long}));
    EXPECT_EQ(completions.lErrors, 0) << "a stop ends the thread without an error record";
    EXPECT_EQ(OsPlatUsbScanFakeViolations(), 0u);
}

// The device monitor checks the device file after the watch saw a USB
// change: a scanner whose file no longer opens goes off line. A pnp.list
// it cannot have (a folder in its place) costs only the relay.
TEST_F(UsbThreadsTest, TheMonitorTakesAVanishedScannerOffLineOnceTheWatchSawAChange)
{
    SetCfg(OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY, "1");
    std::filesystem::create_directories(PathOf("common/pnp.list"));
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(OsTestUsbEventually([] { return OsTestLogContains("usb>>> notification system..."); }));
    EXPECT_TRUE(OsTestLogContains("OsMemNew failed..."));
    OsPlatUsbScanFakeOpen(kDevice, OS_STS_FILENOTFOUND);
    ASSERT_TRUE(MonitorPasses(5));
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED) << "nothing changed on the bus: the device is not checked";
    ASSERT_EQ(OsPlatEventSet(m_peventWatch), OS_STS_SUCCESS);
    ASSERT_TRUE(OsTestUsbEventually([&] { return Connection() == OS_USBCONNECTION_REMOVED; }));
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
        {"a sleep of the machine", [] { OsTestUsbClockAdvance(40000); }, "usb>>> exceeded timeout (4"},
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
        ASSERT_TRUE(OsTestUsbEventually([&] { return Connection() == OS_USBCONNECTION_REMOVED; }));
        EXPECT_TRUE(OsTestLogContains(c.szLine)) << c.szLine;
        m_posusb->Close(false, "test", 1);
        m_posusb.reset();
        std::filesystem::remove(szSuspend);
    }
}

// A read that finds the device gone keeps the request in the off-line
// wait; a cancel there sends the thread back to sleep, ready for the next.
TEST_F(UsbThreadsTest, ACancelWhileTheDeviceIsOffLineSendsTheThreadBackToSleep)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    std::string szInterrupt = PipeFile(kInterruptIndex);
    OsPlatUsbScanFakeScript(szInterrupt.c_str(), OS_PLATUSBSCAN_WAITONDEVICEEVENT,
                            {OS_PLATUSBSCANFAKE_NOW, OS_PLATUSBSCAN_ERROR_NOTCONNECTED, 0, {}});
    uint8_t au8Event[8] = {};
    ASSERT_EQ(m_posusb->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8Event, sizeof(au8Event), nullptr, 0),
              OS_STS_SUCCESS);
    ASSERT_TRUE(OsTestUsbEventually([] { return OsTestLogContains("usb>>> InterruptThread offline..."); }));
    EXPECT_EQ(Pod()->m_blInterruptRunning.load(), 1) << "still serving while off line";
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(Pod()->m_blInterruptRunning.load(), 0);
    EXPECT_TRUE(OsTestLogContains("usb>>> InterruptThread canceled while offline..."));
    ASSERT_TRUE(OsTestUsbEventually([&] { return Pod()->m_ablAwake[OS_USBPIPE_INTERRUPT].load() == 0; }));
    EXPECT_EQ(Pod()->m_posthreadInterrupt->GetState(), OS_THREADSTATE_RUNNING);
    m_posusb->Close(false, "test", 1);
}

// After a reported removal the monitor leaves the device alone for five
// seconds of the boot clock before it asks the probe again.
TEST_F(UsbThreadsTest, TheMonitorAsksTheProbeOnlyFiveSecondsAfterARemoval)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    Pod()->m_tRemoved.store(OsTestUsbClockMs());
    OsUsbInfoSetConnection(&Pod()->m_osusbinfo, OS_USBCONNECTION_REMOVED);
    ASSERT_TRUE(OsTestUsbEventually([] { return OsTestLogContains("suspend file: waiting for delay to expire..."); }));
    int64_t s64Asked = OsTestUsbClockMs();
    EXPECT_FALSE(OsTestLogContains("usb>>> Online reports true..."));
    ASSERT_TRUE(OsTestUsbEventually([] { return OsTestLogContains("usb>>> Online reports true..."); }));
    EXPECT_GE(OsTestUsbClockMs() - s64Asked, 3000);
    EXPECT_EQ(Pod()->m_tRemoved.load(), 0) << "the delay is over";
    m_posusb->Close(false, "test", 1);
}

namespace {

// The simulated network scanner's interrupt pipe: each read takes the next
// scripted outcome, waiting for one when none is left.
struct NetScript {
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<std::pair<EOSSTS, std::vector<uint8_t>>> dqstep;

    void Push(EOSSTS a_eossts, std::vector<uint8_t> a_vu8 = {})
    {
        std::lock_guard<std::mutex> lock(mutex);
        dqstep.emplace_back(a_eossts, std::move(a_vu8));
        condition.notify_all();
    }
};

NetScript *s_pnetscript = nullptr;

int32_t NetHook(int32_t, int32_t, void *, uint32_t, void *a_pvData, uint32_t a_u32Data, uint32_t *a_pu32Returned,
                int32_t, void *, void *)
{
    std::unique_lock<std::mutex> lock(s_pnetscript->mutex);
    if (!s_pnetscript->condition.wait_for(lock, kPatience, [] { return !s_pnetscript->dqstep.empty(); })) {
        return OS_STS_TIMEOUT;
    }
    auto step = std::move(s_pnetscript->dqstep.front());
    s_pnetscript->dqstep.pop_front();
    uint32_t u32Count = std::min(a_u32Data, static_cast<uint32_t>(step.second.size()));
    std::copy_n(step.second.begin(), u32Count, static_cast<uint8_t *>(a_pvData));
    *a_pu32Returned = u32Count;
    return step.first;
}

} // namespace

// On a network wire the thread reads the simulated pipe: a time-out reads
// again, a cancel puts the thread back to sleep for the next request, and
// a failure ends it with the error record.
TEST_F(UsbThreadsTest, TheNetworkThreadReadsAgainAfterATimeoutSleepsAfterACancelAndEndsOnAFailure)
{
    OsTestUsbSession session;
    OsUsbImplPod *pod = session.Pod();
    ASSERT_NE(pod, nullptr);
    pod->m_osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    pod->m_blSimulation = 1;
    pod->m_u16NetVersion = 1;
    pod->m_osusbopen.osusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe = OS_USBPIPE_INTERRUPT;
    NetScript netscript;
    s_pnetscript = &netscript;
    Completions completions;
    ASSERT_EQ(session.Usb()->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_IOHOOK, NetHook, nullptr),
              OS_STS_SUCCESS);
    ASSERT_EQ(session.Usb()->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_IOCOMPLETE, OnComplete, &completions),
              OS_STS_SUCCESS);
    ASSERT_EQ(session.Impl()->StartInterruptThread(), OS_STS_SUCCESS);
    uint8_t au8Event[4] = {};
    auto post = [&] {
        return session.Usb()->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8Event, sizeof(au8Event), nullptr, 0);
    };
    netscript.Push(OS_STS_SUCCESS, {1, 2});
    netscript.Push(OS_STS_TIMEOUT);
    netscript.Push(OS_STS_SUCCESS, {3, 4, 5, 6, 7});
    ASSERT_EQ(post(), OS_STS_SUCCESS);
    ASSERT_TRUE(OsTestUsbEventually([&] { return completions.Count() == 2; }));
    EXPECT_TRUE(OsTestLogContains("usb>>> BULKIN timeout...5"));

    netscript.Push(OS_STS_CANCELLED);
    ASSERT_TRUE(OsTestUsbEventually([&] { return pod->m_ablAwake[OS_USBPIPE_INTERRUPT].load() == 0; }));
    EXPECT_EQ(pod->m_blInterruptRunning.load(), 0);
    netscript.Push(OS_STS_SUCCESS, {8});
    ASSERT_EQ(post(), OS_STS_SUCCESS) << "the next request is served";
    ASSERT_TRUE(OsTestUsbEventually([&] { return completions.Count() == 3; }));

    netscript.Push(OS_STS_FAIL);
    ASSERT_TRUE(OsTestUsbEventually([&] { return pod->m_posthreadInterrupt->GetState() != OS_THREADSTATE_RUNNING; }));
    EXPECT_TRUE(OsTestLogContains("usb>>> BULKIN failed...1"));
    EXPECT_EQ(pod->m_blInterruptRunning.load(), 0);
    EXPECT_EQ(post(), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usb>>> the Interrupt Thread isn't running..."));
    session.Impl()->StopSessionThreads();
    s_pnetscript = nullptr;
    std::lock_guard<std::mutex> lock(completions.mutex);
    EXPECT_EQ(completions.vvu8Event, (std::vector<std::vector<uint8_t>>{{1, 2}, {3, 4, 5, 6}, {8}}))
        << "an event longer than the buffer is cut to it";
    EXPECT_EQ(completions.lErrors, 1);
}

namespace {

// A stream of bytes handed out in reads of at most a given size.
// Past its end it answers what a closed connection or a silent one does.
struct ByteStream {
    std::vector<uint8_t> vu8;
    size_t sizetAt = 0;
    uint32_t u32Largest = 0;
    EOSSTS eosstsEnd = OS_STS_SUCCESS;
};

EOSSTS ByteStreamRead(void *a_pvSource, void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read)
{
    auto *pstream = static_cast<ByteStream *>(a_pvSource);
    if (pstream->sizetAt == pstream->vu8.size() && pstream->eosstsEnd != OS_STS_SUCCESS) {
        return pstream->eosstsEnd;
    }
    size_t sizetTake = std::min<size_t>({a_u32Size, pstream->u32Largest, pstream->vu8.size() - pstream->sizetAt});
    std::copy_n(pstream->vu8.begin() + static_cast<ptrdiff_t>(pstream->sizetAt), sizetTake,
                static_cast<uint8_t *>(a_pvBuffer));
    pstream->sizetAt += sizetTake;
    *a_pu32Read = static_cast<uint32_t>(sizetTake);
    return OS_STS_SUCCESS;
}

std::vector<uint8_t> Frame(uint32_t a_u32Total, uint16_t a_u16HeaderLength, const std::vector<uint8_t> &a_vu8Payload)
{
    std::vector<uint8_t> vu8(16, 0);
    for (size_t i = 0; i < 4; ++i) {
        vu8[i] = static_cast<uint8_t>(a_u32Total >> (8 * i));
    }
    vu8[4] = 1;
    vu8[6] = static_cast<uint8_t>(a_u16HeaderLength);
    vu8[7] = static_cast<uint8_t>(a_u16HeaderLength >> 8);
    vu8.insert(vu8.end(), a_vu8Payload.begin(), a_vu8Payload.end());
    return vu8;
}

} // namespace

// A frame's header is read whole however the reads split it; its payload
// fills the buffer at most and the rest is read and dropped, so the next
// frame starts at its header; lengths that do not hold together refuse it,
// and only a time-out before the frame is one to read again after.
TEST(UsbInterruptFrameTest, FramesAreReadWholeBoundedToTheBufferAndRefusedWhenTheirLengthsDoNotHold)
{
    struct Case {
        const char *szName;
        std::vector<uint8_t> vu8Stream;
        uint32_t u32Largest;
        EOSSTS eossts;
        std::vector<uint8_t> vu8Kept;
        EOSSTS eosstsEnd = OS_STS_SUCCESS;
    };
    std::vector<uint8_t> vu8Long(600, 0x5a);
    const std::vector<Case> vcase = {
        {"one read", Frame(19, 16, {1, 2, 3}), 64, OS_STS_SUCCESS, {1, 2, 3}},
        {"a byte at a time", Frame(19, 16, {1, 2, 3}), 1, OS_STS_SUCCESS, {1, 2, 3}},
        {"a header split in two", Frame(20, 16, {9, 8, 7, 6}), 10, OS_STS_SUCCESS, {9, 8, 7, 6}},
        {"more than the buffer", Frame(616, 16, vu8Long), 64, OS_STS_SUCCESS, std::vector<uint8_t>(8, 0x5a)},
        {"a total below the header length", Frame(8, 16, {}), 64, OS_STS_FAIL, {}},
        {"a payload beyond the limit", Frame(OS_USBINTERRUPTFRAME_MAX + 17, 16, {}), 64, OS_STS_FAIL, {}},
        {"a stream ending in the header", std::vector<uint8_t>(10, 0), 64, OS_STS_FAIL, {}},
        {"a stream ending in the payload", Frame(30, 16, {1}), 64, OS_STS_FAIL, {1}},
        {"a time-out before the frame", {}, 64, OS_STS_TIMEOUT, {}, OS_STS_TIMEOUT},
        {"a time-out in the header", std::vector<uint8_t>(10, 0), 64, OS_STS_FAIL, {}, OS_STS_TIMEOUT},
        {"a time-out in the payload", Frame(30, 16, {1}), 64, OS_STS_FAIL, {1}, OS_STS_TIMEOUT},
    };
    for (const Case &c : vcase) {
        SCOPED_TRACE(c.szName);
        ByteStream stream{c.vu8Stream, 0, c.u32Largest, c.eosstsEnd};
        std::vector<uint8_t> vu8Next = Frame(17, 16, {0x42});
        if (c.eossts == OS_STS_SUCCESS) {
            stream.vu8.insert(stream.vu8.end(), vu8Next.begin(), vu8Next.end());
        }
        std::vector<uint8_t> vu8Buffer(8, 0);
        uint32_t u32Returned = 99;
        EXPECT_EQ(OsUsbReadInterruptFrame(ByteStreamRead, &stream, vu8Buffer.data(), 8, &u32Returned), c.eossts);
        ASSERT_EQ(u32Returned, c.vu8Kept.size());
        EXPECT_TRUE(std::equal(c.vu8Kept.begin(), c.vu8Kept.end(), vu8Buffer.begin()));
        if (c.eossts != OS_STS_SUCCESS) {
            continue;
        }
        EXPECT_EQ(OsUsbReadInterruptFrame(ByteStreamRead, &stream, vu8Buffer.data(), 8, &u32Returned),
                  OS_STS_SUCCESS)
            << "the next frame";
        EXPECT_EQ(u32Returned, 1u);
        EXPECT_EQ(vu8Buffer[0], 0x42);
    }
}

// A wire the thread does not serve ends it at once, yet marks it started:
// the open that waits for it goes on without waiting out its limit.
TEST_F(UsbThreadsTest, AThreadOnAWireItDoesNotServeEndsAndIsStillMarkedStarted)
{
    OsTestUsbSession session;
    OsUsbImplPod *pod = session.Pod();
    ASSERT_NE(pod, nullptr);
    pod->m_osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_1394;
    pod->m_osusbopen.osusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe = OS_USBPIPE_INTERRUPT;
    EXPECT_EQ(session.Impl()->StartInterruptThread(), OS_STS_SUCCESS);
    EXPECT_FALSE(OsTestLogContains("event>>> the InterruptThread did not start..."));
    EXPECT_EQ(pod->m_blInterruptStarted.load(), 1);
    EXPECT_TRUE(OsTestLogContains("event>>> bad wire...8"));
    // The session goes without a close: its end releases the thread's
    // objects (the leak checker would find its reply event).
}

namespace {

struct DeviceChanges {
    std::mutex mutex;
    std::vector<std::string> vszText;
    COsUsb *posusb = nullptr;
};

EOSSTS OnDeviceChange(OsUsbCallback *a_posusbcallback)
{
    auto *pdevicechanges = static_cast<DeviceChanges *>(a_posusbcallback->pvUser);
    const char *pszText = pdevicechanges->posusb->GetDeviceChange();
    std::lock_guard<std::mutex> lock(pdevicechanges->mutex);
    pdevicechanges->vszText.emplace_back(pszText != nullptr ? pszText : "(null)");
    return OS_STS_SUCCESS;
}

} // namespace

// An "adf" scanner's session lists its own entry in the pnp.list, and
// hands a flatbed's arrival there to the device-change callback, whose
// text is there only while it runs.
TEST_F(UsbThreadsTest, TheMonitorListsAnAdfScannerAndRelaysPnpListChanges)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    DeviceChanges devicechanges;
    devicechanges.posusb = m_posusb.get();
    ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_DEVICECHANGE, OnDeviceChange,
                                         &devicechanges),
              OS_STS_SUCCESS);
    ASSERT_TRUE(MonitorPasses(2));
    COsUsbPnpList osusbpnplistOther(nullptr,
                                    "<device><model>B</model><devicetype>flatbed</devicetype><devicefilename>\\\\.\\Usbscan1007</devicefilename>"
                                    "<serialnumber>SNB</serialnumber></device>",
                                    nullptr);
    ASSERT_TRUE(OsTestUsbEventually([&] {
        std::lock_guard<std::mutex> lock(devicechanges.mutex);
        return !devicechanges.vszText.empty();
    }));
    EXPECT_TRUE(OsTestLogContains("usb>>> calling pnp.list's devicechange callback..."));
    // The relay takes the text back once the callback returns, before the
    // monitor's next pass waits.
    ASSERT_TRUE(MonitorPasses(1));
    EXPECT_EQ(Pod()->m_pszDeviceChange.load(), nullptr);
    m_posusb->Close(false, "test", 1);
    std::lock_guard<std::mutex> lock(devicechanges.mutex);
    EXPECT_NE(devicechanges.vszText[0].find("SNB"), std::string::npos) << devicechanges.vszText[0];
}

// In the WIA host the monitor lists the session while on line, goes off
// line when asked and, asked back, takes the scanner on line once the
// probe finds it.
TEST_F(UsbThreadsTest, TheWiaHostsMonitorGoesOffAndOnLineAsAsked)
{
    std::filesystem::copy_file(ZVS_TESTDEP, PathOf("wiaentry.so"));
    void *pvWia = dlopen(PathOf("wiaentry.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pvWia, nullptr) << dlerror();
    OsCfgSwitchesReset();
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_TRUE(OsTestLogContains("usb>>> MonitorUsbThreadWia starting..."));
    ASSERT_TRUE(OsTestUsbEventually([] { return OsTestLogContains("usb>>> add ourselves to the pnp.list..."); }));
    Pod()->m_lWiaRequest.store(OS_USBCONNECTION_REMOVED);
    ASSERT_TRUE(OsTestUsbEventually([&] { return Connection() == OS_USBCONNECTION_REMOVED; }));
    EXPECT_TRUE(OsTestLogContains("usb>>> we've been asked to go off-line..."));
    ASSERT_TRUE(OsTestUsbEventually([] { return OsTestLogContains("usb>>> remove ourselves from the pnp.list..."); }));
    EXPECT_FALSE(OsTestLogContains("usb>>> Online reports true...")) << "off line is what was asked";
    Pod()->m_lWiaRequest.store(OS_USBCONNECTION_ADDED);
    ASSERT_TRUE(OsTestUsbEventually([] { return OsTestLogContains("usb>>> Online reports true..."); }));
    m_posusb->Close(false, "test", 1);
    dlclose(pvWia);
    OsCfgSwitchesReset();
}

// A request the thread cannot serve (a pause the pipe's sharers refuse: a
// record without a vendor id pauses nobody) is answered with 1 once, and the
// thread sleeps until the next one instead of trying again at once.
TEST_F(UsbThreadsTest, ARequestTheNetworkThreadCannotServeIsRefusedOnceAndTheThreadSleeps)
{
    OsTestUsbSession session;
    OsUsbImplPod *pod = session.Pod();
    ASSERT_NE(pod, nullptr);
    pod->m_osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    pod->m_blSimulation = 1;
    pod->m_u16NetVersion = 1;
    pod->m_osusbopen.osusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe = OS_USBPIPE_INTERRUPT;
    pod->m_osusbopen.osusbopenpipe[OS_USBPIPE_INTERRUPT].u32PipeFlags = OS_USBPIPEFLAGS_PAUSE;
    pod->m_osusbinfo.osusbfind.lVid = 0;
    ASSERT_EQ(session.Impl()->StartInterruptThread(), OS_STS_SUCCESS);
    uint8_t au8Event[4] = {};
    for (size_t sizetPosted = 1; sizetPosted <= 2; ++sizetPosted) {
        EXPECT_EQ(session.Usb()->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8Event, sizeof(au8Event), nullptr, 0),
                  OS_STS_FAIL);
        ASSERT_TRUE(OsTestUsbEventually([&] { return pod->m_ablAwake[OS_USBPIPE_INTERRUPT].load() == 0; }));
        EXPECT_EQ(OsTestLogCount("usb>>> RemoteControl(pause) failed..."), sizetPosted);
    }
    EXPECT_EQ(pod->m_posthreadInterrupt->GetState(), OS_THREADSTATE_RUNNING);
    session.Impl()->StopSessionThreads();
}
