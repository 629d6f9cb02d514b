// The ".filter" primer: the device configuration's USB entries and the
// file's own network entries, written only when that changes what the file
// says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "os_coscfg.h"
#include "os_testenv.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosusbhttp.h"

namespace {

constexpr char kSetConfig[] = "<deviceconfig>\r\n"
                              "\t<devicelist>\r\n"
                              "\t\t<device>\r\n"
                              "\t\t\t<model>zq1</model>\r\n"
                              "\t\t\t<usenewpnplist>true</usenewpnplist>\r\n"
                              "\t\t\t<usb>true</usb>\r\n"
                              "\t\t</device>\r\n"
                              "\t\t<device>\r\n"
                              "\t\t\t<model>zq1</model>\r\n"
                              "\t\t\t<ether>true</ether>\r\n"
                              "\t\t</device>\r\n"
                              "\t</devicelist>\r\n"
                              "</deviceconfig>";

constexpr char kSetUsb[] = "<device>\r\n\t\t\t<model>zq1</model>\r\n\t\t\t<usb>true</usb>\r\n\t\t</device>";
// A network entry the filter code wrote, with the default mark the device
// list writer adds on its own.
constexpr char kSetNet[] = "<device>\r\n\t\t\t<model>zq1</model>\r\n\t\t\t<ether>true</ether>\r\n"
                           "\t\t\t<simdefault>true</simdefault>\r\n\t\t</device>";

std::string SetList(const std::string &a_szBlocks)
{
    return "<devicelist>" + a_szBlocks + "\r\n</devicelist>";
}

class UsbHttpSettingsTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zq1");
    }
    void TearDown() override
    {
        OsUsbTerminateStatic();
        OsTestStartedEnv::TearDown();
    }

    static size_t Updates(const std::string &a_szPath)
    {
        return OsTestLogCount("COsUsbHttp::PrimeFilterFile: updating <" + a_szPath + ">");
    }
};

TEST_F(UsbHttpSettingsTest, PrimeFilterFileWritesOnlyWhatChangesTheFilter)
{
    const std::string szUsbOnly = SetList("\r\n\t" + std::string(kSetUsb));
    struct {
        const char *szName;
        bool blOld;
        std::string szOld;
        bool blWritten;
        std::string szExpected;
    } acase[] = {
        {"missing", false, "", true, szUsbOnly},
        {"empty", true, "", true, szUsbOnly},
        {"network entries stay, old USB entries go", true,
         "<devicelist>\r\n\t<device><model>zq0</model><usb>true</usb></device>\r\n\t" + std::string(kSetNet) +
             "\r\n</devicelist>",
         true, SetList("\r\n\t" + std::string(kSetUsb) + "\r\n\t" + kSetNet)},
        {"layout, CDATA and case only", true,
         "<DEVICELIST>  <device>\n<model><![CDATA[ZQ1]]></model>\n   <usb>TRUE</usb></device>\n</devicelist>", false,
         ""},
        {"another model", true, "<devicelist><device><model>zq2</model><usb>true</usb></device></devicelist>", true,
         szUsbOnly},
    };
    int32_t lCase = 0;
    for (const auto &testcase : acase) {
        SCOPED_TRACE(testcase.szName);
        const std::string szPath = PathOf("case" + std::to_string(lCase++) + ".filter");
        if (testcase.blOld) {
            OsTestWriteFile(szPath, testcase.szOld);
        }
        ASSERT_TRUE(COsUsbHttp::PrimeFilterFile(false, szPath.c_str(), kSetConfig));
        const std::string szText = OsTestReadFile(szPath);
        EXPECT_EQ(szText, testcase.blWritten ? testcase.szExpected : testcase.szOld);
        EXPECT_EQ(szText.find("usenewpnplist"), std::string::npos);
        EXPECT_EQ(Updates(szPath), testcase.blWritten ? 1U : 0U);
        // What it wrote itself compares equal the next time.
        ASSERT_TRUE(COsUsbHttp::PrimeFilterFile(false, szPath.c_str(), kSetConfig));
        EXPECT_EQ(OsTestReadFile(szPath), szText);
        EXPECT_EQ(Updates(szPath), testcase.blWritten ? 1U : 0U);
    }
}

// Without a path the model's filter in the service folder is meant; a
// process whose services run keeps them.
TEST_F(UsbHttpSettingsTest, PrimeFilterFileDefaultsToTheServiceFilter)
{
    ASSERT_TRUE(COsUsbHttp::PrimeFilterFile(true, nullptr, kSetConfig));
    EXPECT_NE(g_poscfg, nullptr);
    EXPECT_EQ(OsTestReadFile(PathOf("common/zqscannerservice/filters/zq1.filter")),
              SetList("\r\n\t" + std::string(kSetUsb)));
}

// No device library answers here: nothing to build a filter from.
TEST_F(UsbHttpSettingsTest, PrimeFilterFileWithoutAConfigurationFails)
{
    const std::string szPath = PathOf("none.filter");
    OsTestWriteFile(szPath, SetList(""));
    EXPECT_FALSE(COsUsbHttp::PrimeFilterFile(false, szPath.c_str(), nullptr));
    EXPECT_FALSE(COsUsbHttp::PrimeFilterFile(false, szPath.c_str(), ""));
    EXPECT_TRUE(OsTestLogContains("DeviceConfig failed..."));
    EXPECT_EQ(OsTestReadFile(szPath), SetList(""));
}

// A scanner that never answers is asked three times; the record of the
// last good read stays as it was.
TEST_F(UsbHttpSettingsTest, SettingsOfAnUnreachableScannerFailAfterThreeTries)
{
    const std::string szTest = PathOf("test");
    std::filesystem::create_directories(szTest);
    const std::string szInquiry = "{\n\t\"SystemStatus\": {\n\t\t\"SerialNum\":\"S1\"\n\t}\n}";
    OsTestWriteFile(szTest + "/test.inquiry", szInquiry);
    COsUsbHttp osusbhttp(-1, szTest.c_str(), nullptr, true, nullptr, 0);
    EXPECT_EQ(osusbhttp.GetApiConfigSettings(false), OS_STS_FAIL);
    EXPECT_EQ(OsTestLogCount("/api/config/settings - "), 3U);
    EXPECT_EQ(OsTestLogCount("/api/config/settings, retrying"), 1U);
    EXPECT_EQ(OsTestLogCount("event>>> GetApiConfigSettings exit..."), 1U);
    EXPECT_EQ(OsTestReadFile(szTest + "/test.inquiry"), szInquiry);
}

} // namespace
