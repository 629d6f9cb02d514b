// A session over the libusb back end against the emulated scanner: the
// open reads the pipe configuration from the descriptors and claims the
// interface, data moves byte for byte both ways in chunks of the
// configured size, a control request and interrupt events reach the
// device and the client, a pending read is cancelled, a silent one times
// out, a stall is cleared, and the full close leaves nothing claimed and
// no URB in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_testenv.h"
#include "os_costhread.h"
#include "perfcounter.h"
#include "os_testusbemu.h"
#include "os_testusbsession.h"
#include "stillimage.h"
#include "usb/devicelist/os_cosusbprobelegacy.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbioctl.h"
#include "usb/session/os_cosusbwait.h"
#include "usbscan.h"
#include "usbscan_libusb.h"

namespace {

constexpr uint32_t kSessionChunk = 4096;

// What the client's callbacks heard, and on which thread.
struct SessionClient {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> vvu8Event;
    std::vector<uint64_t> vu64Thread;
    std::vector<int32_t> vlConnection;

    size_t Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vvu8Event.size();
    }
};

EOSSTS SessionOnEvent(OsUsbCallback *a_posusbcallback)
{
    auto *pclient = static_cast<SessionClient *>(a_posusbcallback->pvUser);
    std::lock_guard<std::mutex> lock(pclient->mutex);
    if (a_posusbcallback->blError == 0) {
        const auto *pu8 = static_cast<const uint8_t *>(a_posusbcallback->osusbinterrupt.pvData);
        pclient->vvu8Event.emplace_back(pu8, pu8 + a_posusbcallback->osusbinterrupt.sizetReturned);
        pclient->vu64Thread.push_back(OsThreadGetThreadId());
    }
    return OS_STS_SUCCESS;
}

EOSSTS SessionOnConnection(OsUsbCallback *a_posusbcallback)
{
    auto *pclient = static_cast<SessionClient *>(a_posusbcallback->pvUser);
    std::lock_guard<std::mutex> lock(pclient->mutex);
    pclient->vlConnection.push_back(a_posusbcallback->eosusbconnection);
    return OS_STS_SUCCESS;
}

OsTestUsbEmuModel SessionModel()
{
    OsTestUsbEmuModel model;
    model.szSerial = OsTestUsbScannerSerial();
    return model;
}

class UsbEmuSession : public OsTestUsbScannerEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestUsbScannerEnv::SetUp());
        m_pemu = std::make_unique<OsTestUsbEmu>(SessionModel());
        std::string szWhy;
        if (!m_pemu->InMockEnvironment(&szWhy)) {
            GTEST_SKIP() << szWhy;
        }
        SetCfg(OS_CFGTAG_FORCEMAXCHUNKUSB, std::to_string(kSessionChunk));
        SetCfg(OS_CFGTAG_FORCEUSBRESET, "1");
        COsUsbProbeLegacy::SetDeviceLock(OsTestUsbLegacyLock);
        // The session's own waits (the monitor's passes, its delay after a
        // removal) run on the test clock; the device's answers do not.
        OsUsbSetWait(OsTestUsbClockWait);
        OsPlatBootClockSetHook(OsTestUsbClockMs);
        // Nothing faked but the test bed: the walk reads /sys, the device
        // files are libusb's.
        OsPlatStillImageSetRoot(nullptr);
        OsPlatUsbScanSetProvider(OsPlatUsbScanLibusbProvider());
        ASSERT_TRUE(m_pemu->Plug());
    }
    void TearDown() override
    {
        if (m_posusb != nullptr) {
            m_posusb->Close(false, "test", __LINE__);
            m_posusb.reset();
        }
        OsPlatUsbScanTerminate();
        OsTestUsbEmuCheck(m_pemu.get());
        if (HasFailure() && m_pemu != nullptr) {
            // What the device saw, and the session's log, to tell why.
            for (const std::string &szLine : m_pemu->Transcript()) {
                fprintf(stderr, "device: %s\n", szLine.c_str());
            }
            fprintf(stderr, "%s\n", OsTestLogText().c_str());
        }
        m_pemu.reset();
        OsTestUsbScannerEnv::TearDown();
    }

    // The session found and opened on the emulated scanner with bulk in,
    // bulk out and the interrupt pipe serving button events.
    void Open()
    {
        m_posusb = std::make_unique<COsUsb>();
        ASSERT_EQ(m_posusb->Init(1, g_szOsTestUsbModels, nullptr, nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(m_posusb->FindFirst(&m_osusbfind, "models"), OS_STS_SUCCESS);
        ASSERT_EQ(m_osusbfind.szDevicefilename, m_pemu->DeviceFile());
        ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_IOCOMPLETE, SessionOnEvent,
                                             &m_client),
                  OS_STS_SUCCESS);
        ASSERT_EQ(m_posusb->RegisterCallback(0, OS_USBCALLBACK_CONNECTIONCHANGED, SessionOnConnection, &m_client),
                  OS_STS_SUCCESS);
        OsUsbOpen osusbopen{};
        osusbopen.pvHandle = &m_osusbfind;
        osusbopen.blMonitorButtonEvents = 1;
        osusbopen.osusbopenpipe[0] = {OS_USBPIPE_BULKIN, 0x81, {}, 0, {}};
        osusbopen.osusbopenpipe[1] = {OS_USBPIPE_BULKOUT, 0x02, {}, 0, {}};
        osusbopen.osusbopenpipe[2] = {OS_USBPIPE_INTERRUPT, 0x83, {}, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS, {}};
        ASSERT_EQ(m_posusb->Open(&osusbopen, false), OS_STS_SUCCESS);
        ASSERT_EQ(m_posusb->Unlock(), OS_STS_SUCCESS);
    }

    EOSSTS Ioctl(EOSUSBIOCTL a_eosusbioctl, void *a_pvData, uint32_t a_u32Data, uint32_t *a_pu32Count = nullptr,
                 void *a_pvCommand = nullptr, uint32_t a_u32Command = 0)
    {
        uint32_t u32Count = 0;
        return m_posusb->Ioctl(a_eosusbioctl, a_pvCommand, a_u32Command, a_pvData, a_u32Data,
                               a_pu32Count != nullptr ? a_pu32Count : &u32Count, 0);
    }

    std::vector<int32_t> Connections()
    {
        std::lock_guard<std::mutex> lock(m_client.mutex);
        return m_client.vlConnection;
    }

    // The full close: nothing claimed, no URB in flight, every file shut.
    void CloseLeavesNothing()
    {
        m_posusb->Close(false, "test", __LINE__);
        m_posusb.reset();
        EXPECT_EQ(m_pemu->Claimed(), 0u);
        EXPECT_EQ(m_pemu->InFlight(), 0u);
        OsPlatUsbScanTerminate();
        EXPECT_TRUE(m_pemu->WaitClosed(1000));
    }

    std::unique_ptr<OsTestUsbEmu> m_pemu;
    std::unique_ptr<COsUsb> m_posusb;
    OsUsbFind m_osusbfind{};
    SessionClient m_client;
};

} // namespace

TEST_F(UsbEmuSession, DataControlAndEventsMoveThroughLibusb)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(m_pemu->Claimed(), 1u);
    EXPECT_TRUE(m_pemu->WaitFor("CLAIM 0", 0));
    uint32_t u32Chunk = 0;
    ASSERT_EQ(Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKOUT, &u32Chunk, sizeof(u32Chunk)), OS_STS_SUCCESS);
    ASSERT_EQ(u32Chunk, kSessionChunk);

    // Out in chunks, back by echo in chunks, byte for byte.
    std::vector<uint8_t> vu8Sent(3 * kSessionChunk + 100);
    for (size_t sizet = 0; sizet < vu8Sent.size(); ++sizet) {
        vu8Sent[sizet] = static_cast<uint8_t>(sizet * 7 + sizet / 256);
    }
    for (size_t sizetAt = 0; sizetAt < vu8Sent.size(); sizetAt += u32Chunk) {
        uint32_t u32Part = static_cast<uint32_t>(std::min<size_t>(u32Chunk, vu8Sent.size() - sizetAt));
        uint32_t u32Count = 0;
        ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKOUT, vu8Sent.data() + sizetAt, u32Part, &u32Count), OS_STS_SUCCESS);
        EXPECT_EQ(u32Count, u32Part);
    }
    EXPECT_EQ(m_pemu->Received(0x02), vu8Sent);
    std::vector<uint8_t> vu8Back(vu8Sent.size());
    for (size_t sizetAt = 0; sizetAt < vu8Back.size();) {
        uint32_t u32Count = 0;
        ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKIN, vu8Back.data() + sizetAt, u32Chunk, &u32Count), OS_STS_SUCCESS);
        ASSERT_GT(u32Count, 0u);
        sizetAt += u32Count;
    }
    EXPECT_EQ(vu8Back, vu8Sent);
    EXPECT_TRUE(m_pemu->WaitFor("SUBMIT 02 4096", 0));
    EXPECT_TRUE(m_pemu->WaitFor("SUBMIT 02 100", 0));
    EXPECT_TRUE(m_pemu->WaitFor("SUBMIT 81 4096", 0));

    // A vendor request answered by the device, and one it sends data to.
    m_pemu->Script(0, OsTestUsbEmuAnswer::Data({9, 8, 7, 6}));
    uint8_t au8SetupIn[8] = {0xc0, 0x0c, 0x34, 0x12, 0x78, 0x56, 4, 0};
    uint8_t au8Answer[4] = {};
    uint32_t u32Count = 0;
    ASSERT_EQ(Ioctl(OS_USBIOCTL_CONTROL, au8Answer, sizeof(au8Answer), &u32Count, au8SetupIn, sizeof(au8SetupIn)),
              OS_STS_SUCCESS);
    EXPECT_EQ(u32Count, 4u);
    EXPECT_EQ(std::vector<uint8_t>(au8Answer, au8Answer + 4), std::vector<uint8_t>({9, 8, 7, 6}));
    EXPECT_TRUE(m_pemu->WaitFor("CONTROL c0 0c 1234 5678 4", 0));
    uint8_t au8SetupOut[8] = {0x40, 0x0d, 1, 0, 0, 0, 2, 0};
    uint8_t au8Sent[2] = {0xaa, 0x55};
    ASSERT_EQ(Ioctl(OS_USBIOCTL_CONTROL, au8Sent, sizeof(au8Sent), &u32Count, au8SetupOut, sizeof(au8SetupOut)),
              OS_STS_SUCCESS);
    std::vector<uint8_t> vu8Control = m_pemu->Received(0);
    ASSERT_GE(vu8Control.size(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(vu8Control.end() - 10, vu8Control.end()),
              std::vector<uint8_t>({0x40, 0x0d, 1, 0, 0, 0, 2, 0, 0xaa, 0x55}));

    // Interrupt events reach the client from the session's interrupt thread.
    uint8_t au8Event[8] = {};
    ASSERT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, au8Event, sizeof(au8Event)), OS_STS_SUCCESS);
    m_pemu->Event({1, 2, 3});
    m_pemu->Event({4, 5}, 50);
    ASSERT_TRUE(OsTestUsbEventually([&] { return m_client.Events() == 2; }, 2000));
    {
        std::lock_guard<std::mutex> lock(m_client.mutex);
        EXPECT_EQ(m_client.vvu8Event, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4, 5}}));
        EXPECT_NE(m_client.vu64Thread[0], OsThreadGetThreadId());
        EXPECT_EQ(m_client.vu64Thread[0], m_posusb->GetImpl()->GetPod()->m_posthreadInterrupt->GetThreadId());
    }
    CloseLeavesNothing();
}

// The one case that waits out a real time-out.
TEST_F(UsbEmuSession, APendingReadIsCancelledASilentOneTimesOutAndAStallIsCleared)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    uint8_t au8In[64] = {};

    // Cancelled from another thread while the device says nothing.
    m_pemu->Script(0x81, OsTestUsbEmuAnswer::Never());
    std::atomic<EOSSTS> eosstsRead{OS_STS_SUCCESS};
    std::thread threadRead([&] { eosstsRead = Ioctl(OS_USBIOCTL_BULKIN, au8In, sizeof(au8In)); });
    ASSERT_TRUE(m_pemu->WaitFor("SUBMIT 81 64", 2000));
    EXPECT_EQ(Ioctl(OS_USBIOCTL_CANCELIOBULKIN, nullptr, 0), OS_STS_SUCCESS);
    threadRead.join();
    EXPECT_EQ(eosstsRead.load(), OS_STS_CANCELLED);
    EXPECT_TRUE(m_pemu->WaitFor("DISCARD 81", 1000));

    // Timed out after the pipe's time-out, the request discarded.
    uint32_t u32Timeout = 300;
    ASSERT_EQ(Ioctl(OS_USBIOCTL_TIMEOUTBULKIN, nullptr, 0, nullptr, &u32Timeout, sizeof(u32Timeout)),
              OS_STS_SUCCESS);
    m_pemu->Script(0x81, OsTestUsbEmuAnswer::Never());
    size_t sizetDiscards = 0;
    for (const std::string &szLine : m_pemu->Transcript()) {
        sizetDiscards += szLine == "DISCARD 81" ? 1 : 0;
    }
    EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKIN, au8In, sizeof(au8In)), OS_STS_TIMEOUT);
    size_t sizetDiscardsAfter = 0;
    for (const std::string &szLine : m_pemu->Transcript()) {
        sizetDiscardsAfter += szLine == "DISCARD 81" ? 1 : 0;
    }
    EXPECT_EQ(sizetDiscardsAfter, sizetDiscards + 1);

    // A stall fails the read and takes the session off line; the device
    // is still there, so it comes back, its pipes reset on the way.
    m_pemu->Script(0x81, OsTestUsbEmuAnswer::Stall());
    EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKIN, au8In, sizeof(au8In)), OS_STS_DISCONNECTED);
    ASSERT_TRUE(OsTestUsbEventually([&] { return Connections() == std::vector<int32_t>({2, 1}); }, 3000))
        << ::testing::PrintToString(Connections());
    EXPECT_TRUE(m_pemu->WaitFor("CLEAR_HALT 81", 0));
    m_pemu->Script(0x81, OsTestUsbEmuAnswer::Data({5, 6, 7}));
    uint32_t u32Count = 0;
    EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKIN, au8In, sizeof(au8In), &u32Count), OS_STS_SUCCESS);
    EXPECT_EQ(u32Count, 3u);
    CloseLeavesNothing();
}
