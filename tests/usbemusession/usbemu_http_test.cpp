// The HTTP event channel over USB against the emulated scanner: its frames
// go through libusb to the emulator's bulk pipes, and a relay hands them
// to the tests' HTTP scanner (its USB face, which checks every frame) and
// its replies back to the emulator's bulk IN pipe. The channel registers,
// long-polls and writes a press to the model's events file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../os/usb/monitor/os_cosusbhttpnet_testenv.h"
#include "os_testhttpscanner.h"
#include "os_testusbemu.h"
#include "os_testusbsession.h"
#include "usbscan.h"

namespace {

constexpr uint8_t kUsbEmuHttpIn = 0x83;
constexpr uint8_t kUsbEmuHttpOut = 0x03;
constexpr uint32_t kUsbEmuHttpChunk = 64 * 1024;
constexpr auto kUsbEmuHttpTick = std::chrono::milliseconds(1);
constexpr int kUsbEmuHttpWriteTicks = 5000;

// Carries the bytes the emulator's bulk OUT pipe took to the face's OUT
// pipe file, and what the face's IN pipe file gives to the emulator's bulk
// IN pipe. The face's files are opened while it is the back end; then
// libusb is put back for the channel.
class UsbEmuHttpRelay {
public:
    UsbEmuHttpRelay(OsTestUsbEmu &a_emu, OsTestHttpScanner &a_scanner) : m_emu(a_emu), m_face(a_scanner)
    {
        m_blReady = OsPlatUsbScanOpen((m_face.DeviceName() + "\\0").c_str(), &m_pfileOut) == OS_STS_SUCCESS &&
                    OsPlatUsbScanOpen((m_face.DeviceName() + "\\1").c_str(), &m_pfileIn) == OS_STS_SUCCESS &&
                    OsPlatUsbScanRequestCreate(nullptr, &m_prequestOut) == OS_STS_SUCCESS &&
                    OsPlatUsbScanRequestCreate(nullptr, &m_prequestIn) == OS_STS_SUCCESS;
        OsPlatUsbScanSetProvider(nullptr);
        if (m_blReady) {
            m_thread = std::thread([this] { Run(); });
        }
    }
    ~UsbEmuHttpRelay()
    {
        m_blStop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        OsPlatUsbScanClose(m_pfileIn);
        OsPlatUsbScanClose(m_pfileOut);
        OsPlatUsbScanRequestClose(m_prequestIn);
        OsPlatUsbScanRequestClose(m_prequestOut);
    }
    UsbEmuHttpRelay(const UsbEmuHttpRelay &) = delete;
    UsbEmuHttpRelay &operator=(const UsbEmuHttpRelay &) = delete;

    bool Ready() const { return m_blReady; }
    // What went wrong on the relay's own road; empty while nothing did.
    std::string Fault() const { return m_szFault; }

private:
    // Started and not ended: the start's answer, or a result's.
    static bool Pending(uint32_t a_u32Error)
    {
        return a_u32Error == OS_PLATUSBSCAN_ERROR_PENDING || a_u32Error == OS_PLATUSBSCAN_ERROR_INCOMPLETE;
    }

    void Run()
    {
        size_t sizetRelayed = 0;
        bool blReading = false;
        while (!m_blStop.load() && m_szFault.empty()) {
            std::vector<uint8_t> vu8Out = m_emu.Received(kUsbEmuHttpOut);
            if (vu8Out.size() > sizetRelayed) {
                Write(vu8Out.data() + sizetRelayed, static_cast<uint32_t>(vu8Out.size() - sizetRelayed));
                sizetRelayed = vu8Out.size();
            }
            uint32_t u32Count = 0;
            uint32_t u32Error = blReading ? OsPlatUsbScanResult(m_prequestIn, &u32Count)
                                          : OsPlatUsbScanRead(m_pfileIn, m_prequestIn, m_au8In, kUsbEmuHttpChunk, &u32Count);
            blReading = Pending(u32Error);
            if (u32Error == 0) {
                m_emu.Script(kUsbEmuHttpIn, OsTestUsbEmuAnswer::Data(std::vector<uint8_t>(m_au8In, m_au8In + u32Count)));
            } else if (!blReading) {
                m_szFault = "read " + std::to_string(u32Error);
            }
            std::this_thread::sleep_for(kUsbEmuHttpTick);
        }
    }

    void Write(const uint8_t *a_pu8, uint32_t a_u32Size)
    {
        uint32_t u32Count = 0;
        uint32_t u32Error = OsPlatUsbScanWrite(m_pfileOut, m_prequestOut, a_pu8, a_u32Size, &u32Count);
        for (int lTick = 0; lTick < kUsbEmuHttpWriteTicks && Pending(u32Error); ++lTick) {
            std::this_thread::sleep_for(kUsbEmuHttpTick);
            u32Error = OsPlatUsbScanResult(m_prequestOut, &u32Count);
        }
        if (u32Error != 0 || u32Count != a_u32Size) {
            m_szFault = "write " + std::to_string(u32Error);
        }
    }

    OsTestUsbEmu &m_emu;
    OsTestHttpScannerUsb m_face;
    OsPlatUsbScanFile *m_pfileOut = nullptr;
    OsPlatUsbScanFile *m_pfileIn = nullptr;
    OsPlatUsbScanRequest *m_prequestOut = nullptr;
    OsPlatUsbScanRequest *m_prequestIn = nullptr;
    uint8_t m_au8In[kUsbEmuHttpChunk] = {};
    bool m_blReady = false;
    std::string m_szFault;
    std::atomic<bool> m_blStop{false};
    std::thread m_thread;
};

OsTestUsbEmuModel UsbEmuHttpModel()
{
    OsTestUsbEmuModel model;
    model.szSerial = OsTestUsbScannerSerial();
    model.vendpoint = {{kUsbEmuHttpIn, OS_TESTUSBEMU_BULK, 512, 0}, {kUsbEmuHttpOut, OS_TESTUSBEMU_BULK, 512, 0}};
    return model;
}

// The emulator's thread reads the environment while it serves the test
// bed (getenv): it lives only while the environment is not written, after
// the fixture's set-up and before its tear-down.
class UsbEmuHttpTest : public HttpNetEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(HttpNetEnv::SetUp());
        m_pemu = std::make_unique<OsTestUsbEmu>(UsbEmuHttpModel());
        std::string szWhy;
        if (!m_pemu->InMockEnvironment(&szWhy)) {
            GTEST_SKIP() << szWhy;
        }
        m_pnet.reset();
        g_pfnOsUsbHttpPort = nullptr;
        ASSERT_TRUE(m_pemu->Plug());
        // Requests are taken, not echoed; replies come from the relay.
        m_pemu->SetDefault(kUsbEmuHttpOut, OsTestUsbEmuAnswer::Short(UINT32_MAX));
        m_pemu->SetDefault(kUsbEmuHttpIn, OsTestUsbEmuAnswer::Never());
        OsTestWriteFile(PathOf("t/pnp.list"), HttpNetPnpList(m_pemu->DeviceFile().c_str()));
        m_prelay = std::make_unique<UsbEmuHttpRelay>(*m_pemu, m_scanner);
        ASSERT_TRUE(m_prelay->Ready());
    }
    void TearDown() override
    {
        if (HasFailure()) {
            for (const std::string &szLine : m_scanner.Transcript()) {
                std::printf("peer: %s\n", szLine.c_str());
            }
        }
        m_pchannel.reset();
        m_prelay.reset();
        OsTestUsbEmuCheck(m_pemu.get());
        m_pemu.reset();
        HttpNetEnv::TearDown();
    }

    std::unique_ptr<OsTestUsbEmu> m_pemu;
    std::unique_ptr<UsbEmuHttpRelay> m_prelay;
};

} // namespace

TEST_F(UsbEmuHttpTest, RegistersLongPollsAndWritesAPressOverTheBulkPipes)
{
    Start();
    ASSERT_TRUE(WaitEvents("monitoring"));
    EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Register), 1u);
    ASSERT_TRUE(m_scanner.WaitCount(OsTestHttpEndpoint::Poll, 1));
    m_scanner.PushEvent("3");
    ASSERT_TRUE(WaitEvents("\"EventSeqNum\":\"2\",\"Event\":\"3\""));
    EXPECT_NE(Events().find("\"program\":\"" + PathOf("p.sh") + "\""), std::string::npos) << Events();
    EXPECT_EQ(m_pemu->Claimed(), 1u);

    m_pchannel->MonitorStop(true);
    EXPECT_FALSE(m_scanner.Registered());
    m_pchannel.reset();
    EXPECT_EQ(m_pemu->Claimed(), 0u);
    EXPECT_EQ(m_pemu->InFlight(), 0u);
    EXPECT_EQ(m_prelay->Fault(), "");
    EXPECT_EQ(m_scanner.Violations(), std::vector<std::string>{});
}
