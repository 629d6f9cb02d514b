// The device monitor of a scanner service under test: the service's
// folders in the test's tree, driver folders below "sys", the model
// "zvs_a", button monitors that start no thread, and this process counting
// as the service unless the suite says otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "os_coscfg.h"
#include "os_testdevicelist.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitormask.h"

class OsTestMonitorServiceEnv : public OsTestListsEnv {
protected:
    // a_blService: this process counts as the scanner service, and so the
    // service counts as on line. Told by the configured program name, not
    // the test switch: the environment is not set beside the services'
    // threads.
    explicit OsTestMonitorServiceEnv(bool a_blService = true) : m_blService(a_blService) {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestListsEnv::SetUp());
        SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, PathOf("sys"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zvs_a");
        SetCfg(OS_CFGTAG_FORCERECONENCTIONSTART, "0");
        if (m_blService) {
            SetCfg(OS_CFGTAG_APPLICATION, "zqscannerservice");
        }
    }
    void TearDown() override
    {
        OsMonitorMaskSet(0);
        OsTestListsEnv::TearDown();
    }

    std::string Filters(const std::string &a_szName) const
    {
        return PathOf("common/zqscannerservice/filters/") + a_szName;
    }
    static COsMonitor *Monitor(int32_t a_eosmonitormode, const char *a_szDevice = nullptr)
    {
        return new COsMonitor(a_eosmonitormode, a_szDevice, "test", nullptr, nullptr, false, nullptr, 0, false, false);
    }

private:
    bool m_blService;
};
