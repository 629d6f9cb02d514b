// The public object of the scanner-connection stack: a client makes one per
// scanner session and does everything through it. It holds only its
// implementation; without one every method logs and returns its empty value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "usb/session/os_cosusbcallback.h"
#include "usb/session/os_cosusbremote.h"

class COsResource;
class COsUsbImpl;

// The device monitor's client callback: a "<callback>" document and the
// registered user argument.
using OsMonitorClientCallback = int (*)(const char *a_szCallback, void *a_pvUser);

class COsUsb {
public:
    // A_eosmonitormode 0 makes a session without a device monitor.
    explicit COsUsb(COsResource *a_posresource = nullptr, const char *a_szDevicefilename = nullptr,
                    const char *a_szFriendlyName = nullptr, const char *a_szSerialNumber = nullptr,
                    bool a_blSkipClose = false, int32_t a_eosmonitormode = 0, const char *a_szDevice = nullptr,
                    const char *a_szName = nullptr, OsMonitorClientCallback a_pfnCallback = nullptr,
                    void *a_pvCallbackUser = nullptr, bool a_blLaunchPrograms = false, char *a_szReport = nullptr,
                    size_t a_sizetReport = 0, bool a_blSkipStaleScan = false);
    ~COsUsb();
    COsUsb(const COsUsb &) = delete;
    COsUsb &operator=(const COsUsb &) = delete;

    // Client callbacks: a callback for every kind but 5, the simulation's
    // I/O hook for kind 5. A null function empties the entry.
    EOSSTS RegisterCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, PFNOSUSBCALLBACK a_pfnCallback,
                            void *a_pvUser);
    EOSSTS RegisterCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, PFNOSUSBIOHOOK a_pfnHook, void *a_pvUser);

    // Device operations: one operation on one pipe of the open device. The
    // time-out (0: the pipe's own) applies to network reads only.
    EOSSTS Ioctl(EOSUSBIOCTL a_eosusbioctl, void *a_pvCommand, uint32_t a_u32Command, void *a_pvData,
                 uint32_t a_u32Data, uint32_t *a_pu32Returned, int32_t a_lTimeout);
    // The pipe's previous time-out in ms; 0 without an implementation.
    int32_t SetTimeout(int32_t a_eosusbpipe, int32_t a_lTimeout);

    // The implementation, for the stack's own parts; null when it could not
    // be made.
    COsUsbImpl *GetImpl() const { return m_posusbimpl; }

    // Pipe control between processes: pause, resume or alternate data for a
    // pipe of the scanner another process has open (os_cosusbremote.h).
    EOSSTS RemoteControl(int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe,
                         EOSUSBREMOTECONTROL a_eosusbremotecontrol, size_t a_sizetData, void *a_pvData);

private:
    COsUsbImpl *m_posusbimpl;
};
