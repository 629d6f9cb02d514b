#include "usb/session/os_cosusbpolicy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "os_cosini.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "os_testenv.h"

namespace {

class UsbPolicyTest : public OsTestServicesEnv {
protected:
    void TearDown() override
    {
        OsUsbTerminateStatic();
        OsIniTerminateStatic();
        OsTestServicesEnv::TearDown();
    }
};

int32_t UsbPolicyFakeTwo(bool)
{
    return 2;
}

TEST_F(UsbPolicyTest, ForceProbeComesFromTheVariableThenTheIniThenTheDefault)
{
    struct Case {
        const char *szVariable;
        const char *szIni;
        int32_t lExpected;
    };
    const Case acase[] = {
        {nullptr, nullptr, 3},
        {nullptr, "[dsidentity]\nForceProbe=1\n", 1},
        {nullptr, "[dsidentity]\nForceProbe=0\n", 0},
        {nullptr, "[other]\nForceProbe=0\n", 3},
        {"0", "[dsidentity]\nForceProbe=1\n", 0},
        {"2", nullptr, 2},
    };
    int lCase = 0;
    for (const Case &c : acase) {
        std::string szIni = PathOf("case" + std::to_string(lCase++) + ".INI");
        if (c.szIni != nullptr) {
            OsTestWriteFile(szIni, c.szIni);
        }
        if (c.szVariable != nullptr) {
            setenv("ZVS_FORCEPROBE", c.szVariable, 1);
        } else {
            unsetenv("ZVS_FORCEPROBE");
        }
        EXPECT_EQ(OsUsbGetForceProbe(szIni.c_str()), c.lExpected) << lCase;
    }
}

TEST_F(UsbPolicyTest, NewPnpListNeedsTheElementAndAForceProbeOtherThanZero)
{
    struct Case {
        const char *szVariable;
        const char *szConfig;
        bool blExpected;
    };
    const Case acase[] = {
        {"1", nullptr, true},
        {"1", "<folder>zx</folder><usenewpnplist>true</usenewpnplist>", true},
        {"3", "<folder>zx</folder><usenewpnplist>false</usenewpnplist>", false},
        {"1", "<folder>zx</folder>", false},
        {"0", "<folder>zx</folder><usenewpnplist>true</usenewpnplist>", false},
    };
    for (const Case &c : acase) {
        setenv("ZVS_FORCEPROBE", c.szVariable, 1);
        EXPECT_EQ(OsUsbUseNewPnpList(c.szConfig), c.blExpected) << (c.szConfig ? c.szConfig : "(null)");
    }
}

TEST_F(UsbPolicyTest, TheFirstDecisionIsKeptUntilTheStaticsAreReleased)
{
    setenv("ZVS_FORCEPROBE", "0", 1);
    EXPECT_EQ(OsUsbUseScannerService(false), 0);
    setenv("ZVS_FORCEPROBE", "1", 1);
    EXPECT_EQ(OsUsbUseScannerService(false), 0) << "a decision of 0 is final";
    OsUsbTerminateStatic();
    uint8_t blOut = 0;
    EXPECT_EQ(OsUsbUseScannerService(false, &blOut), 1);
    EXPECT_EQ(blOut, 1);
    setenv("ZVS_FORCEPROBE", "0", 1);
    EXPECT_EQ(OsUsbUseScannerService(false), 1) << "later calls only ask the service again";
}

TEST_F(UsbPolicyTest, AFakeAnswersUntilTheStaticsAreReleased)
{
    setenv("ZVS_FORCEPROBE", "0", 1);
    g_pfnOsUsbUseScannerService.store(UsbPolicyFakeTwo);
    EXPECT_EQ(OsUsbUseScannerService(false), 2);
    OsUsbTerminateStatic();
    EXPECT_EQ(OsUsbUseScannerService(false), 0);
}

TEST_F(UsbPolicyTest, TheTestSwitchIsReadOncePerProcess)
{
    setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "7", 1);
    EXPECT_EQ(OsUsbScannerServiceTestMode(), 7);
    setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "0", 1);
    EXPECT_EQ(OsUsbScannerServiceTestMode(), 7);
    OsUsbTerminateStatic();
    EXPECT_EQ(OsUsbScannerServiceTestMode(), 0);
}

} // namespace
