// What a session reports to its client: the callback kinds, the record
// every callback receives, and the I/O hook that stands in for the device
// in a simulation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "usb/session/os_cosusbioctl.h"

class COsUsb;
class COsThread;

enum EOSUSBCALLBACK : int32_t {
    OS_USBCALLBACK_UNDEFINED = 0,
    OS_USBCALLBACK_IOCOMPLETE = 1,
    OS_USBCALLBACK_CONNECTIONCHANGED = 2,
    OS_USBCALLBACK_IOHOOK = 5,
    OS_USBCALLBACK_DEVICECHANGE = 8,
    OS_USBCALLBACK_LAST = 9,
};

// The callback table's shape: rows are pipes 0 to 13 (13 the device-level
// row), columns the kinds 0 to 9.
constexpr size_t OS_USBCALLBACK_ROWS = 14;
constexpr size_t OS_USBCALLBACK_KINDS = 10;

// The interrupt request the device operation posts to the interrupt thread.
// In-process only, so its fields take native widths.
struct OsUsbInterrupt {
    uint32_t sizetSize;
    COsUsb *posusb;
    int32_t eosusbpipe;
    void *pvCommand;
    uint32_t sizetCommand;
    void *pvData;
    uint32_t sizetData;
    uint32_t sizetReturned; // the bytes received, in a completion's copy
};

// Senders clear it and set the fields they use.
struct OsUsbCallback {
    uint32_t sizetSize;
    int32_t eosusbpipe;
    int32_t eosusbcallback;
    void *pvUser;
    int32_t lVid;
    int32_t lPid;
    char szSerialNumber[256];
    int32_t lTimeout;
    int32_t lReserved1;
    int32_t blError;
    OsUsbInterrupt osusbinterrupt;
    int32_t eosusbconnection;
    int32_t alReserved2[3];
    COsUsb *posusb;
};

using PFNOSUSBCALLBACK = EOSSTS (*)(OsUsbCallback *a_posusbcallback);

// The simulation's I/O hook (kind 5), in the plain C types a simulation
// library exports it with: the operation, 1 to end the pending request of
// the operation's pipe or 0 to perform it, the command and data buffers,
// the returned count, the time-out in ms (-1 none), the OsUsbCallback
// record and the calling COsThread, either of which may be null. The
// result is an EOSSTS.
using PFNOSUSBIOHOOK = int32_t (*)(int32_t a_eosusbioctl, int32_t a_blCancel, void *a_pvCommand, uint32_t a_u32Command,
                                   void *a_pvData, uint32_t a_u32Data, uint32_t *a_pu32Returned, int32_t a_lTimeout,
                                   void *a_pvCallback, void *a_pvThread);
