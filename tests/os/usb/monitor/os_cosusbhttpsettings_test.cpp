// The ".filter" primer: the device configuration's USB entries and the
// file's own network entries, written only when that changes what the file
// says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosresource.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_testenv.h"
#include "os_testhttpscanner.h"
#include "os_testmonitorrecords.h"
#include "os_testpeer.h"
#include "os_testusbsession.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpimpl.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// A device configuration with two entries for model zq1. The first is on USB and carries
// usenewpnplist; the second is on the network. The cases below expect the filter to get only the
// USB entry, in the form of kSetUsb, and never the usenewpnplist tag.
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

// This is the exact text the primer writes for the USB entry, with CRLF line ends and the tab
// depth of a device inside the list. Every expected filter is built from it, so any change in the
// written layout shows up here first.
constexpr char kSetUsb[] = "<device>\r\n\t\t\t<model>zq1</model>\r\n\t\t\t<usb>true</usb>\r\n\t\t</device>";
// A network entry the filter code wrote, with the default mark the device
// list writer adds on its own.
constexpr char kSetNet[] = "<device>\r\n\t\t\t<model>zq1</model>\r\n\t\t\t<ether>true</ether>\r\n"
                           "\t\t\t<simdefault>true</simdefault>\r\n\t\t</device>";

// The role of this program's copy that carries a device configuration.
constexpr char kOwnConfigMark[] = "--settings-own-config";
// The peer scanner's model in that configuration, on each wire.
constexpr char kRefreshUsb[] = "<device><group>models</group><devicetype>adf</devicetype><model>ZQ-1</model>"
                               "<folder>zq1</folder><zqscannerservice>true</zqscannerservice>"
                               "<usb><vid>0x1234</vid><pid>0x5678</pid><mfg>Maker</mfg></usb></device>";
// Together with kRefreshUsb, this goes into the DEVICECONFIG resource of the program's copy. The
// rebuilt filter is expected to hold its vid, pid and eventportin values.
constexpr char kRefreshEther[] = "<device><group>models</group><devicetype>adf</devicetype><model>ZQ-1</model>"
                                 "<folder>zq1</folder><zqscannerservice>true</zqscannerservice>"
                                 "<ether><vid>0x1234</vid><pid>0x5678</pid><eventportin>7003</eventportin></ether>"
                                 "</device>";

// The scanner's host name stays an address: no name service is asked.
bool NoHostName(const char *, int32_t, const char *, char *, size_t, int32_t)
{
    // Only the program's copy puts this in place, through g_pfnOsUsbResolveHostName, and it puts
    // the previous hook back at the end of that test.
    return false;
}

// The blocks must begin with their own "\r\n\t". SetList("") gives
// "<devicelist>\r\n</devicelist>", the empty list that the no-configuration case writes and
// expects to find unchanged.
std::string SetList(const std::string &a_szBlocks)
{
    return "<devicelist>" + a_szBlocks + "\r\n</devicelist>";
}

// A set-up program another test program runs beside this one would end
// the settings read early: none runs here.
EOSSTS NoSetupProgram(const char *, uint8_t, uint64_t *, uint32_t, const char *)
{
    // The fixture's SetUp installs this through OsUsbPolicySetFindProcess and TearDown removes it,
    // so every test here sees the lookup fail.
    return OS_STS_FAIL;
}

// Each test gets a started environment whose common root lies in its own folder and whose model
// folder is zq1. The default filter is therefore common/zqscannerservice/filters/zq1.filter under
// that folder.
class UsbHttpSettingsTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zq1");
        OsUsbPolicySetFindProcess(NoSetupProgram);
    }
    void TearDown() override
    {
        // The process hook is removed before OsUsbTerminateStatic runs, and the base environment
        // is torn down last.
        OsUsbPolicySetFindProcess(nullptr);
        OsUsbTerminateStatic();
        OsTestStartedEnv::TearDown();
    }

    // Counts the primer's "updating" lines for one path. The log spans the whole test, so the
    // count is cumulative, and a second prime that writes nothing leaves it unchanged.
    static size_t Updates(const std::string &a_szPath)
    {
        return OsTestLogCount("COsUsbHttp::PrimeFilterFile: updating <" + a_szPath + ">");
    }
};

// A missing or empty file is written. Network entries survive while another model's USB entry is
// replaced. Text that differs only in layout, CDATA and letter case counts as equal and stays byte
// for byte. A file naming only another model is replaced.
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
    // Each case gets its own file name, so no case sees an earlier case's file, and each path's
    // update count starts at zero.
    int32_t lCase = 0;
    for (const auto &testcase : acase) {
        SCOPED_TRACE(testcase.szName);
        const std::string szPath = PathOf("case" + std::to_string(lCase++) + ".filter");
        if (testcase.blOld) {
            OsTestWriteFile(szPath, testcase.szOld);
        }
        // The configuration is passed as text. The first argument is false here, unlike in the
        // default-path case.
        ASSERT_TRUE(COsUsbHttp::PrimeFilterFile(false, szPath.c_str(), kSetConfig));
        const std::string szText = OsTestReadFile(szPath);
        // A case that is not written must keep its old text exactly, upper-case tags and all.
        EXPECT_EQ(szText, testcase.blWritten ? testcase.szExpected : testcase.szOld);
        EXPECT_EQ(szText.find("usenewpnplist"), std::string::npos);
        EXPECT_EQ(Updates(szPath), testcase.blWritten ? 1U : 0U);
        // What it wrote itself compares equal the next time.
        ASSERT_TRUE(COsUsbHttp::PrimeFilterFile(false, szPath.c_str(), kSetConfig));
        EXPECT_EQ(OsTestReadFile(szPath), szText);
        // The count staying at 1 or 0 shows that the second prime wrote nothing.
        EXPECT_EQ(Updates(szPath), testcase.blWritten ? 1U : 0U);
    }
}

// Without a path the model's filter in the service folder is meant; a
// process whose services run keeps them.
TEST_F(UsbHttpSettingsTest, PrimeFilterFileDefaultsToTheServiceFilter)
{
    // With a null path, the file goes under the common root set in SetUp, at
    // zqscannerservice/filters/zq1.filter. The global configuration object still exists
    // afterwards.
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
    // A null configuration and an empty one fail the same way, and the existing file keeps its
    // empty list.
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
    // The record written first carries only a serial number, and it must come out byte for byte
    // after the failed read.
    COsUsbHttp osusbhttp(-1, szTest.c_str(), nullptr, true, nullptr, 0);
    EXPECT_EQ(osusbhttp.GetApiConfigSettings(false), OS_STS_FAIL);
    // Each of the three tries logs a settings failure line. The retry line and the exit line each
    // appear only once.
    EXPECT_EQ(OsTestLogCount("/api/config/settings - "), 3U);
    EXPECT_EQ(OsTestLogCount("/api/config/settings, retrying"), 1U);
    EXPECT_EQ(OsTestLogCount("event>>> GetApiConfigSettings exit..."), 1U);
    EXPECT_EQ(OsTestReadFile(szTest + "/test.inquiry"), szInquiry);
}

// The channel's settings read against the HTTP peer on 127.0.0.1, the
// filter refresh off, and busy answers allowed 300 ms of pauses.
class UsbHttpSettingsNetTest : public UsbHttpSettingsTest {
protected:
    // The base SetUp must succeed first. Then the refresh is turned off, busy answers get 300 ms,
    // and pauses go through OsTestUsbClockWait instead of the default wait.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(UsbHttpSettingsTest::SetUp());
        SetCfg(OS_CFGTAG_FORCEUSBUPDATESFILTERFILE, "0");
        SetCfg(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, "300");
        std::filesystem::create_directories(PathOf("test"));
        OsUsbSetWait(OsTestUsbClockWait);
        // The peer starts before the channel so that its port is known. The channel's internals
        // are then set by hand: the network wire, the peer's base URL and a fresh socket.
        m_pnet = std::make_unique<OsTestHttpScannerNet>(m_scanner);
        m_pchannel = std::make_unique<COsUsbHttp>(-1, PathOf("test").c_str(), nullptr, true, nullptr, 0);
        m_p = OsUsbHttpImplOf(m_pchannel.get());
        m_p->m_osusbfind.eosusbwire = OS_USBWIRE_ETHER;
        SStrPrintf(m_p->m_szBaseUrl, sizeof(m_p->m_szBaseUrl), "http://127.0.0.1:%u", m_pnet->Port());
        m_p->m_possocket = new COsSocket();
    }
    void TearDown() override
    {
        // The socket made in SetUp is freed, and its pointer cleared, before the channel is
        // destroyed. The peer goes after the channel, and the wait hook is removed before the base
        // teardown.
        delete m_p->m_possocket;
        m_p->m_possocket = nullptr;
        m_pchannel.reset();
        m_pnet.reset();
        OsUsbSetWait(nullptr);
        UsbHttpSettingsTest::TearDown();
    }

    // Scripts the answers of the settings endpoint, then runs one settings read and returns its
    // result.
    EOSSTS Read(const std::vector<OsTestHttpAnswer> &a_vanswer)
    {
        m_scanner.Script(OsTestHttpEndpoint::Settings, a_vanswer);
        return m_pchannel->GetApiConfigSettings(false);
    }
    // test.inquiry in the channel's folder is the stored record that the settings reads write.
    std::string Inquiry() const { return OsTestReadFile(PathOf("test/test.inquiry")); }

    OsTestHttpScanner m_scanner;
    std::unique_ptr<OsTestHttpScannerNet> m_pnet;
    std::unique_ptr<COsUsbHttp> m_pchannel;
    COsUsbHttpImpl *m_p = nullptr;
};

// Values with quotes, backslashes, "]]>" and percent escapes are stored
// so that the stored record reads back to the same values.
TEST_F(UsbHttpSettingsNetTest, InquiryHoldsTheSettingsAsEscapedJson)
{
    // With a Wi-Fi address the Wi-Fi values are the scanner's own.
    std::string szSettings = OsTestHttpStatusJson(OsTestHttpStatusDoc::Escapes);
    // Inserting the Wi-Fi address just before the "Vid" key keeps the document valid. The expected
    // record then shows that address, with an empty Wi-Fi netmask and MAC.
    szSettings.insert(szSettings.find("\"Vid\""), "\"WIFI_IP_ADDRESS\":\"10.0.1.2\",");
    ASSERT_EQ(Read({OsTestHttpAnswerReply(200, szSettings)}), OS_STS_SUCCESS);
    // The record's keys come in a fixed order and each value is a JSON string. Quotes and
    // backslashes are backslash-escaped, "]]>" is kept as it is, and the ESSID is stored
    // percent-escaped as "my net%25".
    EXPECT_EQ(Inquiry(), "{\n\t\"SystemStatus\": {\n"
                         "\t\t\"USB_HOST_CONNECTED\":\"1\",\n\t\t\"ETH0_CARRIER_DETECTED\":\"1\",\n"
                         "\t\t\"ETH0_IP_ADDRESS\":\"127.0.0.1\",\n\t\t\"WIFI_IP_ADDRESS\":\"10.0.1.2\",\n"
                         "\t\t\"ETH0_NETMASK\":\"\",\n\t\t\"WIFI_NETMASK\":\"\",\n"
                         "\t\t\"ETH0_MAC_ADDRESS\":\"02:00:00:00:00:01\",\n\t\t\"WIFI_MAC_ADDRESS\":\"\",\n"
                         "\t\t\"WIFI_SIGNAL_STRENGTH\":\"0\",\n\t\t\"WIFI_LINK_QUALITY\":\"0\",\n"
                         "\t\t\"WIFI_BITRATE\":\"\",\n\t\t\"WIFI_ESSID\":\"my net%25\",\n"
                         "\t\t\"LOW_POWER_MODE\":\"0\",\n\t\t\"FLATBED_CONNECTED\":\"0\",\n"
                         "\t\t\"SW_UPDATE_STATUS\":\"\",\n\t\t\"WIFI_MODE\":\"\",\n"
                         "\t\t\"ETH0_IP_MODE\":\"\",\n\t\t\"WIFI_STA_IP_MODE\":\"\",\n"
                         "\t\t\"Vid\":\"0x1234\",\n\t\t\"Pid\":\"0x5678\",\n"
                         "\t\t\"Mfg\":\"Maker\",\n\t\t\"Mdl\":\"Model \\\"1\\\"\",\n"
                         "\t\t\"DisplayName\":\"a]]>b\",\n\t\t\"HostName\":\"scan\\\\ner\",\n"
                         "\t\t\"SerialNum\":\"SN/0001\",\n\t\t\"PlatformVersion\":\"\",\n"
                         "\t\t\"OCPGraphicFormat\":\"\",\n\t\t\"OCPGraphicWidth\":\"\",\n"
                         "\t\t\"OCPGraphicHeight\":\"\",\n\t\t\"UserMode\":\"SINGLE\",\n"
                         "\t\t\"HCC_ENABLE_SSL\":\"0\"\n\t}\n}");
    OsWebApiStatus oswebapistatus{};
    // Reading the record back undoes the escapes: "my net%25" becomes "my net%", and the escaped
    // quotes and backslash come back single.
    ASSERT_TRUE(COsWebApi::ParseSystemStatus(Inquiry().c_str(), &oswebapistatus, true));
    EXPECT_STREQ(oswebapistatus.WIFI_ESSID, "my net%");
    EXPECT_STREQ(oswebapistatus.Mdl, "Model \"1\"");
    EXPECT_STREQ(oswebapistatus.HostName, "scan\\ner");
    EXPECT_STREQ(oswebapistatus.SerialNum, "SN/0001");
    // An empty list means the peer found nothing wrong with the requests it got.
    EXPECT_EQ(m_scanner.Violations(), std::vector<std::string>{});
}

// What a scanner leaves out is taken from the stored record of the same
// scanner; the channel keeps what the scanner said.
TEST_F(UsbHttpSettingsNetTest, MissingValuesComeFromTheStoredRecordOfTheSameScanner)
{
    // This is the stored record of the scanner with Vid 0x1234, Pid 0x5678 and SerialNum SN1. It
    // holds USB, Ethernet and Wi-Fi values that the answers below leave out.
    const std::string szOld = "{\"SystemStatus\":{\"USB_HOST_CONNECTED\":\"2\",\"ETH0_IP_ADDRESS\":\"10.0.0.2\","
                              "\"ETH0_IP_MODE\":\"DHCP\",\"WIFI_IP_ADDRESS\":\"10.0.1.2\",\"WIFI_ESSID\":\"home\","
                              "\"WIFI_LINK_QUALITY\":\"7\",\"HostName\":\"old-host\",\"HCC_ENABLE_SSL\":\"on\","
                              "\"Vid\":\"0x1234\",\"Pid\":\"0x5678\",\"SerialNum\":\"SN1\"}}";
    // First, the same scanner sending only its identity gets every value from the record, plus
    // ETH0_CARRIER_DETECTED "1", which neither the record nor the answer holds. Second, a Wi-Fi
    // address from the scanner keeps the Wi-Fi values the scanner's own ("" and "0") while the
    // Ethernet address still comes from the record. Third, a different Pid makes it another
    // scanner, so nothing is taken from the record.
    struct {
        const char *szName;
        std::string szSettings;
        std::vector<std::string> vszStored;
    } acase[] = {
        {"gaps filled",
         "{\"SystemStatus\":{\"Vid\":\"0x1234\",\"Pid\":\"0x5678\",\"SerialNum\":\"SN1\"}}",
         {"\"USB_HOST_CONNECTED\":\"2\"", "\"ETH0_IP_ADDRESS\":\"10.0.0.2\"", "\"ETH0_IP_MODE\":\"DHCP\"",
          "\"WIFI_IP_ADDRESS\":\"10.0.1.2\"", "\"WIFI_ESSID\":\"home\"", "\"WIFI_LINK_QUALITY\":\"7\"",
          "\"HostName\":\"old-host\"", "\"HCC_ENABLE_SSL\":\"on\"", "\"ETH0_CARRIER_DETECTED\":\"1\""}},
        {"an address keeps its own wire's values",
         "{\"SystemStatus\":{\"WIFI_IP_ADDRESS\":\"10.0.1.9\",\"Vid\":\"0x1234\",\"Pid\":\"0x5678\","
         "\"SerialNum\":\"SN1\"}}",
         {"\"WIFI_IP_ADDRESS\":\"10.0.1.9\"", "\"WIFI_ESSID\":\"\"", "\"WIFI_LINK_QUALITY\":\"0\"",
          "\"ETH0_IP_ADDRESS\":\"10.0.0.2\""}},
        {"another scanner",
         "{\"SystemStatus\":{\"Vid\":\"0x1234\",\"Pid\":\"0x5679\",\"SerialNum\":\"SN2\"}}",
         {"\"USB_HOST_CONNECTED\":\"0\"", "\"ETH0_IP_ADDRESS\":\"\"", "\"WIFI_ESSID\":\"\"", "\"HostName\":\"\"",
          "\"Pid\":\"0x5679\""}},
    };
    for (const auto &testcase : acase) {
        SCOPED_TRACE(testcase.szName);
        // Each read rewrites the record, so every case starts again from szOld.
        OsTestWriteFile(PathOf("test/test.inquiry"), szOld);
        ASSERT_EQ(Read({OsTestHttpAnswerReply(200, testcase.szSettings)}), OS_STS_SUCCESS);
        const std::string szInquiry = Inquiry();
        for (const std::string &szStored : testcase.vszStored) {
            EXPECT_NE(szInquiry.find(szStored), std::string::npos) << szStored << "\n" << szInquiry;
        }
        // The channel's status keeps what the scanner said, 0 and an empty host name, even where
        // the record got "2" and "old-host".
        EXPECT_EQ(m_p->m_oswebapistatus.USB_HOST_CONNECTED, 0);
        EXPECT_STREQ(m_p->m_oswebapistatus.HostName, "");
    }
}

// A stored record that cannot be read is replaced by the scanner's.
TEST_F(UsbHttpSettingsNetTest, CorruptedInquiryIsRewritten)
{
    // The record is cut off inside an object, so loading it fails and the failure is logged with
    // its path. The read still succeeds and stores the scanner's serial.
    OsTestWriteFile(PathOf("test/test.inquiry"), "{\"SystemStatus\": {\"Vid\":");
    ASSERT_EQ(Read({OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::Serial))}), OS_STS_SUCCESS);
    EXPECT_TRUE(OsTestLogContains("event>>> Load failed...<" + PathOf("test/test.inquiry") + ">"));
    EXPECT_NE(Inquiry().find("\"SerialNum\":\"SN0001\""), std::string::npos) << Inquiry();
}

// Busy answers are repeated only for the configured time; after that
// they count like any failure, and the third ends the read.
TEST_F(UsbHttpSettingsNetTest, BusyAnswersAreRepeatedForABoundedTime)
{
    const std::string szSettings = OsTestHttpStatusJson(OsTestHttpStatusDoc::Serial);
    // Three busy answers fit in the 300 ms. After that, each busy answer counts as a failure, and
    // the third failure ends the read. So 429 forever makes 3 + 3 = 6 requests; 3 busy answers
    // then settings make 4; 5 busy answers then settings make 6 (two failures, then success); and
    // 500 forever makes 3.
    struct {
        const char *szName;
        std::vector<OsTestHttpAnswer> vanswer;
        EOSSTS eossts;
        uint32_t u32Requests;
    } acase[] = {
        {"429 for ever", {OsTestHttpAnswerReply(429, "busy")}, OS_STS_FAIL, 6},
        {"408 for ever", {OsTestHttpAnswerReply(408, "")}, OS_STS_FAIL, 6},
        {"busy, then settings",
         {OsTestHttpAnswerReply(429, "busy", 3), OsTestHttpAnswerReply(200, szSettings)},
         OS_STS_SUCCESS,
         4},
        {"busy beyond the time, then settings",
         {OsTestHttpAnswerReply(429, "busy", 5), OsTestHttpAnswerReply(200, szSettings)},
         OS_STS_SUCCESS,
         6},
        {"other failures", {OsTestHttpAnswerReply(500, "no")}, OS_STS_FAIL, 3},
    };
    // The peer's request count runs over all cases, so each case's share is the difference from
    // the count before it.
    uint32_t u32Before = 0;
    for (const auto &testcase : acase) {
        SCOPED_TRACE(testcase.szName);
        EXPECT_EQ(Read(testcase.vanswer), testcase.eossts);
        EXPECT_EQ(m_scanner.Count(OsTestHttpEndpoint::Settings) - u32Before, testcase.u32Requests);
        u32Before = m_scanner.Count(OsTestHttpEndpoint::Settings);
    }
}

// A scanner the service's filter does not name asks for a new filter only
// in the service with the refresh allowed; a refresh that cannot be made
// fails and leaves the filter as it was.
TEST_F(UsbHttpSettingsNetTest, FilterRefreshRunsOnlyInTheServiceAndKeepsTheFilterOnFailure)
{
    // The service's filter names only one network device, marked "OLD", and the scanner in the
    // answers is not that device.
    const std::string szFilter = PathOf("common/zqscannerservice/filters/zq1.filter");
    std::filesystem::create_directories(PathOf("common/zqscannerservice/filters"));
    const std::string szOld = OsTestMonitorList(OsTestMonitorDevice("ether", 0x60a1, "OLD"));
    OsTestWriteFile(szFilter, szOld);
    // With the refresh off inside the service, the skip is logged. With the refresh on outside the
    // service, the read goes on as usual. With the refresh on inside the service, the read fails
    // and logs that OsUsbDeviceConfig failed, because this program carries no device
    // configuration. In all three cases the filter stays as it was.
    struct {
        const char *szRefresh;
        const char *szService;
        EOSSTS eossts;
        const char *szLine;
    } acase[] = {
        {"0", "1", OS_STS_SUCCESS, "event>>> skip updating the filter file (const.ini)..."},
        {"1", "0", OS_STS_SUCCESS, nullptr},
        {"1", "1", OS_STS_FAIL, "event>>> OsUsbDeviceConfig failed...<"},
    };
    for (const auto &testcase : acase) {
        SCOPED_TRACE(std::string(testcase.szRefresh) + testcase.szService);
        SetCfg(OS_CFGTAG_FORCEUSBUPDATESFILTERFILE, testcase.szRefresh);
        // The szService value goes into ZVS_VUXTSTASZQSCANNERSERVICE. OsUsbPolicyTerminateStatic
        // runs after each change to it and to the refresh setting, and again at the end with the
        // variable unset.
        setenv("ZVS_VUXTSTASZQSCANNERSERVICE", testcase.szService, 1);
        OsUsbPolicyTerminateStatic();
        // Each read starts with no stored record, so no record from an earlier case is compared.
        std::filesystem::remove(PathOf("test/test.inquiry"));
        // Only log lines written after this offset count for the case.
        size_t sizetBefore = OsTestLogText().size();
        EXPECT_EQ(Read({OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::Serial))}),
                  testcase.eossts);
        if (testcase.szLine != nullptr) {
            EXPECT_NE(OsTestLogText().find(testcase.szLine, sizetBefore), std::string::npos);
        }
        EXPECT_EQ(OsTestReadFile(szFilter), szOld);
    }
    unsetenv("ZVS_VUXTSTASZQSCANNERSERVICE");
    OsUsbPolicyTerminateStatic();
}

// The service reads the device configuration from its own program file, so
// the refresh runs in a copy of this program that carries one; the copy's
// failures are reported on this one's error output.
TEST_F(UsbHttpSettingsNetTest, ServiceRebuildsTheFilterOfAnotherScannerOnce)
{
    // Without the mark, this is the first run: it makes the copy, writes the configuration into it
    // and waits for it to finish. With the mark, the rest of the test runs inside the copy.
    std::vector<std::string> vszArg;
    if (!OsTestPeerArgs(kOwnConfigMark, &vszArg)) {
        const std::string szCopy = PathOf("bin/os_settings");
        std::filesystem::create_directories(PathOf("bin"));
        // On Linux, /proc/self/exe names this running program's file, so the copy is this same
        // test program.
        std::filesystem::copy_file(std::filesystem::canonical("/proc/self/exe"), szCopy);
        // Both wire entries of model ZQ-1 go inside one devicelist, written as the copy's
        // DEVICECONFIG resource of type RCDATA.
        std::string szConfig =
            std::string("<devdevicelist><devicelist>") + kRefreshUsb + kRefreshEther + "</devicelist></devdevicelist>";
        COsResource osresource;
        ASSERT_EQ(osresource.ReadWrite(szCopy.c_str(), "DEVICECONFIG", OS_RESOURCE_TYPE_RCDATA,
                                       static_cast<uint32_t>(szConfig.size()), szConfig.data(), 0, nullptr),
                  OS_STS_SUCCESS);
        OsTestPeer peer(kOwnConfigMark, {}, szCopy);
        // The copy exits with 0 only when all its checks pass.
        EXPECT_EQ(peer.End(), 0) << "the copy's failures are on the error output above";
        return;
    }
    // Its output would be lost; its failures show on the error output.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // The old hook is kept so that it can be put back at the end.
    PFNOSUSBRESOLVEHOSTNAME pfnHostName = g_pfnOsUsbResolveHostName.exchange(NoHostName);
    const std::string szFilter = PathOf("common/zqscannerservice/filters/zq1.filter");
    std::filesystem::create_directories(PathOf("common/zqscannerservice/filters"));
    OsTestWriteFile(szFilter, OsTestMonitorList(OsTestMonitorDevice("ether", 0x60a1, "OLD")));
    SetCfg(OS_CFGTAG_FORCEUSBUPDATESFILTERFILE, "1");
    setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
    OsUsbPolicyTerminateStatic();
    // The model's USB entry as configured, the scanner's network records
    // from its settings.
    const char *const apszRebuilt[] = {
        "<usb>\r\n\t\t\t<vid>0x1234</vid>\r\n\t\t\t<pid>0x5678</pid>\r\n\t\t\t<mfg><![CDATA[Maker]]></mfg>",
        "<ether>\r\n\t\t\t<vid>0x1234</vid>",
        "<serialnumber><![CDATA[SN0001]]></serialnumber>\r\n\t\t\t<mdnsname><![CDATA[scanner1._scanner._tcp.local]]>",
        "<ipv4><![CDATA[127.0.0.1]]></ipv4>\r\n\t\t\t<eventportin>7003</eventportin>",
    };
    // The cases run in order and build on each other. With no record, the scanner counts as new:
    // the filter is rebuilt and the read returns OS_STS_UPDATE. With the record the first case
    // left, the same scanner reads as a plain success. With the record removed again, the rebuilt
    // filter already matches, so the CRC check writes nothing.
    struct {
        const char *szName;
        bool blInquiry;
        EOSSTS eossts;
        const char *szLine;
    } acase[] = {
        {"another scanner", false, OS_STS_UPDATE, "event>>> GetApiConfigSettings exit...OS_STS_UPDATE"},
        {"the same scanner", true, OS_STS_SUCCESS, "event>>> GetApiConfigSettings exit...OS_STS_SUCCESS"},
        {"the same scanner, its settings forgotten", false, OS_STS_SUCCESS,
         "event>>> No change to the filter data (CRC matches)..."},
    };
    for (const auto &testcase : acase) {
        SCOPED_TRACE(testcase.szName);
        if (!testcase.blInquiry) {
            std::filesystem::remove(PathOf("test/test.inquiry"));
        }
        const std::string szBefore = OsTestReadFile(szFilter);
        size_t sizetLog = OsTestLogText().size();
        EXPECT_EQ(Read({OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::Serial))}),
                  testcase.eossts);
        const std::string szLog = OsTestLogText().substr(sizetLog);
        EXPECT_NE(szLog.find(testcase.szLine), std::string::npos) << szLog;
        const std::string szText = OsTestReadFile(szFilter);
        // Only the update case may change the file, and the other cases must not log a FilterSet
        // either.
        if (testcase.eossts != OS_STS_UPDATE) {
            EXPECT_EQ(szText, szBefore);
            EXPECT_EQ(szLog.find("event>>> COsMonitor::FilterSet: <"), std::string::npos);
            continue;
        }
        for (const char *pszRebuilt : apszRebuilt) {
            EXPECT_NE(szText.find(pszRebuilt), std::string::npos) << pszRebuilt << "\n" << szText;
        }
        // Neither the old scanner nor a wire this one has no address on.
        EXPECT_EQ(szText.find("OLD"), std::string::npos) << szText;
        EXPECT_EQ(szText.find("<wifi>"), std::string::npos) << szText;
    }
    // A new filter that cannot be written leaves the old one and the
    // channel as they were: files that cannot grow past the stored
    // settings take the settings, not the filter.
    const std::string szOld = OsTestMonitorList(OsTestMonitorDevice("ether", 0x60a1, "OLD"));
    OsTestWriteFile(szFilter, szOld);
    // The limit is the size of the record the last case left. The new record just fits, while the
    // longer filter cannot be written.
    size_t sizetLimit = Inquiry().size();
    std::filesystem::remove(PathOf("test/test.inquiry"));
    // Exits with 0 when the read succeeds and the record has exactly the limit's size. Otherwise
    // it exits with the result plus one, which keeps a failure apart from success.
    int lStatus = OsTestRunWithFileLimit(sizetLimit, false, [&] {
        EOSSTS eossts = Read({OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::Serial))});
        return eossts == OS_STS_SUCCESS && Inquiry().size() == sizetLimit ? 0 : 1 + static_cast<int>(eossts);
    });
    EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0) << lStatus;
    EXPECT_EQ(OsTestReadFile(szFilter), szOld);
    EXPECT_EQ(m_scanner.Violations(), std::vector<std::string>{});
    // Restores the hook, unsets the variable and resets the policy state, as the refresh test
    // does.
    g_pfnOsUsbResolveHostName = pfnHostName;
    unsetenv("ZVS_VUXTSTASZQSCANNERSERVICE");
    OsUsbPolicyTerminateStatic();
}

} // namespace
