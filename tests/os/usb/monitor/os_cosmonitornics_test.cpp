// The network settings requests: the set-up client's request files and
// nic.list, the service's answers through its DNS watcher in a network of
// the test's own, and the modes that refuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "netif.h"
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosmonitorservice_testenv.h"
#include "os_cosstring.h"
#include "os_testdiscovery.h"
#include "os_testenv.h"
#include "os_testmonitorrecords.h"
#include "usb/session/os_cosusbwait.h"
#include "wlan.h"

namespace {

constexpr int32_t kNicsPid = 0x60a1;
constexpr char kNicsGuid[] = "{12345678-1234-4234-8234-123456789abc}";
constexpr char kEmptyNicList[] = "<niclist>\n</niclist>";

std::string NicsText(char *a_pszText)
{
    if (a_pszText == nullptr) {
        return "(null)";
    }
    std::string szText(a_pszText);
    OsMemFree(a_pszText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return szText;
}

// The on-line test's pauses pass at once: another test's service may run
// beside this one, and its marker is never in this test's folder.
bool NicsNoWait(int32_t, OsPlatHandle *, COsThread *)
{
    return true;
}

size_t NicsLogCount(size_t a_sizetFrom, const std::string &a_szText)
{
    std::string szLog = OsTestLogText();
    size_t sizetCount = 0;
    for (size_t sizetAt = szLog.find(a_szText, a_sizetFrom); sizetAt != std::string::npos;
         sizetAt = szLog.find(a_szText, sizetAt + 1)) {
        ++sizetCount;
    }
    return sizetCount;
}

class MonitorNicsTest : public OsTestMonitorServiceEnv {
protected:
    explicit MonitorNicsTest(bool a_blService = true) : OsTestMonitorServiceEnv(a_blService) {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestMonitorServiceEnv::SetUp());
        OsUsbSetWait(NicsNoWait);
    }
    void TearDown() override
    {
        OsPlatWlanSet(nullptr);
        OsUsbSetWait(nullptr);
        OsTestMonitorServiceEnv::TearDown();
    }

    // The model's driver and its filter of one scanner on the wire.
    void Model(const char *a_szWire)
    {
        std::string szDevice = OsTestMonitorDevice(a_szWire, kNicsPid, "SA");
        OsTestMonitorDriver(PathOf("sys/zvs_a"), ZVS_TESTDEVICE, szDevice);
        std::filesystem::create_directories(Filters(""));
        OsTestWriteFile(Filters("zvs_a.filter"), OsTestMonitorList(szDevice));
    }
};

class MonitorNicsOffLineTest : public MonitorNicsTest {
protected:
    MonitorNicsOffLineTest() : MonitorNicsTest(false) {}
};

} // namespace

// The set-up client leaves the service its requests whole, each replacing
// the last; one that cannot be written fails with its path; joining a
// network is the service's alone and writes nothing.
TEST_F(MonitorNicsTest, SetUpClientWritesWholeRequests)
{
    Model("usb");
    std::string szDevice = OsTestMonitorList(OsTestMonitorDevice("usb", kNicsPid, "SA"));
    COsMonitor *posmonitor = Monitor(OS_MONITORMODE_SETUP, szDevice.c_str());
    std::string szRequest = Filters("zvs_a.net");

    EXPECT_TRUE(posmonitor->NicsScanSsid(szRequest.c_str(), "x", nullptr));
    EXPECT_TRUE(std::regex_match(OsTestReadFile(szRequest),
                                 std::regex("<net>\r\n\t<scanssid>true</scanssid>\r\n\t<timestamp>[0-9]{17}"
                                            "</timestamp>\r\n</net>")))
        << OsTestReadFile(szRequest);
    EXPECT_TRUE(posmonitor->NicsRevert(szRequest.c_str(), "1"));
    EXPECT_EQ(OsTestReadFile(szRequest), "<net>\n\t<revert>true</revert>\n</net>");

    EXPECT_FALSE(posmonitor->NicsSet("<nicguid>x</nicguid>", nullptr));
    EXPECT_TRUE(OsTestLogContains("not valid for this mode...1"));
    EXPECT_EQ(OsTestReadFile(szRequest), "<net>\n\t<revert>true</revert>\n</net>");

    std::string szMissing = PathOf("gone/zvs_a.net");
    EXPECT_FALSE(posmonitor->NicsRevert(szMissing.c_str(), "1"));
    EXPECT_FALSE(posmonitor->NicsScanSsid(szMissing.c_str(), "x", nullptr));
    EXPECT_FALSE(posmonitor->NicsRevert(nullptr, "1"));
    EXPECT_EQ(OsTestLogCount("OsFileWriteFile failed...<" + szMissing + "> "), 2u);
    EXPECT_EQ(OsTestLogCount("OsFileWriteFile failed...<> "), 1u);
    EXPECT_FALSE(OsTestExists(szMissing));
    delete posmonitor;
}

// The set-up client hands out the service's nic.list; a list the service
// cannot have written, or none, reads as one without adapters.
TEST_F(MonitorNicsTest, SetUpClientHandsOutTheServicesNicList)
{
    Model("usb");
    std::string szDevice = OsTestMonitorList(OsTestMonitorDevice("usb", kNicsPid, "SA"));
    const std::string szList = "\t<niclist>\r\n\t\t<nic>\r\n\t\t\t<nicguid>{1}</nicguid>\r\n\t\t</nic>\r\n\t</niclist>";
    const std::string szPath = PathOf("common/zqscannerservice/lists/nic.list");
    struct {
        const char *szCase;
        const std::string *pszList; // null: no file
        size_t sizetFill;           // a list this long instead
        std::string szExpected;
        std::string szLine;
    } aCases[] = {
        {"no list", nullptr, 0, kEmptyNicList, "usbpnp>>> OsFileReadFile failed...<" + szPath + "> 257"},
        {"the service's list", &szList, 0, szList, ""},
        {"longer than the service writes", &szList, 131072, kEmptyNicList,
         "usbpnp>>> OsFileReadFile failed...<" + szPath + "> "},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szCase);
        std::filesystem::remove(szPath);
        if (c.pszList != nullptr) {
            std::filesystem::create_directories(PathOf("common/zqscannerservice/lists"));
            OsTestWriteFile(szPath, c.sizetFill != 0 ? std::string(c.sizetFill, 'x') : *c.pszList);
        }
        size_t sizetMark = OsTestLogText().size();
        COsMonitor *posmonitor = Monitor(OS_MONITORMODE_SETUP, szDevice.c_str());
        EXPECT_EQ(NicsText(posmonitor->NicsGet()), c.szExpected);
        if (!c.szLine.empty()) {
            EXPECT_NE(OsTestLogText().find(c.szLine, sizetMark), std::string::npos) << c.szLine;
        }
        delete posmonitor;
    }
}

// With the service off line the set-up client has no list to hand out.
TEST_F(MonitorNicsOffLineTest, SetUpClientHandsOutNothingWhileTheServiceIsOffLine)
{
    Model("usb");
    std::string szDevice = OsTestMonitorList(OsTestMonitorDevice("usb", kNicsPid, "SA"));
    std::filesystem::create_directories(PathOf("common/zqscannerservice/lists"));
    OsTestWriteFile(PathOf("common/zqscannerservice/lists/nic.list"), "\t<niclist>\r\n\t</niclist>");
    COsMonitor *posmonitor = Monitor(OS_MONITORMODE_SETUP, szDevice.c_str());
    EXPECT_EQ(NicsText(posmonitor->NicsGet()), "(null)");
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> zqscannerservice is offline..."));
    delete posmonitor;
}

// Only the set-up client and the service take requests; the service
// without its DNS watcher has no adapters to act on, yet a scan request
// still counts as taken.
TEST_F(MonitorNicsTest, ModesThatCannotServeRefuse)
{
    SetCfg(OS_CFGTAG_FORCEMONITORMASK, "1");
    Model("usb");
    struct {
        int32_t eosmonitormode;
        bool blRefused;
    } aCases[] = {
        {OS_MONITORMODE_MONITOR, false},
        {OS_MONITORMODE_CLIENT, true},
        {OS_MONITORMODE_CLIENTNOLOAD, true},
        {5, true},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.eosmonitormode);
        COsMonitor *posmonitor = Monitor(c.eosmonitormode);
        size_t sizetMark = OsTestLogText().size();
        EXPECT_EQ(NicsText(posmonitor->NicsGet()), "(null)");
        EXPECT_FALSE(posmonitor->NicsRevert(Filters("zvs_a.net").c_str(), "1"));
        EXPECT_EQ(posmonitor->NicsScanSsid(Filters("zvs_a.net").c_str(), "x", nullptr), !c.blRefused);
        EXPECT_FALSE(posmonitor->NicsSet("<nicguid>x</nicguid>", nullptr));
        std::string szMode = std::to_string(c.eosmonitormode);
        EXPECT_EQ(NicsLogCount(sizetMark, "unsupported mode..." + szMode), c.blRefused ? 3u : 0u);
        EXPECT_EQ(NicsLogCount(sizetMark, "not valid for this mode..." + szMode), c.blRefused ? 1u : 0u);
        EXPECT_FALSE(OsTestExists(Filters("zvs_a.net")));
        delete posmonitor;
    }
}

// The service answers through its DNS watcher's adapters: the adapters'
// document as the watcher lists it in nic.list, and a network joined with
// the profile the set-up client left beside the model's request file.
TEST_F(MonitorNicsTest, ServiceActsThroughItsDnsWatcher)
{
    SetCfg(OS_CFGTAG_FORCEMONITORMASK, "2");
    Model("ether");
    OsTestWriteFile(Filters("zvs_a.profile"),
                    "<WLANProfile><name>custom</name><SSIDConfig><SSID><name>scan1</name>"
                    "</SSID></SSIDConfig><connectionMode>auto</connectionMode></WLANProfile>");
    const std::string szRequest = std::string("<save>true</save><nicfriendlyname>wlan0</nicfriendlyname><nicguid>") +
                                  kNicsGuid + "</nicguid><ssidname><![CDATA[scan1]]></ssidname>";
    std::string szSysfs = PathOf("sysfs");
    int lAnswer = OsTestInOwnNetwork(szSysfs, [&] {
        OsPlatNetifSetSysfsRoot((szSysfs + "/class/net").c_str());
        OsGuid guid{};
        COsPlatWlanFake osplatwlanfake;
        EXPECT_TRUE(StrToGuid(&guid, kNicsGuid, true));
        osplatwlanfake.AddAdapter(guid);
        OsPlatWlanSet(&osplatwlanfake);
        COsMonitor *posmonitor = Monitor(OS_MONITORMODE_MONITOR);
        EXPECT_TRUE(posmonitor->MonitorStart(false));
        EXPECT_TRUE(OsTestListHolds("nic.list", "</niclist>", true));
        EXPECT_EQ(NicsText(posmonitor->NicsGet()), OsTestList("nic.list"));
        EXPECT_TRUE(posmonitor->NicsScanSsid("", "x", nullptr));
        EXPECT_TRUE(posmonitor->NicsSet(szRequest.c_str(), nullptr));
        COsPlatWlanFake::Adapter adapter = osplatwlanfake.Get(guid);
        EXPECT_TRUE(adapter.blConnected);
        EXPECT_EQ(adapter.osplatwlanconnection.szProfileName, "custom");
        EXPECT_TRUE(posmonitor->NicsRevert(Filters("zvs_a.net").c_str(), "1"));
        EXPECT_FALSE(osplatwlanfake.Get(guid).blConnected) << "there was no network before";
        posmonitor->MonitorStop();
        EXPECT_TRUE(posmonitor->NicsScanSsid("", "x", nullptr)) << "the stop took the watcher";
        EXPECT_FALSE(posmonitor->NicsSet(szRequest.c_str(), nullptr));
        delete posmonitor;
        OsPlatWlanSet(nullptr);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    OsPlatNetifSetSysfsRoot(nullptr);
    if (lAnswer == OS_TEST_NETNS_SKIP) {
        GTEST_SKIP() << "no network namespace of its own here";
    }
    EXPECT_EQ(0, lAnswer);
}
