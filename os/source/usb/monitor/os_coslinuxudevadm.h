// The USB and network-interface watcher of hosts that provide the system's
// udevadm: it follows udevadm's event stream, keeps a device list up to
// date, rewrites usb.list or nic.list after each event and reports every
// event to its owner. For a Wi-Fi interface nic.list also lists the
// networks iwgetid and iwlist report.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/monitor/os_coslinuxtool.h"
#include "usb/monitor/os_cosusbmonitor.h"

class COsDeviceList;
class COsThread;
class COsXmlTask;
struct OsPlatEvent;

// The kinds watched; any kind other than USB watches network interfaces.
constexpr int32_t OS_LINUXUDEVADM_USB = 1;
constexpr int32_t OS_LINUXUDEVADM_NET = 2;

class COsLinuxUdevadm {
public:
    // The list of supported devices (USB only) is not owned.
    explicit COsLinuxUdevadm(COsDeviceList *a_posdevicelistSupported);
    ~COsLinuxUdevadm();
    COsLinuxUdevadm(const COsLinuxUdevadm &) = delete;
    COsLinuxUdevadm &operator=(const COsLinuxUdevadm &) = delete;

    // Starts the watcher and, for USB, lists the devices present into the
    // caller's list (which stays the caller's) and usb.list, each reported
    // as an arrival. False, with nothing left running, when udevadm did
    // not start.
    bool MonitorStart(int32_t a_lKind, COsDeviceList *a_posdevicelist, OsUsbMonitorCallback a_pfnCallback,
                      void *a_pvUser);
    // Ends udevadm and the watcher; harmless twice.
    void MonitorStop();

    // One line of the event stream into the record: true when it completes
    // an event. The block state carries over from line to line.
    bool ParseUsbEvent(OsUsbFind *a_posusbfind, const char *a_szLine);
    bool ParseNicEvent(OsUsbFind *a_posusbfind, const char *a_szLine);

    void MonitorUdevadm(COsThread *a_posthread);
    void MonitorUdevadmNic(COsThread *a_posthread);

private:
    enum class EventLine { Ignored, Closes, Property };
    EventLine ClassifyLine(OsUsbFind *a_posusbfind, const char *a_szLine, const char *a_szSubsystem);
    bool StartUdevadm(EOSLINUXCOMMAND a_eoslinuxcommand);
    void Started(bool a_blStarted);
    void ReadEvents(COsDeviceList *a_posdevicelist, COsXmlTask *a_posxmltask);
    void FirstListing();
    void WriteNicList(COsDeviceList *a_posdevicelist, COsXmlTask *a_posxmltask);
    void Notify(OsUsbFind *a_posusbfind);

    int32_t m_lKind = 0;
    COsDeviceList *m_posdevicelist = nullptr;
    COsDeviceList *m_posdevicelistSupported = nullptr;
    COsThread *m_posthreadSpawn = nullptr;
    COsThread *m_posthread = nullptr;
    // Set by the watcher thread once udevadm runs, before it signals
    // m_peventStarted, which it signals on every way out of its start.
    std::atomic<uint8_t> m_blStarted{0};
    uint8_t m_blInEvent = 0;
    OsUsbMonitorCallback m_pfnCallback = nullptr;
    void *m_pvUser = nullptr;
    uint32_t m_lCallbackLock = 0;
    OsPlatEvent *m_peventStarted = nullptr;
    // A stop that came while udevadm was being started.
    std::atomic<bool> m_blStopping{false};
};

// Writes the Wi-Fi networks of one interface into the open "nic" element.
void OsUsbLinuxAddSsids(const char *a_szInterface, COsXmlTask *a_posxmltask);

// The name as "ssidname" and "ssidprofile" carry it: control characters
// become '?', and markup is escaped so that no name closes its section.
// False, with an empty buffer, when the result does not fit.
bool OsUsbLinuxSafeName(char *a_szDst, size_t a_sizetDst, const char *a_szName);
