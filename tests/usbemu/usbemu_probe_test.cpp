#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "event.h"
#include "os_testusbemu.h"
#include "os_testusbsession.h"
#include "registry.h"
#include "stillimage.h"
#include "usb/devicelist/os_cosusbprobelegacy.h"
#include "usb/session/os_cosusb.h"
#include "usbscan.h"
#include "usbscan_libusb.h"

namespace {

const char kUsbEmuProbeClass[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

// Nothing but the test bed is faked: the walk reads /sys and the udev
// watcher listens as they do on a user's machine.
class UsbEmuProbe : public testing::Test {
protected:
    void SetUp() override
    {
        std::string szWhy;
        if (!m_emu.InMockEnvironment(&szWhy)) {
            GTEST_SKIP() << szWhy;
        }
    }
    void TearDown() override
    {
        OsPlatRegistryFree(m_pstore);
        if (m_pwatch != nullptr) {
            OsPlatStillImageWatchClose(m_pwatch);
        }
        if (m_peventCancel != nullptr) {
            OsPlatEventClose(m_peventCancel);
        }
        OsTestUsbEmuCheck(&m_emu);
    }

    // The scanner plugged in and a udev watcher armed.
    void PlugAndWatch()
    {
        ASSERT_TRUE(m_emu.Plug());
        ASSERT_EQ(OsPlatEventCreate(1, 0, &m_peventCancel), OS_STS_SUCCESS);
        ASSERT_EQ(OsPlatStillImageWatchCreate(nullptr, &m_pwatch), OS_STS_SUCCESS);
        ASSERT_EQ(OsPlatStillImageWatchArm(m_pwatch), OS_STS_SUCCESS);
    }
    EOSSTS Wait(int32_t a_lMilliseconds) { return OsPlatStillImageWatchWait(m_pwatch, m_peventCancel, a_lMilliseconds); }

    // A text value of a fresh walk's store, "" when missing.
    std::string Text(const std::string &a_szKey, const char *a_szName)
    {
        OsPlatRegistryFree(m_pstore);
        m_pstore = nullptr;
        OsPlatRegKey *pkey = nullptr;
        if (OsPlatStillImageSnapshot(&m_pstore) != OS_STS_SUCCESS ||
            OsPlatRegOpenKey(m_pstore, a_szKey.c_str(), &pkey) != OS_STS_SUCCESS) {
            return "";
        }
        char achData[512] = {};
        uint32_t u32Type = 0;
        uint32_t u32Data = sizeof(achData) - 1;
        EOSSTS eossts = OsPlatRegQueryValue(pkey, a_szName, &u32Type, reinterpret_cast<uint8_t *>(achData), &u32Data);
        OsPlatRegCloseKey(pkey);
        return eossts == OS_STS_SUCCESS ? std::string(achData) : "";
    }
    std::string FileName(uint32_t a_u32Number)
    {
        return Text(std::string(kUsbEmuProbeClass) + "\\" + std::to_string(a_u32Number), "CreateFileName");
    }

    OsTestUsbEmu m_emu;
    OsPlatRegStore *m_pstore = nullptr;
    OsPlatEvent *m_peventCancel = nullptr;
    OsPlatStillImageWatch *m_pwatch = nullptr;
};

} // namespace

TEST_F(UsbEmuProbe, TheSysfsWalkFindsTheEmulatedScanner)
{
    ASSERT_TRUE(m_emu.Plug());
    const std::string szKey = std::string(kUsbEmuProbeClass) + "\\1005";
    EXPECT_EQ(Text(szKey, "CreateFileName"), "\\\\.\\Usbscan1005");
    EXPECT_EQ(Text(szKey, "MatchingDeviceId"), "usb\\vid_04b8&pid_0142");
    EXPECT_EQ(Text(szKey, "ProviderName"), "Emulated Maker");
    EXPECT_EQ(Text(szKey, "DriverDesc"), "Emulated Scanner");
    EXPECT_EQ(Text("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_04B8&PID_0142\\EMU0001", "Driver"),
              "{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\1005");
}

// The udev watcher hears the removal and the return, and the walk follows
// the scanner to its new device number.
TEST_F(UsbEmuProbe, TheWatcherHearsARemovalAndAReturnUnderANewNumber)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndWatch());
    EXPECT_EQ(Wait(0), OS_STS_TIMEOUT);

    m_emu.Unplug();
    EXPECT_EQ(Wait(2000), OS_STS_SUCCESS);
    EXPECT_EQ(FileName(1005), "");
    ASSERT_EQ(OsPlatStillImageWatchArm(m_pwatch), OS_STS_SUCCESS);
    ASSERT_TRUE(m_emu.Replug(6));
    EXPECT_EQ(Wait(2000), OS_STS_SUCCESS);
    EXPECT_EQ(FileName(1006), "\\\\.\\Usbscan1006");
    EXPECT_EQ(FileName(1005), "");
}

// The emulated bus, as one without the kernel's socket filter, hands the
// watcher every uevent: an input device's arrival must not wake it, the
// scanner's removal after it must. The uevents reach the watcher's socket
// before the sender returns, so a wait of no time sees each.
TEST_F(UsbEmuProbe, TheWatcherSleepsThroughAnotherSubsystemsEvents)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndWatch());

    ASSERT_TRUE(m_emu.AddInputDevice());
    EXPECT_EQ(Wait(0), OS_STS_TIMEOUT);
    m_emu.Unplug();
    ASSERT_TRUE(m_emu.AddInputDevice());
    EXPECT_EQ(Wait(0), OS_STS_SUCCESS);
}

namespace {

struct FindCase {
    const char *szCase;
    uint8_t au8Class[3];
    uint16_t u16Packet;
    uint32_t u32Speed;
    int32_t eosusbversion;
};

// The session's probe, over the walk and the libusb back end's device
// file, sees the scanner of each kind.
class UsbEmuFind : public OsTestUsbScannerEnv, public testing::WithParamInterface<FindCase> {
protected:
    void SetUp() override
    {
        OsTestUsbEmuModel model;
        model.szSerial = OsTestUsbScannerSerial();
        std::copy(GetParam().au8Class, GetParam().au8Class + 3, model.au8Class);
        model.u32Speed = GetParam().u32Speed;
        model.vendpoint[0].u16PacketSize = GetParam().u16Packet;
        model.vendpoint[1].u16PacketSize = GetParam().u16Packet;
        ASSERT_NO_FATAL_FAILURE(OsTestUsbScannerEnv::SetUp());
        m_pemu = std::make_unique<OsTestUsbEmu>(model);
        std::string szWhy;
        if (!m_pemu->InMockEnvironment(&szWhy)) {
            GTEST_SKIP() << szWhy;
        }
        COsUsbProbeLegacy::SetDeviceLock(OsTestUsbLegacyLock);
        OsPlatStillImageSetRoot(nullptr);
        OsPlatUsbScanSetProvider(OsPlatUsbScanLibusbProvider());
        ASSERT_TRUE(m_pemu->Plug());
    }
    void TearDown() override
    {
        OsPlatUsbScanTerminate();
        OsTestUsbEmuCheck(m_pemu.get());
        m_pemu.reset();
        OsTestUsbScannerEnv::TearDown();
    }

    std::unique_ptr<OsTestUsbEmu> m_pemu;
};

} // namespace

TEST_P(UsbEmuFind, TheProbeSeesVendorProductSerialVersionAndDeviceFile)
{
    OsUsbFind osusbfind{};
    {
        COsUsb osusb;
        ASSERT_EQ(osusb.Init(1, g_szOsTestUsbModels, nullptr, nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(osusb.FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
    }
    EXPECT_EQ(osusbfind.lVid, 0x04b8);
    EXPECT_EQ(osusbfind.lPid, 0x0142);
    EXPECT_STREQ(osusbfind.szSerialNumber, OsTestUsbScannerSerial());
    EXPECT_EQ(osusbfind.eosusbversion, GetParam().eosusbversion);
    EXPECT_STREQ(osusbfind.szDevicefilename, "\\\\.\\Usbscan1005");
    OsPlatUsbScanTerminate();
    EXPECT_TRUE(m_pemu->WaitClosed(1000));
    EXPECT_EQ(m_pemu->Claimed(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UsbEmuFind,
                         testing::Values(FindCase{"StillImageHighSpeed", {6, 1, 1}, 512, 480, OS_USBVERSION_USB20},
                                         FindCase{"VendorClassFullSpeed", {0xff, 0xff, 0xff}, 64, 12,
                                                  OS_USBVERSION_USB11},
                                         FindCase{"StillImageSuperSpeed", {6, 1, 1}, 1024, 5000,
                                                  OS_USBVERSION_USB30}),
                         [](const testing::TestParamInfo<FindCase> &a_info) { return a_info.param.szCase; });
