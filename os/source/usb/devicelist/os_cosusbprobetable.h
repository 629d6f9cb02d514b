// What the three probes share: the registered and found tables, the
// current-device record, the cursors and walks, and the options that the
// session hands to RegisterDevicesForProbe. Each probe embeds one and adds
// its own way of filling the tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"

constexpr int32_t OS_USBPROBE_ENTRIES = 128;
constexpr size_t OS_USBPROBE_OPTIONSIZE = 64;

// State words of a table entry.
constexpr int32_t OS_USBPROBE_STATE_LISTED = 1;
constexpr int32_t OS_USBPROBE_STATE_FOUND = 2;

// Values of eosusbconnection in probe records.
constexpr int32_t OS_USBPROBE_CONNECTION_PRESENT = 1;
constexpr int32_t OS_USBPROBE_CONNECTION_ABSENT = 2;

// Which word GetFirstDevice/GetNextDevice move: a cursor of their own, or
// the found count, as the probes do whose presence test does not read it.
enum EOSUSBPROBEDEVICECURSOR : int32_t {
    OS_USBPROBE_DEVICECURSOR_OWN = 0,
    OS_USBPROBE_DEVICECURSOR_FOUNDCOUNT = 1,
};

class COsUsbProbeTable {
public:
    explicit COsUsbProbeTable(EOSUSBPROBEDEVICECURSOR a_eosusbprobedevicecursor);
    ~COsUsbProbeTable();
    COsUsbProbeTable(const COsUsbProbeTable &) = delete;
    COsUsbProbeTable &operator=(const COsUsbProbeTable &) = delete;

    // Both zero-filled tables, or false with neither; the caller logs.
    bool Allocate();

    // Empties the requested model and the filter, then reads the options
    // text: simulation and its model, and the device-file filter. Nothing
    // here switches simulation off.
    void ReadOptions(const char *a_szOptions);

    // Zero-fills the registered table and its count.
    void ClearRegistered();
    // Zero-fills the found table and its count.
    void ClearFound();
    // Copies the record into the next registered entry as listed and not
    // present; null, logged, once the table is full.
    OsUsbInfo *AddRegistered(const OsUsbFind *a_posusbfind);
    // Copies the record into the next found entry with state found; null,
    // logged, once the table is full.
    OsUsbInfo *AddFound(const OsUsbFind *a_posusbfind);

    // Moves every "models" entry ahead of the "flatbed" entries next to it
    // until a pass swaps nothing; other entries keep their order.
    void SortModelsFirst();
    // Copies the first found "models" entry into the current-device record;
    // false, with the record as it was, when there is none.
    bool TakeCurrentFromModels();

    // The first registered entry marked as simulation default, else entry
    // 0; null without registered entries.
    OsUsbInfo *SimulationDefault();
    // The simulated search of the legacy and pnp-list probes: fills found
    // entry 0 from the requested model (a_blUsbOnly: only USB entries
    // match a named model; a_blEmptyTakesDefault: an empty model takes the
    // default instead of leaving entry 0 as it was), marks it the simulated
    // device and makes it the current one. OS_STS_NOMORE without
    // registered entries.
    EOSSTS Simulate(bool a_blUsbOnly, bool a_blEmptyTakesDefault);

    OsUsbInfo *GetFirst();
    OsUsbInfo *GetNext();
    OsUsbInfo *GetFirstModel();
    OsUsbInfo *GetNextModel();
    OsUsbInfo *GetFirstDevice();
    OsUsbInfo *GetNextDevice();
    bool IsSimulation() const { return m_blSimulation != 0; }
    // Whether the pointer names an entry of either table or the current
    // record, by address alone: a client may hand any pointer back.
    bool Holds(const OsUsbInfo *a_posusbinfo) const;

    OsUsbInfo *m_posusbinfoRegistered = nullptr;
    OsUsbInfo *m_posusbinfoFound = nullptr;
    OsUsbInfo m_osusbinfoCurrent{};
    char m_szSimulationModel[OS_USBPROBE_OPTIONSIZE] = {};
    char m_szDeviceFileFilter[OS_USBPROBE_OPTIONSIZE] = {};
    uint8_t m_blSimulation = 0;
    int32_t m_lRegisteredCount = 0;
    int32_t m_lFoundCount = 0;
    int32_t m_lFoundCursor = 0;
    int32_t m_lRegisteredCursor = 0;
    int32_t m_lDeviceCursor = 0;
    uint8_t m_blModels = 0;

private:
    int32_t *DeviceCursor();

    EOSUSBPROBEDEVICECURSOR m_eosusbprobedevicecursor;
};

// The simulated device file, serial number and version of every probe.
extern const char g_szOsUsbProbeSimDevicefilename[];
extern const char g_szOsUsbProbeSimSerialNumber[];
