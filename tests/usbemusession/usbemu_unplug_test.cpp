// A session's scanner unplugged on the emulated bus: idle, the device
// monitor notices it within its period; during a transfer, the transfer
// ends off line; plugged in again under a new device number, the session
// reopens and transfers go on.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "os_testusbsession.h"
#include "usbemu_session_testenv.h"
#include "usb/session/os_cosusbconnection.h"

namespace {

using UsbEmuUnplugTest = UsbEmuSessionEnv;

} // namespace

// The session's own pipe files keep its libusb handle alive, so the
// monitor's presence test must ask the bus, not that handle.
TEST_F(UsbEmuUnplugTest, AnIdleSessionReportsTheUnplugWithinItsMonitorsPeriod)
{
    UseARealPeriod();
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(OsTestUsbEventually([] { return OsTestUsbThreadWaits() > 1; }, 5000));
    int32_t lWaitsBefore = OsTestUsbThreadWaits();
    m_pemu->Unplug();
    ASSERT_TRUE(OsTestUsbEventually([&] { return !Heard().empty(); }, 5000));
    EXPECT_EQ(Heard(), std::vector<int32_t>{OS_USBCONNECTION_REMOVED});
    EXPECT_EQ(Connection(), OS_USBCONNECTION_REMOVED);
    // The pass under way and the next: one period, and one more where the
    // check met the device between the event and its leaving sysfs.
    EXPECT_LE(WaitsAtLastChange() - lWaitsBefore, 2);
    EXPECT_EQ(m_pemu->Claimed(), 0u);
    CloseLeavingNothing();
}

TEST_F(UsbEmuUnplugTest, UnpluggedDuringATransferItGoesOfflineAndPluggedInAgainItGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    m_pemu->Script(0x81, OsTestUsbEmuAnswer::Never());
    std::future<EOSSTS> futureRead = std::async(std::launch::async, [this] {
        uint8_t au8In[64] = {};
        uint32_t u32Count = 0;
        return m_posusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8In, sizeof(au8In), &u32Count, 0);
    });
    ASSERT_TRUE(OsTestUsbEventually([&] { return m_pemu->InFlight() == 1; }, 5000));
    m_pemu->Unplug();
    EXPECT_EQ(futureRead.get(), OS_STS_DISCONNECTED);
    ASSERT_TRUE(OsTestUsbEventually([&] { return !Heard().empty(); }, 5000));
    EXPECT_EQ(Connection(), OS_USBCONNECTION_REMOVED);

    ASSERT_TRUE(m_pemu->Replug(6));
    ASSERT_TRUE(OsTestUsbEventually([&] { return Heard().size() == 2; }, 10000));
    EXPECT_EQ(Heard(), (std::vector<int32_t>{OS_USBCONNECTION_REMOVED, OS_USBCONNECTION_ADDED}));
    EXPECT_EQ(Connection(), OS_USBCONNECTION_ADDED);
    EXPECT_EQ(m_posusb->GetImpl()->GetPod()->m_osusbinfo.osusbfind.szDevicefilename, m_pemu->DeviceFile());
    uint8_t au8Out[4] = {1, 2, 3, 4};
    uint32_t u32Count = 0;
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, au8Out, sizeof(au8Out), &u32Count, 0),
              OS_STS_SUCCESS);
    EXPECT_EQ(m_pemu->Received(0x02), std::vector<uint8_t>(au8Out, au8Out + 4));
    uint8_t au8In[8] = {};
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8In, sizeof(au8In), &u32Count, 0), OS_STS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(au8In, au8In + u32Count), std::vector<uint8_t>(au8Out, au8Out + 4));
    CloseLeavingNothing();
}
