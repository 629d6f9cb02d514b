#include "os_cosdnsnics.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "event.h"
#include "lasterror.h"
#include "netif.h"
#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosxmltext.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnswait.h"

namespace {

constexpr uint32_t kNodesPerChunk = 64;
constexpr uint16_t kMdnsPort = 5353;
constexpr char kMdnsGroup[] = "224.0.0.251";
constexpr size_t kMaxForced = 64;
constexpr uint64_t kRateLimitSeconds = 5;
constexpr size_t kNicListSize = 128 * 1024;
constexpr size_t kReceiveSize = 64 * 1024;
// A burst of answers is drained, but one busy socket cannot hold Read.
constexpr int kDatagramsPerSocket = 64;
constexpr size_t kEscapedSize = 2048;

uint8_t IsNetTrace()
{
    return g_poslog != nullptr ? g_poslog->IsNetTrace() : 0;
}

// A number of the main section; a_lAbsent without a configuration.
int32_t CfgLong(int32_t a_lTag, int32_t a_lAbsent)
{
    const char *psz = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_lTag) : nullptr;
    return psz != nullptr ? static_cast<int32_t>(strtol(psz, nullptr, 10)) : a_lAbsent;
}

const char *CfgText(int32_t a_lTag)
{
    const char *psz = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_lTag) : nullptr;
    return psz != nullptr ? psz : "";
}

void GuidText(const OsGuid *a_pguid, char *a_szGuid, size_t a_sizetGuid)
{
    if (!GuidToStr(a_szGuid, a_sizetGuid, a_pguid, true)) {
        a_szGuid[0] = '\0';
    }
}

void AddressText(const OsDnsNic *a_posdnsnic, char *a_szText, size_t a_sizetText)
{
    if (inet_ntop(AF_INET, &a_posdnsnic->sockaddrin.sin_addr, a_szText, static_cast<socklen_t>(a_sizetText)) ==
        nullptr) {
        a_szText[0] = '\0';
    }
}

const char *WireText(int32_t a_eosusbwire)
{
    if (a_eosusbwire == OS_USBWIRE_WIFI) {
        return "wifi";
    }
    return a_eosusbwire == OS_USBWIRE_ETHER ? "ether" : "unknown";
}

void CloseFd(int *a_plFd)
{
    if (*a_plFd >= 0) {
        close(*a_plFd);
    }
    *a_plFd = -1;
}

// Notification threads race the stop: a late state must never replace
// the exit.
void StoreUnlessExit(std::atomic<int32_t> *a_plCancel, int32_t a_lState)
{
    int32_t lOld = a_plCancel->load();
    while (lOld != OSDNS_CANCEL_EXIT && !a_plCancel->compare_exchange_weak(lOld, a_lState)) {
    }
}

// Duplicates handed out under the lock, so a record removed meanwhile
// cannot hand its number to another socket under our feet.
struct SocketCopy {
    OsSocketInfo ossocketinfo;
    int lFd;
};

void CloseCopies(std::vector<SocketCopy> *a_pacopy)
{
    for (SocketCopy &copy : *a_pacopy) {
        CloseFd(&copy.lFd);
    }
    a_pacopy->clear();
}

// The top bit of the first question's class asks for a unicast reply; a
// datagram too short to tell counts as multicast.
uint32_t QuestionCast(const uint8_t *a_pu8Message, size_t a_sizetLength)
{
    size_t sizetAt = 12;
    while (sizetAt < a_sizetLength && a_pu8Message[sizetAt] != 0) {
        sizetAt += 1 + static_cast<size_t>(a_pu8Message[sizetAt]);
    }
    if (sizetAt >= a_sizetLength || a_sizetLength - sizetAt < 5) {
        return OS_SOCKETINFO_CAST_MULTICAST;
    }
    return (a_pu8Message[sizetAt + 3] & 0x80) != 0 ? OS_SOCKETINFO_CAST_UNICAST : OS_SOCKETINFO_CAST_MULTICAST;
}

// Every append must land whole, or the document is refused.
class CNicListText {
public:
    CNicListText(char *a_szBuffer, size_t a_sizetBuffer) : m_szBuffer(a_szBuffer), m_sizetBuffer(a_sizetBuffer)
    {
        m_szBuffer[0] = '\0';
    }

    void Add(const char *a_szFormat, ...) OS_PRINTF_FORMAT(2, 3)
    {
        if (!m_blFits) {
            return;
        }
        size_t sizetUsed = strlen(m_szBuffer);
        va_list valist;
        va_start(valist, a_szFormat);
        m_blFits = SStrVprintf(m_szBuffer + sizetUsed, m_sizetBuffer - sizetUsed, a_szFormat, valist) >= 0;
        va_end(valist);
    }

    // A value from outside, escaped; one that cannot be escaped whole
    // refuses the document.
    void AddValue(const char *a_szFormat, const char *a_szValue)
    {
        char szEscaped[kEscapedSize];
        if (!OsXmlValueEscape(szEscaped, sizeof(szEscaped), a_szValue)) {
            m_blFits = false;
            return;
        }
        Add(a_szFormat, szEscaped);
    }

    bool Fits() const { return m_blFits; }

private:
    char *m_szBuffer;
    size_t m_sizetBuffer;
    bool m_blFits = true;
};

// The request names a file that anyone able to write a request could point
// elsewhere: only a plain name in the service's filters folder, given
// alone or under that folder, is unlinked, relative to the folder, so no
// link on the way is followed.
void DeleteRequestFile(const char *a_szRequest)
{
    char szFolder[1024];
    if (!OsUsbServicePath(szFolder, sizeof(szFolder), "filters", nullptr)) {
        return;
    }
    const char *pszName = a_szRequest;
    const char *pszSlash = strrchr(a_szRequest, '/');
    if (pszSlash != nullptr) {
        bool blInFolder = static_cast<size_t>(pszSlash - a_szRequest) == strlen(szFolder) &&
                          strncmp(a_szRequest, szFolder, strlen(szFolder)) == 0;
        pszName = blInFolder ? pszSlash + 1 : "";
    }
    if (pszName[0] == '\0' || strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsScanSsid: not a request file...<%s>", a_szRequest);
        return;
    }
    int lFolder = open(szFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lFolder < 0) {
        return;
    }
    if (unlinkat(lFolder, pszName, 0) != 0 && errno != ENOENT) {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsScanSsid: delete failed...<%s> %d", a_szRequest, errno);
    }
    close(lFolder);
}

} // namespace

class COsDnsNicsImpl {
public:
    COsSocketInfoList *possocketinfolist;
    std::atomic<int32_t> lCancel;
    uint32_t au32Forced[kMaxForced];
    COsLnk *poslnkNics;
    COsDeviceList *posdevicelistFilter;
    std::atomic<uint64_t> u64ScanSsid;
    // Signalled on every state; read by the monitor's thread.
    OsPlatEvent *peventCancel;
    // Signalled once, at exit, to end every wait at once.
    OsPlatEvent *peventExit;
    OsPlatNetifWatch *pwatch;
    // Kept per object: one monitor's updates never hold back another's.
    uint64_t u64LastUpdate;
    std::recursive_mutex mutexUpdate;
    uint8_t au8Receive[kReceiveSize];
};

COsDnsNics::COsDnsNics(COsDeviceList *a_posdevicelistFilter) : m_posdnsnicsimpl(nullptr)
{
    COsDnsNicsImpl *pimpl = new (std::nothrow) COsDnsNicsImpl();
    if (pimpl == nullptr) {
        OS_LOG(64, "Nope nope nope...");
        return;
    }
    pimpl->posdevicelistFilter = a_posdevicelistFilter;
    pimpl->possocketinfolist = new (std::nothrow) COsSocketInfoList();
    if (pimpl->possocketinfolist == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    } else {
        OS_LOG_DEBUG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(pimpl->possocketinfolist),
                     static_cast<int>(sizeof(COsSocketInfoList)), "COsSocketInfoList");
    }
    std::string szForced = CfgText(OS_CFGTAG_FORCENETADAPTERINDEX);
    size_t sizetForced = 0;
    for (const char *psz = szForced.c_str(); *psz != '\0' && sizetForced < kMaxForced;) {
        char *pszEnd = nullptr;
        unsigned long ulIndex = strtoul(psz, &pszEnd, 10);
        if (ulIndex != 0 && ulIndex <= UINT32_MAX) {
            pimpl->au32Forced[sizetForced++] = static_cast<uint32_t>(ulIndex);
        }
        const char *pszComma = strchr(psz, ',');
        psz = pszComma != nullptr ? pszComma + 1 : psz + strlen(psz);
    }
    OS_LOG(4, "usbpbp>>> WLANAPI.DLL not installed...");
    if (OsPlatEventCreate(1, 0, &pimpl->peventCancel) != OS_STS_SUCCESS ||
        OsPlatEventCreate(1, 0, &pimpl->peventExit) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> CreateEvent failed...");
    }
    pimpl->poslnkNics = new (std::nothrow) COsLnk(sizeof(OsDnsNicItem), kNodesPerChunk);
    if (pimpl->poslnkNics == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    } else {
        OS_LOG_DEBUG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(pimpl->poslnkNics),
                     static_cast<int>(sizeof(COsLnk)), "COsLnk");
    }
    m_posdnsnicsimpl = pimpl;
}

COsDnsNics::~COsDnsNics()
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr) {
        return;
    }
    CancelNotify(nullptr);
    if (pimpl->possocketinfolist != nullptr) {
        OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(pimpl->possocketinfolist));
        delete pimpl->possocketinfolist;
    }
    if (pimpl->poslnkNics != nullptr) {
        OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(pimpl->poslnkNics));
        delete pimpl->poslnkNics;
    }
    OsPlatEventClose(pimpl->peventCancel);
    OsPlatEventClose(pimpl->peventExit);
    delete pimpl;
    m_posdnsnicsimpl = nullptr;
}

void COsDnsNics::SetCancel(int32_t a_lState)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr) {
        return;
    }
    StoreUnlessExit(&pimpl->lCancel, a_lState);
    if (a_lState == OSDNS_CANCEL_EXIT) {
        OsPlatEventSet(pimpl->peventExit);
    }
    OsPlatEventSet(pimpl->peventCancel);
}

void COsDnsNics::ResetCancel(uint64_t *a_pu64ScanSsid)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr) {
        return;
    }
    OsPlatEventReset(pimpl->peventCancel);
    if (a_pu64ScanSsid != nullptr) {
        *a_pu64ScanSsid = pimpl->u64ScanSsid.load();
    }
}

int32_t COsDnsNics::GetCancel(uint64_t *a_pu64ScanSsid)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr) {
        return 0;
    }
    if (a_pu64ScanSsid != nullptr) {
        *a_pu64ScanSsid = pimpl->u64ScanSsid.load();
    }
    return pimpl->lCancel.load();
}

void COsDnsNics::NetifChanged(void *a_pvUser, int32_t a_lType)
{
    COsDnsNics *posdnsnics = static_cast<COsDnsNics *>(a_pvUser);
    switch (a_lType) {
    case 0:
        return;
    case 1:
        OS_LOG(4, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something new has arrived)...");
        // An address comes a moment after its link; the exit ends the wait.
        OsDnsWait(CfgLong(OS_CFGTAG_FORCENETNEWADAPTERDELAY, 0), posdnsnics->m_posdnsnicsimpl->peventExit);
        break;
    case 2:
        OS_LOG(4, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has been removed)...");
        break;
    default:
        OS_LOG(4, "usbpnp>>> mdns IpInterfaceChangeCallback (mib hmmmm)...%d", a_lType);
        break;
    }
    posdnsnics->SetCancel(OSDNS_CANCEL_UPDATE);
}

bool COsDnsNics::RegisterNotify()
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr) {
        return false;
    }
    if (pimpl->pwatch != nullptr) {
        return true;
    }
    if (OsPlatNetifWatchStart(NetifChanged, this, &pimpl->pwatch) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> m_pfnnotifyipinterfacechange failed...");
        pimpl->pwatch = nullptr;
        return false;
    }
    return true;
}

void COsDnsNics::CancelNotify(COsThread *a_posthread)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr) {
        return;
    }
    SetCancel(OSDNS_CANCEL_EXIT);
    if (a_posthread != nullptr) {
        a_posthread->ThreadWait(5000);
    }
    OsPlatNetifWatchStop(pimpl->pwatch);
    pimpl->pwatch = nullptr;
}

namespace {

// Copies of the records with duplicates of both sockets, taken under the
// list's lock.
std::vector<SocketCopy> CopySockets(COsSocketInfoList *a_possocketinfolist, const char *a_szOwner)
{
    std::vector<SocketCopy> acopy;
    for (OsSocketInfo *p = a_possocketinfolist->GetFirst(a_szOwner, __FILE__, __LINE__); p != nullptr;
         p = a_possocketinfolist->GetNext(p)) {
        for (int lFd : {p->lSocketRecv, p->lSocketSend}) {
            int lCopy = lFd >= 0 ? fcntl(lFd, F_DUPFD_CLOEXEC, 0) : -1;
            if (lCopy >= 0) {
                acopy.push_back({*p, lCopy});
            }
        }
    }
    a_possocketinfolist->Unlock();
    return acopy;
}

// poll for up to a_lTimeout ms (-1 without end), again for the time left
// after a signal.
int PollFor(std::vector<pollfd> *a_papollfd, int32_t a_lTimeout)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_lTimeout);
    for (;;) {
        int lWait = a_lTimeout;
        if (a_lTimeout >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            lWait = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        int lReady = poll(a_papollfd->data(), a_papollfd->size(), lWait);
        if (lReady >= 0 || errno != EINTR) {
            return lReady;
        }
    }
}

} // namespace

bool COsDnsNics::Read(COsLnk *a_poslnkQueue, int32_t a_lTimeout)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || pimpl->possocketinfolist == nullptr || a_poslnkQueue == nullptr) {
        return false;
    }
    std::vector<SocketCopy> acopy;
    {
        std::lock_guard<std::recursive_mutex> lock(pimpl->mutexUpdate);
        acopy = CopySockets(pimpl->possocketinfolist, "COsDnsNics::Read");
    }
    std::vector<pollfd> apollfd;
    apollfd.push_back({OsPlatEventGetFd(pimpl->peventCancel), POLLIN, 0});
    for (const SocketCopy &copy : acopy) {
        apollfd.push_back({copy.lFd, POLLIN, 0});
    }
    int lReady = PollFor(&apollfd, a_lTimeout);
    if (lReady == 0) {
        OsPlatEventReset(pimpl->peventCancel);
        StoreUnlessExit(&pimpl->lCancel, OSDNS_CANCEL_UPDATE);
        CloseCopies(&acopy);
        return false;
    }
    if (lReady < 0) {
        OS_LOG(1, "usbpnp>>> WSAWaitForMultipleEvents failed...%d", errno);
    }
    if ((apollfd[0].revents & POLLIN) != 0) {
        OsPlatEventReset(pimpl->peventCancel);
        CloseCopies(&acopy);
        return false;
    }
    bool blQueued = false;
    for (size_t i = 0; i < acopy.size(); ++i) {
        if ((apollfd[i + 1].revents & POLLIN) == 0) {
            continue;
        }
        if (!ReceiveAll(&acopy[i].ossocketinfo, acopy[i].lFd, a_poslnkQueue, &blQueued)) {
            break;
        }
    }
    CloseCopies(&acopy);
    return blQueued;
}

bool COsDnsNics::ReceiveAll(const OsSocketInfo *a_possocketinfo, int a_lFd, COsLnk *a_poslnkQueue, bool *a_pblQueued)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    for (int i = 0; i < kDatagramsPerSocket; ++i) {
        memset(pimpl->au8Receive, 0, sizeof(pimpl->au8Receive));
        ssize_t sizetRead = recvfrom(a_lFd, pimpl->au8Receive, sizeof(pimpl->au8Receive), 0, nullptr, nullptr);
        if (sizetRead < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                OS_LOG(1, "usbpnp>>> recvfrom failed...");
            }
            return true;
        }
        if (sizetRead == 0) {
            continue;
        }
        size_t sizetLength = static_cast<size_t>(sizetRead);
        if (a_possocketinfo->u32Cast != (OS_SOCKETINFO_CAST_MULTICAST | OS_SOCKETINFO_CAST_UNICAST)) {
            uint32_t u32Cast = QuestionCast(pimpl->au8Receive, sizetLength);
            pimpl->possocketinfolist->SetCast(a_possocketinfo, u32Cast);
            if (IsNetTrace() != 0) {
                OS_LOG(4, u32Cast == OS_SOCKETINFO_CAST_UNICAST ? "usbpnp>>> mdns QUERY REPLY...unicast (%d)"
                                                                : "usbpnp>>> mdns QUERY REPLY...multicast (%d)",
                       static_cast<int>(a_possocketinfo->osdnsnic.u32AdapterIndex));
            }
        }
        OsDnsMessage osdnsmessage;
        memset(&osdnsmessage, 0, sizeof(osdnsmessage));
        osdnsmessage.osdnsnic = a_possocketinfo->osdnsnic;
        osdnsmessage.u32Length = static_cast<uint32_t>(sizetLength);
        if (sizetLength <= OS_DNSMESSAGE_INLINE) {
            memcpy(osdnsmessage.au8Message, pimpl->au8Receive, sizetLength);
        } else {
            osdnsmessage.pu8Message =
                static_cast<uint8_t *>(OsMemAlloc(sizetLength, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
            if (osdnsmessage.pu8Message == nullptr) {
                OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
                return false;
            }
            memcpy(osdnsmessage.pu8Message, pimpl->au8Receive, sizetLength);
        }
        if (!a_poslnkQueue->Add(&osdnsmessage)) {
            if (osdnsmessage.pu8Message != nullptr) {
                OsMemFree(osdnsmessage.pu8Message, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            }
            return false;
        }
        *a_pblQueued = true;
    }
    return true;
}

EOSSTS COsDnsNics::Write(const uint8_t *a_pu8Message, uint32_t a_u32Length, bool a_blUnicast)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || pimpl->possocketinfolist == nullptr) {
        return OS_STS_SUCCESS;
    }
    int32_t lRetries = CfgLong(OS_CFGTAG_FORCENETSENDTORETRIES, 0);
    int32_t lDelay = CfgLong(OS_CFGTAG_FORCENETSENDTORETRYDELAY, 0);
    sockaddr_in sockaddrinTo{};
    sockaddrinTo.sin_family = AF_INET;
    sockaddrinTo.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kMdnsGroup, &sockaddrinTo.sin_addr);

    // Sends and their sleeps happen outside the list's spin lock, on
    // duplicates of the send sockets.
    std::vector<SocketCopy> acopy;
    for (OsSocketInfo *p = pimpl->possocketinfolist->GetFirst("COsDnsNics::Write", __FILE__, __LINE__); p != nullptr;
         p = pimpl->possocketinfolist->GetNext(p)) {
        if (p->lSocketSend < 0) {
            continue;
        }
        if (IsNetTrace() != 0) {
            OS_LOG(4, "usbpnp>>> mdns QUERY.........%s (index=%d uniflag=%d)", a_blUnicast ? "unicast" : "multicast",
                   static_cast<int>(p->osdnsnic.u32AdapterIndex), p->blUnicastAsked);
        }
        if (a_blUnicast && p->blUnicastAsked != 0) {
            continue;
        }
        if (a_blUnicast) {
            pimpl->possocketinfolist->SetUnicastAsked(p, 1);
        }
        int lCopy = fcntl(p->lSocketSend, F_DUPFD_CLOEXEC, 0);
        acopy.push_back({*p, lCopy});
    }
    pimpl->possocketinfolist->Unlock();

    EOSSTS eossts = OS_STS_SUCCESS;
    for (const SocketCopy &copy : acopy) {
        bool blSent = false;
        for (int32_t lTry = 0; lTry < lRetries && copy.lFd >= 0 && !blSent; ++lTry) {
            blSent = sendto(copy.lFd, a_pu8Message, a_u32Length, 0, reinterpret_cast<const sockaddr *>(&sockaddrinTo),
                            sizeof(sockaddrinTo)) > 0;
            if (blSent || pimpl->lCancel.load() == OSDNS_CANCEL_EXIT) {
                break;
            }
            OsDnsWait(lDelay, pimpl->peventExit);
        }
        if (!blSent) {
            const OsDnsNic *posdnsnic = &copy.ossocketinfo.osdnsnic;
            OS_LOG(1, "usbpnp>>> sendto failed...<%s> <%s> <%s>", posdnsnic->szFriendlyName, posdnsnic->szGuid,
                   posdnsnic->osusbssid.szSsid);
            eossts = OS_STS_DISCONNECTED;
        }
    }
    CloseCopies(&acopy);
    return eossts;
}

bool COsDnsNics::IsExit(const char *a_szWhere)
{
    if (m_posdnsnicsimpl->lCancel.load() != OSDNS_CANCEL_EXIT) {
        return false;
    }
    OS_LOG(4, "%s: exit detected...", a_szWhere);
    return true;
}

bool COsDnsNics::UpdateList(bool *a_pblChanged, PFNOSSOCKETINFOREMOVED a_pfnRemoved, void *a_pvUser)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || IsExit("COsDnsNics::UpdateList")) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(pimpl->mutexUpdate);
    uint64_t u64Now = static_cast<uint64_t>(OsTimeSeconds());
    if (pimpl->u64LastUpdate != 0 && u64Now < pimpl->u64LastUpdate + kRateLimitSeconds) {
        if (a_pblChanged != nullptr) {
            *a_pblChanged = false;
        }
        return false;
    }
    pimpl->u64LastUpdate = u64Now;
    bool blChanged = false;
    if (pimpl->possocketinfolist != nullptr) {
        pimpl->possocketinfolist->ClearAllAdapterFound();
    }
    std::vector<OsPlatNetif> anetif;
    EOSSTS eossts = OsPlatNetifEnumerate(&anetif);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> pfngetadaptersaddresses failed...%d %d", static_cast<int>(eossts),
               static_cast<int>(OsPlatGetLastError()));
        return false;
    }
    if (IsExit("COsDnsNics::UpdateList")) {
        return false;
    }
    if (pimpl->poslnkNics != nullptr) {
        for (auto *p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__,
                                                                                __LINE__, 1));
             p != nullptr; p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetNext(p))) {
            p->blSeen = 0;
            p->blPresent = 0;
        }
        pimpl->poslnkNics->Unlock();
    }
    for (const OsPlatNetif &osplatnetif : anetif) {
        if (IsExit("COsDnsNics::UpdateList")) {
            return false;
        }
        OsDnsNicItem osdnsnicitem;
        memset(&osdnsnicitem, 0, sizeof(osdnsnicitem));
        SStrCpy(osdnsnicitem.szFriendlyName, sizeof(osdnsnicitem.szFriendlyName), osplatnetif.szName);
        SStrCpy(osdnsnicitem.szDescription, sizeof(osdnsnicitem.szDescription), osplatnetif.szDescription);
        memcpy(&osdnsnicitem.guid, osplatnetif.au8Guid, sizeof(osdnsnicitem.guid));
        osdnsnicitem.u32IfType = osplatnetif.u32IfType;
        AddNicItems(osplatnetif, &osdnsnicitem, &blChanged);
    }
    SweepNicItems();
    AutoConnect();
    bool blWritten = WriteNicList();
    if (!IsExit("COsDnsNics::UpdateList") && pimpl->possocketinfolist != nullptr) {
        pimpl->possocketinfolist->RemoveAllUnusedAdapters(a_pfnRemoved, a_pvUser, &blChanged);
        Dump();
    }
    if (a_pblChanged != nullptr) {
        *a_pblChanged = blChanged;
    }
    return blWritten;
}

void COsDnsNics::AddNicItems(const OsPlatNetif &a_osplatnetif, const OsDnsNicItem *a_posdnsnicitemBase,
                             bool *a_pblChanged)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl->poslnkNics != nullptr) {
        bool blKnown = false;
        for (auto *p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__,
                                                                                __LINE__, 1));
             p != nullptr; p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetNext(p))) {
            if (memcmp(&p->guid, &a_posdnsnicitemBase->guid, sizeof(OsGuid)) == 0) {
                p->blSeen = 1;
                p->blPresent = 1;
                blKnown = true;
                break;
            }
        }
        pimpl->poslnkNics->Unlock();
        if (!blKnown) {
            OsDnsNicItem osdnsnicitem = *a_posdnsnicitemBase;
            osdnsnicitem.blSeen = 1;
            osdnsnicitem.blPresent = 1;
            osdnsnicitem.blAdapter = 1;
            osdnsnicitem.blWifi = a_osplatnetif.u32IfType == OS_PLATNETIF_TYPE_WIFI ? 1 : 0;
            osdnsnicitem.blEther = a_osplatnetif.u32IfType == OS_PLATNETIF_TYPE_ETHERNET ? 1 : 0;
            if (!pimpl->poslnkNics->Add(&osdnsnicitem)) {
                OS_LOG(1, "usbpnp>>> Add failed...");
            }
        }
    }
    if (!a_osplatnetif.blUp) {
        return;
    }
    char szGuid[64];
    GuidText(&a_posdnsnicitemBase->guid, szGuid, sizeof(szGuid));
    for (const in_addr &addr : a_osplatnetif.aaddrIpv4) {
        OsDnsNic osdnsnic;
        memset(&osdnsnic, 0, sizeof(osdnsnic));
        osdnsnic.u32Family = OS_DNSNIC_FAMILY_IPV4;
        osdnsnic.u32AdapterIndex = a_osplatnetif.u32Index;
        osdnsnic.sockaddrin.sin_family = AF_INET;
        osdnsnic.sockaddrin.sin_addr = addr;
        SStrCpy(osdnsnic.szDescription, sizeof(osdnsnic.szDescription), a_posdnsnicitemBase->szDescription);
        SStrCpy(osdnsnic.szFriendlyName, sizeof(osdnsnic.szFriendlyName), a_posdnsnicitemBase->szFriendlyName);
        SStrCpy(osdnsnic.szGuid, sizeof(osdnsnic.szGuid), szGuid);
        osdnsnic.u32Mtu = a_osplatnetif.u32Mtu;
        if (IsNetTrace() != 0) {
            OS_LOG(4, "usbpnp>>> try nic <%s> <%s> <%s> <%s> <%s> <%s> %u <%s> %llu %llu", osdnsnic.szDnsSuffix,
                   osdnsnic.szDescription, osdnsnic.szFriendlyName, szGuid, osdnsnic.osusbssid.szSsid,
                   osdnsnic.osusbssid.szHex, a_osplatnetif.u32IfType, szGuid,
                   static_cast<unsigned long long>(a_osplatnetif.u64TransmitSpeed),
                   static_cast<unsigned long long>(a_osplatnetif.u64ReceiveSpeed));
        }
        if (Find(&osdnsnic)) {
            continue;
        }
        osdnsnic.eosusbwire = a_osplatnetif.u32IfType == OS_PLATNETIF_TYPE_WIFI ? OS_USBWIRE_WIFI : OS_USBWIRE_ETHER;
        bool blAdded = false;
        if (!AddAdapter(&osdnsnic, &blAdded)) {
            OS_LOG(4, "usbpnp>>> AddAdapter failed...");
        }
        *a_pblChanged = *a_pblChanged || blAdded;
    }
}

void COsDnsNics::SweepNicItems()
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl->poslnkNics == nullptr) {
        return;
    }
    uint64_t u64Now = static_cast<uint64_t>(OsTimeSeconds());
    auto *p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, 1));
    while (p != nullptr) {
        char szGuid[64];
        GuidText(&p->guid, szGuid, sizeof(szGuid));
        const char *pszWhy = nullptr;
        if (p->blPresent == 0) {
            pszWhy = "usbpnp>>> network removed (found is false)...<%s> <%s> <%s> <%s>";
        } else if (p->blAdapter == 0 && p->blSeen == 0) {
            if (p->u32RetriesLeft > 1) {
                --p->u32RetriesLeft;
            } else if (u64Now > p->u64Expiry) {
                pszWhy = "usbpnp>>> network removed (retry limit hit)...<%s> <%s> <%s> <%s>";
            }
        }
        if (pszWhy == nullptr) {
            p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetNext(p));
            continue;
        }
        OS_LOG(4, pszWhy, p->szFriendlyName, szGuid, p->osusbssid.szSsid, p->szProfileName);
        OsDnsNicItem osdnsnicitemKey = *p;
        pimpl->poslnkNics->Delete(&osdnsnicitemKey, 0, 0);
        p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, 0));
    }
    pimpl->poslnkNics->Unlock();
}

bool COsDnsNics::WriteNicList()
{
    std::vector<char> achText(kNicListSize);
    if (!NicsGet(achText.data(), achText.size())) {
        return false;
    }
    bool blWritten = false;
    if (!OsUsbListFileUpdate("nic.list", std::string(achText.data()), &blWritten)) {
        return false;
    }
    if (blWritten) {
        OS_LOG(4, "usbpnp>>> COsDnsNics::UpdateList: nic.list %s", achText.data());
    }
    return blWritten;
}

bool COsDnsNics::AddAdapter(const OsDnsNic *a_posdnsnic, bool *a_pblAdded)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (a_pblAdded != nullptr) {
        *a_pblAdded = false;
    }
    if (pimpl == nullptr || a_posdnsnic == nullptr || pimpl->possocketinfolist == nullptr) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(pimpl->mutexUpdate);
    if (Find(a_posdnsnic)) {
        return true;
    }
    if (pimpl->au32Forced[0] != 0 &&
        std::find(std::begin(pimpl->au32Forced), std::end(pimpl->au32Forced), a_posdnsnic->u32AdapterIndex) ==
            std::end(pimpl->au32Forced)) {
        OS_LOG(4, "usbpnp>>> ForceAdapterIndex skipping...%d", static_cast<int>(a_posdnsnic->u32AdapterIndex));
        return true;
    }
    // Only IPv4 addresses are enumerated; IPv6 records are never made.
    if (a_posdnsnic->u32Family != OS_DNSNIC_FAMILY_IPV4) {
        OS_LOG(1, "usbpnp>>> unrecognized family: %u %s", a_posdnsnic->u32Family, a_posdnsnic->szDescription);
        return false;
    }
    OsSocketInfo ossocketinfo;
    memset(&ossocketinfo, 0, sizeof(ossocketinfo));
    ossocketinfo.lSocketRecv = -1;
    ossocketinfo.lSocketSend = -1;
    ossocketinfo.osdnsnic = *a_posdnsnic;
    if (!OpenSockets(a_posdnsnic, &ossocketinfo)) {
        CloseFd(&ossocketinfo.lSocketRecv);
        CloseFd(&ossocketinfo.lSocketSend);
        return false;
    }
    if (!pimpl->possocketinfolist->Add(&ossocketinfo)) {
        OS_LOG(1, "usbpnp>>> mdns add failed: %u %s", a_posdnsnic->u32AdapterIndex, a_posdnsnic->szDescription);
        CloseFd(&ossocketinfo.lSocketRecv);
        CloseFd(&ossocketinfo.lSocketSend);
        return false;
    }
    if (a_pblAdded != nullptr) {
        *a_pblAdded = true;
    }
    return true;
}

namespace {

// One step of making a socket: false, logged with the adapter, on failure.
bool Step(bool a_blDone, const char *a_szFormat, const OsDnsNic *a_posdnsnic)
{
    if (!a_blDone) {
        OS_LOG(1, a_szFormat, a_posdnsnic->u32AdapterIndex, a_posdnsnic->szDescription);
    }
    return a_blDone;
}

bool SetInt(int a_lFd, int a_lLevel, int a_lName, int a_lValue)
{
    return setsockopt(a_lFd, a_lLevel, a_lName, &a_lValue, sizeof(a_lValue)) == 0;
}

// A socket with its address reused, the hop limit set, and no traffic of
// groups joined on other adapters (Linux delivers it by default).
int CommonSocket(const OsDnsNic *a_posdnsnic)
{
    int lFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (!Step(lFd >= 0, "usbpnp>>> socket failed: %u %s", a_posdnsnic)) {
        return -1;
    }
    if (!Step(SetInt(lFd, SOL_SOCKET, SO_REUSEADDR, 1), "usbpnp>>> setsockopt(SO_REUSEADDR) failed: %u %s",
              a_posdnsnic)) {
        close(lFd);
        return -1;
    }
    Step(SetInt(lFd, IPPROTO_IP, IP_MULTICAST_TTL, CfgLong(OS_CFGTAG_FORCEMONITORSERVICEHOPS, 1)),
         "usbpnp>>> setsockopt(IP_MULTICAST_TTL) failed: %u %s", a_posdnsnic);
    SetInt(lFd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    return lFd;
}

bool Bind(int a_lFd, in_addr a_addr)
{
    sockaddr_in sockaddrin{};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_port = htons(kMdnsPort);
    sockaddrin.sin_addr = a_addr;
    return bind(a_lFd, reinterpret_cast<const sockaddr *>(&sockaddrin), sizeof(sockaddrin)) == 0;
}

} // namespace

bool COsDnsNics::OpenSockets(const OsDnsNic *a_posdnsnic, OsSocketInfo *a_possocketinfo)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    a_possocketinfo->lSocketRecv = CommonSocket(a_posdnsnic);
    if (a_possocketinfo->lSocketRecv < 0) {
        return false;
    }
    in_addr addrAny{};
    addrAny.s_addr = htonl(INADDR_ANY);
    if (!Step(Bind(a_possocketinfo->lSocketRecv, addrAny), "usbpnp>>> bind failed: %u %s", a_posdnsnic)) {
        return false;
    }
    ip_mreq mreq{};
    inet_pton(AF_INET, kMdnsGroup, &mreq.imr_multiaddr);
    mreq.imr_interface = a_posdnsnic->sockaddrin.sin_addr;
    int32_t lTries = CfgLong(OS_CFGTAG_FORCENETADDMEMBERSHIPRETRIES, 10);
    int32_t lDelay = CfgLong(OS_CFGTAG_FORCENETADDMEMBERSHIPDELAY, 500);
    bool blJoined = false;
    int lErrno = 0;
    for (int32_t lTry = 0; lTry < lTries && !blJoined; ++lTry) {
        blJoined = setsockopt(a_possocketinfo->lSocketRecv, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
        lErrno = errno;
        if (!blJoined && !OsDnsWait(lDelay, pimpl->peventExit)) {
            break;
        }
    }
    if (!blJoined) {
        if (IsNetTrace() != 0) {
            OS_LOG(4, "usbpnp>>> setsockopt(IP_ADD_MEMBERSHIP): %d %u %s", lErrno, a_posdnsnic->u32AdapterIndex,
                   a_posdnsnic->szDescription);
        }
        return false;
    }
    char szAddress[64];
    AddressText(a_posdnsnic, szAddress, sizeof(szAddress));
    OS_LOG(4, "usbpnp>>> mdns add nic index=%u wire=%s desc=%s ipv4=%s port=5353", a_posdnsnic->u32AdapterIndex,
           WireText(a_posdnsnic->eosusbwire), a_posdnsnic->szDescription, szAddress);

    int lFd = CommonSocket(a_posdnsnic);
    a_possocketinfo->lSocketSend = lFd;
    if (lFd < 0) {
        return false;
    }
    Step(SetInt(lFd, IPPROTO_IP, IP_MULTICAST_LOOP, 1), "usbpnp>>> setsockopt(IP_MULTICAST_LOOP) failed: %u %s",
         a_posdnsnic);
    in_addr addr = a_posdnsnic->sockaddrin.sin_addr;
    return Step(setsockopt(lFd, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof(addr)) == 0,
                "usbpnp>>> setsockopt(IP_MULTICAST_IF) failed: %u %s", a_posdnsnic) &&
           Step(Bind(lFd, addr), "usbpnp>>> bind failed: %u %s", a_posdnsnic);
}

void COsDnsNics::RemoveAdapter(const OsDnsNic *a_posdnsnic)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || a_posdnsnic == nullptr || pimpl->possocketinfolist == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(pimpl->mutexUpdate);
    OsSocketInfo ossocketinfoKey;
    memset(&ossocketinfoKey, 0, sizeof(ossocketinfoKey));
    ossocketinfoKey.osdnsnic = *a_posdnsnic;
    pimpl->possocketinfolist->Remove(&ossocketinfoKey, 0);
}

bool COsDnsNics::Find(const OsDnsNic *a_posdnsnic)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || a_posdnsnic == nullptr || pimpl->possocketinfolist == nullptr) {
        return false;
    }
    bool blFound = false;
    for (OsSocketInfo *p = pimpl->possocketinfolist->GetFirst("COsDnsNics::Find", __FILE__, __LINE__); p != nullptr;
         p = pimpl->possocketinfolist->GetNext(p)) {
        if (OsSocketInfoSameAddress(&p->osdnsnic, a_posdnsnic)) {
            pimpl->possocketinfolist->SetFound(p);
            blFound = true;
            break;
        }
    }
    pimpl->possocketinfolist->Unlock();
    return blFound;
}

bool COsDnsNics::FindSocketInfo(uint32_t a_u32AdapterIndex, OsDnsNic *a_posdnsnic)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || a_posdnsnic == nullptr || pimpl->possocketinfolist == nullptr) {
        return false;
    }
    bool blFound = false;
    for (OsSocketInfo *p = pimpl->possocketinfolist->GetFirst("COsDnsNics::FindSocketInfo", __FILE__, __LINE__);
         p != nullptr; p = pimpl->possocketinfolist->GetNext(p)) {
        if (p->osdnsnic.u32AdapterIndex == a_u32AdapterIndex) {
            *a_posdnsnic = p->osdnsnic;
            blFound = true;
            break;
        }
    }
    pimpl->possocketinfolist->Unlock();
    return blFound;
}

bool COsDnsNics::NicsGet(char *a_szBuffer, size_t a_sizetBuffer)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (a_szBuffer == nullptr || a_sizetBuffer == 0) {
        OS_LOG(1, "null argument...");
        return false;
    }
    CNicListText text(a_szBuffer, a_sizetBuffer);
    text.Add("\t<niclist>\r\n");
    if (pimpl != nullptr && pimpl->poslnkNics != nullptr) {
        const OsDnsNicItem *pPrevious = nullptr;
        for (auto *p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetFirst("COsDnsNics::NicsGet", __FILE__,
                                                                                __LINE__, 1));
             p != nullptr && text.Fits(); p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetNext(p))) {
            if (pPrevious == nullptr || memcmp(&pPrevious->guid, &p->guid, sizeof(OsGuid)) != 0) {
                if (pPrevious != nullptr) {
                    text.Add("\t\t</nic>\r\n");
                }
                char szGuid[64];
                GuidText(&p->guid, szGuid, sizeof(szGuid));
                text.Add("\t\t<nic>\r\n");
                text.AddValue("\t\t\t<nicfriendlyname><![CDATA[%s]]></nicfriendlyname>\r\n", p->szFriendlyName);
                text.AddValue("\t\t\t<nicdescription><![CDATA[%s]]></nicdescription>\r\n", p->szDescription);
                text.Add("\t\t\t<nicguid>%s</nicguid>\r\n", szGuid);
                text.AddValue("\t\t\t<dnssuffix><![CDATA[%s]]></dnssuffix>\r\n", p->szDnsSuffix);
                text.Add("\t\t\t<iftype>%d</iftype>\r\n", static_cast<int>(p->u32IfType));
                if (p->blWifi != 0) {
                    text.Add("\t\t\t<wifi>true</wifi>\r\n");
                }
                if (p->blEther != 0) {
                    text.Add("\t\t\t<ether>true</ether>\r\n");
                }
            }
            if (p->osusbssid.szHex[0] != '\0') {
                text.Add("\t\t\t<ssid>\r\n");
                text.AddValue("\t\t\t\t<ssidname><![CDATA[%s]]></ssidname>\r\n", p->osusbssid.szSsid);
                text.Add("\t\t\t\t<ssidnamehex><![CDATA[%s]]></ssidnamehex>\r\n", p->osusbssid.szHex);
                text.AddValue("\t\t\t\t<ssidprofile><![CDATA[%s]]></ssidprofile>\r\n", p->szProfileName);
                text.Add("\t\t\t\t<connected>%s</connected>\r\n\t\t\t</ssid>\r\n",
                         p->blConnected != 0 ? "true" : "false");
            }
            pPrevious = p;
        }
        pimpl->poslnkNics->Unlock();
        if (pPrevious != nullptr) {
            text.Add("\t\t</nic>\r\n");
        }
    }
    text.Add("\t</niclist>");
    if (!text.Fits()) {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsGet: the list does not fit...%u", static_cast<unsigned>(a_sizetBuffer));
        a_szBuffer[0] = '\0';
    }
    return text.Fits();
}

void COsDnsNics::Dump()
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || pimpl->possocketinfolist == nullptr || IsNetTrace() == 0) {
        return;
    }
    OS_LOG(4, "usbpnp>>> mdns list of NICS...");
    for (OsSocketInfo *p = pimpl->possocketinfolist->GetFirst("COsDnsNics::Dump", __FILE__, __LINE__); p != nullptr;
         p = pimpl->possocketinfolist->GetNext(p)) {
        if (p->osdnsnic.u32Family == OS_DNSNIC_FAMILY_IPV4) {
            char szAddress[64];
            AddressText(&p->osdnsnic, szAddress, sizeof(szAddress));
            OS_LOG(4, "usbpnp>>> mdns dmp nic %03u  AF_INET   %s", p->osdnsnic.u32AdapterIndex, szAddress);
        } else {
            OS_LOG(4, "usbpnp>>> mdns dmp nic %03u  %-7u   ???", p->osdnsnic.u32AdapterIndex, p->osdnsnic.u32Family);
        }
    }
    pimpl->possocketinfolist->Unlock();
}

OsSocketInfo *COsDnsNics::SocketInfoGetFirst(const char *a_szOwner, const char *a_szFile, int a_lLine)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || pimpl->possocketinfolist == nullptr) {
        return nullptr;
    }
    return pimpl->possocketinfolist->GetFirst(a_szOwner, a_szFile, a_lLine);
}

OsSocketInfo *COsDnsNics::SocketInfoGetNext(const OsSocketInfo *a_possocketinfo)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || pimpl->possocketinfolist == nullptr) {
        return nullptr;
    }
    return pimpl->possocketinfolist->GetNext(a_possocketinfo);
}

void COsDnsNics::SocketInfoUnlock()
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl != nullptr && pimpl->possocketinfolist != nullptr) {
        pimpl->possocketinfolist->Unlock();
    }
}

// No WLAN back end is built: the answers of a machine without one.
bool COsDnsNics::NicsSet(const char *a_szPath, const char *a_szDocument)
{
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: enter <%s> <%s>", a_szPath != nullptr ? a_szPath : "",
           a_szDocument != nullptr ? a_szDocument : "");
    if (a_szDocument == nullptr || a_szDocument[0] == '\0') {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument...");
        return false;
    }
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: exit WLAN not installed...");
    return false;
}

bool COsDnsNics::NicsRevert(const char *a_szText1, const char *a_szText2)
{
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: enter <%s> <%s>", a_szText1 != nullptr ? a_szText1 : "",
           a_szText2 != nullptr ? a_szText2 : "");
    if (a_szText1 == nullptr || a_szText2 == nullptr) {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsRevert: exit null argument...");
        return false;
    }
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit WLAN not installed...");
    return true;
}

bool COsDnsNics::NicsScanSsid(const char *a_szRequest, const char *a_szText, COsThread *a_posthread)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    // Called with no arguments, the request is empty.
    const char *pszRequest = a_szRequest != nullptr ? a_szRequest : "";
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: enter <%s> <%s> %p", pszRequest,
           a_szText != nullptr ? a_szText : "", static_cast<void *>(a_posthread));
    if (pimpl == nullptr) {
        return false;
    }
    if (strcmp(pszRequest, "UpdateList") == 0) {
        pimpl->u64ScanSsid.store(static_cast<uint64_t>(OsTimeSeconds()));
        SetCancel(OSDNS_CANCEL_SCANSSID);
        return true;
    }
    if (pszRequest[0] != '\0') {
        DeleteRequestFile(pszRequest);
    }
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan...");
    return false;
}

void COsDnsNics::AutoConnect()
{
    if (CfgLong(OS_CFGTAG_FORCENETAUTOCONNECT, 0) == 0) {
        OS_LOG(4, "usbpnp>>> autoconnect is disabled...");
    }
    // Without a WLAN back end no entry can be connected.
}
