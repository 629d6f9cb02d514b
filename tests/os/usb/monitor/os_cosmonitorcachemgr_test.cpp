// The device monitor's list of button monitors: walks under its lock,
// deletion only of what is listed, and which entry of a scanner runs the
// reconnection thread.
#include "usb/monitor/os_cosmonitorcachemgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_testenv.h"

namespace {

std::string MgrDevice(const std::string &a_szWire, const std::string &a_szPid, const std::string &a_szSerial)
{
    return "<device>\n\t\t<folder>zvs_t7300</folder>\n\t\t<serialnumber>" + a_szSerial + "</serialnumber>\n\t\t<" +
           a_szWire + ">\n\t\t</" + a_szWire + ">\n\t\t<vid>0x04f9</vid>\n\t\t<pid>" + a_szPid +
           "</pid>\n\t</device>\r\n";
}

class MonitorCacheMgrTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
    }

    COsMonitorCache *Add(COsMonitorCacheMgr &a_mgr, const std::string &a_szWire, const std::string &a_szPid = "0x60a1",
                         const std::string &a_szSerial = "SN1", bool a_blStart = false)
    {
        std::string szDevice = MgrDevice(a_szWire, a_szPid, a_szSerial);
        return a_mgr.New(false, a_blStart, szDevice.c_str(), "", "", "", nullptr, nullptr);
    }

    static std::vector<COsMonitorCache *> Walk(COsMonitorCacheMgr &a_mgr)
    {
        std::vector<COsMonitorCache *> vpos;
        for (COsMonitorCache *pos = a_mgr.LockGetFirst("test", __FILE__, __LINE__); pos != nullptr;
             pos = a_mgr.GetNext()) {
            vpos.push_back(pos);
        }
        a_mgr.Unlock();
        return vpos;
    }
};

TEST_F(MonitorCacheMgrTest, WalksListedEntriesAndDeletesOnlyThose)
{
    COsMonitorCacheMgr mgr;
    EXPECT_EQ(mgr.LockGetFirst("test", __FILE__, __LINE__), nullptr) << "no list, no lock to release";
    COsMonitorCache *posUsb = Add(mgr, "usb");
    COsMonitorCache *posEther = Add(mgr, "ether");
    ASSERT_NE(posUsb, nullptr);
    ASSERT_NE(posEther, nullptr);
    EXPECT_EQ(Walk(mgr), (std::vector<COsMonitorCache *>{posUsb, posEther}));

    COsMonitorCache *posCopy = posUsb;
    mgr.Delete(&posUsb);
    EXPECT_EQ(posUsb, nullptr) << "the caller's pointer is cleared";
    EXPECT_EQ(Walk(mgr), (std::vector<COsMonitorCache *>{posEther}));
    // A stale pointer, as a second thread's walk may still hold, is not
    // deleted twice.
    mgr.Delete(&posCopy);
    EXPECT_EQ(posCopy, nullptr);
    EXPECT_EQ(Walk(mgr), (std::vector<COsMonitorCache *>{posEther}));

    COsMonitorCache *posNull = nullptr;
    mgr.Delete(&posNull);
    mgr.Delete(nullptr);
    mgr.Delete(&posEther);
    EXPECT_TRUE(Walk(mgr).empty());
    EXPECT_EQ(mgr.LockGetFirst("test", __FILE__, __LINE__), nullptr) << "an empty list is still locked";
    mgr.Unlock();
    // The destructor deletes what is left.
    Add(mgr, "usb");
    Add(mgr, "wifi");
}

} // namespace
