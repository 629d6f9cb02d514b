// The probe of a session whose scanners are published in the shared
// "pnp.list" slot file: Probe fills the found table from the change report
// of its own baseline reader of the file, and Online follows the session's
// device through later reports or the service's per-model list file.
//
// One mutex serialises the session's thread, its monitor threads and the
// file monitor's re-probe; the tables never move, so walked entries stay
// valid.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/devicelist/os_cosusbprobetable.h"

class COsFile;
class COsUsb;
class COsUsbPnpList;

constexpr size_t OS_USBPROBEPNPLIST_REPORTSIZE = 65536;

// The pause before each presence poll of the slot file, in ms; tests set 0.
extern std::atomic<int32_t> g_lOsUsbProbePnpListOnlineWait;

class COsUsbProbePnpList {
public:
    // The given pnp list is not kept; the probe reads through its own.
    COsUsbProbePnpList(COsUsb *a_posusb, COsUsbPnpList *a_posusbpnplist);
    ~COsUsbProbePnpList();
    COsUsbProbePnpList(const COsUsbProbePnpList &) = delete;
    COsUsbProbePnpList &operator=(const COsUsbProbePnpList &) = delete;

    // 0, or 1 when the list cannot be made or loaded.
    EOSSTS RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szOptions);
    // 0 with a current device, 6 without, the poll's status when it fails.
    EOSSTS Probe();
    // Whether the current device is present; the monitoring file object's
    // path chooses the slot file or a service list file.
    bool Online(OsUsbInfo *a_posusbinfo, COsFile *a_posfile);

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
    EOSSTS ProbeReport();
    bool OnlineListFile(OsUsbInfo *a_posusbinfo, const char *a_szPath);
    bool OnlineSlotFile(OsUsbInfo *a_posusbinfo);
    bool Present(OsUsbInfo *a_posusbinfo, const OsUsbFind *a_posusbfind);

    std::mutex m_mutex;
    OsUsbFind m_osusbfind{};
    COsUsbProbeTable m_osusbprobetable;
    std::unique_ptr<COsUsbPnpList> m_posusbpnplist;
    std::unique_ptr<char[]> m_pszReport;
};
