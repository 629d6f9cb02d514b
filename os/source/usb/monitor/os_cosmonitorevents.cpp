// The watchers' reports turned into "<callback>" documents, the service's
// own dispatch of those documents to its button monitors, and the
// "monitoring" notice.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitorcachemgr.h"
#include "usb/monitor/os_cosmonitorimpl.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

// Room for one device element with its terminator; every DeviceElement call is given exactly this
// many bytes, on the heap in SendWatcherDocument and on the stack elsewhere.
constexpr size_t kDeviceSize = 4096;
// Each opening ends in a tab so the device element starts on its own indented line; kDisconnected
// is the longer of the two, which is why kDocumentSize is sized from it.
constexpr char kConnected[] = "<callback>\n\t<event>connected</event>\n\t";
constexpr char kDisconnected[] = "<callback>\n\t<event>disconnected</event>\n\t";
constexpr char kClose[] = "\n</callback>";
// A whole device element fits beside the longer opening.
constexpr size_t kDocumentSize = sizeof(kDisconnected) + kDeviceSize + sizeof(kClose);
// A printf format with a single %s, filled by MonitoringNotice with the escaped user name inside a
// CDATA section.
constexpr char kNotice[] = "<callback><event>monitoring</event><username><![CDATA[%s]]></username></callback>";
// Every character of the name may grow into "&amp;".
constexpr size_t kUserNameEscaped = sizeof(COsMonitorImpl::m_szUserName) * 5;
// sizeof(kNotice) already counts the two characters of "%s" and the terminator, so the notice with
// the longest escaped name still fits.
constexpr size_t kNoticeSize = sizeof(kNotice) + kUserNameEscaped;

// Reports count only for scanners this monitor serves.
bool Serving(COsMonitorImpl *a_posmonitorimpl)
{
    // Both the cache and the filter list must exist, and a filter with no entries serves no
    // scanner, so every report is then dropped.
    return a_posmonitorimpl->m_posdevicelistcache != nullptr && a_posmonitorimpl->m_posdevicelistfilter != nullptr &&
           !a_posmonitorimpl->m_posdevicelistfilter->IsEmpty();
}

// A zeroed working record for a report the monitor serves; null, the
// report dropped, for any other.
std::unique_ptr<OsUsbFind> WorkRecord(COsMonitorImpl *a_posmonitorimpl, const OsUsbFind *a_posusbfind,
                                      const char *a_szWatcher)
{
    if (a_posmonitorimpl == nullptr || a_posusbfind == nullptr) {
        return nullptr;
    }
    // The working record, not the watcher's own, is what CacheCopy or CacheAdd fill and what the
    // sent document is built from.
    std::unique_ptr<OsUsbFind> posusbfindWork(new (std::nothrow) OsUsbFind());
    if (posusbfindWork == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemQuickAlloc failed...");
        return nullptr;
    }
    // Only 1 (arrival) and 2 (removal) are handled, as the callbacks read them; any other value is
    // printed to the console and the report dropped.
    if (a_posusbfind->lEvent != 1 && a_posusbfind->lEvent != 2) {
        printf("\r\n*** %s Event: %d\r\n", a_szWatcher, a_posusbfind->lEvent);
        fflush(stdout);
        return nullptr;
    }
    return Serving(a_posmonitorimpl) ? std::move(posusbfindWork) : nullptr;
}

// An element that does not fit its buffer is not sent cut: a client would
// read another scanner out of it.
bool DeviceElement(const OsUsbFind *a_posusbfind, char *a_szDevice, size_t a_sizetDevice)
{
    // The report is the only source given, all other sources null; a failed call and an empty text
    // both count as no element.
    if (!OsUsbCreateDeviceEntry(a_szDevice, a_sizetDevice, a_posusbfind, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr) ||
        a_szDevice[0] == '\0') {
        OS_LOG(1, "usbpnp>>> no device text for...%04x/%04x <%s>", a_posusbfind->lVid, a_posusbfind->lPid,
               a_posusbfind->szSerialNumber);
        return false;
    }
    return true;
}

// Builds the opening, the device element and kClose in one buffer. The opening takes at most
// sizeof(kDisconnected)-1 bytes, the element at most kDeviceSize-1 characters, and kClose
// sizeof(kClose) with its terminator, so the whole always stays within kDocumentSize.
void SendWatcherDocument(const COsMonitorImpl *a_posmonitorimpl, const char *a_szOpening,
                         const OsUsbFind *a_posusbfind)
{
    if (a_posmonitorimpl->m_pfnCallback == nullptr) {
        return;
    }
    std::unique_ptr<char[]> pszDocument(new (std::nothrow) char[kDocumentSize]);
    if (pszDocument == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemQuickAlloc failed...");
        return;
    }
    // The opening goes in without its terminator; DeviceElement writes right after it and
    // terminates its own text.
    size_t sizetOpening = strlen(a_szOpening);
    memcpy(pszDocument.get(), a_szOpening, sizetOpening);
    char *pszDevice = pszDocument.get() + sizetOpening;
    if (!DeviceElement(a_posusbfind, pszDevice, kDeviceSize)) {
        return;
    }
    // kClose is copied with its terminator, which ends the document.
    memcpy(pszDevice + strlen(pszDevice), kClose, sizeof(kClose));
    OsMonitorSendDocument(a_posmonitorimpl, pszDocument.get());
}

// Registers a button monitor for the device text under a snapshot of the current user; a missing
// cache manager or a failed New is only logged, and the caller is not told.
void NewButtonMonitor(COsMonitorImpl *a_posmonitorimpl, const char *a_szDevice,
                      OsMonitorNoticeCallback a_pfnCallback, void *a_pvCallbackUser)
{
    OsMonitorUser user = OsMonitorUserGet(a_posmonitorimpl);
    COsMonitorCacheMgr *posmonitorcachemgr = a_posmonitorimpl->m_posmonitorcachemgr;
    if (posmonitorcachemgr == nullptr ||
        posmonitorcachemgr->New(true, true, a_szDevice, user.szLoggedIn, user.szSessionId, user.szUserName,
                                a_pfnCallback, a_pvCallbackUser) == nullptr) {
        OS_LOG(1, "usbpnp>>> New failed...");
    }
}

// A copy of the cache entry that matches the report exactly; false when the
// cache holds none.
bool CacheCopy(COsMonitorImpl *a_posmonitorimpl, const char *a_szOwner, const OsUsbFind *a_posusbfind,
               OsUsbFind *a_posusbfindCopy)
{
    // The copy is a whole-record memcpy of the cache entry, so the disconnected document carries
    // what the cache holds rather than the removal report.
    COsDeviceList *posdevicelist = a_posmonitorimpl->m_posdevicelistcache;
    const OsUsbFind *posusbfind = posdevicelist->FindAndLock(a_szOwner, __FILE__, __LINE__, a_posusbfind, false, false);
    COsDeviceListLock osdevicelistlock(posdevicelist);
    if (posusbfind == nullptr) {
        return false;
    }
    memcpy(a_posusbfindCopy, posusbfind, sizeof(*a_posusbfindCopy));
    return true;
}

// A USB scanner outside the filter that the device configuration knows
// gets its button monitor straight away; no client hears of it.
void DirectButtonMonitor(COsMonitorImpl *a_posmonitorimpl, OsUsbFind *a_posusbfind)
{
    // Only a scanner found in m_posdevicelistconfig qualifies; the list is unlocked at once, and
    // after that only the returned pointer is tested for null.
    COsDeviceList *posdevicelist = a_posmonitorimpl->m_posdevicelistconfig;
    if (posdevicelist == nullptr) {
        return;
    }
    const OsUsbFind *posusbfindConfig =
        posdevicelist->FindAndLock("COsMonitor::CallbackUsb", __FILE__, __LINE__, a_posusbfind, false, false);
    posdevicelist->Unlock();
    OS_LOG_DEBUG(4, "usbpnp>>> DeviceConfig finding=%p", static_cast<const void *>(posusbfindConfig));
    if (posusbfindConfig == nullptr) {
        return;
    }
    // Marks the report as direct; CallbackUsb sends a removal with blDirect set straight to
    // OsMonitorDeleteButtonMonitor, with no cache lookup or document.
    a_posusbfind->blDirect = 1;
    char szDevice[kDeviceSize];
    if (DeviceElement(a_posusbfind, szDevice, sizeof(szDevice))) {
        // No callback and no user pointer, so this button monitor raises no monitoring notice.
        NewButtonMonitor(a_posmonitorimpl, szDevice, nullptr, nullptr);
    }
}

// Network scanners of the process's own pnp lists, per adapter.
void ReleasePnpList(COsMonitorImpl *a_posmonitorimpl, const OsUsbFind *a_posusbfind)
{
    std::unique_ptr<OsUsbInfo> posusbinfo(new (std::nothrow) OsUsbInfo());
    if (posusbinfo == nullptr) {
        OS_LOG(1, "OsMemQuickAlloc failed...");
        return;
    }
    // Taken by reference to the slot, so setting it to null after the delete empties the slot in
    // m_aposusbpnplist; empty slots and lists where Find fails are skipped.
    for (COsUsbPnpList *&posusbpnplist : a_posmonitorimpl->m_aposusbpnplist) {
        if (posusbpnplist == nullptr || posusbpnplist->Find(posusbinfo.get(), a_posusbfind, true) != OS_STS_SUCCESS) {
            continue;
        }
        const OsUsbFind &osusbfind = posusbinfo->osusbfind;
        // A successful Find alone is not a match: adapter index, VID, PID and serial number must
        // all equal the report's, and the walk stops at the first list deleted.
        if (osusbfind.lAdapterIndex == a_posusbfind->lAdapterIndex && osusbfind.lVid == a_posusbfind->lVid &&
            osusbfind.lPid == a_posusbfind->lPid &&
            strcmp(osusbfind.szSerialNumber, a_posusbfind->szSerialNumber) == 0) {
            OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(posusbpnplist));
            delete posusbpnplist;
            posusbpnplist = nullptr;
            return;
        }
    }
    OS_LOG_DEBUG(4, "usbpnp>>> Item not found (it's probably a different adapter, which is okay)...");
}

} // namespace

// Copies all three user fields while holding m_mutexUser and returns them by value, so the caller
// holds no lock while using them.
OsMonitorUser OsMonitorUserGet(COsMonitorImpl *a_posmonitorimpl)
{
    OsMonitorUser osmonitoruser;
    std::lock_guard<std::mutex> lock(a_posmonitorimpl->m_mutexUser);
    memcpy(osmonitoruser.szLoggedIn, a_posmonitorimpl->m_szLoggedIn, sizeof(osmonitoruser.szLoggedIn));
    memcpy(osmonitoruser.szSessionId, a_posmonitorimpl->m_szSessionId, sizeof(osmonitoruser.szSessionId));
    memcpy(osmonitoruser.szUserName, a_posmonitorimpl->m_szUserName, sizeof(osmonitoruser.szUserName));
    return osmonitoruser;
}

// Watcher documents and the monitoring notice both go out here; with no callback set, nothing is
// logged or sent.
void OsMonitorSendDocument(const COsMonitorImpl *a_posmonitorimpl, const char *a_szDocument)
{
    if (a_posmonitorimpl->m_pfnCallback == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> %s", a_szDocument);
    a_posmonitorimpl->m_pfnCallback(a_szDocument, a_posmonitorimpl->m_pvCallbackUser);
}

// The walk only finds the monitor; Delete deletes it only when it is still
// listed, since another thread may have taken it meanwhile.
void OsMonitorDeleteButtonMonitor(COsMonitorImpl *a_posmonitorimpl, const char *a_szOwner, const char *a_szDevice)
{
    COsMonitorCacheMgr *posmonitorcachemgr = a_posmonitorimpl->m_posmonitorcachemgr;
    if (posmonitorcachemgr == nullptr) {
        return;
    }
    COsMonitorCache *posmonitorcache = posmonitorcachemgr->LockGetFirst(a_szOwner, __FILE__, __LINE__);
    while (posmonitorcache != nullptr && !posmonitorcache->IsSameDevice(a_szDevice)) {
        posmonitorcache = posmonitorcachemgr->GetNext();
    }
    // The manager is unlocked before Delete, which is handed the pointer's address.
    posmonitorcachemgr->Unlock();
    if (posmonitorcache != nullptr) {
        posmonitorcachemgr->Delete(&posmonitorcache);
    }
}

// Static entry for the USB watcher: a_pvMonitor is cast back to the COsMonitor, and a null one
// drops the report.
void COsMonitor::CallbackUsbEntry(OsUsbFind *a_posusbfind, void *a_pvMonitor)
{
    if (a_pvMonitor != nullptr) {
        static_cast<COsMonitor *>(a_pvMonitor)->CallbackUsb(a_posusbfind);
    }
}

// Static entry for the network watcher, following the same rule as CallbackUsbEntry.
void COsMonitor::CallbackDnsEntry(OsUsbFind *a_posusbfind, void *a_pvMonitor)
{
    if (a_pvMonitor != nullptr) {
        static_cast<COsMonitor *>(a_pvMonitor)->CallbackDns(a_posusbfind);
    }
}

// A direct removal only deletes its button monitor. Any other removal sends a disconnected
// document when the cache held the scanner. An arrival whose folder has ForceProbe 0 is dropped,
// and one CacheAdd refuses may get a direct monitor in monitor mode. A newly cached arrival is
// announced unless the mode is setup.
void COsMonitor::CallbackUsb(OsUsbFind *a_posusbfind)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    std::unique_ptr<OsUsbFind> posusbfindWork = WorkRecord(p, a_posusbfind, "USB");
    if (posusbfindWork == nullptr) {
        return;
    }
    if (a_posusbfind->lEvent == 2 && a_posusbfind->blDirect != 0) {
        char szDevice[kDeviceSize];
        if (DeviceElement(a_posusbfind, szDevice, sizeof(szDevice))) {
            OsMonitorDeleteButtonMonitor(p, "COsMonitor::CallbackUsb", szDevice);
        }
        return;
    }
    if (a_posusbfind->lEvent == 2) {
        if (CacheCopy(p, "COsMonitor::CallbackUsb", a_posusbfind, posusbfindWork.get())) {
            SendWatcherDocument(p, kDisconnected, posusbfindWork.get());
            OsUsbFindDump("USB Remove", posusbfindWork.get());
        }
        // CacheRemove runs whether or not CacheCopy found the scanner.
        CacheRemove(a_posusbfind);
        return;
    }
    if (OsUsbGetForceProbe(a_posusbfind->szFolder) == 0) {
        return;
    }
    bool blCached = false;
    // blCached reports a scanner the cache already held, so a repeated arrival is not announced
    // twice.
    if (!CacheAdd(a_posusbfind, posusbfindWork.get(), &blCached)) {
        if (p->m_eosmonitormode == OS_MONITORMODE_MONITOR) {
            DirectButtonMonitor(p, a_posusbfind);
        }
        return;
    }
    // Setup mode caches arrivals but tells no client about them.
    if (blCached || p->m_eosmonitormode == OS_MONITORMODE_SETUP) {
        return;
    }
    SendWatcherDocument(p, kConnected, posusbfindWork.get());
    OsUsbFindDump("USB Add", posusbfindWork.get());
}

// Unlike the USB path, a removal the cache does not hold ends at once, with no document, no cache
// removal and no pnp list release. Arrivals are neither checked against ForceProbe nor given
// direct monitors.
void COsMonitor::CallbackDns(OsUsbFind *a_posusbfind)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    std::unique_ptr<OsUsbFind> posusbfindWork = WorkRecord(p, a_posusbfind, "NET");
    if (posusbfindWork == nullptr) {
        return;
    }
    if (a_posusbfind->lEvent == 2) {
        if (!CacheCopy(p, "COsMonitor::CallbackDns", a_posusbfind, posusbfindWork.get())) {
            return;
        }
        SendWatcherDocument(p, kDisconnected, posusbfindWork.get());
        OsUsbFindDump("NET Remove", posusbfindWork.get());
        CacheRemove(a_posusbfind);
        // After the cache removal, the per-adapter pnp list that holds this network scanner is
        // deleted.
        ReleasePnpList(p, a_posusbfind);
        return;
    }
    bool blCached = false;
    if (!CacheAdd(a_posusbfind, posusbfindWork.get(), &blCached) || blCached ||
        p->m_eosmonitormode == OS_MONITORMODE_SETUP) {
        return;
    }
    SendWatcherDocument(p, kConnected, posusbfindWork.get());
    OsUsbFindDump("NET Add", posusbfindWork.get());
}

// Entry for documents the service delivers to itself; it returns 0 whatever the handler did.
int COsMonitor::EventDispatchEntry(const char *a_szCallback, void *a_pvMonitor)
{
    if (a_pvMonitor != nullptr) {
        static_cast<COsMonitor *>(a_pvMonitor)->EventDispatch(a_szCallback);
    }
    return 0;
}

// Picks the handler by a substring search over the whole text, first match winning;
// "<event>connected</event>" never occurs inside "<event>disconnected</event>", so the two tests
// cannot be confused.
int COsMonitor::EventDispatch(const char *a_szCallback)
{
    if (a_szCallback == nullptr) {
        return 0;
    }
    if (strstr(a_szCallback, "<event>connected</event>") != nullptr) {
        EventConnect(a_szCallback);
    } else if (strstr(a_szCallback, "<event>disconnected</event>") != nullptr) {
        EventDisconnected(a_szCallback);
    } else if (strstr(a_szCallback, "<event>button</event>") != nullptr) {
        EventButton(a_szCallback);
    } else {
        OS_LOG(1, "usbpnp>>> Urecognized event: <%s>", a_szCallback);
    }
    return 0;
}

// The folder is read into 64 bytes and unescaped in place before the ForceProbe check. The whole
// document, not just its device element, goes to the new button monitor, with
// MonitoringNoticeEntry and this as its callback.
int COsMonitor::EventConnect(const char *a_szCallback)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr || a_szCallback == nullptr) {
        return 0;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> EventConnect <%s>", a_szCallback);
    char szFolder[64] = {};
    OsXmlGetTagValue(a_szCallback, "<folder>", "</folder>", szFolder, sizeof(szFolder), true);
    OsXmlValueUnescape(szFolder, sizeof(szFolder), szFolder);
    if (OsUsbGetForceProbe(szFolder) == 0) {
        OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice is ignoring this scanner: ForceProbe=0 in <%s>", szFolder);
        return 0;
    }
    NewButtonMonitor(p, a_szCallback, MonitoringNoticeEntry, this);
    return 0;
}

int COsMonitor::EventDisconnected(const char *a_szCallback)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr || a_szCallback == nullptr) {
        return 0;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> EventDisconnect <%s>", a_szCallback);
    // As large as the document, so that no device element is lost to a cut.
    std::vector<char> achDevice(strlen(a_szCallback) + 1);
    // The extracted element is the text OsMonitorDeleteButtonMonitor compares with each monitor's
    // device.
    OsXmlGetTagValue(a_szCallback, "<device>", "</device>", achDevice.data(), achDevice.size(), true);
    OsMonitorDeleteButtonMonitor(p, "COsMonitor::EventDisconnected", achDevice.data());
    return 0;
}

// Button events are only logged here; a null text is logged as empty.
int COsMonitor::EventButton(const char *a_szCallback)
{
    OS_LOG_DEBUG(4, "usbpnp>>> EventButton <%s>", a_szCallback != nullptr ? a_szCallback : "");
    return 0;
}

// Callback handed to each button monitor made in EventConnect; a_pvMonitor is the COsMonitor
// passed there as this.
int COsMonitor::MonitoringNoticeEntry(void *a_pvMonitor)
{
    if (a_pvMonitor != nullptr) {
        static_cast<COsMonitor *>(a_pvMonitor)->MonitoringNotice();
    }
    return 0;
}

int COsMonitor::MonitoringNotice()
{
    COsMonitorImpl *p = m_posmonitorimpl;
    // Several threads may get here at once: only the first sends.
    if (p == nullptr || p->m_blMonitoringSent.exchange(1) != 0) {
        return 0;
    }
    OS_LOG(4, "event>>> COsMonitor::MonitorNewPnpListRegistercallback: monitoring callback sent...");
    // m_blMonitoringSent is already set here, so with no callback the notice is never sent by any
    // later call either.
    if (p->m_pfnCallback == nullptr) {
        return 0;
    }
    OsMonitorUser user = OsMonitorUserGet(p);
    char szUserName[kUserNameEscaped];
    char szNotice[kNoticeSize];
    // The name is escaped into kUserNameEscaped bytes first; if either step fails, the notice is
    // dropped rather than sent cut.
    if (!OsXmlValueEscape(szUserName, sizeof(szUserName), user.szUserName) ||
        SStrPrintf(szNotice, sizeof(szNotice), kNotice, szUserName) < 0) {
        OS_LOG(1, "usbpnp>>> the monitoring notice does not fit...");
        return 0;
    }
    OsMonitorSendDocument(p, szNotice);
    return 0;
}
