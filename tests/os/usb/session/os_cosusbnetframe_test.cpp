#include "usb/session/os_cosusbnetframe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_testenv.h"
#include "os_testscannerpeer.h"
#include "os_testusbsession.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbioctl.h"
#include "usb/session/os_cosusbnetsock.h"

namespace {

using Pipe = OsTestScannerPipe;
using Step = OsTestDataStep::Kind;

constexpr int32_t kReadTimeoutMs = 2000;

// A network session made by hand: open, on line, its pipes connected to
// the loopback scanner one by one as a test needs them.
class UsbNetFrameTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        ASSERT_TRUE(m_peer.IsReady());
        m_peer.SetEchoDefault(OsTestEcho::Skip);
        m_posusb = std::make_unique<COsUsb>();
        ASSERT_NE(m_posusb->GetImpl(), nullptr);
        m_pod = m_posusb->GetImpl()->GetPod();
        m_pod->m_posusbinfo = &m_pod->m_osusbinfo;
        m_pod->m_osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
        m_pod->m_osusbinfo.osusbfind.eosusbconnection = OS_USBCONNECTION_ADDED;
        m_pod->m_lIsOpen = 1;
        m_pod->m_u16NetVersion = 1;
        for (std::atomic<int32_t> &lTimeout : m_pod->m_alTimeout) {
            lTimeout = kReadTimeoutMs;
        }
    }

    void TearDown() override
    {
        m_posusb.reset();
        OsTestStartedEnv::TearDown();
    }

    void Connect(Pipe a_pipe, int32_t a_eosusbpipe)
    {
        auto possocket = std::make_unique<COsSocket>();
        ASSERT_EQ(possocket->Connect("127.0.0.1", std::to_string(m_peer.Port(a_pipe)).c_str(), "test", 0, 1, 2000,
                                     true, false, OS_SOCKETTLS_NONE),
                  OS_STS_SUCCESS);
        ASSERT_TRUE(OsUsbNetSocketSet(m_pod, a_eosusbpipe, possocket.release()));
    }

    EOSSTS Ioctl(int32_t a_eosusbioctl, void *a_pvData, uint32_t a_u32Data, uint32_t *a_pu32Returned,
                 bool a_blLockExchange = false)
    {
        return m_posusb->GetImpl()->IoctlSocket(a_eosusbioctl, nullptr, 0, a_pvData, a_u32Data, a_pu32Returned,
                                                a_blLockExchange, 0);
    }

    // One read of up to a_u32Size bytes, as text; the status goes out.
    std::string Read(int32_t a_eosusbioctl, uint32_t a_u32Size, EOSSTS *a_peossts)
    {
        std::string sz(a_u32Size, '\0');
        uint32_t u32Returned = 0;
        *a_peossts = Ioctl(a_eosusbioctl, sz.data(), a_u32Size, &u32Returned);
        sz.resize(u32Returned);
        return sz;
    }

    // The payloads the scanner took on the pipe, once it has taken one.
    std::vector<std::string> Received(Pipe a_pipe)
    {
        OsTestUsbEventually([&] { return !m_peer.Received(a_pipe).empty(); }, 5000);
        return m_peer.Received(a_pipe);
    }

    OsTestScannerPeer m_peer;
    std::unique_ptr<COsUsb> m_posusb;
    OsUsbImplPod *m_pod = nullptr;
};

std::string Bytes(size_t a_sizet, char a_chFirst)
{
    std::string sz;
    for (size_t i = 0; i < a_sizet; ++i) {
        sz.push_back(static_cast<char>(a_chFirst + i % 23));
    }
    return sz;
}

} // namespace

TEST_F(UsbNetFrameTest, AFrameLongerThanTheBufferIsTakenInPiecesBeforeTheNextHeader)
{
    Connect(Pipe::BulkIn, OS_USBPIPE_BULKIN);
    const std::string szFrame = Bytes(100, 'a');
    m_peer.ScriptData(Pipe::BulkIn, {Step::Send, szFrame});
    m_peer.ScriptData(Pipe::BulkIn, {Step::Send, "next"});
    EOSSTS eossts = OS_STS_FAIL;
    EXPECT_EQ(Read(OS_USBIOCTL_BULKIN, 60, &eossts), szFrame.substr(0, 60));
    EXPECT_EQ(eossts, OS_STS_SUCCESS);
    EXPECT_EQ(Read(OS_USBIOCTL_BULKIN, 60, &eossts), szFrame.substr(60));
    EXPECT_EQ(eossts, OS_STS_SUCCESS);
    EXPECT_EQ(m_pod->m_ablOverflow[OS_USBPIPE_BULKIN].load(), 0);
    EXPECT_EQ(Read(OS_USBIOCTL_BULKIN, 60, &eossts), "next");
    EXPECT_EQ(eossts, OS_STS_SUCCESS);
    EXPECT_TRUE(m_peer.Violations().empty());
}

TEST_F(UsbNetFrameTest, AWriteSendsOneFrameAndCountsItsPayload)
{
    Connect(Pipe::BulkOut, OS_USBPIPE_BULKOUT);
    m_pod->m_lLockId = 42;
    m_peer.ScriptData(Pipe::BulkOut, {Step::Receive, ""});
    std::string szData = Bytes(100, 'A');
    uint32_t u32Returned = 0;
    EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKOUT, szData.data(), 100, &u32Returned), OS_STS_SUCCESS);
    EXPECT_EQ(u32Returned, 100u);
    EXPECT_TRUE(m_peer.AwaitLine("bulkout < total=116 version=1 header=16 lockid=42"));
    EXPECT_EQ(Received(Pipe::BulkOut), std::vector<std::string>{szData});
}
