// The USB watcher: one thread that sleeps on the still-image devices'
// change notification, rescans every device the usbscan enumeration key
// lists, keeps a cache of the scanners present, rewrites usb.list and
// reports each arrival and each removal once to its owner's callback.
//
// The registry it reads is a snapshot store taken afresh at every read of
// the device count, so that a scan sees one consistent picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"

class COsDeviceList;
class COsThread;
struct OsPlatEvent;

// Called on the watcher thread with the cache locked: it must not call
// CacheGetSnapshot. lEvent is 1 for an arrival, 2 for a removal.
typedef void (*OsUsbMonitorCallback)(OsUsbFind *a_posusbfind, void *a_pvUser);

// What the thread waits on and sleeps with. Null members keep the
// platform's own; tests replace them before MonitorStart. The registry and
// the device files come from the still-image and usbscan stand-ins, which
// tests script there.
struct OsUsbMonitorHooks {
    // Every pause of the thread: OS_STS_TIMEOUT when it lasted, 0 when the
    // cancel event ended it.
    EOSSTS (*pfnSleep)(OsPlatEvent *a_peventCancel, int32_t a_lMilliseconds, void *a_pvHook);
    // When set, this event stands for the udev change notification.
    OsPlatEvent *peventChange;
    void *pvHook;
};

// The parts of a usbscan instance path "USB\VID_vvvv&PID_pppp...\instance".
constexpr size_t OS_USBMONITOR_IDSIZE = 128;
struct OsUsbMonitorInstance {
    char szHardwareId[OS_USBMONITOR_IDSIZE];
    char szInstanceId[OS_USBMONITOR_IDSIZE];
    int32_t lVid;
    int32_t lPid;
    uint32_t lRev;
};

// False, with the record zeroed, unless the text opens with "USB\" and a
// hardware id laid out VID_xxxx&PID_xxxx (hexadecimal, any case) that ends
// there or goes on with '&' or '\'. Each id is cut to 127 characters.
bool OsUsbMonitorParseInstance(const char *a_szPath, OsUsbMonitorInstance *a_posusbmonitorinstance);

class COsUsbMonitor {
public:
    // The supported list is not owned and may be null.
    explicit COsUsbMonitor(COsDeviceList *a_posdevicelistSupported);
    ~COsUsbMonitor();
    COsUsbMonitor(const COsUsbMonitor &) = delete;
    COsUsbMonitor &operator=(const COsUsbMonitor &) = delete;

    // Before MonitorStart only.
    void SetHooks(const OsUsbMonitorHooks &a_osusbmonitorhooks);

    // 0 running; 1 when the thread did not start or the watcher has no cache
    // or cancel event. A stopped watcher cannot start again.
    EOSSTS MonitorStart(OsUsbMonitorCallback a_pfnCallback, void *a_pvUser);
    void MonitorStop();
    // Copies of the cached records, owned by the caller; null when empty.
    COsDeviceList *CacheGetSnapshot();

    uint32_t MonitorThread(COsThread *a_posthread);
    uint32_t UpdateCache(COsDeviceList *a_posdevicelistScan);

private:
    OsPlatEvent *m_hCancelEvent = nullptr;
    COsThread *m_posthread = nullptr;
    COsDeviceList *m_posdevicelistCache = nullptr;
    COsDeviceList *m_posdevicelistSupported = nullptr;
    OsUsbMonitorCallback m_pfnCallback = nullptr;
    void *m_pvUser = nullptr;
    OsUsbMonitorHooks m_osusbmonitorhooks = {};
};

uint32_t OsUsbMonitorThreadFriend(COsThread *a_posthread);
