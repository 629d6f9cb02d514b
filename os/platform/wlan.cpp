/*
 * Chooses the WLAN back end at build time: libnm when present, otherwise a stub that answers every
 * call as not running. The choice is kept in s_slotWlan, where OsPlatWlanGet reads it and
 * OsPlatWlanSet replaces it. Two text helpers build a profile document and cut the text between
 * two tags out of one. COsPlatWlanFake is an in-memory back end: adapters in the order added, each
 * with its profiles, connection, scan count and networks, plus a per-operation error code set by
 * Fail that overrides the normal answer. Every fake method takes m_mutex, and Find relies on it
 * being held.
 */
#include "wlan.h"

#include <algorithm>
#include <cstring>

#include "interfaceslot.h"
#include "os_capabilities.h"
#if ZVS_HAVE_LIBNM
#include "wlan_libnm.h"
#endif

namespace {

constexpr uint32_t kNotRunning = OS_PLATWLAN_ERROR_NOT_RUNNING;
constexpr uint32_t kNotFound = OS_PLATWLAN_ERROR_NOT_FOUND;
constexpr uint32_t kNotConnected = OS_PLATWLAN_ERROR_NOT_CONNECTED;
constexpr uint32_t kBadProfile = OS_PLATWLAN_ERROR_BAD_PROFILE;

// Installed reports false and every call answers kNotRunning without touching its arguments.
class COsPlatWlanNone : public COsPlatWlan {
public:
    bool Installed() override { return false; }
    uint32_t Open() override { return kNotRunning; }
    uint32_t QueryConnection(const OsGuid &, OsPlatWlanConnection *) override { return kNotRunning; }
    uint32_t GetProfileList(const OsGuid &, std::vector<OsPlatWlanProfileInfo> *) override { return kNotRunning; }
    uint32_t GetProfile(const OsGuid &, const std::string &, std::string *) override { return kNotRunning; }
    uint32_t SetProfile(const OsGuid &, const std::string &, uint32_t *) override { return kNotRunning; }
    uint32_t DeleteProfile(const OsGuid &, const std::string &) override { return kNotRunning; }
    uint32_t GetProfileCustomUserData(const OsGuid &, const std::string &, std::string *) override
    {
        return kNotRunning;
    }
    uint32_t SetProfileCustomUserData(const OsGuid &, const std::string &, const std::string &) override
    {
        return kNotRunning;
    }
    uint32_t Connect(const OsGuid &, const OsPlatWlanConnection &) override { return kNotRunning; }
    uint32_t Disconnect(const OsGuid &) override { return kNotRunning; }
    uint32_t EnumInterfaces(std::vector<OsGuid> *) override { return kNotRunning; }
    uint32_t Scan(const OsGuid &) override { return kNotRunning; }
    uint32_t GetAvailableNetworks(const OsGuid &, std::vector<OsPlatWlanNetwork> *) override { return kNotRunning; }
    uint32_t RegisterNotification(PFNOSPLATWLANNOTIFY, void *) override { return kNotRunning; }
};

#if ZVS_HAVE_LIBNM
COsPlatWlan *BackEnd()
{
    return OsPlatWlanLibnm();
}
#else
COsPlatWlan *BackEnd()
{
    static COsPlatWlanNone s_osplatwlannone;
    return &s_osplatwlannone;
}
#endif

// Built during static initialisation, so BackEnd runs before main.
COsPlatInterfaceSlot<COsPlatWlan> s_slotWlan(BackEnd());

} // namespace

std::string OsPlatWlanProfileText(const std::string &a_szName, const std::string &a_szHex, const std::string &a_szSsid,
                                  const OsPlatWlanProfileForm &a_form)
{
    // The first <name> holds the profile name and the one inside <SSIDConfig> the SSID; the fake's
    // SetProfile and Connect rely on that order.
    return "<?xml version=\"1.0\"?>\n"
           "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\n"
           "\t<name>" +
           a_szName +
           "</name>\n"
           "\t<SSIDConfig>\n"
           "\t\t<SSID>\n"
           "\t\t\t<hex>" +
           a_szHex +
           "</hex>\n"
           "\t\t\t<name>" +
           a_szSsid +
           "</name>\n"
           "\t\t</SSID>\n"
           "\t</SSIDConfig>\n"
           "\t<connectionType>" +
           a_form.szType +
           "</connectionType>\n"
           "\t<connectionMode>" +
           a_form.szMode +
           "</connectionMode>\n"
           "\t<MSM>\n"
           "\t\t<security>\n"
           "\t\t\t<authEncryption>\n"
           "\t\t\t\t<authentication>" +
           a_form.szAuthentication +
           "</authentication>\n"
           "\t\t\t\t<encryption>" +
           a_form.szEncryption +
           "</encryption>\n"
           "\t\t\t\t<useOneX>" +
           a_form.szOneX +
           "</useOneX>\n"
           "\t\t\t</authEncryption>\n"
           "\t\t</security>\n"
           "\t</MSM>\n"
           "</WLANProfile>";
}

std::string OsPlatWlanXmlBetween(const std::string &a_szText, const char *a_szBegin, const char *a_szEnd,
                                 size_t a_sizetFrom, bool *a_pblFound)
{
    // Example: in "<a>x</a>" with "<a>" and "</a>" from 0, the end is found at 4 and the result is
    // "x". The end tag is searched from the start of the begin tag.
    size_t sizetBegin = a_szText.find(a_szBegin, a_sizetFrom);
    size_t sizetEnd = sizetBegin == std::string::npos ? sizetBegin : a_szText.find(a_szEnd, sizetBegin);
    *a_pblFound = sizetEnd != std::string::npos;
    if (!*a_pblFound) {
        return std::string();
    }
    sizetBegin += strlen(a_szBegin);
    return a_szText.substr(sizetBegin, sizetEnd - sizetBegin);
}

COsPlatWlan *OsPlatWlanGet()
{
    return s_slotWlan.Get();
}

COsPlatWlan *OsPlatWlanSet(COsPlatWlan *a_posplatwlan)
{
    return s_slotWlan.Set(a_posplatwlan);
}

COsPlatWlanFake::Adapter *COsPlatWlanFake::Find(const OsGuid &a_guid)
{
    // Linear search by byte comparison; with a GUID added twice, the first entry wins. Callers
    // hold m_mutex.
    for (auto &pair : m_vecAdapters) {
        if (memcmp(&pair.first, &a_guid, sizeof(OsGuid)) == 0) {
            return &pair.second;
        }
    }
    return nullptr;
}

uint32_t COsPlatWlanFake::Open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A code of 0 from Failure means nothing is injected, as every method here tests it against 0.
    return Failure(EOsPlatWlanOp::Open);
}

uint32_t COsPlatWlanFake::QueryConnection(const OsGuid &a_guid, OsPlatWlanConnection *a_posplatwlanconnection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    // Here an injected failure outranks an unknown adapter, while GetProfileList, Connect,
    // Disconnect, Scan and GetAvailableNetworks answer kNotFound for an unknown adapter first.
    if (Failure(EOsPlatWlanOp::Query) != 0) {
        return Failure(EOsPlatWlanOp::Query);
    }
    if (padapter == nullptr || !padapter->blConnected) {
        return kNotConnected;
    }
    *a_posplatwlanconnection = padapter->osplatwlanconnection;
    return 0;
}

uint32_t COsPlatWlanFake::GetProfileList(const OsGuid &a_guid, std::vector<OsPlatWlanProfileInfo> *a_pvecProfiles)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    if (Failure(EOsPlatWlanOp::GetProfileList) != 0 || padapter == nullptr) {
        return padapter == nullptr ? kNotFound : Failure(EOsPlatWlanOp::GetProfileList);
    }
    a_pvecProfiles->clear();
    // vecOrder lists the profiles in the order first added; the second field is always 0.
    for (const std::string &szName : padapter->vecOrder) {
        a_pvecProfiles->push_back(OsPlatWlanProfileInfo{szName, 0});
    }
    return 0;
}

uint32_t COsPlatWlanFake::GetProfile(const OsGuid &a_guid, const std::string &a_szName, std::string *a_pszXml)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    if (Failure(EOsPlatWlanOp::GetProfile) != 0) {
        return Failure(EOsPlatWlanOp::GetProfile);
    }
    if (padapter == nullptr || padapter->mapProfiles.count(a_szName) == 0) {
        return kNotFound;
    }
    *a_pszXml = padapter->mapProfiles[a_szName].szXml;
    return 0;
}

uint32_t COsPlatWlanFake::SetProfile(const OsGuid &a_guid, const std::string &a_szXml, uint32_t *a_pu32Reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    bool blFound = false;
    // The profile's name is the first <name> in the document, which in the layout of
    // OsPlatWlanProfileText comes before the SSID's.
    std::string szName = OsPlatWlanXmlBetween(a_szXml, "<name>", "</name>", 0, &blFound);
    *a_pu32Reason = 0;
    // The reason is kBadProfile on every refusal, even an injected one, while the return is the
    // injected code when there is one.
    if (Failure(EOsPlatWlanOp::SetProfile) != 0 || padapter == nullptr || !blFound || szName.empty()) {
        *a_pu32Reason = kBadProfile;
        return Failure(EOsPlatWlanOp::SetProfile) != 0 ? Failure(EOsPlatWlanOp::SetProfile) : kBadProfile;
    }
    // Storing an existing name keeps its place in vecOrder but resets its custom user data to
    // empty.
    if (padapter->mapProfiles.count(szName) == 0) {
        padapter->vecOrder.push_back(szName);
    }
    padapter->mapProfiles[szName] = Profile{a_szXml, std::string()};
    return 0;
}

uint32_t COsPlatWlanFake::DeleteProfile(const OsGuid &a_guid, const std::string &a_szName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    if (Failure(EOsPlatWlanOp::DeleteProfile) != 0) {
        return Failure(EOsPlatWlanOp::DeleteProfile);
    }
    if (padapter == nullptr || padapter->mapProfiles.erase(a_szName) == 0) {
        return kNotFound;
    }
    // The map and vecOrder hold the same names, so after a successful erase the find cannot miss.
    padapter->vecOrder.erase(std::find(padapter->vecOrder.begin(), padapter->vecOrder.end(), a_szName));
    return 0;
}

uint32_t COsPlatWlanFake::GetProfileCustomUserData(const OsGuid &a_guid, const std::string &a_szName,
                                                   std::string *a_pszData)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    if (Failure(EOsPlatWlanOp::GetData) != 0) {
        return Failure(EOsPlatWlanOp::GetData);
    }
    if (padapter == nullptr || padapter->mapProfiles.count(a_szName) == 0 ||
        padapter->mapProfiles[a_szName].szData.empty()) {
        return kNotFound;
    }
    *a_pszData = padapter->mapProfiles[a_szName].szData;
    return 0;
}

uint32_t COsPlatWlanFake::SetProfileCustomUserData(const OsGuid &a_guid, const std::string &a_szName,
                                                   const std::string &a_szData)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    if (Failure(EOsPlatWlanOp::SetData) != 0) {
        return Failure(EOsPlatWlanOp::SetData);
    }
    if (padapter == nullptr || padapter->mapProfiles.count(a_szName) == 0) {
        return kNotFound;
    }
    padapter->mapProfiles[a_szName].szData = a_szData;
    return 0;
}

uint32_t COsPlatWlanFake::Connect(const OsGuid &a_guid, const OsPlatWlanConnection &a_osplatwlanconnection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    if (Failure(EOsPlatWlanOp::Connect) != 0 || padapter == nullptr) {
        return padapter == nullptr ? kNotFound : Failure(EOsPlatWlanOp::Connect);
    }
    OsPlatWlanConnection osplatwlanconnection = a_osplatwlanconnection;
    // With a profile named, the SSID comes from the first <name> after <SSIDConfig> and replaces
    // any SSID the caller passed; without one, the connection is stored as given.
    if (!a_osplatwlanconnection.szProfileName.empty()) {
        auto it = padapter->mapProfiles.find(a_osplatwlanconnection.szProfileName);
        if (it == padapter->mapProfiles.end()) {
            return kNotFound;
        }
        bool blFound = false;
        size_t sizetConfig = it->second.szXml.find("<SSIDConfig>");
        std::string szSsid = OsPlatWlanXmlBetween(it->second.szXml, "<name>", "</name>", sizetConfig, &blFound);
        // find from npos also yields npos, so a profile without <SSIDConfig> fails both tests; an
        // SSID longer than au8Ssid is refused before the copy.
        if (sizetConfig == std::string::npos || !blFound || szSsid.size() > sizeof(osplatwlanconnection.ssid.au8Ssid)) {
            return kBadProfile;
        }
        osplatwlanconnection.ssid.u32Length = static_cast<uint32_t>(szSsid.size());
        memcpy(osplatwlanconnection.ssid.au8Ssid, szSsid.data(), szSsid.size());
    }
    padapter->blConnected = true;
    padapter->osplatwlanconnection = osplatwlanconnection;
    return 0;
}

uint32_t COsPlatWlanFake::Disconnect(const OsGuid &a_guid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    if (Failure(EOsPlatWlanOp::Disconnect) != 0 || padapter == nullptr) {
        return padapter == nullptr ? kNotFound : Failure(EOsPlatWlanOp::Disconnect);
    }
    padapter->blConnected = false;
    return 0;
}

uint32_t COsPlatWlanFake::EnumInterfaces(std::vector<OsGuid> *a_pvecGuids)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Failure(EOsPlatWlanOp::EnumInterfaces) != 0) {
        return Failure(EOsPlatWlanOp::EnumInterfaces);
    }
    a_pvecGuids->clear();
    for (const auto &pair : m_vecAdapters) {
        a_pvecGuids->push_back(pair.first);
    }
    return 0;
}

uint32_t COsPlatWlanFake::Scan(const OsGuid &a_guid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    if (Failure(EOsPlatWlanOp::Scan) != 0 || padapter == nullptr) {
        return padapter == nullptr ? kNotFound : Failure(EOsPlatWlanOp::Scan);
    }
    // Scan only counts calls; the networks come from SetNetworks.
    ++padapter->sizetScans;
    return 0;
}

uint32_t COsPlatWlanFake::GetAvailableNetworks(const OsGuid &a_guid, std::vector<OsPlatWlanNetwork> *a_pvecNetworks)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    if (Failure(EOsPlatWlanOp::Networks) != 0 || padapter == nullptr) {
        return padapter == nullptr ? kNotFound : Failure(EOsPlatWlanOp::Networks);
    }
    *a_pvecNetworks = padapter->vecNetworks;
    return 0;
}

uint32_t COsPlatWlanFake::RegisterNotification(PFNOSPLATWLANNOTIFY a_pfnNotify, void *a_pvUser)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A null callback clears the registration only when its user pointer matches the registered
    // one, so one client cannot unregister another; a non-null callback always replaces it.
    if (a_pfnNotify == nullptr && a_pvUser != m_pvNotifyUser) {
        return 0;
    }
    m_pfnNotify = a_pfnNotify;
    m_pvNotifyUser = a_pfnNotify != nullptr ? a_pvUser : nullptr;
    return 0;
}

void COsPlatWlanFake::Notify(uint32_t a_u32Source, uint32_t a_u32Code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pfnNotify != nullptr) {
        // The callback runs with m_mutex held, so it must not call back into this object;
        // std::mutex is not recursive and the call would deadlock.
        m_pfnNotify(m_pvNotifyUser, a_u32Source, a_u32Code);
    }
}

void COsPlatWlanFake::Fail(EOsPlatWlanOp a_eop, uint32_t a_u32Code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Indexed by the operation's enum value; storing 0 clears the injected failure.
    m_au32Fail[static_cast<size_t>(a_eop)] = a_u32Code;
}

void COsPlatWlanFake::AddAdapter(const OsGuid &a_guid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // No duplicate check: a repeated GUID is listed twice by EnumInterfaces, but Find only ever
    // reaches the first.
    m_vecAdapters.emplace_back(a_guid, Adapter());
}

void COsPlatWlanFake::AddProfile(const OsGuid &a_guid, const std::string &a_szName, const std::string &a_szXml,
                                 const std::string &a_szData)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    if (padapter == nullptr) {
        return;
    }
    // Same bookkeeping as SetProfile, except the custom user data comes from the caller.
    if (padapter->mapProfiles.count(a_szName) == 0) {
        padapter->vecOrder.push_back(a_szName);
    }
    padapter->mapProfiles[a_szName] = Profile{a_szXml, a_szData};
}

void COsPlatWlanFake::ConnectTo(const OsGuid &a_guid, const std::string &a_szSsid, const std::string &a_szProfile)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    // Unknown adapters and over-long SSIDs are ignored without any report.
    if (padapter == nullptr || a_szSsid.size() > sizeof(padapter->osplatwlanconnection.ssid.au8Ssid)) {
        return;
    }
    padapter->blConnected = true;
    // Cleared first, so no field from an earlier connection survives.
    padapter->osplatwlanconnection = OsPlatWlanConnection{};
    padapter->osplatwlanconnection.u32BssType = 1;
    padapter->osplatwlanconnection.ssid.u32Length = static_cast<uint32_t>(a_szSsid.size());
    memcpy(padapter->osplatwlanconnection.ssid.au8Ssid, a_szSsid.data(), a_szSsid.size());
    padapter->osplatwlanconnection.szProfileName = a_szProfile;
}

void COsPlatWlanFake::SetNetworks(const OsGuid &a_guid, const std::vector<OsPlatWlanNetwork> &a_vecNetworks)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    if (padapter != nullptr) {
        padapter->vecNetworks = a_vecNetworks;
    }
}

COsPlatWlanFake::Adapter COsPlatWlanFake::Get(const OsGuid &a_guid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Adapter *padapter = Find(a_guid);
    // Returns a copy, so the test can read it outside the lock; an unknown GUID gives a default
    // Adapter.
    return padapter != nullptr ? *padapter : Adapter();
}
