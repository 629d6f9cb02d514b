// The watcher of the scanner service's list for this model: it tells its
// owner when the service's pnp list for the model changes or the service
// goes away, hands over new events texts, and on request rereads the list
// and reports the device added or removed.
//
// Three threads meet here: the owner's (start, stop, Poll), the folder
// monitor's (CheckOnline) and "monitorzqs", which looks for the service
// process once a second while a list is known. The callback may run on
// either watcher thread.
#pragma once

#include <cstdint>

#include "os_costhread.h"
#include "os_types.h"

class COsDeviceList;
class COsFile;
class COsUsbNewPnpListImpl;

// (user pointer, null) when the list or the service's presence changed, so
// that the owner polls again; (user pointer, events text) for a new events
// text, which is freed once the call returns. The result is not read.
typedef EOSSTS (*OsUsbNewPnpListCallback)(void *a_pvUser, const char *a_szText);

// The pause between tries of the "online" file (OsSleep), the start of
// "monitorzqs" (COsThread::Start) and the look for the service's process
// (OsMonitorOnlineFindService), which tests replace.
typedef int32_t (*OsUsbNewPnpListSleep)(int32_t a_lMilliseconds);
typedef EOSSTS (*OsUsbNewPnpListThreadStart)(COsThread *a_posthread, const char *a_szName,
                                              OsThreadProc a_osthreadproc, void *a_pvData);
typedef bool (*OsUsbNewPnpListFindService)(uint64_t *a_pu64Id);

// Every method answers 1 (or null) without its implementation block.
class COsUsbNewPnpList {
public:
    // Builds the paths of the model's list, its events and the "online"
    // file; nothing is opened or started.
    explicit COsUsbNewPnpList(void *a_pvBack);
    ~COsUsbNewPnpList();
    COsUsbNewPnpList(const COsUsbNewPnpList &) = delete;
    COsUsbNewPnpList &operator=(const COsUsbNewPnpList &) = delete;

    // 0 when the folder monitor and "monitorzqs" run; 1, stopped, otherwise.
    EOSSTS MonitorStart(OsUsbNewPnpListCallback a_pfnCallback, void *a_pvUser);
    // Stops both watchers and drops the list Poll compares with; harmless
    // twice.
    void MonitorStop();
    // A new list of the change (the old first device with lEvent 2, the new
    // one with lEvent 1), owned by the caller, or null without a change. One
    // thread at a time.
    COsDeviceList *Poll();

    static EOSSTS MonitorCallback(COsFile *a_posfile);
    // The online check and the events reader.
    void CheckOnline();
    static uint32_t MonitorThreadFriend(COsThread *a_posthread);
    uint32_t MonitorThread(COsThread *a_posthread);

    // Null restores the default; set before MonitorStart.
    void SetTestHooks(OsUsbNewPnpListSleep a_pfnSleep, OsUsbNewPnpListThreadStart a_pfnThreadStart,
                      OsUsbNewPnpListFindService a_pfnFindService);

private:
    COsUsbNewPnpListImpl *m_posusbnewpnplistimpl;
};
