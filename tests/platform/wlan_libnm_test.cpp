/*
 * Tests the NetworkManager back end of the WLAN layer, which is built only when ZVS_HAVE_LIBNM is
 * set. One test points the system bus at a path nothing listens on and expects each COsPlatWlan
 * call to report the daemon as not running. The others convert profile XML to an NMConnection with
 * OsPlatWlanLibnmConnectionOf and back with OsPlatWlanLibnmProfileOf. They check that what is kept
 * reads back as written, that the SSID comes from the hex bytes, and that markup in a name stays
 * text. They also check that profiles which cannot be carried over give nullptr.
 */
#include "wlan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netif.h"
#include "os_capabilities.h"
#if ZVS_HAVE_LIBNM
#include <NetworkManager.h>

#include "wlan_libnm.h"
#endif

#if ZVS_HAVE_LIBNM
namespace {

// Builds a WLAN profile with an SSID given both as hex and as a name, an ESS connection type, the
// given connection mode, authentication and encryption, and no shared key.
std::string WlanLibnmTestProfile(const char *a_szName, const char *a_szHex, const char *a_szSsid,
                                 const char *a_szMode, const char *a_szAuth, const char *a_szEncryption)
{
    return std::string("<?xml version=\"1.0\"?>\n"
                       "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\n"
                       "\t<name>") +
           a_szName + "</name>\n\t<SSIDConfig>\n\t\t<SSID>\n\t\t\t<hex>" + a_szHex + "</hex>\n\t\t\t<name>" +
           a_szSsid + "</name>\n\t\t</SSID>\n\t</SSIDConfig>\n\t<connectionType>ESS</connectionType>\n"
                      "\t<connectionMode>" +
           a_szMode + "</connectionMode>\n\t<MSM>\n\t\t<security>\n\t\t\t<authEncryption>\n\t\t\t\t<authentication>" +
           a_szAuth + "</authentication>\n\t\t\t\t<encryption>" + a_szEncryption +
           "</encryption>\n\t\t\t\t<useOneX>false</useOneX>\n\t\t\t</authEncryption>\n\t\t</security>\n\t</MSM>\n"
           "</WLANProfile>";
}

// Inserts a passphrase key block just before the closing security tag of a profile made by the
// helper above.
std::string WlanLibnmTestWithKey(std::string a_szProfile, const char *a_szKey, const char *a_szProtected)
{
    std::string szKey = std::string("\t\t\t<sharedKey>\n\t\t\t\t<keyType>passPhrase</keyType>\n\t\t\t\t<protected>") +
                        a_szProtected + "</protected>\n\t\t\t\t<keyMaterial>" + a_szKey +
                        "</keyMaterial>\n\t\t\t</sharedKey>\n";
    a_szProfile.insert(a_szProfile.find("\t\t</security>"), szKey);
    return a_szProfile;
}

} // namespace
#endif

TEST(WlanLibnm, WithoutASystemBusEveryCallAnswersNotRunning)
{
#if ZVS_HAVE_LIBNM
    // Nothing listens there: no daemon, whatever this machine runs.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zvs-no-system-bus", 1);
    // Installed still reports true without the bus, and a second Open answers the same as the
    // first.
    COsPlatWlan *posplatwlan = OsPlatWlanLibnm();
    EXPECT_TRUE(posplatwlan->Installed());
    EXPECT_EQ(posplatwlan->Open(), OS_PLATWLAN_ERROR_NOT_RUNNING);
    EXPECT_EQ(posplatwlan->Open(), OS_PLATWLAN_ERROR_NOT_RUNNING);
    std::vector<OsGuid> vecGuids;
    EXPECT_EQ(posplatwlan->EnumInterfaces(&vecGuids), OS_PLATWLAN_ERROR_NOT_RUNNING);
    EXPECT_TRUE(vecGuids.empty());
    // A real interface's identity, so each call fails for want of the
    // daemon rather than of the device.
    std::vector<OsPlatNetif> anetif;
    ASSERT_EQ(OsPlatNetifEnumerate(&anetif), OS_STS_SUCCESS);
    ASSERT_FALSE(anetif.empty());
    OsGuid guid;
    // The GUID bytes are copied straight from the first enumerated interface.
    memcpy(&guid, anetif[0].au8Guid, sizeof(guid));
    OsPlatWlanConnection osplatwlanconnection{};
    std::string szText;
    uint32_t u32Reason = 0;
    std::vector<OsPlatWlanNetwork> vecNetworks;
    std::vector<OsPlatWlanProfileInfo> vecProfiles;
    std::string szProfile = WlanLibnmTestProfile("scan1", "7363616e31", "scan1", "auto", "open", "none");
    EXPECT_EQ(posplatwlan->QueryConnection(guid, &osplatwlanconnection), OS_PLATWLAN_ERROR_NOT_RUNNING);
    EXPECT_EQ(posplatwlan->GetProfileList(guid, &vecProfiles), OS_PLATWLAN_ERROR_NOT_RUNNING);
    EXPECT_EQ(posplatwlan->GetProfile(guid, "scan1", &szText), OS_PLATWLAN_ERROR_NOT_RUNNING);
    EXPECT_EQ(posplatwlan->SetProfile(guid, szProfile, &u32Reason), OS_PLATWLAN_ERROR_NOT_RUNNING);
    EXPECT_EQ(posplatwlan->DeleteProfile(guid, "scan1"), OS_PLATWLAN_ERROR_NOT_RUNNING);
    EXPECT_EQ(posplatwlan->GetProfileCustomUserData(guid, "scan1", &szText), OS_PLATWLAN_ERROR_NOT_RUNNING);
    EXPECT_EQ(posplatwlan->SetProfileCustomUserData(guid, "scan1", "zqscannerservice"),
              OS_PLATWLAN_ERROR_NOT_RUNNING);
    EXPECT_EQ(posplatwlan->Connect(guid, osplatwlanconnection), OS_PLATWLAN_ERROR_NOT_RUNNING);
    EXPECT_EQ(posplatwlan->Disconnect(guid), OS_PLATWLAN_ERROR_NOT_RUNNING);
    EXPECT_EQ(posplatwlan->Scan(guid), OS_PLATWLAN_ERROR_NOT_RUNNING);
    EXPECT_EQ(posplatwlan->GetAvailableNetworks(guid, &vecNetworks), OS_PLATWLAN_ERROR_NOT_RUNNING);
    OsGuid guidNone{};
    // A zeroed GUID matches no interface and gives not found even without the bus.
    EXPECT_EQ(posplatwlan->Scan(guidNone), OS_PLATWLAN_ERROR_NOT_FOUND);
#else
    GTEST_SKIP() << "built without libnm";
#endif
}

#if ZVS_HAVE_LIBNM
TEST(WlanLibnm, StoredProfilesReadBackInTheFormTheyWereWritten)
{
    struct Case {
        std::string szProfile;
        const char *szKeyMgmt;
        std::string szReadBack;
    };
    // Open profiles, in auto or manual mode, have no key management and read back unchanged. The
    // PSK profile becomes wpa-psk and reads back without its sharedKey block, equal to the profile
    // before the key was added.
    std::string szOpen = WlanLibnmTestProfile("scan1 profile", "7363616e31", "scan1", "auto", "open", "none");
    std::string szManual = WlanLibnmTestProfile("scan1", "7363616e31", "scan1", "manual", "open", "none");
    std::string szPsk = WlanLibnmTestProfile("home", "686f6d65", "home", "auto", "WPA2PSK", "AES");
    const Case acase[] = {
        {szOpen, nullptr, szOpen},
        {szManual, nullptr, szManual},
        // The passphrase goes to the daemon, never back into the text.
        {WlanLibnmTestWithKey(szPsk, "correct horse", "false"), "wpa-psk", szPsk},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szProfile);
        NMConnection *pconnection = OsPlatWlanLibnmConnectionOf(c.szProfile);
        ASSERT_NE(pconnection, nullptr);
        NMSettingWirelessSecurity *psecurity = nm_connection_get_setting_wireless_security(pconnection);
        // The ternary avoids reading from a null setting, and EXPECT_STREQ counts two null
        // pointers as equal, which is what the open rows expect.
        EXPECT_STREQ(psecurity != nullptr ? nm_setting_wireless_security_get_key_mgmt(psecurity) : nullptr,
                     c.szKeyMgmt);
        EXPECT_EQ(OsPlatWlanLibnmProfileOf(pconnection), c.szReadBack);
        // Each connection returned is released by the caller.
        g_object_unref(pconnection);
    }
}

TEST(WlanLibnm, ProfileSsidComesFromTheHexWholeBytes)
{
    // Not valid UTF-8 and longer than its text would say: the hex decides.
    std::string szProfile = WlanLibnmTestProfile("x", "ff00e96162", "x", "auto", "open", "none");
    NMConnection *pconnection = OsPlatWlanLibnmConnectionOf(szProfile);
    ASSERT_NE(pconnection, nullptr);
    gsize sizetLength = 0;
    GBytes *pbytes = nm_setting_wireless_get_ssid(nm_connection_get_setting_wireless(pconnection));
    const auto *pu8 = static_cast<const uint8_t *>(g_bytes_get_data(pbytes, &sizetLength));
    // All five bytes are kept, including the zero in the middle and the byte that is not valid
    // UTF-8.
    EXPECT_EQ(std::vector<uint8_t>(pu8, pu8 + sizetLength), (std::vector<uint8_t>{0xff, 0x00, 0xe9, 0x61, 0x62}));
    // Written back, the SSID appears as the same hex.
    EXPECT_NE(OsPlatWlanLibnmProfileOf(pconnection).find("<hex>ff00e96162</hex>"), std::string::npos);
    g_object_unref(pconnection);
}

// A connection may be named by anyone who adds one: markup in its name
// stays text and never turns the open network it names into another.
TEST(WlanLibnm, MarkupInANameStaysText)
{
    // Escaped markup: the parser must turn the entities back into characters for the connection
    // id, and writing the profile must escape them again.
    std::string szName = "a&lt;authentication&gt;WPA2PSK&lt;/authentication&gt;&amp;";
    NMConnection *pconnection =
        OsPlatWlanLibnmConnectionOf(WlanLibnmTestProfile(szName.c_str(), "6f70656e", "open", "auto", "open", "none"));
    ASSERT_NE(pconnection, nullptr);
    EXPECT_STREQ(nm_connection_get_id(pconnection), "a<authentication>WPA2PSK</authentication>&");
    std::string szProfile = OsPlatWlanLibnmProfileOf(pconnection);
    EXPECT_NE(szProfile.find("<name>" + szName + "</name>"), std::string::npos) << szProfile;
    // Parsing the written profile again still gives an open network with no security setting, and
    // the same text.
    NMConnection *pconnectionAgain = OsPlatWlanLibnmConnectionOf(szProfile);
    ASSERT_NE(pconnectionAgain, nullptr);
    EXPECT_EQ(nm_connection_get_setting_wireless_security(pconnectionAgain), nullptr);
    EXPECT_EQ(OsPlatWlanLibnmProfileOf(pconnectionAgain), szProfile);
    g_object_unref(pconnectionAgain);
    g_object_unref(pconnection);
}

TEST(WlanLibnm, ProfilesItCannotKeepFaithfullyAreRefused)
{
    std::string szPsk = WlanLibnmTestProfile("home", "686f6d65", "home", "auto", "WPA2PSK", "AES");
    // Refused: WEP, WPA2 without PSK, PSK with no key, PSK with a 5-character passphrase or a key
    // marked protected, hex with 7 digits or with non-hex digits, 66 hex digits giving 33 bytes,
    // an empty name, a bare name element, and empty text.
    const std::string aszProfile[] = {
        WlanLibnmTestProfile("home", "686f6d65", "home", "auto", "open", "WEP"),
        WlanLibnmTestProfile("home", "686f6d65", "home", "auto", "WPA2", "AES"),
        szPsk,
        WlanLibnmTestWithKey(szPsk, "short", "false"),
        WlanLibnmTestWithKey(szPsk, "01000000D08C9DDF0115D1118C7A00C04FC297EB", "true"),
        WlanLibnmTestProfile("home", "686f6d6", "home", "auto", "open", "none"),
        WlanLibnmTestProfile("home", "zz", "home", "auto", "open", "none"),
        WlanLibnmTestProfile("home", std::string(66, 'a').c_str(), "home", "auto", "open", "none"),
        WlanLibnmTestProfile("", "686f6d65", "home", "auto", "open", "none"),
        "<name>home</name>",
        "",
    };
    for (const std::string &szProfile : aszProfile) {
        SCOPED_TRACE(szProfile);
        EXPECT_EQ(OsPlatWlanLibnmConnectionOf(szProfile), nullptr);
    }
}
#endif
