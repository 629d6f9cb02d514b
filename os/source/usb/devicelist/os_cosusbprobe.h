// The probe a device session finds its scanner through: chosen once, when
// the session makes it, among the legacy, the pnp-list and the
// service-list probe, and able to re-probe when the pnp list changes.
//
// The re-probe on the monitor's thread never rewrites a table another
// thread walks: the facade's mutex serialises the legacy probe, and the
// pnp-list and service-list probes serialise themselves, never holding
// their lock across their pauses of up to a second. The tables never
// move, so returned entries stay valid. Every rewrite of a table (probe,
// presence check, re-probe) also holds the facade's mutex, under which
// CopyFound hands a session its own copy of an entry; only CopyFound waits
// for it, the walks do not.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "os_cosfilemon.h"
#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"

class COsFile;
class COsUsb;
class COsUsbPnpList;
class COsUsbProbeLegacy;
class COsUsbProbePnpList;
class COsUsbProbeNewPnpList;

// The path of a loaded module (null: the program); tests put a fake here.
using PFNOSUSBPROBEMODULEFILENAME = EOSSTS (*)(void *a_hModule, char *a_szPath, size_t a_sizetPath);
extern std::atomic<PFNOSUSBPROBEMODULEFILENAME> g_pfnOsUsbProbeModuleFileName;

class COsUsbProbe {
public:
    COsUsbProbe(COsUsb *a_posusb, COsUsbPnpList *a_posusbpnplist, bool a_blUseNewPnpList);
    ~COsUsbProbe();
    COsUsbProbe(const COsUsbProbe &) = delete;
    COsUsbProbe &operator=(const COsUsbProbe &) = delete;

    EOSSTS RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szOptions);
    EOSSTS Probe();
    bool Online(OsUsbInfo *a_posusbinfo, COsFile *a_posfile);
    OsUsbInfo *GetFirst();
    OsUsbInfo *GetNext();
    OsUsbInfo *GetFirstModel();
    OsUsbInfo *GetNextModel();
    OsUsbInfo *GetFirstDevice();
    OsUsbInfo *GetNextDevice();
    bool IsSimulation();
    // Moves the found-device cursor (a_blFirst: restarts it, as GetFirst
    // does) to the next entry of the group (null or empty: any) and copies
    // it into the caller's record while no rewrite can run. The entry, or
    // null at the end with the record untouched.
    OsUsbInfo *CopyFound(bool a_blFirst, const char *a_szGroup, OsUsbInfo *a_posusbinfoCopy);
    // Copies the entry into the caller's record while no rewrite can run,
    // only when it is an entry of the chosen probe's tables; false, the
    // record untouched, for any other pointer.
    bool CopyEntry(const OsUsbInfo *a_posusbinfoEntry, OsUsbInfo *a_posusbinfoCopy);

    // Watches the pnp list for a probe that reads one; true also when
    // there is nothing to watch or the watch runs already.
    bool MonitorStart();
    // Probes again when the pnp-list probe is the chosen one; always 0.
    EOSSTS Reprobe(void *a_pvUnused);
    // The monitor's callback: re-probes the pnp-list probe of the facade
    // the monitor carries; always 0.
    static EOSSTS OnPnpListChanged(COsFile *a_posfile);

private:
    void CreateNewPnpList(const char *a_szName, const char *a_szSuffix);
    bool HasProbe() const;
    // The found-device walk of the chosen probe; the caller holds m_mutex.
    OsUsbInfo *WalkFound(bool a_blFirst);
    OsUsbInfo *GetFirstOnce();
    OsUsbInfo *CopyFoundOnce(bool a_blFirst, const char *a_szGroup, OsUsbInfo *a_posusbinfoCopy);
    bool RetriesFirst() const;

    COsUsbProbeLegacy *m_posusbprobelegacy = nullptr;
    COsUsbProbePnpList *m_posusbprobepnplist = nullptr;
    COsUsbProbeNewPnpList *m_posusbprobenewpnplist = nullptr;
    COsFile *m_posfileMonitor = nullptr;
    std::mutex m_mutex;
    std::mutex m_mutexMonitor;
};

// Watches the model's list in the service's lists folder (the new pnp
// list), else the shared slot file "pnp.list".
EOSSTS OsUsbWatchPnpList(COsFile *a_posfile, bool a_blNewPnpList, const char *a_szName,
                         OsMonitorCallback a_pfnCallback, void *a_pvUser);
