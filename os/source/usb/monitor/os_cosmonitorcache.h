// One button monitor: the panel buttons of one scanner connection, watched
// through the scanner's driver library. The entry loads the library, opens
// button monitoring with driver tasks, and is closed and reopened by its
// reconnection thread; its identity comes from the device text it was made
// with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb/devicelist/os_cosusbfind.h"

class COsMonitorCacheImpl;
class COsThread;

// The owner's notice kept with an entry; the entry never calls it.
using OsMonitorNoticeCallback = int (*)(void *a_pvUser);

class COsMonitorCache {
public:
    COsMonitorCache(bool a_blLaunch, const char *a_szDevice, const char *a_szLoggedIn, const char *a_szSessionId,
                    const char *a_szUserName, OsMonitorNoticeCallback a_pfnCallback, void *a_pvCallbackUser);
    ~COsMonitorCache();
    COsMonitorCache(const COsMonitorCache &) = delete;
    COsMonitorCache &operator=(const COsMonitorCache &) = delete;

    // Same wire, and vid, pid and serial texts equal ignoring case; serials
    // count only when both are set.
    bool IsSameDevice(const char *a_szDevice);
    int32_t GetWire();
    uint32_t GetVid();
    uint32_t GetPid();
    const char *GetSerialNumber();

    // True: nothing to retry at once. False: retry after *a_plDelay ms (0:
    // the caller's own delay).
    bool InitializeButtonMonitoring(int32_t *a_plDelay);
    // False only when a_posusbfind names another vendor or product id.
    bool CleanupButtonMonitoring(const OsUsbFind *a_posusbfind);
    // All three texts or none (then the stored ones are sent again).
    void MonitorUserChanged(const char *a_szLoggedIn, const char *a_szSessionId, const char *a_szUserName);

    void ReconnectionStart();
    // True when the entry had a thread, now stopped and deleted.
    bool ReconnectionStop();

    // Registered with the driver library, which calls them from its own
    // threads; the text names the entry that registered them.
    static void CallbackConnectionChange(const char *a_szText);
    static void CallbackButtonEvent(const char *a_szText, void *a_pvRecord);

private:
    // a_posthread: the reconnection thread whose stop ends the waits.
    bool Initialize(int32_t *a_plDelay, COsThread *a_posthread);
    const char *SendTask(char *a_szTask, size_t a_sizetTask, int32_t a_lTries, int32_t a_lWaitMs);
    static uint32_t ReconnectionThreadProc(COsThread *a_posthread);
    void ReconnectionThread(COsThread *a_posthread);
    // The next pending wait after an attempt: -1 until woken, else ms.
    int32_t NextWait(bool a_blResult, int32_t a_lDelay, int32_t *a_plFailures);

    COsMonitorCacheImpl *m_posmonitorcacheimpl = nullptr;
};
