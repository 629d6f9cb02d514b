#include <gtest/gtest.h>

#include <string>

#include "os_testusbemu.h"
#include "registry.h"
#include "stillimage.h"

namespace {

const char kUsbEmuProbeClass[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

class UsbEmuProbe : public testing::Test {
protected:
    void SetUp() override
    {
        std::string szWhy;
        if (!m_emu.InMockEnvironment(&szWhy)) {
            GTEST_SKIP() << szWhy;
        }
    }
    void TearDown() override { OsPlatRegistryFree(m_pstore); }

    // A text value of the walk's store, "" when missing.
    std::string Text(const std::string &a_szKey, const char *a_szName)
    {
        OsPlatRegKey *pkey = nullptr;
        if (OsPlatRegOpenKey(m_pstore, a_szKey.c_str(), &pkey) != OS_STS_SUCCESS) {
            return "";
        }
        char achData[512] = {};
        uint32_t u32Type = 0;
        uint32_t u32Data = sizeof(achData) - 1;
        EOSSTS eossts = OsPlatRegQueryValue(pkey, a_szName, &u32Type, reinterpret_cast<uint8_t *>(achData), &u32Data);
        OsPlatRegCloseKey(pkey);
        return eossts == OS_STS_SUCCESS ? std::string(achData) : "";
    }

    OsTestUsbEmu m_emu;
    OsPlatRegStore *m_pstore = nullptr;
};

} // namespace

// Nothing but the test bed is faked: the walk reads /sys as it does on a
// user's machine.
TEST_F(UsbEmuProbe, TheSysfsWalkFindsTheEmulatedScanner)
{
    ASSERT_TRUE(m_emu.Plug());
    ASSERT_EQ(OsPlatStillImageSnapshot(&m_pstore), OS_STS_SUCCESS);
    const std::string szKey = std::string(kUsbEmuProbeClass) + "\\1005";
    EXPECT_EQ(Text(szKey, "CreateFileName"), "\\\\.\\Usbscan1005");
    EXPECT_EQ(Text(szKey, "MatchingDeviceId"), "usb\\vid_04b8&pid_0142");
    EXPECT_EQ(Text(szKey, "ProviderName"), "Emulated Maker");
    EXPECT_EQ(Text(szKey, "DriverDesc"), "Emulated Scanner");
    EXPECT_EQ(Text("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_04B8&PID_0142\\EMU0001", "Driver"),
              "{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\1005");
    EXPECT_TRUE(m_emu.Violations().empty());
}
