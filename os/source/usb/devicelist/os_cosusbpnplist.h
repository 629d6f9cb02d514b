// The shared "pnp.list" slot file: the processes of one machine publish the
// scanners they hold in slots locked for the publisher's lifetime, sweep
// slots whose holder has gone, and learn of each other's through change
// reports ("<pnpchange>" texts).
//
// Byte 0 serialises every read and write across processes. Locks are the
// file object's OFD locks, so they belong to this object's open file: a
// second object in the same process conflicts with it like another process.
// One object may be used by several threads; a mutex serialises them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os_cosfilemon.h"
#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"

class COsFile;
class COsUsbPnpListImpl;

// Raised by the constructor; creators catch it and keep no object.
struct COsUsbPnpListError {
    EOSSTS eossts;
};

// Full-lock time-out in ms when positive; 0 takes the configured one.
extern std::atomic<int32_t> g_lOsUsbPnpListTimeoutOverride;

constexpr uint32_t OS_USBPNPLIST_SLOTSIZE = 4096;
constexpr uint32_t OS_USBPNPLIST_LOCKSIZE = 8;
// Slot indexes 0 to 527 exist; a record takes at most 16 slots.
constexpr uint32_t OS_USBPNPLIST_MAXSLOTS = 528;
constexpr uint32_t OS_USBPNPLIST_MAXRUN = 16;

// A record's value by element name ("model"), CDATA dropped and unescaped as
// the device-list writer escaped it. Empty when the element is missing or
// the value does not fit in a_sizetValue with its terminator; true when
// the value is not empty.
bool OsUsbPnpListValue(const char *a_szText, const char *a_szTag, char *a_szValue, size_t a_sizetValue);

class COsUsbPnpList {
public:
    // With a non-empty record text the record is published at once; with
    // none a baseline is read; an empty text does neither.
    COsUsbPnpList(void *a_pvOwner, const char *a_szRecord, const char *a_szExtra);
    ~COsUsbPnpList();
    COsUsbPnpList(const COsUsbPnpList &) = delete;
    COsUsbPnpList &operator=(const COsUsbPnpList &) = delete;

    // Publishes a record in a free run of slots: 0, or the failing step's
    // status (4 when the full lock cannot be had in time).
    EOSSTS Add(const char *a_szRecord, uint32_t *a_pu32Slot, bool a_blKeep);
    // 0 found, 257 not found, 4 lock or read failed.
    EOSSTS Find(OsUsbInfo *a_posusbinfo, const OsUsbFind *a_posusbfind, bool a_blOwn);
    // The first slot listing the record's vid, pid or serial number, or 0.
    uint32_t GetSlot(const char *a_szRecord);
    // 0 available, 4 in use by another record's resource, 257 not listed.
    EOSSTS IsResourceAvailable(const char *a_szDevicefilename);
    // The change report since the last poll; empty when nothing changed.
    EOSSTS Poll(char *a_szOut, size_t a_sizetOut, bool a_blForce, bool a_blQuiet);
    // Frees and zeroes this object's slots.
    void Remove();
    EOSSTS MonitorStart(OsMonitorCallback a_pfnCallback, void *a_pvUser);
    void MonitorStop();
    // Replaces the "<events>" part of a listed record within its own slots.
    EOSSTS UpdateSlot(uint32_t a_u32Slot, void *a_pvIgnored, const char *a_szEvents);
    // Serial numbers of the current copy, each ended by a zero byte, then
    // one more; 2 (logged) at the first that does not fit with that last
    // zero, the ones before it kept.
    EOSSTS GetSerialNumbers(char *a_szOut, size_t a_sizetOut);

private:
    COsUsbPnpListImpl *m_posusbpnplistimpl;
};
