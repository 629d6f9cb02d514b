// The probe that finds the session's scanner in a list file the scanner
// service writes: its "usb.list" inside the service's own device library,
// or the ".pnp.list" it keeps for a client's model folder.
//
// A mutex of its own serialises its callers; files are read and pauses
// taken without it, so a walk never waits for a read of the list.
#pragma once

#include <atomic>
#include <cstdint>

#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"

// Every wait between reads of the list file; tests put a fake here.
using PFNOSUSBPROBESLEEP = void (*)(uint32_t a_u32Milliseconds);
extern std::atomic<PFNOSUSBPROBESLEEP> g_pfnOsUsbProbeNewPnpListSleep;

struct COsUsbProbeNewPnpListImpl;

class COsUsbProbeTable;
class COsUsbProbeNewPnpList {
public:
    explicit COsUsbProbeNewPnpList(const char *a_szPath);
    ~COsUsbProbeNewPnpList();
    COsUsbProbeNewPnpList(const COsUsbProbeNewPnpList &) = delete;
    COsUsbProbeNewPnpList &operator=(const COsUsbProbeNewPnpList &) = delete;

    // 0, or 1 when the device list does not load.
    EOSSTS RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szOptions);
    // 0 with a "models" device found and made current, else OS_STS_NOMORE.
    EOSSTS Probe();
    // Whether the current device is in the file; the out record, when
    // given, receives its record. The second argument is not used.
    bool Online(OsUsbFind *a_posusbfind, void *a_pvUnused);

    OsUsbInfo *GetFirst();
    OsUsbInfo *GetNext();
    OsUsbInfo *GetFirstModel();
    OsUsbInfo *GetNextModel();
    OsUsbInfo *GetFirstDevice();
    OsUsbInfo *GetNextDevice();
    bool IsSimulation();
    // Null when the probe could not be made.
    const COsUsbProbeTable *Table() const;

private:
    COsUsbProbeNewPnpListImpl *m_posusbprobenewpnplistimpl;
};
