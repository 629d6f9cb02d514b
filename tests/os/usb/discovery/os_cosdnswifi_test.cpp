/*
 * Drives the Wi-Fi side of COsDnsNics against an in-memory WLAN client (COsPlatWlanFake) that each
 * test fills with adapters, profiles, nearby networks and forced failures, then reads back.
 * NicsSet takes a request document, finds or creates a profile for the SSID, marks profiles it
 * creates with the service's custom data and connects; NicsRevert undoes only what that call left
 * behind. Further tests cover WLAN notifications raising the update flag, scans across adapters,
 * the nic.list listing written by UpdateList, joining a listed scanner network by itself, and the
 * monitor's mDNS queries after a switch. The clock and the wait hook are replaced in SetUp, so no
 * test sleeps and every time-based rule sees the time the test chooses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "netif.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosxmltext.h"
#include "os_testdiscovery.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/session/os_cosusbssid.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnsnics.h"
#include "usb/discovery/os_cosdnswait.h"
#include "wlan.h"

namespace {

// Counts the calls made through the replaced wait; SetUp resets it, and the scan test expects an
// exact count.
std::atomic<int> s_lDnsWifiTestWaits{0};

// Installed with OsDnsSetWait, so every wait in the code under test returns at once and only adds
// to the counter.
bool DnsWifiTestWait(int32_t, OsPlatEvent *)
{
    ++s_lDnsWifiTestWaits;
    return true;
}

// Fixed clock: every read gives the same seconds, so nothing that depends on elapsed time changes
// during these tests.
int64_t DnsWifiTestNow()
{
    return 1000000;
}

// Braced GUID text that SetUp parses into m_guid and that Request sends by default; the bad-values
// test alters this same text to be refused.
const char kDnsWifiTestGuid[] = "{12345678-1234-4234-8234-123456789abc}";
// The custom user data expected on each profile that NicsSet creates; profiles carrying it are the
// ones removed later, while profiles with empty data are left alone.
const std::string kDnsWifiTestOurs("zqscannerservice", 16);

class DnsWifiTest : public OsTestDiscoveryEnv {
protected:
    DnsWifiTest() : OsTestDiscoveryEnv(false, true) {}

    // The base environment comes first; then clock, wait hook and counter are reset, the adapter
    // is added and the fake installed, all before any test constructs a COsDnsNics, which talks to
    // whatever client is installed.
    void SetUp() override
    {
        OsTestDiscoveryEnv::SetUp();
        OsTimeSetSecondsSource(DnsWifiTestNow);
        OsDnsSetWait(DnsWifiTestWait);
        s_lDnsWifiTestWaits = 0;
        // ASSERT_TRUE here ends SetUp early, so a GUID that fails to parse stops the test before
        // the adapter is added.
        ASSERT_TRUE(StrToGuid(&m_guid, kDnsWifiTestGuid, true));
        m_fake.AddAdapter(m_guid);
        OsPlatWlanSet(&m_fake);
    }

    // The fake is uninstalled before the base clean-up runs, so nothing reaches m_fake once the
    // fixture is being torn down.
    void TearDown() override
    {
        OsPlatWlanSet(nullptr);
        OsTestDiscoveryEnv::TearDown();
    }

    // Builds the request body that NicsSet parses: the save flag, a fixed friendly name, the
    // adapter GUID, the SSID as CDATA text and its hex form; tests give one of SSID text and hex
    // and leave the other empty.
    static std::string Request(const std::string &a_szSsid, const std::string &a_szHex, const char *a_szSave = "true",
                               const char *a_szGuid = kDnsWifiTestGuid)
    {
        return std::string("<save>") + a_szSave + "</save><nicfriendlyname>wlan0</nicfriendlyname><nicguid>" +
               a_szGuid + "</nicguid><ssidname><![CDATA[" + a_szSsid + "]]></ssidname><ssidnamehex>" + a_szHex +
               "</ssidnamehex>";
    }

    // A minimal profile with its own name, the SSID it is for and its connectionMode, enough for
    // the code under test to match a profile by SSID and to read its mode.
    static std::string Profile(const std::string &a_szName, const std::string &a_szSsid, const char *a_szMode)
    {
        return "<WLANProfile><name>" + a_szName + "</name><SSIDConfig><SSID><name>" + a_szSsid +
               "</name></SSID></SSIDConfig><connectionMode>" + a_szMode + "</connectionMode></WLANProfile>";
    }

    // Rebuilds the current SSID from its byte array and u32Length, since the bytes carry no
    // terminator; an empty string stands for no connection.
    std::string ConnectedSsid()
    {
        COsPlatWlanFake::Adapter adapter = m_fake.Get(m_guid);
        if (!adapter.blConnected) {
            return "";
        }
        return std::string(reinterpret_cast<const char *>(adapter.osplatwlanconnection.ssid.au8Ssid),
                           adapter.osplatwlanconnection.ssid.u32Length);
    }

    // The adapter GUID parsed from kDnsWifiTestGuid in SetUp and added to m_fake.
    OsGuid m_guid{};
    // The fixture's WLAN client; tests that need a client with other contents install their own
    // and put this one back.
    COsPlatWlanFake m_fake;
};

// The exact profile text expected when NicsSet creates a profile for SSID "scan1": open
// authentication, no encryption, automatic mode; the auto-connect test edits its mode and profile
// name.
const char kDnsWifiTestTemplate[] =
    "<?xml version=\"1.0\"?>\n"
    "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\n"
    "\t<name>scan1</name>\n"
    "\t<SSIDConfig>\n"
    "\t\t<SSID>\n"
    "\t\t\t<hex>7363616e31</hex>\n"
    "\t\t\t<name>scan1</name>\n"
    "\t\t</SSID>\n"
    "\t</SSIDConfig>\n"
    "\t<connectionType>ESS</connectionType>\n"
    "\t<connectionMode>auto</connectionMode>\n"
    "\t<MSM>\n"
    "\t\t<security>\n"
    "\t\t\t<authEncryption>\n"
    "\t\t\t\t<authentication>open</authentication>\n"
    "\t\t\t\t<encryption>none</encryption>\n"
    "\t\t\t\t<useOneX>false</useOneX>\n"
    "\t\t\t</authEncryption>\n"
    "\t\t</security>\n"
    "\t</MSM>\n"
    "</WLANProfile>";

// One full cycle: the first NicsSet creates a marked profile named after the SSID and connects
// through it; the same request again succeeds without changes; revert disconnects and deletes the
// profile, and a second revert finds nothing to undo.
TEST_F(DnsWifiTest, SetCreatesOurProfileAndRevertRemovesIt)
{
    COsDnsNics osdnsnics(nullptr);
    // An empty request path means no profile file is looked for beside it, so the built-in
    // template is used.
    ASSERT_TRUE(osdnsnics.NicsSet("", Request("scan1", "").c_str()));
    COsPlatWlanFake::Adapter adapter = m_fake.Get(m_guid);
    ASSERT_EQ(adapter.mapProfiles.count("scan1"), 1U);
    EXPECT_EQ(adapter.mapProfiles["scan1"].szXml, kDnsWifiTestTemplate);
    EXPECT_EQ(adapter.mapProfiles["scan1"].szData, kDnsWifiTestOurs);
    EXPECT_EQ(adapter.osplatwlanconnection.szProfileName, "scan1");
    EXPECT_EQ(ConnectedSsid(), "scan1");

    EXPECT_TRUE(osdnsnics.NicsSet("", Request("scan1", "").c_str())) << "already on it";
    EXPECT_TRUE(OsTestLogContains("exit we're already connected to this SSID...<scan1> <7363616e31>"));

    EXPECT_TRUE(osdnsnics.NicsRevert("a", "b"));
    adapter = m_fake.Get(m_guid);
    EXPECT_FALSE(adapter.blConnected);
    EXPECT_TRUE(adapter.mapProfiles.empty());
    EXPECT_TRUE(osdnsnics.NicsRevert("a", "b"));
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> COsDnsNics::NicsRevert: exit nothing to revert to..."));
}

// The user was on "home" through a profile without the marker; NicsSet moves to the hex-only SSID,
// and revert reconnects "home" while deleting only the marked profile.
TEST_F(DnsWifiTest, RevertReturnsToTheUsersNetworkAndKeepsItsProfile)
{
    m_fake.AddProfile(m_guid, "home", Profile("home", "home", "auto"), "");
    m_fake.ConnectTo(m_guid, "home", "home");
    COsDnsNics osdnsnics(nullptr);
    ASSERT_TRUE(osdnsnics.NicsSet("", Request("", "7363616e31").c_str()));
    EXPECT_EQ(ConnectedSsid(), "scan1");
    EXPECT_TRUE(OsTestLogContains("not our profile, leave it alone...<home>"));
    ASSERT_TRUE(osdnsnics.NicsRevert("a", "b"));
    COsPlatWlanFake::Adapter adapter = m_fake.Get(m_guid);
    EXPECT_EQ(ConnectedSsid(), "home");
    EXPECT_EQ(adapter.osplatwlanconnection.szProfileName, "home");
    EXPECT_EQ(adapter.mapProfiles.count("home"), 1U);
    EXPECT_EQ(adapter.mapProfiles.count("scan1"), 0U);
}

// A network the user joins after NicsSet is not replaced on revert, because the connection no
// longer matches the one NicsSet made.
TEST_F(DnsWifiTest, RevertLeavesANetworkTheUserChose)
{
    COsDnsNics osdnsnics(nullptr);
    ASSERT_TRUE(osdnsnics.NicsSet("", Request("scan1", "").c_str()));
    m_fake.ConnectTo(m_guid, "cafe", "");
    EXPECT_TRUE(osdnsnics.NicsRevert("a", "b"));
    EXPECT_EQ(ConnectedSsid(), "cafe");
    EXPECT_TRUE(OsTestLogContains("exit no change (the current connection didn't come from us"));
}

// Profiles are matched by the SSID inside them, not by name: "office" names another SSID and is
// passed over, "mine" is used, no profile is added, and revert deletes neither because neither
// carries the marker.
TEST_F(DnsWifiTest, ExistingProfileOfTheNetworkIsUsedAndNeverDeleted)
{
    m_fake.AddProfile(m_guid, "office", Profile("office", "other", "auto"), "");
    m_fake.AddProfile(m_guid, "mine", Profile("mine", "scan1", "auto"), "");
    COsDnsNics osdnsnics(nullptr);
    ASSERT_TRUE(osdnsnics.NicsSet("", Request("scan1", "").c_str()));
    COsPlatWlanFake::Adapter adapter = m_fake.Get(m_guid);
    EXPECT_EQ(adapter.mapProfiles.size(), 2U) << "no profile created";
    EXPECT_EQ(adapter.osplatwlanconnection.szProfileName, "mine");
    ASSERT_TRUE(osdnsnics.NicsRevert("a", "b"));
    EXPECT_EQ(m_fake.Get(m_guid).mapProfiles.size(), 2U);
}

// The profile's name is the SSID's text, so a non-ASCII network is found
// and joined under the name it was stored with.
TEST_F(DnsWifiTest, NonAsciiSsidConnectsUnderItsStoredName)
{
    COsDnsNics osdnsnics(nullptr);
    // The SSID is given as UTF-8 bytes; the profile is created and joined under exactly those
    // bytes as its name.
    ASSERT_TRUE(osdnsnics.NicsSet("", Request("caf\xc3\xa9", "").c_str()));
    COsPlatWlanFake::Adapter adapter = m_fake.Get(m_guid);
    EXPECT_EQ(adapter.osplatwlanconnection.szProfileName, "caf\xc3\xa9");
    EXPECT_EQ(adapter.mapProfiles["caf\xc3\xa9"].szData, kDnsWifiTestOurs);
    // Moving to another network given only as hex, with save "false", deletes the marked profile
    // created for the previous one.
    ASSERT_TRUE(osdnsnics.NicsSet("", Request("", "6d79", "false").c_str()));
    EXPECT_EQ(m_fake.Get(m_guid).mapProfiles.count("caf\xc3\xa9"), 0U) << "ours, replaced";
}

// A ".profile" file is taken from beside the request only when the request lies in the filters
// folder; one scan runs before the files are written.
TEST_F(DnsWifiTest, ProfileFileIsReadOnlyBesideARequestInTheFiltersFolder)
{
    std::string szFilters = PathOf("common/zqscannerservice/filters");
    COsDnsNics osdnsnics(nullptr);
    osdnsnics.NicsScanSsid("warmup", "", nullptr);
    OsTestWriteFile(szFilters + "/req.profile", Profile("custom", "scan1", "auto"));
    // This profile lies beside a request outside the filters folder, so it must be ignored and the
    // SSID joined under its own name.
    OsTestWriteFile(PathOf("req.profile"), Profile("stray", "scan2", "auto"));
    ASSERT_TRUE(osdnsnics.NicsSet(PathOf("req.xml").c_str(), Request("scan2", "", "false").c_str()));
    EXPECT_EQ(m_fake.Get(m_guid).mapProfiles.count("stray"), 0U);
    EXPECT_EQ(m_fake.Get(m_guid).osplatwlanconnection.szProfileName, "scan2");
    // Inside the filters folder the file's profile is stored under its own name, "custom", and
    // still gets the marker data.
    ASSERT_TRUE(osdnsnics.NicsSet((szFilters + "/req.xml").c_str(), Request("scan1", "", "false").c_str()));
    EXPECT_EQ(m_fake.Get(m_guid).osplatwlanconnection.szProfileName, "custom");
    EXPECT_EQ(m_fake.Get(m_guid).mapProfiles["custom"].szData, kDnsWifiTestOurs);
}

// 66 hex digits make 33 bytes, over the 32-byte limit; "abc" has an odd count of digits; 33
// characters of SSID text are too long; the GUID is refused without braces, when empty, and with
// an extra digit and trailing text.
TEST_F(DnsWifiTest, RequestsWithBadValuesAreRefused)
{
    struct Case {
        std::string szDocument;
        const char *szLog;
    };
    const Case acase[] = {
        {Request("", std::string(66, 'a')), "exit SSID is greater then 32..."},
        {Request("", "abc"), "exit null or empty argument..."},
        {Request(std::string(33, 'a'), ""), "exit null or empty argument..."},
        {Request("scan1", "", "true", "12345678-1234-4234-8234-123456789abc"), "exit bad guid...<12345678"},
        {Request("scan1", "", "true", ""), "exit null or empty argument..."},
        {Request("scan1", "", "true", "{12345678-1234-4234-8234-123456789abcd}x"), "exit null or empty argument..."},
    };
    COsDnsNics osdnsnics(nullptr);
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szDocument);
        EXPECT_FALSE(osdnsnics.NicsSet("", c.szDocument.c_str()));
        EXPECT_TRUE(OsTestLogContains(c.szLog));
    }
    // No refused request may have connected the adapter.
    EXPECT_FALSE(m_fake.Get(m_guid).blConnected);
}

// Each case forces one client call to fail with code 5, which the expected log line carries;
// failures in profile creation or connect fail NicsSet, a failed custom-data write is tolerated,
// and a failed disconnect fails only the revert.
TEST_F(DnsWifiTest, FailuresOfTheClientAreAnswered)
{
    struct Case {
        EOsPlatWlanOp eop;
        bool blSet;
        bool blRevert;
        const char *szLog;
    };
    const Case acase[] = {
        {EOsPlatWlanOp::SetProfile, false, true, "exit WlanSetProfile failed...5 "},
        {EOsPlatWlanOp::Connect, false, true, "exit WlanConnect failed...5 <scan1>"},
        {EOsPlatWlanOp::SetData, true, true, "WlanSetProfileCustomUserData failed (we're okay with this)...5"},
        {EOsPlatWlanOp::Disconnect, true, false, "NicsRevert: WlanDisconnect failed...5"},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(static_cast<int>(c.eop));
        // A fresh client per case keeps one case's forced failure and state out of the next.
        COsPlatWlanFake fake;
        fake.AddAdapter(m_guid);
        OsPlatWlanSet(&fake);
        COsDnsNics osdnsnics(nullptr);
        fake.Fail(c.eop, 5);
        EXPECT_EQ(osdnsnics.NicsSet("", Request("scan1", "").c_str()), c.blSet);
        EXPECT_EQ(osdnsnics.NicsRevert("a", "b"), c.blRevert);
        EXPECT_TRUE(OsTestLogContains(c.szLog));
        // The fixture's client is put back before this case's client goes out of scope at the end
        // of the iteration.
        OsPlatWlanSet(&m_fake);
    }
}

// Connections made or lost and adapters or ad-hoc networks that come and go
// wake the monitor for an update; scans and everything else do not.
TEST_F(DnsWifiTest, WlanNotificationsAskForAnUpdateOnlyForChanges)
{
    // Each case gives a notification source and code, the cancel state expected afterwards
    // (OSDNS_CANCEL_UPDATE or 0) and a log line, or null where no line is checked.
    struct Case {
        uint32_t u32Source;
        uint32_t u32Code;
        int32_t lState;
        const char *szLog;
    };
    const Case acase[] = {
        {OS_PLATWLAN_SOURCE_ACM, 10, OSDNS_CANCEL_UPDATE, "usbpnp>>> mdns wlan (acm something has changed)..."},
        {OS_PLATWLAN_SOURCE_ACM, 21, OSDNS_CANCEL_UPDATE, "usbpnp>>> mdns wlan (acm something has changed)..."},
        {OS_PLATWLAN_SOURCE_ACM, 13, OSDNS_CANCEL_UPDATE,
         "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has changed)...13"},
        {OS_PLATWLAN_SOURCE_ACM, 22, OSDNS_CANCEL_UPDATE,
         "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has changed)...22"},
        {OS_PLATWLAN_SOURCE_ACM, 7, 0, "usbpnp>>> mdns wlan (acm scan complete)...7"},
        {OS_PLATWLAN_SOURCE_ACM, 8, 0,
         "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has changed, ignoring it)...8"},
        {OS_PLATWLAN_SOURCE_ACM, 18, 0,
         "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has changed, ignoring it)...18"},
        {OS_PLATWLAN_SOURCE_MSM, 4, OSDNS_CANCEL_UPDATE, "usbpnp>>> mdns wlan (msm something has changed)..."},
        {OS_PLATWLAN_SOURCE_MSM, 10, OSDNS_CANCEL_UPDATE, "usbpnp>>> mdns wlan (msm something has changed)..."},
        {OS_PLATWLAN_SOURCE_MSM, 8, 0, nullptr},
        {2, 10, 0, nullptr},
    };
    {
        COsDnsNics osdnsnics(nullptr);
        // Notifications reach the object only after RegisterNotify; without it the fake's Notify
        // calls would change nothing.
        ASSERT_TRUE(osdnsnics.RegisterNotify());
        for (const Case &c : acase) {
            SCOPED_TRACE(testing::Message() << c.u32Source << " " << c.u32Code);
            // Clearing the flag before each notification makes GetCancel reflect that notification
            // alone.
            osdnsnics.ClearCancel(OSDNS_CANCEL_UPDATE);
            // Codes paired with OSDNS_CANCEL_UPDATE must raise the update flag; codes paired with
            // 0, including every code from source 2, must leave it clear.
            m_fake.Notify(c.u32Source, c.u32Code);
            EXPECT_EQ(osdnsnics.GetCancel(nullptr), c.lState);
            if (c.szLog != nullptr) {
                EXPECT_TRUE(OsTestLogContains(c.szLog));
            }
        }
    }
    // Gone with its object: a late notification reaches no one.
    m_fake.Notify(OS_PLATWLAN_SOURCE_ACM, 10);
}

// A client whose open fails with 1062 makes the object behave as if there were no WLAN: set and
// scan fail, revert succeeds with nothing to undo, and nothing gets connected.
TEST_F(DnsWifiTest, OpenFailureAnswersAsWithoutWlan)
{
    // The failure is set before construction because the open happens in the constructor, whose
    // log line is checked right after it.
    m_fake.Fail(EOsPlatWlanOp::Open, 1062);
    COsDnsNics osdnsnics(nullptr);
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> WlanOpenHandle failed (we probably don't have a suitable NIC)...1062"));
    EXPECT_FALSE(osdnsnics.NicsSet("", Request("scan1", "").c_str()));
    EXPECT_TRUE(osdnsnics.NicsRevert("a", "b"));
    EXPECT_FALSE(osdnsnics.NicsScanSsid("", "", nullptr));
    EXPECT_FALSE(m_fake.Get(m_guid).blConnected);
}

// With two adapters, one scan call asks each adapter once, and the configured delay of 250 is
// spent as three calls through the wait hook, none of which sleeps.
TEST_F(DnsWifiTest, ScanAsksEveryAdapterAndWaitsInSteps)
{
    OsGuid guid2 = m_guid;
    // Flipping the lowest bit of the last GUID byte gives a second adapter that differs from the
    // first in one bit.
    guid2.au8Data4[7] ^= 1;
    m_fake.AddAdapter(guid2);
    m_fake.Fail(EOsPlatWlanOp::Scan, 0);
    SetCfg(OS_CFGTAG_FORCENETSCANSSIDDELAY, "250");
    COsDnsNics osdnsnics(nullptr);
    EXPECT_TRUE(osdnsnics.NicsScanSsid(nullptr, nullptr, nullptr));
    EXPECT_EQ(m_fake.Get(m_guid).sizetScans, 1U);
    EXPECT_EQ(m_fake.Get(guid2).sizetScans, 1U);
    EXPECT_EQ(s_lDnsWifiTestWaits.load(), 3);
    // When interfaces can't be enumerated the scan reports failure and logs that there are no
    // interfaces.
    m_fake.Fail(EOsPlatWlanOp::EnumInterfaces, 5);
    EXPECT_FALSE(osdnsnics.NicsScanSsid(nullptr, nullptr, nullptr));
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan interfaces..."));
}

} // namespace

// Clock for the listing tests; Update moves it forward so each enumeration falls past the rate
// limit of the previous one.
int64_t s_s64DnsWifiListNow = 0;

int64_t DnsWifiListNow()
{
    return s_s64DnsWifiListNow;
}

// The loopback interface shown as a wireless device, so the enumeration
// takes the Wi-Fi branch for it; no adapter gets sockets.
class DnsWifiListTest : public DnsWifiTest {
protected:
    // Builds a sysfs tree in the test folder where "lo" has type 1 and DEVTYPE=wlan, so netif
    // enumeration reports it as Wi-Fi; its GUID is then added to the fake so WLAN calls for that
    // interface succeed.
    void SetUp() override
    {
        DnsWifiTest::SetUp();
        // The settable clock starts from the same value the fixed clock gave and replaces it.
        s_s64DnsWifiListNow = 1000000;
        OsTimeSetSecondsSource(DnsWifiListNow);
        SetCfg(OS_CFGTAG_FORCENETADAPTERINDEX, "999999");
        std::string szLo = PathOf("sys/lo");
        // mkdir returns 0 only when the folder didn't exist, so the tree is built fresh for each
        // test.
        ASSERT_EQ(mkdir(PathOf("sys").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(szLo.c_str(), 0755), 0);
        OsTestWriteFile(szLo + "/type", "1\n");
        OsTestWriteFile(szLo + "/uevent", "DEVTYPE=wlan\nINTERFACE=lo\n");
        OsPlatNetifSetSysfsRoot(PathOf("sys").c_str());
        std::vector<OsPlatNetif> anetif;
        ASSERT_EQ(OsPlatNetifEnumerate(&anetif), OS_STS_SUCCESS);
        for (const OsPlatNetif &osplatnetif : anetif) {
            if (strcmp(osplatnetif.szName, "lo") == 0) {
                ASSERT_EQ(osplatnetif.u32IfType, OS_PLATNETIF_TYPE_WIFI);
                // The interface's GUID bytes become the key under which the fake holds this
                // adapter's networks and profiles.
                memcpy(&m_guidLo, osplatnetif.au8Guid, sizeof(m_guidLo));
            }
        }
        m_fake.AddAdapter(m_guidLo);
    }

    // One scan entry: the SSID bytes with their length, a profile name (empty for none), BSS type
    // 1, connectable, and the connected flag when asked for.
    static OsPlatWlanNetwork Network(const std::string &a_szSsid, const char *a_szProfile, bool a_blConnected)
    {
        OsPlatWlanNetwork network{};
        network.szProfileName = a_szProfile;
        network.ssid.u32Length = static_cast<uint32_t>(a_szSsid.size());
        // The copy is as long as the SSID text; callers here pass at most 32 bytes.
        memcpy(network.ssid.au8Ssid, a_szSsid.data(), a_szSsid.size());
        network.u32BssType = 1;
        network.blConnectable = true;
        network.u32Flags = a_blConnected ? OS_PLATWLAN_NETWORK_CONNECTED : 0;
        return network;
    }

    // One enumeration, past the rate limit of the one before.
    void Update(COsDnsNics *a_posdnsnics, int64_t a_s64Seconds = 10)
    {
        s_s64DnsWifiListNow += a_s64Seconds;
        a_posdnsnics->UpdateList(nullptr, nullptr, nullptr);
    }

    // The exact text of one network item in nic.list, with CRLF line ends and tabs; name, hex and
    // profile sit in CDATA, while the connected flag is plain text.
    static std::string SsidBlock(const std::string &a_szName, const std::string &a_szHex,
                                 const std::string &a_szProfile, const char *a_szConnected)
    {
        return "\t\t\t<ssid>\r\n\t\t\t\t<ssidname><![CDATA[" + a_szName +
               "]]></ssidname>\r\n\t\t\t\t<ssidnamehex><![CDATA[" + a_szHex +
               "]]></ssidnamehex>\r\n\t\t\t\t<ssidprofile><![CDATA[" + a_szProfile +
               "]]></ssidprofile>\r\n\t\t\t\t<connected>" + a_szConnected + "</connected>\r\n\t\t\t</ssid>\r\n";
    }

    // A scanner on its own network "scan1", to be joined by itself.
    static bool AddScannerNetwork(COsDeviceList *a_posdevicelist)
    {
        OsUsbFind osusbfind;
        memset(&osusbfind, 0, sizeof(osusbfind));
        osusbfind.eosusbwire = OS_USBWIRE_WIFI;
        strcpy(osusbfind.szSsidAdhoc, "true");
        return OsUsbSsidFromName(&osusbfind.osusbssid, "scan1") && a_posdevicelist->LinkCreate(&osusbfind);
    }

    OsGuid m_guidLo{};
};

// Names a nearby access point chooses go into CDATA escaped, so "]]>" or
// markup cannot add elements; the hex text stays exact.
TEST_F(DnsWifiListTest, NetworkNamesAreEscapedAndHexIsExact)
{
    // Each case gives the raw SSID and profile, the escaped name expected in the list and the
    // exact hex of the raw bytes.
    struct Case {
        std::string szSsid;
        const char *szProfile;
        std::string szName;
        const char *szHex;
    };
    const Case acase[] = {
        {"a]]>b", "", "a]]&gt;b", "615d5d3e62"},
        {std::string("x\x01<y>&\x1f", 7), "p]]><i>", std::string("x\x01&lt;y&gt;&amp;\x1f", 17), "78013c793e261f"},
        {std::string(32, 'Z'), "full", std::string(32, 'Z'),
         "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szHex);
        m_fake.SetNetworks(m_guidLo, {Network(c.szSsid, c.szProfile, false)});
        COsDnsNics osdnsnics(nullptr);
        Update(&osdnsnics);
        char szProfile[64];
        // The expected profile text is escaped with the same function the list uses; 64 bytes hold
        // any of these cases.
        ASSERT_TRUE(OsXmlValueEscape(szProfile, sizeof(szProfile), c.szProfile));
        std::string szList = OsTestList("nic.list");
        EXPECT_NE(szList.find(SsidBlock(c.szName, c.szHex, szProfile, "false")), std::string::npos) << szList;
        // Neither the raw CDATA end "]]>b" nor the raw "<i>" from the profile may appear, which
        // shows no name left its CDATA.
        EXPECT_EQ(szList.find("]]>b"), std::string::npos);
        EXPECT_EQ(szList.find("<i>"), std::string::npos);
    }
}

// The connected network marks its item and becomes the adapter's SSID,
// logged once while it stays; networks without an SSID are not listed,
// and the adapter's networks stay beside it.
TEST_F(DnsWifiListTest, ConnectedNetworkIsMarkedAndLoggedOnce)
{
    // The adapter is connected to "home" and scans a connected "home", a network with no SSID and
    // "cafe".
    m_fake.ConnectTo(m_guidLo, "home", "home");
    m_fake.SetNetworks(m_guidLo, {Network("home", "home", true), Network("", "", false), Network("cafe", "", false)});
    COsDnsNics osdnsnics(nullptr);
    Update(&osdnsnics);
    std::string szList = OsTestList("nic.list");
    std::string szHome = SsidBlock("home", "686f6d65", "home", "true");
    std::string szCafe = SsidBlock("cafe", "63616665", "", "false");
    // "home" is marked connected and followed directly by "cafe", with no item for the empty SSID
    // between or anywhere.
    ASSERT_NE(szList.find(szHome + szCafe), std::string::npos) << szList;
    EXPECT_EQ(szList.find("<ssidnamehex><![CDATA[]]>"), std::string::npos);
    Update(&osdnsnics);
    EXPECT_EQ(OsTestLogCount("usbpnp>>> wlan SSID..............home"), 1u);
    szList = OsTestList("nic.list");
    // The first and last positions of the hex text coincide, so the connected network appears in
    // one item only, not also as the adapter's SSID.
    EXPECT_EQ(szList.find("686f6d65"), szList.rfind("686f6d65"));
}

// A network that leaves the scan stays while its retries count down, then
// while the clock has not passed its expiry.
TEST_F(DnsWifiListTest, UnseenNetworksStayForTheirRetriesAndExpiry)
{
    // A network seen once stays in the list while retries remain or its expiry has not passed;
    // with 10-second steps, timeout 19 keeps it at +10 and drops it at +20, timeout 20 keeps it at
    // +20 too, and retries 4 with timeout 35 both give 3.
    struct Case {
        const char *szRetries;
        const char *szTimeout;
        int lUnseenUpdatesKept;
    };
    const Case acase[] = {{"1", "1", 0}, {"3", "1", 2}, {"1", "20", 2}, {"1", "19", 1}, {"4", "35", 3}};
    // The hex item of the network that leaves the scan after the first update.
    const std::string szHex = "<![CDATA[6f6e6365]]>";
    for (const Case &c : acase) {
        SCOPED_TRACE(std::string(c.szRetries) + "/" + c.szTimeout);
        SetCfg(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONRETRIES, c.szRetries);
        SetCfg(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONTIMEOUT, c.szTimeout);
        m_fake.SetNetworks(m_guidLo, {Network("once", "", false), Network("stays", "", false)});
        // A new object per case so the list of the previous case isn't carried over.
        COsDnsNics osdnsnics(nullptr);
        Update(&osdnsnics);
        ASSERT_NE(OsTestList("nic.list").find(szHex), std::string::npos);
        m_fake.SetNetworks(m_guidLo, {Network("stays", "", false)});
        for (int lUpdate = 0; lUpdate < c.lUnseenUpdatesKept; ++lUpdate) {
            Update(&osdnsnics);
            ASSERT_NE(OsTestList("nic.list").find(szHex), std::string::npos) << lUpdate;
        }
        Update(&osdnsnics);
        EXPECT_EQ(OsTestList("nic.list").find(szHex), std::string::npos);
        // The network still in the scan must survive every one of these updates.
        EXPECT_NE(OsTestList("nic.list").find("<![CDATA[7374617973]]>"), std::string::npos);
        EXPECT_TRUE(OsTestLogContains("usbpnp>>> network removed (retry limit hit)...<lo>"));
    }
}

// A scanner's own network in the filters is joined by itself: through the
// automatic profile that names it, never through one that says not to, by
// its SSID alone without a profile, and not at all with the switch off.
TEST_F(DnsWifiListTest, AutoConnectJoinsTheFiltersNetwork)
{
    // Each case gives the auto-connect setting, the mode of a profile for "scan1" (null: no such
    // profile), whether the adapter ends up connected, the profile name expected on the connection
    // and the log line.
    struct Case {
        const char *szSwitch;
        const char *szMode;
        bool blConnected;
        const char *szProfile;
        const char *szLogged;
    };
    const Case acase[] = {
        {"1", "auto", true, "ours", "usbpnp>>> autoconnect use profile...<ours>"},
        {"1", "manual", false, "", "usbpnp>>> autoconnect, profile says don't connect...<ours>"},
        {"1", nullptr, true, "", "usbpnp>>> autoconnect without a profile..."},
        {"0", "auto", false, "", "usbpnp>>> autoconnect is disabled..."},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(std::string(c.szSwitch) + (c.szMode != nullptr ? c.szMode : "none"));
        COsPlatWlanFake fake;
        fake.AddAdapter(m_guidLo);
        fake.SetNetworks(m_guidLo, {Network("other", "", false), Network("scan1", "", false)});
        // A profile for another SSID that must never be chosen for the scanner's network.
        fake.AddProfile(m_guidLo, "unrelated", Profile("unrelated", "other", "auto"), "");
        if (c.szMode != nullptr) {
            std::string szXml = kDnsWifiTestTemplate;
            // 20 is the length of "<connectionMode>auto" and 18 that of "<name>scan1</name>"; the
            // first name element is the profile's own, so the profile is renamed "ours" while its
            // SSID stays "scan1".
            szXml.replace(szXml.find("<connectionMode>auto"), 20, std::string("<connectionMode>") + c.szMode);
            szXml.replace(szXml.find("<name>scan1</name>"), 18, "<name>ours</name>");
            fake.AddProfile(m_guidLo, "ours", szXml, "");
        }
        // This case's client is installed only for the update and put back right after, before its
        // state is read.
        OsPlatWlanSet(&fake);
        SetCfg(OS_CFGTAG_FORCENETAUTOCONNECT, c.szSwitch);
        COsDeviceList osdevicelist;
        ASSERT_TRUE(AddScannerNetwork(&osdevicelist));
        // Passing the device list is what lets UpdateList see the scanner's network and join it.
        COsDnsNics osdnsnics(&osdevicelist);
        Update(&osdnsnics);
        OsPlatWlanSet(&m_fake);
        COsPlatWlanFake::Adapter adapter = fake.Get(m_guidLo);
        EXPECT_EQ(adapter.blConnected, c.blConnected);
        if (c.blConnected) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(adapter.osplatwlanconnection.ssid.au8Ssid),
                                  adapter.osplatwlanconnection.ssid.u32Length),
                      "scan1");
            EXPECT_EQ(adapter.osplatwlanconnection.szProfileName, c.szProfile);
        }
        EXPECT_TRUE(OsTestLogContains(c.szLogged));
    }
}

// An adapter already on a network is left there.
TEST_F(DnsWifiListTest, AutoConnectLeavesAConnectedAdapter)
{
    // The adapter is already on "home"; auto-connect must leave it there even though "scan1" is in
    // range and in the list.
    m_fake.ConnectTo(m_guidLo, "home", "home");
    m_fake.SetNetworks(m_guidLo, {Network("home", "home", true), Network("scan1", "", false)});
    SetCfg(OS_CFGTAG_FORCENETAUTOCONNECT, "1");
    COsDeviceList osdevicelist;
    ASSERT_TRUE(AddScannerNetwork(&osdevicelist));
    COsDnsNics osdnsnics(&osdevicelist);
    Update(&osdnsnics);
    COsPlatWlanFake::Adapter adapter = m_fake.Get(m_guidLo);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(adapter.osplatwlanconnection.ssid.au8Ssid),
                          adapter.osplatwlanconnection.ssid.u32Length),
              "home");
}

// After a switch the monitor asks the new network's scanners at once, QU
// before QM; a refused switch asks nothing.
TEST_F(DnsWifiTest, MonitorAsksAfterASwitchOnly)
{
    // The lambda returns 0 only when every step holds; each other return value names the step that
    // failed.
    ExpectInNamespace([&] {
        // Network tracing is switched on so each mDNS query is written to the log, where the steps
        // below look for it.
        g_poslog->Configure(nullptr, OS_LOGDEBUG_NETTRACE, nullptr, nullptr);
        COsDnsMonitor osdnsmonitor(nullptr, nullptr);
        osdnsmonitor.ServiceAdd("_scanner._tcp.local");
        if (!osdnsmonitor.PartsCreate()) {
            return 9;
        }
        // One listing first so the monitor knows the adapter before any switch.
        osdnsmonitor.Nics()->UpdateList(nullptr, nullptr, nullptr);
        // Log length before the refused request, so only the text logged after it is searched.
        size_t sizetBefore = OsTestLogText().size();
        // An odd count of hex digits is refused, and the refused request must log no query.
        if (osdnsmonitor.NicsSet("", Request("", "7a7a7").c_str())) {
            return 1;
        }
        std::string szRefused = OsTestLogText().substr(sizetBefore);
        if (szRefused.find("mdns QUERY") != std::string::npos) {
            return 2;
        }
        // Moves the mark past the refused request's text so the search below sees only the switch.
        sizetBefore += szRefused.size();
        if (!osdnsmonitor.NicsSet("", Request("scan1", "").c_str())) {
            return 3;
        }
        std::string szSwitched = OsTestLogText().substr(sizetBefore);
        size_t sizetUnicast = szSwitched.find("mdns QUERY.........unicast");
        size_t sizetMulticast = szSwitched.find("mdns QUERY.........multicast");
        // Both query kinds must be logged after the switch, unicast before multicast.
        return sizetUnicast != std::string::npos && sizetMulticast != std::string::npos &&
                       sizetUnicast < sizetMulticast
                   ? 0
                   : 4;
    });
}
