// The probe that finds USB scanners without the scanner service: it walks
// the still-image registry keys (os/platform/stillimage.h), opens each
// candidate's device file (os/platform/usbscan.h) to learn its speed,
// matches the candidates against the registered models and their serial
// ranges, and keeps the result in its found table. Simulation invents the
// device from the registered models instead.
#pragma once

#include <cstdint>

#include "os_cosxml.h"
#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"

class COsFile;
class COsUsb;
class COsUsbPnpList;
struct COsUsbProbeLegacyImpl;

// How Online takes the session's device lock ("Lock" as the caller tag):
// 0 granted, OS_STS_BADARG when the owner has no implementation object,
// anything else not granted. Until the sessions take their lock here, a
// probe without one set sees an owner without an implementation object.
using PFNOSUSBPROBELEGACYDEVICELOCK = EOSSTS (*)(COsUsb *a_posusb, const char *a_szCaller);

class COsUsbProbeTable;
class COsUsbProbeLegacy {
public:
    // The pnp list is taken for the facade's sake and not used.
    COsUsbProbeLegacy(COsUsb *a_posusb, COsUsbPnpList *a_posusbpnplist);
    ~COsUsbProbeLegacy();
    COsUsbProbeLegacy(const COsUsbProbeLegacy &) = delete;
    COsUsbProbeLegacy &operator=(const COsUsbProbeLegacy &) = delete;

    // 0, the failing status of the XML calls, or 1 without an XML object.
    EOSSTS RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szOptions);
    // 0 with a "models" device as the current one, 6 without one, 1 when
    // the still-image class key cannot be read.
    EOSSTS Probe();
    // Both arguments are ignored. True in simulation, or when a device of
    // the current model is attached and its lock granted; empties the found
    // table either way.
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

    // Process-wide; null for none.
    static void SetDeviceLock(PFNOSUSBPROBELEGACYDEVICELOCK a_pfnDeviceLock);

    OS_XML_CALLBACK_DECLARE(EnterDevicelist);
    OS_XML_CALLBACK_DECLARE(ExitDevicelist);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDevice);
    OS_XML_CALLBACK_DECLARE(ExitDevicelistDevice);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceGroup);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceDevicetype);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceModel);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceDevicefilename);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceMdnsname);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceSimdefault);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceDevicefriendlyname);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceFlatbedintegrated);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceFolder);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceMinimumserialnumber);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceMaximumserialnumber);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceUsb);
    OS_XML_CALLBACK_DECLARE(ExitDevicelistDeviceUsb);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceUsbVid);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceUsbPid);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceUsbMfg);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceUsbMdl);

private:
    COsUsbProbeLegacyImpl *m_posusbprobelegacyimpl;
};

// The dispatch template of the device-list callbacks.
extern const char g_szOsUsbProbeLegacyTemplate[];
