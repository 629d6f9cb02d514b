/*
 * Network support for sessions. It covers resolving a scanner's host name through each adapter's
 * DNS suffixes, pinging a host by connecting to it, and reading port text. It also discovers a
 * static-IP scanner's model. DiscoverStaticipModel claims the closed session. NetDiscover loads
 * the device list and takes the first static-IP entry's ports as defaults. It then resolves the
 * host and runs a DeviceLock and DeviceUnlock to learn the vid and pid. OsUsbStaticipDeviceText
 * writes the matching entry's device-list text with the host and the given ports put in. The
 * "Scanner not found" log is throttled through a shared atomic time that OsUsbNetTerminateStatic
 * resets.
 */
#include "os_cosusbnet.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "netif.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosxmltext.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusblockexchange.h"
#include "usb/session/os_cosusbnew.h"

namespace {

// INT64_MIN marks "never logged", so the first failed ping with logging on always logs.
constexpr int64_t kNetNeverLogged = INT64_MIN;
constexpr size_t kNetNameSize = 512;
constexpr size_t kNetAddressSize = 256;
// The port Ping uses when its caller passes 0.
constexpr int32_t kNetPingPort = 5000;
constexpr int32_t kNetPingTimeout = 1000;
constexpr uint32_t kNetPortMax = 65535;
constexpr int32_t kNetLockTimeout = 3000;

// Holders that trace their delete as the session's objects do.
struct NetDelete {
    // OsUsbDelete takes a pointer's address, so the holder passes the address of its own copy.
    template <typename T>
    void operator()(T *a_pt) const
    {
        OsUsbDelete(&a_pt);
    }
};
template <typename T>
using NetHolder = std::unique_ptr<T, NetDelete>;

// When "Scanner not found" was last logged.
std::atomic<int64_t> s_tNetNotFound{kNetNeverLogged};

bool NetFits(int a_lWritten, size_t a_sizetBuffer)
{
    // snprintf returns a negative on error and the full length on truncation. For example, 600
    // characters into 512 bytes does not fit.
    return a_lWritten >= 0 && static_cast<size_t>(a_lWritten) < a_sizetBuffer;
}

bool NetAdapterSuits(int32_t a_eosusbwire, uint32_t a_u32IfType)
{
    // An Ethernet wire accepts every adapter except Wi-Fi, a Wi-Fi wire accepts only Wi-Fi, and
    // other wires accept every adapter.
    bool blWifi = a_u32IfType == OS_PLATNETIF_TYPE_WIFI;
    if (a_eosusbwire == OS_USBWIRE_ETHER) {
        return !blWifi;
    }
    return a_eosusbwire != OS_USBWIRE_WIFI || blWifi;
}

// At most once per ForceStaticipLogThrottle seconds, and whenever the
// clock went back; of racing callers one logs.
bool NetNotFoundDue()
{
    int64_t tNow = OsTimeSeconds();
    int64_t tLast = s_tNetNotFound.load();
    int64_t tThrottle = OsCfgLong(OS_CFGTAG_FORCESTATICIPLOGTHROTTLE, 0, 10);
    // With a throttle of 60, a last log at 100 and a time of 130 give no log. A time of 90 (clock
    // went back) logs. The default throttle of 0 always logs.
    if (tLast != kNetNeverLogged && tNow >= tLast && tNow - tLast < tThrottle) {
        return false;
    }
    // The exchange fails when another thread stored a time since the load above, so only one of
    // the racing callers logs.
    return s_tNetNotFound.compare_exchange_strong(tLast, tNow);
}

// Connects to the host (its TLS state wanted) or to the resolved address
// in clear text, up to the attempts given.
bool NetConnect(COsSocket *a_possocket, const char *a_szHost, const char *a_szAddress, const char *a_szPort,
                int32_t a_lAttempts, int32_t a_lTimeout, int32_t *a_plTls, int32_t a_lTlsSetting)
{
    for (int32_t l = 0; l < a_lAttempts; ++l) {
        // With a TLS pointer it connects by host name under the TLS setting. Without one it
        // connects to the resolved address without TLS.
        EOSSTS eossts = a_plTls != nullptr
                            ? a_possocket->Connect(a_szHost, a_szPort, "COsUsb::Ping:Lockportout", 0, 0, a_lTimeout,
                                                   false, false, a_lTlsSetting)
                            : a_possocket->Connect(a_szAddress, a_szPort, "COsUsb::Ping:Lockportout", 0, 0,
                                                   a_lTimeout, false, false, OS_SOCKETTLS_NONE);
        if (eossts == OS_STS_SUCCESS) {
            if (a_plTls != nullptr) {
                *a_plTls = a_possocket->GetTlsVersion() != 0 ? 2 : 1;
            }
            return true;
        }
    }
    return false;
}

// Names already asked are not asked again: every adapter carries the
// same search domains.
EOSSTS NetLookUp(COsDnsResolver *a_posdnsresolver, const char *a_szName, std::vector<std::string> *a_paszAsked,
                 char *a_szAnswer, size_t a_sizetAnswer)
{
    // A repeated name returns OS_STS_NOTFOUND without a query. NetFindName skips that, keeping the
    // last real status.
    for (const std::string &szAsked : *a_paszAsked) {
        if (szAsked == a_szName) {
            return OS_STS_NOTFOUND;
        }
    }
    a_paszAsked->emplace_back(a_szName);
    return a_posdnsresolver->QueryA(a_szName, a_szAnswer, a_sizetAnswer);
}

// The first adapter's name whose answer suits; the last lookup's status
// otherwise (257 when no adapter has a suffix, 1 when answers came but none
// matched).
EOSSTS NetFindName(const std::vector<OsPlatNetif> &a_anetif, const char *a_szHostName, int32_t a_eosusbwire,
                   const char *a_szAddress, char *a_szName)
{
    NetHolder<COsDnsResolver> pdnsresolver;
    std::vector<std::string> aszAsked;
    // Stays as the result when no suiting adapter has a suffix that forms a fitting name.
    EOSSTS eosstsLast = OS_STS_FILENOTFOUND;
    for (const OsPlatNetif &osplatnetif : a_anetif) {
        if (!NetAdapterSuits(a_eosusbwire, osplatnetif.u32IfType)) {
            continue;
        }
        for (const std::string &szSuffix : osplatnetif.aszDnsSuffix) {
            // A host and suffix pair that would not fit the name buffer is skipped.
            if (!NetFits(snprintf(a_szName, kNetNameSize, "%s.%s", a_szHostName, szSuffix.c_str()), kNetNameSize)) {
                continue;
            }
            // The resolver is made only when a first lookup is due, and the holder deletes it on
            // every return.
            if (pdnsresolver == nullptr) {
                pdnsresolver.reset(OsUsbNew<COsDnsResolver>("COsDnsResolver"));
                if (pdnsresolver == nullptr) {
                    OS_LOG(OS_LOGLEVEL_ERROR, "COsDsnResolver failed...");
                    return OS_STS_FAIL;
                }
            }
            char szAnswer[kNetAddressSize];
            EOSSTS eossts = NetLookUp(pdnsresolver.get(), a_szName, &aszAsked, szAnswer, sizeof(szAnswer));
            if (eossts == OS_STS_NOTFOUND) {
                continue;
            }
            // An empty wanted address accepts any answer. Otherwise the answer's text must equal
            // it exactly.
            if (eossts == OS_STS_SUCCESS && (a_szAddress[0] == '\0' || strcmp(szAnswer, a_szAddress) == 0)) {
                return OS_STS_SUCCESS;
            }
            // An answer that came back but did not match is recorded as OS_STS_FAIL, while other
            // failures keep their own status.
            eosstsLast = eossts == OS_STS_SUCCESS ? OS_STS_FAIL : eossts;
        }
    }
    // The name is cleared so a failure hands back no leftover candidate.
    a_szName[0] = '\0';
    return eosstsLast;
}

// Replaces the element's whole text, opening to closing tag, with the port.
bool NetReplacePort(std::string *a_psz, const char *a_szElement, uint32_t a_u32Port)
{
    // Port 0 means no port was given, so the text is left as it is.
    if (a_u32Port == 0) {
        return true;
    }
    std::string szOpen = std::string("<") + a_szElement + ">";
    std::string szClose = std::string("</") + a_szElement + ">";
    size_t sizetStart = a_psz->find(szOpen);
    // The closing tag is searched only after the opening one, so a closing tag earlier in the text
    // is never taken.
    size_t sizetEnd = sizetStart == std::string::npos ? std::string::npos : a_psz->find(szClose, sizetStart);
    if (sizetEnd == std::string::npos) {
        return false;
    }
    // Example: "<lockportin>…</lockportin>" with 9200 becomes "<lockportin>9200</lockportin>",
    // whatever the old content was, CDATA included.
    a_psz->replace(sizetStart, sizetEnd + szClose.size() - sizetStart,
                   szOpen + std::to_string(a_u32Port) + szClose);
    return true;
}

// The first static-IP entry of the list, copied out under its lock.
bool NetFirstStaticip(COsDeviceList *a_posdevicelist, OsUsbFind *a_posusbfind)
{
    // The matching entry is copied out before the lock ends, so the copy outlives the list walk.
    OsUsbFind *posusbfind = a_posdevicelist->GetFirst("COsUsbImpl::DiscoverStaticipModel", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(a_posdevicelist);
    for (; posusbfind != nullptr; posusbfind = a_posdevicelist->GetNext(posusbfind)) {
        if (posusbfind->eosusbwire == OS_USBWIRE_STATICIP) {
            *a_posusbfind = *posusbfind;
            return true;
        }
    }
    return false;
}

// The caller's port when it reads as one, else the entry's.
uint32_t NetPort(const char *a_szGiven, const char *a_szEntry)
{
    // Example: a given "abc" or "0" reads as 0, so the entry's port text is used.
    uint32_t u32Port = OsUsbPortNumber(a_szGiven);
    return u32Port != 0 ? u32Port : OsUsbPortNumber(a_szEntry);
}

// Discovery on a session the caller holds open for it: the static-IP
// entry, the host's address, the ports, and the ids the lock exchange tells.
void NetDiscover(COsUsbImpl *a_posusbimpl, const char *a_szHost, const char *const a_apszPort[3], char *a_szOut,
                 size_t a_sizetOut)
{
    OsUsbImplPod *p = a_posusbimpl->GetPod();
    NetHolder<COsDeviceList> pdevicelist(OsUsbNew<COsDeviceList>("COsDeviceList"));
    if (pdevicelist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
    }
    if (pdevicelist->Load(true, nullptr) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Load failed...");
        return;
    }
    OsUsbFind osusbfindEntry{};
    if (!NetFirstStaticip(pdevicelist.get(), &osusbfindEntry)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "upbpnp>>> DiscoverStaticipModel: no staticip's found...");
        return;
    }
    // Marks the session as static-IP with lock pipes, so the DeviceLock below runs over sockets to
    // this address.
    p->m_osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_STATICIP;
    p->m_posusbinfo = &p->m_osusbinfo;
    p->m_osusbopen.osusbopenpipe[OS_USBPIPE_LOCKIN].eosusbpipe = OS_USBPIPE_LOCKIN;
    p->m_osusbopen.osusbopenpipe[OS_USBPIPE_LOCKOUT].eosusbpipe = OS_USBPIPE_LOCKOUT;
    // The resolver empties its output first: it reads from a copy.
    char szHost[kNetAddressSize];
    // The copy protects the caller's text, since the resolver empties its output first.
    SStrNcpy(szHost, sizeof(szHost), a_szHost, sizeof(szHost) - 1);
    char szAddress[kNetAddressSize];
    // A resolver on the stack does this one lookup. An empty answer means the host was not found.
    COsDnsResolver().QueryA(szHost, szAddress, sizeof(szAddress));
    SStrCpy(p->m_osusbinfo.osusbfind.szAddress, sizeof(p->m_osusbinfo.osusbfind.szAddress), szAddress);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "upbpnp>>> DiscoverStaticipModel: <%s> --> <%s>", szHost, szAddress);
    if (szAddress[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> DiscoverStaticipModel: couldn't find anything for...<%s>", szHost);
        return;
    }
    // Each lock and event port comes from the caller when given and otherwise from the entry. All
    // are in place before DeviceLock reads them.
    p->m_alPort[OS_USBPORT_LOCKOUT] = static_cast<int32_t>(NetPort(a_apszPort[0], osusbfindEntry.szLockPortOut));
    p->m_alPort[OS_USBPORT_LOCKIN] = static_cast<int32_t>(NetPort(a_apszPort[1], osusbfindEntry.szLockPortIn));
    p->m_alPort[OS_USBPORT_INTERRUPT] = static_cast<int32_t>(NetPort(a_apszPort[2], osusbfindEntry.szEventPortIn));
    uint16_t u16Vid = 0;
    uint16_t u16Pid = 0;
    // The lock's status is not checked. The ids stay 0 unless the exchange reports them, and the
    // check below uses that.
    a_posusbimpl->DeviceLock(kNetLockTimeout, "DiscoverStaticipModel", 0, 1, 0, &u16Vid, &u16Pid, 0);
    a_posusbimpl->DeviceUnlock(1, 0);
    p->m_posusbinfo = nullptr;
    if (u16Vid == 0 || u16Pid == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> DiscoverStaticipModel: no device found...");
        return;
    }
    // Only the caller's own ports are passed on. A 0 leaves the entry's port text untouched in the
    // output.
    const uint32_t au32Given[3] = {OsUsbPortNumber(a_apszPort[0]), OsUsbPortNumber(a_apszPort[1]),
                                   OsUsbPortNumber(a_apszPort[2])};
    OsUsbStaticipDeviceText(pdevicelist.get(), u16Vid, u16Pid, szHost, szAddress, au32Given, a_szOut, a_sizetOut);
}

} // namespace

EOSSTS OsUsbResolveHostName(const char *a_szHostName, int32_t a_eosusbwire, const char *a_szAddress, char *a_szOut,
                            size_t a_sizetOut, int32_t a_lTls)
{
    if (a_szHostName == nullptr || a_szAddress == nullptr || a_szOut == nullptr || a_sizetOut == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return OS_STS_FAIL;
    }
    // Cleared first, so every failure after this point leaves an empty result.
    a_szOut[0] = '\0';
    std::vector<OsPlatNetif> anetif;
    if (OsPlatNetifEnumerate(&anetif) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "GetAdapterAddresses failed...");
        return OS_STS_FAIL;
    }
    char szName[kNetNameSize];
    EOSSTS eossts = NetFindName(anetif, a_szHostName, a_eosusbwire, a_szAddress, szName);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    int32_t lTls = 0;
    // A TLS pointer is given and no address is wanted, so Ping connects by name with the TLS
    // setting and skips its own resolve.
    if (!COsUsb::Ping(szName, kNetPingPort, 0, 1, kNetPingTimeout, &lTls, nullptr, 0, false, a_lTls) ||
        !NetFits(snprintf(a_szOut, a_sizetOut, "%s", szName), a_sizetOut)) {
        a_szOut[0] = '\0';
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

bool OsUsbResolveHostNameFound(const char *a_szHostName, int32_t a_eosusbwire, const char *a_szAddress,
                               char *a_szOut, size_t a_sizetOut, int32_t a_lTls)
{
    return OsUsbResolveHostName(a_szHostName, a_eosusbwire, a_szAddress, a_szOut, a_sizetOut, a_lTls) ==
           OS_STS_SUCCESS;
}

bool COsUsb::Ping(const char *a_szHost, int32_t a_lPort, int32_t /*a_lUnused*/, int32_t a_lAttempts,
                  int32_t a_lTimeout, int32_t *a_plTls, char *a_szAddress, size_t a_sizetAddress,
                  bool a_blLogNotFound, int32_t a_lTlsSetting)
{
    if (a_szAddress != nullptr && a_sizetAddress > 0) {
        a_szAddress[0] = '\0';
    }
    // Zero attempts or a zero time-out counts as reachable without any connect.
    if (a_lAttempts == 0 || a_lTimeout == 0) {
        return true;
    }
    if (a_szHost == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return false;
    }
    char szPort[16];
    snprintf(szPort, sizeof(szPort), "%d", a_lPort == 0 ? kNetPingPort : a_lPort);
    if (a_plTls != nullptr) {
        *a_plTls = 0;
    }
    char szResolved[kNetAddressSize] = "";
    // Resolves only when a plain connection needs the address or the caller wants it back.
    if ((a_plTls == nullptr || a_szAddress != nullptr) && OsDnsResolve(a_szHost, szResolved, sizeof(szResolved)) != 0) {
        OS_LOG(OS_LOGLEVEL_INFO, "QueryA failed...<%s>", a_szHost);
        return false;
    }
    NetHolder<COsSocket> psocket(OsUsbNew<COsSocket>("COsSocket"));
    if (psocket == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsUsb::Ping: OsMemNew failed...");
        return false;
    }
    bool blConnected =
        NetConnect(psocket.get(), a_szHost, szResolved, szPort, a_lAttempts, a_lTimeout, a_plTls, a_lTlsSetting);
    if (!blConnected && a_blLogNotFound && NetNotFoundDue()) {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> COsUsb::Ping: Scanner not found...<%s> <%s> <%s>", a_szHost, szPort,
               szResolved);
    }
    // Disconnects whether or not the connect worked, and the holder then deletes the socket.
    psocket->Disconnect(false);
    if (blConnected && a_szAddress != nullptr && a_sizetAddress > 0) {
        // The resolved address is handed back only after a successful connect.
        SStrNcpy(a_szAddress, a_sizetAddress, szResolved, a_sizetAddress - 1);
    }
    return blConnected;
}

uint32_t OsUsbPortNumber(const char *a_szPort)
{
    // The first character must be a digit, so "-1", " 80" and "+80" all read as 0.
    if (a_szPort == nullptr || a_szPort[0] < '0' || a_szPort[0] > '9') {
        return 0;
    }
    char *pszEnd = nullptr;
    unsigned long ulPort = strtoul(a_szPort, &pszEnd, 10);
    // Trailing text or a value above 65535 reads as 0: "80x" gives 0, "70000" gives 0 and "443"
    // gives 443.
    return *pszEnd == '\0' && ulPort <= kNetPortMax ? static_cast<uint32_t>(ulPort) : 0;
}

bool OsUsbStaticipDeviceText(COsDeviceList *a_posdevicelist, int32_t a_lVid, int32_t a_lPid, const char *a_szHost,
                             const char *a_szAddress, const uint32_t a_au32Port[3], char *a_szOut,
                             size_t a_sizetOut)
{
    a_szOut[0] = '\0';
    OsUsbFind osusbfind{};
    bool blFound = false;
    {
        OsUsbFind *posusbfind = a_posdevicelist->GetFirst("COsUsbImpl::DiscoverStaticipModel", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(a_posdevicelist);
        // The walk stops at the first static-IP entry whose vid and pid both match.
        for (; posusbfind != nullptr && !blFound; posusbfind = a_posdevicelist->GetNext(posusbfind)) {
            blFound = posusbfind->eosusbwire == OS_USBWIRE_STATICIP && posusbfind->lVid == a_lVid &&
                      posusbfind->lPid == a_lPid;
            if (blFound) {
                osusbfind = *posusbfind;
            }
        }
    }
    if (!blFound) {
        return false;
    }
    char szHost[kNetNameSize];
    // The host is escaped for XML and the text fails when the escaped form does not fit.
    if (!OsXmlValueEscape(szHost, sizeof(szHost), a_szHost)) {
        return false;
    }
    // The writer leaves out a static-IP entry without a DNS name: it writes
    // the address as one, which the host then replaces.
    OsUsbFieldSet(osusbfind.szIpdns, a_szAddress);
    OsUsbFieldSet(osusbfind.szIpv4, a_szAddress);
    std::string szText;
    if (!COsDeviceList::CreateDeviceListText(&szText, nullptr, false, &osusbfind, nullptr, false, false, nullptr,
                                             false, false) ||
        szText.empty()) {
        return false;
    }
    // The address stands in the ipdns element as CDATA, and that exact text is then swapped for
    // the escaped host.
    const std::string szIpdns = std::string("<ipdns><![CDATA[") + a_szAddress + "]]></ipdns>";
    size_t sizetIpdns = szText.find(szIpdns);
    if (sizetIpdns == std::string::npos) {
        return false;
    }
    szText.replace(sizetIpdns, szIpdns.size(), std::string("<ipdns><![CDATA[") + szHost + "]]></ipdns>");
    if (!NetReplacePort(&szText, "lockportout", a_au32Port[0]) ||
        !NetReplacePort(&szText, "lockportin", a_au32Port[1]) ||
        !NetReplacePort(&szText, "eventportin", a_au32Port[2]) || szText.size() >= a_sizetOut) {
        return false;
    }
    memcpy(a_szOut, szText.c_str(), szText.size() + 1);
    return true;
}

void COsUsbImpl::DiscoverStaticipModel(const char *a_szHost, const char *a_szLockPortOut, const char *a_szLockPortIn,
                                       const char *a_szEventPortIn, char *a_szOut, size_t a_sizetOut)
{
    if (a_szHost == nullptr || a_szOut == nullptr || a_sizetOut == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return;
    }
    a_szOut[0] = '\0';
    OsUsbImplPod *p = m_posusbimplpod;
    int32_t lClosed = 0;
    // Moving the flag from 0 to 1 claims the closed session. An open session, or one being
    // discovered elsewhere, is refused.
    if (!p->m_lIsOpen.compare_exchange_strong(lClosed, 1)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> DiscoverStaticipModel: the session is open...");
        return;
    }
    // Starts from empty info and open records, so nothing from earlier use reaches the lock
    // exchange.
    p->m_osusbinfo = OsUsbInfo{};
    p->m_osusbopen = OsUsbOpen{};
    const char *const apszPort[3] = {a_szLockPortOut, a_szLockPortIn, a_szEventPortIn};
    NetDiscover(this, a_szHost, apszPort, a_szOut, a_sizetOut);
    // Discovery leaves no open session behind, so a later Open may run.
    p->m_posusbinfo = nullptr;
    p->m_osusbinfo = OsUsbInfo{};
    p->m_osusbopen = OsUsbOpen{};
    // Discovery holds the session from the claim until here, so a concurrent Open or discovery
    // sees it as open until then.
    p->m_lIsOpen.store(0);
}

void OsUsbNetTerminateStatic()
{
    // Lets the next "Scanner not found" log at once.
    s_tNetNotFound.store(kNetNeverLogged);
}
