// The device monitor of a session made with a monitor mode. In the scanner
// service (mode 2) it runs the USB and network watchers, keeps the cache
// of scanners seen, the service's list files and one button monitor per
// scanner; clients (modes 3 and 4) watch the service's files and receive
// "<callback>" documents; the set-up client (mode 1) only sets its filter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb/devicelist/os_cosusbfind.h"
#include "usb/monitor/os_cosmonitoronline.h"
#include "usb/session/os_cosusbmonitorport.h"

class COsDeviceList;
class COsMonitorImpl;

class COsMonitor {
public:
    COsMonitor(int32_t a_eosmonitormode, const char *a_szDevice, const char *a_szName,
               OsMonitorClientCallback a_pfnCallback, void *a_pvCallbackUser, bool a_blLaunchPrograms,
               char *a_szReport, size_t a_sizetReport, bool a_blUseNewPnpList, bool a_blSkipStaleScan);
    ~COsMonitor();
    COsMonitor(const COsMonitor &) = delete;
    COsMonitor &operator=(const COsMonitor &) = delete;

    bool MonitorStart(bool a_blConsole);
    void MonitorStop();
    void MonitorUserChanged(const char *a_szLoggedIn, const char *a_szSessionId, const char *a_szUserName);
    // The model's ".filter" text, empty when there is none.
    char *ReadFilterFile();
    void SetConnectionCallback(EOSSTS (*a_pfnCallback)(OsUsbCallback *), void *a_pvUser, void *a_pvOwner);

    // Filters.
    bool FilterAdd(const char *a_szFilter);
    bool FilterLoad(bool a_blSkipStaleScan, char *a_szReport, size_t a_sizetReport);
    // Null empties the filter list.
    void FilterRemove(const char *a_szFilter);
    // Sets the model's filter through the scanner service; *a_ppszPnpList
    // (may be null) receives a tracked text the caller frees.
    EOSSTS FilterSet(const char *a_szDeviceList, const char *a_szPairingId, const char *a_szWriteOnly,
                     char **a_ppszPnpList, const char *a_szDisplayImage, const char *a_szDisplayString);

    // Snapshot and cache. The snapshot is the caller's (null: nothing).
    COsDeviceList *MonitorGetSnapshot(bool a_blFromService, bool a_blFromCache, int32_t a_eosusbwire);
    bool CacheAdd(const OsUsbFind *a_posusbfind, OsUsbFind *a_posusbfindCopy, bool *a_pblCached);
    void CacheRemove(const OsUsbFind *a_posusbfind);
    bool CacheRefresh();
    bool UpdatePnpListFiles(const OsUsbFind *a_posusbfind);

    // The watchers' reports and the service's own dispatch of documents.
    static void CallbackUsbEntry(OsUsbFind *a_posusbfind, void *a_pvMonitor);
    static void CallbackDnsEntry(OsUsbFind *a_posusbfind, void *a_pvMonitor);
    void CallbackUsb(OsUsbFind *a_posusbfind);
    void CallbackDns(OsUsbFind *a_posusbfind);
    static int EventDispatchEntry(const char *a_szCallback, void *a_pvMonitor);
    int EventDispatch(const char *a_szCallback);
    int EventConnect(const char *a_szCallback);
    int EventDisconnected(const char *a_szCallback);
    int EventButton(const char *a_szCallback);
    static int MonitoringNoticeEntry(void *a_pvMonitor);
    int MonitoringNotice();

    // The client's handlers of the service's list files: the pnp.list slot
    // file's monitor (1: the change could not be read) and the new pnp
    // list's watcher (1: the monitor is stopping).
    static EOSSTS MonitorPnpListEntry(COsFile *a_posfile);
    EOSSTS MonitorPnpListRegistercallback(COsFile *a_posfile);
    void MonitorPnpListChange(const char *a_szChange);
    static EOSSTS MonitorNewPnpListEntry(void *a_pvMonitor, const char *a_szText);
    EOSSTS MonitorNewPnpListRegistercallback(const char *a_szText);
    // A change list of lEvent 1 arrivals and 2 removals.
    void MonitorNewPnpListChanges(COsDeviceList *a_posdevicelist);

    // The scanner service's events-folder worker: a fresh press in a trusted
    // events file starts its button's program, once (0).
    static EOSSTS EventsChanged(COsFile *a_posfile);
    void EventsChangedPass();

private:
    COsMonitorImpl *m_posmonitorimpl = nullptr;
};
