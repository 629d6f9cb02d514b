/*
 * NetworkManager back end of the Wi-Fi interface, run on a private GLib main loop on its own
 * thread. Each public call wraps its work in a shared CallState, queues it, wakes the loop through
 * an eventfd and waits with a timeout. On the loop the work either answers at once or starts a
 * libnm async request; the request's completion, through AsyncDone, records the answer. An adapter
 * is found by turning its identity into an interface name through the netif enumeration. Profiles
 * are the device's compatible wireless connections, turned to and from profile text, with custom
 * data kept in the connection's user setting. Open must succeed first, since every device call
 * answers "not running" while no client exists. Device signals become notifications for the
 * registered listeners.
 */
#include "wlan_libnm.h"

#include <NetworkManager.h>
#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "netif.h"

namespace {

// Longest wait for Open, which creates the client on the system bus.
constexpr int32_t kOpenMs = 5000;
// Longest wait for every other call before the caller gets a timeout.
constexpr int32_t kCallMs = 15000;
// Sync work finished on the loop; anything else means an async call is out.
constexpr uint32_t kPending = 0xFFFFFFFF;
// The client's interface state for "connected".
constexpr uint32_t kStateConnected = 1;
// Key inside the connection's user setting that holds the custom data; reads and writes use this
// one key, so data written by Set comes back from Get.
constexpr char kOwnerKey[] = "zvs.owner";
// Cap on non-blocking main-context iterations per shutdown pass in RunLoop.
constexpr size_t kDrainIterations = 100;

// Declared ahead so that CallPtr, and through it CallWork, can name the type before its
// definition.
struct CallState;
using CallPtr = std::shared_ptr<CallState>;
// Runs on the loop: answers a result, or kPending after starting an async
// call whose completion finishes the call.
using CallWork = std::function<uint32_t(const CallPtr &)>;
using CallFinish = std::function<uint32_t(GObject *, GAsyncResult *)>;

// One call handed to the loop. Sync work writes the caller's outputs while
// holding the mutex, and never once the caller has given up.
struct CallState {
    std::mutex mutex;
    std::condition_variable cv;
    // Set only by Finish; it is the predicate Call waits on.
    bool blDone = false;
    // Set by Call under the mutex when its wait runs out; Dispatch checks it before it runs the
    // work.
    bool blAbandoned = false;
    // Stays the timeout code until Finish writes the real answer.
    uint32_t u32Result = OS_PLATWLAN_ERROR_TIMEOUT;
    // Set by Call before the state is queued, and run once by Dispatch on the loop.
    CallWork fnWork;
    // Set by Hold and run by AsyncDone. It turns the GAsyncResult into a code.
    CallFinish fnFinish;
};

// Runs on the loop, from Dispatch for a direct answer or from AsyncDone for an async one. It
// records the answer and wakes the waiter under the call's mutex. It touches only the shared
// state, so it still works after the caller has given up.
void Finish(const CallPtr &a_pcall, uint32_t a_u32Result)
{
    std::lock_guard<std::mutex> lock(a_pcall->mutex);
    a_pcall->blDone = true;
    a_pcall->u32Result = a_u32Result;
    a_pcall->cv.notify_all();
}

// The user value of an async call: keeps the call alive until it returns.
gpointer Hold(const CallPtr &a_pcall, CallFinish a_fnFinish)
{
    // Stored before the async request starts, because AsyncDone reads it when the request
    // completes.
    a_pcall->fnFinish = std::move(a_fnFinish);
    // A heap copy of the shared pointer becomes the GLib user value. It holds a reference that
    // keeps the state alive after Call has returned on a timeout, and AsyncDone frees it.
    return new CallPtr(a_pcall);
}

// The one ready callback for every async request in this back end.
void AsyncDone(GObject *a_pobject, GAsyncResult *a_presult, gpointer a_pv)
{
    // Takes over the heap CallPtr from Hold, so the extra reference is dropped right after Finish.
    std::unique_ptr<CallPtr> ppcall(static_cast<CallPtr *>(a_pv));
    // The per-call finish turns the result into 0 or an error code, and Finish records it.
    Finish(*ppcall, (*ppcall)->fnFinish(a_pobject, a_presult));
}

// Frees the error and answers the caller's default. The GError's own domain, code and message are
// thrown away, so every failure of one request maps to one code.
uint32_t ErrorCode(GError *a_perror, uint32_t a_u32Default)
{
    if (a_perror == nullptr) {
        return 0;
    }
    g_error_free(a_perror);
    return a_u32Default;
}

// Runs on the caller's thread before anything is queued. It compares each netif entry's identity
// bytes with the GUID. It answers false when the enumeration fails or nothing matches, and callers
// turn that into "not found".
bool NameForGuid(const OsGuid &a_guid, std::string *a_pszName)
{
    std::vector<OsPlatNetif> anetif;
    if (OsPlatNetifEnumerate(&anetif) != OS_STS_SUCCESS) {
        return false;
    }
    for (const OsPlatNetif &osplatnetif : anetif) {
        if (memcmp(osplatnetif.au8Guid, &a_guid, sizeof(OsGuid)) == 0) {
            *a_pszName = osplatnetif.szName;
            return true;
        }
    }
    return false;
}

// Two lowercase digits per byte: bytes 0x41 0x0A give "410a"; a length of 0 gives "".
std::string HexOf(const uint8_t *a_pu8, size_t a_sizet)
{
    std::string szHex;
    char szByte[3];
    for (size_t sizetIndex = 0; sizetIndex < a_sizet; ++sizetIndex) {
        snprintf(szByte, sizeof(szByte), "%02x", a_pu8[sizetIndex]);
        szHex += szByte;
    }
    return szHex;
}

// False for an odd length, a digit that is not hex, or more than 32 bytes.
bool BytesOfHex(const std::string &a_szHex, OsPlatWlanSsid *a_pssid)
{
    // Checked before the loop so that sizetIndex + 1 stays in range and no byte lands past 32. For
    // example, 66 digits are 33 bytes and are refused.
    if (a_szHex.size() % 2 != 0 || a_szHex.size() / 2 > sizeof(a_pssid->au8Ssid)) {
        return false;
    }
    for (size_t sizetIndex = 0; sizetIndex < a_szHex.size(); sizetIndex += 2) {
        unsigned int uByte = 0;
        // The digit tests refuse what %2x alone would take, such as a sign or leading space.
        if (!isxdigit(static_cast<unsigned char>(a_szHex[sizetIndex])) ||
            !isxdigit(static_cast<unsigned char>(a_szHex[sizetIndex + 1])) ||
            sscanf(a_szHex.c_str() + sizetIndex, "%2x", &uByte) != 1) {
            return false;
        }
        a_pssid->au8Ssid[sizetIndex / 2] = static_cast<uint8_t>(uByte);
    }
    // The length is set only once every pair has parsed. An empty string passes with length 0, and
    // OsPlatWlanLibnmConnectionOf then refuses it.
    a_pssid->u32Length = static_cast<uint32_t>(a_szHex.size() / 2);
    return true;
}

// Zeroes the output first, so any false answer leaves a zero length. Null bytes, an empty SSID and
// one longer than 32 bytes are all refused.
bool SsidOf(GBytes *a_pbytes, OsPlatWlanSsid *a_pssid)
{
    *a_pssid = OsPlatWlanSsid{};
    if (a_pbytes == nullptr) {
        return false;
    }
    gsize sizetLength = 0;
    const void *pv = g_bytes_get_data(a_pbytes, &sizetLength);
    if (sizetLength == 0 || sizetLength > sizeof(a_pssid->au8Ssid)) {
        return false;
    }
    memcpy(a_pssid->au8Ssid, pv, sizetLength);
    a_pssid->u32Length = static_cast<uint32_t>(sizetLength);
    return true;
}

// The lengths are compared first, so memcmp reads only as far as both SSIDs go.
bool SameSsid(const OsPlatWlanSsid &a_ssid1, const OsPlatWlanSsid &a_ssid2)
{
    return a_ssid1.u32Length == a_ssid2.u32Length && memcmp(a_ssid1.au8Ssid, a_ssid2.au8Ssid, a_ssid1.u32Length) == 0;
}

// When the connection has no wireless setting, the output is not touched, which is why callers
// start from a zeroed SSID.
bool ConnectionSsid(NMConnection *a_pconnection, OsPlatWlanSsid *a_pssid)
{
    NMSettingWireless *psetting = nm_connection_get_setting_wireless(a_pconnection);
    return psetting != nullptr && SsidOf(nm_setting_wireless_get_ssid(psetting), a_pssid);
}

// Answers 2 only for ad-hoc mode; a null mode or any other mode answers 1.
uint32_t BssTypeOf(const char *a_szMode)
{
    return a_szMode != nullptr && strcmp(a_szMode, NM_SETTING_WIRELESS_MODE_ADHOC) == 0 ? 2 : 1;
}

// One daemon key-management value and the authentication, encryption and 802.1X words a profile
// text shows for it.
struct SecurityForm {
    const char *szKeyMgmt;
    const char *szAuthentication;
    const char *szEncryption;
    const char *szOneX;
};

// Key managements as profile texts; the first is the open network.
constexpr SecurityForm kSecurityForms[] = {
    {nullptr, "open", "none", "false"},       {"none", "open", "WEP", "false"},
    {"ieee8021x", "open", "WEP", "true"},     {"wpa-psk", "WPA2PSK", "AES", "false"},
    {"wpa-eap", "WPA2", "AES", "true"},       {"sae", "WPA3SAE", "AES", "false"},
    {"owe", "OWE", "AES", "false"},
};

// Takes the first table entry whose key management equals the connection's, so "sae" gives WPA3SAE
// with AES. No security setting, no key management or a value not in the table all fall back to
// the open entry.
const SecurityForm &SecurityOf(NMConnection *a_pconnection)
{
    NMSettingWirelessSecurity *psecurity = nm_connection_get_setting_wireless_security(a_pconnection);
    const char *szKeyMgmt = psecurity != nullptr ? nm_setting_wireless_security_get_key_mgmt(psecurity) : nullptr;
    for (const SecurityForm &form : kSecurityForms) {
        // The null check keeps the open entry from ever matching by value; that entry is reached
        // only as the fallback.
        if (szKeyMgmt != nullptr && form.szKeyMgmt != nullptr && strcmp(form.szKeyMgmt, szKeyMgmt) == 0) {
            return form;
        }
    }
    return kSecurityForms[0];
}

// Connection names and SSIDs come from anyone who may add a connection:
// markup in them must stay text, or a name could carry its own
// "<authentication>" into the profile read back.
std::string XmlEscape(const std::string &a_szText)
{
    // Only &, < and > are replaced; quote marks pass through as they are.
    std::string szEscaped;
    for (char ch : a_szText) {
        switch (ch) {
        case '&': szEscaped += "&amp;"; break;
        case '<': szEscaped += "&lt;"; break;
        case '>': szEscaped += "&gt;"; break;
        default: szEscaped += ch; break;
        }
    }
    return szEscaped;
}

// Decodes the five named entities in one left-to-right pass. "&amp;lt;" becomes "&lt;", not "<",
// because the index moves past each entity it decodes. Numeric references and unknown entities are
// copied unchanged.
std::string XmlUnescape(const std::string &a_szText)
{
    static const struct {
        const char *szEntity;
        char ch;
    } s_aentity[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string szText;
    for (size_t sizet = 0; sizet < a_szText.size();) {
        bool blEntity = false;
        for (const auto &entity : s_aentity) {
            // std::string::compare clamps the count at the end of the text, so a short tail simply
            // fails to match.
            if (a_szText.compare(sizet, strlen(entity.szEntity), entity.szEntity) == 0) {
                szText += entity.ch;
                sizet += strlen(entity.szEntity);
                blEntity = true;
                break;
            }
        }
        if (!blEntity) {
            szText += a_szText[sizet++];
        }
    }
    return szText;
}

// Text of the first bare <name>…</name> pair found at or after a_sizetFrom, with entities decoded.
// Tags that carry attributes are not matched.
std::string Element(const std::string &a_szXml, const char *a_szName, size_t a_sizetFrom, bool *a_pblFound)
{
    std::string szOpen = std::string("<") + a_szName + ">";
    std::string szClose = std::string("</") + a_szName + ">";
    return XmlUnescape(OsPlatWlanXmlBetween(a_szXml, szOpen.c_str(), szClose.c_str(), a_sizetFrom, a_pblFound));
}

// The daemon gives a quality from 0 to 100; the usual linear map to dBm.
int32_t DbmOf(uint8_t a_u8Strength)
{
    // Integer division: 100 gives -50, 75 gives -63, 0 gives -100.
    return static_cast<int32_t>(a_u8Strength) / 2 - 100;
}

// Maps the access point's flags to the auth and cipher codes of OsPlatWlanNetwork. RSN flags win
// over WPA flags when both are set.
void FillSecurity(NMAccessPoint *a_pap, OsPlatWlanNetwork *a_pnetwork)
{
    NM80211ApSecurityFlags rsn = nm_access_point_get_rsn_flags(a_pap);
    NM80211ApSecurityFlags wpa = nm_access_point_get_wpa_flags(a_pap);
    bool blPrivacy = (nm_access_point_get_flags(a_pap) & NM_802_11_AP_FLAGS_PRIVACY) != 0;
    a_pnetwork->blSecurityEnabled = blPrivacy || rsn != 0 || wpa != 0;
    NM80211ApSecurityFlags flags = rsn != 0 ? rsn : wpa;
    // SAE counts as a pre-shared key, so a WPA3 personal network reports 7.
    bool blPsk = (flags & (NM_802_11_AP_SEC_KEY_MGMT_PSK | NM_802_11_AP_SEC_KEY_MGMT_SAE)) != 0;
    if (rsn != 0) {
        a_pnetwork->u32Auth = blPsk ? 7 : 6;
    } else if (wpa != 0) {
        a_pnetwork->u32Auth = blPsk ? 4 : 3;
    } else {
        a_pnetwork->u32Auth = 1;
    }
    if ((flags & NM_802_11_AP_SEC_PAIR_CCMP) != 0) {
        a_pnetwork->u32Cipher = 4;
    } else if ((flags & NM_802_11_AP_SEC_PAIR_TKIP) != 0) {
        a_pnetwork->u32Cipher = 2;
    } else {
        // Privacy with no WPA or RSN flags reports WEP; no privacy at all reports no cipher.
        a_pnetwork->u32Cipher = blPrivacy ? 0x101 : 0;
    }
}

class COsPlatWlanLibnm : public COsPlatWlan {
public:
    ~COsPlatWlanLibnm() override;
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

private:
    // One registered callback. The user value is its key, so one user value has at most one entry.
    struct Listener {
        PFNOSPLATWLANNOTIFY pfnNotify;
        void *pvUser;
    };

    bool StartLoop();
    void RunLoop();
    uint32_t Call(int32_t a_lTimeoutMs, CallWork a_fnWork);
    uint32_t Opened(GObject *a_pobject, GAsyncResult *a_presult);
    static gboolean OnWake(gint a_lFd, GIOCondition a_condition, gpointer a_pv);
    static void Dispatch(const CallPtr &a_pcall);
    void ReleaseClient();
    // On an adapter's device, by its identity: the work gets the device.
    uint32_t OnDevice(const OsGuid &a_guid, std::function<uint32_t(const CallPtr &, NMDeviceWifi *)> a_fnWork);
    uint32_t OnProfile(const OsGuid &a_guid, const std::string &a_szName,
                       std::function<uint32_t(const CallPtr &, NMRemoteConnection *)> a_fnWork);
    NMRemoteConnection *FindProfile(NMDeviceWifi *a_pdevice, const std::string &a_szName) const;
    std::vector<NMRemoteConnection *> Profiles(NMDeviceWifi *a_pdevice) const;
    uint32_t StoreProfile(const CallPtr &a_pcall, NMDeviceWifi *a_pdevice, NMConnection *a_pconnection);
    uint32_t Update(const CallPtr &a_pcall, NMRemoteConnection *a_premote, NMConnection *a_pconnection);
    uint32_t ConnectBySsid(const CallPtr &a_pcall, NMDeviceWifi *a_pdevice,
                           const OsPlatWlanConnection &a_osplatwlanconnection);
    void AddNetwork(NMDeviceWifi *a_pdevice, NMAccessPoint *a_pap, std::vector<OsPlatWlanNetwork> *a_pvecNetworks);

    void Watch(NMDevice *a_pdevice);
    void Notify(uint32_t a_u32Source, uint32_t a_u32Code);
    static void OnDeviceAdded(NMClient *a_pclient, NMDevice *a_pdevice, gpointer a_pv);
    static void OnDeviceRemoved(NMClient *a_pclient, NMDevice *a_pdevice, gpointer a_pv);
    static void OnStateChanged(NMDevice *a_pdevice, guint a_uNew, guint a_uOld, guint a_uReason, gpointer a_pv);
    static void OnApAdded(NMDeviceWifi *a_pdevice, GObject *a_pap, gpointer a_pv);
    static void OnApRemoved(NMDeviceWifi *a_pdevice, GObject *a_pap, gpointer a_pv);
    static void OnLastScan(GObject *a_pobject, GParamSpec *a_pspec, gpointer a_pv);

    // Calls reach the loop through this queue and the eventfd, never through
    // GLib from another thread, so every hand-over is one the sanitizers see.
    std::mutex m_mutexQueue;
    // Guarded by m_mutexQueue; OnWake empties it in one swap.
    std::deque<CallPtr> m_dequeCalls;
    // Set by the destructor; OnWake quits the loop after it has dispatched the calls already
    // queued.
    bool m_blQuit = false;
    // -1 until StartLoop succeeds; a valid descriptor also marks the loop thread as running.
    int m_lWake = -1;
    std::thread m_thread;
    // Touched on the loop's thread only.
    GMainLoop *m_ploop = nullptr;
    // Null until Open's first client is made, and null again after ReleaseClient.
    NMClient *m_pclient = nullptr;
    // Held while callbacks run, so RegisterNotification returns only when no callback is under
    // way. This is also why a callback must not call back in.
    std::mutex m_mutexNotify;
    std::vector<Listener> m_vecListeners;
};

// With no loop ever started there is nothing to stop. Otherwise it sets the quit flag under the
// queue lock, wakes the loop and joins the thread. Calls still queued are dispatched before the
// loop ends.
COsPlatWlanLibnm::~COsPlatWlanLibnm()
{
    std::unique_lock<std::mutex> lock(m_mutexQueue);
    if (m_lWake < 0) {
        return;
    }
    m_blQuit = true;
    lock.unlock();
    eventfd_write(m_lWake, 1);
    m_thread.join();
    close(m_lWake);
}

// The queue lock makes concurrent first calls start exactly one thread; later calls find the
// descriptor and return at once.
bool COsPlatWlanLibnm::StartLoop()
{
    std::lock_guard<std::mutex> lock(m_mutexQueue);
    if (m_lWake >= 0) {
        return true;
    }
    // Non-blocking, so the read in OnWake never stalls the loop; the counter folds many writes
    // into one wake.
    m_lWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_lWake < 0) {
        return false;
    }
    // std::thread throws system_error when no thread can start. The descriptor is then closed and
    // reset so that a later call tries again.
    try {
        m_thread = std::thread(&COsPlatWlanLibnm::RunLoop, this);
    } catch (const std::system_error &) {
        close(m_lWake);
        m_lWake = -1;
        return false;
    }
    return true;
}

// Disconnects this object's handlers from every device and from the client before dropping the
// client. This keeps any later signal from reaching the object.
void COsPlatWlanLibnm::ReleaseClient()
{
    if (m_pclient == nullptr) {
        return;
    }
    const GPtrArray *pdevices = nm_client_get_devices(m_pclient);
    for (guint uIndex = 0; uIndex < pdevices->len; ++uIndex) {
        g_signal_handlers_disconnect_by_data(g_ptr_array_index(pdevices, uIndex), this);
    }
    g_signal_handlers_disconnect_by_data(m_pclient, this);
    g_clear_object(&m_pclient);
}

void COsPlatWlanLibnm::RunLoop()
{
    // A private context pushed as the thread default, so the client made in Open binds to it and
    // its signals and completions are dispatched on this thread.
    GMainContext *pcontext = g_main_context_new();
    g_main_context_push_thread_default(pcontext);
    m_ploop = g_main_loop_new(pcontext, FALSE);
    // The eventfd source is how queued calls and the quit request reach OnWake.
    GSource *psource = g_unix_fd_source_new(m_lWake, G_IO_IN);
    g_source_set_callback(psource, G_SOURCE_FUNC(OnWake), this, nullptr);
    g_source_attach(psource, pcontext);
    // Blocks until OnWake quits the loop.
    g_main_loop_run(m_ploop);
    // Calls still out land first, then the client's own clean-up runs;
    // bounded, in case something keeps adding work.
    for (int lPass = 0; lPass < 2; ++lPass) {
        // A non-blocking iteration answers false once nothing was dispatched, which ends the pass
        // early. The first pass lands completions before the client is released; the second runs
        // whatever the release scheduled, and its ReleaseClient then finds no client.
        for (size_t sizetIndex = 0; sizetIndex < kDrainIterations && g_main_context_iteration(pcontext, FALSE);
             ++sizetIndex) {
        }
        ReleaseClient();
    }
    // The source, the loop and the context are freed last, once no further iteration will run.
    g_source_destroy(psource);
    g_source_unref(psource);
    g_main_loop_unref(m_ploop);
    m_ploop = nullptr;
    g_main_context_pop_thread_default(pcontext);
    g_main_context_unref(pcontext);
}

// Runs on the loop. Reading the eventfd clears its counter, so several writes lead to one dispatch
// of the whole queue. The queue is swapped out under the lock and run outside it, so callers can
// keep queuing meanwhile.
gboolean COsPlatWlanLibnm::OnWake(gint a_lFd, GIOCondition, gpointer a_pv)
{
    auto *pthis = static_cast<COsPlatWlanLibnm *>(a_pv);
    eventfd_t value = 0;
    eventfd_read(a_lFd, &value);
    std::deque<CallPtr> dequeCalls;
    bool blQuit = false;
    {
        std::lock_guard<std::mutex> lock(pthis->m_mutexQueue);
        dequeCalls.swap(pthis->m_dequeCalls);
        blQuit = pthis->m_blQuit;
    }
    for (const CallPtr &pcall : dequeCalls) {
        Dispatch(pcall);
    }
    // The quit comes after dispatch, so calls queued before the destructor still run.
    if (blQuit) {
        g_main_loop_quit(pthis->m_ploop);
    }
    return G_SOURCE_CONTINUE;
}

// The work runs while it holds the call's mutex, so Call cannot mark the call abandoned in the
// middle of the work. Outputs written directly are therefore complete before Call can read or
// return.
void COsPlatWlanLibnm::Dispatch(const CallPtr &a_pcall)
{
    uint32_t u32Result = kPending;
    {
        std::lock_guard<std::mutex> lock(a_pcall->mutex);
        // The caller has already answered with a timeout and its outputs may be gone, so the work
        // is skipped and the call is never finished.
        if (a_pcall->blAbandoned) {
            return;
        }
        u32Result = a_pcall->fnWork(a_pcall);
    }
    // A pending answer means an async request is out; its AsyncDone will call Finish. Finish is
    // called only after the lock is released, because it takes the same mutex.
    if (u32Result != kPending) {
        Finish(a_pcall, u32Result);
    }
}

// Queues the work, wakes the loop and waits up to the timeout for Finish. On a timeout, still
// holding the call's mutex, it marks the call abandoned. That is what keeps work that refers to
// the caller's locals, as in EnumInterfaces, from running after the caller has returned.
uint32_t COsPlatWlanLibnm::Call(int32_t a_lTimeoutMs, CallWork a_fnWork)
{
    if (!StartLoop()) {
        return OS_PLATWLAN_ERROR_NOT_RUNNING;
    }
    CallPtr pcall = std::make_shared<CallState>();
    pcall->fnWork = std::move(a_fnWork);
    {
        std::lock_guard<std::mutex> lock(m_mutexQueue);
        m_dequeCalls.push_back(pcall);
    }
    eventfd_write(m_lWake, 1);
    std::unique_lock<std::mutex> lock(pcall->mutex);
    if (!pcall->cv.wait_for(lock, std::chrono::milliseconds(a_lTimeoutMs), [&] { return pcall->blDone; })) {
        pcall->blAbandoned = true;
        return OS_PLATWLAN_ERROR_TIMEOUT;
    }
    // The code that Finish stored: 0 or the client's error code.
    return pcall->u32Result;
}

uint32_t COsPlatWlanLibnm::Open()
{
    return Call(kOpenMs, [this](const CallPtr &a_pcall) -> uint32_t {
        // A second Open makes no new client; it only reports whether the daemon is running.
        if (m_pclient != nullptr) {
            return nm_client_get_nm_running(m_pclient) ? 0 : OS_PLATWLAN_ERROR_NOT_RUNNING;
        }
        // The bus is reached on this thread: without one that fails at once,
        // and no GLib worker thread is started for it.
        GError *perror = nullptr;
        GDBusConnection *pbus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &perror);
        if (pbus == nullptr) {
            return ErrorCode(perror, OS_PLATWLAN_ERROR_NOT_RUNNING);
        }
        // Client creation runs asynchronously over the bus already obtained; the call is finished
        // by Opened.
        g_async_initable_new_async(NM_TYPE_CLIENT, G_PRIORITY_DEFAULT, nullptr, AsyncDone,
                                   Hold(a_pcall, [this](GObject *a_pobject, GAsyncResult *a_presult) {
                                       return Opened(a_pobject, a_presult);
                                   }),
                                   NM_CLIENT_DBUS_CONNECTION, pbus, nullptr);
        g_object_unref(pbus);
        return kPending;
    });
}

// Runs on the loop through AsyncDone.
uint32_t COsPlatWlanLibnm::Opened(GObject *a_pobject, GAsyncResult *a_presult)
{
    GError *perror = nullptr;
    GObject *pobject = g_async_initable_new_finish(G_ASYNC_INITABLE(a_pobject), a_presult, &perror);
    if (pobject == nullptr) {
        return ErrorCode(perror, OS_PLATWLAN_ERROR_NOT_RUNNING);
    }
    // Two Opens can both start a client before either finishes; the later one is dropped and the
    // first one kept.
    if (m_pclient != nullptr) {
        g_object_unref(pobject);
        return nm_client_get_nm_running(m_pclient) ? 0 : OS_PLATWLAN_ERROR_NOT_RUNNING;
    }
    // Handlers carry this object as their data, so ReleaseClient and OnDeviceRemoved can remove
    // them in bulk.
    m_pclient = NM_CLIENT(pobject);
    g_signal_connect(m_pclient, "device-added", G_CALLBACK(OnDeviceAdded), this);
    g_signal_connect(m_pclient, "device-removed", G_CALLBACK(OnDeviceRemoved), this);
    const GPtrArray *pdevices = nm_client_get_devices(m_pclient);
    // Devices present now are watched here; later ones are watched through device-added.
    for (guint uIndex = 0; uIndex < pdevices->len; ++uIndex) {
        Watch(NM_DEVICE(g_ptr_array_index(pdevices, uIndex)));
    }
    return nm_client_get_nm_running(m_pclient) ? 0 : OS_PLATWLAN_ERROR_NOT_RUNNING;
}

// Resolves the interface name on the caller's thread, then on the loop requires a running client
// and a Wi-Fi device by that name. Otherwise it answers "not running" or "not found".
uint32_t COsPlatWlanLibnm::OnDevice(const OsGuid &a_guid,
                                    std::function<uint32_t(const CallPtr &, NMDeviceWifi *)> a_fnWork)
{
    std::string szName;
    if (!NameForGuid(a_guid, &szName)) {
        return OS_PLATWLAN_ERROR_NOT_FOUND;
    }
    // The name is captured by value, because the work runs later on another thread.
    return Call(kCallMs, [this, szName, fnWork = std::move(a_fnWork)](const CallPtr &a_pcall) -> uint32_t {
        if (m_pclient == nullptr || !nm_client_get_nm_running(m_pclient)) {
            return OS_PLATWLAN_ERROR_NOT_RUNNING;
        }
        NMDevice *pdevice = nm_client_get_device_by_iface(m_pclient, szName.c_str());
        if (pdevice == nullptr || !NM_IS_DEVICE_WIFI(pdevice)) {
            return OS_PLATWLAN_ERROR_NOT_FOUND;
        }
        return fnWork(a_pcall, NM_DEVICE_WIFI(pdevice));
    });
}

// Adds to OnDevice a lookup of the profile by name among the device's profiles, and answers "not
// found" when there is none.
uint32_t COsPlatWlanLibnm::OnProfile(const OsGuid &a_guid, const std::string &a_szName,
                                     std::function<uint32_t(const CallPtr &, NMRemoteConnection *)> a_fnWork)
{
    return OnDevice(a_guid, [this, a_szName, fnWork = std::move(a_fnWork)](const CallPtr &a_pcall,
                                                                          NMDeviceWifi *a_pdevice) -> uint32_t {
        NMRemoteConnection *premote = FindProfile(a_pdevice, a_szName);
        return premote != nullptr ? fnWork(a_pcall, premote) : OS_PLATWLAN_ERROR_NOT_FOUND;
    });
}

// Every wireless connection the device could activate, in the client's order. OnDevice has already
// made sure the client exists.
std::vector<NMRemoteConnection *> COsPlatWlanLibnm::Profiles(NMDeviceWifi *a_pdevice) const
{
    std::vector<NMRemoteConnection *> vecProfiles;
    const GPtrArray *pconnections = nm_client_get_connections(m_pclient);
    for (guint uIndex = 0; uIndex < pconnections->len; ++uIndex) {
        NMConnection *pconnection = NM_CONNECTION(g_ptr_array_index(pconnections, uIndex));
        if (nm_connection_is_type(pconnection, NM_SETTING_WIRELESS_SETTING_NAME) &&
            nm_device_connection_compatible(NM_DEVICE(a_pdevice), pconnection, nullptr)) {
            vecProfiles.push_back(NM_REMOTE_CONNECTION(pconnection));
        }
    }
    return vecProfiles;
}

// The first profile whose id matches wins when several share a name; connections without an id are
// skipped.
NMRemoteConnection *COsPlatWlanLibnm::FindProfile(NMDeviceWifi *a_pdevice, const std::string &a_szName) const
{
    for (NMRemoteConnection *premote : Profiles(a_pdevice)) {
        const char *szId = nm_connection_get_id(NM_CONNECTION(premote));
        if (szId != nullptr && a_szName == szId) {
            return premote;
        }
    }
    return nullptr;
}

// Only a device in the activated state with a settings connection counts; a device still
// activating or going down answers "not connected".
uint32_t COsPlatWlanLibnm::QueryConnection(const OsGuid &a_guid, OsPlatWlanConnection *a_posplatwlanconnection)
{
    return OnDevice(a_guid, [a_posplatwlanconnection](const CallPtr &, NMDeviceWifi *a_pdevice) -> uint32_t {
        NMActiveConnection *pactive = nm_device_get_active_connection(NM_DEVICE(a_pdevice));
        NMRemoteConnection *premote = pactive != nullptr ? nm_active_connection_get_connection(pactive) : nullptr;
        if (nm_device_get_state(NM_DEVICE(a_pdevice)) != NM_DEVICE_STATE_ACTIVATED || premote == nullptr) {
            return OS_PLATWLAN_ERROR_NOT_CONNECTED;
        }
        NMConnection *pconnection = NM_CONNECTION(premote);
        NMAccessPoint *pap = nm_device_wifi_get_active_access_point(a_pdevice);
        OsPlatWlanConnection osplatwlanconnection{};
        osplatwlanconnection.u32Mode = OS_PLATWLAN_MODE_PROFILE;
        NMSettingWireless *pwireless = nm_connection_get_setting_wireless(pconnection);
        osplatwlanconnection.u32BssType = BssTypeOf(pwireless != nullptr ? nm_setting_wireless_get_mode(pwireless)
                                                                          : nullptr);
        // The SSID comes from the active access point, else from the profile's wireless setting.
        if (pap == nullptr || !SsidOf(nm_access_point_get_ssid(pap), &osplatwlanconnection.ssid)) {
            ConnectionSsid(pconnection, &osplatwlanconnection.ssid);
        }
        const char *szId = nm_connection_get_id(pconnection);
        osplatwlanconnection.szProfileName = szId != nullptr ? szId : "";
        osplatwlanconnection.u32State = kStateConnected;
        // The daemon's 0 to 100 strength is passed on as the quality; with no access point it is
        // 0.
        osplatwlanconnection.u32SignalQuality = pap != nullptr ? nm_access_point_get_strength(pap) : 0;
        osplatwlanconnection.u32TxRate = nm_device_wifi_get_bitrate(a_pdevice);
        // The device gives one bitrate, which is used for both directions.
        osplatwlanconnection.u32RxRate = osplatwlanconnection.u32TxRate;
        *a_posplatwlanconnection = osplatwlanconnection;
        return 0;
    });
}

// Each profile is listed with flags 0; a connection with no id is listed under an empty name.
uint32_t COsPlatWlanLibnm::GetProfileList(const OsGuid &a_guid, std::vector<OsPlatWlanProfileInfo> *a_pvecProfiles)
{
    return OnDevice(a_guid, [this, a_pvecProfiles](const CallPtr &, NMDeviceWifi *a_pdevice) -> uint32_t {
        a_pvecProfiles->clear();
        for (NMRemoteConnection *premote : Profiles(a_pdevice)) {
            const char *szId = nm_connection_get_id(NM_CONNECTION(premote));
            a_pvecProfiles->push_back(OsPlatWlanProfileInfo{szId != nullptr ? szId : "", 0});
        }
        return 0;
    });
}

uint32_t COsPlatWlanLibnm::GetProfile(const OsGuid &a_guid, const std::string &a_szName, std::string *a_pszXml)
{
    // The text comes from OsPlatWlanLibnmProfileOf, the same form that OsPlatWlanLibnmConnectionOf
    // reads.
    return OnProfile(a_guid, a_szName, [a_pszXml](const CallPtr &, NMRemoteConnection *a_premote) -> uint32_t {
        *a_pszXml = OsPlatWlanLibnmProfileOf(NM_CONNECTION(a_premote));
        return 0;
    });
}

// Sends the whole settings of a_pconnection to replace the remote's, in memory only. Any daemon
// error answers "bad profile".
uint32_t COsPlatWlanLibnm::Update(const CallPtr &a_pcall, NMRemoteConnection *a_premote,
                                  NMConnection *a_pconnection)
{
    GVariant *psettings = nm_connection_to_dbus(a_pconnection, NM_CONNECTION_SERIALIZE_ALL);
    nm_remote_connection_update2(a_premote, psettings, NM_SETTINGS_UPDATE2_FLAG_IN_MEMORY, nullptr, nullptr,
                                 AsyncDone, Hold(a_pcall, [](GObject *a_pobject, GAsyncResult *a_presult) {
                                     GError *perror = nullptr;
                                     GVariant *presult = nm_remote_connection_update2_finish(
                                         NM_REMOTE_CONNECTION(a_pobject), a_presult, &perror);
                                     if (presult != nullptr) {
                                         g_variant_unref(presult);
                                     }
                                     return ErrorCode(perror, OS_PLATWLAN_ERROR_BAD_PROFILE);
                                 }));
    return kPending;
}

// When a profile of the same name exists, the new connection takes its UUID so that the update
// replaces that profile. Otherwise the connection is added as a new one, kept in memory only. Both
// ways finish asynchronously.
uint32_t COsPlatWlanLibnm::StoreProfile(const CallPtr &a_pcall, NMDeviceWifi *a_pdevice, NMConnection *a_pconnection)
{
    NMRemoteConnection *premote = FindProfile(a_pdevice, nm_connection_get_id(a_pconnection));
    if (premote != nullptr) {
        NMSettingConnection *psetting = nm_connection_get_setting_connection(a_pconnection);
        g_object_set(psetting, NM_SETTING_CONNECTION_UUID, nm_connection_get_uuid(NM_CONNECTION(premote)), nullptr);
        return Update(a_pcall, premote, a_pconnection);
    }
    GVariant *psettings = nm_connection_to_dbus(a_pconnection, NM_CONNECTION_SERIALIZE_ALL);
    nm_client_add_connection2(m_pclient, psettings, NM_SETTINGS_ADD_CONNECTION2_FLAG_IN_MEMORY, nullptr, TRUE, nullptr,
                              AsyncDone, Hold(a_pcall, [](GObject *a_pobject, GAsyncResult *a_presult) {
                                  GError *perror = nullptr;
                                  NMRemoteConnection *pnew = nm_client_add_connection2_finish(
                                      NM_CLIENT(a_pobject), a_presult, nullptr, &perror);
                                  if (pnew != nullptr) {
                                      g_object_unref(pnew);
                                  }
                                  return ErrorCode(perror, OS_PLATWLAN_ERROR_BAD_PROFILE);
                              }));
    return kPending;
}

// The text is parsed on the caller's thread before anything is queued. The shared pointer keeps
// the connection alive across the copies of the work and unrefs it when the last copy goes.
// *a_pu32Reason is set only for "bad profile"; any other failure leaves it 0.
uint32_t COsPlatWlanLibnm::SetProfile(const OsGuid &a_guid, const std::string &a_szXml, uint32_t *a_pu32Reason)
{
    *a_pu32Reason = 0;
    NMConnection *pconnection = OsPlatWlanLibnmConnectionOf(a_szXml);
    if (pconnection == nullptr) {
        *a_pu32Reason = OS_PLATWLAN_ERROR_BAD_PROFILE;
        return OS_PLATWLAN_ERROR_BAD_PROFILE;
    }
    std::shared_ptr<NMConnection> pheld(pconnection, g_object_unref);
    uint32_t u32Result = OnDevice(a_guid, [this, pheld](const CallPtr &a_pcall, NMDeviceWifi *a_pdevice) -> uint32_t {
        return StoreProfile(a_pcall, a_pdevice, pheld.get());
    });
    if (u32Result == OS_PLATWLAN_ERROR_BAD_PROFILE) {
        *a_pu32Reason = u32Result;
    }
    return u32Result;
}

uint32_t COsPlatWlanLibnm::DeleteProfile(const OsGuid &a_guid, const std::string &a_szName)
{
    // The delete finishes asynchronously; any error answers "not found".
    return OnProfile(a_guid, a_szName, [](const CallPtr &a_pcall, NMRemoteConnection *a_premote) -> uint32_t {
        nm_remote_connection_delete_async(a_premote, nullptr, AsyncDone,
                                          Hold(a_pcall, [](GObject *a_pobject, GAsyncResult *a_presult) {
                                              GError *perror = nullptr;
                                              nm_remote_connection_delete_finish(NM_REMOTE_CONNECTION(a_pobject),
                                                                                 a_presult, &perror);
                                              return ErrorCode(perror, OS_PLATWLAN_ERROR_NOT_FOUND);
                                          }));
        return kPending;
    });
}

uint32_t COsPlatWlanLibnm::GetProfileCustomUserData(const OsGuid &a_guid, const std::string &a_szName,
                                                    std::string *a_pszData)
{
    // Answers "not found" when the profile has no user setting or no value under the owner key.
    return OnProfile(a_guid, a_szName, [a_pszData](const CallPtr &, NMRemoteConnection *a_premote) -> uint32_t {
        NMSetting *psetting = nm_connection_get_setting(NM_CONNECTION(a_premote), NM_TYPE_SETTING_USER);
        const char *szData = psetting != nullptr ? nm_setting_user_get_data(NM_SETTING_USER(psetting), kOwnerKey)
                                                 : nullptr;
        if (szData == nullptr) {
            return OS_PLATWLAN_ERROR_NOT_FOUND;
        }
        *a_pszData = szData;
        return 0;
    });
}

uint32_t COsPlatWlanLibnm::SetProfileCustomUserData(const OsGuid &a_guid, const std::string &a_szName,
                                                    const std::string &a_szData)
{
    // A user-setting value is text: bytes with a zero cannot be kept whole.
    if (a_szData.find('\0') != std::string::npos) {
        return OS_PLATWLAN_ERROR_BAD_PROFILE;
    }
    return OnProfile(a_guid, a_szName,
                     [this, a_szData](const CallPtr &a_pcall, NMRemoteConnection *a_premote) -> uint32_t {
        // Works on a clone, so the remote's cached settings change only through the daemon's
        // update.
        std::shared_ptr<NMConnection> pconnection(nm_simple_connection_new_clone(NM_CONNECTION(a_premote)),
                                                  g_object_unref);
        NMSetting *psetting = nm_connection_get_setting(pconnection.get(), NM_TYPE_SETTING_USER);
        // A profile without a user setting gets a new one, which the connection takes over.
        if (psetting == nullptr) {
            psetting = nm_setting_user_new();
            nm_connection_add_setting(pconnection.get(), psetting);
        }
        // When libnm refuses the key or value, the call answers "bad profile" without asking the
        // daemon.
        if (!nm_setting_user_set_data(NM_SETTING_USER(psetting), kOwnerKey, a_szData.c_str(), nullptr)) {
            return OS_PLATWLAN_ERROR_BAD_PROFILE;
        }
        // Update turns the clone into settings before it returns, so the clone may be dropped when
        // this work ends.
        return Update(a_pcall, a_premote, pconnection.get());
    });
}

// Requires an SSID of 1 to 32 bytes. It builds a fresh wireless connection, ad-hoc only for BSS
// type 2, and adds and activates it on this device.
uint32_t COsPlatWlanLibnm::ConnectBySsid(const CallPtr &a_pcall, NMDeviceWifi *a_pdevice,
                                         const OsPlatWlanConnection &a_osplatwlanconnection)
{
    const OsPlatWlanSsid &ssid = a_osplatwlanconnection.ssid;
    if (ssid.u32Length == 0 || ssid.u32Length > sizeof(ssid.au8Ssid)) {
        return OS_PLATWLAN_ERROR_BAD_PROFILE;
    }
    std::shared_ptr<NMConnection> pconnection(nm_simple_connection_new(), g_object_unref);
    NMSetting *psetting = nm_setting_wireless_new();
    GBytes *pbytes = g_bytes_new(ssid.au8Ssid, ssid.u32Length);
    g_object_set(psetting, NM_SETTING_WIRELESS_SSID, pbytes, NM_SETTING_WIRELESS_MODE,
                 a_osplatwlanconnection.u32BssType == 2 ? NM_SETTING_WIRELESS_MODE_ADHOC
                                                        : NM_SETTING_WIRELESS_MODE_INFRA,
                 nullptr);
    g_bytes_unref(pbytes);
    nm_connection_add_setting(pconnection.get(), psetting);
    // Volatile: the daemon drops the connection when it goes down, so a
    // connect without a profile leaves none behind.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "persist", g_variant_new_string("volatile"));
    // No access point is named, and any error answers "general failure".
    nm_client_add_and_activate_connection2(
        m_pclient, pconnection.get(), NM_DEVICE(a_pdevice), nullptr, g_variant_builder_end(&builder), nullptr,
        AsyncDone, Hold(a_pcall, [](GObject *a_pobject, GAsyncResult *a_presult) {
            GError *perror = nullptr;
            NMActiveConnection *pactive =
                nm_client_add_and_activate_connection2_finish(NM_CLIENT(a_pobject), a_presult, nullptr, &perror);
            if (pactive != nullptr) {
                g_object_unref(pactive);
            }
            return ErrorCode(perror, OS_PLATWLAN_ERROR_GEN_FAILURE);
        }));
    return kPending;
}

uint32_t COsPlatWlanLibnm::Connect(const OsGuid &a_guid, const OsPlatWlanConnection &a_osplatwlanconnection)
{
    // An empty profile name takes the SSID path. A named profile is looked up and activated on
    // this device, and the SSID and BSS type given are then not used.
    return OnDevice(a_guid, [this, a_osplatwlanconnection](const CallPtr &a_pcall,
                                                           NMDeviceWifi *a_pdevice) -> uint32_t {
        if (a_osplatwlanconnection.szProfileName.empty()) {
            return ConnectBySsid(a_pcall, a_pdevice, a_osplatwlanconnection);
        }
        NMRemoteConnection *premote = FindProfile(a_pdevice, a_osplatwlanconnection.szProfileName);
        if (premote == nullptr) {
            return OS_PLATWLAN_ERROR_NOT_FOUND;
        }
        nm_client_activate_connection_async(
            m_pclient, NM_CONNECTION(premote), NM_DEVICE(a_pdevice), nullptr, nullptr, AsyncDone,
            Hold(a_pcall, [](GObject *a_pobject, GAsyncResult *a_presult) {
                GError *perror = nullptr;
                NMActiveConnection *pactive =
                    nm_client_activate_connection_finish(NM_CLIENT(a_pobject), a_presult, &perror);
                if (pactive != nullptr) {
                    g_object_unref(pactive);
                }
                return ErrorCode(perror, OS_PLATWLAN_ERROR_GEN_FAILURE);
            }));
        return kPending;
    });
}

uint32_t COsPlatWlanLibnm::Disconnect(const OsGuid &a_guid)
{
    // Any error in the disconnect answers "not connected", whatever its cause.
    return OnDevice(a_guid, [](const CallPtr &a_pcall, NMDeviceWifi *a_pdevice) -> uint32_t {
        nm_device_disconnect_async(NM_DEVICE(a_pdevice), nullptr, AsyncDone,
                                   Hold(a_pcall, [](GObject *a_pobject, GAsyncResult *a_presult) {
                                       GError *perror = nullptr;
                                       nm_device_disconnect_finish(NM_DEVICE(a_pobject), a_presult, &perror);
                                       return ErrorCode(perror, OS_PLATWLAN_ERROR_NOT_CONNECTED);
                                   }));
        return kPending;
    });
}

// Wi-Fi interface names are gathered on the loop, then matched to identities on the caller's
// thread. The order follows the netif enumeration, and names that netif does not list are dropped.
// On any failure the output vector is left as it was.
uint32_t COsPlatWlanLibnm::EnumInterfaces(std::vector<OsGuid> *a_pvecGuids)
{
    std::vector<std::string> vecNames;
    uint32_t u32Result = Call(kCallMs, [this, &vecNames](const CallPtr &) -> uint32_t {
        if (m_pclient == nullptr || !nm_client_get_nm_running(m_pclient)) {
            return OS_PLATWLAN_ERROR_NOT_RUNNING;
        }
        const GPtrArray *pdevices = nm_client_get_devices(m_pclient);
        for (guint uIndex = 0; uIndex < pdevices->len; ++uIndex) {
            NMDevice *pdevice = NM_DEVICE(g_ptr_array_index(pdevices, uIndex));
            if (NM_IS_DEVICE_WIFI(pdevice) && nm_device_get_iface(pdevice) != nullptr) {
                vecNames.emplace_back(nm_device_get_iface(pdevice));
            }
        }
        return 0;
    });
    std::vector<OsPlatNetif> anetif;
    if (u32Result == 0 && OsPlatNetifEnumerate(&anetif) != OS_STS_SUCCESS) {
        u32Result = OS_PLATWLAN_ERROR_GEN_FAILURE;
    }
    if (u32Result != 0) {
        return u32Result;
    }
    a_pvecGuids->clear();
    for (const OsPlatNetif &osplatnetif : anetif) {
        if (std::find(vecNames.begin(), vecNames.end(), osplatnetif.szName) != vecNames.end()) {
            OsGuid guid;
            memcpy(&guid, osplatnetif.au8Guid, sizeof(guid));
            a_pvecGuids->push_back(guid);
        }
    }
    return 0;
}

// The answer covers the scan request only; new results are announced later through OnLastScan.
uint32_t COsPlatWlanLibnm::Scan(const OsGuid &a_guid)
{
    return OnDevice(a_guid, [](const CallPtr &a_pcall, NMDeviceWifi *a_pdevice) -> uint32_t {
        nm_device_wifi_request_scan_async(a_pdevice, nullptr, AsyncDone,
                                          Hold(a_pcall, [](GObject *a_pobject, GAsyncResult *a_presult) {
                                              GError *perror = nullptr;
                                              nm_device_wifi_request_scan_finish(NM_DEVICE_WIFI(a_pobject),
                                                                                 a_presult, &perror);
                                              return ErrorCode(perror, OS_PLATWLAN_ERROR_GEN_FAILURE);
                                          }));
        return kPending;
    });
}

// Groups access points by SSID and skips those with no usable SSID. A repeat adds one BSSID and
// keeps the stronger signal: strengths 60 and 80 give -70 and -60 dBm, and -60 is kept. Mode,
// security, profile and connected flag come from the first access point seen for the SSID.
void COsPlatWlanLibnm::AddNetwork(NMDeviceWifi *a_pdevice, NMAccessPoint *a_pap,
                                  std::vector<OsPlatWlanNetwork> *a_pvecNetworks)
{
    OsPlatWlanSsid ssid{};
    if (!SsidOf(nm_access_point_get_ssid(a_pap), &ssid)) {
        return;
    }
    auto it = std::find_if(a_pvecNetworks->begin(), a_pvecNetworks->end(),
                           [&](const OsPlatWlanNetwork &a_network) { return SameSsid(a_network.ssid, ssid); });
    int32_t lDbm = DbmOf(nm_access_point_get_strength(a_pap));
    if (it != a_pvecNetworks->end()) {
        ++it->u32Bssids;
        it->lSignalDbm = std::max(it->lSignalDbm, lDbm);
        return;
    }
    OsPlatWlanNetwork network{};
    network.ssid = ssid;
    network.u32BssType = nm_access_point_get_mode(a_pap) == NM_802_11_MODE_ADHOC ? 2 : 1;
    network.u32Bssids = 1;
    network.blConnectable = true;
    // The PHY type is always reported as 1.
    network.u32PhyTypes = 1;
    network.lSignalDbm = lDbm;
    FillSecurity(a_pap, &network);
    // The first device profile with the same SSID names the network and sets its has-profile flag.
    for (NMRemoteConnection *premote : Profiles(a_pdevice)) {
        OsPlatWlanSsid ssidProfile{};
        if (ConnectionSsid(NM_CONNECTION(premote), &ssidProfile) && SameSsid(ssidProfile, ssid)) {
            network.szProfileName = nm_connection_get_id(NM_CONNECTION(premote));
            network.u32Flags |= OS_PLATWLAN_NETWORK_HAS_PROFILE;
            break;
        }
    }
    NMAccessPoint *pactive = nm_device_wifi_get_active_access_point(a_pdevice);
    OsPlatWlanSsid ssidActive{};
    // The network is marked connected only while the device is activated on an access point with
    // this SSID.
    if (nm_device_get_state(NM_DEVICE(a_pdevice)) == NM_DEVICE_STATE_ACTIVATED && pactive != nullptr &&
        SsidOf(nm_access_point_get_ssid(pactive), &ssidActive) && SameSsid(ssidActive, ssid)) {
        network.u32Flags |= OS_PLATWLAN_NETWORK_CONNECTED;
    }
    a_pvecNetworks->push_back(network);
}

uint32_t COsPlatWlanLibnm::GetAvailableNetworks(const OsGuid &a_guid, std::vector<OsPlatWlanNetwork> *a_pvecNetworks)
{
    return OnDevice(a_guid, [this, a_pvecNetworks](const CallPtr &, NMDeviceWifi *a_pdevice) -> uint32_t {
        // Networks come out in the order their first access point appears.
        a_pvecNetworks->clear();
        const GPtrArray *paps = nm_device_wifi_get_access_points(a_pdevice);
        for (guint uIndex = 0; uIndex < paps->len; ++uIndex) {
            AddNetwork(a_pdevice, NM_ACCESS_POINT(g_ptr_array_index(paps, uIndex)), a_pvecNetworks);
        }
        return 0;
    });
}

// Registering again with the same user value replaces the old entry, and a null function removes
// it. The mutex it shares with Notify is what makes the return mean that no callback for it is
// running.
uint32_t COsPlatWlanLibnm::RegisterNotification(PFNOSPLATWLANNOTIFY a_pfnNotify, void *a_pvUser)
{
    std::lock_guard<std::mutex> lock(m_mutexNotify);
    auto it = std::find_if(m_vecListeners.begin(), m_vecListeners.end(),
                           [&](const Listener &a_listener) { return a_listener.pvUser == a_pvUser; });
    if (it != m_vecListeners.end()) {
        m_vecListeners.erase(it);
    }
    if (a_pfnNotify != nullptr) {
        m_vecListeners.push_back(Listener{a_pfnNotify, a_pvUser});
    }
    return 0;
}

// Runs on the loop from signal handlers and calls every listener in turn while it holds the mutex.
void COsPlatWlanLibnm::Notify(uint32_t a_u32Source, uint32_t a_u32Code)
{
    std::lock_guard<std::mutex> lock(m_mutexNotify);
    for (const Listener &listener : m_vecListeners) {
        listener.pfnNotify(listener.pvUser, a_u32Source, a_u32Code);
    }
}

// Only Wi-Fi devices are watched. This object is the data for every handler, so one call can
// disconnect them all.
void COsPlatWlanLibnm::Watch(NMDevice *a_pdevice)
{
    if (!NM_IS_DEVICE_WIFI(a_pdevice)) {
        return;
    }
    g_signal_connect(a_pdevice, "state-changed", G_CALLBACK(OnStateChanged), this);
    g_signal_connect(a_pdevice, "access-point-added", G_CALLBACK(OnApAdded), this);
    g_signal_connect(a_pdevice, "access-point-removed", G_CALLBACK(OnApRemoved), this);
    g_signal_connect(a_pdevice, "notify::" NM_DEVICE_WIFI_LAST_SCAN, G_CALLBACK(OnLastScan), this);
}

// Wi-Fi devices that appear are watched and announced; other device types are ignored.
void COsPlatWlanLibnm::OnDeviceAdded(NMClient *, NMDevice *a_pdevice, gpointer a_pv)
{
    auto *pthis = static_cast<COsPlatWlanLibnm *>(a_pv);
    if (NM_IS_DEVICE_WIFI(a_pdevice)) {
        pthis->Watch(a_pdevice);
        pthis->Notify(OS_PLATWLAN_SOURCE_ACM, OS_PLATWLAN_ACM_INTERFACE_ARRIVAL);
    }
}

// Handlers are removed before the removal is announced, so the departed device reports nothing
// more.
void COsPlatWlanLibnm::OnDeviceRemoved(NMClient *, NMDevice *a_pdevice, gpointer a_pv)
{
    auto *pthis = static_cast<COsPlatWlanLibnm *>(a_pv);
    if (NM_IS_DEVICE_WIFI(a_pdevice)) {
        g_signal_handlers_disconnect_by_data(a_pdevice, pthis);
        pthis->Notify(OS_PLATWLAN_SOURCE_ACM, OS_PLATWLAN_ACM_INTERFACE_REMOVAL);
    }
}

// Entering the activated state sends both connected codes, and leaving it sends both disconnected
// codes. Other transitions and the reason are ignored.
void COsPlatWlanLibnm::OnStateChanged(NMDevice *, guint a_uNew, guint a_uOld, guint, gpointer a_pv)
{
    auto *pthis = static_cast<COsPlatWlanLibnm *>(a_pv);
    if (a_uNew == NM_DEVICE_STATE_ACTIVATED) {
        pthis->Notify(OS_PLATWLAN_SOURCE_ACM, OS_PLATWLAN_ACM_CONNECTION_COMPLETE);
        pthis->Notify(OS_PLATWLAN_SOURCE_MSM, OS_PLATWLAN_MSM_CONNECTED);
    } else if (a_uOld == NM_DEVICE_STATE_ACTIVATED) {
        pthis->Notify(OS_PLATWLAN_SOURCE_ACM, OS_PLATWLAN_ACM_DISCONNECTED);
        pthis->Notify(OS_PLATWLAN_SOURCE_MSM, OS_PLATWLAN_MSM_DISCONNECTED);
    }
}

// Each access point that appears is announced as a network available, even when its SSID is
// already listed.
void COsPlatWlanLibnm::OnApAdded(NMDeviceWifi *, GObject *, gpointer a_pv)
{
    static_cast<COsPlatWlanLibnm *>(a_pv)->Notify(OS_PLATWLAN_SOURCE_ACM, OS_PLATWLAN_ACM_NETWORK_AVAILABLE);
}

// Each access point that goes is announced as a network not available.
void COsPlatWlanLibnm::OnApRemoved(NMDeviceWifi *, GObject *, gpointer a_pv)
{
    static_cast<COsPlatWlanLibnm *>(a_pv)->Notify(OS_PLATWLAN_SOURCE_ACM, OS_PLATWLAN_ACM_NETWORK_NOT_AVAILABLE);
}

// Fires on every change of the device's last-scan time and reports a completed scan.
void COsPlatWlanLibnm::OnLastScan(GObject *, GParamSpec *, gpointer a_pv)
{
    static_cast<COsPlatWlanLibnm *>(a_pv)->Notify(OS_PLATWLAN_SOURCE_ACM, OS_PLATWLAN_ACM_SCAN_COMPLETE);
}

} // namespace

// Renders a connection as profile text. The SSID goes in both as hex and as escaped raw bytes, and
// a connection with no SSID gives empty values. Autoconnect shows as "auto", and the security
// words come from SecurityOf.
std::string OsPlatWlanLibnmProfileOf(NMConnection *a_pconnection)
{
    OsPlatWlanSsid ssid{};
    ConnectionSsid(a_pconnection, &ssid);
    NMSettingWireless *pwireless = nm_connection_get_setting_wireless(a_pconnection);
    NMSettingConnection *pconnection = nm_connection_get_setting_connection(a_pconnection);
    const char *szName = nm_connection_get_id(a_pconnection);
    const SecurityForm &security = SecurityOf(a_pconnection);
    OsPlatWlanProfileForm form{
        BssTypeOf(pwireless != nullptr ? nm_setting_wireless_get_mode(pwireless) : nullptr) == 2 ? "IBSS" : "ESS",
        pconnection != nullptr && nm_setting_connection_get_autoconnect(pconnection) ? "auto" : "manual",
        security.szAuthentication, security.szEncryption, security.szOneX};
    return OsPlatWlanProfileText(XmlEscape(szName != nullptr ? szName : ""), HexOf(ssid.au8Ssid, ssid.u32Length),
                                 XmlEscape(std::string(reinterpret_cast<const char *>(ssid.au8Ssid), ssid.u32Length)),
                                 form);
}

// Reads a profile text back into a new connection that the caller owns. The first <name> anywhere
// gives the profile name. The SSID comes from the <hex> after <SSIDConfig>, or else from the
// <name> after it. Only open with no encryption, or WPA2PSK with AES, is accepted.
NMConnection *OsPlatWlanLibnmConnectionOf(const std::string &a_szXml)
{
    bool blFound = false;
    std::string szName = Element(a_szXml, "name", 0, &blFound);
    size_t sizetConfig = a_szXml.find("<SSIDConfig>");
    if (!blFound || szName.empty() || sizetConfig == std::string::npos) {
        return nullptr;
    }
    OsPlatWlanSsid ssid{};
    std::string szHex = Element(a_szXml, "hex", sizetConfig, &blFound);
    // Hex that is present but malformed refuses the text; empty hex passes here and is refused
    // below for its zero length.
    if (blFound && !BytesOfHex(szHex, &ssid)) {
        return nullptr;
    }
    if (!blFound) {
        std::string szSsid = Element(a_szXml, "name", sizetConfig, &blFound);
        if (!blFound || szSsid.empty() || szSsid.size() > sizeof(ssid.au8Ssid)) {
            return nullptr;
        }
        memcpy(ssid.au8Ssid, szSsid.data(), szSsid.size());
        ssid.u32Length = static_cast<uint32_t>(szSsid.size());
    }
    // A missing element reads as an empty string, which matches neither accepted form.
    std::string szAuth = Element(a_szXml, "authentication", 0, &blFound);
    std::string szEncryption = Element(a_szXml, "encryption", 0, &blFound);
    std::string szKey = Element(a_szXml, "keyMaterial", 0, &blFound);
    bool blOpen = szAuth == "open" && szEncryption == "none";
    // The key must be 8 to 64 characters and not marked protected: a 3-character key is refused.
    bool blPsk = szAuth == "WPA2PSK" && szEncryption == "AES" && szKey.size() >= 8 && szKey.size() <= 64 &&
                 Element(a_szXml, "protected", 0, &blFound) != "true";
    if (ssid.u32Length == 0 || (!blOpen && !blPsk)) {
        return nullptr;
    }
    NMConnection *pconnection = nm_simple_connection_new();
    NMSetting *psetting = nm_setting_connection_new();
    // A fresh UUID is used; StoreProfile swaps in the existing one when the name matches a stored
    // profile.
    char *szUuid = nm_utils_uuid_generate();
    g_object_set(psetting, NM_SETTING_CONNECTION_ID, szName.c_str(), NM_SETTING_CONNECTION_UUID, szUuid,
                 NM_SETTING_CONNECTION_TYPE, NM_SETTING_WIRELESS_SETTING_NAME, NM_SETTING_CONNECTION_AUTOCONNECT,
                 static_cast<gboolean>(Element(a_szXml, "connectionMode", 0, &blFound) == "auto"), nullptr);
    g_free(szUuid);
    nm_connection_add_setting(pconnection, psetting);
    GBytes *pbytes = g_bytes_new(ssid.au8Ssid, ssid.u32Length);
    psetting = nm_setting_wireless_new();
    g_object_set(psetting, NM_SETTING_WIRELESS_SSID, pbytes, NM_SETTING_WIRELESS_MODE,
                 Element(a_szXml, "connectionType", 0, &blFound) == "IBSS" ? NM_SETTING_WIRELESS_MODE_ADHOC
                                                                            : NM_SETTING_WIRELESS_MODE_INFRA,
                 nullptr);
    g_bytes_unref(pbytes);
    nm_connection_add_setting(pconnection, psetting);
    if (blPsk) {
        psetting = nm_setting_wireless_security_new();
        g_object_set(psetting, NM_SETTING_WIRELESS_SECURITY_KEY_MGMT, "wpa-psk", NM_SETTING_WIRELESS_SECURITY_PSK,
                     szKey.c_str(), nullptr);
        nm_connection_add_setting(pconnection, psetting);
    }
    // Normalization fills in defaults and validates the connection. On failure the connection is
    // freed and the text refused.
    if (!nm_connection_normalize(pconnection, nullptr, nullptr, nullptr)) {
        g_object_unref(pconnection);
        return nullptr;
    }
    return pconnection;
}

// One instance, built on first use; its destructor at exit stops the loop thread.
COsPlatWlan *OsPlatWlanLibnm()
{
    static COsPlatWlanLibnm s_osplatwlanlibnm;
    return &s_osplatwlanlibnm;
}
