// Stand-in for the Wi-Fi client: an adapter's connection, its profiles and
// their custom data, the visible networks, connecting, disconnecting and
// scans. Texts are UTF-8, adapters are named by their braced identity. The
// back end is NetworkManager where the build has libnm, else one that
// answers "not installed". Tests set the scriptable fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "os_types.h"

struct OsPlatWlanSsid {
    uint32_t u32Length;
    uint8_t au8Ssid[32];
};

constexpr uint32_t OS_PLATWLAN_MODE_PROFILE = 0;
constexpr uint32_t OS_PLATWLAN_BSS_ANY = 3;

struct OsPlatWlanConnection {
    uint32_t u32Mode;
    uint32_t u32BssType;
    OsPlatWlanSsid ssid;
    std::string szProfileName;
    uint32_t u32State;
    uint32_t u32SignalQuality;
    uint32_t u32TxRate;
    uint32_t u32RxRate;
    uint32_t u32Flags;
};

constexpr uint32_t OS_PLATWLAN_NETWORK_CONNECTED = 1;
constexpr uint32_t OS_PLATWLAN_NETWORK_HAS_PROFILE = 2;
constexpr uint32_t OS_PLATWLAN_NETWORK_CONSOLE_PROFILE = 4;

// One visible network: the access points of one SSID.
struct OsPlatWlanNetwork {
    std::string szProfileName;
    OsPlatWlanSsid ssid;
    // 1 infrastructure, 2 independent.
    uint32_t u32BssType;
    uint32_t u32Bssids;
    bool blConnectable;
    uint32_t u32NotConnectableReason;
    uint32_t u32PhyTypes;
    int32_t lSignalDbm;
    bool blSecurityEnabled;
    // 1 open, 2 shared, 3 WPA, 4 WPA-PSK, 5 WPA-None, 6 RSNA, 7 RSNA with PSK.
    uint32_t u32Auth;
    // 0 none, 1 WEP-40, 2 TKIP, 4 CCMP, 5 WEP-104, 0x101 WEP.
    uint32_t u32Cipher;
    uint32_t u32Flags;
};

// The client's error codes the back ends answer with.
constexpr uint32_t OS_PLATWLAN_ERROR_NOT_CONNECTED = 2;
constexpr uint32_t OS_PLATWLAN_ERROR_GEN_FAILURE = 31;
constexpr uint32_t OS_PLATWLAN_ERROR_NOT_RUNNING = 1062;
constexpr uint32_t OS_PLATWLAN_ERROR_NOT_FOUND = 1168;
constexpr uint32_t OS_PLATWLAN_ERROR_BAD_PROFILE = 1206;
constexpr uint32_t OS_PLATWLAN_ERROR_TIMEOUT = 1460;

// Notification sources and the codes the back ends report.
constexpr uint32_t OS_PLATWLAN_SOURCE_ACM = 8;
constexpr uint32_t OS_PLATWLAN_SOURCE_MSM = 16;
constexpr uint32_t OS_PLATWLAN_ACM_SCAN_COMPLETE = 7;
constexpr uint32_t OS_PLATWLAN_ACM_SCAN_FAIL = 8;
constexpr uint32_t OS_PLATWLAN_ACM_CONNECTION_COMPLETE = 10;
constexpr uint32_t OS_PLATWLAN_ACM_INTERFACE_ARRIVAL = 13;
constexpr uint32_t OS_PLATWLAN_ACM_INTERFACE_REMOVAL = 14;
constexpr uint32_t OS_PLATWLAN_ACM_NETWORK_NOT_AVAILABLE = 18;
constexpr uint32_t OS_PLATWLAN_ACM_NETWORK_AVAILABLE = 19;
constexpr uint32_t OS_PLATWLAN_ACM_DISCONNECTED = 21;
constexpr uint32_t OS_PLATWLAN_ACM_ADHOC_STATE_CHANGE = 22;
constexpr uint32_t OS_PLATWLAN_MSM_CONNECTED = 4;
constexpr uint32_t OS_PLATWLAN_MSM_DISCONNECTED = 10;

// Runs on the back end's thread; must not call the interface.
using PFNOSPLATWLANNOTIFY = void (*)(void *a_pvUser, uint32_t a_u32Source, uint32_t a_u32Code);

// The text between the first a_szBegin at or after a_sizetFrom and the next
// a_szEnd; *a_pblFound false (and empty) when either is missing.
std::string OsPlatWlanXmlBetween(const std::string &a_szText, const char *a_szBegin, const char *a_szEnd,
                                 size_t a_sizetFrom, bool *a_pblFound);

// What a profile text says beyond its names: "ESS" or "IBSS", "auto" or
// "manual", the authentication and encryption, "true" or "false" for 802.1X.
struct OsPlatWlanProfileForm {
    const char *szType;
    const char *szMode;
    const char *szAuthentication;
    const char *szEncryption;
    const char *szOneX;
};

// A profile text in the one form discovery stores and the back ends render,
// so the same searches work on both.
std::string OsPlatWlanProfileText(const std::string &a_szName, const std::string &a_szHex, const std::string &a_szSsid,
                                  const OsPlatWlanProfileForm &a_form);

struct OsPlatWlanProfileInfo {
    std::string szName;
    uint32_t u32Flags;
};

class COsPlatWlan {
public:
    virtual ~COsPlatWlan() = default;
    // False when no client is built in at all.
    virtual bool Installed() = 0;
    // The calls below answer 0 or the client's error code.
    virtual uint32_t Open() = 0;
    // Answers an error when the adapter is on no network.
    virtual uint32_t QueryConnection(const OsGuid &a_guid, OsPlatWlanConnection *a_posplatwlanconnection) = 0;
    virtual uint32_t GetProfileList(const OsGuid &a_guid, std::vector<OsPlatWlanProfileInfo> *a_pvecProfiles) = 0;
    virtual uint32_t GetProfile(const OsGuid &a_guid, const std::string &a_szName, std::string *a_pszXml) = 0;
    // Stores a profile under the "<name>" its text gives.
    virtual uint32_t SetProfile(const OsGuid &a_guid, const std::string &a_szXml, uint32_t *a_pu32Reason) = 0;
    virtual uint32_t DeleteProfile(const OsGuid &a_guid, const std::string &a_szName) = 0;
    virtual uint32_t GetProfileCustomUserData(const OsGuid &a_guid, const std::string &a_szName,
                                              std::string *a_pszData) = 0;
    virtual uint32_t SetProfileCustomUserData(const OsGuid &a_guid, const std::string &a_szName,
                                              const std::string &a_szData) = 0;
    // An empty profile name connects to the SSID alone, leaving no profile.
    virtual uint32_t Connect(const OsGuid &a_guid, const OsPlatWlanConnection &a_osplatwlanconnection) = 0;
    virtual uint32_t Disconnect(const OsGuid &a_guid) = 0;
    virtual uint32_t EnumInterfaces(std::vector<OsGuid> *a_pvecGuids) = 0;
    virtual uint32_t Scan(const OsGuid &a_guid) = 0;
    virtual uint32_t GetAvailableNetworks(const OsGuid &a_guid, std::vector<OsPlatWlanNetwork> *a_pvecNetworks) = 0;
    // Calls back for the client's notifications until the same user value
    // comes with a null function; once that answers, no call is under way.
    virtual uint32_t RegisterNotification(PFNOSPLATWLANNOTIFY a_pfnNotify, void *a_pvUser) = 0;
};

// The interface in use: the not-installed back end unless a test set one.
COsPlatWlan *OsPlatWlanGet();
// Sets the interface (null: the back end again); answers the previous one.
COsPlatWlan *OsPlatWlanSet(COsPlatWlan *a_posplatwlan);

enum class EOsPlatWlanOp {
    Open, Query, GetProfileList, GetProfile, SetProfile, DeleteProfile, GetData, SetData, Connect, Disconnect,
    EnumInterfaces, Scan, Networks, Count
};

// Adapters with profiles and a current network, as the test scripts them;
// any operation can be made to fail with a code. Connecting to a profile
// takes the SSID from its text's "<name>" inside "<SSIDConfig>".
class COsPlatWlanFake : public COsPlatWlan {
public:
    struct Profile {
        std::string szXml;
        std::string szData;
    };
    struct Adapter {
        bool blConnected = false;
        OsPlatWlanConnection osplatwlanconnection{};
        std::map<std::string, Profile> mapProfiles;
        std::vector<std::string> vecOrder;
        size_t sizetScans = 0;
        std::vector<OsPlatWlanNetwork> vecNetworks;
    };

    bool Installed() override { return true; }
    uint32_t Open() override;
    uint32_t QueryConnection(const OsGuid &a_guid, OsPlatWlanConnection *a_posplatwlanconnection) override;
    uint32_t GetProfileList(const OsGuid &a_guid, std::vector<OsPlatWlanProfileInfo> *a_pvecProfiles) override;
    uint32_t GetProfile(const OsGuid &a_guid, const std::string &a_szName, std::string *a_pszXml) override;
    uint32_t SetProfile(const OsGuid &a_guid, const std::string &a_szXml, uint32_t *a_pu32Reason) override;
    uint32_t DeleteProfile(const OsGuid &a_guid, const std::string &a_szName) override;
    uint32_t GetProfileCustomUserData(const OsGuid &a_guid, const std::string &a_szName,
                                      std::string *a_pszData) override;
    uint32_t SetProfileCustomUserData(const OsGuid &a_guid, const std::string &a_szName,
                                      const std::string &a_szData) override;
    uint32_t Connect(const OsGuid &a_guid, const OsPlatWlanConnection &a_osplatwlanconnection) override;
    uint32_t Disconnect(const OsGuid &a_guid) override;
    uint32_t EnumInterfaces(std::vector<OsGuid> *a_pvecGuids) override;
    uint32_t Scan(const OsGuid &a_guid) override;
    uint32_t GetAvailableNetworks(const OsGuid &a_guid, std::vector<OsPlatWlanNetwork> *a_pvecNetworks) override;
    uint32_t RegisterNotification(PFNOSPLATWLANNOTIFY a_pfnNotify, void *a_pvUser) override;

    // Delivers a notification to the registered user, as the client would.
    void Notify(uint32_t a_u32Source, uint32_t a_u32Code);
    void Fail(EOsPlatWlanOp a_eop, uint32_t a_u32Code);
    void AddAdapter(const OsGuid &a_guid);
    void AddProfile(const OsGuid &a_guid, const std::string &a_szName, const std::string &a_szXml,
                    const std::string &a_szData);
    void ConnectTo(const OsGuid &a_guid, const std::string &a_szSsid, const std::string &a_szProfile);
    void SetNetworks(const OsGuid &a_guid, const std::vector<OsPlatWlanNetwork> &a_vecNetworks);
    Adapter Get(const OsGuid &a_guid);

private:
    uint32_t Failure(EOsPlatWlanOp a_eop) const { return m_au32Fail[static_cast<size_t>(a_eop)]; }
    Adapter *Find(const OsGuid &a_guid);

    std::mutex m_mutex;
    std::vector<std::pair<OsGuid, Adapter>> m_vecAdapters;
    PFNOSPLATWLANNOTIFY m_pfnNotify = nullptr;
    void *m_pvNotifyUser = nullptr;
    uint32_t m_au32Fail[static_cast<size_t>(EOsPlatWlanOp::Count)] = {};
};
