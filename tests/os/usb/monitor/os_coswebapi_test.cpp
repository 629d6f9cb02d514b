/*
 * Tests the web-API status reader in three stages: ParseSystemStatus turns a scanner's JSON answer
 * into an OsWebApiStatus, BuildOsUsbFindArray turns that status and a model list into one
 * OsUsbFind record per wire, and CreateDeviceList writes the records' models as a devicelist
 * filter text. The WebApiTest fixture loads a small model table and swaps the host-name and DNS
 * hooks for stubs that record lookups and count queries, restoring them afterwards. TearDown
 * expects no DNS query in any test. Helpers build the exact expected filter text so whole outputs
 * can be compared. Other tests check escaping, refusal of bad names and addresses, empty lines and
 * overflow.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_coswebapi.h"

namespace {

// The models the scanner can be: two USB products and the network blocks
// of folder "zqone", and a USB product of another folder.
const char s_szWebApiTestModels[] =
    "<devicelist>"
    "<device><group>models</group><devicetype>adf</devicetype><model>ZQ-1</model>"
    "<devicefriendlyname>ZQ One</devicefriendlyname><folder>zqone</folder>"
    "<usb><vid>0x1234</vid><pid>0x10</pid><mfg>Zq</mfg><mdl>One</mdl></usb>"
    "<zqscannerservice>true</zqscannerservice></device>"
    "<device><group>models</group><devicetype>adf</devicetype><model>ZQ-1B</model>"
    "<devicefriendlyname>ZQ One B</devicefriendlyname><folder>zqone</folder>"
    "<usb><vid>0x1234</vid><pid>0x11</pid><speed>0x200</speed></usb></device>"
    "<device><group>models</group><devicetype>adf</devicetype><model>ZQ-9</model>"
    "<devicefriendlyname>ZQ Nine</devicefriendlyname><folder>zqnine</folder>"
    "<usb><vid>0x1234</vid><pid>0x99</pid></usb></device>"
    "<device><group>models</group><devicetype>adf</devicetype><model>ZQ-1</model>"
    "<devicefriendlyname>ZQ One</devicefriendlyname><folder>zqone</folder>"
    "<ether><vid>0x1234</vid><pid>0x10</pid><lockportin>7001</lockportin><lockportout>7002</lockportout>"
    "<eventportin>7003</eventportin></ether></device>"
    "<device><group>models</group><devicetype>adf</devicetype><model>ZQ-1</model>"
    "<devicefriendlyname>ZQ One</devicefriendlyname><folder>zqone</folder>"
    "<wifi><vid>0x1234</vid><pid>0x10</pid><lockportin>7001</lockportin><lockportout>7002</lockportout>"
    "<eventportin>7003</eventportin></wifi></device>"
    "</devicelist>";

// One call to the host-name hook as the stub saw it; tests compare its host name, wire and address
// against the parsed status.
struct WebApiTestLookup {
    std::string szHostName;
    // The wire the lookup was made for; it is compared with OS_USBWIRE_ETHER to decide which
    // status address was expected.
    int32_t eosusbwire;
    std::string szAddress;
};
// Filled by WebApiTestHostName and cleared by SetUp and by tests that loop over cases, so each
// case sees only its own lookups.
std::vector<WebApiTestLookup> s_vWebApiTestLookups;
// Raised by WebApiTestResolve; TearDown expects it to still be zero.
int s_lWebApiTestDnsQueries = 0;

// Answers "<host>.lan" for the addresses of 192.168.7.x only.
bool WebApiTestHostName(const char *a_szHostName, int32_t a_eosusbwire, const char *a_szAddress, char *a_szResult,
                        size_t a_sizetResult, int32_t)
{
    // Every call is recorded, answered or not, so tests can check that refused addresses are never
    // looked up.
    s_vWebApiTestLookups.push_back({a_szHostName, a_eosusbwire, a_szAddress});
    if (strncmp(a_szAddress, "192.168.7.", 10) != 0) {
        return false;
    }
    // snprintf keeps the answer within the caller's buffer; "zq-one" becomes "zq-one.lan".
    snprintf(a_szResult, a_sizetResult, "%s.lan", a_szHostName);
    return true;
}

// Nothing here may ask the DNS.
int WebApiTestResolve(const char *, char *a_szAddress, size_t a_sizetAddress)
{
    // The stub counts the query instead of failing at once, so the failure shows in TearDown for
    // the whole test.
    ++s_lWebApiTestDnsQueries;
    // The caller's buffer is zeroed, so whatever it reads back is an empty string.
    memset(a_szAddress, 0, a_sizetAddress);
    return 1;
}

// Deleter for what the tests take from COsWebApi, the arrays and the filter texts: it releases
// them through OsMemFree, tagged with this file and line.
struct WebApiTestFree {
    void operator()(void *a_pv) const { OsMemFree(a_pv, __FILE__, __LINE__, 0); }
};
using WebApiTestArray = std::unique_ptr<OsUsbFindArray, WebApiTestFree>;
using WebApiTestText = std::unique_ptr<char, WebApiTestFree>;

// Fixture shared by every test below; it owns the loaded model table and the hooks it replaced.
class WebApiTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        // The base services come up before anything here allocates; TearDown mirrors this by
        // stopping them last.
        OsTestServicesEnv::SetUp();
        // Debug logging is switched on because several tests assert on "usbpnp>>>" log lines.
        g_poslog->SetDebug(1);
        // The stubs' tallies are file-level statics, so each test starts them afresh.
        s_vWebApiTestLookups.clear();
        s_lWebApiTestDnsQueries = 0;
        // exchange installs the stub and returns the previous hook in one step; TearDown puts the
        // saved hook back.
        m_pfnHostName = g_pfnOsUsbResolveHostName.exchange(WebApiTestHostName);
        m_pfnResolve = g_pfnOsUsbResolve.exchange(WebApiTestResolve);
        m_posdevicelistModels = std::make_unique<COsDeviceList>();
        // A fatal failure in SetUp skips the test body, so no test runs against an unloaded model
        // table.
        ASSERT_EQ(OS_STS_SUCCESS, m_posdevicelistModels->Load(false, s_szWebApiTestModels));
    }
    void TearDown() override
    {
        // Checked before the hooks are restored, while the count still belongs to this test alone.
        EXPECT_EQ(0, s_lWebApiTestDnsQueries);
        g_pfnOsUsbResolve = m_pfnResolve;
        g_pfnOsUsbResolveHostName = m_pfnHostName;
        // Its memory goes back before the memory manager stops.
        m_posdevicelistModels.reset();
        OsTestServicesEnv::TearDown();
    }

    // Parses into a zeroed status with the third argument true. If parsing fails, the JSON text
    // goes into the failure message, so a bad case names itself.
    static OsWebApiStatus Parse(const std::string &a_szJson)
    {
        OsWebApiStatus oswebapistatus{};
        EXPECT_TRUE(COsWebApi::ParseSystemStatus(a_szJson.c_str(), &oswebapistatus, true)) << a_szJson;
        return oswebapistatus;
    }

    // The records and the filter text of a settings answer.
    std::string FilterOf(const std::string &a_szJson, const char *a_szAddress, WebApiTestArray *a_pArray = nullptr)
    {
        OsWebApiStatus oswebapistatus = Parse(a_szJson);
        WebApiTestArray array(
            COsWebApi::BuildOsUsbFindArray(&oswebapistatus, m_posdevicelistModels.get(), a_szAddress));
        // CreateDeviceList reads both the status and the records, so the array is moved out to the
        // caller only after this call.
        WebApiTestText text(COsWebApi::CreateDeviceList(&oswebapistatus, array.get(), m_posdevicelistModels.get()));
        if (a_pArray != nullptr) {
            *a_pArray = std::move(array);
        }
        // A null text becomes "(null)", because building a std::string from a null pointer is
        // undefined; the comparison then fails with readable output.
        return text != nullptr ? text.get() : "(null)";
    }

    // Loaded from s_szWebApiTestModels in SetUp and released in TearDown before the base services
    // stop.
    std::unique_ptr<COsDeviceList> m_posdevicelistModels;

private:
    // The hooks that were in place before SetUp; TearDown puts them back.
    PFNOSUSBRESOLVEHOSTNAME m_pfnHostName = nullptr;
    PFNOSUSBRESOLVE m_pfnResolve = nullptr;
};

// Builds a settings answer for model ZQ-1: Vid 0x1234 and Pid 0x0010 match its table entry, and
// SN42 is the serial the expected net blocks carry. Callers append at least one field after the
// comma.
std::string WebApiTestSettings(const std::string &a_szFields)
{
    return "{\"SystemStatus\":{\"Vid\":\"0x1234\",\"Pid\":\"0x0010\",\"SerialNum\":\"SN42\"," + a_szFields + "}}";
}

// Parses one settings answer carrying every key, then a status answer and a second settings answer
// into the same struct, to show which keys each kind of answer rewrites.
TEST_F(WebApiTest, ParseReadsEveryKeyOfItsSet)
{
    OsWebApiStatus st = Parse(
        "{\"SystemStatus\":{\"USB_HOST_CONNECTED\":1,\"ETH0_CARRIER_DETECTED\":\"1\",\"ETH0_IP_ADDRESS\":\"10.1.2.3\","
        "\"WIFI_IP_ADDRESS\":\"10.4.5.6\",\"ETH0_NETMASK\":\"255.255.255.0\",\"WIFI_NETMASK\":\"255.255.0.0\","
        "\"ETH0_MAC_ADDRESS\":\"00:11:22:33:44:55\",\"WIFI_MAC_ADDRESS\":\"66:77:88:99:aa:bb\","
        "\"WIFI_SIGNAL_STRENGTH\":-61,\"WIFI_LINK_QUALITY\":70,\"WIFI_BITRATE\":\"72 Mb/s\",\"WIFI_ESSID\":\"home\","
        "\"LOW_POWER_MODE\":0,\"FLATBED_CONNECTED\":99999999999,\"SW_UPDATE_STATUS\":\"idle\",\"WIFI_MODE\":\"STA\","
        "\"ETH0_IP_MODE\":\"DHCP\",\"WIFI_STA_IP_MODE\":\"DHCP\",\"UserMode\":\"SINGLE\",\"HCC_ENABLE_SSL\":\"on\","
        "\"Vid\":\"0x04B8\",\"Pid\":\"013a\",\"Mfg\":\"Zq\",\"Mdl\":\"One\",\"DisplayName\":\"Front desk\","
        "\"HostName\":\"zq-one\",\"SerialNum\":\"SN1\",\"PlatformVersion\":\"1.2.3\",\"OCPGraphicFormat\":\"png\","
        "\"OCPGraphicWidth\":\"64\",\"OCPGraphicHeight\":\"48\"}}");
    // A key is read whether it is sent as a JSON number or as quoted text, as
    // ETH0_CARRIER_DETECTED shows.
    EXPECT_EQ(1, st.USB_HOST_CONNECTED);
    EXPECT_EQ(1, st.ETH0_CARRIER_DETECTED);
    EXPECT_STREQ("10.1.2.3", st.ETH0_IP_ADDRESS);
    EXPECT_STREQ("10.4.5.6", st.WIFI_IP_ADDRESS);
    EXPECT_STREQ("255.255.255.0", st.ETH0_NETMASK);
    EXPECT_STREQ("255.255.0.0", st.WIFI_NETMASK);
    EXPECT_STREQ("00:11:22:33:44:55", st.ETH0_MAC_ADDRESS);
    EXPECT_STREQ("66:77:88:99:aa:bb", st.WIFI_MAC_ADDRESS);
    EXPECT_EQ(-61, st.WIFI_SIGNAL_STRENGTH);
    EXPECT_EQ(70, st.WIFI_LINK_QUALITY);
    EXPECT_STREQ("72 Mb/s", st.WIFI_BITRATE);
    EXPECT_STREQ("home", st.WIFI_ESSID);
    EXPECT_EQ(0, st.LOW_POWER_MODE);
    // 99999999999 does not fit in 32 bits, and the parser clamps it to INT32_MAX instead of
    // letting it wrap.
    EXPECT_EQ(INT32_MAX, st.FLATBED_CONNECTED);
    EXPECT_STREQ("idle", st.SW_UPDATE_STATUS);
    EXPECT_STREQ("STA", st.WIFI_MODE);
    EXPECT_STREQ("DHCP", st.ETH0_IP_MODE);
    EXPECT_STREQ("DHCP", st.WIFI_STA_IP_MODE);
    EXPECT_STREQ("SINGLE", st.UserMode);
    EXPECT_STREQ("on", st.HCC_ENABLE_SSL);
    // Vid and Pid are read as hex with or without the 0x prefix, so "013a" gives 0x13a.
    EXPECT_EQ(0x4b8u, st.Vid);
    EXPECT_EQ(0x13au, st.Pid);
    EXPECT_STREQ("Zq", st.Mfg);
    EXPECT_STREQ("One", st.Mdl);
    EXPECT_STREQ("Front desk", st.DisplayName);
    EXPECT_STREQ("zq-one", st.HostName);
    EXPECT_STREQ("SN1", st.SerialNum);
    EXPECT_STREQ("1.2.3", st.PlatformVersion);
    EXPECT_STREQ("png", st.OCPGraphicFormat);
    EXPECT_STREQ("64", st.OCPGraphicWidth);
    EXPECT_STREQ("48", st.OCPGraphicHeight);

    // The status answer completes the identity and leaves the rest.
    ASSERT_TRUE(COsWebApi::ParseSystemStatus("{\"Status\":{\"SerialNum\":\"SN2\",\"Vid\":\"1234\"}}", &st, false));
    // Under "Status" only identity keys change. Vid "1234" is read as hex 0x1234. Pid and Mfg,
    // absent from this answer, are cleared, while WIFI_MODE and the Ethernet address from the
    // first answer stay.
    EXPECT_STREQ("SN2", st.SerialNum);
    EXPECT_EQ(0x1234u, st.Vid);
    EXPECT_EQ(0u, st.Pid);
    EXPECT_STREQ("", st.Mfg);
    EXPECT_STREQ("STA", st.WIFI_MODE);
    EXPECT_STREQ("10.1.2.3", st.ETH0_IP_ADDRESS);

    // A second settings answer overwrites every key of its set.
    ASSERT_TRUE(COsWebApi::ParseSystemStatus("{\"SystemStatus\":{\"UserMode\":\"MULTI\"}}", &st, false));
    // SerialNum, which the status answer also writes, belongs to the settings set too, so it is
    // cleared here along with WIFI_MODE and USB_HOST_CONNECTED.
    EXPECT_STREQ("MULTI", st.UserMode);
    EXPECT_STREQ("", st.WIFI_MODE);
    EXPECT_STREQ("", st.SerialNum);
    EXPECT_EQ(0, st.USB_HOST_CONNECTED);
}

// Each case puts one JSON value into SerialNum and checks the stored text. JSON escapes are undone
// first, then percent escapes, and the result is cut to whole characters that fit the field.
TEST_F(WebApiTest, ParseDecodesEscapesThenPercentsAndCutsWholeCharacters)
{
    // 300 characters, far beyond the field, to show the cut.
    std::string szLong(300, 'x');
    struct Case {
        std::string szValue;
        std::string szSerial; // 64 bytes: 63 characters at most
    } acase[] = {
        {"\"A\\\"B\\\\C]]>D\"", "A\"B\\C]]>D"},
        {"\"%41%20B%3c%\"", "A B<%"},
        {"\"\\u0025\\u0034\\u0031\"", "A"},
        {"\"caf\\u00e9\"", "caf\xc3\xa9"},
        {"'single'", "single"},
        {"\"ab%00cd\"", "ab"},
        {"42", "42"},
        {"true", "true"},
        {"null", ""},
        {"{\"a\":1}", ""},
        {"[1,2]", ""},
        {"\"\\u0000x\"", ""},
        {"\"" + szLong + "\"", std::string(63, 'x')},
        {"\"" + std::string(62, 'y') + "\\u00e9\"", std::string(62, 'y')},
        {"\"" + std::string(61, 'y') + "%C3%A9\"", std::string(61, 'y') + "\xc3\xa9"},
        {"\"" + std::string(200, '%') + "41\"", std::string(63, '%')},
    };
    for (const Case &c : acase) {
        OsWebApiStatus st = Parse(std::string("{\"SystemStatus\":{\"SerialNum\":") + c.szValue + "}}");
        EXPECT_EQ(c.szSerial, st.SerialNum) << c.szValue;
    }
}

// Null or empty text is accepted as nothing to do, and malformed JSON is refused; in neither case
// is an existing field touched.
TEST_F(WebApiTest, ParseRefusesMalformedJsonAndIgnoresNoText)
{
    OsWebApiStatus st{};
    strcpy(st.HostName, "kept");
    EXPECT_TRUE(COsWebApi::ParseSystemStatus(nullptr, &st, true));
    EXPECT_TRUE(COsWebApi::ParseSystemStatus("", &st, true));
    EXPECT_STREQ("kept", st.HostName);
    // An unclosed object, a bare "]]>" and the unknown escape "\q" all fail, and each leaves
    // HostName as it was.
    for (const char *pszJson :
         {"{\"SystemStatus\":{\"HostName\":\"a\"", "{\"SystemStatus\":", "]]>", "{\"a\":\"\\q\"}"}) {
        EXPECT_FALSE(COsWebApi::ParseSystemStatus(pszJson, &st, false)) << pszJson;
        EXPECT_STREQ("kept", st.HostName) << pszJson;
    }
    // A refused answer is logged with its text between angle brackets.
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> Load failed...<{\"SystemStatus\":>"));
}

// One "<device>" of the filter: a model of folder "zqone" and its block,
// the lines given without their line ends.
std::string WebApiTestDevice(const std::string &a_szModel, const std::string &a_szFriendlyName,
                             const std::vector<std::string> &a_vszBlock)
{
    // Builds the writer's exact layout: tab indents, CRLF line ends, text values in CDATA, the
    // folder fixed to zqone and zqscannerservice true.
    std::string szDevice = "\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n"
                           "\t\t<model><![CDATA[" +
                           a_szModel + "]]></model>\r\n\t\t<devicefriendlyname><![CDATA[" + a_szFriendlyName +
                           "]]></devicefriendlyname>\r\n\t\t<folder><![CDATA[zqone]]></folder>\r\n"
                           "\t\t<zqscannerservice>true</zqscannerservice>\r\n";
    for (const std::string &szLine : a_vszBlock) {
        szDevice += szLine + "\r\n";
    }
    return szDevice + "\t</device>\r\n";
}

// The USB part expected for a zqone scanner: both USB products of that folder, ZQ-1 with its mfg
// and mdl and ZQ-1B with empty mfg and mdl but its speed. ZQ-9 belongs to another folder and never
// appears.
std::string WebApiTestUsbDevices()
{
    return WebApiTestDevice("ZQ-1", "ZQ One",
                            {"\t\t<usb>", "\t\t\t<vid>0x1234</vid>", "\t\t\t<pid>0x10</pid>",
                             "\t\t\t<mfg><![CDATA[Zq]]></mfg>", "\t\t\t<mdl><![CDATA[One]]></mdl>", "\t\t</usb>"}) +
           WebApiTestDevice("ZQ-1B", "ZQ One B",
                            {"\t\t<usb>", "\t\t\t<vid>0x1234</vid>", "\t\t\t<pid>0x11</pid>",
                             "\t\t\t<mfg><![CDATA[]]></mfg>", "\t\t\t<mdl><![CDATA[]]></mdl>",
                             "\t\t\t<speed><![CDATA[0x200]]></speed>", "\t\t</usb>"});
}

// Builds one network block of ZQ-1 for the given wire. Its identity lines carry the settings
// answer's Vid and Pid and serial SN42 with empty mfg and mdl, and the wire-specific lines follow
// them.
std::string WebApiTestNetDevice(const std::string &a_szWire, const std::vector<std::string> &a_vszLines)
{
    std::vector<std::string> vszBlock = {"\t\t<" + a_szWire + ">"};
    // Only the static block carries this comment line, placed before vid.
    if (a_szWire == "staticip") {
        vszBlock.push_back("\t\t\t<comment>refreshed the ip</comment>");
    }
    vszBlock.insert(vszBlock.end(),
                    {"\t\t\t<vid>0x1234</vid>", "\t\t\t<pid>0x10</pid>", "\t\t\t<mfg><![CDATA[]]></mfg>",
                     "\t\t\t<mdl><![CDATA[]]></mdl>", "\t\t\t<serialnumber><![CDATA[SN42]]></serialnumber>"});
    vszBlock.insert(vszBlock.end(), a_vszLines.begin(), a_vszLines.end());
    vszBlock.push_back("\t\t</" + a_szWire + ">");
    return WebApiTestDevice("ZQ-1", "ZQ One", vszBlock);
}

// Builds the static block: ipdns and ipv4 are both the scanner's address, the ports are those of
// the table's network entries, and the tls text is the one given.
std::string WebApiTestStaticDevice(const std::string &a_szAddress, const std::string &a_szTls)
{
    return WebApiTestNetDevice("staticip",
                               {"\t\t\t<hostname><![CDATA[zq-one]]></hostname>",
                                "\t\t\t<ipdns><![CDATA[" + a_szAddress + "]]></ipdns>",
                                "\t\t\t<ipv4><![CDATA[" + a_szAddress + "]]></ipv4>",
                                "\t\t\t<lockportin>7001</lockportin>", "\t\t\t<lockportout>7002</lockportout>",
                                "\t\t\t<eventportin>7003</eventportin>", "\t\t\t<tls>" + a_szTls + "</tls>"});
}

// The status reader end to end: settings answers into device records and
// the filter text made of them, compared whole.
TEST_F(WebApiTest, SettingsGiveRecordsAndFilter)
{
    // Every expected mDNS line carries this name, built from the host name zq-one.
    const char *pszMdns = "\t\t\t<mdnsname><![CDATA[zq-one._scanner._tcp.local]]></mdnsname>";
    struct Case {
        const char *szName;
        std::string szJson;
        const char *szAddress;
        std::vector<int32_t> aeosusbwire;
        std::string szFilter;
    } acase[] = {
        {"usb only without a host name",
         WebApiTestSettings("\"ETH0_IP_ADDRESS\":\"192.168.7.20\""),
         "",
         {OS_USBWIRE_USB},
         "<devicelist>\r\n" + WebApiTestUsbDevices() + "</devicelist>"},
        {"ether and wifi, static follows ether",
         WebApiTestSettings(
             "\"HostName\":\"zq-one\",\"ETH0_IP_ADDRESS\":\"192.168.7.20\",\"WIFI_IP_ADDRESS\":\"10.9.9.9\","
             "\"ETH0_IP_MODE\":\"dhcp\",\"WIFI_MODE\":\"STA\",\"WIFI_ESSID\":\"home\",\"HCC_ENABLE_SSL\":\"ON\""),
         "192.168.7.20",
         {OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBWIRE_STATICIP},
         "<devicelist>\r\n" + WebApiTestUsbDevices() +
             WebApiTestNetDevice("ether", {"\t\t\t<ipdns><![CDATA[zq-one.lan]]></ipdns>", pszMdns,
                                           "\t\t\t<tls>on</tls>", "\t\t\t<mdnsneeded>false</mdnsneeded>"}) +
             WebApiTestNetDevice("wifi", {pszMdns, "\t\t\t<tls>on</tls>", "\t\t\t<mdnsneeded>true</mdnsneeded>"}) +
             WebApiTestStaticDevice("192.168.7.20", "on") + "</devicelist>"},
        {"wifi access point",
         WebApiTestSettings("\"HostName\":\"zq-one\",\"WIFI_IP_ADDRESS\":\"10.0.0.1\",\"WIFI_MODE\":\"AP\","
                            "\"HCC_ENABLE_SSL\":\"no\""),
         "",
         {OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBWIRE_STATICIP},
         "<devicelist>\r\n" + WebApiTestUsbDevices() +
             WebApiTestNetDevice("ether", {pszMdns, "\t\t\t<tls>off</tls>", "\t\t\t<mdnsneeded>true</mdnsneeded>"}) +
             WebApiTestNetDevice("wifi", {"\t\t\t<ssidadhoc>true</ssidadhoc>", "\t\t\t<tls>off</tls>",
                                          "\t\t\t<mdnsneeded>false</mdnsneeded>"}) +
             WebApiTestStaticDevice("10.0.0.1", "off") + "</devicelist>"},
        {"status answer",
         "{\"Status\":{\"Vid\":\"0x1234\",\"Pid\":\"0x10\",\"SerialNum\":\"SN42\",\"HostName\":\"zq-one\"}}",
         "",
         {OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI},
         "<devicelist>\r\n" + WebApiTestUsbDevices() +
             WebApiTestNetDevice("ether", {pszMdns, "\t\t\t<tls>off</tls>", "\t\t\t<mdnsneeded>true</mdnsneeded>"}) +
             WebApiTestNetDevice("wifi", {pszMdns, "\t\t\t<tls>off</tls>", "\t\t\t<mdnsneeded>false</mdnsneeded>"}) +
             "</devicelist>"},
        {"unknown model",
         "{\"SystemStatus\":{\"Vid\":\"0x1234\",\"Pid\":\"0x77\",\"HostName\":\"zq-one\"}}",
         "",
         {OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI},
         "<devicelist>\r\n</devicelist>"},
    };
    for (const Case &c : acase) {
        WebApiTestArray array;
        std::string szFilter = FilterOf(c.szJson, c.szAddress, &array);
        ASSERT_NE(nullptr, array) << c.szName;
        std::vector<int32_t> aeosusbwire;
        // Slots are indexed by wire, so a filled slot must sit at the index of its own wire and be
        // marked present.
        for (int l = 0; l < OS_WEBAPI_WIRES; ++l) {
            const OsUsbFind &osusbfind = array->aosusbfind[l];
            if (osusbfind.eosusbwire != 0) {
                EXPECT_EQ(l, osusbfind.eosusbwire) << c.szName;
                EXPECT_EQ(1, osusbfind.blPresent) << c.szName;
                aeosusbwire.push_back(osusbfind.eosusbwire);
            }
        }
        // The wires are collected in slot order, which is the order each case lists them in.
        EXPECT_EQ(c.aeosusbwire, aeosusbwire) << c.szName;
        EXPECT_EQ(c.szFilter, szFilter) << c.szName;
    }
    // With neither a status nor records, the writer still gives an empty, well-formed list rather
    // than null.
    WebApiTestText text(COsWebApi::CreateDeviceList(nullptr, nullptr, m_posdevicelistModels.get()));
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("<devicelist>\r\n</devicelist>", text.get());
}

// Each case varies the Ethernet and Wi-Fi modes or addresses and checks the mDNS need, the
// resolved name, the fields every net record shares, the lookups made and which record the static
// one copies.
TEST_F(WebApiTest, RecordsFollowTheScannerModes)
{
    struct Case {
        std::string szFields;
        int32_t lEtherMdnsNeeded;
        int32_t lWifiMdnsNeeded;
        const char *szEtherIpdns;
        int32_t eosusbwireStatic; // the record the static one copies, 0 for none
    } acase[] = {
        {"", 2, 1, "", 0},
        {"\"ETH0_IP_MODE\":\"static\",\"WIFI_MODE\":\"off\"", 1, 1, "", 0},
        {"\"ETH0_IP_MODE\":\"Off\",\"WIFI_MODE\":\"ap\"", 1, 1, "", 0},
        {"\"ETH0_IP_MODE\":\"DHCP\",\"WIFI_MODE\":\"APSTA\"", 2, 2, "", 0},
        {"\"WIFI_ESSID\":\"home\",\"WIFI_IP_ADDRESS\":\"192.168.0.1\"", 2, 1, "", OS_USBWIRE_WIFI},
        {"\"WIFI_ESSID\":\"home\",\"WIFI_IP_ADDRESS\":\"10.2.2.2\"", 2, 2, "", OS_USBWIRE_WIFI},
        {"\"ETH0_IP_MODE\":\"DHCP\",\"ETH0_IP_ADDRESS\":\"192.168.7.5\",\"WIFI_IP_ADDRESS\":\"192.168.7.6\"", 1, 1,
         "zq-one.lan", OS_USBWIRE_ETHER},
    };
    // The scanner address is fixed at 192.168.7.99. With no modes given, Ethernet gets 2 and Wi-Fi
    // 1; static or off Ethernet and off or AP Wi-Fi give 1; DHCP and APSTA give 2. Only the last
    // case has addresses the stub answers, so only there does Ethernet carry zq-one.lan.
    for (const Case &c : acase) {
        // Cleared for each case so the count check below sees only this case's lookups.
        s_vWebApiTestLookups.clear();
        // HostName zq-one always comes first, and the extra fields are joined with a comma only
        // when there are any.
        std::string szJson =
            WebApiTestSettings("\"HostName\":\"zq-one\"" + (c.szFields.empty() ? "" : "," + c.szFields));
        OsWebApiStatus st = Parse(szJson);
        WebApiTestArray array(COsWebApi::BuildOsUsbFindArray(&st, m_posdevicelistModels.get(), "192.168.7.99"));
        ASSERT_NE(nullptr, array);
        const OsUsbFind &ether = array->aosusbfind[OS_USBWIRE_ETHER];
        const OsUsbFind &wifi = array->aosusbfind[OS_USBWIRE_WIFI];
        const OsUsbFind &staticip = array->aosusbfind[OS_USBWIRE_STATICIP];
        EXPECT_EQ(c.lEtherMdnsNeeded, ether.lMdnsNeeded) << szJson;
        EXPECT_EQ(c.lWifiMdnsNeeded, wifi.lMdnsNeeded) << szJson;
        EXPECT_STREQ(c.szEtherIpdns, ether.szIpdns) << szJson;
        // Ethernet and Wi-Fi share the host name, the mDNS name, both serial numbers and the
        // folder, whatever the modes.
        for (const OsUsbFind *posusbfind : {&ether, &wifi}) {
            EXPECT_STREQ("zq-one._scanner._tcp.local", posusbfind->szMdnsName);
            EXPECT_STREQ("zq-one", posusbfind->szHostName);
            EXPECT_STREQ("SN42", posusbfind->szSerialNumber);
            EXPECT_STREQ("SN42", posusbfind->szNetSerialNumber);
            EXPECT_STREQ("zqone", posusbfind->szFolder);
        }
        // Each address is looked up on its own wire's adapters, and only there.
        for (const WebApiTestLookup &lookup : s_vWebApiTestLookups) {
            EXPECT_EQ("zq-one", lookup.szHostName);
            EXPECT_EQ(lookup.eosusbwire == OS_USBWIRE_ETHER ? st.ETH0_IP_ADDRESS : st.WIFI_IP_ADDRESS, lookup.szAddress)
                << szJson;
        }
        // One lookup per non-empty address: none when there are no addresses, two when both are
        // set.
        EXPECT_EQ((st.ETH0_IP_ADDRESS[0] != '\0' ? 1u : 0u) + (st.WIFI_IP_ADDRESS[0] != '\0' ? 1u : 0u),
                  s_vWebApiTestLookups.size())
            << szJson;
        // Cases without a static record stop here.
        if (c.eosusbwireStatic == 0) {
            EXPECT_EQ(0, staticip.eosusbwire) << szJson;
            continue;
        }
        EXPECT_EQ(OS_USBWIRE_STATICIP, staticip.eosusbwire) << szJson;
        // The static record takes the mDNS need of the record it copies, yet its ipdns is the
        // scanner address, not that record's own address.
        EXPECT_EQ(array->aosusbfind[c.eosusbwireStatic].lMdnsNeeded, staticip.lMdnsNeeded) << szJson;
        EXPECT_STREQ("192.168.7.99", staticip.szIpdns) << szJson;
        EXPECT_STREQ("zq-one", staticip.szHostName) << szJson;
    }
}

// Scanner values reach the filter only escaped, and read back as sent.
TEST_F(WebApiTest, FilterEscapesScannerValues)
{
    // The serial decodes to A"B\C]]]><x>&. The %5d gives "]", which forms a "]]>" that would close
    // a CDATA section, and markup and an ampersand follow.
    std::string szFilter = FilterOf("{\"SystemStatus\":{\"Vid\":\"0x1234\",\"Pid\":\"0x10\",\"HostName\":\"zq-one\","
                                    "\"SerialNum\":\"A\\\"B\\\\C%5d]]><x>&\"}}",
                                    "");
    // Inside the CDATA, ">", "<" and "&" appear as entities, so the section cannot close early and
    // "<x>" never appears raw.
    EXPECT_NE(std::string::npos, szFilter.find("<serialnumber><![CDATA[A\"B\\C]]]&gt;&lt;x&gt;&amp;]]></serialnumber>"))
        << szFilter;
    EXPECT_EQ(std::string::npos, szFilter.find("<x>"));
    // Loading the filter back must succeed and restore the raw serial.
    COsDeviceList osdevicelist;
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelist.Load(false, szFilter.c_str()));
    int lNetRecords = 0;
    const OsUsbFind *posusbfind = osdevicelist.GetFirst("WebApiTest", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(&osdevicelist);
    for (; posusbfind != nullptr; posusbfind = osdevicelist.GetNext(posusbfind)) {
        if (posusbfind->eosusbwire != OS_USBWIRE_USB) {
            ++lNetRecords;
            EXPECT_STREQ("A\"B\\C]]]><x>&", posusbfind->szSerialNumber);
        }
    }
    // Two records, Ethernet and Wi-Fi; with no scanner address there is no static record.
    EXPECT_EQ(2, lNetRecords);
}

// Unsafe host names and non-canonical addresses are refused with a log line and never looked up,
// and a bad scanner address gives no array at all.
TEST_F(WebApiTest, RefusesBadAddressesAndHostNames)
{
    struct Case {
        std::string szFields;
        const char *szAddress;
        const char *szLogLine;
        std::vector<int32_t> aeosusbwire; // empty: no records at all
    } acase[] = {
        {"\"HostName\":\"zq one\"", "", "usbpnp>>> refusing the host name...<zq one>", {OS_USBWIRE_USB}},
        {"\"HostName\":\"zq]]><x>\"", "", "usbpnp>>> refusing the host name...<zq]]><x>>", {OS_USBWIRE_USB}},
        {"\"HostName\":\"zq_one\"", "", "usbpnp>>> refusing the host name...<zq_one>", {OS_USBWIRE_USB}},
        {"\"HostName\":\"" + std::string(236, 'h') + "\"",
         "",
         "usbpnp>>> refusing the host name...<hhh",
         {OS_USBWIRE_USB}},
        {"\"HostName\":\"zq-one\",\"ETH0_IP_ADDRESS\":\"192.168.7.20]]><x>\"",
         "",
         "usbpnp>>> refusing the address...<192.168.7.20]]><x>>",
         {OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI}},
        {"\"HostName\":\"zq-one\",\"ETH0_IP_ADDRESS\":\"192.168.007.020\"",
         "",
         "usbpnp>>> refusing the address...<192.168.007.020>",
         {OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI}},
        {"\"HostName\":\"zq-one\",\"WIFI_IP_ADDRESS\":\"10.0.0\"",
         "",
         "usbpnp>>> refusing the address...<10.0.0>",
         {OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI}},
        {"\"HostName\":\"zq-one\"", "10.0.0.1<x>", "usbpnp>>> refusing the scanner address...<10.0.0.1<x>>", {}},
    };
    // A host name with a space, markup, an underscore or 236 characters leaves only the USB
    // record. A malformed Ethernet or Wi-Fi address, such as one with leading zeros or three
    // parts, keeps all three records but is not looked up. A bad scanner address returns null.
    for (const Case &c : acase) {
        s_vWebApiTestLookups.clear();
        std::string szJson = WebApiTestSettings(c.szFields);
        OsWebApiStatus st = Parse(szJson);
        WebApiTestArray array(COsWebApi::BuildOsUsbFindArray(&st, m_posdevicelistModels.get(), c.szAddress));
        // Each refusal logs the value between angle brackets; the long host name is matched by its
        // first characters only.
        EXPECT_TRUE(OsTestLogContains(c.szLogLine)) << szJson;
        EXPECT_TRUE(s_vWebApiTestLookups.empty()) << szJson;
        std::vector<int32_t> aeosusbwire;
        // The array != nullptr test turns the null case into an empty list instead of a
        // dereference.
        for (int l = 0; array != nullptr && l < OS_WEBAPI_WIRES; ++l) {
            if (array->aosusbfind[l].eosusbwire != 0) {
                aeosusbwire.push_back(array->aosusbfind[l].eosusbwire);
            }
        }
        EXPECT_EQ(c.aeosusbwire, aeosusbwire) << szJson;
    }
    // A static record handed in is written only with a canonical address.
    OsWebApiStatus st = Parse(WebApiTestSettings("\"HostName\":\"zq-one\",\"ETH0_IP_ADDRESS\":\"10.1.1.1]]><x>\""));
    WebApiTestArray array(COsWebApi::BuildOsUsbFindArray(&st, m_posdevicelistModels.get(), "10.1.1.1"));
    ASSERT_NE(nullptr, array);
    // The static slot is filled by hand from the Ethernet record, so the writer itself, not
    // BuildOsUsbFindArray, has to reject it.
    array->aosusbfind[OS_USBWIRE_STATICIP] = array->aosusbfind[OS_USBWIRE_ETHER];
    array->aosusbfind[OS_USBWIRE_STATICIP].eosusbwire = OS_USBWIRE_STATICIP;
    WebApiTestText text(COsWebApi::CreateDeviceList(&st, array.get(), m_posdevicelistModels.get()));
    ASSERT_NE(nullptr, text);
    // Neither a static block nor the raw markup from the refused address reaches the text.
    EXPECT_EQ(nullptr, strstr(text.get(), "<staticip>"));
    EXPECT_EQ(nullptr, strstr(text.get(), "<x>"));
}

// The lines the writer leaves for empty values, as one table: each is in
// the writer's own block for the record, and none is left in the filter.
TEST_F(WebApiTest, EmptyValuesLeaveNoEmptyLines)
{
    // Builds one element line with no value, laid out as the writer lays out its lines: three
    // tabs, an optional empty CDATA and CRLF.
    auto line = [](const char *a_szElement, bool a_blCdata) {
        return std::string("\t\t\t<") + a_szElement + ">" + (a_blCdata ? "<![CDATA[]]>" : "") + "</" + a_szElement +
               ">\r\n";
    };
    struct Case {
        int32_t eosusbwire;
        const char *szWifiMode;
        std::string szLine;
        bool blWriter; // the writer itself writes it; else it comes of an emptied value
    } acase[] = {
        {OS_USBWIRE_USB, "", line("serialnumber", true), true},
        {OS_USBWIRE_USB, "", line("devicefilename", true), true},
        {OS_USBWIRE_USB, "", "\t\t\t<speed><![CDATA[0x0]]></speed>\r\n", true},
        {OS_USBWIRE_ETHER, "", line("serialnumber", true), true},
        {OS_USBWIRE_ETHER, "", line("nicfriendlyname", true), true},
        {OS_USBWIRE_ETHER, "", line("nicguid", false), true},
        {OS_USBWIRE_ETHER, "", line("ipdns", true), true},
        {OS_USBWIRE_ETHER, "", line("ipv4", true), true},
        {OS_USBWIRE_ETHER, "", line("adapterindex", false), false},
        {OS_USBWIRE_ETHER, "", line("lockportin", false), true},
        {OS_USBWIRE_ETHER, "", line("lockportout", false), true},
        {OS_USBWIRE_ETHER, "", line("eventportin", false), true},
        {OS_USBWIRE_WIFI, "STA", line("ssidname", true), true},
        {OS_USBWIRE_WIFI, "STA", line("ssidnamehex", true), true},
        {OS_USBWIRE_WIFI, "STA", line("ssidname", false), false},
        {OS_USBWIRE_WIFI, "STA", line("ssidnamehex", false), false},
        {OS_USBWIRE_WIFI, "STA", line("ssidadhoc", false), true},
        {OS_USBWIRE_WIFI, "STA", line("nicfriendlyname", false), false},
        {OS_USBWIRE_WIFI, "STA", line("ipv4", false), false},
        {OS_USBWIRE_WIFI, "AP", line("ssidname", true), true},
        {OS_USBWIRE_WIFI, "AP", line("mdnsname", false), false},
        {OS_USBWIRE_WIFI, "AP", line("adapterindex", false), false},
        {OS_USBWIRE_STATICIP, "", line("serialnumber", true), true},
        {OS_USBWIRE_STATICIP, "", line("lockportin", false), true},
    };
    for (const Case &c : acase) {
        OsWebApiStatus st{};
        strcpy(st.WIFI_MODE, c.szWifiMode);
        strcpy(st.ETH0_IP_ADDRESS, "10.1.1.1");
        auto array = std::make_unique<OsUsbFindArray>();
        // Slots are indexed by wire, so the case's wire picks the slot it fills.
        OsUsbFind &osusbfind = array->aosusbfind[c.eosusbwire];
        osusbfind.eosusbwire = static_cast<EOSUSBWIRE>(c.eosusbwire);
        osusbfind.blPresent = 1;
        strcpy(osusbfind.szGroup, "models");
        strcpy(osusbfind.szFolder, "zqone");
        // Without the writer's empty value the line can only come of the
        // filter's own emptying.
        const char *pszValue = c.blWriter ? "" : "v";
        strcpy(osusbfind.szNicFriendlyName, pszValue);
        strcpy(osusbfind.szIpv4, c.blWriter ? "" : "10.2.2.2");
        strcpy(osusbfind.osusbssid.szSsid, pszValue);
        strcpy(osusbfind.osusbssid.szHex, c.blWriter ? "" : "76");
        strcpy(osusbfind.szMdnsName, "zq-one._scanner._tcp.local");
        // Only the static record gets an ipdns, the status's Ethernet address; the others leave it
        // empty.
        strcpy(osusbfind.szIpdns, c.eosusbwire == OS_USBWIRE_STATICIP ? "10.1.1.1" : "");
        // A nonzero adapter index, so an empty adapterindex line cannot come from the writer.
        osusbfind.lAdapterIndex = 3;
        // The USB part writes the models of the record's folder.
        COsDeviceList osdevicelist;
        ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
        char szBlock[4096];
        ASSERT_NE(nullptr, COsDeviceList::CreateDeviceList(nullptr, false, &osusbfind, szBlock, sizeof(szBlock),
                                                           nullptr, false, false, nullptr, true, false));
        // First check of each case: the writer's own block contains the empty line exactly when
        // blWriter says so.
        EXPECT_EQ(c.blWriter, strstr(szBlock, c.szLine.c_str()) != nullptr) << c.szLine << szBlock;
        WebApiTestText text(COsWebApi::CreateDeviceList(&st, array.get(), &osdevicelist));
        ASSERT_NE(nullptr, text);
        std::string szFilter = text.get();
        // A device must be written, so a missing line does not just mean an empty list.
        EXPECT_NE(std::string::npos, szFilter.find("\t<device>\r\n")) << c.szLine;
        // Whatever the writer produced, the filter keeps none of the empty lines.
        EXPECT_EQ(std::string::npos, szFilter.find(c.szLine)) << c.szLine << szFilter;
    }
}

// A filter that does not fit is no filter: never a cut list.
TEST_F(WebApiTest, ListTooLongGivesNothing)
{
    // One USB product is added per iteration, each with its own Pid, all in folder zqone and with
    // a maximal Mfg so that every block is large.
    COsDeviceList osdevicelist;
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.blPresent = 1;
    strcpy(osusbfind.szGroup, "models");
    strcpy(osusbfind.szFolder, "zqone");
    // Fills all but the last byte; the zeroed struct keeps the terminator.
    memset(osusbfind.szMfg, 'm', sizeof(osusbfind.szMfg) - 1);
    auto array = std::make_unique<OsUsbFindArray>();
    // The array gets its copy before the loop changes the Pid, so its record keeps Pid 0.
    array->aosusbfind[OS_USBWIRE_USB] = osusbfind;
    OsWebApiStatus st{};
    // About 620 bytes a product: 200 fit, 220 do not.
    for (int l = 0; l < 220; ++l) {
        osusbfind.lPid = l;
        ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
        // At 200 products the list still fits and is complete: it ends with the 13 characters of
        // "</devicelist>".
        if (l == 199) {
            WebApiTestText text(COsWebApi::CreateDeviceList(&st, array.get(), &osdevicelist));
            ASSERT_NE(nullptr, text);
            std::string szFilter = text.get();
            EXPECT_EQ("</devicelist>", szFilter.substr(szFilter.size() - 13));
        }
    }
    // At 220 products the writer returns null rather than a cut list, and logs why.
    WebApiTestText text(COsWebApi::CreateDeviceList(&st, array.get(), &osdevicelist));
    EXPECT_EQ(nullptr, text);
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> COsWebApi::CreateDeviceList: the list does not fit..."));
}

} // namespace
