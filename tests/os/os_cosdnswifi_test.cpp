/*
 * Tests of COsDnsNics switching WLAN networks against COsPlatWlanFake, a fake client installed
 * with OsPlatWlanSet that records each adapter's profiles, connection and scan count. Requests are
 * XML fragments built by Request, naming the adapter GUID and the SSID as text or as hex, with a
 * save flag. NicsSet joins that network, either through an existing profile whose SSID matches or
 * through a new profile built from the fixed template and tagged with the service name as custom
 * data. NicsRevert returns to the network that was in use before and deletes only tagged profiles.
 * A fixed clock and a wait hook that counts its calls keep scans from sleeping, and results are
 * read from the fake's state and from the debug log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsnics.h"
#include "usb/discovery/os_cosdnswait.h"
#include "wlan.h"

namespace {

// Counts calls to the wait hook, which lets the scan test check how many steps the wait took.
std::atomic<int> s_lDnsWifiTestWaits{0};

// Wait hook that returns true at once instead of blocking.
bool DnsWifiTestWait(int32_t, OsPlatEvent *)
{
    ++s_lDnsWifiTestWaits;
    return true;
}

int64_t DnsWifiTestNow()
{
    return 1000000;
}

// GUID of the one adapter added in SetUp. The request must carry it with braces; the same digits
// without braces are refused as a bad GUID.
const char kDnsWifiTestGuid[] = "{12345678-1234-4234-8234-123456789abc}";
// Custom data expected on every profile the service creates. It is compared by content with what
// the fake stored.
const std::string kDnsWifiTestOurs("zqscannerservice", 16);

class DnsWifiTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        setenv("ZVS_USEUSERSFOLDER", "0", 1);
        OsServicesStart(nullptr);
        ASSERT_NE(g_poscfg, nullptr);
        // Debug logging is turned on before any COsDnsNics is built, so the lines that Logged
        // searches for get written.
        g_poslog->SetDebug(1);
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        OsUsbDeviceListResetSlots();
        OsTimeSetSecondsSource(DnsWifiTestNow);
        OsDnsSetWait(DnsWifiTestWait);
        s_lDnsWifiTestWaits = 0;
        ASSERT_TRUE(StrToGuid(&m_guid, kDnsWifiTestGuid, true));
        // The adapter is added before the fake is installed, so the client sees it from the first
        // call.
        m_fake.AddAdapter(m_guid);
        OsPlatWlanSet(&m_fake);
    }

    void TearDown() override
    {
        // Uninstalls the fake before the services stop and before the fixture's member fake is
        // destroyed.
        OsPlatWlanSet(nullptr);
        OsDnsSetWait(nullptr);
        OsUsbDeviceListResetSlots();
        OsServicesStop();
        OsTestEnv::TearDown();
    }

    void SetCfg(int32_t a_lTag, const std::string &a_szValue)
    {
        m_aszCfg.push_back(std::make_unique<std::string>(a_szValue));
        g_poscfg->Set(OS_CFGSECTION_MAIN, a_lTag, m_aszCfg.back()->c_str());
    }

    bool Logged(const std::string &a_szText) { return OsTestLogContains(a_szText); }

    // Builds a request; the SSID text sits in CDATA so any bytes pass through. Empty text together
    // with a hex value means the SSID is given only in hex.
    static std::string Request(const std::string &a_szSsid, const std::string &a_szHex, const char *a_szSave = "true",
                               const char *a_szGuid = kDnsWifiTestGuid)
    {
        return std::string("<save>") + a_szSave + "</save><nicfriendlyname>wlan0</nicfriendlyname><nicguid>" +
               a_szGuid + "</nicguid><ssidname><![CDATA[" + a_szSsid + "]]></ssidname><ssidnamehex>" + a_szHex +
               "</ssidnamehex>";
    }

    // Builds a minimal profile whose name can differ from its SSID, as in the case where profile
    // "mine" joins "scan1".
    static std::string Profile(const std::string &a_szName, const std::string &a_szSsid, const char *a_szMode)
    {
        return "<WLANProfile><name>" + a_szName + "</name><SSIDConfig><SSID><name>" + a_szSsid +
               "</name></SSID></SSIDConfig><connectionMode>" + a_szMode + "</connectionMode></WLANProfile>";
    }

    // Returns the SSID bytes using their stored length, since they are not null terminated, or an
    // empty string when the adapter is not connected.
    std::string ConnectedSsid()
    {
        COsPlatWlanFake::Adapter adapter = m_fake.Get(m_guid);
        if (!adapter.blConnected) {
            return "";
        }
        return std::string(reinterpret_cast<const char *>(adapter.osplatwlanconnection.ssid.au8Ssid),
                           adapter.osplatwlanconnection.ssid.u32Length);
    }

    OsGuid m_guid{};
    COsPlatWlanFake m_fake;
    std::vector<std::unique_ptr<std::string>> m_aszCfg;
};

// The exact XML that NicsSet must hand to the fake when it creates a profile for "scan1"; it is
// compared byte for byte.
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

TEST_F(DnsWifiTest, SetCreatesOurProfileAndRevertRemovesIt)
{
    COsDnsNics osdnsnics(nullptr);
    // No profile exists yet, so one is created from the template, tagged, and used to connect.
    ASSERT_TRUE(osdnsnics.NicsSet("", Request("scan1", "").c_str()));
    COsPlatWlanFake::Adapter adapter = m_fake.Get(m_guid);
    ASSERT_EQ(adapter.mapProfiles.count("scan1"), 1U);
    EXPECT_EQ(adapter.mapProfiles["scan1"].szXml, kDnsWifiTestTemplate);
    EXPECT_EQ(adapter.mapProfiles["scan1"].szData, kDnsWifiTestOurs);
    EXPECT_EQ(adapter.osplatwlanconnection.szProfileName, "scan1");
    EXPECT_EQ(ConnectedSsid(), "scan1");

    // A second request for the network already joined still succeeds, and it only logs.
    EXPECT_TRUE(osdnsnics.NicsSet("", Request("scan1", "").c_str())) << "already on it";
    EXPECT_TRUE(Logged("exit we're already connected to this SSID...<scan1> <7363616e31>"));

    // Revert disconnects and deletes the tagged profile. A second revert finds nothing to go back
    // to, and it still returns true.
    EXPECT_TRUE(osdnsnics.NicsRevert("a", "b"));
    adapter = m_fake.Get(m_guid);
    EXPECT_FALSE(adapter.blConnected);
    EXPECT_TRUE(adapter.mapProfiles.empty());
    EXPECT_TRUE(osdnsnics.NicsRevert("a", "b"));
    EXPECT_TRUE(Logged("usbpnp>>> COsDnsNics::NicsRevert: exit nothing to revert to..."));
}

TEST_F(DnsWifiTest, RevertReturnsToTheUsersNetworkAndKeepsItsProfile)
{
    // The user's own profile has no custom data, so the service must treat it as foreign and never
    // delete it.
    m_fake.AddProfile(m_guid, "home", Profile("home", "home", "auto"), "");
    m_fake.ConnectTo(m_guid, "home", "home");
    COsDnsNics osdnsnics(nullptr);
    // The SSID is given only in hex, and it must lead to the same connection as the text "scan1".
    ASSERT_TRUE(osdnsnics.NicsSet("", Request("", "7363616e31").c_str()));
    EXPECT_EQ(ConnectedSsid(), "scan1");
    EXPECT_TRUE(Logged("not our profile, leave it alone...<home>"));
    ASSERT_TRUE(osdnsnics.NicsRevert("a", "b"));
    COsPlatWlanFake::Adapter adapter = m_fake.Get(m_guid);
    EXPECT_EQ(ConnectedSsid(), "home");
    EXPECT_EQ(adapter.osplatwlanconnection.szProfileName, "home");
    EXPECT_EQ(adapter.mapProfiles.count("home"), 1U);
    EXPECT_EQ(adapter.mapProfiles.count("scan1"), 0U);
}

TEST_F(DnsWifiTest, RevertLeavesANetworkTheUserChose)
{
    COsDnsNics osdnsnics(nullptr);
    ASSERT_TRUE(osdnsnics.NicsSet("", Request("scan1", "").c_str()));
    // The user moves to another network after NicsSet. Revert then sees a connection it did not
    // make and leaves it alone.
    m_fake.ConnectTo(m_guid, "cafe", "");
    EXPECT_TRUE(osdnsnics.NicsRevert("a", "b"));
    EXPECT_EQ(ConnectedSsid(), "cafe");
    EXPECT_TRUE(Logged("exit no change (the current connection didn't come from us"));
}

TEST_F(DnsWifiTest, ExistingProfileOfTheNetworkIsUsedAndNeverDeleted)
{
    // Two foreign profiles exist; the one whose SSID matches, "mine", is used instead of creating
    // a new one, so the count stays at two.
    m_fake.AddProfile(m_guid, "office", Profile("office", "other", "auto"), "");
    m_fake.AddProfile(m_guid, "mine", Profile("mine", "scan1", "auto"), "");
    COsDnsNics osdnsnics(nullptr);
    ASSERT_TRUE(osdnsnics.NicsSet("", Request("scan1", "").c_str()));
    COsPlatWlanFake::Adapter adapter = m_fake.Get(m_guid);
    EXPECT_EQ(adapter.mapProfiles.size(), 2U) << "no profile created";
    EXPECT_EQ(adapter.osplatwlanconnection.szProfileName, "mine");
    // Revert keeps both profiles because neither carries the service's custom data.
    ASSERT_TRUE(osdnsnics.NicsRevert("a", "b"));
    EXPECT_EQ(m_fake.Get(m_guid).mapProfiles.size(), 2U);
}

// The profile's name is the SSID's text, so a non-ASCII network is found
// and joined under the name it was stored with.
TEST_F(DnsWifiTest, NonAsciiSsidConnectsUnderItsStoredName)
{
    COsDnsNics osdnsnics(nullptr);
    // The SSID text is UTF-8 with a multi-byte character, and it becomes the profile name
    // unchanged.
    ASSERT_TRUE(osdnsnics.NicsSet("", Request("caf\xc3\xa9", "").c_str()));
    COsPlatWlanFake::Adapter adapter = m_fake.Get(m_guid);
    EXPECT_EQ(adapter.osplatwlanconnection.szProfileName, "caf\xc3\xa9");
    EXPECT_EQ(adapter.mapProfiles["caf\xc3\xa9"].szData, kDnsWifiTestOurs);
    // A new request with save set to false removes the earlier tagged profile while it joins the
    // other network.
    ASSERT_TRUE(osdnsnics.NicsSet("", Request("", "6d79", "false").c_str()));
    EXPECT_EQ(m_fake.Get(m_guid).mapProfiles.count("caf\xc3\xa9"), 0U) << "ours, replaced";
}

TEST_F(DnsWifiTest, ProfileFileIsReadOnlyBesideARequestInTheFiltersFolder)
{
    std::string szFilters = PathOf("common/zqscannerservice/filters");
    COsDnsNics osdnsnics(nullptr);
    osdnsnics.NicsScanSsid("warmup", "", nullptr);
    // One profile file is written in the filters folder and another beside a request outside it,
    // each next to its own request name.
    OsTestWriteFile(szFilters + "/req.profile", Profile("custom", "scan1", "auto"));
    OsTestWriteFile(PathOf("req.profile"), Profile("stray", "scan2", "auto"));
    ASSERT_TRUE(osdnsnics.NicsSet(PathOf("req.xml").c_str(), Request("scan2", "", "false").c_str()));
    // For a request outside the filters folder the stray file is ignored, and the default profile,
    // named after the SSID, is used.
    EXPECT_EQ(m_fake.Get(m_guid).mapProfiles.count("stray"), 0U);
    EXPECT_EQ(m_fake.Get(m_guid).osplatwlanconnection.szProfileName, "scan2");
    ASSERT_TRUE(osdnsnics.NicsSet((szFilters + "/req.xml").c_str(), Request("scan1", "", "false").c_str()));
    // For a request in the filters folder, the file's profile name "custom" is used, and the
    // profile is tagged as the service's own.
    EXPECT_EQ(m_fake.Get(m_guid).osplatwlanconnection.szProfileName, "custom");
    EXPECT_EQ(m_fake.Get(m_guid).mapProfiles["custom"].szData, kDnsWifiTestOurs);
}

TEST_F(DnsWifiTest, RequestsWithBadValuesAreRefused)
{
    struct Case {
        std::string szDocument;
        const char *szLog;
    };
    // The first case uses 66 hex characters, which make 33 bytes and exceed the 32-byte limit.
    // "abc" has an odd length. The 33-character text, the empty GUID and the over-long GUID are
    // refused as bad arguments.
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
        EXPECT_TRUE(Logged(c.szLog));
    }
    // None of the refused requests may leave the adapter connected.
    EXPECT_FALSE(m_fake.Get(m_guid).blConnected);
}

TEST_F(DnsWifiTest, FailuresOfTheClientAreAnswered)
{
    struct Case {
        EOsPlatWlanOp eop;
        bool blSet;
        bool blRevert;
        const char *szLog;
    };
    // When SetProfile or Connect fails, NicsSet fails and there is nothing to revert. A SetData
    // failure is tolerated by NicsSet. A Disconnect failure makes NicsRevert fail.
    const Case acase[] = {
        {EOsPlatWlanOp::SetProfile, false, true, "exit WlanSetProfile failed...5 "},
        {EOsPlatWlanOp::Connect, false, true, "exit WlanConnect failed...5 <scan1>"},
        {EOsPlatWlanOp::SetData, true, true, "WlanSetProfileCustomUserData failed (we're okay with this)...5"},
        {EOsPlatWlanOp::Disconnect, true, false, "NicsRevert: WlanDisconnect failed...5"},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(static_cast<int>(c.eop));
        // Each case gets a fresh fake, so a failure set in one case cannot leak into the next.
        COsPlatWlanFake fake;
        fake.AddAdapter(m_guid);
        OsPlatWlanSet(&fake);
        COsDnsNics osdnsnics(nullptr);
        fake.Fail(c.eop, 5);
        EXPECT_EQ(osdnsnics.NicsSet("", Request("scan1", "").c_str()), c.blSet);
        EXPECT_EQ(osdnsnics.NicsRevert("a", "b"), c.blRevert);
        EXPECT_TRUE(Logged(c.szLog));
        // Puts the fixture's fake back so that TearDown removes the one it installed.
        OsPlatWlanSet(&m_fake);
    }
}

TEST_F(DnsWifiTest, OpenFailureAnswersAsWithoutWlan)
{
    // The failure is set before construction, because opening the client is what fails; the log
    // line is written by the constructor.
    m_fake.Fail(EOsPlatWlanOp::Open, 1062);
    COsDnsNics osdnsnics(nullptr);
    EXPECT_TRUE(Logged("usbpnp>>> WlanOpenHandle failed (we probably don't have a suitable NIC)...1062"));
    // After a failed open, NicsSet fails, NicsRevert succeeds and scanning fails.
    EXPECT_FALSE(osdnsnics.NicsSet("", Request("scan1", "").c_str()));
    EXPECT_TRUE(osdnsnics.NicsRevert("a", "b"));
    EXPECT_FALSE(osdnsnics.NicsScanSsid("", "", nullptr));
    EXPECT_FALSE(m_fake.Get(m_guid).blConnected);
}

TEST_F(DnsWifiTest, ScanAsksEveryAdapterAndWaitsInSteps)
{
    OsGuid guid2 = m_guid;
    // Flips one bit of the GUID's last byte to make a second, distinct adapter.
    guid2.au8Data4[7] ^= 1;
    m_fake.AddAdapter(guid2);
    m_fake.Fail(EOsPlatWlanOp::Scan, 0);
    SetCfg(OS_CFGTAG_FORCENETSCANSSIDDELAY, "250");
    COsDnsNics osdnsnics(nullptr);
    // Each adapter gets exactly one scan request, and the wait hook runs three times under the 250
    // delay setting rather than once.
    EXPECT_TRUE(osdnsnics.NicsScanSsid(nullptr, nullptr, nullptr));
    EXPECT_EQ(m_fake.Get(m_guid).sizetScans, 1U);
    EXPECT_EQ(m_fake.Get(guid2).sizetScans, 1U);
    EXPECT_EQ(s_lDnsWifiTestWaits.load(), 3);
    // If the interfaces cannot be listed, the scan fails and logs that there are no interfaces.
    m_fake.Fail(EOsPlatWlanOp::EnumInterfaces, 5);
    EXPECT_FALSE(osdnsnics.NicsScanSsid(nullptr, nullptr, nullptr));
    EXPECT_TRUE(Logged("usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan interfaces..."));
}

} // namespace
