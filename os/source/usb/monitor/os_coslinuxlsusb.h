// The USB listing of hosts that provide the system's lsusb: one run of
// "lsusb -v" turned into open descriptions, each with its device record
// (ids, serial number, USB version from the packet sizes) and the endpoint
// addresses of the device's first two interfaces.
#pragma once

#include <cstdint>

#include "usb/devicelist/os_cosusbopen.h"

class COsDeviceList;
class COsLnk;
class COsThread;

class COsLinuxLsUsb {
public:
    // With a list of supported devices only those are listed, each merged
    // with its supported entry. The list is not owned.
    explicit COsLinuxLsUsb(COsDeviceList *a_posdevicelistSupported);
    ~COsLinuxLsUsb();
    COsLinuxLsUsb(const COsLinuxLsUsb &) = delete;
    COsLinuxLsUsb &operator=(const COsLinuxLsUsb &) = delete;

    // Runs the tool. The first item with the items locked, also when there
    // is none; null and unlocked when the tool did not run. Unlock follows
    // every call.
    OsUsbOpen *GetFirstAndLock();
    OsUsbOpen *GetNext(const OsUsbOpen *a_posusbopen);
    // Empties the items and releases their lock.
    void Unlock();

    // One line of the listing into the item: true when it completes a
    // device. The block state carries over from line to line.
    bool ParseLine(OsUsbOpen *a_posusbopen, const char *a_szLine);

private:
    bool ReadListing(COsThread *a_posthread);
    bool AddItem(OsUsbOpen *a_posusbopen);
    void OpenDevice(OsUsbOpen *a_posusbopen, const char *a_szLine);
    void ParseInterfaceLine(OsUsbOpen *a_posusbopen, const char *a_szLine);

    COsDeviceList *m_posdevicelistSupported = nullptr;
    COsLnk *m_poslnk = nullptr;
    uint8_t m_blInDevice = 0;
    int32_t m_lInterface = 0;
    int32_t m_lEndpoint = 0;
    // Devices named by the listing's "Bus " lines, listed or not.
    uint32_t m_u32Devices = 0;
};

// Looks the record up in the supported list (lookup mode) and merges the
// entry found into it: false when a list is given and lacks the device.
bool OsLinuxMergeSupported(COsDeviceList *a_posdevicelistSupported, OsUsbFind *a_posusbfind);
