// The device monitor's state block, shared by the monitor's own sources
// only. Made zero-filled; the monitor owns every object it points to but
// the callbacks and their arguments.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "os_cosfilepath.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitoreventsworker.h"

class COsDnsMonitor;
class COsDnsResolver;
class COsFile;
class COsJson;
class COsMonitorCacheMgr;
class COsThread;
class COsUsbMonitor;
class COsUsbNewPnpList;
class COsUsbPnpList;

constexpr size_t OS_MONITOR_FILTERSIZE = 8192;
constexpr int OS_MONITOR_FAMILIES = 128;
constexpr size_t OS_MONITOR_FAMILYSIZE = 64;
constexpr int OS_MONITOR_PNPLISTS = 32;

class COsMonitorImpl {
public:
    COsUsbMonitor *m_posusbmonitor;
    COsThread *m_posthreadstaticip;
    std::atomic<int32_t> m_lStaticIpRunning;
    // A snapshot may read the DNS watcher while a stop deletes it.
    std::mutex m_mutexDnsMonitor;
    COsDnsMonitor *m_posdnsmonitor;
    COsDeviceList *m_posdevicelistfilter;
    COsDeviceList *m_posdevicelistconfig;
    COsDnsResolver *m_posdnsresolver;
    std::atomic<uint8_t> m_blNotOwner;
    COsDeviceList *m_posdevicelistcache;
    uint32_t m_u32HandlerLock; // OsSyncSpinLock word
    std::atomic<uint8_t> m_blStopping;
    char m_szFiltersDirectory[OS_FILE_PATHSIZE];
    char m_szFiltersDirectoryLegacy[OS_FILE_PATHSIZE];
    char m_szFilter[OS_MONITOR_FILTERSIZE];
    int32_t m_eosmonitormode;
    char m_szName[64];
    OsMonitorClientCallback m_pfnCallback;
    void *m_pvCallbackUser;
    bool m_blLaunchPrograms;
    // The session may set the connection callback while a watcher calls it.
    std::mutex m_mutexConnection;
    EOSSTS (*m_pfnConnectionCallback)(OsUsbCallback *);
    void *m_pvConnectionCallbackUser;
    void *m_pvConnectionOwner;
    COsUsbPnpList *m_aposusbpnplist[OS_MONITOR_PNPLISTS];
    COsUsbPnpList *m_posusbpnplist;
    COsUsbNewPnpList *m_posusbnewpnplist;
    COsFile *m_posfileevents;
    // The events files the worker last acted on, by path; its thread only.
    std::map<std::string, OsMonitorEventsSeen> m_mapEventsSeen;
    bool m_blUseNewPnpList;
    COsMonitorCacheMgr *m_posmonitorcachemgr;
    // The user texts are written by user changes and the client handlers
    // while other threads read them.
    std::mutex m_mutexUser;
    char m_szLoggedIn[16];
    char m_szSessionId[16];
    char m_szUserName[256];
    char *m_pszFilterAdded;
    char m_aszFamilyName[OS_MONITOR_FAMILIES][OS_MONITOR_FAMILYSIZE];
    COsMonitorOnline *m_posmonitoronline;
    std::atomic<uint8_t> m_blMonitoringSent;
    bool m_blUnregisterChecked;
    uint32_t m_lMonitorMask;
};

// The user as last told, copied out under its mutex.
struct OsMonitorUser {
    char szLoggedIn[sizeof(COsMonitorImpl::m_szLoggedIn)];
    char szSessionId[sizeof(COsMonitorImpl::m_szSessionId)];
    char szUserName[sizeof(COsMonitorImpl::m_szUserName)];
};
OsMonitorUser OsMonitorUserGet(COsMonitorImpl *a_posmonitorimpl);

// Hands a document to the client callback, when there is one.
void OsMonitorSendDocument(const COsMonitorImpl *a_posmonitorimpl, const char *a_szDocument);

// Deletes the button monitor of the scanner the device text names, when
// one is still listed.
void OsMonitorDeleteButtonMonitor(COsMonitorImpl *a_posmonitorimpl, const char *a_szOwner, const char *a_szDevice);

// Logs a client document as handed to the driver side, then sends it.
void OsMonitorSendLogged(const COsMonitorImpl *a_posmonitorimpl, const char *a_szDocument);
// A value of a loaded JSON text of at most a_sizetSize - 1 characters, its
// escapes decoded; empty when missing, longer or badly escaped.
std::string OsMonitorJsonText(COsJson *a_posjson, const char *a_szKey, size_t a_sizetSize);
// The user name escaped for the documents.
std::string OsMonitorUserNameXml(COsMonitorImpl *a_posmonitorimpl);

// A panel-button press of a pnp.list entry, its device content given.
void OsMonitorPnpListButton(COsMonitorImpl *a_posmonitorimpl, const char *a_szContent);
// One line of the model's events file; the new pnp list's handler lock is
// held.
void OsMonitorEventLine(COsMonitor *a_posmonitor, COsMonitorImpl *a_posmonitorimpl, const char *a_szLine);

// Deletes every file of the filters folder that belongs to the model: its
// name, a point and anything.
void OsMonitorRemoveFilterFiles(const char *a_szFolder, const char *a_szModel);
