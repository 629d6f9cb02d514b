// The device monitor of a scanner service under test: the service's
// folders in the test's tree, driver folders below "sys", the model
// "zvs_a", button monitors that start no thread, and this process counting
// as the service unless a test switches that off.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "os_coscfg.h"
#include "os_testdevicelist.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitormask.h"
#include "usb/session/os_cosusbpolicy.h"

class OsTestMonitorServiceEnv : public OsTestListsEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestListsEnv::SetUp());
        SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, PathOf("sys"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zvs_a");
        SetCfg(OS_CFGTAG_FORCERECONENCTIONSTART, "0");
        ServiceSwitch(true);
    }
    void TearDown() override
    {
        unsetenv("ZVS_MONITORMASK");
        ServiceSwitch(false);
        OsMonitorMaskSet(0);
        OsTestListsEnv::TearDown();
    }

    // On, this process counts as the scanner service, and so the service
    // counts as on line.
    static void ServiceSwitch(bool a_blOn)
    {
        if (a_blOn) {
            setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
        } else {
            unsetenv("ZVS_VUXTSTASZQSCANNERSERVICE");
        }
        OsUsbPolicyTerminateStatic();
    }
    std::string Filters(const std::string &a_szName) const
    {
        return PathOf("common/zqscannerservice/filters/") + a_szName;
    }
    static COsMonitor *Monitor(int32_t a_eosmonitormode, const char *a_szDevice = nullptr)
    {
        return new COsMonitor(a_eosmonitormode, a_szDevice, "test", nullptr, nullptr, false, nullptr, 0, false, false);
    }
};
