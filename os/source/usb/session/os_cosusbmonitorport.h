// The narrow door through which a session reaches its device monitor. The
// monitor fills the table once per process; until then (and in programs
// without it) the table is null and every session is one without a monitor.
// The monitor object stays opaque here: the session only holds it and
// hands it back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

class COsDeviceList;
class COsMonitor;
class COsThread;
struct OsUsbCallback;

using OsMonitorClientCallback = int (*)(const char *a_szCallback, void *a_pvUser);

// What a session hands to the monitor it makes, in the monitor's order.
struct OsUsbMonitorArgs {
    int32_t eosmonitormode;
    const char *szDevice;
    const char *szName;
    OsMonitorClientCallback pfnCallback;
    void *pvCallbackUser;
    bool blLaunchPrograms;
    char *szReport;
    size_t sizetReport;
    bool blUseNewPnpList;
    bool blSkipStaleScan;
};

struct OsUsbMonitorPort {
    COsMonitor *(*pfnCreate)(const OsUsbMonitorArgs *a_posusbmonitorargs);
    void (*pfnDelete)(COsMonitor *a_posmonitor);
    bool (*pfnStart)(COsMonitor *a_posmonitor, bool a_blConsole);
    void (*pfnStop)(COsMonitor *a_posmonitor);
    void (*pfnUserChanged)(COsMonitor *a_posmonitor, const char *a_szLoggedIn, const char *a_szSessionId,
                           const char *a_szUserName);
    COsDeviceList *(*pfnGetSnapshot)(COsMonitor *a_posmonitor, bool a_blFromService, bool a_blFromCache,
                                     int32_t a_eosusbwire);
    EOSSTS (*pfnFilterSet)(COsMonitor *a_posmonitor, const char *a_szDeviceList, const char *a_szPairingId,
                           const char *a_szWriteOnly, char **a_ppszPnpList, const char *a_szDisplayImage,
                           const char *a_szDisplayString);
    char *(*pfnReadFilterFile)(COsMonitor *a_posmonitor);
    char *(*pfnNicsGet)(COsMonitor *a_posmonitor);
    bool (*pfnNicsRevert)(COsMonitor *a_posmonitor, const char *a_szText1, const char *a_szText2);
    bool (*pfnNicsScanSsid)(COsMonitor *a_posmonitor, const char *a_szRequest, const char *a_szText,
                            COsThread *a_posthread);
    bool (*pfnNicsSet)(COsMonitor *a_posmonitor, const char *a_szPath, const char *a_szDocument);
    // The session's connection-changed callback and its owner, for a
    // monitor that reads the service's list.
    void (*pfnSetConnectionCallback)(COsMonitor *a_posmonitor, EOSSTS (*a_pfnCallback)(OsUsbCallback *),
                                     void *a_pvUser, void *a_pvOwner);
};

// Null: no monitor in this process. The table must outlive every session.
void OsUsbMonitorPortSet(const OsUsbMonitorPort *a_posusbmonitorport);
const OsUsbMonitorPort *OsUsbMonitorPortGet();
