#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_costime.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnsmonitordata.h"
#include "usb/discovery/os_cosdnswait.h"

namespace {

std::atomic<int64_t> s_s64DnsMonitorLoopTestNow{1000000};

int64_t DnsMonitorLoopTestNow()
{
    return s_s64DnsMonitorLoopTestNow.load();
}

class DnsMonitorLoopTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        setenv("ZVS_USEUSERSFOLDER", "0", 1);
        OsServicesStart(nullptr);
        ASSERT_NE(g_poscfg, nullptr);
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        OsUsbDeviceListResetSlots();
        s_s64DnsMonitorLoopTestNow = 1000000;
        OsTimeSetSecondsSource(DnsMonitorLoopTestNow);
    }

    void TearDown() override
    {
        OsDnsSetWait(nullptr);
        OsUsbDeviceListResetSlots();
        OsServicesStop();
        OsTestEnv::TearDown();
    }

    void SetCfg(int32_t a_lTag, const std::string &a_szValue)
    {
        m_aszCfg.push_back(std::make_unique<std::string>(a_szValue));
        g_poscfg->Set(OS_CFGSECTION_MAIN, a_lTag, m_aszCfg.back()->c_str());
    }

private:
    std::vector<std::unique_ptr<std::string>> m_aszCfg;
};

} // namespace

TEST_F(DnsMonitorLoopTest, BrowseToolOnlyWhenAskedByANumberOtherThanZeroOrTwo)
{
    const struct {
        const char *szValue;
        uint8_t blUseDnsSd;
    } acase[] = {{"0", 0}, {"2", 0}, {"0x2", 0}, {"1", 1}, {"-1", 1}, {"3", 1}};
    {
        COsDnsMonitor osdnsmonitor(nullptr, nullptr);
        EXPECT_EQ(osdnsmonitor.UseDnsSd(), 0) << "default";
    }
    for (const auto &c : acase) {
        SetCfg(OS_CFGTAG_FORCEUSEDNSSD, c.szValue);
        COsDnsMonitor osdnsmonitor(nullptr, nullptr);
        EXPECT_EQ(osdnsmonitor.UseDnsSd(), c.blUseDnsSd) << c.szValue;
    }
}
