// A client monitor (mode 3) of the model "zq1" over a scanner service's
// folders in the test's tree, filtering that model's USB scanners, with
// the recorders of os_testmonitorheard.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_testenv.h"
#include "os_testmonitorheard.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosmonitor.h"

// A record of the filtered model as the service lists it.
inline OsUsbFind OsTestMonitorRecord(int32_t a_lEvent, int32_t a_eosusbwire, const char *a_szSerial)
{
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = static_cast<EOSUSBWIRE>(a_eosusbwire);
    osusbfind.lVid = 0x4d1;
    osusbfind.lPid = 0x2b;
    osusbfind.lEvent = a_lEvent;
    osusbfind.blPresent = 1;
    OsUsbFieldSet(osusbfind.szSerialNumber, a_szSerial);
    OsUsbFieldSet(osusbfind.szModelName, "zq1");
    OsUsbFieldSet(osusbfind.szGroup, "models");
    OsUsbFieldSet(osusbfind.szDeviceType, "adf");
    OsUsbFieldSet(osusbfind.szFolder, "zq1");
    return osusbfind;
}

class OsTestMonitorClientEnv : public OsTestStartedEnv {
protected:
    OsTestMonitorClientEnv() : OsTestStartedEnv(true) {}

    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zq1");
        std::filesystem::create_directories(Lists());
        std::filesystem::create_directories(Filters());
    }
    void TearDown() override
    {
        m_posmonitor.reset();
        OsCfgSwitchesReset();
        OsUsbTerminateStatic();
        OsTestStartedEnv::TearDown();
    }

    std::string Lists() const
    {
        return PathOf("common/zqscannerservice/lists");
    }
    std::string Filters() const
    {
        return PathOf("common/zqscannerservice/filters");
    }

    // A new client in place of the last, its connection calls recorded with
    // the fixture as their owner.
    COsMonitor *Client(bool a_blUseNewPnpList, bool a_blLaunchPrograms = false)
    {
        m_posmonitor.reset();
        m_posmonitor =
            std::make_unique<COsMonitor>(OS_MONITORMODE_CLIENT, nullptr, "client", OsTestMonitorHeardDocument, &m_heard,
                                         a_blLaunchPrograms, nullptr, 0, a_blUseNewPnpList, false);
        m_posmonitor->SetConnectionCallback(OsTestMonitorHeardConnection, &m_heard, this);
        EXPECT_TRUE(m_posmonitor->FilterAdd("<devicelist><device><zqscannerservice>true</zqscannerservice>"
                                            "<group>models</group><devicetype>adf</devicetype>"
                                            "<usb><vid>4d1</vid><pid>2b</pid></usb></device></devicelist>"));
        m_posmonitor->MonitorUserChanged("true", "7", OS_TEST_MONITOR_USER);
        return m_posmonitor.get();
    }

    OsTestMonitorHeard m_heard;
    std::unique_ptr<COsMonitor> m_posmonitor;
};
