// The public object of the scanner-connection stack: a client makes one per
// scanner session and does everything through it. It holds only its
// implementation; without one every method logs and returns its empty value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/devicelist/os_cosusbopen.h"
#include "usb/session/os_cosusbcallback.h"
#include "usb/session/os_cosusbmonitorport.h"
#include "usb/session/os_cosusbremote.h"

class COsDeviceList;
class COsFile;
class COsResource;
class COsThread;
class COsUsbImpl;

class COsUsb {
public:
    // A_eosmonitormode 0 makes a session without a device monitor.
    explicit COsUsb(COsResource *a_posresource = nullptr, const char *a_szDevicefilename = nullptr,
                    const char *a_szFriendlyName = nullptr, const char *a_szSerialNumber = nullptr,
                    bool a_blSkipClose = false, int32_t a_eosmonitormode = 0, const char *a_szDevice = nullptr,
                    const char *a_szName = nullptr, OsMonitorClientCallback a_pfnCallback = nullptr,
                    void *a_pvCallbackUser = nullptr, bool a_blLaunchPrograms = false, char *a_szReport = nullptr,
                    size_t a_sizetReport = 0, bool a_blSkipStaleScan = false);
    // Closes an open session first.
    ~COsUsb();
    COsUsb(const COsUsb &) = delete;
    COsUsb &operator=(const COsUsb &) = delete;

    // The implementation, for the stack's own parts; null when it could not
    // be made.
    COsUsbImpl *GetImpl() const { return m_posusbimpl; }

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

    // Pipe control between processes: pause, resume or alternate data for a
    // pipe of the scanner another process has open (os_cosusbremote.h).
    EOSSTS RemoteControl(int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe,
                         EOSUSBREMOTECONTROL a_eosusbremotecontrol, size_t a_sizetData, void *a_pvData);

    // Session and finding scanners.
    EOSSTS Init(int32_t a_lWireMask, const char *a_szDeviceList, const char *a_szOptions, COsFile *a_posfileLibrary);
    EOSSTS FindFirst(OsUsbFind *a_posusbfind, const char *a_szGroup);
    EOSSTS FindNext(OsUsbFind *a_posusbfind, const char *a_szGroup);
    EOSSTS GetFirst(OsUsbFind *a_posusbfind);
    EOSSTS GetNext(OsUsbFind *a_posusbfind);
    EOSSTS ListFirst(OsUsbFind *a_posusbfind);
    EOSSTS ListNext(OsUsbFind *a_posusbfind);
    const char *GetWireName(const OsUsbInfo *a_posusbinfo);
    EOSSTS LoadOsUsbOpen(const char *a_szXml, OsUsbOpen *a_posusbopen);
    EOSSTS Open(OsUsbOpen *a_posusbopen, bool a_blConnect);
    void Close(bool a_blConnectionChange, const char *a_szCaller, int32_t a_lLine);

    // Device lock and connection state.
    EOSSTS Lock(int32_t a_lTimeout);
    EOSSTS Unlock();
    int32_t IsDeviceLocked();
    EOSSTS SetConnection(int32_t a_eosusbconnection);
    void SetDisconnectWontUnlock(bool a_blDisconnectWontUnlock);
    void SetSessionEnd();
    EOSSTS SetDeviceIsReady();
    // Set only while the device-change callback runs.
    const char *GetDeviceChange();
    void DiscoverStaticipModel(const char *a_szHost, const char *a_szLockPortOut, const char *a_szLockPortIn,
                               const char *a_szEventPortIn, char *a_szOut, size_t a_sizetOut);
    static bool Ping(const char *a_szHost, int32_t a_lPort, int32_t a_lUnused, int32_t a_lAttempts,
                     int32_t a_lTimeout, int32_t *a_plTls, char *a_szAddress, size_t a_sizetAddress,
                     bool a_blLogNotFound, int32_t a_lTlsSetting);

    // The session's entry in the service's pnp list.
    EOSSTS PnpAdd(const char *a_szRecord);
    void Remove();
    EOSSTS IsResourceAvailable(const char *a_szDevicefilename);
    EOSSTS PnpGetSerialNumbers(char *a_szBuffer, size_t a_sizetBuffer);

    // The device monitor: snapshots, filters and network settings.
    EOSSTS MonitorStart(bool a_blConsole);
    void MonitorStop();
    void MonitorUserChanged(const char *a_szLoggedIn, const char *a_szSessionId, const char *a_szUserName);
    COsDeviceList *MonitorGetSnapshot(bool a_blFromService, bool a_blFromCache, int32_t a_eosusbwire);
    // The first entry with the list left locked until DeviceListUnlock.
    static OsUsbFind *DeviceListGetFirst(const char *a_szOwner, const char *a_szFile, int a_lLine,
                                         COsDeviceList *a_posdevicelist);
    static OsUsbFind *DeviceListGetNext(COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfind);
    static void DeviceListUnlock(COsDeviceList *a_posdevicelist);
    void DeviceListDelete(COsDeviceList **a_pposdevicelist);
    EOSSTS FilterSet(const char *a_szDeviceList, const char *a_szPairingId, const char *a_szWriteOnly,
                     char **a_ppszPnpList, const char *a_szDisplayImage, const char *a_szDisplayString);
    char *ReadFilterFile();
    char *NicsGet();
    bool NicsRevert(const char *a_szText1, const char *a_szText2);
    bool NicsScanSsid(const char *a_szRequest, const char *a_szText, COsThread *a_posthread);
    bool NicsSet(const char *a_szPath, const char *a_szDocument);

private:
    COsUsbImpl *m_posusbimpl;
};
