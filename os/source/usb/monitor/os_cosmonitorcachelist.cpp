// The service's cache of the scanners its watchers see, kept in wire order
// with each scanner's button monitors on its best wire, the per-model pnp
// lists written from it, and the snapshots clients ask for.
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitorcachemgr.h"
#include "usb/monitor/os_cosmonitorimpl.h"

namespace {

// Wait for the byte-0 lock when a list or filter file is read.
constexpr int32_t kReadLockTimeout = 10000;
constexpr char kPnpList[] = ".pnp.list";

struct TextFree {
    void operator()(char *a_psz) const { OsMemFree(a_psz, __FILE__, __LINE__, OS_LOGFLAG_NORMAL); }
};
using TextPtr = std::unique_ptr<char, TextFree>;

// A file of the service's folder read whole under its byte-0 lock: 0 with
// the text, else the read's status.
EOSSTS ReadServiceFile(const char *a_szSub, const char *a_szName, TextPtr *a_ppszText, char *a_szPath,
                       size_t a_sizetPath)
{
    // A path that cannot be built gives OS_STS_FAIL without a read, leaving the caller's pointer
    // untouched.
    if (!OsUsbServicePath(a_szPath, a_sizetPath, a_szSub, a_szName)) {
        return OS_STS_FAIL;
    }
    char *pszText = nullptr;
    size_t sizetText = 0;
    EOSSTS eossts = OsFileReadFile(a_szPath, &pszText, 1, 0, &sizetText, kReadLockTimeout);
    // Whatever the read returned passes to the caller's TextPtr, on failure too, so it is freed
    // through OsMemFree.
    a_ppszText->reset(pszText);
    return eossts;
}

void LogRecord(const char *a_szWhat, const OsUsbFind *a_posusbfind)
{
    OS_LOG_DEBUG(4, "usbpnp>>> mdns %s %s index=%u desc=%s %04x/%04x sn=%s %s ip=%s", a_szWhat,
                 OsUsbWireName(a_posusbfind->eosusbwire), a_posusbfind->lAdapterIndex, a_posusbfind->szNicDescription,
                 a_posusbfind->lVid, a_posusbfind->lPid, a_posusbfind->szSerialNumber,
                 a_posusbfind->szHostName[0] != '\0' ? a_posusbfind->szHostName : a_posusbfind->szMdnsName,
                 a_posusbfind->szIpv4);
}

// The static-IP monitor reads the stamp to know when a filter entry was
// last seen come or go. False when the filter is set and holds no entry
// for the record; with an empty filter true and a zeroed copy.
bool FilterStamp(COsMonitorImpl *a_posmonitorimpl, const char *a_szOwner, const OsUsbFind *a_posusbfind,
                 OsUsbFind *a_posusbfindCopy)
{
    // Zeroed first, so with no filter or no match the copy holds nothing stale.
    if (a_posusbfindCopy != nullptr) {
        memset(a_posusbfindCopy, 0, sizeof(*a_posusbfindCopy));
    }
    COsDeviceList *posdevicelist = a_posmonitorimpl->m_posdevicelistfilter;
    if (posdevicelist == nullptr || posdevicelist->IsEmpty()) {
        return true;
    }
    OsUsbFind *posusbfind = posdevicelist->FindAndLock(a_szOwner, __FILE__, __LINE__, a_posusbfind, false, false);
    // The guard releases the lock FindAndLock took, on every return below.
    COsDeviceListLock osdevicelistlock(posdevicelist);
    if (posusbfind == nullptr) {
        return false;
    }
    if (a_posusbfindCopy != nullptr) {
        memcpy(a_posusbfindCopy, posusbfind, sizeof(*a_posusbfindCopy));
    }
    // Stamped on add and on remove alike, so the static-IP monitor sees both comings and goings.
    posusbfind->u64StaticipChecked = static_cast<uint64_t>(OsTimeSeconds());
    return true;
}

// A scanner seen on a better wire ends the button monitors of its worse
// one. The cache stays locked across the clean-up: the lock order is the
// cache, then the button monitors.
void CloseWorseWire(COsMonitorImpl *a_posmonitorimpl, const OsUsbFind *a_posusbfind)
{
    COsDeviceList *posdevicelist = a_posmonitorimpl->m_posdevicelistcache;
    const OsUsbFind *posusbfind =
        posdevicelist->FindAndLock("COsMonitor::CacheAdd", __FILE__, __LINE__, a_posusbfind, true, false);
    COsDeviceListLock osdevicelistlock(posdevicelist);
    // A lower wire value counts as better: when the new record's wire is the same as the cached
    // one's or higher, nothing closes.
    if (posusbfind == nullptr || a_posusbfind->eosusbwire >= posusbfind->eosusbwire) {
        return;
    }
    OS_LOG(4, "usbpnp>>> closing buttons for a better wire: (%d < %d) (%x/%x == %x/%x) (%s == %s)",
           a_posusbfind->eosusbwire, posusbfind->eosusbwire, a_posusbfind->lVid, a_posusbfind->lPid, posusbfind->lVid,
           posusbfind->lPid, a_posusbfind->szSerialNumber, posusbfind->szSerialNumber);
    COsMonitorCacheMgr *posmonitorcachemgr = a_posmonitorimpl->m_posmonitorcachemgr;
    if (posmonitorcachemgr == nullptr) {
        return;
    }
    COsMonitorCache *posmonitorcache = posmonitorcachemgr->LockGetFirst("COsMonitor::CacheAdd", __FILE__, __LINE__);
    // Every button monitor is handed the cached record and decides itself; per its contract one of
    // another vendor or product id refuses it.
    for (; posmonitorcache != nullptr; posmonitorcache = posmonitorcachemgr->GetNext()) {
        posmonitorcache->CleanupButtonMonitoring(posusbfind);
    }
    posmonitorcachemgr->Unlock();
}

// Ethernet goes before Wi-Fi and static IP, Wi-Fi before static IP; every
// other wire after all.
bool GoesBefore(int32_t a_eosusbwireNew, int32_t a_eosusbwireEntry)
{
    // Example: a new Ethernet record against a Wi-Fi entry gives true; a new Wi-Fi record against
    // an Ethernet entry gives false, so it goes behind it.
    if (a_eosusbwireNew == OS_USBWIRE_ETHER) {
        return a_eosusbwireEntry == OS_USBWIRE_WIFI || a_eosusbwireEntry == OS_USBWIRE_STATICIP;
    }
    return a_eosusbwireNew == OS_USBWIRE_WIFI && a_eosusbwireEntry == OS_USBWIRE_STATICIP;
}

// The entry a record of the wire goes behind, null for the head. Under
// the lock.
const OsUsbFind *WirePredecessor(COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfindFirst,
                                 int32_t a_eosusbwire)
{
    // USB records always go to the head.
    if (a_eosusbwire == OS_USBWIRE_USB) {
        return nullptr;
    }
    const OsUsbFind *posusbfindBefore = nullptr;
    // Returns the entry before the first one the new wire goes before, or the last entry when
    // there is none. Example: list USB, Ethernet, Wi-Fi and a new Ethernet record: only Wi-Fi
    // gives true, so it goes after the Ethernet entry. An empty list gives null.
    for (const OsUsbFind *posusbfind = a_posusbfindFirst; posusbfind != nullptr;
         posusbfind = a_posdevicelist->GetNext(posusbfind)) {
        if (GoesBefore(a_eosusbwire, posusbfind->eosusbwire)) {
            return posusbfindBefore;
        }
        posusbfindBefore = posusbfind;
    }
    return posusbfindBefore;
}

// The place is chosen and taken in one hold of the lock, which the
// positioned insertion releases.
bool InsertInWireOrder(COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfind)
{
    // The last argument 1 takes the lock held until LinkCreate.
    const OsUsbFind *posusbfindFirst = a_posdevicelist->GetFirst("COsMonitor::CacheAdd", __FILE__, __LINE__, 1);
    const OsUsbFind *posusbfindBefore = WirePredecessor(a_posdevicelist, posusbfindFirst, a_posusbfind->eosusbwire);
    // A null predecessor asks for insertion at the head.
    return a_posdevicelist->LinkCreate(a_posusbfind, posusbfindBefore, posusbfindBefore == nullptr ? 1 : 0);
}

// Plain copies of the ids and name, so they outlive the temporary list they were read from.
struct StaticipName {
    int32_t lVid;
    int32_t lPid;
    char szIpdns[sizeof(OsUsbFind::szIpdns)];
};

// The names the model's filter gives its static-IP scanners.
std::vector<StaticipName> FilterStaticipNames()
{
    std::vector<StaticipName> vstaticipname;
    char szName[OS_FILE_PATHSIZE];
    // The model's filter is "<real model directory>.filter" in the filters folder.
    SStrPrintf(szName, sizeof(szName), "%s.filter", OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL));
    char szPath[OS_FILE_PATHSIZE];
    TextPtr pszText;
    // An unreadable or empty filter gives no names, so no lookup runs.
    if (ReadServiceFile("filters", szName, &pszText, szPath, sizeof(szPath)) != OS_STS_SUCCESS ||
        pszText.get()[0] == '\0') {
        OS_LOG_DEBUG(4, "usbpnp>>> no filter for the static-IP names...<%s>", szPath);
        return vstaticipname;
    }
    COsDeviceList osdevicelist;
    if (osdevicelist.Load(false, pszText.get()) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> Load failed...");
        return vstaticipname;
    }
    const OsUsbFind *posusbfind = osdevicelist.GetFirst("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(&osdevicelist);
    for (; posusbfind != nullptr; posusbfind = osdevicelist.GetNext(posusbfind)) {
        // Only static-IP records that carry a name are kept.
        if (posusbfind->eosusbwire == OS_USBWIRE_STATICIP && posusbfind->szIpdns[0] != '\0') {
            StaticipName staticipname{posusbfind->lVid, posusbfind->lPid, {}};
            memcpy(staticipname.szIpdns, posusbfind->szIpdns, sizeof(staticipname.szIpdns));
            vstaticipname.push_back(staticipname);
        }
    }
    return vstaticipname;
}

// Each name is resolved with no list locked: a lookup may take seconds.
void ResolveStaticipNames(COsDeviceList *a_posdevicelist)
{
    for (const StaticipName &staticipname : FilterStaticipNames()) {
        // Zero-filled; whatever the buffer holds after the lookup is copied into the records.
        char szIpv4[sizeof(OsUsbFind::szIpv4)] = {};
        OsDnsResolve(staticipname.szIpdns, szIpv4, sizeof(szIpv4));
        OsUsbFind *posusbfind = a_posdevicelist->GetFirst("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(a_posdevicelist);
        // Every static-IP record with the model's ids takes the name and address; with two filter
        // entries for the same ids the later one's stay.
        for (; posusbfind != nullptr; posusbfind = a_posdevicelist->GetNext(posusbfind)) {
            if (posusbfind->eosusbwire == OS_USBWIRE_STATICIP && posusbfind->lVid == staticipname.lVid &&
                posusbfind->lPid == staticipname.lPid) {
                OsUsbFieldSet(posusbfind->szIpdns, staticipname.szIpdns);
                memcpy(posusbfind->szIpv4, szIpv4, sizeof(szIpv4));
            }
        }
    }
}

bool IsConfigured(COsDeviceList *a_posdevicelistConfig, const OsUsbFind *a_posusbfind)
{
    // Without a configuration list every record counts as configured.
    if (a_posdevicelistConfig == nullptr) {
        return true;
    }
    const OsUsbFind *posusbfind = a_posdevicelistConfig->FindAndLock("COsMonitor::MonitorGetSnapshot", __FILE__,
                                                                     __LINE__, a_posusbfind, false, false);
    COsDeviceListLock osdevicelistlock(a_posdevicelistConfig);
    return posusbfind != nullptr;
}

// Copies of the loaded records of the wire that a configured model names;
// null when none, or when a copy could not be kept.
COsDeviceList *KeepConfigured(COsDeviceList *a_posdevicelist, COsDeviceList *a_posdevicelistConfig,
                              int32_t a_eosusbwire)
{
    std::unique_ptr<COsDeviceList> posdevicelistResult;
    const OsUsbFind *posusbfind = a_posdevicelist->GetFirst("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(a_posdevicelist);
    for (; posusbfind != nullptr; posusbfind = a_posdevicelist->GetNext(posusbfind)) {
        if (posusbfind->eosusbwire != a_eosusbwire || !IsConfigured(a_posdevicelistConfig, posusbfind)) {
            continue;
        }
        // The result is made only at the first match, so no match gives null rather than an empty
        // list.
        if (posdevicelistResult == nullptr) {
            posdevicelistResult.reset(new (std::nothrow) COsDeviceList());
        }
        // A failed copy drops the partial result through the unique_ptr and gives null.
        if (posdevicelistResult == nullptr || !posdevicelistResult->LinkCreate(posusbfind)) {
            OS_LOG(1, "usbpnp>>> LinkCreate failed...");
            return nullptr;
        }
    }
    return posdevicelistResult.release();
}

COsDeviceList *ServiceSnapshot(COsMonitorImpl *a_posmonitorimpl, int32_t a_eosusbwire)
{
    // An offline service gives null before any file is read.
    if (a_posmonitorimpl->m_posmonitoronline == nullptr || !a_posmonitorimpl->m_posmonitoronline->IsOnline()) {
        OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice is offline...");
        return nullptr;
    }
    bool blUsb = a_eosusbwire == OS_USBWIRE_USB;
    if (!blUsb && !OsUsbIsNetWire(a_eosusbwire)) {
        OS_LOG(1, "usbpnp>>> unrecognized wire...%d", a_eosusbwire);
        return nullptr;
    }
    char szPath[OS_FILE_PATHSIZE] = {};
    TextPtr pszText;
    // USB reads usb.list, every network wire net.list; a USB read failure is logged as an error, a
    // network one only at debug level.
    EOSSTS eossts = ReadServiceFile("lists", blUsb ? "usb.list" : "net.list", &pszText, szPath, sizeof(szPath));
    if (eossts != OS_STS_SUCCESS) {
        if (blUsb) {
            OS_LOG(1, "usbpnp>>> OsFileReadFile failed...<%s> %d", szPath, eossts);
        } else {
            OS_LOG_DEBUG(4, "usbpnp>>> OsFileReadFile failed...<%s> %d", szPath, eossts);
        }
        return nullptr;
    }
    // An empty file gives null, not an empty list.
    if (pszText.get()[0] == '\0') {
        return nullptr;
    }
    std::unique_ptr<COsDeviceList> posdevicelist(new (std::nothrow) COsDeviceList());
    if (posdevicelist == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemNew failed...");
        return nullptr;
    }
    if (posdevicelist->Load(false, pszText.get()) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> Load failed...");
        return nullptr;
    }
    // The text is freed as soon as it is loaded.
    pszText.reset();
    if (a_eosusbwire == OS_USBWIRE_STATICIP) {
        ResolveStaticipNames(posdevicelist.get());
    }
    // The loaded list is freed on return; the result holds only records of the asked wire.
    return KeepConfigured(posdevicelist.get(), a_posmonitorimpl->m_posdevicelistconfig, a_eosusbwire);
}

} // namespace

COsDeviceList *COsMonitor::MonitorGetSnapshot(bool a_blFromService, bool a_blFromCache, int32_t a_eosusbwire)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr) {
        return nullptr;
    }
    // Sources in order: the service's files, the cache, then the filter for USB or the DNS monitor
    // for network wires; any other wire gives null.
    if (a_blFromService) {
        return ServiceSnapshot(p, a_eosusbwire);
    }
    if (a_blFromCache) {
        return p->m_posdevicelistcache != nullptr ? p->m_posdevicelistcache->GetSnapshot(nullptr) : nullptr;
    }
    if (a_eosusbwire == OS_USBWIRE_USB) {
        return p->m_posdevicelistfilter != nullptr ? p->m_posdevicelistfilter->GetSnapshot(nullptr) : nullptr;
    }
    if (!OsUsbIsNetWire(a_eosusbwire)) {
        return nullptr;
    }
    // The DNS monitor is read under its own mutex.
    std::lock_guard<std::mutex> lock(p->m_mutexDnsMonitor);
    return p->m_posdnsmonitor != nullptr ? p->m_posdnsmonitor->CacheGetSnapshot() : nullptr;
}

bool COsMonitor::CacheAdd(const OsUsbFind *a_posusbfind, OsUsbFind *a_posusbfindCopy, bool *a_pblCached)
{
    // Outputs are reset first, so every false return leaves a zeroed copy and cached false.
    if (a_posusbfindCopy != nullptr) {
        memset(a_posusbfindCopy, 0, sizeof(*a_posusbfindCopy));
    }
    if (a_pblCached != nullptr) {
        *a_pblCached = false;
    }
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr || a_posusbfind == nullptr || p->m_posdevicelistcache == nullptr) {
        return false;
    }
    COsDeviceList *posdevicelist = p->m_posdevicelistcache;
    {
        OsUsbFind *posusbfind =
            posdevicelist->FindAndLock("COsMonitor::CacheAdd", __FILE__, __LINE__, a_posusbfind, false, false);
        COsDeviceListLock osdevicelistlock(posdevicelist);
        // A known record is copied out, marked cached and has its surprise removal cleared; there
        // is no filter check, insertion or list file write.
        if (posusbfind != nullptr) {
            if (a_posusbfindCopy != nullptr) {
                memcpy(a_posusbfindCopy, posusbfind, sizeof(*a_posusbfindCopy));
            }
            if (a_pblCached != nullptr) {
                *a_pblCached = true;
            }
            OsUsbFindSetSurpriseRemoval(posusbfind, false);
            return true;
        }
    }
    // The lookup's lock has been released here; CloseWorseWire takes its own, then the button
    // monitors'.
    CloseWorseWire(p, a_posusbfind);
    std::unique_ptr<OsUsbFind> posusbfindNew(new (std::nothrow) OsUsbFind());
    if (posusbfindNew == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemQuickAlloc failed...");
        return false;
    }
    // Gates the add, false when a non-empty filter lacks the record, and seeds the new record with
    // the filter's entry (zeroed with an empty filter) before the incoming record is merged over
    // it.
    if (!FilterStamp(p, "COsMonitor::CacheAdd", a_posusbfind, posusbfindNew.get())) {
        OS_LOG_DEBUG(4, "usbpnp>>> no match for: %04x/%04x/%s", a_posusbfind->lVid, a_posusbfind->lPid,
                     a_posusbfind->szSerialNumber);
        return false;
    }
    if (!OsUsbFindMerge(posusbfindNew.get(), a_posusbfind)) {
        OS_LOG(1, "usbpnp>>> Update failed...");
        return false;
    }
    if (!InsertInWireOrder(posdevicelist, posusbfindNew.get())) {
        OS_LOG(1, "usbpnp>>> LinkCreate failed...");
        return false;
    }
    // Only the list file of the new record's folder is rewritten.
    UpdatePnpListFiles(posusbfindNew.get());
    LogRecord("add", posusbfindNew.get());
    if (a_posusbfindCopy != nullptr) {
        memcpy(a_posusbfindCopy, posusbfindNew.get(), sizeof(*a_posusbfindCopy));
    }
    return true;
}

void COsMonitor::CacheRemove(const OsUsbFind *a_posusbfind)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr || a_posusbfind == nullptr || p->m_posdevicelistcache == nullptr) {
        return;
    }
    LogRecord("remove", a_posusbfind);
    // The stamp is set whether or not the filter holds the record; the result is ignored.
    FilterStamp(p, "COsMonitor::CacheRemove", a_posusbfind, nullptr);
    bool blSimDefault = a_posusbfind->blSimDefault != 0;
    COsDeviceList *posdevicelist = p->m_posdevicelistcache;
    {
        // The entry itself goes, found and removed in one hold of the lock:
        // a match by ids alone would take another scanner without a serial.
        OsUsbFind *posusbfind =
            posdevicelist->FindAndLock("COsMonitor::CacheRemove", __FILE__, __LINE__, a_posusbfind, false, false);
        COsDeviceListLock osdevicelistlock(posdevicelist);
        if (posusbfind != nullptr) {
            // A simulated default, on the incoming or the cached record, skips the rewrite.
            blSimDefault = blSimDefault || posusbfind->blSimDefault != 0;
            posdevicelist->LinkDelete(posusbfind);
        }
    }
    // Every family's file is rewritten, also when no cached entry matched.
    if (!blSimDefault) {
        UpdatePnpListFiles(nullptr);
    }
}

bool COsMonitor::CacheRefresh()
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p != nullptr && p->m_posdevicelistcache != nullptr) {
        // Clears the cache without rewriting any list file; the result is always true.
        p->m_posdevicelistcache->Clear();
    }
    return true;
}

bool COsMonitor::UpdatePnpListFiles(const OsUsbFind *a_posusbfind)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    OS_LOG_DEBUG(4, "usbpnp>>> UpdatePnpListFiles()");
    // Without a list the writer would delete the files.
    if (p == nullptr || p->m_posdevicelistcache == nullptr) {
        return true;
    }
    // The family array ends at the first empty name; a given record limits the rewrite to its
    // folder, compared ignoring case, while null rewrites every family.
    for (const char *pszFamily : p->m_aszFamilyName) {
        if (pszFamily[0] == '\0') {
            break;
        }
        if (a_posusbfind != nullptr && strcasecmp(pszFamily, a_posusbfind->szFolder) != 0) {
            continue;
        }
        // The template carries only the folder, selecting that family's records.
        OsUsbFind osusbfindTemplate{};
        OsUsbFieldSet(osusbfindTemplate.szFolder, pszFamily);
        char szName[OS_MONITOR_FAMILYSIZE + sizeof(kPnpList)];
        // Example: family "abc" writes "abc.pnp.list".
        SStrPrintf(szName, sizeof(szName), "%s%s", pszFamily, kPnpList);
        OS_LOG_DEBUG(4, "usbpnp>>> UpdatePnpListFiles(%s,%s)", szName, pszFamily);
        COsDeviceList::UpdateFile(szName, p->m_posdevicelistcache, &osusbfindTemplate, nullptr,
                                  p->m_posdevicelistfilter, false, false, __FILE__, __LINE__);
    }
    return true;
}
