/*
 * Builds and runs a scanner monitor in one of four modes over a COsMonitorImpl that COsMonitor
 * owns. The constructor makes the impl, the filter and cache lists and the cache manager, then
 * does the mode's own setup: setup mode loads the configuration list and adds one filter, monitor
 * mode works out which watchers to run from the environment, configuration, platform and installed
 * drivers and trims that to what the loaded filters need, and client mode loads the filter list.
 * MonitorStart then runs the service watchers (USB, DNS, static-IP thread) or the client watchers
 * (pnp list, new pnp list, events folder). MonitorStop and the destructor share the stop helpers,
 * and the destructor also waits out any running handler before it frees the lists.
 */
#include "os_cosmonitor.h"

#include <strings.h>

#include <cstring>
#include <iterator>
#include <mutex>

#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coscfgswitch.h"
#include "os_cosenv.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosmonitorcachemgr.h"
#include "usb/monitor/os_cosmonitorimpl.h"
#include "usb/monitor/os_cosmonitormask.h"
#include "usb/monitor/os_cosusbmonitor.h"
#include "usb/monitor/os_cosusbnewpnplist.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

// Values of OS_CFGINFO_OS_PLATFORM that PlatformMask tells apart; any other value is logged as an
// error and keeps the mask as it is.
constexpr int32_t kPlatformWindows = 1;
constexpr int32_t kPlatformLinux = 2;
constexpr int32_t kPlatformMac = 3;
// Last argument of OsFileReadFile when ReadFilterFile reads the model's filter file.
constexpr int32_t kFilterLockMs = 10000;
// Second argument of the static-IP thread's Stop in MonitorStop.
constexpr int32_t kStaticIpStopMs = 10000;

// A driver folder whose device library names a network wire; the
// configuration is read from the file, the library is never loaded.
bool HasNetworkDriver()
{
    // An empty system directory, or a pattern that does not fit, gives false, and WorkOutMask then
    // narrows any larger mask to USB only.
    const char *pszSystem = OsCfgText(OS_CFGTAG_SYSTEMDIRECTORY);
    char szPattern[OS_FILE_PATHSIZE];
    if (pszSystem[0] == '\0' || SStrCpy(szPattern, sizeof(szPattern), pszSystem) != 0 ||
        PathAppend(szPattern, sizeof(szPattern), "*.*") == 0) {
        return false;
    }
    bool blFound = false;
    OsFileInfo osfileinfo{};
    // The loop condition ends the search at the first folder that qualifies; the find handle is
    // closed after the loop in either case.
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS && !blFound;
         eossts = OsFileFindNext(&osfileinfo)) {
        const char *pszName = osfileinfo.szName;
        // Only real subfolders are looked at; the dot entries and the "zqscannerservice" folder
        // are skipped.
        if (osfileinfo.eosfiletype != OS_FILETYPE_DIRECTORY || strcmp(pszName, ".") == 0 ||
            strcmp(pszName, "..") == 0 || strcasecmp(pszName, "zqscannerservice") == 0) {
            continue;
        }
        char szLibrary[OS_FILE_PATHSIZE];
        SStrCpy(szLibrary, sizeof(szLibrary), osfileinfo.szPath);
        // The library path is <folder>/lib/device; a folder whose path does not fit is skipped
        // rather than ending the search.
        if (PathAppend(szLibrary, sizeof(szLibrary), "lib") == 0 ||
            PathAppend(szLibrary, sizeof(szLibrary), "device") == 0) {
            continue;
        }
        OsFilePathAddDll(szLibrary, sizeof(szLibrary));
        bool blNetwork = false;
        // Counts only when the file exists, the service query succeeds and it reports a network
        // wire; the query's other two outputs are not asked for.
        blFound =
            OsFileExists(szLibrary) && OsUsbDeviceDllUsesService(szLibrary, nullptr, &blNetwork, nullptr) && blNetwork;
    }
    OsFileFindClose(&osfileinfo);
    return blFound;
}

uint32_t PlatformMask(uint32_t a_u32Mask)
{
    // A missing platform value reads as 0, which matches no case and keeps the mask.
    int32_t lPlatform = COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false);
    // Linux watches every wire, as Windows does: its network discovery is
    // this platform's own.
    if (lPlatform == kPlatformWindows || lPlatform == kPlatformLinux) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> Windows uses all wires...0x%x", a_u32Mask);
        return a_u32Mask;
    }
    // Mac narrows any mask to USB, e.g. USB|DNS|STATICIP becomes OS_MONITORMASK_USB.
    if (lPlatform == kPlatformMac) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> USB only (Linux/Mac restriction)...");
        return OS_MONITORMASK_USB;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> What platform is this...%d", lPlatform);
    return a_u32Mask;
}

// The service's watchers before the filter list has its say.
uint32_t WorkOutMask()
{
    // A nonzero ZVS_MONITORMASK wins over the configuration; 0 in both leaves the mask 0, which
    // the checks below keep at 0.
    int32_t lMask = GetEnvLong("ZVS_MONITORMASK", 0);
    if (lMask == 0) {
        lMask = OsCfgLong(OS_CFGTAG_FORCEMONITORMASK, 0, 0);
    }
    // -1 means "choose by host": servers and hosts with a nonzero TLS security level get USB and
    // static IP, other desktops also get DNS.
    if (lMask == -1) {
        if (IsServerOs()) {
            lMask = OS_MONITORMASK_USB | OS_MONITORMASK_STATICIP;
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> ForceMonitorMask default for server: 0x%x...", lMask);
        } else if (TlsSecurityLevel() != 0) {
            lMask = OS_MONITORMASK_USB | OS_MONITORMASK_STATICIP;
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> ForceMonitorMask default for tls: 0x%x...", lMask);
        } else {
            lMask = OS_MONITORMASK_USB | OS_MONITORMASK_DNS | OS_MONITORMASK_STATICIP;
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> ForceMonitorMask default for non-tls desktop: 0x%x...", lMask);
        }
    }
    auto u32Mask = static_cast<uint32_t>(lMask);
    // The FORCE bit skips only the platform narrowing and is itself cleared; the network-driver
    // test below still applies to a forced mask.
    if ((u32Mask & OS_MONITORMASK_FORCE) != 0) {
        u32Mask &= ~OS_MONITORMASK_FORCE;
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> ForceMonitorMask forced to 0x%x...", u32Mask);
    } else {
        u32Mask = PlatformMask(u32Mask);
    }
    // Any mask numerically greater than OS_MONITORMASK_USB becomes USB alone when no driver folder
    // names a network wire, so for example USB|DNS turns into USB.
    if (u32Mask > OS_MONITORMASK_USB && !HasNetworkDriver()) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> USB only (we didn't detect any network capable scanners)...");
        u32Mask = OS_MONITORMASK_USB;
    }
    return u32Mask;
}

// What the filter list asks of the network watchers.
struct FilterNeeds {
    bool blStaticIp;
    bool blMdns;
};

FilterNeeds FilterNeedsOf(COsDeviceList *a_posdevicelistfilter)
{
    FilterNeeds filterneeds{};
    // Static IP is needed when any filter entry has the static-IP wire; mDNS when any Ethernet or
    // Wi-Fi entry has lMdnsNeeded of 0 or 2, so entries with any other value never ask for it.
    OsUsbFind *posusbfind = a_posdevicelistfilter->GetFirst("COsMonitor::COsMonitor", __FILE__, __LINE__, 1);
    // The list lock is held for the whole walk and released when the function returns.
    COsDeviceListLock osdevicelistlock(a_posdevicelistfilter);
    for (; posusbfind != nullptr; posusbfind = a_posdevicelistfilter->GetNext(posusbfind)) {
        int32_t eosusbwire = posusbfind->eosusbwire;
        filterneeds.blStaticIp = filterneeds.blStaticIp || eosusbwire == OS_USBWIRE_STATICIP;
        bool blNet = eosusbwire == OS_USBWIRE_ETHER || eosusbwire == OS_USBWIRE_WIFI;
        filterneeds.blMdns =
            filterneeds.blMdns || (blNet && (posusbfind->lMdnsNeeded == 0 || posusbfind->lMdnsNeeded == 2));
    }
    return filterneeds;
}

// An empty path when the variable names another folder: the filters are
// then not read from the service's folder.
void SetFilterPaths(COsMonitorImpl *a_posmonitorimpl)
{
    char szFolder[OS_FILE_PATHSIZE] = {};
    GetEnv("ZVS_MONITORFOLDER", nullptr, sizeof(szFolder), szFolder, false);
    // A folder named by ZVS_MONITORFOLDER leaves both filter paths as the impl already holds them.
    if (szFolder[0] != '\0') {
        return;
    }
    char *pszFilters = a_posmonitorimpl->m_szFiltersDirectory;
    // A failed service path is emptied, so FiltersFile then reports no file and ReadFilterFile
    // returns an empty filter.
    if (!OsUsbServicePath(pszFilters, OS_FILE_PATHSIZE, "filters", nullptr)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Failed to create: %s", pszFilters);
        pszFilters[0] = '\0';
    }
    // Not made: the filter load only moves what it holds.
    char *pszLegacy = a_posmonitorimpl->m_szFiltersDirectoryLegacy;
    const char *pszLegacyRoot = OsCfgText(OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY);
    // The legacy path is <legacy root>/zqscannerservice/filters; an empty root or any part that
    // does not fit leaves it empty.
    if (pszLegacyRoot[0] == '\0' || SStrCpy(pszLegacy, OS_FILE_PATHSIZE, pszLegacyRoot) != 0 ||
        PathAppend(pszLegacy, OS_FILE_PATHSIZE, "zqscannerservice") == 0 ||
        PathAppend(pszLegacy, OS_FILE_PATHSIZE, "filters") == 0) {
        pszLegacy[0] = '\0';
    }
}

// The model's file of the filters folder, false when it has none.
bool FiltersFile(char *a_szPath, size_t a_sizetPath, const char *a_szFolder, const char *a_szExtension)
{
    char szName[OS_FILE_PATHSIZE];
    // The file is <folder>/<model directory><extension>; for a model directory "abc" and ".filter"
    // that is <folder>/abc.filter. An empty folder gives false before anything is built.
    return a_szFolder[0] != '\0' &&
           SStrPrintf(szName, sizeof(szName), "%s%s", OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL), a_szExtension) > 0 &&
           SStrCpy(a_szPath, a_sizetPath, a_szFolder) == 0 && PathAppend(a_szPath, a_sizetPath, szName) != 0;
}

void DeleteListFiles(const char *const *a_apszNames, size_t a_sizetNames)
{
    for (size_t l = 0; l < a_sizetNames; l++) {
        // Each name, patterns such as "*.events" included, goes to UpdateFile with every content
        // argument null.
        COsDeviceList::UpdateFile(a_apszNames[l], nullptr, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
    }
}

// The client watchers; also the destructor's, as a session may delete its
// monitor without stopping it.
void StopClientWatchers(COsMonitorImpl *a_posmonitorimpl)
{
    COsMonitorImpl *p = a_posmonitorimpl;
    // Each watcher is stopped before it is deleted, so its callback is not left running against a
    // deleted object.
    if (p->m_posusbpnplist != nullptr) {
        p->m_posusbpnplist->MonitorStop();
        OsUsbDelete(&p->m_posusbpnplist);
    }
    if (p->m_posusbnewpnplist != nullptr) {
        p->m_posusbnewpnplist->MonitorStop();
        OsUsbDelete(&p->m_posusbnewpnplist);
    }
    if (p->m_posfileevents != nullptr) {
        p->m_posfileevents->MonitorStop();
        OsUsbDelete(&p->m_posfileevents);
    }
}

// Neither watcher starts again once stopped, so a stop deletes them and
// the next start makes new ones.
void StopServiceWatchers(COsMonitorImpl *a_posmonitorimpl)
{
    COsMonitorImpl *p = a_posmonitorimpl;
    if (p->m_posusbmonitor != nullptr) {
        p->m_posusbmonitor->MonitorStop();
        OsUsbDelete(&p->m_posusbmonitor);
    }
    COsDnsMonitor *posdnsmonitor = nullptr;
    {
        // The DNS watcher is taken out under m_mutexDnsMonitor, the lock StartDnsWatcher stores it
        // under; its stop and delete then run without the mutex held.
        std::lock_guard<std::mutex> lock(p->m_mutexDnsMonitor);
        std::swap(posdnsmonitor, p->m_posdnsmonitor);
    }
    if (posdnsmonitor != nullptr) {
        posdnsmonitor->MonitorStop();
        OsUsbDelete(&posdnsmonitor);
    }
}

bool LoadList(COsDeviceList **a_pposdevicelist)
{
    // An existing list is reused and loaded again; only a missing one is made.
    if (*a_pposdevicelist == nullptr) {
        *a_pposdevicelist = OsUsbNew<COsDeviceList>("COsDeviceList");
    }
    if (*a_pposdevicelist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
        return false;
    }
    // On a failed load the list stays in the impl and is deleted by the destructor.
    if ((*a_pposdevicelist)->Load(true, nullptr) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Load failed...");
        return false;
    }
    return true;
}

bool ConstructSetup(COsMonitor *a_posmonitor, COsMonitorImpl *a_posmonitorimpl, const char *a_szDevice)
{
    COsMonitorImpl *p = a_posmonitorimpl;
    if (!LoadList(&p->m_posdevicelistconfig)) {
        return false;
    }
    // The filter list is emptied before the null check, so a null device leaves it empty and the
    // construction failed.
    p->m_posdevicelistfilter->Clear();
    if (a_szDevice == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> NULL filter, was this on purpose?");
        return false;
    }
    if (!a_posmonitor->FilterAdd(a_szDevice)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> FilterAdd failed...");
        return false;
    }
    char szRequest[OS_FILE_PATHSIZE];
    // The model's .net request file in the filters folder is removed when present; its absence is
    // not an error.
    if (OsMonitorNetRequestPath(szRequest, sizeof(szRequest)) && OsFileExists(szRequest)) {
        OsFileDelete(szRequest, OS_FILETYPE_FILE, 0, 0);
    }
    return true;
}

bool ConstructMonitor(COsMonitor *a_posmonitor, COsMonitorImpl *a_posmonitorimpl, char *a_szReport,
                      size_t a_sizetReport, bool a_blSkipStaleScan)
{
    COsMonitorImpl *p = a_posmonitorimpl;
    // The mask is worked out before the lists load, so its driver scan runs even when the load
    // then fails.
    uint32_t u32Mask = WorkOutMask();
    if (!LoadList(&p->m_posdevicelistconfig)) {
        return false;
    }
    if (!a_posmonitor->FilterLoad(a_blSkipStaleScan, a_szReport, a_sizetReport)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> FilterLoad failed...<%s>", a_szReport != nullptr ? a_szReport : "");
        return false;
    }
    // Filters are consulted only when a network watcher is wanted. The static-IP thread is made
    // here but not started, and a failed allocation is only logged: StartService then skips static
    // IP because the thread pointer is null. The DNS bit is dropped when no filter needs mDNS; the
    // static-IP bit is never dropped.
    if ((u32Mask & (OS_MONITORMASK_DNS | OS_MONITORMASK_STATICIP)) != 0) {
        FilterNeeds filterneeds = FilterNeedsOf(p->m_posdevicelistfilter);
        if (filterneeds.blStaticIp) {
            p->m_posthreadstaticip = OsUsbNew<COsThread>("COsThread");
            if (p->m_posthreadstaticip == nullptr) {
                OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
            }
        }
        if (!filterneeds.blMdns) {
            u32Mask &= ~OS_MONITORMASK_DNS;
        }
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> monitoring for 0x%x...", u32Mask);
    p->m_lMonitorMask = u32Mask;
    OsMonitorMaskSet(u32Mask);
    // Monitor mode has no client callback, so events go to EventDispatchEntry with this monitor as
    // the user.
    p->m_pfnCallback = COsMonitor::EventDispatchEntry;
    p->m_pvCallbackUser = a_posmonitor;
    return true;
}

bool StartUsbWatcher(COsMonitor *a_posmonitor, COsMonitorImpl *a_posmonitorimpl)
{
    COsMonitorImpl *p = a_posmonitorimpl;
    p->m_posusbmonitor = OsUsbNew<COsUsbMonitor>("COsUsbMonitor", p->m_posdevicelistconfig);
    if (p->m_posusbmonitor == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
        return false;
    }
    // The watcher's own start result is not checked; the function is true once the object exists.
    p->m_posusbmonitor->MonitorStart(COsMonitor::CallbackUsbEntry, a_posmonitor);
    return true;
}

bool StartDnsWatcher(COsMonitor *a_posmonitor, COsMonitorImpl *a_posmonitorimpl)
{
    COsMonitorImpl *p = a_posmonitorimpl;
    COsDnsMonitor *posdnsmonitor =
        OsUsbNew<COsDnsMonitor>("COsDnsMonitor", p->m_posdevicelistconfig, p->m_posdevicelistfilter);
    if (posdnsmonitor == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
        return false;
    }
    // The watcher starts before it is published under the mutex, which is the same mutex
    // StopServiceWatchers takes it out under.
    posdnsmonitor->MonitorStart("_scanner._tcp.local", COsMonitor::CallbackDnsEntry, a_posmonitor);
    std::lock_guard<std::mutex> lock(p->m_mutexDnsMonitor);
    p->m_posdnsmonitor = posdnsmonitor;
    return true;
}

// A thread still running from an earlier start goes on; one that ended by
// itself (probing disabled) runs again.
bool StartStaticIp(COsMonitor *a_posmonitor, COsMonitorImpl *a_posmonitorimpl)
{
    COsThread *posthread = a_posmonitorimpl->m_posthreadstaticip;
    // Any state other than idle counts as still running, and the thread is left alone.
    if (posthread->GetState() != OS_THREADSTATE_IDLE) {
        return true;
    }
    // Cleared before the start; the wait below ends when it becomes nonzero or the thread leaves
    // the running state, so a thread that ends at once does not hold the start forever.
    a_posmonitorimpl->m_lStaticIpRunning = 0;
    if (posthread->Start("staticipmonitor", OsMonitorStaticIpThread, a_posmonitor) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Start failed...");
        return false;
    }
    while (a_posmonitorimpl->m_lStaticIpRunning.load() == 0 && posthread->GetState() == OS_THREADSTATE_RUNNING) {
        // OsSleep(0) lets the new thread run while this one polls.
        OsSleep(0);
    }
    return true;
}

bool StartService(COsMonitor *a_posmonitor, COsMonitorImpl *a_posmonitorimpl)
{
    COsMonitorImpl *p = a_posmonitorimpl;
    static const char *const s_apszStale[] = {"usb.list", "net.list", "nic.list", "*.events"};
    // Stale list files go before s_blArmed is set, so list writes are enabled only after the old
    // files are gone.
    DeleteListFiles(s_apszStale, std::size(s_apszStale));
    s_blArmed.store(true);
    // Opens the slot file, made when missing, and reads it once.
    COsUsbPnpList *posusbpnplist = OsUsbNew<COsUsbPnpList>("COsUsbPnpList", a_posmonitor, nullptr, nullptr);
    OsUsbDelete(&posusbpnplist);
    // A restart: the stop deleted the pnp lists, and the new watchers'
    // reports of scanners still cached change nothing that writes them.
    if (!p->m_posdevicelistcache->IsEmpty()) {
        a_posmonitor->UpdatePnpListFiles(nullptr);
    }
    uint32_t u32Mask = p->m_lMonitorMask;
    // Each watcher is made only when its bit is set and it is not already there, so a second start
    // keeps running watchers. A failure returns at once, and watchers already started keep running
    // until MonitorStop.
    if ((u32Mask & OS_MONITORMASK_USB) != 0 && p->m_posusbmonitor == nullptr && !StartUsbWatcher(a_posmonitor, p)) {
        return false;
    }
    if ((u32Mask & OS_MONITORMASK_DNS) != 0 && p->m_posdnsmonitor == nullptr && !StartDnsWatcher(a_posmonitor, p)) {
        return false;
    }
    if ((u32Mask & OS_MONITORMASK_STATICIP) != 0 && p->m_posthreadstaticip != nullptr &&
        !StartStaticIp(a_posmonitor, p)) {
        return false;
    }
    // The online object is null when the constructor failed after the mode setup or its allocation
    // failed; the start then goes on without it.
    if (p->m_posmonitoronline != nullptr) {
        p->m_posmonitoronline->SetOnline();
    }
    return true;
}

// Inside the service a client's monitor also starts the programs of the
// presses in the events files.
void StartEventsWorker(COsMonitor *a_posmonitor, COsMonitorImpl *a_posmonitorimpl)
{
    char szLists[OS_FILE_PATHSIZE];
    // Without the lists folder no events watching starts, and the client start still goes on.
    if (!OsUsbServicePath(szLists, sizeof(szLists), "lists", nullptr)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Failed to create: %s", szLists);
        return;
    }
    // The seed runs before the folder watch starts.
    OsMonitorEventsSeed(a_posmonitorimpl);
    a_posmonitorimpl->m_posfileevents = OsUsbNew<COsFile>("COsFile");
    if (a_posmonitorimpl->m_posfileevents == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
    }
    EOSSTS eossts = a_posmonitorimpl->m_posfileevents->MonitorFolder("events", szLists, "*.events",
                                                                     COsMonitor::EventsChanged, a_posmonitor);
    // A failed watch is only logged; the file object stays in the impl and StopClientWatchers
    // stops and deletes it.
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> MonitorFolder failed...<%s> %d", szLists, static_cast<int>(eossts));
    }
}

bool StartClient(COsMonitor *a_posmonitor, COsMonitorImpl *a_posmonitorimpl)
{
    COsMonitorImpl *p = a_posmonitorimpl;
    // A second start replaces the watchers of the first.
    StopClientWatchers(p);
    // Its result is not the start's: without it clients still hear of
    // scanners through the pnp-list watcher.
    if (OsUsbIsScannerServiceProcess()) {
        StartEventsWorker(a_posmonitor, p);
    }
    // The new pnp list replaces the old one: this path returns without making m_posusbpnplist.
    if (p->m_blUseNewPnpList) {
        p->m_posusbnewpnplist = OsUsbNew<COsUsbNewPnpList>("COsUsbNewPnpList", a_posmonitor);
        if (p->m_posusbnewpnplist == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
            return false;
        }
        // Cleared before the watcher starts, so callbacks from the new watcher see it cleared.
        p->m_blMonitoringSent = 0;
        if (p->m_posusbnewpnplist->MonitorStart(COsMonitor::MonitorNewPnpListEntry, a_posmonitor) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> MonitorStart failed...");
            return false;
        }
        return true;
    }
    // A no-load client using the old pnp list starts nothing more than the events worker, which
    // runs only inside the service.
    if (p->m_eosmonitormode == OS_MONITORMODE_CLIENTNOLOAD) {
        return true;
    }
    p->m_posusbpnplist = OsUsbNew<COsUsbPnpList>("COsUsbPnpList", a_posmonitor, nullptr, nullptr);
    if (p->m_posusbpnplist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
        return false;
    }
    if (p->m_posusbpnplist->MonitorStart(COsMonitor::MonitorPnpListEntry, a_posmonitor) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> MonitorStart failed...");
        return false;
    }
    return true;
}

} // namespace

bool OsMonitorNetRequestPath(char *a_szPath, size_t a_sizetPath)
{
    // The path is <service filters folder>/<model directory>.net; false when the model directory
    // is empty or the path cannot be made.
    const char *pszModel = OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL);
    char szName[OS_FILE_PATHSIZE];
    return pszModel[0] != '\0' && SStrPrintf(szName, sizeof(szName), "%s.net", pszModel) > 0 &&
           OsUsbServicePath(a_szPath, a_sizetPath, "filters", szName);
}

COsMonitor::COsMonitor(int32_t a_eosmonitormode, const char *a_szDevice, const char *a_szName,
                       OsMonitorClientCallback a_pfnCallback, void *a_pvCallbackUser, bool a_blLaunchPrograms,
                       char *a_szReport, size_t a_sizetReport, bool a_blUseNewPnpList, bool a_blSkipStaleScan)
{
    // Without the impl every method returns at its null check and the destructor does nothing.
    COsMonitorImpl *p = OsUsbNew<COsMonitorImpl>("COsMonitorImpl");
    if (p == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Nope nope nope...");
        return;
    }
    m_posmonitorimpl = p;
    p->m_eosmonitormode = a_eosmonitormode;
    // Only clients take a name and callback here; monitor mode sets its callback in
    // ConstructMonitor.
    if (a_eosmonitormode == OS_MONITORMODE_CLIENT) {
        SStrNcpy(p->m_szName, sizeof(p->m_szName), a_szName != nullptr ? a_szName : "", sizeof(p->m_szName) - 1);
        p->m_pfnCallback = a_pfnCallback;
        p->m_pvCallbackUser = a_pvCallbackUser;
    }
    p->m_blLaunchPrograms = a_blLaunchPrograms;
    p->m_blUseNewPnpList = a_blUseNewPnpList;
    SetFilterPaths(p);
    // Each object is made only when the one before it was; if any is missing the constructor
    // returns with the rest null and no mode setup done.
    p->m_posdevicelistfilter = OsUsbNew<COsDeviceList>("COsDeviceList");
    p->m_posdevicelistcache = p->m_posdevicelistfilter != nullptr ? OsUsbNew<COsDeviceList>("COsDeviceList") : nullptr;
    p->m_posmonitorcachemgr =
        p->m_posdevicelistcache != nullptr ? OsUsbNew<COsMonitorCacheMgr>("COsMonitorCacheMgr") : nullptr;
    if (p->m_posmonitorcachemgr == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
    }
    bool blMade = true;
    // An unknown mode is logged, but blMade stays true, so the online object is still made.
    switch (a_eosmonitormode) {
    case OS_MONITORMODE_SETUP: blMade = ConstructSetup(this, p, a_szDevice); break;
    case OS_MONITORMODE_MONITOR:
        blMade = ConstructMonitor(this, p, a_szReport, a_sizetReport, a_blSkipStaleScan);
        break;
    // A client's filter list is loaded with the same LoadList the configuration list uses.
    case OS_MONITORMODE_CLIENT: blMade = LoadList(&p->m_posdevicelistfilter); break;
    case OS_MONITORMODE_CLIENTNOLOAD: break;
    default: OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Unrecognized mode...%d", a_eosmonitormode); break;
    }
    // A failed mode setup leaves m_posmonitoronline null; StartService checks it before SetOnline.
    if (!blMade) {
        return;
    }
    p->m_posmonitoronline = OsUsbNew<COsMonitorOnline>("COsMonitorOnline", a_eosmonitormode);
    if (p->m_posmonitoronline == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
    }
}

COsMonitor::~COsMonitor()
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr) {
        return;
    }
    // The flag is raised before any watcher is stopped.
    p->m_blStopping = 1;
    StopClientWatchers(p);
    StopServiceWatchers(p);
    OsUsbDelete(&p->m_posthreadstaticip);
    // Every watcher that could call a handler has ended; one may still be
    // inside it.
    OsSyncSpinLock(&p->m_u32HandlerLock);
    OsSyncSpinUnlock(&p->m_u32HandlerLock);
    // The pnp lists in the array are freed only after every handler has left.
    for (COsUsbPnpList *&posusbpnplist : p->m_aposusbpnplist) {
        OsUsbDelete(&posusbpnplist);
    }
    if (p->m_pszFilterAdded != nullptr) {
        OsMemFree(p->m_pszFilterAdded, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    OsUsbDelete(&p->m_posmonitoronline);
    OsUsbDelete(&p->m_posdevicelistconfig);
    OsUsbDelete(&p->m_posdnsresolver);
    OsUsbDelete(&p->m_posdevicelistcache);
    OsUsbDelete(&p->m_posdevicelistfilter);
    // The manager ends and deletes its button monitors.
    OsUsbDelete(&p->m_posmonitorcachemgr);
    // The impl goes last, as every member freed above is reached through it.
    OsUsbDelete(&m_posmonitorimpl);
}

bool COsMonitor::MonitorStart(bool a_blConsole)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr) {
        return false;
    }
    // The console trace setting is applied before the mode is looked at, in every mode.
    OsMonitorConsoleTraceSet(a_blConsole);
    switch (p->m_eosmonitormode) {
    // Setup mode runs no watchers; its work was done in the constructor.
    case OS_MONITORMODE_SETUP: return true;
    case OS_MONITORMODE_MONITOR: return StartService(this, p);
    case OS_MONITORMODE_CLIENT:
    case OS_MONITORMODE_CLIENTNOLOAD: return StartClient(this, p);
    default: OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> unrecognized mode...%d", p->m_eosmonitormode); return false;
    }
}

void COsMonitor::MonitorStop()
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "COsMonitor::MonitorStop...");
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr) {
        return;
    }
    if (p->m_eosmonitormode == OS_MONITORMODE_MONITOR) {
        // A write past its armed test ends before the deletes below.
        s_blArmed.store(false);
        if (p->m_posmonitoronline != nullptr) {
            p->m_posmonitoronline->SetOffline();
        }
        // The pnp list files are deleted here as well; StartService instead writes them again from
        // a non-empty cache.
        static const char *const s_apszLists[] = {"usb.list", "net.list", "nic.list", "*.pnp.list", "*.events"};
        DeleteListFiles(s_apszLists, std::size(s_apszLists));
    }
    // Both sets of watchers are stopped in any mode, since each helper skips what was never made.
    StopClientWatchers(p);
    StopServiceWatchers(p);
    // The static-IP thread is only stopped, not deleted, so a later StartStaticIp finds it idle
    // and runs it again.
    if (p->m_posthreadstaticip != nullptr) {
        p->m_posthreadstaticip->Stop(0, kStaticIpStopMs);
    }
}

void COsMonitor::MonitorUserChanged(const char *a_szLoggedIn, const char *a_szSessionId, const char *a_szUserName)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr) {
        return;
    }
    char szLoggedIn[sizeof(p->m_szLoggedIn)];
    char szSessionId[sizeof(p->m_szSessionId)];
    char szUserName[sizeof(p->m_szUserName)];
    {
        std::lock_guard<std::mutex> lock(p->m_mutexUser);
        // Anything other than exactly "true", null included, is stored as "false".
        bool blLoggedIn = a_szLoggedIn != nullptr && strcmp(a_szLoggedIn, "true") == 0;
        SStrCpy(p->m_szLoggedIn, sizeof(p->m_szLoggedIn), blLoggedIn ? "true" : "false");
        SStrNcpy(p->m_szSessionId, sizeof(p->m_szSessionId), a_szSessionId != nullptr ? a_szSessionId : "",
                 sizeof(p->m_szSessionId) - 1);
        SStrNcpy(p->m_szUserName, sizeof(p->m_szUserName), a_szUserName != nullptr ? a_szUserName : "",
                 sizeof(p->m_szUserName) - 1);
        // Copies are taken under m_mutexUser so every cache gets one consistent set of values
        // while the mutex is no longer held.
        SStrCpy(szLoggedIn, sizeof(szLoggedIn), p->m_szLoggedIn);
        SStrCpy(szSessionId, sizeof(szSessionId), p->m_szSessionId);
        SStrCpy(szUserName, sizeof(szUserName), p->m_szUserName);
    }
    COsMonitorCacheMgr *posmonitorcachemgr = p->m_posmonitorcachemgr;
    if (posmonitorcachemgr == nullptr) {
        return;
    }
    // LockGetFirst locks the manager for the walk, and Unlock releases it even when there are no
    // caches.
    for (COsMonitorCache *posmonitorcache =
             posmonitorcachemgr->LockGetFirst("COsMonitor::MonitorUserChanged", __FILE__, __LINE__);
         posmonitorcache != nullptr; posmonitorcache = posmonitorcachemgr->GetNext()) {
        posmonitorcache->MonitorUserChanged(szLoggedIn, szSessionId, szUserName);
    }
    posmonitorcachemgr->Unlock();
}

char *COsMonitor::ReadFilterFile()
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr) {
        return nullptr;
    }
    char szPath[OS_FILE_PATHSIZE];
    size_t sizetBytes = 0;
    // Without the service's filters folder no file is read.
    EOSSTS eossts = FiltersFile(szPath, sizeof(szPath), p->m_szFiltersDirectory, ".filter")
                        ? OsFileReadFile(szPath, p->m_szFilter, 1, sizeof(p->m_szFilter), &sizetBytes, kFilterLockMs)
                        : OS_STS_FILENOTFOUND;
    // The returned buffer belongs to the impl: it is overwritten by the next call and lives until
    // the monitor is destroyed.
    if (eossts == OS_STS_SUCCESS) {
        return p->m_szFilter;
    }
    // Any failure returns an empty string rather than null; null comes only without an impl.
    // OS_STS_NOMEMORY is taken to mean the file was larger than the buffer.
    p->m_szFilter[0] = '\0';
    if (eossts == OS_STS_NOMEMORY) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> the filter does not fit...<%s>", szPath);
    } else {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO,
                     "usbpnp>>> OsFileReadFile failed (this is okay if installing or configuring)...");
    }
    return p->m_szFilter;
}

void COsMonitor::SetConnectionCallback(EOSSTS (*a_pfnCallback)(OsUsbCallback *), void *a_pvUser, void *a_pvOwner)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr) {
        return;
    }
    // All three values are replaced together under m_mutexConnection.
    std::lock_guard<std::mutex> lock(p->m_mutexConnection);
    p->m_pfnConnectionCallback = a_pfnCallback;
    p->m_pvConnectionCallbackUser = a_pvUser;
    p->m_pvConnectionOwner = a_pvOwner;
}
