/*
 * Tests the network side of the USB session layer: reading port text, Ping in clear text or TLS,
 * the throttled "scanner not found" log line, host-name lookup through search domains and suitable
 * adapters, the static-IP device-list text, and static-IP model discovery. The fixture starts the
 * shared environment, sets the pause after TLS, and swaps DNS for a map-backed seam that each test
 * fills. Host-name tests run inside a network namespace of their own, with a veth pair, a fake
 * sysfs and a listener on port 5000. TearDown removes every seam it or a test installed and resets
 * static state, so no test sees another's clock, sysfs root or log throttle.
 */
#include "usb/session/os_cosusbnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "dnsquery.h"
#include "netif.h"
#include "os_coscfg.h"
#include "os_cosresource.h"
#include "os_cossocket.h"
#include "os_costime.h"
#include "os_testenv.h"
#include "os_testscannerpeer.h"
#include "os_testhttp.h"
#include "os_testtls.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"

namespace {

// Answers for the DNS seam. SetUp clears it, so any name a test does not add here fails to
// resolve.
std::map<std::string, std::string> s_mapUsbNetDns;

// Copies the mapped address into the caller's buffer, cut to its size by snprintf, and returns 0.
// A name with no entry returns EAI_NONAME, the code a real lookup gives for an unknown host.
int UsbNetTestQuery(const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    auto it = s_mapUsbNetDns.find(a_szName);
    if (it == s_mapUsbNetDns.end()) {
        return EAI_NONAME;
    }
    snprintf(a_szAddress, a_sizetAddress, "%s", it->second.c_str());
    return 0;
}

// Seconds served once a test installs UsbNetTestNow with OsTimeSetSecondsSource. The throttle test
// adds each case's step to it, so its value is the start plus the steps so far.
std::atomic<int64_t> s_tUsbNetNow{1000000};

int64_t UsbNetTestNow()
{
    return s_tUsbNetNow.load();
}

// A TCP listener on every address of the namespace's port 5000, whose
// queue takes the connections without their being accepted.
class UsbNetListener {
public:
    UsbNetListener()
    {
        m_hSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int lOn = 1;
        setsockopt(m_hSocket, SOL_SOCKET, SO_REUSEADDR, &lOn, sizeof(lOn));
        sockaddr_in sockaddrin{};
        sockaddrin.sin_family = AF_INET;
        sockaddrin.sin_port = htons(5000);
        m_blListening = bind(m_hSocket, reinterpret_cast<sockaddr *>(&sockaddrin), sizeof(sockaddrin)) == 0 &&
                        listen(m_hSocket, 128) == 0;
    }
    // Closes the socket even when socket() failed and the handle is still -1.
    ~UsbNetListener() { close(m_hSocket); }
    UsbNetListener(const UsbNetListener &) = delete;
    UsbNetListener &operator=(const UsbNetListener &) = delete;
    bool Listening() const { return m_blListening; }

private:
    int m_hSocket = -1;
    bool m_blListening = false;
};

class UsbNetTest : public OsTestStartedEnv {
protected:
    // The base SetUp runs first, and ASSERT_NO_FATAL_FAILURE stops here if it failed. The map is
    // cleared before the seam goes in, so no answers from an earlier test remain.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        SetCfg(OS_CFGTAG_FORCEDELAYAFTERTLS, "10");
        s_mapUsbNetDns.clear();
        OsPlatDnsSetSeam(UsbNetTestQuery, true);
    }
    // Takes out the DNS seam, the clock and the sysfs root, then resets static state such as the
    // log throttle, before the base TearDown.
    void TearDown() override
    {
        OsPlatDnsSetSeam(nullptr, true);
        OsTimeSetSecondsSource(nullptr);
        OsPlatNetifSetSysfsRoot(nullptr);
        OsUsbTerminateStatic();
        OsTestStartedEnv::TearDown();
    }

    // A sysfs of the test's own for the adapters: each name's type, Wi-Fi
    // where marked.
    std::string FakeSysfs(const std::string &a_szName, const std::map<std::string, bool> &a_mapWifi)
    {
        // Gives lo type 772 and each listed adapter type 1. A Wi-Fi adapter differs only by
        // DEVTYPE=wlan in its uevent; for example zvn1 marked true gets "DEVTYPE=wlan" while zvn0
        // gets "INTERFACE=zvn0".
        std::string szRoot = PathOf(a_szName);
        std::filesystem::create_directories(szRoot + "/lo");
        OsTestWriteFile(szRoot + "/lo/type", "772\n");
        for (const auto &[szIf, blWifi] : a_mapWifi) {
            std::filesystem::create_directories(szRoot + "/" + szIf);
            OsTestWriteFile(szRoot + "/" + szIf + "/type", "1\n");
            OsTestWriteFile(szRoot + "/" + szIf + "/uevent", blWifi ? "DEVTYPE=wlan\n" : "INTERFACE=" + szIf + "\n");
        }
        return szRoot;
    }

    // A driver folder whose device library carries the configuration.
    void DriverFolder(const std::string &a_szFolder, const std::string &a_szConfig)
    {
        // Copies the resource module to sys/<folder>/lib/device.so, writes the configuration into
        // it as the DEVICECONFIG RCDATA resource, and points the system directory at sys. It uses
        // ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        std::string szLib = PathOf("sys/" + a_szFolder + "/lib");
        std::filesystem::create_directories(szLib);
        std::filesystem::copy_file(ZVS_RESMOD, szLib + "/device.so");
        COsResource osresource;
        ASSERT_EQ(OS_STS_SUCCESS, osresource.ReadWrite((szLib + "/device.so").c_str(), "DEVICECONFIG",
                                                       OS_RESOURCE_TYPE_RCDATA, a_szConfig.size(),
                                                       const_cast<char *>(a_szConfig.c_str()), 0, nullptr));
        SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, PathOf("sys"));
    }
};

// A record the device-list writer writes.
OsUsbFind UsbNetTestEntry()
{
    // Present, in group "models" and folder "m1", matching the folder the DriverFolder
    // configurations describe.
    OsUsbFind osusbfind{};
    osusbfind.blPresent = 1;
    OsUsbFieldSet(osusbfind.szGroup, "models");
    OsUsbFieldSet(osusbfind.szFolder, "m1");
    return osusbfind;
}

// A port nothing listens on.
uint16_t UsbNetClosedPort()
{
    // The server is destroyed on return, so the port it held is left with no listener.
    OsTestHttpServer server({});
    return server.Port();
}

} // namespace

// Only plain decimal text from 1 to 65535 gives a number. Zero, out-of-range values, a sign, a
// leading space, trailing letters, an overflowing value, empty text and null all give 0.
TEST_F(UsbNetTest, PortTextsReadAsNumbersOfOneTo65535)
{
    const struct {
        const char *szPort;
        uint32_t u32Port;
    } acase[] = {{"1", 1},  {"9100", 9100}, {"65535", 65535}, {"65536", 0}, {"0", 0},         {"", 0},
                 {"-1", 0}, {"+5", 0},      {" 5", 0},        {"12a", 0},   {"99999999999", 0}, {nullptr, 0}};
    for (const auto &c : acase) {
        EXPECT_EQ(OsUsbPortNumber(c.szPort), c.u32Port) << (c.szPort != nullptr ? c.szPort : "(null)");
    }
}

TEST_F(UsbNetTest, PingConnectsInClearTextOrWithTlsAndTellsWhich)
{
    s_mapUsbNetDns["localhost"] = "127.0.0.1";
    // Two replies because this server is pinged twice: once asking only for the address, once for
    // the TLS flag.
    OsTestHttpServer serverPlain({OsTestHttpReply("200 OK", ""), OsTestHttpReply("200 OK", "")});
    char szAddress[64] = "x";
    // With TRY against a plain server the ping still succeeds and writes the resolved address,
    // replacing the "x" placeholder.
    EXPECT_TRUE(COsUsb::Ping("localhost", serverPlain.Port(), 0, 1, 2000, nullptr, szAddress, sizeof(szAddress),
                             false, OS_SOCKETTLS_TRY));
    EXPECT_STREQ(szAddress, "127.0.0.1");
    int32_t lTls = -1;
    // lTls reports 1 for clear text here and 2 below for a TLS connection.
    EXPECT_TRUE(COsUsb::Ping("localhost", serverPlain.Port(), 0, 1, 2000, &lTls, nullptr, 0, false,
                             OS_SOCKETTLS_NONE));
    EXPECT_EQ(lTls, 1);

    OsTestCert ostestcert;
    OsTestMakeServerCert(nullptr, &ostestcert);
    OsTestHttpServer serverTls({OsTestHttpReply("200 OK", "")}, &ostestcert);
    lTls = -1;
    EXPECT_TRUE(COsUsb::Ping("localhost", serverTls.Port(), 0, 1, 5000, &lTls, nullptr, 0, false, OS_SOCKETTLS_TRY));
    EXPECT_EQ(lTls, 2);

    // A scanner without TLS costs a refused handshake and the configured pause.
    OsTestTlsServerConfig ostesttlsserverconfig;
    ostesttlsserverconfig.mode = OsTestTlsServerMode::Plain;
    OsTestTlsServer ostesttlsserver(ostesttlsserverconfig);
    lTls = -1;
    EXPECT_TRUE(COsUsb::Ping("localhost", ostesttlsserver.Port(), 0, 1, 5000, &lTls, szAddress, sizeof(szAddress),
                             false, OS_SOCKETTLS_TRY));
    EXPECT_EQ(lTls, 1);
    EXPECT_STREQ(szAddress, "127.0.0.1");
    EXPECT_TRUE(OsTestLogContains("sock>>> TLS failed, going on in clear text...<localhost>"));
}

TEST_F(UsbNetTest, PingFailsWithoutAnAnswerAndSucceedsWithoutTrying)
{
    // A closed port, so any case that really connects is refused.
    uint16_t u16Closed = UsbNetClosedPort();
    const struct {
        const char *szWhat;
        const char *szHost;
        int32_t lAttempts;
        int32_t lTimeout;
        bool blResult;
        const char *szLine;
    } acase[] = {
        {"no attempts", "nowhere.test", 0, 1000, true, nullptr},
        {"no time", "nowhere.test", 1, 0, true, nullptr},
        {"unknown name", "nowhere.test", 1, 1000, false, "QueryA failed...<nowhere.test>"},
        {"refused", "127.0.0.1", 2, 1000, false, nullptr},
    };
    for (const auto &c : acase) {
        char szAddress[64] = "x";
        int32_t lTls = -1;
        // lTls is passed only to the failing cases, which must set it to 0.
        EXPECT_EQ(COsUsb::Ping(c.szHost, u16Closed, 0, c.lAttempts, c.lTimeout, c.blResult ? nullptr : &lTls,
                               szAddress, sizeof(szAddress), false, OS_SOCKETTLS_NONE),
                  c.blResult)
            << c.szWhat;
        // The address buffer is emptied in every case, including the ones that succeed without
        // trying.
        EXPECT_STREQ(szAddress, "") << c.szWhat;
        if (!c.blResult) {
            EXPECT_EQ(lTls, 0) << c.szWhat;
        }
        if (c.szLine != nullptr) {
            EXPECT_TRUE(OsTestLogContains(c.szLine)) << c.szWhat;
        }
    }
}

TEST_F(UsbNetTest, ScannerNotFoundIsLoggedOncePerThrottleUnlessTheClockWentBack)
{
    // Throttle of 300 s on the fake clock.
    SetCfg(OS_CFGTAG_FORCESTATICIPLOGTHROTTLE, "300");
    OsTimeSetSecondsSource(UsbNetTestNow);
    uint16_t u16Closed = UsbNetClosedPort();
    std::string szLine = "usbpnp>>> COsUsb::Ping: Scanner not found...<127.0.0.1> <" + std::to_string(u16Closed) +
                         "> <127.0.0.1>";
    const struct {
        const char *szWhat;
        int64_t tStep;
        bool blTerminate;
        size_t sizetLines;
    } acase[] = {
        {"first", 0, false, 1},         {"within the throttle", 299, false, 1}, {"after it", 1, false, 2},
        {"clock back", -1, false, 3},   {"at once again", 0, false, 3},        {"static reset", 0, true, 4},
    };
    for (const auto &c : acase) {
        s_tUsbNetNow += c.tStep;
        if (c.blTerminate) {
            OsUsbTerminateStatic();
        }
        EXPECT_FALSE(COsUsb::Ping("127.0.0.1", u16Closed, 0, 1, 1000, nullptr, nullptr, 0, true, OS_SOCKETTLS_NONE));
        EXPECT_EQ(OsTestLogCount(szLine), c.sizetLines) << c.szWhat;
    }
    // The last argument false asks for no log line, so the count stays at 4.
    EXPECT_FALSE(COsUsb::Ping("127.0.0.1", u16Closed, 0, 1, 1000, nullptr, nullptr, 0, false, OS_SOCKETTLS_NONE));
    EXPECT_EQ(OsTestLogCount(szLine), 4u) << "not asked for";
}

// Names are the host with each search domain, tried over the adapters
// that suit the wire; the first whose answer matches and that takes a
// connection on port 5000 wins.
TEST_F(UsbNetTest, HostNamesComeFromTheSearchDomainsOfTheAdaptersThatSuitTheWire)
{
    // "mixed" has wired zvn0 and Wi-Fi zvn1; "ether" has both adapters wired, so no adapter suits
    // a Wi-Fi wire.
    std::string szMixed = FakeSysfs("mixed", {{"zvn0", false}, {"zvn1", true}});
    std::string szEther = FakeSysfs("ether", {{"zvn0", false}, {"zvn1", false}});
    // The lambda runs inside a namespace of its own and its return value comes back here: 0
    // passes, any other value fails the check at the end, and OS_TEST_NETNS_SKIP skips the test.
    int lAnswer = OsTestInOwnNetwork(PathOf("sysfs"), [&] {
        if (system("ip link add zvn0 type veth peer name zvn1 && ip link set zvn0 up && ip link set zvn1 up") != 0) {
            return 2;
        }
        // The search list is first.test then second.test, so "scan" is tried as scan.first.test
        // before scan.second.test.
        setenv("LOCALDOMAIN", "first.test second.test", 1);
        s_mapUsbNetDns = {{"scan.first.test", "127.0.0.3"}, {"scan.second.test", "127.0.0.2"}};
        // The default resolver must be in place, or OsUsbResolveHostName would not reach the DNS
        // seam.
        EXPECT_EQ(g_pfnOsUsbResolveHostName.load(), &OsUsbResolveHostNameFound);
        const struct {
            const std::string *pszSysfs;
            const char *szHost;
            int32_t eosusbwire;
            const char *szAddress;
            EOSSTS eossts;
            const char *szName;
        } acase[] = {
            {&szMixed, "scan", OS_USBWIRE_STATICIP, "", OS_STS_SUCCESS, "scan.first.test"},
            {&szMixed, "scan", OS_USBWIRE_STATICIP, "127.0.0.2", OS_STS_SUCCESS, "scan.second.test"},
            {&szMixed, "scan", OS_USBWIRE_STATICIP, "127.0.0.9", OS_STS_FAIL, ""},
            {&szMixed, "none", OS_USBWIRE_STATICIP, "", OS_STS_FAIL, ""},
            {&szMixed, "scan", OS_USBWIRE_ETHER, "", OS_STS_SUCCESS, "scan.first.test"},
            {&szMixed, "scan", OS_USBWIRE_WIFI, "", OS_STS_SUCCESS, "scan.first.test"},
            {&szEther, "scan", OS_USBWIRE_WIFI, "", OS_STS_FILENOTFOUND, ""},
            {&szEther, "scan", OS_USBWIRE_ETHER, "127.0.0.2", OS_STS_SUCCESS, "scan.second.test"},
        };
        // A name only wins if its address takes a connection on port 5000, so this listener must
        // be up before the cases run.
        UsbNetListener usbnetlistener;
        EXPECT_TRUE(usbnetlistener.Listening());
        for (const auto &c : acase) {
            // Each case reads adapters from its own fake sysfs.
            OsPlatNetifSetSysfsRoot(c.pszSysfs->c_str());
            char szOut[64] = "x";
            EXPECT_EQ(OsUsbResolveHostName(c.szHost, c.eosusbwire, c.szAddress, szOut, sizeof(szOut),
                                           OS_SOCKETTLS_NONE),
                      c.eossts)
                << c.szHost << " " << c.eosusbwire << " " << c.szAddress;
            EXPECT_STREQ(szOut, c.szName) << c.szHost << " " << c.eosusbwire << " " << c.szAddress;
        }

        // The device-list writer names a static-IP scanner by what it found.
        OsPlatNetifSetSysfsRoot(szMixed.c_str());
        OsUsbFind osusbfind = UsbNetTestEntry();
        osusbfind.eosusbwire = OS_USBWIRE_STATICIP;
        OsUsbFieldSet(osusbfind.szHostName, "scan");
        // The writer resolves "scan" itself, notes that the lookup worked and writes the found
        // name into ipdns.
        std::string szText;
        EXPECT_TRUE(COsDeviceList::CreateDeviceListText(&szText, nullptr, false, &osusbfind, nullptr, false, true,
                                                        nullptr, false, false));
        EXPECT_NE(szText.find("<comment>use hostname (lookup worked)</comment>"), std::string::npos) << szText;
        EXPECT_NE(szText.find("<ipdns><![CDATA[scan.first.test]]></ipdns>"), std::string::npos) << szText;
        // Turns any failed expectation in the namespace into a nonzero answer.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (lAnswer == OS_TEST_NETNS_SKIP) {
        GTEST_SKIP() << "no network namespace of our own here";
    }
    EXPECT_EQ(lAnswer, 0);
}

TEST_F(UsbNetTest, HostNameLookupRefusesNullArgumentsAndAFoundNameThatTakesNoConnection)
{
    char szOut[64] = "x";
    // Each of the three null arguments fails before any lookup and logs "null argument...", so the
    // count is 3.
    EXPECT_EQ(OsUsbResolveHostName(nullptr, OS_USBWIRE_STATICIP, "", szOut, sizeof(szOut), 1), OS_STS_FAIL);
    EXPECT_EQ(OsUsbResolveHostName("scan", OS_USBWIRE_STATICIP, nullptr, szOut, sizeof(szOut), 1), OS_STS_FAIL);
    EXPECT_EQ(OsUsbResolveHostName("scan", OS_USBWIRE_STATICIP, "", nullptr, 64, 1), OS_STS_FAIL);
    EXPECT_EQ(OsTestLogCount("null argument..."), 3u);

    // No listener on port 5000 here, so scan.first.test resolves but takes no connection. The
    // lookup fails and the output is emptied.
    int lAnswer = OsTestInOwnNetwork(PathOf("sysfs"), [&] {
        if (system("ip link add zvn0 type veth peer name zvn1 && ip link set zvn0 up") != 0) {
            return 2;
        }
        OsPlatNetifSetSysfsRoot(FakeSysfs("mixed", {{"zvn0", false}, {"zvn1", false}}).c_str());
        setenv("LOCALDOMAIN", "first.test", 1);
        s_mapUsbNetDns = {{"scan.first.test", "127.0.0.3"}};
        char szName[64] = "x";
        EXPECT_EQ(OsUsbResolveHostName("scan", OS_USBWIRE_STATICIP, "", szName, sizeof(szName), OS_SOCKETTLS_NONE),
                  OS_STS_FAIL);
        EXPECT_STREQ(szName, "");
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (lAnswer == OS_TEST_NETNS_SKIP) {
        GTEST_SKIP() << "no network namespace of our own here";
    }
    EXPECT_EQ(lAnswer, 0);
}

// The entry is the device-list writer's text of the matching static-IP
// entry, with the host and the ports given put in.
TEST_F(UsbNetTest, TheStaticipEntryTakesTheHostEscapedAndTheGivenPorts)
{
    // Two entries for 0x40a/0x1234, a wired one and then the static-IP one. The lookup below must
    // pick the static-IP one with its model and port texts.
    COsDeviceList osdevicelist;
    OsUsbFind osusbfind = UsbNetTestEntry();
    osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    osusbfind.lVid = 0x40a;
    osusbfind.lPid = 0x1234;
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
    osusbfind.eosusbwire = OS_USBWIRE_STATICIP;
    OsUsbFieldSet(osusbfind.szMdl, "Model 7");
    OsUsbFieldSet(osusbfind.szLockPortOut, "9100");
    OsUsbFieldSet(osusbfind.szLockPortIn, "9101");
    OsUsbFieldSet(osusbfind.szEventPortIn, "9102");
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));

    OsUsbFind osusbfindWritten = osusbfind;
    OsUsbFieldSet(osusbfindWritten.szIpdns, "10.1.2.3");
    OsUsbFieldSet(osusbfindWritten.szIpv4, "10.1.2.3");
    std::string szWritten;
    ASSERT_TRUE(COsDeviceList::CreateDeviceListText(&szWritten, nullptr, false, &osusbfindWritten, nullptr, false,
                                                    false, nullptr, false, false));
    const struct {
        const char *szHost;
        uint32_t au32Port[3];
        const char *szIpdns;
        const char *szPorts;
    } acase[] = {
        {"scanner.lan", {0, 0, 0}, "scanner.lan", "9101</lockportin>\r\n\t\t\t<lockportout>9100</lockportout>\r\n"
                                                  "\t\t\t<eventportin>9102"},
        {"a]]><x/>&b", {65535, 1, 9200}, "a]]&gt;&lt;x/&gt;&amp;b",
         "1</lockportin>\r\n\t\t\t<lockportout>65535</lockportout>\r\n\t\t\t<eventportin>9200"},
    };
    for (const auto &c : acase) {
        std::string szExpect = szWritten;
        const std::string szIpdns = "<ipdns><![CDATA[10.1.2.3]]></ipdns>";
        size_t sizetAt = szExpect.find(szIpdns);
        ASSERT_NE(sizetAt, std::string::npos) << szWritten;
        szExpect.replace(sizetAt, szIpdns.size(), std::string("<ipdns><![CDATA[") + c.szIpdns + "]]></ipdns>");
        // Replaces from after "<lockportin>" up to just before "</eventportin>"; the -1 keeps the
        // '<' out of the span. The span covers the lockportin value, the whole lockportout element
        // and the eventportin value.
        sizetAt = szExpect.find("<lockportin>") + strlen("<lockportin>");
        szExpect.replace(sizetAt, szExpect.find("/eventportin>") - sizetAt - 1, c.szPorts);
        char szOut[4096] = "x";
        EXPECT_TRUE(OsUsbStaticipDeviceText(&osdevicelist, 0x40a, 0x1234, c.szHost, "10.1.2.3", c.au32Port, szOut,
                                            sizeof(szOut)));
        EXPECT_EQ(szOut, szExpect);
    }

    char szOut[4096] = "x";
    const uint32_t au32None[3] = {};
    // An unlisted pid and a 100-byte buffer both return false and leave the output empty.
    EXPECT_FALSE(OsUsbStaticipDeviceText(&osdevicelist, 0x40a, 0x1235, "h", "10.1.2.3", au32None, szOut, sizeof(szOut)));
    EXPECT_STREQ(szOut, "");
    EXPECT_FALSE(OsUsbStaticipDeviceText(&osdevicelist, 0x40a, 0x1234, "h", "10.1.2.3", au32None, szOut, 100));
    EXPECT_STREQ(szOut, "");
}

// The scanner at the host tells its ids in the lock exchange; discovery
// describes the listed model with them, or nothing for ids it does not
// list, and gives the scanner its lock back.
TEST_F(UsbNetTest, DiscoveryAsksTheScannerForItsIdsAndDescribesItsModel)
{
    // A scripted scanner whose lock exchange reports the vid and pid set in each case.
    OsTestScannerPeer peer;
    ASSERT_TRUE(peer.IsReady());
    SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
    SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, PathOf("locks"));
    // The device folder's static-IP entry lists 0x40a/0x1234 as Model 7 and gives no ports, so the
    // lock-out port in the text can only come from the port given to discovery.
    SetCfg(OS_CFGTAG_FORCENETCLOSEDELAY, "200");
    ASSERT_NO_FATAL_FAILURE(DriverFolder(
        "m1", "<devicelist><zqscannerservice>true</zqscannerservice><device><group>models</group><devicetype>adf</devicetype>"
              "<folder>m1</folder><staticip><vid>0x40a</vid><pid>0x1234</pid><mdl>Model 7</mdl></staticip></device>"
              "</devicelist>"));
    s_mapUsbNetDns["scanner.lan"] = "127.0.0.1";
    const std::string szOutPort = std::to_string(peer.Port(OsTestScannerPipe::LockOut));
    const std::string szInPort = std::to_string(peer.Port(OsTestScannerPipe::LockIn));
    const struct {
        uint16_t u16Pid;
        bool blDescribed;
    } acase[] = {{0x1234, true}, {0x9999, false}};
    for (const auto &c : acase) {
        // 0x1234 is listed and gives the model plus the given lock-out port; 0x9999 is not and
        // gives neither.
        SCOPED_TRACE(c.u16Pid);
        OsTestLockReply reply;
        reply.u16Vid = 0x40a;
        reply.u16Pid = c.u16Pid;
        peer.ScriptLock(reply);
        COsUsb osusb;
        char szOut[4096] = "x";
        osusb.DiscoverStaticipModel("scanner.lan", szOutPort.c_str(), szInPort.c_str(), "", szOut, sizeof(szOut));
        std::string szText = szOut;
        EXPECT_EQ(szText.find("<mdl><![CDATA[Model 7]]></mdl>") != std::string::npos, c.blDescribed) << szText;
        EXPECT_EQ(szText.find("<lockportout>" + szOutPort + "</lockportout>") != std::string::npos, c.blDescribed);
        // Whatever the outcome, discovery closes the session: no device info and not open.
        EXPECT_EQ(osusb.GetImpl()->GetPod()->m_posusbinfo, nullptr);
        EXPECT_EQ(osusb.GetImpl()->GetPod()->m_lIsOpen.load(), 0);
    }
    EXPECT_EQ(OsTestLogCount("usbpnp>>> DiscoverStaticipModel: no device found..."), 0u);
    EXPECT_EQ(OsTestLogCount("usb>>> COsUsbImpl::DeviceUnlock: failed to unlock the scanner"), 0u);
    // The peer must see the lock returned with an unlock that succeeded.
    EXPECT_TRUE(peer.AwaitLine("lockout unlock request answered success"));
    EXPECT_TRUE(peer.Violations().empty()) << peer.Violations().front();
}

// Discovery runs up to the lock exchange, which another session's ping
// lock keeps from the made-up address, and leaves the session closed on
// every road.
TEST_F(UsbNetTest, DiscoveryFindsTheStaticipEntryResolvesTheHostAndLeavesTheSessionClosed)
{
    SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
    // The other session's ping lock has a timeout of 1, so this session's lock attempt ends as
    // busy instead of waiting.
    SetCfg(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, "1");
    COsUsb osusbPing;
    ASSERT_EQ(osusbPing.GetImpl()->PingLock(), OS_STS_SUCCESS);
    ASSERT_NE(osusbPing.GetImpl()->GetPod()->m_posfilePing, nullptr);
    COsUsb osusb;
    ASSERT_NE(osusb.GetImpl(), nullptr);
    OsUsbImplPod *p = osusb.GetImpl()->GetPod();
    char szOut[256] = "x";
    // With no device folder set up yet there is no static-IP entry, so discovery stops at once
    // with empty output.
    osusb.DiscoverStaticipModel("scanner.lan", "", "", "", szOut, sizeof(szOut));
    EXPECT_STREQ(szOut, "");
    EXPECT_TRUE(OsTestLogContains("upbpnp>>> DiscoverStaticipModel: no staticip's found..."));
    EXPECT_EQ(p->m_lIsOpen.load(), 0);

    ASSERT_NO_FATAL_FAILURE(DriverFolder(
        "m1", "<devicelist><zqscannerservice>true</zqscannerservice><device><group>models</group><devicetype>adf</devicetype>"
              "<folder>m1</folder>"
              "<staticip><vid>0x40a</vid><pid>0x1234</pid><lockportout>9100</lockportout>"
              "<lockportin>9101</lockportin><eventportin>9102</eventportin></staticip></device></devicelist>"));
    s_mapUsbNetDns["scanner.lan"] = "10.1.2.3";
    const struct {
        const char *szHost;
        const char *aszPort[3];
        const char *szLine;
        int32_t alPort[3];
    } acase[] = {
        {"unknown.lan", {"", "", ""}, "usbpnp>>> DiscoverStaticipModel: couldn't find anything for...<unknown.lan>",
         {0, 0, 0}},
        {"scanner.lan", {"9200", "0", "x"}, "upbpnp>>> DiscoverStaticipModel: <scanner.lan> --> <10.1.2.3>",
         {9200, 9101, 9102}},
    };
    for (const auto &c : acase) {
        // Ports are zeroed so each case shows only what that run stored.
        memset(p->m_alPort, 0, sizeof(p->m_alPort));
        strcpy(szOut, "x");
        osusb.DiscoverStaticipModel(c.szHost, c.aszPort[0], c.aszPort[1], c.aszPort[2], szOut, sizeof(szOut));
        EXPECT_STREQ(szOut, "") << c.szHost;
        EXPECT_TRUE(OsTestLogContains(c.szLine)) << c.szHost;
        EXPECT_EQ(p->m_alPort[1], c.alPort[0]) << c.szHost;
        EXPECT_EQ(p->m_alPort[0], c.alPort[1]) << c.szHost;
        EXPECT_EQ(p->m_alPort[10], c.alPort[2]) << c.szHost;
        EXPECT_EQ(p->m_lIsOpen.load(), 0) << c.szHost;
        EXPECT_EQ(p->m_posusbinfo, nullptr) << c.szHost;
        EXPECT_EQ(p->m_osusbopen.osusbopenpipe[9].eosusbpipe, OS_USBPIPE_UNDEFINED) << c.szHost;
    }
    // Only the scanner.lan case reaches the lock exchange, so the busy line appears once.
    EXPECT_EQ(OsTestLogCount("usb>>> COsUsbImpl::DeviceLock: ping failed, we're changing this to a busy...4"), 1u);
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> DiscoverStaticipModel: no device found..."));

    // A session already marked open makes discovery return early: the flag stays 1 and no second
    // resolve line is logged. The flag is cleared again afterwards.
    p->m_lIsOpen.store(1);
    osusb.DiscoverStaticipModel("scanner.lan", "", "", "", szOut, sizeof(szOut));
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> DiscoverStaticipModel: the session is open..."));
    EXPECT_EQ(p->m_lIsOpen.load(), 1);
    EXPECT_EQ(OsTestLogCount("upbpnp>>> DiscoverStaticipModel: <scanner.lan> --> <10.1.2.3>"), 1u);
    p->m_lIsOpen.store(0);
}
